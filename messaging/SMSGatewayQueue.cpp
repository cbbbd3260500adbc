/*
 * Keeps the SMS queue as files and holds the module's shared gateway lists. `SMSAddToQueue` turns
 * a part into text with `SMSQueueItemText`, saves it and wakes the gateways; `SMSParseQueueItem`
 * is the reverse and must agree with it line by line. Ownership of an item is expressed by its
 * extension alone: claim, release and requeue are renames that refuse to replace an existing file,
 * so no lock is needed for them. The `tlQueue` lock guards the walks through the gateway lists.
 */
#include "messaging/SMSGatewayQueue.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "messaging/MessagingPending.h"
#include "messaging/SMSGatewayUsers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"

namespace SMSGateway {

namespace fs = std::filesystem;
using StructureUnit::MailServer;

bool SMSGInitialized = false;
std::vector<TSMSGatewayStruct> SMSGateways;
std::vector<TSMSGateway*> SMSGatewayList;
rtl::TShortString<255> SMSPath{};

// Clears the flag first, so functions that test it return early. The users list is replaced by a
// new empty one rather than emptied, because its contents are const and shared: a holder of the
// old pointer keeps a valid list.
void DoneSMSGatewayQueue() {
  SMSGInitialized = false;
  SMSGateways.clear();
  SMSGatewayList.clear();
  SMSUsersList = std::make_shared<const TSMSUsersList>();
}

namespace {

/// Queue-file time: Unix seconds of the UTC instant of a local date-time.
int64_t LocalToUnix(double Local) {
  // 0 means "no time" and stays 0 in both directions. Otherwise the offset is turned into days: at
  // +120 minutes, 14:00 local less 120/1440 is 12:00 UTC.
  if (Local == 0) return 0;
  return rtl::DateTimeToUnix(Local - rtl::LocalUTCOffsetMinutes(Local) / 1440.0);
}
double UnixToLocal(int64_t Seconds) {
  if (Seconds == 0) return 0;
  const double UTC = rtl::UnixToDateTime(Seconds);
  // Uses the offset in force at that instant, not today's, so a time stored before a clock change
  // reads back correctly.
  return UTC + rtl::UTCOffsetMinutesAt(UTC) / 1440.0;
}

/// A one-line field of the queue file: a line break inside it would shift
/// every later field, so it becomes a blank.
std::string OneLine(std::string_view S) {
  std::string R(S);
  for (char& C : R)
    if (C == '\r' || C == '\n') C = ' ';
  return R;
}

std::string FileNameOnly(std::string_view Path) {
  const size_t P = Path.find_last_of('/');
  return std::string(P == std::string_view::npos ? Path : Path.substr(P + 1));
}

/// Path without its last extension.
std::string WithoutExt(std::string_view Path) {
  const size_t Slash = Path.find_last_of('/');
  const size_t Dot = Path.find_last_of('.');
  // A dot in a folder name is no extension: "/a.b/c" stays whole, while "/q/x_gw.tmp" gives
  // "/q/x_gw".
  if (Dot == std::string_view::npos || (Slash != std::string_view::npos && Dot < Slash)) return std::string(Path);
  return std::string(Path.substr(0, Dot));
}

// Answers 0 when the file is gone or its time cannot be read; callers must treat that as unknown,
// not as very old.
double FileLocalTime(const std::string& FileName) {
  const int32_t Age = FileUnit::FileAgeUTF8(FileName, true);
  double D = 0;
  if (Age == -1 || !rtl::FileDateToDateTime(Age, D)) return 0;
  return D;
}

}  // namespace

bool SMSSafeFileID(std::string_view ID) {
  if (ID.find('/') != std::string_view::npos || ID.find('\\') != std::string_view::npos ||
      ID.find("..") != std::string_view::npos)
    return false;
  // The cast matters for UTF-8 IDs: bytes above 127 would be negative as signed char and count as
  // control bytes. An empty ID passes.
  return std::none_of(ID.begin(), ID.end(), [](char C) { return static_cast<unsigned char>(C) < 32; });
}

int SMSGetGateway(std::string_view ID) {
  if (!SMSGInitialized) return -1;
  // The lock ends with the call, so the index is valid only while `SMSGateways` is not changed.
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlQueue, "SMSGateway_289");
  for (size_t I = 0; I < SMSGateways.size(); ++I)
    if (SMSGateways[I].ID.View() == ID) return static_cast<int>(I);
  return -1;
}

