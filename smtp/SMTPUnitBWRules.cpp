/*
 * Runs black and white list rules over one message and turns the first matching rules into
 * verdicts, folders, headers, forwards and flags on its connection record. CheckBWAccount picks an
 * account's rule file and hands it to CheckBWFileGlobal, which applies the bypass test, loads the
 * lines and starts a TBWRun. The run parses each line with GetRecordType, matches plain items
 * against sender or host and extended ones through the content filter, then ProcessFlags and
 * SetRecipientAction carry out the outcome. State such as the default action, the title and a
 * composed message passes from rule to rule, so line order matters.
 */
#include "smtp/SMTPUnitBWRules.h"

#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/PatternUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/SocketsUnit.h"
#include "filters/ContentFilterUnit.h"
#include "filters/SystemVariableUnit.h"
#include "filters/SystemVariableUnitHeaderSet.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/MailQueueUnit.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitBypass.h"
#include "smtp/SMTPUnitCompose.h"
#include "smtp/SMTPUnitDuplicates.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitRecord.h"

namespace BWUnit {

using StructureUnit::TContainType;
using StructureUnit::THeaderType;
using namespace StructureUnit;

namespace {

// The characters that mark a line as extended: "!", "#", "$" and "%" are modifiers in
// GetExtendedInfo, the other six are its operators.
constexpr std::string_view Markers = "!#$%&=^{}~";
constexpr std::string_view Separator = "{(0)=";
// Distance from the start of one separator to the next condition: the five characters of
// Separator, the connective ("&" or another) and one more character that is skipped, 5 + 1 + 1 =
// 7.
constexpr std::size_t SeparatorLength = 7;

// The digit is cast straight to BWActionType, so this range must stay in step with the enum and
// with the switches over actions.
bool IsActionDigit(char C) { return C >= '0' && C <= '5'; }

}  // namespace

int IsExtended(std::string_view Line) {
  for (std::size_t I = 0; I < Line.size() && I < 4; ++I)
    if (Markers.find(Line[I]) != std::string_view::npos) return static_cast<int>(I) + 1;
  return 0;
}

// Splits a rule line into action, flags and item. Returns 0 for a line that only sets the default
// action, 1 for a standard item and 2 for an extended one. FAllow is both input and output: a lone
// digit changes it for the lines that follow, and a line without its own action takes it as FItem.
int GetRecordType(std::string_view SLine, std::string& Line, BWActionType& FItem, BWActionType& FAllow,
                  std::string& Flags, bool Standard) {
  Flags.clear();
  if (SLine.size() == 1 && IsActionDigit(SLine[0])) {
    FAllow = static_cast<BWActionType>(SLine[0] - '0');
    // In standard mode a lone digit is an item to match as well as a new default, so it is handed
    // back instead of being consumed.
    if (!Standard) return 0;
    Line = std::string(SLine);
    FItem = FAllow;
    return 1;
  }
  FItem = FAllow;
  Line = std::string(SLine);
  if (SLine.size() >= 3 && IsActionDigit(SLine[0]) && (SLine[1] == ':' || SLine[1] == '(')) {
    FItem = static_cast<BWActionType>(SLine[0] - '0');
    if (SLine[1] == ':') {
      Line = rtl::Trim(SLine.substr(2));
    } else {
      // The first ")" ends the flag list, so a ")" within a flag value has to be URL-encoded.
      // "2(C,T=abc):H~free" gives action 2, flags "C,T=abc" and item "H~free".
      const std::size_t Close = SLine.find(')', 2);
      if (Close == std::string_view::npos) {
        // Without a closing bracket the whole rest counts as flags and the item is empty.
        Flags = std::string(SLine.substr(2));
        Line.clear();
      } else {
        Flags = std::string(SLine.substr(2, Close - 2));
        // The character after ")" is skipped unread. When ")" is the last character, Close + 2
        // lies beyond the end, where substr would throw, hence the length test.
        Line = Close + 2 <= SLine.size() ? rtl::Trim(SLine.substr(Close + 2)) : std::string();
      }
    }
  }
  if (Standard) return 1;
  return IsExtended(Line) > 0 ? 2 : 1;
}

// Reads the condition's prefix into field, operator, case bits and negation, and leaves only the
// value in Line. "!$H~free" gives a negated htCustom test with CaseMatch 1 and ctContainList, and
// Line becomes "free". Letters are case-sensitive, and a later field letter overrides an earlier
// one.
bool GetExtendedInfo(std::string& Line, THeaderType& HeaderType, TContainType& Contain, int32_t& CaseMatch,
                     bool& FBNot) {
  HeaderType = htCustom;
  Contain = ctContainList;
  CaseMatch = 0;
  FBNot = false;
  std::size_t End = std::string::npos;
  // An operator sets End and so stops the scan; letters after it belong to the value and are not
  // read as fields.
  for (std::size_t I = 0; I < Line.size() && I < 5 && End == std::string::npos; ++I) {
    switch (Line[I]) {
      case '*': HeaderType = htAll; break;
      case 'A': HeaderType = htAttachment; break;
      case 'B': HeaderType = htBody; break;
      case 'C': HeaderType = htScore; break;
      case 'D': HeaderType = htHasAttachment; break;
      case 'E': HeaderType = htLocalIP; break;
      case 'F': HeaderType = htTimeCondition; break;
      case 'G': HeaderType = htSizeGreater; break;
      case 'H': HeaderType = htCustom; break;
      case 'I': HeaderType = htIP; break;
      case 'L': HeaderType = htSizeLower; break;
      case 'M': HeaderType = htIsSpam; break;
      case 'N': HeaderType = htSenderRecipient; break;
      case 'P': HeaderType = htPTRRecord; break;
      case 'Q': HeaderType = htRBL; break;
      case 'R': HeaderType = htRecipient; break;
      case 'S': HeaderType = htSender; break;
      case 'T': HeaderType = htSMTPAuth; break;
      case 'Y': HeaderType = htAny; break;
      case '!': FBNot = true; break;
      case '$': CaseMatch |= 1; break;
      case '#': CaseMatch |= 2; break;
      case '%': CaseMatch |= 4; break;
      case '=': Contain = ctIs; End = I; break;
      case '{': Contain = ctStart; End = I; break;
      case '}': Contain = ctEnd; End = I; break;
      case '^': Contain = ctRegEx; End = I; break;
      case '&': Contain = ctContainFile; End = I; break;
      case '~': Contain = ctContainList; End = I; break;
      default: break;
    }
  }
  // With an operator the value starts right behind it. With none among the first five characters,
  // the first six are dropped and the operator stays ctContainList.
  const std::size_t Cut = End == std::string::npos ? 6 : End + 1;
  Line = Cut < Line.size() ? rtl::Trim(std::string_view(Line).substr(Cut)) : std::string();
  return true;
}

// Answers two different questions. With Body true: does the field belong to the conditions
// ProcessBWBody collects? With Body false: does the test need the message file? The second lists
// the exceptions, so a new header type counts as needing the file until it is added there.
bool IsBody(THeaderType HeaderType, bool Body) {
  if (Body)
    return HeaderType == htBody || HeaderType == htAttachment || HeaderType == htCustom || HeaderType == htAny ||
           HeaderType == htHasAttachment;
  return !(HeaderType == htRecipient || HeaderType == htSender || HeaderType == htIP || HeaderType == htAll ||
           HeaderType == htLocalIP || HeaderType == htTimeCondition || HeaderType == htRBL);
}

// Evaluates without brackets or NOT. For "TRUE AND FALSE OR TRUE" the first run ends as false, OR
// stores it and restarts Run at true, the last word keeps it true, and the value is true. On
// malformed text it returns false and leaves Value untouched.
bool EvaluateBooleanText(std::string_view Text, bool& Value) {
  // Words in order; AND binds more tightly than OR: the value is the OR of
  // the AND-runs.
  std::vector<std::string> Words;
  for (std::size_t I = 0; I < Text.size();) {
    while (I < Text.size() && Text[I] == ' ') ++I;
    std::size_t J = I;
    while (J < Text.size() && Text[J] != ' ') ++J;
    if (J > I) Words.push_back(rtl::UpperCase(Text.substr(I, J - I)));
    I = J;
  }
  // Operands and connectives alternate and both ends are operands, so a well-formed text has an
  // odd number of words.
  if (Words.empty() || Words.size() % 2 == 0) return false;
  bool Any = false, Run = true;
  for (std::size_t I = 0; I < Words.size(); ++I) {
    if (I % 2 == 0) {
      if (Words[I] != "TRUE" && Words[I] != "FALSE") return false;
      Run = Run && Words[I] == "TRUE";
    } else if (Words[I] == "OR") {
      // OR closes the current AND-run, and Run goes back to true, the neutral value for AND. The
      // last run has no OR after it and is added at the end.
      Any = Any || Run;
      Run = true;
    } else if (Words[I] != "AND") {
      return false;
    }
  }
  Value = Any || Run;
  return true;
}

// Gathers the body-related conditions of the whole rule file into one filter record, so that
// MatchSingle needs this only once per run however many rules look at the body. If the file can't
// be loaded the record keeps just its Bypass mark.
void ProcessBWBody(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view FFile,
                   ContentFilterUnit::TContentFilterRecord& CFR) {
  CFR.Bypass = true;
  bool Error = false;
  const std::string Text = SystemUnit::LoadFileToString(FFile, false, true, true, &Error);
  if (Error) return;
  THeaderType LastField = htCustom;
  TContainType LastOp = ctContainList;
  for (std::size_t Start = 0; Start < Text.size();) {
    std::size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Raw = rtl::Trim(StringUnit::CommentString(rtl::Trim(std::string_view(Text).substr(Start, End - Start)), 0));
    Start = End + 1;
    if (Raw.empty()) continue;
    std::string Item, Flags;
    BWActionType FItem, FAllow = aatReject;
    if (GetRecordType(Raw, Item, FItem, FAllow, Flags, false) != 2) continue;
    // The added separator closes the last condition, so the loop below can treat every condition
    // as ending at one.
    Item += Separator;
    int Count = 0;
    for (std::size_t From = 0; From < Item.size() && Count < BWConditionsMax; ++Count) {
      // The last permitted condition takes all the remaining text up to the added separator,
      // including further separators, instead of dropping what goes beyond BWConditionsMax.
      std::size_t Sep = Count + 1 == BWConditionsMax ? Item.size() - Separator.size() : Item.find(Separator, From);
      if (Sep == std::string::npos) break;
      std::string Condition = Item.substr(From, Sep - From);
      From = Sep + SeparatorLength;
      THeaderType Field;
      TContainType Op;
      int32_t Attrib;
      bool Not;
      GetExtendedInfo(Condition, Field, Op, Attrib, Not);
      if (!IsBody(Field, true)) continue;
      std::string Key;
      ContentFilterUnit::AddContentFilterRecordItem(Field, Op, Condition, Key, Attrib);
      CFR.Filters += Key;
      if (Field == htAttachment || Field == htHasAttachment) CFR.IsAttachment = true;
      if (Field == htBody || Field == htBodyA) CFR.IsBody = true;
      LastField = Field;
      LastOp = Op;
    }
  }
  // Runs after all lines are read, because it works on the complete Filters text. It gets the
  // field and operator of the last condition collected.
  if (!CFR.Filters.empty()) ContentFilterUnit::GetContentFilterRecordInfo(SMTPConnection, LastField, LastOp, CFR);
}

namespace {

/// Scope of a run.
enum TRuleType { rtGlobal = 0, rtDomain = 1, rtAccount = 2 };

/// No CR or LF of an expanded value reaches a header line.
std::string HeaderSafe(std::string_view S) {
  // Line breaks become blanks one for one, so "a\r\nb" turns into "a", two blanks and "b".
  std::string R(S);
  for (char& C : R)
    if (C == '\r' || C == '\n') C = ' ';
  return rtl::Trim(R);
}

/// A folder name after expansion: relative names stay inside the mailbox
/// (no "." or ".." step, no leading "/"); a full path only where allowed.
bool FolderAllowed(std::string_view Folder, bool AllowFullPath) {
  if (Folder.empty()) return false;
  if (Folder.find('\0') != std::string_view::npos) return false;
  const bool Full = Folder.front() == '/' || Folder.front() == '\\';
  if (Full && !AllowFullPath) return false;
  std::size_t Start = 0;
  // The "<=" lets a last empty step after a final "/" be looked at too; Start then becomes size +
  // 1 and ends the loop. "Sub/../x" is refused at its second step.
  while (Start <= Folder.size()) {
    std::size_t End = Folder.find_first_of("/\\", Start);
    if (End == std::string_view::npos) End = Folder.size();
    // Steps are trimmed before the comparison, so " .. " is refused like "..".
    const std::string Step = rtl::Trim(Folder.substr(Start, End - Start));
    if (Step == "." || Step == "..") return false;
    Start = End + 1;
  }
  return true;
}

/// One run of a rule file over one message.
class TBWRun {
 public:
  TBWRun(SMTPUnit::TSMTPConnection& C, std::string_view FFile, bool CheckHost, bool FDoFile, BWActionType DefaultAllow,
         uint32_t AccountIndex, std::string* sTitle)
      : C_(C), File_(FFile), CheckHost_(CheckHost), DoFile_(FDoFile), Allow_(DefaultAllow), sTitle_(sTitle) {
    // Must be tested first: the all-ones value has the domain bit set as well and would otherwise
    // pass for a domain run. In other values the domain bit picks the scope and the remaining bits
    // are a recipient index.
    if (AccountIndex == 0xFFFFFFFFu) {
      Type_ = rtGlobal;
      Index_ = -1;
    } else {
      Type_ = (AccountIndex & BWDomainRuleBit) ? rtDomain : rtAccount;
      Index_ = static_cast<int>(AccountIndex & ~BWDomainRuleBit);
    }
    // Full folder paths only in the account's own rules and global rules,
    // never in the shared rule sets.
    SharedRules_ = std::string_view(File_).starts_with(CommandUnit::ConfigPath + "antispam/");
    RemoteIP_ = SMTPUnit::GetSMTPConnRemoteAddress(C_);
    // Lowered once here because MatchStandard lowers each item before comparing. With CheckHost_
    // the subject is the host name, otherwise the bare sender address.
    From_ = CheckHost_ ? rtl::LowerCase(C_.DynamicHost)
                       : rtl::LowerCase(MimeUnit::ValidateEmail(C_.From.View(), true));
  }

