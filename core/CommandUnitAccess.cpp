// CommandUnit: access checks, recipient checks, black-hole folders, the
// account-rename journal and the web interface's URLs (see CommandUnit.h).
#include "core/CommandUnit.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/PatternUnit.h"
#include "accounts/PendingServices.h"
#include "core/CommandUnitConfig.h"
#include "core/CorePending.h"
#include "core/DNSUnit.h"
#include "core/IPHelper.h"
#include "core/PipeUnit.h"
#include "core/SocketsUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Ticks.h"

namespace CommandUnit {

using StructureUnit::MailServer;
using StructureUnit::TItemSchedule;
using StructureUnit::TSchedule;
using ServicesFuncUnit::TServiceType;

namespace {

std::string Lower(std::string_view S) { return rtl::LowerCase(std::string(S)); }
std::string TrimStr(std::string_view S) { return rtl::Trim(std::string(S)); }

/// Calls Visit for each line of Text (CR LF, LF or CR ended) until it
/// returns true; true when it did.
template <typename F>
bool ForEachLine(std::string_view Text, F&& Visit) {
  // A text that ends in a line break yields no extra empty line, but blank lines in between are
  // visited as empty strings.
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find_first_of("\r\n", Start);
    if (End == std::string_view::npos) End = Text.size();
    if (Visit(Text.substr(Start, End - Start))) return true;
    Start = End + 1;
    // CR LF counts as one break: for "a", CR, LF, "b" End is 1, Start becomes 2 and then 3. The
    // size test covers a CR that is the last character.
    if (End < Text.size() && Text[End] == '\r' && Start < Text.size() && Text[Start] == '\n') ++Start;
  }
  return false;
}

/// The access file Name of the configuration folder. Present is false when
/// it does not exist; Readable false when it exists but cannot be read.
std::string ReadAccessFile(std::string_view Name, bool& Present, bool& Readable) {
  const std::string Path = ConfigPath + std::string(Name);
  std::error_code Ec;
  Present = std::filesystem::exists(Path, Ec);
  Readable = false;
  if (!Present) return {};
  std::FILE* F = std::fopen(Path.c_str(), "rb");
  if (!F) return {};
  std::string Text;
  // The limit is tested before each read, so the last block may run past AccessFileReadMax; the
  // resize further down cuts the surplus.
  char Buf[16384];
  size_t N;
  while (Text.size() < AccessFileReadMax && (N = std::fread(Buf, 1, sizeof Buf, F)) > 0) Text.append(Buf, N);
  // A read error makes Readable false even though the part read so far is still returned, so
  // callers that must not act on half a file have to test the flag.
  Readable = !std::ferror(F);
  std::fclose(F);
  if (Text.size() > AccessFileReadMax) Text.resize(AccessFileReadMax);
  return Text;
}

/// True when the item is written as an address or address pattern (digits,
/// ".", "*", "-", "/"), or as an IPv6 address (holds ":").
bool IsAddressItem(std::string_view Item) {
  // The colon test must come first, since the hexadecimal letters of an IPv6 address would fail
  // the character loop below.
  if (Item.find(':') != std::string_view::npos) return true;
  for (char C : Item)
    if (!((C >= '0' && C <= '9') || C == '.' || C == '*' || C == '-' || C == '/')) return false;
  return !Item.empty();
}

/// One item of an address list against IP. A host name that cannot be
/// resolved matches when UnresolvedMatches is set (a deny list denies what
/// it cannot check), else not.
bool MatchListItem(std::string_view IP, std::string_view Item, bool UnresolvedMatches) {
  // Group and FIP are local copies handed to IsInPattern as working strings, so whatever it does
  // to them does not reach the caller.
  if (PatternUnit::IsPattern(Item)) {
    std::string Group(Item), FIP(IP);
    return PatternUnit::IsInPattern(std::string(IP), Group, FIP, false, false, false, false, nullptr);
  }
  // Address items are settled here, before the host name part, so they cost no DNS lookup.
  if (IsAddressItem(Item)) return SocketsUnit::MatchIP(IP, Item);
  // A host name, or with the domain shield a local domain.
  std::string_view Host = Item;
  // Everything up to the last "@" is dropped and only the host part is looked up. An item that
  // ends in "@" leaves no host and matches nothing.
  const size_t At = Host.rfind('@');
  if (At != std::string_view::npos) Host = Host.substr(At + 1);
  if (Host.empty()) return false;
  // Only a positive shield answer ends the check. A local domain whose shield entry does not match
  // still goes on to the DNS lookup.
  if (MailServer.DomainIPShield && DomainUnit::IsLocalDomain(Host) && CheckDomainShield(Host, IP)) return true;
  const std::string Resolved = DNSUnit::GetHostIP(Host);
  if (Resolved.empty()) return UnresolvedMatches;
  return SocketsUnit::MatchIP(IP, Resolved);
}

/// True at the first item of List that matches IP; an empty item ends it.
/// UnresolvedMatches as for `MatchListItem`.
bool CheckList(std::string_view IP, std::string_view List, bool UnresolvedMatches = false) {
  size_t Start = 0;
  // "<=" allows one pass at the very end of the list: an empty List, or one that ends in ";",
  // gives an empty item there and returns false. In "a;;b" the item b is therefore never tried.
  while (Start <= List.size()) {
    size_t End = List.find(';', Start);
    if (End == std::string_view::npos) End = List.size();
    const std::string Item = TrimStr(List.substr(Start, End - Start));
    if (Item.empty()) return false;
    if (MatchListItem(IP, Item, UnresolvedMatches)) return true;
    Start = End + 1;
  }
  return false;
}

/// Time of day of a date-time value.
double TimeOf(TDateTime D) { return D - std::floor(D); }

}  // namespace

