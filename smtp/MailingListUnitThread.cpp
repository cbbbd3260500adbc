// MailingListUnit: the sending thread of a list run. It expands the member
// list, leaves out members served by an earlier run of the same message
// or whose rights exclude them, and hands the message to the delivery
// driver in batches of up to 100 recipients, journaling each delivered
// batch. A batch the driver did not deliver ends the run with its journal
// and message copy kept, so that a resume sends it again and nothing is
// lost; so does the stop flag at close-down, between batches.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/ThreadTools.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "db/DBUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/MailQueueUnit.h"
#include "smtp/MailingListUnit.h"
#include "smtp/SMTPUnitDelivery.h"
#include "smtp/SMTPUnitDuplicates.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitRecord.h"

namespace MailingListUnit {

using SMTPUnit::TSMTPConnection;
using StructureUnit::MailServer;

namespace {

// Writes only while queue logging is switched on, though callers have built their text by then
// either way.
void QueueLog(std::string_view S) {
  if (MailServer.MailQueueLogging) MailQueueUnit::MailQueueLog(S);
}

/// Raised inside a run to end it with its journal kept.
class EListRunStopped : public rtl::ExceptionClass<EListRunStopped> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EListRunStopped";
};

bool IsLocalDomainOf(const std::string& Address) {
  return DomainUnit::IsLocalDomain(MimeUnit::ExtractDomain(Address), false);
}

// Accepts 1 to 64 letters, digits and underscores with no digit in front, so "name1" passes while
// "1name" and "a;b" fail. The names come out of the message text and end up in the column list of
// a database export, so anything but a plain identifier has to stay out.
bool IsFieldName(std::string_view S) {
  if (S.empty() || S.size() > 64) return false;
  for (std::size_t I = 0; I < S.size(); ++I) {
    const char C = S[I];
    const bool Letter = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '_';
    if (!Letter && !(I > 0 && C >= '0' && C <= '9')) return false;
  }
  return true;
}

}  // namespace

// Collects the names between "{{" and "}}" line by line, trimmed, in order and with repeats. "Hi
// {{ first }}" gives "first".
std::vector<std::string> GetFileFieldNames(std::string_view Text) {
  std::vector<std::string> Names;
  std::size_t LineStart = 0;
  while (LineStart < Text.size()) {
    std::size_t LineEnd = Text.find('\n', LineStart);
    if (LineEnd == std::string_view::npos) LineEnd = Text.size();
    const std::string_view Line = Text.substr(LineStart, LineEnd - LineStart);
    std::size_t P = 0;
    while ((P = Line.find("{{", P)) != std::string_view::npos) {
      const std::size_t E = Line.find("}}", P + 2);
      // An opening mark without a closing one on the same line ends the search of that line, and
      // the next line starts afresh.
      if (E == std::string_view::npos) break;
      const std::string_view Raw = Line.substr(P + 2, E - P - 2);
      const std::string Name = rtl::Trim(Raw);
      // A name never spans a line break.
      if (!Name.empty() && Raw.find('\r') == std::string_view::npos) Names.push_back(Name);
      P = E + 2;
    }
    LineStart = LineEnd + 1;
  }
  return Names;
}

// Looks a name up in text of the form "&name=value&", ignoring case. The "&" in the key ties the
// match to a whole name, so "name" does not match inside "surname". A missing name gives an empty
// string.
std::string GetFieldValue(std::string_view Fields, std::string_view Name) {
  if (Name.find("%%") != std::string_view::npos) return {};
  const std::string Key = rtl::LowerCase("&" + std::string(Name) + "=");
  const std::string Lower = rtl::LowerCase(Fields);
  // For "&name=Ann&city=Rome&" and the name "city", the key "&city=" is found at 9, B is 15 and E
  // is 19, which cuts out "Rome". The position found in the lowered text is used on the original,
  // so lowering must not change the length.
  const std::size_t P = Lower.find(Key);
  if (P == std::string::npos) return {};
  const std::size_t B = P + Key.size();
  const std::size_t E = Fields.find('&', B);
  std::string V = MimeUnit::URLDecode(Fields.substr(B, E == std::string_view::npos ? std::string_view::npos : E - B));
  // Decoding can bring out CR and LF. The value may land in a header, where a line break would
  // begin a new header line, so breaks become blanks.
  for (char& C : V)
    if (C == '\r' || C == '\n') C = ' ';
  return V;
}