  // Takes the lines in order and stops at the first match unless its flags ask to go on. An
  // exception is logged and ends the run; the result reached by then is returned, which is fltNone
  // when no rule had set another.
  TFilterResult Run(const std::vector<std::string>& Lines) {
    try {
      for (const std::string& Raw : Lines) {
        const std::string Line = rtl::Trim(StringUnit::CommentString(rtl::Trim(Raw), 0));
        if (Line.empty()) continue;
        std::string Item, Flags;
        BWActionType Action;
        // Passes Allow_ by reference, so a lone digit line changes the default action for the
        // lines below it. With CheckHost_ every line is a standard item.
        const int Kind = GetRecordType(Line, Item, Action, Allow_, Flags, CheckHost_);
        if (Kind == 0) continue;
        bool Match;
        if (Kind == 1) {
          Match = MatchStandard(Item);
        } else {
          // An "X" as the first flag switches the rule off before anything is matched. Further
          // down the list it only ends the flags, see ProcessFlags.
          if (!Flags.empty() && (Flags[0] == 'X' || Flags[0] == 'x')) continue;
          Match = Item.find(Separator) == std::string::npos ? MatchSingle(Item) : MatchMultiple(Item);
        }
        if (!Match) continue;
        // A later match with one of these actions cancels a reject left by an earlier rule. This
        // comes before ProcessFlags so that the "R" flag can still set its own result.
        if (Action == aatAllow || Action == aatSpam || Action == aatNone || Action == aatQuarantine) Result_ = fltNone;
        // Has to precede SetRecipientAction, which uses the folder, header, title and flag bits
        // filled in here.
        const bool Continue = ProcessFlags(Flags, Action);
        if (Type_ != rtGlobal) {
          SetRecipientAction(Action, Flags_.Folder, Flags_.EditHeader, Title_);
          if (Action == aatReject) Result_ = fltReject;
        } else {
          // A global run gives each recipient only folder, header and flag bits; the verdict
          // itself is set once for the whole message in the switch below.
          SetRecipientAction(aatNone, Flags_.Folder, Flags_.EditHeader, Title_);
          C_.SetGlobalMatchingRule(Title_);
          switch (Action) {
            case aatReject:
              C_.SetGlobalRejectAction(BWSpamReason, 0);
              Result_ = fltReject;
              break;
            case aatAllow: C_.SetGlobalAcceptAction(BWSpamReason, 0, false); break;
            case aatTrash:
              C_.SetGlobalDeleteAction(BWSpamReason, 0);
              Result_ = fltNone;
              break;
            case aatSpam: C_.SetGlobalSetSpamAction(BWSpamReason, 0); break;
            case aatQuarantine: C_.SetGlobalQuarantineAction(BWSpamReason, 0); break;
            case aatNone: break;
          }
        }
        if (!Continue) break;
      }
    } catch (const std::exception& E) {
      CommandUnit::LogException("Exception in CHeckBWFile ", E, RemoteIP_);
    } catch (...) {
      CommandUnit::LogException("Exception in CHeckBWFile ", std::runtime_error("unknown"), RemoteIP_);
    }
    return Result_;
  }