// ---- Schedules ---------------------------------------------------------------------

TDateTime GetSecondTime(int32_t Seconds) { return static_cast<double>(Seconds) / 86400.0; }

// Monthly schedules keep their days as bits in the first four WeekDays elements, lowest element
// first; bit d stands for day d. WeekDays[0] = 2 sets bit 1, the 1st of the month; WeekDays[2] = 1
// sets bit 16, the 16th.
void DecompressWeekDaysToMonthDays(const StructureUnit::Boolean (&WeekDays)[7], bool (&MonthDays)[32]) {
  uint32_t Mask = 0;
  for (int i = 0; i < 4; ++i) Mask |= static_cast<uint32_t>(WeekDays[i]) << (8 * i);
  // Element 0 is unused but set, so the array can be indexed directly by day of month, 1 to 31.
  MonthDays[0] = false;
  for (int d = 1; d <= 31; ++d) MonthDays[d] = (Mask >> d) & 1u;
}

// Tells whether Item is due at NowTime. DateTime is the reference time of the last run, with 0 for
// none. The function changes it only from 0 to NowTime, so after a true result the caller has to
// store the new run time, or the next check counts from the old one.
bool CheckScheduleItem(TDateTime& DateTime, const TItemSchedule& Item, TDateTime NowTime) {
  using StructureUnit::stEvery;
  using StructureUnit::stMonthlyEvery;
  using StructureUnit::stMonthlyOnce;
  using StructureUnit::stOnce;
  const auto Kind = Item.ScheduleType;
  if (Kind == stEvery || Kind == stOnce) {
    // DayOfWeek counts from 1, the array from 0.
    if (!Item.WeekDays[rtl::DayOfWeek(NowTime) - 1]) return false;
  } else if (Kind == stMonthlyEvery || Kind == stMonthlyOnce) {
    bool MonthDays[32];
    DecompressWeekDaysToMonthDays(Item.WeekDays, MonthDays);
    int Y, M, D;
    rtl::DecodeDate(NowTime, Y, M, D);
    if (!MonthDays[D]) return false;
  } else {
    return false;
  }

  if (Kind == stOnce || Kind == stMonthlyOnce) {
    // Both times are cut to whole minutes (1440 a day), so repeated checks within the minute of
    // the last run do not fire again.
    if (DateTime != 0 && std::trunc(DateTime * 1440) == std::trunc(NowTime * 1440)) return false;
    int H, Mi, S, MS;
    // Seconds and milliseconds are decoded but replaced by zero in the comparison: 08:30:42 is
    // compared as 08:30:00. OnceAt must thus be a whole minute to match, and a check has to take
    // place during that minute.
    rtl::DecodeTime(NowTime, H, Mi, S, MS);
    // Equal to the millisecond, the resolution of stored times.
    return std::fabs(rtl::EncodeTime(H, Mi, 0, 0) - Item.OnceAt) < 0.5 / 86400000.0;
  }

  // With no earlier run the interval starts now, so a first run comes only after Every seconds
  // have passed. This happens before the window test, so the start is noted even outside the
  // window.
  if (DateTime == 0) DateTime = NowTime;
  if (!Item.WholeDay) {
    const double T = TimeOf(NowTime);
    const double From = Item.Between[0], To = Item.Between[1];
    // A window whose From is later than its To spans midnight: from 22:00 to 06:00, 23:00 passes
    // by the first comparison and 05:00 by the second, while 12:00 passes neither. Equal limits
    // also take this branch and admit the whole day.
    const bool Inside = From < To ? (T >= From && T <= To) : (T >= From || T <= To);
    if (!Inside) return false;
  }
  return NowTime >= DateTime + GetSecondTime(Item.Every);
}

