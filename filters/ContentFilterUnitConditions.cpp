/*
 * Decides the conditions of one rule against one message. The rule loop sends each condition to a
 * dispatcher, which picks the header, body, size, score, time, folder, database or other test; the
 * answers are joined from left to right or, with brackets, through a bracket text. Header tests
 * first choose a header or answer outright, then fetch the text and compare it with the operand,
 * where negated operators are inverted. A condition that throws is logged and left out of the
 * result, and a matching strip or rename condition also changes the message.
 */
#include "filters/ContentFilterUnitConditions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/PatternUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/DNSUnit.h"
#include "db/DBTypes.h"
#include "db/DBUnit.h"
#include "filters/AntiSpamUnit.h"
#include "filters/AntiVirusUnit.h"
#include "filters/ContentFilterUnit.h"
#include "filters/FiltersUnit.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitDSN.h"
#include "smtp/SMTPUnitRFC822.h"
#include "smtp/SMTPUnitRecord.h"

namespace ContentFilterUnit {
using namespace StructureUnit;
using AnsiStringsUnit::TAnsiStringList;
using SMTPUnit::TSMTPConnection;

namespace {

/// How long a condition waits for a place in the filter thread session.
constexpr uint32_t FilterSessionTimeoutMs = 5 * 60 * 1000;
/// Longest connection text handed to the storage library.
constexpr std::size_t DBConnectionMax = 255;

// Negated operators are compared like their positive twins and inverted at the end, so a new one
// has to be added here as well as beside its twin in the string comparison.
bool IsNegative(TContainType T) {
  return T == ctIsNot || T == ctNoContain || T == ctNoStart || T == ctNoEnd || T == ctNoContainList ||
         T == ctNoRegEx || T == ctNoContainFile;
}

// These kinds are answered by `GetFilterBodyResult`; the others, apart from the antivirus flag, go
// through the header test.
bool IsBodyKind(THeaderType T) {
  return T == htBody || T == htAttachment || T == htBodyA || T == htHasAttachment || T == htStripAttachment ||
         T == htRenameAttachment || T == htSpamProcess;
}

/// The calling thread's depth in the filter thread session.
thread_local int32_t FilterSessionDepth = 0;

/// Holds a place in the filter thread session for one condition.
class TFilterSession {
 public:
  // When the constructor throws, the destructor does not run, so a place that was not obtained is
  // not given back. The rule loop catches the exception and leaves the condition out.
  TFilterSession() {
    if (!CommandUnit::ProcessThreadSession(CommandUnit::FilterThreadSession, true, FilterSessionDepth, {},
                                           FilterSessionTimeoutMs))
      throw std::runtime_error("timeout waiting for the filter thread session");
  }
  ~TFilterSession() {
    CommandUnit::ProcessThreadSession(CommandUnit::FilterThreadSession, false, FilterSessionDepth, {}, 0);
  }
  // A copy would give the same place back twice.
  TFilterSession(const TFilterSession&) = delete;
  TFilterSession& operator=(const TFilterSession&) = delete;
};

std::string MessageFile(TSMTPConnection& C) { return C.FileName.Str(); }

/// First occurrence of the header Name (with its ": "), decoded to UTF-8.
std::string FirstHeader(TSMTPConnection& C, std::string_view Name, MimeUnit::TFileHeaderString Kind) {
  const std::string File = MessageFile(C);
  if (File.empty()) return {};
  return MimeUnit::DecodeMIMELine(MimeUnit::GetFileHeaderExtString(File, Name, Kind));
}

/// The recipients of the record as a list, with the address being added
/// during the dialogue when there is no message file yet.
void RecipientList(TSMTPConnection& C, TAnsiStringList& List) {
  // The index runs on until an empty recipient is returned, which marks the end of the list.
  for (int I = 0;; ++I) {
    const std::string R = SMTPUnit::GetRecipient(C.Recipient, I);
    if (R.empty()) break;
    List.Add(R);
  }
  if (MessageFile(C).empty() && !C.LastRecipient.Str().empty()) List.Add(C.LastRecipient.Str());
}

/// The account test of a local address.
bool CheckUserExists(std::string_view Address, std::string_view Value, int32_t Flags) {
  const bool Exists =
      Value.empty() ? AccountUnit::AccountExists(Address) : UserGroupsUnit::IsGroupListMember(Address, Value);
  // Bit 8 asks for an account that exists; without it the answer is true for one that does not.
  // With a Value, membership in that group takes the place of existence.
  return (Flags & 8) ? Exists : !Exists;
}

std::string LowerFolder(std::string_view Folder) {
  return rtl::LowerCase(SystemUnit::FormatDirectory(Folder));
}

/// The spam folder's own name stands for "~spam".
std::string SpamFolderName(std::string Folder) {
  const std::string Spam = rtl::LowerCase(MailServer.AntiSpam.SpamIMAPFolder.Str());
  // Without the test for an empty setting, an empty folder name would turn into "~spam".
  if (!Spam.empty() && rtl::LowerCase(Folder) == Spam) return "~spam";
  return Folder;
}

// Kind 2 becomes kind 1 once the full path is built from the account's directory. Kind 1 is
// compared with the directory holding the message file, and the remaining kinds with the last
// recipient.
bool CheckFolder(TSMTPConnection& C, const TContentFilterCondition& Condition) {
  std::string Folder = Condition.Value;
  const std::string Address = Folder.substr(0, Folder.find(':'));
  TUserSetting User;
  std::memset(static_cast<void*>(&User), 0, sizeof User);
  int Kind = GetCopyFilterType(Folder, User);
  if (Kind == 2) {
    Folder = SystemUnit::FormatDirectory(AccountUnit::GetAccountFullPath(User, Address) + SpamFolderName(Folder));
    Kind = 1;
  }
  if (Kind == 1) {
    const std::string File = MessageFile(C);
    const std::size_t Slash = File.rfind('/');
    // Keeps the trailing slash: "/mail/a/1.msg" gives "/mail/a/". A name without a slash gives an
    // empty folder.
    const std::string FileFolder = Slash == std::string::npos ? std::string() : File.substr(0, Slash + 1);
    return LowerFolder(Folder) == rtl::LowerCase(FileFolder);
  }
  return rtl::LowerCase(SpamFolderName(Folder)) == C.LastRecipient.Str();
}

bool CheckAge(TSMTPConnection& C, std::string_view Days) {
  // Date values count in days, so the number of days can be added directly: a file dated 100.5
  // with a value of 7 matches from 107.5 on.
  const double Date = SystemUnit::FileDateToDateTimeSafe(static_cast<int32_t>(C.CHECKPOINT));
  return Date + Numbers::StrToNum(Days) <= rtl::Now();
}

/// A condition as the error log names it; the connection text of a
/// database condition may hold a password and is left out.
std::string ConditionText(const TContentFilterCondition& C) {
  std::string S = "expression " + std::to_string(C.Expression) + ", header " + std::to_string(C.HeaderType) +
                  ", operator " + std::to_string(C.ContainType);
  if (C.Expression != sreDB) S += ", value \"" + C.Contain.substr(0, 100) + "\"";
  return S;
}

/// How values go into the SQL text of a database condition: MySQL and
/// MariaDB take backslash escapes in their default mode, the others only
/// doubled quotes. The connection text's primary half names the dialect in
/// field 4 and the driver plus one in field 5 (fields separated by ";").
SystemVariableUnit::TValueEncoding DBQueryEncoding(std::string_view Connection) {
  const std::string_view Primary = Connection.substr(0, Connection.find('|'));
  std::vector<std::string> Fields;
  std::size_t Start = 0;
  // Fields count from 0: in "a;b;c;d;2;3" field 4 is "2" and field 5 is "3". Reading stops after
  // six, and the resize below pads a shorter text with empty fields, so both indexes exist.
  while (Fields.size() < 6) {
    const std::size_t Semi = Primary.find(';', Start);
    Fields.emplace_back(rtl::Trim(Primary.substr(Start, Semi == std::string_view::npos ? Semi : Semi - Start)));
    if (Semi == std::string_view::npos) break;
    Start = Semi + 1;
  }
  Fields.resize(6);
  if (Numbers::StrToNum(Fields[4]) == DBTypes::dbtMySQL || Numbers::StrToNum(Fields[5]) == DBTypes::dbdMySQL + 1)
    return SystemVariableUnit::veSQL;
  return SystemVariableUnit::veSQLQuote;
}

}  // namespace

bool CheckContentFilterConditions(TSMTPConnection& SMTPConnection, TContentFilterConditions& Conditions,
                                  TContentFilterRecord& CFR, std::string_view RuleTitle) {
  // The record keeps a pointer to the caller's list, not a copy, so the list has to live as long
  // as the record uses it.
  CFR.Conditions = &Conditions;
  // Whether the list is grouped is decided once, before the first condition:
  // with brackets every condition is evaluated and the bracket text decides.
  bool Brackets = false;
  for (const TContentFilterCondition& Condition : Conditions)
    Brackets = Brackets || Condition.BracketsLeft > 0 || Condition.BracketsRight > 0;
  bool Result = false, Once = false;
  std::string BracketResults;
  // Without brackets, for A true, "or B", "and C": B is passed over because the result stays true
  // either way, then C is evaluated and decides.
  for (std::size_t I = 0; I < Conditions.size(); ++I) {
    const TContentFilterCondition& Condition = Conditions[I];
    // Without brackets the list reads strictly from the left, so a condition
    // that cannot change the result so far is not evaluated; the ones after
    // it still may.
    if (Once && !Brackets && Condition.OperatorAnd != Result) continue;
    bool State;
    // A condition that throws contributes no state, and its LogicalNot is not applied either. If
    // it was the first, the next one starts the result and its own operator is ignored. Without
    // brackets, a list in which every condition throws gives false.
    try {
      State = CheckContentFilterState(SMTPConnection, Condition, CFR, -1);
    } catch (const std::exception& E) {
      CommandUnit::DoLog(CommandUnit::ltError, "smtp.exe",
                         "Content filter \"" + std::string(RuleTitle.substr(0, 100)) + "\" condition " +
                             std::to_string(I + 1) + " (" + ConditionText(Condition) + "): " + E.what(),
                         StructureUnit::ltDebug);
      continue;
    } catch (...) {
      CommandUnit::DoLog(CommandUnit::ltError, "smtp.exe",
                         "Content filter \"" + std::string(RuleTitle.substr(0, 100)) + "\" condition " +
                             std::to_string(I + 1) + " (" + ConditionText(Condition) + "): unknown error",
                         StructureUnit::ltDebug);
      continue;
    }
    // Inverted before joining, so the negation covers this condition alone and not the result so
    // far.
    if (Condition.LogicalNot) State = !State;
    if (Once)
      Result = Condition.OperatorAnd ? (Result && State) : (Result || State);
    else
      Result = State;
    // Has to come before Once is set: only the first evaluated condition is passed with false.
    BracketResults += CommandUnit::GetBracketString(State, Condition.OperatorAnd, Condition.BracketsLeft,
                                                    Condition.BracketsRight, Once);
    Once = true;
  }
  if (!Brackets) return Result;
  return CommandUnit::CheckBracketResult(BracketResults);
}

bool CheckContentFilterState(TSMTPConnection& C, const TContentFilterCondition& Condition,
                             TContentFilterRecord& CFR, int AccountIndex) {
  // Held during the whole evaluation, slow tests included, and released on every way out, also
  // when a test throws.
  TFilterSession Session;
  // Taken after the place in the session was obtained, so the wait for it is not counted in the
  // logged time.
  const auto Start = std::chrono::steady_clock::now();
  bool Result = false;
  switch (Condition.Expression) {
    case sreHeader: {
      // Local copies, because the header test takes both by non-const reference while the
      // condition is const.
      THeaderType HeaderType = Condition.HeaderType;
      TContainType ContainType = Condition.ContainType;
      if (HeaderType == htAVChecked)
        Result = AntiVirusUnit::AVCFFilter(C, Condition.StringAttrib);
      else if (IsBodyKind(HeaderType))
        Result = GetFilterBodyResult(C, HeaderType, ContainType, Condition.StringAttrib, Condition.Contain, CFR);
      else
        Result = GetFilterResult(C, HeaderType, ContainType, Condition.Contain, {}, Condition.StringAttrib, false,
                                 AccountIndex);
      break;
    }
    case sreObsolete: break;
    case sreMessageSize:
      // Both comparisons are strict: a message of exactly the given size matches neither "smaller"
      // nor "greater".
      Result = Condition.MessageSizeSmaller ? C.Size < Condition.MessageSize : C.Size > Condition.MessageSize;
      break;
    case sreAll: Result = true; break;
    case sreExecutable:
      // MessageSize holds no size here: its low byte selects the kind of external filter.
      Result = CheckExternalContentFilterState(
          C, static_cast<TExternalFilterType>(Condition.MessageSize & 0xFF), Condition.Contain);
      break;
    // Result keeps its false when the connection has no remote address, because the test then
    // leaves it untouched.
    case sreRBL: CheckRBL(C, Condition.Value, Condition.Contain, Result); break;
    // MessageSize carries the flag bits of the sender and recipient test here.
    case sreSenderRecipient: Result = CheckSenderRecipient(C, Condition.MessageSize, Condition.Contain); break;
    case sreRFC822: Result = SMTPUnit::RFC822Filter(MessageFile(C), Condition.StringAttrib); break;
    case sreSpamProb: {
      // The integer division drops the fraction: 9950 counts as 99, so "greater than 99" does not
      // match.
      const int32_t P = static_cast<int32_t>(C.BayesianProb / 100);
      Result = Condition.MessageSizeSmaller ? P < Condition.MessageSize : P > Condition.MessageSize;
      break;
    }
    case sreSpamScore: {
      const int32_t S = AntiSpamUnit::NormalizeSpamHits(C.SpamHits);
      Result = Condition.MessageSizeSmaller ? S < Condition.MessageSize : S > Condition.MessageSize;
      break;
    }
    case sreTime: Result = CheckTimeCondition(Condition.Contain); break;
    case sreDB: Result = ProcessDBQuery(C, Condition.Contain, Condition.Value, true); break;
    case sreAge: Result = CheckAge(C, Condition.Value); break;
    case sreOwner: Result = Condition.Value == C.From.Str(); break;
    case sreFolder: Result = CheckFolder(C, Condition); break;
    default: break;
  }
  const auto Elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
  ErrorLogUnit::PerformanceLogging(Elapsed, "CONTENTFILTERS", false);
  return Result;
}

bool GetFilterResult(TSMTPConnection& C, THeaderType& HeaderType, TContainType& ContainType,
                     std::string_view Value, std::string_view FBodyValue, uint8_t Flags, bool, int AccountIndex) {
  std::string Operand(Value);
  std::string HeaderName;
  std::string Charset;
  // Answers given in stage one do not reach the string comparison, which inverts by itself, so
  // they are inverted here. Using this on a stage two result would invert it twice.
  auto AdjustNot = [&](bool R) { return IsNegative(ContainType) ? !R : R; };
  const bool IsOrIsNot = ContainType == ctIs || ContainType == ctIsNot;
  const bool ListFlags = (Flags & (saListAll | saListAny)) != 0;

  // Stage one: the header to read, or the whole answer.
  switch (HeaderType) {
    case htFrom: HeaderName = "From: "; break;
    case htTo: HeaderName = "To: "; break;
    case htSubject: HeaderName = "Subject: "; break;
    case htCc: HeaderName = "Cc: "; break;
    case htDate: HeaderName = "Date: "; break;
    case htReplyTo: HeaderName = "Reply-To: "; break;
    case htPriority: HeaderName = "X-Priority: "; break;
    case htCustom: {
      // "X-Mailer: foo" gives the header name "X-Mailer: " and the operand "foo". The character
      // after the colon is skipped whatever it is, and the minimum keeps the start inside the
      // string when nothing follows, where substr would throw. Without a colon no header is named
      // and the tested text stays empty.
      const std::size_t Colon = Operand.find(':');
      if (Colon == std::string::npos) {
        Operand = rtl::Trim(std::string_view(Operand).substr(std::min<std::size_t>(1, Operand.size())));
      } else {
        HeaderName = Operand.substr(0, Colon + 1) + " ";
        Operand = rtl::Trim(std::string_view(Operand).substr(std::min(Colon + 2, Operand.size())));
      }
      break;
    }
    case htHasAttachment:
    case htAll: return true;
    // Index -1, which the rule loop passes, asks for the verdict on the whole message; another
    // index asks for that of one recipient.
    case htIsSpam: return AdjustNot(AccountIndex == -1 ? C.GetGlobalIsSpam() : C.GetRecipientIsSpam(AccountIndex));
    case htHasCharset:
      if (!MessageFile(C).empty()) Charset = MimeUnit::GetMessageCharset(MessageFile(C));
      break;
    case htSMTPAuth: return AdjustNot(C.Auth);
    // Unlike the message size expression, both size kinds include the limit: with the operand
    // 1000, a message of 1000 bytes satisfies each of them.
    case htSizeLower: return AdjustNot(C.Size <= Numbers::StrToNum(Operand));
    case htSizeGreater: return AdjustNot(C.Size >= Numbers::StrToNum(Operand));
    case htLocalIP: return AdjustNot(C.IsLocalIP);
    case htScore: {
      // A negative number means "at most": -300 matches normalized scores up to 300, while 300
      // matches from 300 on. The negation is done in 64 bits, since the smallest 32-bit value has
      // no positive counterpart.
      const int32_t N = Numbers::StrToNum(Operand);
      const int32_t S = AntiSpamUnit::NormalizeSpamHits(C.SpamHits);
      return AdjustNot(N < 0 ? S <= -static_cast<int64_t>(N) : S >= N);
    }
    case htSenderRecipient: {
      // The operand is flags, then a value: "5;staff" gives the flags 5 and the group "staff".
      // Without a semicolon the whole operand is the flags.
      const std::size_t Semi = Operand.find(';');
      const std::string Rest = Semi == std::string::npos ? std::string() : Operand.substr(Semi + 1);
      return AdjustNot(CheckSenderRecipient(C, Numbers::StrToNum(Operand.substr(0, Semi)), Rest));
    }
    case htTimeCondition: return AdjustNot(CheckTimeCondition(Operand));
    case htRBL: {
      // The servers stand before the first semicolon, the text passed on as Contain after it.
      const std::size_t Semi = Operand.find(';');
      const std::string Rest = Semi == std::string::npos ? std::string() : Operand.substr(Semi + 1);
      bool State = false;
      CheckRBL(C, Operand.substr(0, Semi), Rest, State);
      return AdjustNot(State);
    }
    default: break;
  }

  // Stage two: the tested text.
  std::string Tested;
  TAnsiStringList List;
  bool HasList = false;
  switch (HeaderType) {
    case htCustom:
      if (!HeaderName.empty())
        Tested = FirstHeader(C, HeaderName, IsOrIsNot ? MimeUnit::fhsNormal : MimeUnit::fhsAllValue);
      break;
    case htFrom:
    case htSubject:
    case htDate:
    case htReplyTo:
    case htPriority: Tested = FirstHeader(C, HeaderName, MimeUnit::fhsNormal); break;
    case htTo:
    case htCc:
      Tested = FirstHeader(C, HeaderName, MimeUnit::fhsNormal);
      // With a list flag the header is parsed into separate addresses, each compared on its own;
      // otherwise its whole text is one string.
      if (ListFlags) {
        MimeUnit::ParseToHeader(Tested, &List, nullptr);
        HasList = true;
      }
      break;
    case htAny:
      if (!MessageFile(C).empty()) Tested = MimeUnit::GetFileMIMEHeaders(MessageFile(C));
      break;
    case htBody:
    case htAttachment:
    case htBodyA:
    case htStripAttachment:
    case htRenameAttachment: Tested = FBodyValue; break;
    case htRecipient:
      if (ListFlags) {
        RecipientList(C, List);
        HasList = true;
        if (IsOrIsNot) Operand = MimeUnit::ValidateEmail(Operand);
      } else if (IsOrIsNot) {
        Operand = MimeUnit::ValidateEmail(Operand);
        // An exact comparison needs a single address. With several recipients the tested text
        // stays empty, so "is" fails for a non-empty operand and "is not" holds.
        if (C.Recipients <= 1) Tested = SMTPUnit::GetRecipient(C.Recipient, 0);
      } else {
        Tested = C.Recipient;
        while (!Tested.empty() && Tested.back() == ';') Tested.pop_back();
        // During the dialogue the address being added may already stand at the end of the list.
        // "a;b;" with the last recipient "b" gives "a;b", with "c" it gives "a;b;c".
        const std::string Last = C.LastRecipient.Str();
        if (MessageFile(C).empty() && !Last.empty()) {
          const std::size_t Semi = Tested.rfind(';');
          const std::string InList = Semi == std::string::npos ? Tested : Tested.substr(Semi + 1);
          if (InList != Last) Tested += (Tested.empty() ? "" : ";") + Last;
        }
      }
      break;
    case htBcc:
      Tested = C.Recipient;
      if (MessageFile(C).empty() && !C.LastRecipient.Str().empty()) {
        if (!Tested.empty() && Tested.back() != ';') Tested += ';';
        Tested += C.LastRecipient.Str();
      }
      break;
    case htSender:
      Tested = C.From.Str();
      // Only the operators that compare whole addresses pass the operand through `ValidateEmail`;
      // for the others it may be a mere part of an address and stays as written.
      if (IsOrIsNot) Operand = MimeUnit::ValidateEmail(Operand);
      break;
    case htIP:
      Tested = SMTPUnit::GetSMTPConnRemoteAddress(C);
      // Turns an address match into a string match: the operand is replaced by the remote address
      // itself, so the comparison below finds both equal and still handles the negated operator.
      if (IsOrIsNot && !Tested.empty() && CommandUnit::FindIP(Tested, Operand, false)) Operand = Tested;
      break;
    case htHostName: Tested = C.DynamicHost; break;
    case htPTRRecord: {
      const std::string IP = SMTPUnit::GetSMTPConnRemoteAddress(C);
      if (!IP.empty()) DNSUnit::GetPTR(IP, Tested);
      break;
    }
    case htHasCharset: Tested = Charset; break;
    default: break;  // htSpamProcess, htAVChecked, htIPSender and unknown kinds: nothing to test
  }

  // Runs after the custom header name was split off, so variables are replaced in the value only,
  // and before the rename operand is split, so the new file name may hold them too. Kinds answered
  // in stage one use their operand unexpanded.
  if (Operand.find("%%") != std::string::npos) Operand = SystemVariableUnit::HandleResponseString(C, Operand, false, false);
  std::string NewName;
  // The new name comes first: "new.txt;.exe" compares with ".exe" and renames to "new.txt".
  // Without a semicolon the whole operand is the name and the compared value is empty.
  if (HeaderType == htRenameAttachment) {
    const std::size_t Semi = Operand.find(';');
    NewName = Operand.substr(0, Semi);
    Operand = Semi == std::string::npos ? std::string() : rtl::Trim(std::string_view(Operand).substr(Semi + 1));
  }
  // The list flags count only if a list was built above; the other kinds fall back to the single
  // text.
  bool Result;
  if (ListFlags && HasList)
    Result = ProcessListCondition(ContainType, Operand, List, HeaderType != htIP, Flags);
  else
    Result = ProcessStringCondition(ContainType, Operand, Tested, HeaderType != htIP, Flags);
  // Result already includes the negation, so a negated operator acts on the attachments that do
  // not match. An empty body value leaves the message unchanged, and so does a rename without a
  // new name.
  if (Result && !FBodyValue.empty()) {
    if (HeaderType == htStripAttachment)
      SMTPUnit::StripAllAttachments(C, nullptr, FBodyValue, {}, nullptr, false);
    else if (HeaderType == htRenameAttachment && !NewName.empty())
      SMTPUnit::StripAllAttachments(C, nullptr, FBodyValue, NewName, nullptr, false);
  }
  return Result;
}

bool ProcessStringCondition(TContainType ContainType, std::string& Value, std::string_view FValue, bool FStrings,
                            uint8_t Flags) {
  // Value is rewritten in place, by lower-casing or by a path put in front, so a caller that
  // compares it repeatedly has to pass a fresh copy each time, as the list test does.
  std::string Tested(FValue);
  if ((Flags & saStripTags) && Tested.find('<') != std::string::npos) {
    for (char& Ch : Tested)
      if (Ch == '\r' || Ch == '\n') Ch = ' ';
    Tested = XMLUnit::RemoveXMLTags(Tested, false, true, true);
  }
  const bool CaseSensitive = (Flags & saCaseSensitive) != 0;
  // Lower-casing a regular expression would change its meaning, for example \S into \s, so these
  // two operators get case-insensitivity as a search option instead.
  if (!CaseSensitive && ContainType != ctRegEx && ContainType != ctNoRegEx) {
    // Bytes that are not UTF-8 are read in the system code page first, so
    // that lower-casing keeps them apart instead of turning them all into
    // the same replacement character.
    StringUnit::UTF8BadAnsiProc(Value);
    StringUnit::UTF8BadAnsiProc(Tested);
    Value = StringUnit::LowerCaseUTF8(Value);
    Tested = StringUnit::LowerCaseUTF8(Tested);
  }
  const bool W = (Flags & saWholeWord) != 0;
  // Positions count from 1 and 0 means not found, which is why "starts with" asks for exactly 1.
  auto Find = [&](int From) { return StringUnit::StrIPos(Value, Tested, From, 0, W, !CaseSensitive); };
  bool Result = false;
  switch (ContainType) {
    case ctIs:
    case ctIsNot: Result = Tested == Value; break;
    case ctContain:
    case ctNoContain: Result = Find(0) > 0; break;
    case ctStart:
    case ctNoStart: Result = Find(0) == 1; break;
    case ctEnd:
    case ctNoEnd: {
      // The one-based position at which Value must begin to fill the end: "abcdef" with "def"
      // gives 6 - 3 + 1 = 4. A Value longer than the text gives 0 or less and is not searched for.
      const int64_t L = static_cast<int64_t>(Tested.size()) - static_cast<int64_t>(Value.size()) + 1;
      Result = L > 0 && Find(static_cast<int>(L)) > 0;
      break;
    }
    case ctContainList:
    case ctNoContainList: Result = StringUnit::PosList(Value, Tested, CaseSensitive, W, ';'); break;
    case ctRegEx:
    case ctNoRegEx:
      // If the library cannot be initialised, this counts as no match, so the negated operator
      // answers true.
      Result = RegEx::InitRegExLib() && RegEx::regexsearch(Value, Tested, 256 | (CaseSensitive ? 0 : 1));
      break;
    case ctContainFile:
    case ctNoContainFile: {
      // A Value that is a pattern itself is used directly; otherwise it names a file, and a
      // relative name is taken from the configuration directory.
      const bool Inline = PatternUnit::IsPattern(Value);
      if (!Inline && !SystemUnit::IsFullPath(Value)) Value = CommandUnit::ConfigPath + Value;
      Result = PatternUnit::IsInPattern(Tested, Value, FStrings ? std::string_view() : std::string_view(Tested),
                                        !Inline, FStrings, CaseSensitive, W, nullptr);
      break;
    }
    default: return false;
  }
  return IsNegative(ContainType) ? !Result : Result;
}

bool ProcessListCondition(TContainType ContainType, std::string& Value, const TAnsiStringList& FList, bool FStrings,
                          uint8_t Flags) {
  // Negation works per item: with saListAll, "is not" demands that no item equals the value, while
  // with saListAny one differing item is enough. An empty list is true for "all" and false for
  // "any"; with both flags set, "all" decides.
  if (Flags & saListAll) {
    for (int I = 0; I < FList.Count(); ++I) {
      std::string Operand = Value;
      if (!ProcessStringCondition(ContainType, Operand, FList.Strings(I), FStrings, Flags)) return false;
    }
    return true;
  }
  if (Flags & saListAny) {
    for (int I = 0; I < FList.Count(); ++I) {
      std::string Operand = Value;
      if (ProcessStringCondition(ContainType, Operand, FList.Strings(I), FStrings, Flags)) return true;
    }
    return false;
  }
  return false;
}

bool CheckSenderRecipient(TSMTPConnection& C, int32_t Flags, std::string_view Value) {
  // Bit 1 selects the recipients instead of the sender, bit 2 asks for a non-local one and decides
  // alone, and bit 4 adds the account test, whose direction bit 8 sets. Flags 13 (1 + 4 + 8) thus
  // ask for local recipients, the first of which has an account.
  if (!(Flags & 1)) {
    const std::string Sender = C.From.Str();
    const bool Local = DomainUnit::IsLocalDomain(MimeUnit::ExtractDomain(Sender));
    if (Flags & 2) return !Local;
    return Local && (!(Flags & 4) || CheckUserExists(Sender, Value, Flags));
  }
  if (Flags & 2) return !CommandUnit::IsLocalRecipients(C.Recipient, C.Recipients, false);
  if (!CommandUnit::IsLocalRecipients(C.Recipient, C.Recipients, true)) return false;
  if (!(Flags & 4)) return true;
  // Only the first recipient, the text up to the first semicolon, takes part in the account test.
  const std::string First = C.Recipient.substr(0, C.Recipient.find(';'));
  return CheckUserExists(First, Value, Flags);
}

void CheckRBL(TSMTPConnection& C, std::string_view Value, std::string_view Contain, bool& State) {
  const std::string IP = SMTPUnit::GetSMTPConnRemoteAddress(C);
  if (IP.empty()) return;
  // An empty value stands for the server list kept in rbl.dat in the configuration directory.
  const std::string Servers =
      Value.empty() ? SystemUnit::LoadFileToString(CommandUnit::ConfigPath + "rbl.dat") : std::string(Value);
  std::string Server;
  State = !DNSUnit::CheckDNSBL(IP, Server, Servers, {}, Contain);
}

bool ProcessDBQuery(TSMTPConnection& C, std::string_view Conn, std::string_view Value, bool Query) {
  // Failures come back as false instead of an exception, so the rule loop counts them as a normal
  // answer: under LogicalNot a failed query makes the condition true.
  try {
    if (!CommandUnit::DBInit(false) || !DBUnit::DBProcessQuery) return false;
    CommandUnit::TDBLockGuard Lock;
    // The encoding is chosen from the shortened text, the same text that the query call receives.
    const std::string Connection(Conn.substr(0, std::min(Conn.size(), DBConnectionMax)));
    const std::string SQL = SystemVariableUnit::HandleResponseStringEncoded(
        C, Value, false, DBQueryEncoding(Connection));
    return DBUnit::DBProcessQuery(Connection, SQL.c_str(), Query);
  } catch (...) {
    return false;
  }
}

// Weekdays, times and dates are tested only when switched on, and all of those must hold; a
// condition with none of them is true.
bool CheckTimeCondition(const std::string& SCondition) {
  std::string S = SCondition;
  TContentFilterTimeCondition T;
  ProcessTimeCondition(S, T, true);
  const double Now = rtl::Now();
  // `DayOfWeek` counts from 1 for Sunday, the array from 0. The day is the current one, also
  // during the hours after midnight of a time range that began the evening before.
  if (T.Weekdays && !T.Days[rtl::DayOfWeek(Now) - 1]) return false;
  if (T.Times) {
    const double Time = Now - std::floor(Now);
    // Times are fractions of a day. A start that is not before the end wraps past midnight: from
    // 22:00 (0.917) to 06:00 (0.25), 03:00 (0.125) passes and noon (0.5) does not. Equal times let
    // the whole day pass.
    if (T.FromTime < T.ToTime) {
      if (Time < T.FromTime || Time > T.ToTime) return false;
    } else if (!(Time >= T.FromTime || Time <= T.ToTime)) {
      return false;
    }
  }
  if (T.Dates) {
    // Whole days are compared, so the last date holds until its midnight.
    const double Today = std::floor(Now);
    if (Today < T.FromDate || Today > T.ToDate) return false;
  }
  return true;
}

}  // namespace ContentFilterUnit