 private:
  bool MatchStandard(std::string Item) {
    Item = rtl::LowerCase(Item);
    if (!CheckHost_ && SocketsUnit::IsIP(Item))
      return !RemoteIP_.empty() && CommandUnit::FindIP(RemoteIP_, Item, false);
    if (PatternUnit::IsPattern(Item))
      return PatternUnit::IsInPattern(From_, Item, RemoteIP_, false, false, false, false, nullptr);
    Item = MimeUnit::ValidateEmail(Item, true);
    if (Item.starts_with("@")) Item.erase(0, 1);
    if (Item.empty()) return false;
    if (Item.find('@') != std::string::npos) return StringUnit::MatchStrings(From_, Item, true);
    const std::size_t At = From_.find('@');
    // A host name from CheckHost_ mode normally has no "@" and is compared whole.
    const std::string Domain = At == std::string::npos ? From_ : From_.substr(At + 1);
    return StringUnit::MatchStrings(Domain, Item, true);
  }

  // Tests one condition through the content filter, with negation applied last.
  bool MatchSingle(std::string Condition) {
    THeaderType Field;
    TContainType Op;
    int32_t Attrib;
    bool Not;
    GetExtendedInfo(Condition, Field, Op, Attrib, Not);
    // These two marks are never cleared during a run. Once one condition has needed the message,
    // later extended conditions in a run without it also fail.
    NeedFile_ = NeedFile_ || IsBody(Field, false);
    IsBodyField_ = IsBodyField_ || IsBody(Field, true);
    // Returns before the negation, so a condition that could not be tested counts as no match even
    // when it is negated.
    if (NeedFile_ && !DoFile_) return false;
    if (IsBodyField_ && !BodyRead_) {
      ProcessBWBody(C_, File_, CFR_);
      BodyRead_ = true;
    }
    ContentFilterUnit::TContentFilterCondition Cond{};
    Cond.Expression = ContentFilterUnit::sreHeader;
    Cond.HeaderType = Field;
    Cond.ContainType = Op;
    Cond.Contain = Condition;
    Cond.StringAttrib = Attrib;
    bool State = ContentFilterUnit::CheckContentFilterState(C_, Cond, CFR_, Type_ == rtAccount ? Index_ : -1);
    return Not ? !State : State;
  }