bool CheckScheduleItem(TDateTime& DateTime, const TItemSchedule& Item) {
  return CheckScheduleItem(DateTime, Item, rtl::Now());
}

bool CheckSchedule(TDateTime& DateTime, const TSchedule& Schedule, TDateTime NowTime) {
  // The cap keeps the index within seven items whatever Count the record holds; zero or a negative
  // Count means nothing is due.
  const int Count = Schedule.Count > 7 ? 7 : Schedule.Count;
  // The items share one DateTime, and the first one due ends the search.
  for (int i = 0; i < Count; ++i)
    if (CheckScheduleItem(DateTime, Schedule.Item[i], NowTime)) return true;
  return false;
}

bool CheckSchedule(TDateTime& DateTime, const TSchedule& Schedule) {
  return CheckSchedule(DateTime, Schedule, rtl::Now());
}

// ---- Firewall, relay list, domain shield, login restriction --------------------------

bool CheckFirewall(std::string_view IP, TServiceType FType, std::string_view FList) {
  // The switch only picks a list and its mode; the decision is made after it. A service type
  // without a case keeps an empty deny list, which admits every address, whereas an empty allow
  // list admits none.
  std::string List;
  bool Grant = false;
  auto From = [&](const StructureUnit::TFirewallList& F) {
    List = F.List.Str();
    Grant = F.Grant != 0;
  };
  auto& C = MailServer.Config;
  switch (FType) {
    case ServicesFuncUnit::stSMTP: From(C.Firewall.SMTP); break;
    case ServicesFuncUnit::stPOP3: From(C.Firewall.POP3); break;
    case ServicesFuncUnit::stControl: From(C.Firewall.Control); break;
    case ServicesFuncUnit::stIM: From(MailServer.FirewallIM); break;
    case ServicesFuncUnit::stCalendar: From(MailServer.FirewallGW); break;
    case ServicesFuncUnit::stSocks: From(MailServer.FirewallSocks); break;
    case ServicesFuncUnit::stVosper: From(MailServer.FirewallVosper); break;
    case ServicesFuncUnit::stIMAP:
      List = MailServer.IMAPList.Str();
      Grant = MailServer.IMAPGrant != 0;
      break;
    case ServicesFuncUnit::stFTP:
      List = MailServer.FTPList.Str();
      Grant = MailServer.FTPGrant != 0;
      break;
    case ServicesFuncUnit::stSIP:
      List = MailServer.SIPList.Str();
      Grant = MailServer.SIPGrant != 0;
      break;
    // For stNone the caller supplies the list, which is read as an allow list; CheckIPRestriction
    // judges its rules this way.
    case ServicesFuncUnit::stNone:
      List = FList;
      Grant = true;
      break;
    default: break;
  }
  // An allow list admits only what it names; a deny list also shuts out
  // every address it cannot check (a host name that does not resolve).
  if (Grant) return FindIP(IP, List, false);
  return !CheckList(IP, List, true);
}

// The given List is tried first, and the relay file is consulted only on request and only when the
// list has no match.
bool FindIP(std::string_view IP, std::string_view List, bool CheckRelayDat) {
  if (CheckList(IP, List)) return true;
  if (!CheckRelayDat) return false;
  std::string Text;
  // The pointer is loaded once, so the null test and the call below use the same cache object even
  // if the global changes meanwhile.
  if (SmallFilesCacheUnit::TSmallFilesCache* Cache = DomainUnit::SmallFilesCache.load()) {
    if (!Cache->GetFile(ConfigPath + std::string(RelayFileName), Text)) Text.clear();
  } else {
    bool Present, Readable;
    // The two flags are not needed here: a missing file gives an empty text, and that matches
    // nothing.
    Text = ReadAccessFile(RelayFileName, Present, Readable);
  }
  return ForEachLine(Text, [&](std::string_view Line) {
    // What CommentString leaves of a line is itself a full list, so one line may hold several
    // items separated by ";". Lines left empty are skipped and do not end the search.
    const std::string L = StringUnit::CommentString(Line, 0);
    return !L.empty() && CheckList(IP, L);
  });
}