// Replaces each placeholder listed in Names by the member's value and copies all others as they
// are. With the name "first" known and "&first=Ann&" as fields, "Hi {{first}} {{x}}" becomes "Hi
// Ann {{x}}".
std::string SetFieldValues(std::string_view Text, const std::vector<std::string>& Names, std::string_view Fields) {
  std::string Out;
  Out.reserve(Text.size());
  std::size_t LineStart = 0;
  while (LineStart < Text.size()) {
    std::size_t LineEnd = Text.find('\n', LineStart);
    // Unlike in GetFileFieldNames, the line keeps its line feed, so joining the pieces gives back
    // the original layout.
    LineEnd = LineEnd == std::string_view::npos ? Text.size() : LineEnd + 1;
    std::string Line(Text.substr(LineStart, LineEnd - LineStart));
    LineStart = LineEnd;
    if (Line.find("{{") == std::string::npos || Line.find("}}") == std::string::npos) {
      Out += Line;
      continue;
    }
    std::string R;
    std::size_t P = 0;
    while (true) {
      const std::size_t B = Line.find("{{", P);
      // When there is no opening mark, E takes over npos, so the one test below covers both a
      // missing opening and a missing closing mark.
      const std::size_t E = B == std::string::npos ? B : Line.find("}}", B + 2);
      if (E == std::string::npos) {
        R += Line.substr(P);
        break;
      }
      const std::string_view Raw = std::string_view(Line).substr(B + 2, E - B - 2);
      const std::string Name = rtl::Trim(Raw);
      bool Known = false;
      // Such a name was never collected by GetFileFieldNames, so the text goes through unchanged,
      // marks included.
      if (Raw.find('\r') != std::string_view::npos) {
        R += Line.substr(P, E + 2 - P);
        P = E + 2;
        continue;
      }
      for (const std::string& N : Names)
        if (rtl::LowerCase(N) == rtl::LowerCase(Name)) Known = true;
      R += Line.substr(P, B - P);
      // A known name for which the member has no value is replaced by nothing. The value goes
      // straight to R and is not scanned again, so braces inside it are not expanded.
      if (Known && Name.find("%%") == std::string::npos)
        R += GetFieldValue(Fields, Name);
      else
        R += Line.substr(B, E + 2 - B);
      P = E + 2;
    }
    Out += R;
  }
  return Out;
}

class TListThread : public ThreadTools::TSafeThread {
 public:
  // Runs in the thread of whoever calls StartListThread, so an exception here makes the start fail
  // instead of ending a run. It fixes the member source before the body begins.
  explicit TListThread(TListRunArgs Args) : TSafeThread(false), A(std::move(Args)) {
    const std::string ListFile = A.ListFile;
    A.ListFile.clear();
    if (A.User.SendAllLists == StructureUnit::alListFile) {
      // Comes before the snapshot, so that addresses removed here are already gone from the copy
      // the run reads.
      RemoveListDeadAddress(ListFile, false);
      // The run reads a copy, so later edits of the member file don't affect it, and the run may
      // delete its copy freely. A member file that doesn't exist leaves A.ListFile empty and gives
      // a run without members. One that exists but can't be copied is an error.
      const std::string Snapshot = CommandUnit::GetMailserverTempFileName(".tmp", false);
      if (FileUnit::CopyFile(ListFile, Snapshot, false, false)) A.ListFile = Snapshot;
      else if (FileUnit::FileExistsUTF8(ListFile, false) || FileUnit::DirectoryExists(ListFile, false))
        throw EListRunStopped("The member file could not be read: " + ListFile);
    } else if (A.User.SendAllLists == StructureUnit::alODBC) {
      // For a database list this is the connection and query text, not a file, so it must never be
      // deleted like the snapshot.
      A.ListFile = ListFile;
      RemoveListDeadAddress(GetODBCRemoveListFile(A.DomainStr, A.User.Alias.View()), true, ListFile);
    }
    Fields = A.User.Personalized != 0;
    // Every other mode takes its members from the server's accounts, and CreateMembers picks the
    // kind.
    AllUsers = A.User.SendAllLists != StructureUnit::alListFile && A.User.SendAllLists != StructureUnit::alODBC;
    DefaultRights = A.User.DefaultRights;
    if (A.User.RemoveDeadAddresses)
      RemoveAddressFile = A.User.SendAllLists == StructureUnit::alODBC
                              ? GetODBCRemoveListFile(A.DomainStr, A.User.Alias.View())
                              : ListFile;
    ListAddr = rtl::Trim(StructureUnit::GetMainAlias(A.User.Alias.View())) + "@" + A.DomainStr;
    // Last: a constructor that throws runs no destructor to release it.
    if (A.DedupeObject) A.DedupeObject->Retain();
  }
  ~TListThread() override {
    // The base stops the thread first; the copy of a run that never
    // started its body stays with its journal.
    if (A.DedupeObject) SMTPUnit::TDedupeObject::Release(A.DedupeObject);
  }