  // Tests every condition, writes the outcomes as a text of TRUE and FALSE words and lets
  // EvaluateBooleanText apply the precedence. A false first condition does not spare the others.
  bool MatchMultiple(std::string Item) {
    Item += Separator;
    std::string Text;
    bool Last = false;
    char Connective = 0;
    int Count = 0;
    for (std::size_t From = 0; From < Item.size(); ++Count) {
      std::size_t Sep = Count + 1 >= BWConditionsMax ? Item.size() - Separator.size() : Item.find(Separator, From);
      // At the condition limit Sep is set from the end of the text and may lie before From; the
      // length passed to substr would then wrap around.
      if (Sep == std::string::npos || Sep < From) break;
      Last = MatchSingle(Item.substr(From, Sep - From));
      if (Count > 0) Text += Connective == '&' ? "  AND  " : "  OR  ";
      Text += Last ? "TRUE" : "FALSE";
      // The connective behind this separator joins this condition to the next one, so it is kept
      // for the next pass. The added last separator has none.
      Connective = Sep + Separator.size() < Item.size() ? Item[Sep + Separator.size()] : 0;
      From = Sep + SeparatorLength;
    }
    bool Value = Last;
    if (!EvaluateBooleanText(Text, Value)) Value = Last;
    return Value;
  }