std::string SMSCreateQueueItem(std::string_view ID) {
  if (!SMSSafeFileID(ID)) return {};
  std::string Ext;
  // `SMSGetQueueItemID` splits at the first "_", so the unique part of the name must not contain
  // one. An ID with "_" of its own still reads back whole.
  if (!ID.empty()) Ext = "_" + MimeUnit::URLEncode(ID);
  Ext += SMSQueueExt;
  return CommandUnit::GetFileName(SMSPath.View(), Ext, false);
}

std::string SMSGetQueueItemID(std::string_view Item) {
  const std::string Name = FileNameOnly(Item);
  const size_t U = Name.find('_');
  if (U == std::string::npos) return {};
  // The last dot is used so that an ID may contain dots: "00a1_gw.1.tmp" gives "gw.1". The same
  // works for a claimed ".tm$" name.
  size_t Dot = Name.find_last_of('.');
  if (Dot == std::string::npos || Dot < U) Dot = Name.size();
  return MimeUnit::URLDecode(std::string_view(Name).substr(U + 1, Dot - U - 1), true);
}

std::string SMSQueueItemText(const TSMSStruct& Data) {
  // The position of a line is its meaning; `SMSParseQueueItem` reads them by index. MultiData may
  // hold line breaks that must survive, hence Base64 instead of `OneLine`.
  const std::string Lines[12] = {std::to_string(int{Data.Type_}),
                                 OneLine(Data.Data),
                                 OneLine(Data.Number),
                                 OneLine(Data.Sender),
                                 Base64::Base64Encode(Data.MultiData),
                                 std::to_string(LocalToUnix(Data.Time)),
                                 std::to_string(Data.Warning),
                                 OneLine(Data.MsgID),
                                 OneLine(Data.AuthID),
                                 OneLine(Data.Name),
                                 OneLine(Data.UID),
                                 std::to_string(Data.SeqNum)};
  std::string S;
  for (const std::string& L : Lines) S += L + "\r\n";
  return S;
}

bool SMSParseQueueItem(std::string_view Text, TSMSStruct& Data) {
  if (rtl::Trim(Text).empty()) return false;
  std::vector<std::string> L;
  size_t Pos = 0;
  while (Pos <= Text.size() && L.size() < 12) {
    size_t E = Text.find('\n', Pos);
    if (E == std::string_view::npos) E = Text.size();
    // The trim removes the CR of the line end, and also blanks around a field.
    L.push_back(rtl::Trim(Text.substr(Pos, E - Pos)));
    Pos = E + 1;
  }
  // A shorter file is padded with empty lines, so the fields it lacks read as empty or 0 and the
  // indexes below stay in range.
  L.resize(12);
  const auto Int = [](const std::string& S) -> int64_t {
    try {
      // `stoll` throws on text that is no number and on overflow; both count as 0, so a damaged
      // field does not reject the item.
      return S.empty() ? 0 : std::stoll(S);
    } catch (...) {
      return 0;
    }
  };
  Data.Type_ = tsmsPDU;
  Data.Data = L[1];
  Data.Number = L[2];
  Data.Sender = L[3];
  Data.MultiData = Base64::Base64Decode(L[4]);
  const int64_t T = Int(L[5]);
  // Unix times beyond year 9999 are not dates.
  Data.Time = T > 0 && T < 253402300800LL ? UnixToLocal(T) : 0;
  Data.Warning = static_cast<int32_t>(Int(L[6]) != 0);
  Data.MsgID = L[7];
  Data.AuthID = L[8];
  Data.Name = L[9];
  Data.UID = L[10];
  const int64_t Seq = Int(L[11]);
  // Anything outside 0 to 255 becomes 0, a single part, rather than being cut to a wrong part
  // number.
  Data.SeqNum = Seq < 0 || Seq > 255 ? 0 : static_cast<int32_t>(Seq);
  return true;
}