bool CheckDomainShield(std::string_view Domain, std::string_view IP) {
  bool Present, Readable;
  const std::string Text = ReadAccessFile(DomainShieldFileName, Present, Readable);
  // Covers a missing file as well, since Readable is then false too: without shield data no
  // address is confirmed.
  if (!Readable) return false;
  const std::string Want = Lower(TrimStr(Domain));
  bool Result = false;
  ForEachLine(Text, [&](std::string_view Line) {
    const size_t Eq = Line.find('=');
    // Returning false moves on to the next line; lines without "=" are passed over.
    if (Eq == std::string_view::npos || Lower(TrimStr(Line.substr(0, Eq))) != Want) return false;
    std::string_view Items = Line.substr(Eq + 1);
    size_t Start = 0;
    while (Start <= Items.size() && !Result) {
      size_t End = Items.find(';', Start);
      if (End == std::string_view::npos) End = Items.size();
      const std::string Item = TrimStr(Items.substr(Start, End - Start));
      // Empty items are skipped here, while in CheckList they end the list. Items go straight to
      // MatchIP and not through MatchListItem, which itself calls this function and could
      // otherwise recurse.
      if (!Item.empty() && SocketsUnit::MatchIP(IP, Item)) Result = true;
      Start = End + 1;
    }
    return true;  // the first line of the domain decides
  });
  return Result;
}

bool CheckIPRestriction(std::string_view IP, std::string_view User) {
  // An empty or loopback address is admitted before the rule file is opened, so no rule can shut
  // it out.
  if (IP.empty() || IP == "127.0.0.1") return true;
  const uint64_t Started = rtl::GetTickCount64();
  bool Present, Readable;
  const std::string Text = ReadAccessFile(IPLoginFileName, Present, Readable);
  // The default is to allow: it stands when the file does not exist or when no line matches the
  // user.
  bool Result = true;
  if (Present && !Readable) {
    Result = false;  // rules that cannot be read allow nobody
  } else {
    const std::string LowerUser = Lower(User);
    ForEachLine(Text, [&](std::string_view Line) {
      const size_t Eq = Line.find('=');
      if (Eq == std::string_view::npos) return false;
      const std::string Pattern = Lower(TrimStr(Line.substr(0, Eq)));
      // The first line whose pattern fits the user decides, so a specific pattern must stand above
      // a general one that also covers the user.
      if (Pattern.empty() || !StringUnit::MatchStrings(LowerUser, Pattern, false)) return false;
      // The part after "=" is an allow list, so a matching line with nothing after "=" refuses
      // every address that gets this far.
      Result = CheckFirewall(IP, ServicesFuncUnit::stNone, Line.substr(Eq + 1));
      return true;
    });
  }
  if (MailServer.PerformanceLogging > 0)
    ErrorLogUnit::PerformanceLogging(static_cast<int64_t>(rtl::GetTickCount64() - Started),
                                     "CheckIPRestriction " + std::string(IP) + " " + std::string(User), false);
  return Result;
}

// ---- POP before SMTP ---------------------------------------------------------------

bool ProcessPOPBeforeSMTP(std::string_view IP, bool Add) {
  // The thread lock is taken before the process lock, and both are held until return, so the scan
  // and the write that follows it form one step for every caller.
  TThreadLockGuard Guard(tlPOPSMTP, "CommandUnit_2562");
  // The services that write the file and the one that reads it are
  // separate processes: one lock for all of them.
  SystemSyncObjects::TSystemProcessLock FileLock(POPSMTPMutexName);
  const std::string Path = ConfigPath + std::string(POPSMTPFileName);
  // The setting is in minutes and is turned into the day fractions of TDateTime: 30 gives 30 /
  // 1440, about 0.0208.
  const double Keep = MailServer.Config.Delivery.POPBeforeSMTPValue / 1440.0;
  const TDateTime NowTime = rtl::Now();
  // Stored and searched keys are cut to the same 55 characters, so a longer address still finds
  // its own record.
  const std::string_view Key = IP.substr(0, 55);
  TPOPSMTPRecord Rec;
  if (!Add) {
    std::FILE* F = std::fopen(Path.c_str(), "rb");
    if (!F) return false;
    bool Result = false;
    while (std::fread(&Rec, sizeof Rec, 1, F) == 1) {
      if (Rec.IP.View() == Key) {
        // The first record of the address decides, and one that is exactly Keep old still counts.
        Result = !(Rec.Time + Keep < NowTime);
        break;
      }
    }
    std::fclose(F);
    return Result;
  }
  std::FILE* F = std::fopen(Path.c_str(), "r+b");
  if (!F && errno == ENOENT) F = std::fopen(Path.c_str(), "w+b");  // never truncates a file that is there
  if (!F) return false;
  long Slot = 0;
  while (std::fread(&Rec, sizeof Rec, 1, F) == 1) {
    // Takes the slot of the same address or the first expired one, whichever comes first; if
    // neither exists, Slot ends at the record count and the new record is appended. With three
    // live records of other addresses Slot is 3. A new record may land before an older one of the
    // same address, which is fine because the lookup stops at the first match.
    if (Rec.IP.View() == Key || Rec.Time + Keep < NowTime) break;
    ++Slot;
  }
  // Rec still holds the last record read; clearing it keeps remains of that address out of the
  // file.
  std::memset(&Rec, 0, sizeof Rec);
  Rec.IP.Assign(Key);
  Rec.Time = NowTime;
  // Besides going back to the slot, the seek is needed because C requires a repositioning call
  // between reading and writing on an update stream.
  bool Ok = std::fseek(F, Slot * static_cast<long>(sizeof Rec), SEEK_SET) == 0 &&
            std::fwrite(&Rec, sizeof Rec, 1, F) == 1;
  // The close comes first in the expression so that it runs even after a failed write, and a
  // failure to flush buffered data counts as a failure.
  Ok = (std::fclose(F) == 0) && Ok;
  return Ok;
}