  // Expands "%%" variables of a rule value against the message; a value without "%%" comes back
  // unchanged.
  std::string Expand(const std::string& Value, bool FolderMode) {
    if (Value.find("%%") == std::string::npos) return Value;
    std::string V = Value;
    if (FolderMode) {
      const std::string Lower = rtl::LowerCase(V);
      const std::size_t P = Lower.find("%%extension%%");
      // 13 is the length of "%%extension%%". The search runs on a lower-case copy, so the spelling
      // of the variable may vary in case; the first occurrence is replaced.
      if (P != std::string::npos) V.replace(P, 13, "%%extensionnosep%%");
    }
    // The expansion runs with the run's own recipient as the current one. The old index is put
    // back on both the normal and the exception path, since the record is used further after the
    // run.
    const uint16_t Saved = C_.CurrentRecipient;
    if (Index_ >= 0) C_.CurrentRecipient = static_cast<uint16_t>(Index_);
    std::string R;
    try {
      R = SystemVariableUnit::HandleResponseString(C_, V, true, false);
    } catch (...) {
      C_.CurrentRecipient = Saved;
      throw;
    }
    C_.CurrentRecipient = Saved;
    return R;
  }

  /// Carries out the flags of a matching rule; true to go on with the
  /// next rule.
  bool ProcessFlags(const std::string& FlagList, BWActionType Action) {
    // The flags are reset for every matching rule, but Title_ and Composed_ are not: a title holds
    // until another "T" replaces it.
    bool Continue = false;
    Flags_.Encrypt = false;
    Flags_.Priority = 0;
    Flags_.MessageFlags = 0;
    Flags_.Folder.clear();
    Flags_.EditHeader.clear();
    // The added comma guarantees that find succeeds for the last item too. An empty item ends the
    // list, so an empty flag list returns false at once.
    const std::string List = FlagList + ",";
    std::size_t Start = 0;
    while (Start < List.size()) {
      const std::size_t End = List.find(',', Start);
      const std::string Item = List.substr(Start, End - Start);
      Start = End + 1;
      if (Item.empty()) break;
      const char Letter = static_cast<char>(std::toupper(static_cast<unsigned char>(Item[0])));
      // Skips the letter and the one character after it: "T=abc" gives "abc".
      const std::string Raw = Item.size() > 2 ? Item.substr(2) : std::string();
      static constexpr std::string_view NeedsFile = "BEFGHMOPY";
      // These flags work on the message file. In a run without it they are not carried out; the
      // run goes on to the next rule with no verdict instead of stopping at a rule it could not
      // complete.
      if (NeedsFile.find(Letter) != std::string_view::npos && !DoFile_) {
        Result_ = fltNone;
        Continue = true;
        NeedFile_ = true;
        if (Letter == 'B' || Letter == 'F' || Letter == 'M') break;
        continue;
      }
      bool Stop = false;
      switch (Letter) {
        case 'B': Stop = true; break;
        case 'C': Continue = true; break;
        case 'E':
          // The bits are written to the recipients at once, with aatNone so that no verdict is
          // set; the call in Run after the flags adds them again without effect.
          Flags_.Encrypt = true;
          SetRecipientAction(aatNone, "", "", Title_);
          break;
        case 'F':
          Forward(Expand(MimeUnit::URLDecode(Raw), false));
          Stop = true;
          break;
        case 'G':
          Flags_.MessageFlags = Numbers::StrToNum(Raw, false);
          SetRecipientAction(aatNone, "", "", Title_);
          break;
        case 'H': Flags_.EditHeader = MimeUnit::URLDecode(Raw); break;
        case 'M':
          // Ends the list, so the composed text is not sent by an "F" behind it. It stays in
          // Composed_ for the "F" of a later matching rule, which is reached only if "C" came
          // before "M".
          Compose(MimeUnit::URLDecode(Raw));
          Stop = true;
          break;
        case 'O': {
          const std::string Folder = Expand(MimeUnit::URLDecode(Raw), true);
          // A full path is accepted only if expansion left the value as written in the rule. A
          // path that a variable of the message has produced differs from the raw value and must
          // be a relative one.
          if (FolderAllowed(Folder, !SharedRules_ && Folder == MimeUnit::URLDecode(Raw)))
            Flags_.Folder = Folder;
          else
            CommandUnit::MaintenanceErrorLog("Rule folder refused: " + Folder.substr(0, 255));
          break;
        }
        case 'P':
          // Domain rules never copy, so CopyToFolder deals only with account and global runs.
          if (Type_ != rtDomain) {
            const std::string Folder = Expand(MimeUnit::URLDecode(Raw), true);
            if (FolderAllowed(Folder, !SharedRules_ && Folder == MimeUnit::URLDecode(Raw)))
              CopyToFolder(Folder);
            else
              CommandUnit::MaintenanceErrorLog("Rule folder refused: " + Folder.substr(0, 255));
          }
          break;
        case 'R': Result_ = Numbers::StrToNum(Raw, false) == 1 ? fltReject : fltNone; break;
        case 'S':
          Result_ = fltNone;
          // Overrides an earlier "C": the run goes on only when the message file is at hand.
          Continue = DoFile_;
          NeedFile_ = true;
          Stop = true;
          break;
        case 'T': {
          Title_ = MimeUnit::URLDecode(Raw).substr(0, 255);
          if (!Title_.empty() && sTitle_) *sTitle_ = Title_;
          break;
        }
        case 'X': Stop = true; break;
        case 'Y':
          Flags_.Priority = Numbers::StrToNum(Raw, false);
          SetRecipientAction(aatNone, "", "", Title_);
          break;
        default: break;
      }
      (void)Action;
      if (Stop) break;
    }
    return Continue;
  }

