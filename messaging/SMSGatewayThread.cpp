/*
 * Drains a folder of queue files and polls a modem, all from the object's own thread. A pass of
 * Execute may run Check, then Get claims a file, Send transmits it and settles that file, and
 * ProcessFailed turns the outcome into a failure count. Enough failures empty SMS->Device, which
 * makes CheckDevice initialise the modem anew. Sending a first part records its UID in
 * SuccessHash, and CanSendMultimessagePart consults that record before later parts leave. Received
 * parts stay on the modem until ProcessReceivedList has handed their text to ProcessMessage, so
 * the modem itself stores the incomplete sets.
 */
#include "messaging/SMSGatewayThread.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/StructureUnit.h"
#include "messaging/SMSGatewayRequest.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"

namespace SMSGateway {

namespace fs = std::filesystem;
using StructureUnit::MailServer;

namespace {

/// The success hash on the run-time clock, so that its expiry follows the
/// same time as the stamps it holds.
class TSuccessHash : public ObjectCollection::TExpireHashObjectCollection {
 protected:
  int64_t CurrentUnixTime() override { return rtl::DateTimeToUnix(rtl::NowUTC()); }
};

void Log(TSMSGateway* G, const std::string& Line) { SMSLog(Line, &G->Settings, 0); }

/// The modem driver's log callback: Data is the gateway.
void ModemLog(const std::string& Line, void* Data, int Level) {
  SMSLog(Line, Data ? &static_cast<TSMSGateway*>(Data)->Settings : nullptr, Level);
}

}  // namespace

bool IsTemporaryHTTPFailure(int StatusCode) {
  // Tested before the 4xx range, which would otherwise make 429 final.
  if (StatusCode == 429) return true;
  if (StatusCode >= 400 && StatusCode <= 499) return false;
  return true;
}

TSMSGateway::TSMSGateway(const TSMSGatewayStruct& FSettings, bool CreateSuspended)
    : TSafeThread(CreateSuspended), Settings(FSettings) {
  // SMS stays null for an HTTP gateway, so code that uses the driver must rule that type out
  // first.
  if (Settings.Type_ == smsgtGSM) {
    SMS = std::make_unique<SMSClassUnit::TSMSClass>();
    SMS->LogFunction = &ModemLog;
    // ModemLog casts this pointer back to TSMSGateway, so it has to be the gateway itself.
    SMS->LogData = this;
  }
  SuccessHash = std::make_unique<TSuccessHash>();
  // The same window is tested again in CanSendMultimessagePart; the two must stay equal, or
  // entries could vanish before the test calls them too old.
  SuccessHash->ExpiresIn = SMSMultipartWindowSecs;
}

TSMSGateway::~TSMSGateway() {
  // The body must be gone before the members it uses.
  Terminate();
  // Set after Terminate, so that a thread woken from its idle wait finds the flag already raised
  // and leaves the loop.
  Event.SetEvent();
  try {
    if (!Finished()) WaitFor();
  } catch (...) {
  }
  if (SuccessHash) SuccessHash->ClearAndFree();
}

std::string TSMSGateway::FileTitle(const std::string& FileName) const {
  const std::size_t Slash = FileName.rfind('/');
  return Slash == std::string::npos ? FileName : FileName.substr(Slash + 1);
}

void TSMSGateway::Execute() {
  auto LastCheck = std::chrono::steady_clock::time_point();
  // The epoch of the steady clock is unspecified, so a zero time point cannot stand for "never";
  // this flag makes the first pass check at once.
  bool Checked = false;
  while (!Terminated()) {
    bool Wait = true;
    try {
      const auto Now = std::chrono::steady_clock::now();
      if (!Checked || Now - LastCheck > std::chrono::seconds(SMSCheckIntervalSecs)) {
        // Stamped before Check, so that a Check that throws is also held to the interval instead
        // of being repeated on the next pass.
        LastCheck = Now;
        Checked = true;
        Check();
      }
      if (Terminated()) break;
      TSMSStruct Data;
      if (Get(Data, true)) {
        if (Send(Data)) {
          ProcessFailed(true);
          // After a success the loop goes straight on to the next part. A failure or an empty
          // queue leads to the wait, which keeps a part put back for a retry from being tried in a
          // tight loop.
          Wait = false;
        } else {
          ProcessFailed(false);
        }
      }
    } catch (...) {
      // One bad pass must not end the gateway (nor make it spin: it waits).
      Wait = true;
    }
    if (Wait && !Terminated()) {
      Event.WaitFor(SMSIdleWaitMs);
      // Reset after the wait and before the next scan: a wake-up set during this pass ends the
      // wait at once, and one cleared here is followed by a Get anyway.
      Event.ResetEvent();
    }
  }
}

bool TSMSGateway::Add(TSMSStruct& Data) {
  const bool Result = SMSAddToQueue(Data, Settings.ID.View(), false);
  Event.SetEvent();
  return Result;
}

bool TSMSGateway::LoadDataFromFile(std::string_view FName, TSMSStruct& Data) {
  std::error_code EC;
  const auto Size = fs::file_size(std::string(FName), EC);
  // A missing, empty or oversized file is refused before its content is read into memory.
  if (EC || Size == 0 || Size > SMSMaxQueueFileBytes) return false;
  Data = TSMSStruct();
  Data._FileName = std::string(FName);
  return SMSParseQueueItem(SystemUnit::LoadFileToString(FName), Data);
}

// Lists the waiting files, sorts them by age and takes the first that passes, in turn, the tests
// of gateway, content, part order and claim. A file that fails one is skipped, so it does not hold
// up younger ones.
bool TSMSGateway::Get(TSMSStruct& Data, bool Acquire) {
  try {
    struct TItem {
      fs::file_time_type Time;
      std::string Name;
    };
    std::vector<TItem> Items;
    std::error_code EC;
    for (fs::directory_iterator It(std::string(SMSPath.View()), EC), End; !EC && It != End; It.increment(EC)) {
      if (!It->is_regular_file(EC) || It->path().extension() != ".tmp") continue;
      const auto T = It->last_write_time(EC);
      // Another gateway may rename or delete the file after it was listed. The increment sets EC
      // anew, so the scan goes on with the next entry.
      if (EC) continue;
      Items.push_back({T, It->path().string()});
    }
    // Equal times fall back to the name, which keeps the order fixed for files written at the same
    // moment.
    std::sort(Items.begin(), Items.end(),
              [](const TItem& A, const TItem& B) { return A.Time != B.Time ? A.Time < B.Time : A.Name < B.Name; });
    for (const TItem& Item : Items) {
      const std::string ID = SMSGetQueueItemID(Item.Name);
      if (!ID.empty() && ID != Settings.ID.View()) continue;
      TSMSStruct D;
      if (!LoadDataFromFile(Item.Name, D)) continue;
      if (!CanSendMultimessagePart(D)) {
        // Times count in days, so minutes are divided by 1440: 720 minutes add 0.5. A part dropped
        // here never reaches Send, so neither a notice nor a report goes out for it.
        if (D.Time + MailServer.SMSExpireMins / 1440.0 < rtl::Now()) FileUnit::DeleteFileUTF8(Item.Name, false);
        continue;
      }
      D._FileName = Item.Name;
      if (Acquire) {
        std::string Claimed;
        if (!SMSClaimQueueItem(Item.Name, Claimed)) continue;  // another gateway took it
        // The claim's age is what tells a stopped gateway's leftovers
        // (`SMSRequeueStaleItems`) from a part being sent right now.
        fs::last_write_time(Claimed, fs::file_time_type::clock::now(), EC);
        D._FileName = Claimed;
      }
      Data = D;
      Log(this, "Get " + Data.Data + " " + Data.Number + " " + Data.Sender + " " + FileTitle(Data._FileName) + " " +
                    Data.MsgID);
      return true;
    }
  } catch (...) {
  }
  return false;
}

bool TSMSGateway::CanSendMultimessagePart(const TSMSStruct& Data) {
  if (Data.SeqNum < 2) return true;
  // Held until the return, because Item belongs to the hash and an insertion from another thread
  // may free it.
  std::lock_guard<std::mutex> Lock(SuccessHashCS);
  auto* Item = dynamic_cast<ObjectCollection::TExpireObject*>(SuccessHash->Get(Data.UID));
  if (!Item) return false;
  // Items are dropped only at the next insertion; the window holds anyway.
  return rtl::DateTimeToUnix(rtl::NowUTC()) - SystemUnit::FileDateToUnixTimeSafe(Item->TimeStamp) <=
         SMSMultipartWindowSecs;
}

void TSMSGateway::RememberSuccess(const TSMSStruct& Data) {
  // Only the first part opens the window; later parts do not extend it.
  if (Data.SeqNum != 1) return;
  std::lock_guard<std::mutex> Lock(SuccessHashCS);
  SuccessHash->Add(Data.UID, new ObjectCollection::TExpireObject(rtl::DateTimeToFileDate(rtl::Now())), true);
}

bool TSMSGateway::Send(TSMSStruct& Data) {
  // When the device is not ready both flags stay false, and the part is handled like any temporary
  // failure.
  bool Sent = false, Permanent = false;
  if (CheckDevice()) {
    if (Settings.Type_ == smsgtGSM) {
      Sent = SMS->SendSMS(nullptr, Data.Data);
      Permanent = !Sent && SMS->Response.find(SMSPermanentModemError) != std::string::npos;
    } else {
      // Stays -1 when no answer comes, which counts as temporary. A 404 makes the failure
      // permanent, a 503 does not.
      int Status = -1;
      Sent = SendHTTPSMS(Data, Status);
      Permanent = !Sent && !IsTemporaryHTTPFailure(Status);
    }
  }
  if (Sent) {
    RememberSuccess(Data);
    if (MailServer.SMSReplyMessage && !Data.Sender.empty()) {
      // Copies are passed so that the call cannot alter the Number and Name that the log line and
      // the report below still use.
      std::string Number = Data.Number, Name = Data.Name;
      SMSProcessSenderReply(Settings.ID.View(), Number, Name, Data.Sender, nullptr);
    }
    FileUnit::DeleteFileUTF8(Data._FileName, false);
    Log(this, "Sent " + Data.Data + " " + Data.Number + " " + Data.Sender + " " + FileTitle(Data._FileName) + " " +
                  Data.MsgID);
    SMSDeliveryReport(nullptr, Data, MailQueueUnit::drsSent);
    return true;
  }
  const double Now = rtl::Now();
  // Either a permanent refusal or age ends the retries. With SMSExpireMins at 1440, the first
  // failure a full day or more after Data.Time is the last.
  if (!Permanent && Data.Time + MailServer.SMSExpireMins / 1440.0 > Now) {
    if (Data.Warning == 0 && !Data.Sender.empty() &&
        Data.Time + MailServer.Config.Delivery.UndeliverableWarning / 1440.0 <= Now) {
      ServerError(Data, false, Settings.ID.View());
      // Raised so that later tries skip the notice. Get reads the part from its file again, so the
      // flag has to be handed on through SMSAddToQueue.
      Data.Warning = 1;
      SMSAddToQueue(Data, Settings.ID.View(), true);
    }
    // Back to the end of the queue.
    std::string Waiting;
    if (SMSReleaseQueueItem(Data._FileName, Waiting)) Data._FileName = Waiting;
    Log(this, "Retry " + Data.Number + " " + Data.Sender + " " + FileTitle(Data._FileName) + " " + Data.MsgID);
    return false;
  }
  Log(this, "Failed " + Data.Data + " " + Data.Number + " " + Data.Sender + " " + FileTitle(Data._FileName) + " " +
                Data.MsgID);
  // Report and notice go out before the file is deleted; a stop in between leaves the claimed file
  // in the folder.
  SMSDeliveryReport(nullptr, Data, MailQueueUnit::drsError);
  if (!Data.Sender.empty()) ServerError(Data, true, Settings.ID.View());
  FileUnit::DeleteFileUTF8(Data._FileName, false);
  return false;
}

void TSMSGateway::ProcessFailed(bool Reset) {
  if (Reset) {
    FailedChecks = 0;
    return;
  }
  if (Settings.Type_ != smsgtGSM) return;
  // Failed sends and modem read timeouts share this count. At the third in a row the cleared
  // Device makes the next CheckDevice run the full initialisation.
  if (++FailedChecks >= SMSReinitAfterFailures) {
    SMS->Device.clear();
    FailedChecks = 0;
    Log(this, "Device will be reinitialized");
  }
}

bool TSMSGateway::CheckDevice() {
  if (Settings.Type_ == smsgtHTTP) return true;
  // Device doubles as the mark that the modem is set up, and comparing it with COMURL also catches
  // a changed port setting.
  if (!SMS->Device.empty() && SMS->Device == Settings.COMURL) return true;
  SMS->Finalize();
  SMS->Device = Settings.COMURL;
  SMS->PIN = Settings.PIN;
  SMS->SMSCenter = Settings.SMSCenter;
  SMS->ATInit = Settings.ATInit;
  SMS->Initialize();
  SMS->InitDevice();
  return SMS->SMSReady();
}

bool TSMSGateway::Check() {
  // Parts claimed by a gateway that stopped while sending go back.
  SMSRequeueStaleItems();
  if (!CheckDevice()) return false;
  if (Settings.Type_ != smsgtGSM) return true;
  std::vector<std::string> List;
  if (!SMS->ReadSMS(List, false)) {
    // Only a timeout counts against the device; any other failed read just ends this poll.
    if (SMS->TimeOut) ProcessFailed(false);
    return false;
  }
  ProcessReceivedList(List);
  // A successful read also clears failures counted by earlier sends.
  ProcessFailed(true);
  return true;
}

// Works in two stages: first it decodes the whole list, then it delivers single messages and
// groups the parts, and finally joins each set that is complete or too old. Modem entries are
// deleted only after their text was accepted or proved empty.
void TSMSGateway::ProcessReceivedList(const std::vector<std::string>& List) {
  if (!SMS) return;  // providers receive nothing
  struct TEntry {
    std::string PDU, Index;
    SMSClassUnit::TGSMSMSClass Msg;
    SMSClassUnit::TSMSSAR SAR;
    bool Part = false;
  };
  std::vector<TEntry> Entries;
  for (const std::string& Item : List) {
    const std::size_t Semi = Item.rfind(';');
    if (Semi == std::string::npos) continue;
    TEntry E;
    E.PDU = Item.substr(0, Semi);
    E.Index = Item.substr(Semi + 1);
    if (!E.Msg.SetPDU(E.PDU)) {
      // Not a message we can read: keep it where the operator can see it,
      // and off the modem so it does not fill the SIM.
      Log(this, "Received unreadable PDU " + E.PDU);
      if (ProcessMessage("[unreadable message, PDU " + E.PDU + "]", "unknown")) SMS->DeleteSMS(E.Index);
      continue;
    }
    // A message that declares a set of one part is treated as a single message.
    E.Part = E.Msg.ParseUDHSAR(E.SAR) && E.SAR.DataLen > 1;
    Entries.push_back(std::move(E));
  }
  // Concatenated sets by originator, reference and part count.
  std::map<std::string, std::vector<TEntry*>> Sets;
  // Sets keeps pointers into Entries, so grouping must not start before that vector has stopped
  // growing.
  for (TEntry& E : Entries) {
    if (!E.Part) {
      Log(this, "Received " + E.PDU + " " + E.Msg.Number + " " + E.Msg.Data);
      if (E.Msg.Data.empty() || ProcessMessage(E.Msg.Data, E.Msg.Number)) SMS->DeleteSMS(E.Index);
      continue;
    }
    // The separators keep the fields apart: without them number "12" with reference 3 and number
    // "1" with reference 23 would both begin "123".
    Sets[E.Msg.Number + "\x01" + std::to_string(E.SAR.Ref) + "\x01" + std::to_string(E.SAR.DataLen)].push_back(&E);
  }
  const double Now = rtl::Now();
  // Sets no longer on the modem lose their first-seen time, so that a later set with the same key
  // starts with a full waiting time.
  for (auto It = FPartialSets.begin(); It != FPartialSets.end();)
    It = Sets.count(It->first) ? std::next(It) : FPartialSets.erase(It);
  for (auto& [Key, Parts] : Sets) {
    const int Count = Parts.front()->SAR.DataLen;
    // Part numbers start at 1, hence the extra slot 0, which stays null and is left out of the
    // completeness test. The first copy of a duplicate part wins, and numbers outside 1 to Count
    // are ignored.
    std::vector<TEntry*> ByIndex(Count + 1, nullptr);
    for (TEntry* P : Parts)
      if (P->SAR.Index >= 1 && P->SAR.Index <= Count && !ByIndex[P->SAR.Index]) ByIndex[P->SAR.Index] = P;
    const bool Complete = std::all_of(ByIndex.begin() + 1, ByIndex.end(), [](TEntry* P) { return P != nullptr; });
    bool Expired = false;
    if (!Complete) {
      // try_emplace leaves an existing time alone, so the age runs from the first poll that saw
      // the set; 3600 seconds are 1/24 of a day.
      auto Seen = FPartialSets.try_emplace(Key, Now).first;
      Expired = Now - Seen->second > SMSIncompleteSetExpirySecs / 86400.0;
      if (!Expired) continue;
    }
    std::string Text;
    std::string Missing;
    // UCS-2 parts are joined as UTF-16: a sender may cut a surrogate pair
    // (an emoji) between two parts.
    std::u16string Units;
    const auto FlushUnits = [&] {
      Text += rtl::UTF8Encode(Units);
      Units.clear();
    };
    for (int i = 1; i <= Count; ++i) {
      if (ByIndex[i] && (ByIndex[i]->Msg.DCS & SMSClassUnit::SMSCodingMask) == SMSClassUnit::SMSCodingUCS2) {
        Units += ByIndex[i]->Msg.Units;
        continue;
      }
      // Collected units must be encoded before other text is appended, or the parts would change
      // their order.
      FlushUnits();
      if (ByIndex[i])
        Text += ByIndex[i]->Msg.Data;
      else {
        // With three parts and the second absent, the text becomes part 1, "[...]", part 3, and
        // Missing is "2".
        Text += "[...]";
        Missing += (Missing.empty() ? "" : ",") + std::to_string(i);
      }
    }
    FlushUnits();
    const TEntry& First = *Parts.front();
    if (Expired)
      Log(this, "Incomplete message from " + First.Msg.Number + " (reference " + std::to_string(First.SAR.Ref) +
                    ") delivered without part(s) " + Missing);
    Log(this, "Received " + First.PDU + " " + First.Msg.Number + " " + Text);
    if (Text.empty() || ProcessMessage(Text, First.Msg.Number)) {
      // Deletes by Parts rather than ByIndex, so duplicates and out-of-range parts go too and
      // cannot form a new set at the next poll. If delivery failed, everything stays for another
      // try.
      for (TEntry* P : Parts) SMS->DeleteSMS(P->Index);
      FPartialSets.erase(Key);
    }
  }
}

}  // namespace SMSGateway