// ---- Local addresses and recipients ---------------------------------------------------

namespace {
// Guards GCachedLocalIPS, both while it is rebuilt and while it is searched.
std::mutex GCachedLocalIPSCS;
std::string GCachedLocalIPS;
}  // namespace

bool IsLocalIp(std::string_view IP, bool ForceReload) {
  std::lock_guard<std::mutex> Lock(GCachedLocalIPSCS);
  // After the first build the string is never empty, because the loopback entries are added
  // regardless, so later rebuilds happen only through ForceReload.
  if (GCachedLocalIPS.empty() || ForceReload) {
    std::string Addrs = IPHelper::GetLocalIPs();
    if (!Addrs.empty() && Addrs.back() != ';') Addrs += ';';
    GCachedLocalIPS = ";" + Addrs + "127.0.0.1;localhost;";
  }
  // Each entry stands between semicolons, and the search includes them, so an address that is
  // merely the beginning of a longer one does not match.
  return GCachedLocalIPS.find(";" + std::string(IP) + ";") != std::string::npos;
}

bool IsLocalRecipient(std::string_view Recipient) {
  std::string Domain = MimeUnit::ExtractDomain(Recipient);
  // A recipient without a domain is taken to belong to the primary domain, number 0.
  if (Domain.empty()) Domain = DomainUnit::MailServerDomain(0);
  return DomainUnit::IsLocalDomain(Domain);
}

bool IsLocalRecipients(std::string_view Recipients, int32_t Count, bool Any) {
  // A caller that passes text but no count means a single recipient. With empty text and Count 0
  // the loop does not run and the answer is false in both modes.
  if (Count == 0 && !Recipients.empty()) Count = 1;
  bool Result = false;
  for (int32_t i = 0; i < Count; ++i) {
    const bool Local = IsLocalRecipient(StringUnit::StrIndex(Recipients, i, ';'));
    if (Any && Local) return true;
    if (!Any && !Local) return false;
    // Reached only while the answer is still open: at the end it is false when Any found no local
    // recipient, and true when all of them were local.
    Result = Local;
  }
  return Result;
}

void ExtractAliasDomain(std::string_view UserAddr, std::string& Alias, std::string& DomainStr, bool BlankDomain) {
  const std::string Addr = MimeUnit::ValidateEmail(UserAddr, true);
  const size_t At = Addr.find('@');
  if (At == std::string::npos) {
    Alias = Addr;
    DomainStr = BlankDomain ? std::string() : DomainUnit::MailServerDomain(0);
  } else {
    // The split is at the first "@". The domain is lowercased for later comparison, while the
    // alias keeps its case.
    Alias = Addr.substr(0, At);
    DomainStr = rtl::LowerCase(Addr.substr(At + 1));
  }
}