  void Compose(const std::string& Value) {
    // HeaderSafe comes after Expand, because the line breaks to remove may arrive with the
    // expanded values.
    const std::string From = HeaderSafe(Expand(MimeUnit::GetHTTPParam(Value, "From: "), false));
    const std::string To = HeaderSafe(Expand(MimeUnit::GetHTTPParam(Value, "To: "), false));
    const std::string Subject = HeaderSafe(Expand(MimeUnit::GetHTTPParam(Value, "Subject: "), false));
    // The body starts at the first empty line of the value; without one the message gets an empty
    // body.
    const std::size_t BodyAt = Value.find("\r\n\r\n");
    const std::string Body = BodyAt == std::string::npos ? std::string() : rtl::Trim(Value.substr(BodyAt));
    std::string Msg = "From: " + MimeUnit::EncodeRecipientHeader(From, MimeUnit::meQuoted, "utf-8") + "\r\n" +
                      "To: " + MimeUnit::EncodeRecipientHeader(To, MimeUnit::meQuoted, "utf-8") + "\r\n" +
                      "Subject: " + MimeUnit::EncodeHeader(Subject, "utf-8") + "\r\n" +
                      "Content-Type: text/plain; charset=\"utf-8\"\r\n" + "Content-Transfer-Encoding: 8bit\r\n" +
                      "\r\n" + Body + "\r\n";
    if (C_.FileName.Str().empty()) return;
    if (Msg.find("$$") != std::string::npos) SystemVariableUnit::ProcessSetFile(Msg, C_);
    Composed_ = Expand(Msg, false);
  }