bool SMSAddToQueue(TSMSStruct& Data, std::string_view ID, bool UpdateOnly) {
  if (!UpdateOnly) {
    Data._FileName = SMSCreateQueueItem(ID);
    if (Data._FileName.empty()) return false;
  }
  // An update needs the `_FileName` of an existing item; without it there is nothing to overwrite.
  if (Data._FileName.empty()) return false;
  bool Ok = false;
  try {
    // Written beside and moved into place: a gateway never reads half a file.
    Ok = SystemUnit::SaveStringToFile(SMSQueueItemText(Data), Data._FileName, false, false, true, true);
  } catch (...) {
    Ok = false;
  }
  if (!UpdateOnly) {
    SMSLog("Add " + Data.Data + " " + Data.Number + " " + Data.Sender + " " + FileNameOnly(Data._FileName) + " " +
               Data.MsgID,
           nullptr, 0);
    SMSNotifyGateways();
  }
  return Ok;
}

bool SMSClaimQueueItem(const std::string& FileName, std::string& Claimed) {
  Claimed.clear();
  // "/q/a_gw.tmp" becomes "/q/a_gw.tm$": only the extension changes, so the gateway ID can still
  // be read from the name.
  const std::string Target = WithoutExt(FileName) + std::string(SMSClaimedExt);
  if (!FileUnit::MoveFileNoReplace(FileName, Target, true)) return false;
  Claimed = Target;
  return true;
}

bool SMSReleaseQueueItem(const std::string& Claimed, std::string& Released) {
  Released.clear();
  const std::string Target = WithoutExt(Claimed) + std::string(SMSQueueExt);
  if (!FileUnit::MoveFileNoReplace(Claimed, Target, true)) return false;
  // The new time puts the item behind the others; `SMSRequeueStaleItems` restores the old one
  // instead.
  FileUnit::SetFileTime(Target, rtl::DateTimeToFileDate(rtl::Now()), true);
  Released = Target;
  return true;
}

int SMSRequeueStaleItems(int MaxAgeSeconds) {
  if (SMSPath.Empty()) return 0;
  // Paths are collected first and moved afterwards, because renaming files in a folder while
  // iterating over it may make entries appear twice or not at all.
  std::vector<std::string> Stale;
  // Date-times count in days, so 600 seconds are 600/86400 of a day.
  const double Limit = rtl::Now() - MaxAgeSeconds / 86400.0;
  std::error_code EC;
  for (const auto& E : fs::directory_iterator(SMSPath.View(), EC)) {
    if (!E.is_regular_file(EC)) continue;
    const std::string Name = E.path().filename().string();
    if (Name.size() <= SMSClaimedExt.size() || !Name.ends_with(SMSClaimedExt)) continue;
    const std::string Path = E.path().string();
    const double T = FileLocalTime(Path);
    if (T != 0 && T < Limit) Stale.push_back(Path);
  }
  int N = 0;
  for (const std::string& Path : Stale) {
    std::string Released;
    // The item keeps its age: it goes back where it stood in the queue.
    const int32_t Age = FileUnit::FileAgeUTF8(Path, true);
    if (!FileUnit::MoveFileNoReplace(Path, WithoutExt(Path) + std::string(SMSQueueExt), true)) continue;
    Released = WithoutExt(Path) + std::string(SMSQueueExt);
    if (Age != -1) FileUnit::SetFileTime(Released, Age, true);
    SMSLog("Requeued " + FileNameOnly(Released) + " claimed by a gateway that stopped", nullptr, 0);
    ++N;
  }
  return N;
}

void SMSNotifyGateways() {
  if (!SMSGInitialized) return;
  {
    // Held only while the events are set, so the list cannot change under the loop. The users list
    // is saved after the block, so that file writing does not hold up the queue.
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlQueue, "SMSGateway_270");
    for (TSMSGateway* G : SMSGatewayList)
      if (G) G->Event.SetEvent();
  }
  if (SMSUsersListSave) SMSSaveUsersList({});
}

void SMSLog(std::string_view Str, const TSMSGatewayStruct* Gateway, int Level) {
  if (MailServer.SMSLogging == StructureUnit::ltNo) return;
  std::string Line(Str);
  if (Gateway) Line = Gateway->ID.Str() + ": " + Line;
  CommandUnit::DoLog(CommandUnit::ltSMS, "SYSTEM", rtl::Trim(Line),
                     Level == 0 ? StructureUnit::ltSummary : StructureUnit::ltDebug);
}

}  // namespace SMSGateway