// Recipient and FResult are both in and out: a refusal leaves an SMTP reply in FResult, and the
// forward fallback may replace Recipient with another address and report success.
bool CheckRecipient(std::string& Recipient, std::string& FResult, bool FFrom) {
  static constexpr std::string_view SyntaxError = "501 5.5.4 Syntax error in parameters scanning";
  static constexpr std::string_view Unbalanced = "501 5.5.2 %s... Unbalanced \"%s\"";
  auto Check = [&]() -> bool {
    if (Recipient.empty()) {
      FResult = SyntaxError;
      return false;
    }
    auto Count = [&](char C) { return std::count(Recipient.begin(), Recipient.end(), C); };
    const auto Open = Count('<'), Close = Count('>');
    // Only the numbers of "<" and ">" are compared, not their order. For square brackets below it
    // is enough that both kinds occur or neither does.
    if ((Open || Close) && Open != Close) {
      FResult = StringUnit::SafeFormat(Unbalanced, {Recipient, Open > Close ? "<" : ">"});
      return false;
    }
    const auto SqOpen = Count('['), SqClose = Count(']');
    if ((SqOpen > 0) != (SqClose > 0)) {
      FResult = StringUnit::SafeFormat(Unbalanced, {Recipient, SqOpen ? "[" : "]"});
      return false;
    }
    const std::string Addr = MimeUnit::ValidateEmail(Recipient, true);
    const size_t At = Addr.find('@');
    if (FFrom && At == std::string::npos) {
      if (!Addr.empty()) {
        FResult = StringUnit::SafeFormat("501 5.5.2 %s... Domain name required", {Recipient});
        return false;
      }
      return true;  // the null sender
    }
    if (!Addr.empty() && Addr.back() == '@') {
      FResult = SyntaxError;
      return false;
    }
    if (At != std::string::npos) {
      // Takes the part after the last "@". A domain that holds ":" skips CheckDomain, so IPv6
      // address forms are not refused as bad names.
      const std::string Domain = Addr.substr(Addr.rfind('@') + 1);
      if (Domain.find(':') == std::string::npos && !DomainUnit::CheckDomain(Domain)) {
        FResult = SyntaxError;
        return false;
      }
    }
    return true;
  };
  if (Check()) return true;
  if (!MailServer.Config.System.AcceptInvalidRecipients) return false;
  // If the domain lookup throws, the exception is swallowed and the refusal stands, with the reply
  // that Check wrote still in FResult.
  try {
    const std::string Primary = DomainUnit::MailServerDomain(0);
    auto D = std::make_unique<StructureUnit::TDomainConfig>();
    if (DomainUnit::GetDomain(Primary, *D) && D->Administrator.UnknownUsersForward == StructureUnit::uutForward &&
        !TrimStr(D->Administrator.UnknownUsersForwardTo.View()).empty()) {
      std::string Target =
          MimeUnit::ValidateEmail(StructureUnit::GetMainAlias(D->Administrator.UnknownUsersForwardTo.View()), true);
      // A forward target given as a bare alias is completed with the primary domain.
      if (Target.find('@') == std::string::npos) Target += "@" + Primary;
      Recipient = Target;
      // The reply from the failed check must go, since the call now succeeds.
      FResult.clear();
      return true;
    }
  } catch (...) {
  }
  return false;
}

// True when some item of A matches some item of B. The sides are not equal: only items of B are
// read as patterns, and with Substrings an item of B must lie within one of A.
bool CompareColumnItems(std::string_view A, std::string_view B, bool Patterns, bool Substrings) {
  if (A.empty() || B.empty()) return false;
  // Items are compared in place (ASCII case folded), so that scanning a
  // large account file does not allocate per record.
  // Calls Visit for each trimmed, non-empty item until it returns true.
  auto Items = [](std::string_view S, auto&& Visit) {
    size_t Start = 0;
    while (Start <= S.size()) {
      size_t End = S.find(';', Start);
      if (End == std::string_view::npos) End = S.size();
      std::string_view Item = S.substr(Start, End - Start);
      while (!Item.empty() && static_cast<unsigned char>(Item.front()) <= 32) Item.remove_prefix(1);
      while (!Item.empty() && static_cast<unsigned char>(Item.back()) <= 32) Item.remove_suffix(1);
      // Stops at the first item for which Visit returns true; empty items are skipped, not taken
      // as the end of the list.
      if (!Item.empty() && Visit(Item)) return;
      Start = End + 1;
    }
  };
  auto Fold = [](char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C; };
  auto Equal = [&](std::string_view X, std::string_view Y) {
    if (X.size() != Y.size()) return false;
    for (size_t i = 0; i < X.size(); ++i)
      if (Fold(X[i]) != Fold(Y[i])) return false;
    return true;
  };
  auto Contains = [&](std::string_view X, std::string_view Y) {
    if (Y.size() > X.size()) return false;
    for (size_t i = 0; i + Y.size() <= X.size(); ++i)
      if (Equal(X.substr(i, Y.size()), Y)) return true;
    return false;
  };
  bool Found = false;
  Items(A, [&](std::string_view a) {
    Items(B, [&](std::string_view b) {
      if (Equal(a, b) || (Substrings && Contains(a, b))) {
        Found = true;
      } else if (Patterns && PatternUnit::IsPattern(b)) {
        // Lowercase copies are made only for pattern items, after the comparisons in place have
        // failed.
        std::string Group = Lower(b), FIP;
        Found = PatternUnit::IsInPattern(Lower(a), Group, FIP, false, false, false, false, nullptr);
      }
      return Found;
    });
    // Passes the inner result on, so that a match ends the outer scan too.
    return Found;
  });
  return Found;
}