  void Forward(const std::string& Addresses) {
    auto N = SMTPUnit::NewSMTPConnection();
    // Mail forwarded by an account rule goes out under that recipient's address, by a domain or
    // global rule under the original sender.
    N->From.Assign(Type_ == rtAccount ? SMTPUnit::GetRecipient(C_.Recipient, Index_) : C_.From.Str());
    N->FileName = C_.FileName;
    N->RecurseCount = C_.RecurseCount;
    N->MsgID = C_.MsgID;
    N->Size = C_.Size;
    std::string TempFile;
    if (!Composed_.empty()) {
      std::string Text = rtl::Trim(Composed_);
      // Doubles the dot at the start of a line, as the spooled form requires: "\n.x" becomes
      // "\n..x". The search resumes at P + 3, behind both dots, so the inserted one is not doubled
      // again.
      for (std::size_t P = Text.find("\n."); P != std::string::npos; P = Text.find("\n.", P + 3)) Text.insert(P + 1, ".");
      if (Text.find("Date: ") == std::string::npos) Text = "Date: " + MimeUnit::GetCurrentRFC822Date() + "\r\n" + Text;
      Text += "\r\n";
      TempFile = CommandUnit::GetMailserverTempFileName(".tmp", false);
      if (!SystemUnit::SaveStringToFile(Text, TempFile)) {
        SMTPUnit::ResetData(*N, true, true);
        return;
      }
      N->FileName.Assign(TempFile);
    } else {
      // The original message takes its spam verdict along, from the global state or from the run's
      // recipient. A composed message is a new one and gets neither verdict nor dedupe object.
      const int I = Type_ == rtGlobal ? -1 : Index_;
      if (I < 0) {
        N->IsSpam = C_.GetGlobalIsSpam();
        N->WhiteListed = C_.GetGlobalWhitelisted();
        N->SpamAction = C_.GetGlobalSpamAction() & 0x7F;
        N->SpamBypass = C_.GetGlobalSpamBypass();
      } else {
        N->IsSpam = C_.GetRecipientIsSpam(I);
        N->WhiteListed = C_.GetRecipientWhitelisted(I);
        N->SpamAction = C_.GetRecipientSpamAction(I) & 0x7F;
        N->SpamBypass = C_.GetRecipientSpamBypass(I);
      }
      N->DedupeObject = C_.DedupeObject;
      // The object is now shared by two records; this reference is paired with the Release after
      // sending.
      if (N->DedupeObject) N->DedupeObject->Retain();
    }
    std::string To = Addresses;
    SMTPUnit::FilterForwardedRecipients(*N, To);
    SMTPUnit::DoSendMail(*N, To, false, true, false);
    // Only after DoSendMail has returned, since N's FileName points to this file.
    if (!TempFile.empty()) FileUnit::DeleteFileUTF8(TempFile, true);
    SMTPUnit::TDedupeObject::Release(N->DedupeObject);
    // Cleared before ResetData so that the record no longer holds a reference it has already given
    // up.
    N->DedupeObject = nullptr;
    SMTPUnit::ResetData(*N, true, true);
  }

  /// Account rules copy into the folder of the run's recipient, global
  /// rules into the content-filter folder the value names.
  void CopyToFolder(const std::string& Folder) {
    bool Done;
    if (Type_ == rtAccount) {
      std::string Recipient = SMTPUnit::GetRecipient(C_.Recipient, Index_);
      std::string Name = Folder;
      Done = SMTPUnit::CopyMailToFolder(C_, Recipient, Name, 0);
    } else {
      Done = SMTPUnit::CopyMailToCFFolder(C_, Folder, 0);
    }
    if (!Done) CommandUnit::MaintenanceErrorLog("Rule copy to folder failed: " + Folder.substr(0, 255));
  }

  // Applies the outcome to the recipients in scope: the one at Index_ for an account run, those
  // sharing its domain for a domain run, and all of them for a global run. Empty Folder or Header
  // leaves the stored value alone.
  void SetRecipientAction(BWActionType Action, std::string_view Folder, std::string_view Header,
                          std::string_view Title) {
    const int Count = static_cast<int>(C_.Recipients);
    std::string RunDomain;
    if (Type_ == rtDomain) RunDomain = rtl::LowerCase(MimeUnit::ExtractDomain(SMTPUnit::GetRecipient(C_.Recipient, Index_)));
    for (int I = 0; I < Count; ++I) {
      if (Type_ == rtAccount && I != Index_) continue;
      if (Type_ == rtDomain &&
          rtl::LowerCase(MimeUnit::ExtractDomain(SMTPUnit::GetRecipient(C_.Recipient, I))) != RunDomain)
        continue;
      if (!Folder.empty()) SMTPUnit::SetSMTPAttribute(C_, I, SMTPUnit::saFolder, Folder);
      if (!Header.empty()) {
        std::string H(Header);
        // New header lines go in front of those stored by earlier rules, so they must end with a
        // line break or the two would run together.
        if (!H.ends_with("\r\n")) H += "\r\n";
        std::string Old;
        if (SMTPUnit::GetSMTPAttribute(C_, I, SMTPUnit::saHeader, Old)) H += Old;
        SMTPUnit::SetSMTPAttribute(C_, I, SMTPUnit::saHeader, H);
      }
      int64_t Bits = 0;
      if (Flags_.Encrypt) Bits |= 1;
      // Bit 1 marks a priority as set and its value starts at bit 2, below the mark 32 for message
      // flags. Encryption with priority 3 gives 1 + 2 + 12 = 15; message flags 1 alone give 32 +
      // 64 = 96.
      if (Flags_.Priority != 0) Bits |= 2 | (static_cast<int64_t>(Flags_.Priority) << 2);
      if (Flags_.MessageFlags != 0) Bits |= 32 | (static_cast<int64_t>(Flags_.MessageFlags) << 6);
      if (Bits) {
        int32_t Old = 0;
        SMTPUnit::GetSMTPAttribute(C_, I, SMTPUnit::saFlags, Old);
        // Bits are only added, so what an earlier rule has set stays set. Old starts at 0 for a
        // recipient without the attribute.
        SMTPUnit::SetSMTPAttribute(C_, I, SMTPUnit::saFlags, static_cast<int64_t>(Old) | Bits);
      }
      switch (Action) {
        case aatReject: C_.SetRecipientRejectAction(I, BWSpamReason, 0); break;
        case aatAllow: C_.SetRecipientAcceptAction(I, BWSpamReason, 0, false); break;
        case aatTrash:
          C_.SetRecipientDeleteAction(I, BWSpamReason, 0);
          // Reached only in account and domain runs; a global run passes aatNone and answers
          // fltNone for trash.
          Result_ = fltDelete;
          break;
        case aatSpam: C_.SetRecipientSetSpamAction(I, BWSpamReason, 0); break;
        case aatQuarantine: C_.SetRecipientQuarantineAction(I, BWSpamReason, 0); break;
        case aatNone: break;
      }
      // Calls with aatNone carry no verdict, so they leave the recorded matching rule as it is.
      if (Action != aatNone) SMTPUnit::SetSMTPAttribute(C_, I, SMTPUnit::saMatchingRule, Title);
    }
  }