 protected:
  // Turns the stored list of served members into a set, then does the run. A standard exception in
  // Run ends up in the handler below, which keeps the journal.
  void Execute() override {
    // Waits for SendList to release this lock, which it holds around StartListThread. Nothing is
    // protected afterwards, so the lock is given back at once.
    CommandUnit::ThreadLock(CommandUnit::tlStandard, "MailingListUnit_828");
    CommandUnit::ThreadUnlock(CommandUnit::tlStandard);
    QueueLog("Starting mailinglist thread");
    std::size_t P = 0;
    // Splits the text at ";" and drops empty items: "A;;B;" has three pieces and leaves two.
    // Addresses are normalised the same way as in Run, or the lookup there would miss them.
    while (P < A.Processed.size()) {
      std::size_t E = A.Processed.find(';', P);
      if (E == std::string::npos) E = A.Processed.size();
      const std::string Item = rtl::LowerCase(MimeUnit::ValidateEmail(rtl::Trim(A.Processed.substr(P, E - P)), true));
      if (!Item.empty()) Processed.insert(Item);
      P = E + 1;
    }
    TimeMark();
    try {
      Run();
    } catch (const std::exception& E) {
      CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM",
                         "Mailing list run of " + ListAddr + " stopped, its journal is kept: " + E.what(),
                         StructureUnit::ltDebug);
      // Only a file list has a temporary copy to delete here. The message file below goes only
      // when a journal exists, because without one it is the last copy of the message.
      if (!A.ListFile.empty() && A.User.SendAllLists == StructureUnit::alListFile)
        FileUnit::DeleteFileUTF8(A.ListFile, false);
      // The journal keeps a copy of its own for the resume.
      if (!A.JournalFile.empty()) FileUnit::DeleteFileUTF8(A.FileName, false);
      if (!PersonalCopy.empty()) FileUnit::DeleteFileUTF8(PersonalCopy, false);
    }
  }

 private:
  // Opens a new one-minute window for the ListBatch limit. Now counts in days, so 1 / (24 * 60) is
  // one minute.
  void TimeMark() {
    WindowCount = 0;
    WindowEnd = rtl::Now() + 1.0 / (24 * 60);
  }

  // Puts the connection record back to an empty batch. It runs before the first member and after
  // each batch, so no recipient or personal copy carries over into the next one.
  void ResetConnectionData() {
    TSMTPConnection& C = *W;
    // Sets the envelope sender: the empty "<>", the original sender, or by default the first
    // address of the list's owner setting.
    switch (A.User.ListSender) {
      case StructureUnit::lsEmpty: C.From.Assign("<>"); break;
      case StructureUnit::lsSender: C.From.Assign(MimeUnit::ValidateEmail(A.From)); break;
      default: C.From.Assign(MimeUnit::ValidateEmail(StructureUnit::GetMainAlias(A.User.OwnerAddress.View()))); break;
    }
    C.RecurseCount = static_cast<uint16_t>(A.Recurse);
    // A.FileName is the shared message, so this also takes the record off a personalised copy that
    // SendRecipient has just deleted.
    C.FileName.Assign(A.FileName);
    C.State = SMTPUnit::stDataDone;
    C.Recipients = 0;
    C.Recipient.clear();
    C.Attributes.clear();
    C.RemoveAddressFile.Assign(RemoveAddressFile.substr(0, 127));
    C.IsRemoveList = !RemoveAddressFile.empty();
    C.IsSpam = A.IsSpam;
    // Each batch gets a new ID of its own, while OriginalMsgID keeps tying it to the message the
    // list received.
    C.MsgID.Assign(SMTPUnit::GetMsgID().substr(0, 31));
    C.OriginalMsgID.Assign(A.OriginalMsgID.substr(0, 31));
    C.IsLocalUser = true;
    C.IsLocal = true;
    C.LocalUser = A.User;
    C.LocalUserEmail.Assign(ListAddr);
    C.Size = static_cast<int32_t>(FileUnit::GetFileSize(A.FileName, false));
    C.DedupeObject = A.DedupeObject;
    C.FileChangesDone = true;
    C.IsLocalIP = A.IsLocalIP;
    C.SkipBypassLocalUntrusted = true;
  }

  // Fills Members from one of three sources: a database export, the server's accounts or the
  // snapshot of the member file.
  void CreateMembers() {
    const uint32_t Flags = 0x21u | (A.User.Attribute == StructureUnit::aaGroup ? 2u : 0u);
    if (Fields) {
      Names = GetFileFieldNames(SystemUnit::LoadFileToString(A.FileName));
      // A message without placeholders needs no personal copies. Turning Fields off lets its
      // members share batches instead of being sent one by one.
      if (Names.empty()) Fields = false;
    }
    if (A.User.SendAllLists == StructureUnit::alODBC) {
      // DBEmailFile is tested like a pointer because it is called only if it has been set.
      if (!DBUnit::InitDBUnit() || !CommandUnit::DBInit(false) || !DBUnit::DBEmailFile)
        throw EListRunStopped("the storage library is not available for the database list");
      std::string Source = A.ListFile, Connection, Query;
      GetListFileDB(Source, Connection, Query);
      // Builds the column list without repeats: first, last, first gives "first;last". The added
      // semicolons make the search compare whole names, so "name" is not taken as present because
      // of "surname".
      std::string Columns;
      for (const std::string& N : Names)
        if (IsFieldName(N) && ("; " + Columns + ";").find(";" + N + ";") == std::string::npos)
          Columns += (Columns.empty() ? "" : ";") + N;
      const std::string Export = CommandUnit::GetMailserverTempFileName(".tmp", false);
      bool Exported = false;
      {
        CommandUnit::TDBLockGuard DBLock;
        // Any failure becomes a plain false, so the partial export is deleted below before the run
        // ends with its journal kept.
        try {
          Exported = DBUnit::DBEmailFile(Connection, Query, Export, Fields ? Columns.c_str() : nullptr);
        } catch (...) {
          Exported = false;
        }
      }
      if (!Exported) {
        FileUnit::DeleteFileUTF8(Export, false);
        throw EListRunStopped("the members of the database list could not be read");
      }
      UserGroupsUnit::GetGroupMembers(Export, Members.get(), "", true, true, nullptr, Flags, "", true, nullptr, false,
                                      "", 0, true);
      FileUnit::DeleteFileUTF8(Export, false);
    } else if (AllUsers) {
      // Modes not named in the switch keep dlDomain, the users of the list's own domain.
      UserGroupsUnit::TDomainListUsers Kind = UserGroupsUnit::dlDomain;
      switch (A.User.SendAllLists) {
        case StructureUnit::alAll: Kind = UserGroupsUnit::dlAll; break;
        case StructureUnit::alDomainAdmins: Kind = UserGroupsUnit::dlDomainAdmins; break;
        case StructureUnit::alAdmins: Kind = UserGroupsUnit::dlAdmins; break;
        default: break;
      }
      UserGroupsUnit::GetDomainMembers(A.DomainStr, Members.get(), Kind, "", true, 0, 0, true);
    } else if (!A.ListFile.empty()) {
      UserGroupsUnit::GetGroupMembers(A.ListFile, Members.get(), "", true, true, nullptr, Flags, "", true, nullptr,
                                      false, "", 0, true);
      // The snapshot is no longer needed once its members are in memory.
      FileUnit::DeleteFileUTF8(A.ListFile, false);
    }
  }

  // Keeps one entry per address, ignoring case. The sorted list has dropped only identical
  // entries, so "x" and "x;5" are still both there. Index maps an address to its place in Entry.
  void SmartRemoveDuplicateMembers() {
    std::vector<std::string> Order;
    std::vector<std::string> Entry;
    std::unordered_map<std::string, std::size_t> Index;
    for (int I = 0; I < Members->Count(); ++I) {
      const std::string E = Members->Get(I);
      std::string Item = E, Rights;
      GetListItem(Item, Rights, true);
      const std::string Key = rtl::LowerCase(Item);
      auto It = Index.find(Key);
      if (It == Index.end()) {
        Index.emplace(Key, Entry.size());
        Entry.push_back(E);
      } else if (E.size() > Entry[It->second].size()) {
        Entry[It->second] = E;
      }
    }
    Members->Clear();
    // Sorting has to be off before the entries go back in, so that they stay in the order of
    // Entry.
    Members->SetSorted(false);
    for (const std::string& E : Entry) Members->Add(E);
  }

  // Adds one member to the current batch and prepares the message for it. A member that is left
  // out simply returns, and Run still calls SendRecipient so that a batch already gathered can go
  // out.
  void ProcessRecipient(std::string Address) {
    TSMTPConnection& C = *W;
    if (Address.empty()) return;
    // The entry text may be written into a "To: " header below, where a line break would add
    // header lines.
    if (Address.find_first_of("\r\n") != std::string::npos) {
      QueueLog("Mailinglist member skipped, line break in its entry");
      return;
    }
    const std::string EntryText = Address;
    Address = rtl::LowerCase(rtl::Trim(MimeUnit::ValidateEmail(Address, true)));
    if (Address.empty()) return;
    // A local member whose mailbox is over its size or message limit is skipped. An address
    // without a local account goes on to delivery.
    if (A.User.CheckMailbox && IsLocalDomainOf(Address)) {
      StructureUnit::TUserSetting U;
      if (AccountUnit::GetLocalAccount(Address, U, true) &&
          (!AccountUnit::AvailMailBoxSize(U, C.Size, Address, MimeUnit::ExtractDomain(Address), true) ||
           !AccountUnit::AvailInboxCount(U)))
        return;
    }
    // Leaves the author of the message out unless the list is set to send it back.
    if (!A.User.SendToSender && Address == rtl::LowerCase(MimeUnit::ValidateEmail(A.From, true))) return;
    std::string Target = Address;
    const bool Local = IsLocalDomainOf(Address);
    if (A.User.ListsR && Local) Target = "@" + CommandUnit::GetLocalServer() + ":" + Address;
    // Recipient and Recipients have to change together, since the count decides when the batch is
    // full. The closing ";" also separates the items when the batch is journaled.
    C.Recipient += Target + ";";
    ++C.Recipients;
    if (A.User.SeparateTo) {
      // The header names this one member, so the batch has to go out before the next member is
      // added.
      SendNow = true;
      std::string To = EntryText;
      // The lines of PreparedTo start with a blank, so after the comma and line break they
      // continue the same header.
      if (!A.PreparedTo.empty()) To += ",\r\n" + A.PreparedTo;
      // Plain ASCII goes in unchanged, and a single byte of 128 or more makes the whole value go
      // through the encoder.
      bool High = false;
      for (unsigned char Ch : To) High = High || Ch >= 128;
      SMTPUnit::ChangeHeader(C, "To: ", High ? MimeUnit::EncodeRecipientHeader(To) : To, true, false);
      // ChangeHeader can leave the record on a new file. A.FileName has to follow it, or the next
      // ResetConnectionData would go back to the old name.
      A.FileName = C.FileName.View();
    }
    if (A.User.EditSentDate) {
      SMTPUnit::ChangeHeader(C, "Date: ", MimeUnit::GetCurrentRFC822Date(), true, true);
      A.FileName = C.FileName.View();
    }
    // Comes last, so the personal copy includes the header changes above. A.FileName stays on the
    // shared message, whose placeholders are still needed for the next member.
    if (Fields) {
      SendNow = true;
      const std::string Personal = CommandUnit::GetMailserverTempFileName(".tmp", false);
      const std::string Text = SystemUnit::LoadFileToString(A.FileName);
      if (!SystemUnit::SaveStringToFile(SetFieldValues(Text, Names, MemberFields), Personal))
        throw EListRunStopped("a personalised copy could not be written");
      C.FileName.Assign(Personal);
      PersonalCopy = Personal;
    }
    // Only members outside the local domains count towards the limit. With ListBatch 30, the
    // thirtieth of them closes the batch, and SendRecipient then waits for the window to end.
    if (A.User.ListBatch > 0 && !Local) {
      ++WindowCount;
      if (WindowCount >= A.User.ListBatch) SendNow = true;
    }
  }

  // Sends once the batch has 100 recipients, when SendNow is set, or at the last member. With 250
  // members and no early send, the batches hold 100, 100 and 50.
  void SendRecipient(bool Last) {
    TSMTPConnection& C = *W;
    if (!(C.Recipients >= 100 || SendNow || Last)) return;
    SendNow = false;
    // The batch can be empty at the last member, if the ones before it were sent or left out. Then
    // only the record is reset.
    if (C.Recipients > 0) {
      // Kept apart from the record because the error text and the journal need the list after
      // FinishAll has worked on C.
      const std::string Batch = C.Recipient;
      QueueLog("Sending to " + Batch);
      const bool Sent = SMTPUnit::FinishAll(C, false, true, ListAddr, false, false, true);
      // Done before the result is checked, so the personal copy is gone whether or not the batch
      // was delivered.
      if (!PersonalCopy.empty()) {
        FileUnit::DeleteFileUTF8(PersonalCopy, false);
        PersonalCopy.clear();
      }
      if (!Sent) throw EListRunStopped("the batch to " + Batch + " was not delivered");
      // A failed update is logged and the run goes on. The price is that a resume would send this
      // batch again.
      if (!UpdateMailinglistJournal(A.JournalFile, Batch))
        CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM", "Unable to update Mailing List journal " + A.JournalFile,
                           StructureUnit::ltDebug);
      // Sleeps in 50 ms steps until the minute is over, so that a stop request is noticed quickly,
      // and then opens a new window.
      if (A.User.ListBatch > 0 && WindowCount >= A.User.ListBatch) {
        QueueLog("Waiting due limit on msg per second Begin");
        while (rtl::Now() < WindowEnd && !Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        TimeMark();
        QueueLog("Waiting due limit on msg per second End");
      }
      // Checked only after the batch is in the journal, so a resume doesn't repeat it. After the
      // last batch there is nothing left to resume, and the run ends normally.
      if (Terminated() && !Last) throw EListRunStopped("the server is closing down");
    }
    ResetConnectionData();
  }

  // Gathers the members, then feeds them one by one through ProcessRecipient and SendRecipient.
  // The files are deleted only at the end, which an exception never reaches.
  void Run() {
    W = SMTPUnit::NewSMTPConnection();
    Members = std::make_unique<AnsiStringsUnit::TAnsiStringList>();
    // Set before the list is filled: sorted with dupIgnore drops repeated entries as they are
    // added, and being case-sensitive it drops only exact repeats.
    Members->SetCaseSensitive(true);
    Members->SetDuplicates(AnsiStringsUnit::dupIgnore);
    Members->SetSorted(true);
    ResetConnectionData();
    CreateMembers();
    if (MailServer.DeliverEmailOnce) SmartRemoveDuplicateMembers();
    QueueLog(std::to_string(Members->Count()) + " mailinglist members found");
    int Count = Members->Count();
    // Members past the limit get nothing: with a limit of 50 and 60 members, the last 10 in list
    // order are left out and the owner is told.
    if (A.User.MaxMembers > 0 && Count > A.User.MaxMembers) {
      Count = A.User.MaxMembers;
      SendListMembersExceed(A.User, A.DomainStr, nullptr);
    }
    for (int I = 0; I < Count; ++I) {
      const std::string Entry = Members->Get(I);
      // Measured against the reduced Count, so the final batch also goes out when the limit cut
      // the list.
      const bool Last = I + 1 == Count;
      std::string First = Entry.substr(0, Entry.find(';'));
      if (Processed.count(rtl::LowerCase(rtl::Trim(MimeUnit::ValidateEmail(rtl::Trim(First), true)))) != 0) {
        QueueLog("Mailinglist Re-Processing - Skipping " + Entry);
        // Even a skipped last member has to trigger the send, or the recipients gathered before it
        // would never go out.
        if (Last) SendRecipient(true);
        continue;
      }
      QueueLog("Processing item " + Entry + " Begin");
      if (Fields) {
        // The member's values are the third field of the entry. "x;5;name=Ann" has semicolons at 1
        // and 3, so Third is "name=Ann" and MemberFields "&name=Ann&", the form GetFieldValue
        // searches.
        std::size_t S1 = Entry.find(';');
        std::size_t S2 = S1 == std::string::npos ? S1 : Entry.find(';', S1 + 1);
        std::string Third;
        if (S2 != std::string::npos) Third = Entry.substr(S2 + 1, Entry.find(';', S2 + 1) - S2 - 1);
        MemberFields = "&" + Third + "&";
      }
      std::string Address = Entry, Rights;
      GetListItem(Address, Rights, false);
      if (!A.BypassRights) {
        // A digest run takes the members with right 4. An ordinary run takes those with right 1
        // but not 4, so digest members don't get the single messages as well.
        const bool Ok = A.Digest ? ListRights(Rights, 4, DefaultRights)
                                 : ListRights(Rights, 1, DefaultRights) && !ListRights(Rights, 4, DefaultRights);
        // The address is emptied instead of skipping the loop body, so that SendRecipient below
        // still runs for the last member.
        if (!Ok) Address.clear();
      }
      ProcessRecipient(Address);
      QueueLog("Processing item " + Entry + " End");
      SendRecipient(Last);
    }
    Members.reset();
    ResetConnectionData();
    W.reset();
    // Reached only when every batch went out or there was nothing to send. The message copy and
    // then the journal with its own copy can go.
    FileUnit::DeleteFileUTF8(A.FileName, false);
    if (!A.JournalFile.empty()) DeleteMailinglistJournal(A.JournalFile);
  }

  // FileName and ListFile in here name files the run works on and may change along the way, so
  // they are not the caller's original values.
  TListRunArgs A;
  bool Fields = false, AllUsers = false;
  uint32_t DefaultRights = 0;
  std::string RemoveAddressFile, ListAddr;
  std::unique_ptr<TSMTPConnection> W;
  std::unique_ptr<AnsiStringsUnit::TAnsiStringList> Members;
  std::vector<std::string> Names;
  std::string MemberFields, PersonalCopy;
  // Set by ProcessRecipient to close the batch early and cleared by SendRecipient.
  bool SendNow = false;
  double WindowEnd = 0;
  uint32_t WindowCount = 0;
  // Normalised addresses served by an earlier run, filled in Execute and read in Run.
  std::unordered_set<std::string> Processed;
};