// ---- Black-hole folders --------------------------------------------------------------

TBlackHoleCache gBlackHoleCache;

bool TBlackHoleCache::LoadFromFile(std::string_view FileName) {
  // A missing file leaves the folders loaded earlier in force.
  if (!FileUnit::FileExistsUTF8(FileName, false)) return false;
  // The file is read before the lock is taken, so lookups wait only while the set is rebuilt, not
  // for the disk.
  const std::string Text = SystemUnit::LoadFileToString(FileName);
  std::lock_guard<std::mutex> Lock(CS);
  Hash.clear();
  ForEachLine(Text, [&](std::string_view Line) {
    const std::string Folder = TrimStr(StringUnit::StripSpeech(TrimStr(Line)));
    // Entries are stored in lowercase directory form. Lookups must bring their path into the same
    // form, or nothing matches.
    if (!Folder.empty()) Hash.insert(Lower(SystemUnit::FormatDirectory(Folder)));
    return false;
  });
  return true;
}

// Path must already be in directory form with its final delimiter, as IsBlackHoleFolder passes it.
// Direct limits the test to the folder itself; otherwise a listed parent covers its subfolders.
bool TBlackHoleCache::Contains(std::string_view Path, bool Direct) {
  std::lock_guard<std::mutex> Lock(CS);
  if (Hash.empty()) return false;
  std::string P = Lower(Path);
  if (Hash.count(P)) return true;
  if (Direct) return false;
  const std::string Root = Lower(SystemUnit::FormatDirectory(GetServerRootPath(MailServer.MailPath.View())));
  // Walk up through the parents while they lie strictly inside the store.
  while (P.size() > Root.size() && P.compare(0, Root.size(), Root) == 0) {
    // Without removing the final delimiter, rfind would find that one and the path would never get
    // shorter. With root "/m/", "/m/d/u/" becomes "/m/d/", which is looked up, then "/m/", where
    // the walk ends; the root thus never counts as a listed parent.
    P.pop_back();  // the final delimiter
    const size_t Slash = P.rfind('/');
    if (Slash == std::string::npos) break;
    P.resize(Slash + 1);
    if (P.size() <= Root.size()) break;
    if (Hash.count(P)) return true;
  }
  return false;
}

bool IsBlackHoleFolder(std::string_view Path, bool Direct) {
  // Webmail upload folders count as black holes whatever the list says, even when it is empty or
  // not loaded.
  if (Lower(Path).find("/~webmail/~upload") != std::string::npos) return true;
  return gBlackHoleCache.Contains(SystemUnit::FormatDirectory(Path), Direct);
}

// ---- Account-rename journal ---------------------------------------------------------------

void RememberAccountRename(std::string_view OldAlias, std::string_view NewAlias, std::string_view DomainStr) {
  // The domain names a folder of the configuration folder: no path of its own.
  if (DomainStr.empty() || !DomainUnit::CheckDomain(DomainStr)) return;
  // The cast drops the time of day, so an entry holds the whole day number, the old alias and the
  // new alias, separated by "@".
  const std::string Line = StringUnit::IntToStr(static_cast<int32_t>(rtl::Now())) + "@" + std::string(OldAlias) +
                           "@" + std::string(NewAlias) + "\r\n";
  const std::string FileName = ConfigPath + std::string(DomainStr) + "/" + std::string(RenamedFileName);
  if (SystemUnit::SaveStringToFile(Line, FileName, false, true)) return;
  // One more attempt after a short pause, for a file that was only briefly unavailable. Its result
  // is not reported, so a caller cannot tell whether the rename was recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SystemUnit::SaveStringToFile(Line, FileName, false, true);
}

// ---- Web URLs --------------------------------------------------------------------------

std::string GenerateURL(std::string_view URI, bool SSL, std::string_view Host, std::string_view UserPass) {
  const std::string H = Host.empty() ? MailServer.Name.Str() : std::string(Host);
  std::string Addr, HostName;
  uint16_t Port = 0;
  // The default port passed in is 0, which below means that Host named none and the configured
  // control port applies.
  SocketsUnit::GetAddressPortInfo(H, 0, Addr, HostName, Port);
  const std::string Name = Addr.empty() ? HostName : Addr;
  std::string User(UserPass);
  if (!User.empty()) User += "@";
  std::string R;
  if (SSL) {
    if (Port == 0) Port = MailServer.Config.Ports.ControlSSL;
    R = "https://" + User + Name;
    // The port is written only when it differs from the scheme's standard one: 443 is left out
    // here, and 80 in the plain branch.
    if (Port != 443 && Port != 0) R += ":" + std::to_string(Port);
  } else {
    if (Port == 0) Port = MailServer.Config.Ports.Control;
    R = "http://" + User + Name;
    if (Port != 80 && Port != 0) R += ":" + std::to_string(Port);
  }
  return R + std::string(URI);
}