  SMTPUnit::TSMTPConnection& C_;
  std::string File_;
  bool CheckHost_, DoFile_;
  BWActionType Allow_;
  std::string* sTitle_;
  TRuleType Type_ = rtGlobal;
  int Index_ = -1;
  bool SharedRules_ = false;
  std::string RemoteIP_, From_, Title_, Composed_;
  bool NeedFile_ = false, IsBodyField_ = false, BodyRead_ = false;
  ContentFilterUnit::TContentFilterRecord CFR_{};
  TBWFlags Flags_;
  TFilterResult Result_ = fltNone;
};

/// The non-blank lines of Text, trimmed.
std::vector<std::string> SplitLines(std::string_view Text) {
  std::vector<std::string> Lines;
  for (std::string_view Line : StringUnit::TextLines(Text)) {
    std::string L = rtl::Trim(Line);
    if (!L.empty()) Lines.push_back(std::move(L));
  }
  return Lines;
}

}  // namespace

// Runs the rules of ItemString if given, otherwise those of FFile. FFile matters in both cases,
// because body conditions are collected from it and its path decides whether full folder paths are
// allowed.
TFilterResult CheckBWFileGlobal(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view FFile, bool CheckHost,
                                bool FDoFile, std::string_view BypassFile, BWActionType DefaultAllow,
                                const std::string* ItemString, uint32_t AccountIndex, std::string* sTitle,
                                std::string_view Recipient) {
  std::vector<std::string> Lines;
  if (!ItemString) {
    if (!FileUnit::FileExistsUTF8(FFile, true)) return fltNone;
  } else {
    Lines = SplitLines(*ItemString);
    if (Lines.empty()) return fltNone;
  }
  // A false answer from CheckBypassFile means the message is exempt, and no rule is run. The rule
  // file is loaded only after this test.
  if (!BypassFile.empty() && !SMTPUnit::CheckBypassFile(SMTPConnection, BypassFile, Recipient, "")) {
    if (StructureUnit::MailServer.MailQueueLogging)
      MailQueueUnit::MailQueueLog("Rules Processing bypassed by " + std::string(BypassFile));
    return fltNone;
  }
  TBWRun Run(SMTPConnection, FFile, CheckHost, FDoFile, DefaultAllow, AccountIndex, sTitle);
  if (!ItemString) Lines = SplitLines(SystemUnit::LoadFileToUTF8String(FFile, false, true, true));
  return Run.Run(Lines);
}

// Looks for the account's own "filter.dat" first and falls back to the shared set numbered by
// User.BW. A BW of 0 turns the rules off even if the file exists.
TFilterResult CheckBWAccount(SMTPUnit::TSMTPConnection& SMTPConnection, TUserSetting& User, std::string_view FDomain,
                             std::string_view BypassFile, bool FDoFile, uint32_t AccountIndex, std::string* sTitle,
                             std::string_view Recipient) {
  if (User.BW == 0) return fltNone;
  std::string Folder;
  // Users have a stored mailbox path; for other account kinds the folder is built from domain and
  // main alias, such as "example.com/info/".
  if (User.Attribute == aaUser)
    Folder = AccountUnit::GetUserMailboxPath(User.MailBoxPath.View());
  else
    Folder = AccountUnit::GetUserMailboxPath(std::string(FDomain) + "/" + GetMainAlias(User.Alias.View()) + "/");
  std::string File = Folder + "filter.dat";
  if (!FileUnit::FileExistsUTF8(File, true)) {
    char Number[8];
    std::snprintf(Number, sizeof Number, "%05u", static_cast<unsigned>(User.BW));
    // BW 7 gives "antispam/00007.dat". TBWRun recognises shared sets by this same folder prefix
    // and refuses full folder paths in them, so both places must change together.
    File = CommandUnit::ConfigPath + "antispam/" + Number + ".dat";
    if (!FileUnit::FileExistsUTF8(File, true)) return fltNone;
  }
  return CheckBWFileGlobal(SMTPConnection, File, false, FDoFile, BypassFile, aatReject, nullptr, AccountIndex, sTitle,
                           Recipient);
}

}  // namespace BWUnit