namespace {

// Guards Threads, which owns the running list threads until they are reaped or waited for.
std::mutex ThreadsLock;
std::vector<ThreadTools::TSafeThreadPtr<TListThread>> Threads;

}  // namespace

// Creates the thread and stores it. Any standard exception, including one from the thread's
// constructor, is logged and returned as false, and SendList then deletes the files.
bool StartListThread(TListRunArgs Args) {
  try {
    auto T = ThreadTools::MakeSafeThread<TListThread>(std::move(Args));
    // Taken after the thread has been built, so the file work in its constructor doesn't hold up
    // other starts.
    std::lock_guard<std::mutex> Guard(ThreadsLock);
    // Reap the runs that have ended.
    for (auto It = Threads.begin(); It != Threads.end();)
      It = (*It)->Finished() ? Threads.erase(It) : It + 1;
    Threads.push_back(std::move(T));
    return true;
  } catch (const std::exception& E) {
    CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM", std::string("Mailing list thread could not be started: ") +
                       E.what(), StructureUnit::ltDebug);
    return false;
  }
}

// Waits for all stored runs, and with Stop also asks each to end early. Such a run stops between
// batches and keeps its journal.
void WaitListThreads(bool Stop) {
  std::vector<ThreadTools::TSafeThreadPtr<TListThread>> Running;
  {
    std::lock_guard<std::mutex> Guard(ThreadsLock);
    // The list is taken over under the lock and waited for outside it, so a start at the same time
    // is not blocked for the length of a run. A run stored after the swap is not waited for.
    Running.swap(Threads);
  }
  for (auto& T : Running) {
    if (Stop) T->Terminate();
    try {
      T->WaitFor();
    } catch (const std::exception&) {
      // the deleter stops it all the same
    }
  }
}

// Stops the runs instead of letting them finish, and leaves the unsent members to a resume.
void DoneMailingListUnit() { WaitListThreads(true); }

}  // namespace MailingListUnit