std::string ValidateURL(std::string_view URL, std::string_view URI, bool SSL, bool ForceLastSlash) {
  // URI and SSL matter only when URL is empty; a given URL is kept, apart from the final slash.
  // This return also ensures that R.back() below has a character to read.
  if (URL.empty()) return GenerateURL(URI, SSL);
  std::string R(URL);
  if (ForceLastSlash && R.back() != '/') R += '/';
  return R;
}

std::string GetWebURL(std::string_view URL, bool FormatURL, bool SkipProto) {
  std::string R(URL);
  if (R.empty()) return R;
  // In this mode the path is kept and SkipProto has no effect; otherwise the URL is cut down to
  // scheme and host.
  if (FormatURL) {
    if (R.back() != '/') R += '/';
    return R;
  }
  const size_t Scheme = R.find("://");
  // The search for the path must start after the "://", or its own slashes would be taken for the
  // path. With the scheme http the separator is at 4 and the host starts at 7.
  const size_t HostStart = Scheme == std::string::npos ? 0 : Scheme + 3;
  const size_t Slash = R.find('/', HostStart);
  // The path is cut before the scheme, because both positions were measured in the full string.
  if (Slash != std::string::npos) R.erase(Slash);
  if (SkipProto) R.erase(0, HostStart);
  return R;
}

// ---- SMS over HTTP ---------------------------------------------------------------------

bool SendSMSHTTPMessage(std::string_view FTo, std::string_view FMessageBody, std::string_view From,
                        std::string_view AuthUser, std::string_view MsgID, std::string_view Name) {
  if (FMessageBody.empty()) return false;
  std::string Body(FMessageBody);
  // Line breaks become spaces first, so that the next loop can also collapse the runs they create:
  // two breaks in a row end as one space. Each replacement shortens the text, so both loops end.
  for (size_t P; (P = Body.find("\r\n")) != std::string::npos;) Body.replace(P, 2, " ");
  for (size_t P; (P = Body.find("  ")) != std::string::npos;) Body.replace(P, 2, " ");
  std::string Number(FTo), Params;
  // The number may carry parameters after a "?"; they are split off so that only the number itself
  // is sent as number.
  const size_t Q = Number.find('?');
  if (Q != std::string::npos) {
    Params = Number.substr(Q + 1);
    Number.erase(Q);
    std::replace(Params.begin(), Params.end(), '?', '&');
    Params = MimeUnit::CanonizeURI(Params);
    // This has to come before authenticated=1 is added further down, so that it handles only a
    // parameter that arrived with the number.
    bool Found = false;
    MimeUnit::GetURIValueString("authenticated", Params, '&', false, {}, true, &Found);
    if (Found) Params = MimeUnit::GetURIValueString("authenticated", Params, '&', true, {}, true);
  }
  // A missing or empty maxmsgs is set to 1.
  if (MimeUnit::GetURIValueString("maxmsgs", Params, '&', false, {}, true).empty()) Params = "maxmsgs=1&" + Params;
  if (!AuthUser.empty()) {
    Params = MimeUnit::GetURIValueString("user", Params, '&', true, AuthUser, true);
    Params = "authenticated=1&" + Params;
  }
  if (!MsgID.empty()) Params = "msgid=" + MimeUnit::URLEncode(MsgID) + "&" + Params;
  if (!Name.empty()) Params = "name=" + MimeUnit::URLEncode(Name) + "&" + Params;
  // The values are URL encoded, so a "&" or "=" in the message text cannot be read as the start of
  // another parameter. Params is appended as it is, being a parameter string already.
  const std::string Request = "data=" + MimeUnit::URLEncode(Body) + "&number=" + MimeUnit::URLEncode(Number) +
                              "&sender=" + MimeUnit::URLEncode(MimeUnit::ValidateEmail(From, true)) + "&" + Params;
  // The reply text is discarded; callers learn only whether PipeControlData reported success.
  std::string Result;
  return PipeUnit::PipeControlData(Result, "SMSHTTP", Request);
}

}  // namespace CommandUnit
