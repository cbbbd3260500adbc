#include "smtp/SMTPUnitResponder.h"

#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/DomainUnit.h"
#include "accounts/PatternUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/MD5.h"
#include "core/SystemSyncObjects.h"
#include "db/DirectoryCacheUnit.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitCompose.h"
#include "smtp/SMTPUnitHeaders.h"
#include "filters/SystemVariableUnitHeaderSet.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

using StructureUnit::TResponder;
using StructureUnit::TUserSetting;

namespace {

constexpr std::string_view RespondFileName = "respond.dat";
constexpr std::string_view ReceiptFileName = "receipts.dat";
constexpr std::string_view NoRespondFileName = "norespond.dat";
constexpr std::string_view ResponderFileName = "responder.dat";

/// A sender gets at most one return receipt in this many days unless the
/// account's responder period says more.
constexpr int32_t ReceiptPeriodDays = 1;

// The server's texts of these replies.
constexpr std::string_view stDeliveryProblems = "Delivery unsuccessful: ";
constexpr std::string_view stMaxSizeString = "Mailbox has exceeded the limit";
constexpr std::string_view stMaxList = "The message is too long";
constexpr std::string_view stFollowingAddress = "  ----- The following addresses had permanent fatal errors -----";
constexpr std::string_view stMailBoxSize = "The size of this mailbox has exceeded the mailbox limit";
constexpr std::string_view stMailListSize = "The size of the message exceeded the message size limit";
constexpr std::string_view stRRA = "A message which requested delivery confirmation recently arrived at this server.";
constexpr std::string_view stRRB =
    "Note: This Return Receipt only acknowledges that the message was received by the server. There is no "
    "guarantee that the content has been read or understood.";
constexpr std::string_view stRRC = "Message Recipient: %s";

std::string Lower(std::string_view S) { return rtl::LowerCase(std::string(S)); }

/// Item Index (0-based) of a ";"-list, trimmed.
std::string ListItem(std::string_view S, int Index) { return StringUnit::StrIndex(S, Index, ';'); }

/// The lines of a text (LF or CR LF), without their ends.
std::vector<std::string_view> SplitLines(std::string_view Text) { return StringUnit::TextLines(Text); }

/// The key of a "respond.dat" line: its first ";"-item, lower-case.
std::string LineKey(std::string_view Line) { return Lower(ListItem(Line, 0)); }

/// Address in angle brackets, lower-case: the key of the answered files.
std::string RespondKey(std::string_view Address) { return Lower(MimeUnit::ValidateEmail(Address, false)); }

int64_t Today() { return static_cast<int64_t>(std::floor(rtl::Date())); }

/// A name that stays inside the folder it is put in: not empty, no path
/// separator, no NUL, not "." or "..".
bool IsBareFileName(std::string_view Name) {
  return !Name.empty() && Name != "." && Name != ".." && Name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                                std::string_view::npos;
}

/// The account's mailbox folder (with a final "/"); empty when it has none.
std::string MailboxFolder(const TUserSetting& FUser) {
  if (rtl::Trim(FUser.MailBoxPath.View()).empty()) return {};
  return AccountUnit::GetUserMailboxPath(FUser.MailBoxPath.View());
}

/// The lock of an account's reply files, shared by the server's processes:
/// a named mutex after the mailbox folder.
std::string AccountLockName(std::string_view Folder) { return "account_" + MD5Unit::StrMD5(Lower(Folder), true); }

bool CheckAnsweredFile(const std::string& Path, std::string_view Address, TResponder Mode, int32_t Period) {
  bool Error = false;
  const std::string Content = SystemUnit::LoadFileToString(Path, false, false, false, &Error);
  if (Error) return false;
  const TRespondEntry E = FindRespondEntry(Content, RespondKey(Address));
  if (!E.Found) return false;
  if (Mode == StructureUnit::rPeriod && E.Day > 0) return E.Day + Period > Today();
  return true;
}

/// Rewrites the answered file Path with Address answered today; the
/// caller holds the account's lock.
bool AddAnsweredFile(const std::string& Path, std::string_view Address) {
  const std::string Key = RespondKey(Address);
  if (Key == "<>") return false;
  bool Error = false;
  const std::string Old = SystemUnit::LoadFileToString(Path, false, false, false, &Error);
  int64_t OldSize = 0, Count = 0;
  CommandUnit::GetFileStatus(Path, OldSize, Count);
  const bool Existed = Count == 0;
  if (Error && Existed) return false;  // a file that cannot be read is not replaced
  const std::string New = UpdateRespondContent(Old, Key, Today());
  // Written beside and moved over the old file: a write that fails leaves
  // the senders recorded so far.
  if (!SystemUnit::SaveStringToFile(New, Path, false, false, false, true)) return false;
  DirectoryCacheUnit::GlobalDirectoryCache().AddFile(Path, static_cast<int64_t>(New.size()) - OldSize, Existed);
  return true;
}

/// One item of "norespond.dat" against the sender (lower-case address and
/// domain).
bool CheckItem(std::string_view Item, const std::string& Address, const std::string& Domain) {
  std::string Pattern = Lower(rtl::Trim(Item));
  if (Pattern.empty()) return false;
  if (Pattern.front() == '@') Pattern.erase(0, 1);
  if (Pattern.empty()) return false;
  const bool Whole = Pattern.find('@') != std::string::npos;
  return StringUnit::MatchStrings(Whole ? Address : Domain, Pattern, true);
}

/// Whether the account's validity range allows a reply today: the second
/// ";"-item of `RespondWithValidity`, two dates joined by "-" (either may be
/// left out); a date that cannot be read sets no bound.
bool WithinValidity(std::string_view RespondWithValidity) {
  const std::string Range = ListItem(RespondWithValidity, 1);
  if (Range.empty()) return true;
  double From = 0, To = 0;
  auto Date = [](std::string_view S) { return S.empty() ? 0.0 : SystemUnit::MyStrToDate(S); };
  bool Split = false;
  // The dates may hold "-" themselves (yyyy-mm-dd): the joining one is the
  // one that leaves a readable date (or nothing) on both sides.
  for (std::size_t Dash = Range.find('-'); Dash != std::string::npos; Dash = Range.find('-', Dash + 1)) {
    const std::string L = rtl::Trim(std::string_view(Range).substr(0, Dash));
    const std::string R = rtl::Trim(std::string_view(Range).substr(Dash + 1));
    if ((L.empty() || Date(L) != 0) && (R.empty() || Date(R) != 0)) {
      From = Date(L);
      To = Date(R);
      Split = true;
      break;
    }
  }
  if (!Split) From = Date(Range);
  const double Now = std::floor(rtl::Date());
  if (From != 0 && std::floor(From) > Now) return false;
  if (To != 0 && std::floor(To) < Now) return false;
  return true;
}

/// A message that no automatic reply may answer (RFC 3834): bulk, list or
/// junk precedence, a mailing list's header fields, or an "Auto-Submitted:"
/// value other than "no".
bool IsAutomaticMessage(std::string_view Header) {
  auto Value = [&](std::string_view Item, bool& Found) {
    return Lower(rtl::Trim(MimeUnit::GetFileHeaderExtStringFull({}, Item, Found, MimeUnit::fhsNormal, {}, Header)));
  };
  bool Found = false;
  const std::string Precedence = Value("Precedence: ", Found);
  if (Precedence == "bulk" || Precedence == "list" || Precedence == "junk") return true;
  std::string Auto = Value("Auto-Submitted: ", Found);
  if (Found) {
    Auto = rtl::Trim(std::string_view(Auto).substr(0, Auto.find_first_of(";( \t")));
    if (Auto != "no") return true;
  }
  for (std::string_view Item : {"List-Id: ", "List-Post: ", "List-Unsubscribe: ", "List-Help: ",
                                "List-Subscribe: ", "List-Owner: ", "List-Archive: "}) {
    Value(Item, Found);
    if (Found) return true;
  }
  return false;
}

/// The responder file of the account: "responder.dat" in the mailbox
/// folder, or the file it names in the "autoresp" folder of the domain
/// (of the alias domain's target when the domain's has none). Empty when
/// the name is not a bare file name.
std::string GetResponderPath(const TUserSetting& FUser, const std::string& Folder, std::string DomainStr) {
  const std::string Name = ListItem(FUser.RespondWithValidity.View(), 0);
  if (Name.empty()) return Folder + std::string(ResponderFileName);
  if (!IsBareFileName(Name)) return {};
  auto GetPath = [&](const std::string& Domain) -> std::string {
    if (!IsBareFileName(Domain)) return {};
    return CommandUnit::GetFileSubPath(Domain + "/autoresp/", Name);
  };
  std::string Path = GetPath(DomainStr);
  if (!Path.empty() && FileUnit::FileExistsUTF8(Path, false)) return Path;
  StructureUnit::TDomainConfig Domain;
  if (DomainUnit::GetDomain(DomainStr, Domain, nullptr, true) && Domain.DomainType == StructureUnit::dtAlias) {
    const std::string Target =
        Lower(ListItem(PatternUnit::ExpandPatternList(DomainUnit::GetDomainTo(Domain), ';'), 0));
    if (!Target.empty()) Path = GetPath(Target);
  }
  return Path;
}

void WriteLines(rtl::TTextRec& F, bool& Ok, std::initializer_list<std::string_view> Lines) {
  for (std::string_view L : Lines)
    if (Ok) Ok = WriteBodyLine(F, L);
}

}  // namespace

// ---- The answered-senders file -----------------------------------------------------------

TRespondEntry FindRespondEntry(std::string_view Content, std::string_view Address) {
  TRespondEntry E;
  const std::string Key = Lower(Address);
  for (std::string_view Line : SplitLines(Content)) {
    if (LineKey(Line) != Key) continue;
    E.Found = true;
    E.Day = Numbers::StrToNum64(ListItem(Line, 1));
    break;
  }
  return E;
}

std::string UpdateRespondContent(std::string_view Content, std::string_view Address, int64_t Day) {
  const std::string Key = Lower(Address);
  const std::string NewLine = Key + ";" + std::to_string(Day);
  std::string Out;
  bool Done = false;
  for (std::string_view Line : SplitLines(Content)) {
    if (rtl::Trim(Line).empty()) continue;
    if (LineKey(Line) == Key) {
      if (Done) continue;
      Out += NewLine;
      Done = true;
    } else {
      Out += Line;
    }
    Out += "\r\n";
  }
  if (!Done) Out += NewLine + "\r\n";
  return Out;
}

bool CheckRespondOnce(std::string_view Recipient, TUserSetting& FUser, TResponder FResponder, int32_t FValue) {
  try {
    const std::string Folder = MailboxFolder(FUser);
    if (Folder.empty()) return false;
    return CheckAnsweredFile(Folder + std::string(RespondFileName), Recipient, FResponder, FValue);
  } catch (...) {
    return false;
  }
}

bool AddRespondOnce(std::string_view Recipient, TUserSetting& FUser) {
  try {
    const std::string Folder = MailboxFolder(FUser);
    if (Folder.empty()) return false;
    SystemSyncObjects::TSystemProcessLock Lock(AccountLockName(Folder));
    return AddAnsweredFile(Folder + std::string(RespondFileName), Recipient);
  } catch (...) {
    return false;
  }
}

bool CheckNoRespond(std::string_view Sender, const TUserSetting& FUser) {
  try {
    const std::string Folder = MailboxFolder(FUser);
    if (Folder.empty()) return false;
    bool Error = false;
    const std::string Content =
        SystemUnit::LoadFileToString(Folder + std::string(NoRespondFileName), false, false, false, &Error);
    if (Error) return false;
    const std::string Address = Lower(MimeUnit::ValidateEmail(Sender, true));
    const std::size_t At = Address.rfind('@');
    const std::string Domain = At == std::string::npos ? std::string() : Address.substr(At + 1);
    for (std::string_view Line : SplitLines(Content)) {
      const std::string Rule = StringUnit::CommentString(Line, 0);
      for (std::size_t Start = 0; Start <= Rule.size();) {
        std::size_t End = Rule.find(';', Start);
        if (End == std::string::npos) End = Rule.size();
        if (CheckItem(std::string_view(Rule).substr(Start, End - Start), Address, Domain)) return true;
        Start = End + 1;
      }
    }
  } catch (...) {
  }
  return false;
}

bool RespondOnlyIfToMe(TSMTPConnection& SMTPConnection, const TUserSetting& FUser, std::string_view Recipient) {
  try {
    std::string Alias, Domain;
    CommandUnit::ExtractAliasDomain(Recipient, Alias, Domain, true);
    AnsiStringsUnit::TAnsiStringList Emails;
    MimeUnit::ParseToHeader(MimeUnit::GetFileHeaderExtString(SMTPConnection.FileName.View(), "To: "), &Emails,
                            nullptr, false, false, true);
    for (int I = 0; I < Emails.GetCount(); ++I) {
      std::string A, D;
      CommandUnit::ExtractAliasDomain(Emails.Get(I), A, D, true);
      if (!A.empty() && D == Domain && CommandUnit::CompareColumnItems(A, FUser.Alias.View(), false, false))
        return true;
    }
  } catch (...) {
  }
  return false;
}

// ---- The reply -----------------------------------------------------------------------------

void ProcessMailResponse(TSMTPConnection& SMTPConnection, TUserSetting& FUser, TReplyType ReplyType,
                         std::string_view Recipient) {
  TSMTPConnection& C = SMTPConnection;
  try {
    if (C.GetGlobalIsSpam()) return;
    std::string Header;
    MimeUnit::GetFileHeader(C.FileName.View(), Header);
    if (IsAutomaticMessage(Header)) return;
    auto HeaderValue = [&](std::string_view Item) {
      return MimeUnit::GetFileHeaderExtString({}, Item, MimeUnit::fhsNormal, {}, Header);
    };

    // Only the envelope sender is answered, and never the null sender or
    // one of the no-reply senders of forwarded copies and replies.
    std::string To = MimeUnit::ValidateEmail(C.From.View(), false);
    if (To == "<>" || IsNoReplySender(To)) return;

    std::string Alias, DomainStr;
    CommandUnit::ExtractAliasDomain(Recipient, Alias, DomainStr, false);
    const uint8_t Respond = static_cast<uint8_t>(FUser.Properties.Respond);
    const TResponder Mode = static_cast<TResponder>(Respond & 3);
    const int32_t Period = Respond >> 2;
    const std::string MainAlias = StructureUnit::GetMainAlias(FUser.Alias.View());
    // The decoded subject goes into a header of ours: one line, encoded
    // again when it is written.
    std::string Subject = HeaderSafeText(MimeUnit::DecodeMIMELine(HeaderValue("Subject: ")));

    const bool Receipt = ReplyType == rtRespond && Mode == StructureUnit::rNone;
    std::string ResponderPath;
    std::string Folder;
    std::unique_ptr<SystemSyncObjects::TSystemProcessLock> Lock;
    if (ReplyType == rtRespond) {
      Folder = MailboxFolder(FUser);
      if (Folder.empty()) return;
      if (CheckNoRespond(To, FUser)) return;
      if (!WithinValidity(FUser.RespondWithValidity.View())) return;
      if (Receipt) {
        bool Asked = false;
        const std::string ReceiptTo = rtl::Trim(
            MimeUnit::GetFileHeaderExtStringFull({}, "Return-Receipt-To: ", Asked, MimeUnit::fhsNormal, {}, Header));
        if (!Asked || ReceiptTo.empty()) return;
        if (!Lower(Subject).starts_with("return receipt:")) Subject = "Return Receipt: " + Subject;
      } else {
        if (FUser.Properties.RespondOnlyIfToMe && !RespondOnlyIfToMe(C, FUser, Recipient)) return;
        if (!Lower(Subject).starts_with("re:")) Subject = "Re: " + Subject;
        ResponderPath = GetResponderPath(FUser, Folder, DomainStr);
        if (ResponderPath.empty()) {
          CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM",
                             "Auto-responder of " + MainAlias + "@" + DomainStr +
                                 ": the responder file is not a file name, no reply",
                             StructureUnit::ltDebug);
          return;
        }
      }
      std::string Reason;
      if (!CommandUnit::CheckRecipient(To, Reason, false)) return;
      if (Receipt || Mode == StructureUnit::rOnce || Mode == StructureUnit::rPeriod) {
        // Looked up and recorded under the account's lock, so that two
        // deliveries at once answer a sender once.
        const std::string File = Folder + std::string(Receipt ? ReceiptFileName : RespondFileName);
        const TResponder CheckMode = Receipt ? StructureUnit::rPeriod : Mode;
        const int32_t CheckPeriod = Receipt ? std::max(Period, ReceiptPeriodDays) : Period;
        Lock = std::make_unique<SystemSyncObjects::TSystemProcessLock>(AccountLockName(Folder));
        if (CheckAnsweredFile(File, To, CheckMode, CheckPeriod)) return;
        AddAnsweredFile(File, To);
        Lock.reset();
      }
    }
    if (To == "<>") return;

    std::unique_ptr<TSMTPConnection> New = NewSMTPConnection();
    New->RecurseCount = C.RecurseCount;
    if (ReplyType == rtRespond)
      New->From.Assign("<" + FormateNoReplySender(AccountUnit::GetPrimaryEmail(FUser), 1) + ">");
    else
      New->From.Assign("<>");
    const std::string FileName = CommandUnit::GetMailserverTempFileName(".tmp", true);
    New->FileName.Assign(FileName);
    New->MsgID.Assign(GetMsgID().substr(0, 31));
    rtl::TTextRec F;
    if (!CreateMessageFile(F, FileName)) {
      ResetData(*New, true, true);
      return;
    }

    bool Ok = true;
    if (ReplyType == rtMaxSize) {
      const bool User = FUser.Attribute == StructureUnit::aaUser;
      const std::string NoticeSubject =
          std::string(stDeliveryProblems) + std::string(User ? stMaxSizeString : stMaxList);
      WriteHeader(F, CommandUnit::GetDaemonFromHeader(DomainUnit::MailServerDomain(0)), To, NoticeSubject,
                  C.ClientSocket, false, false, true, {});
      const std::string Date = HeaderSafeText(MimeUnit::DecodeMIMELine(HeaderValue("Date: ")));
      WriteLines(F, Ok,
                 {"", NoticeSubject, "", stFollowingAddress, "<" + MainAlias + "@" + DomainStr + ">", "",
                  User ? stMailBoxSize : stMailListSize, "", "Subject: " + Subject, "Date: " + Date});
      CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", "Mailbox size exceeded <" + MainAlias + "@" + DomainStr + ">",
                         StructureUnit::ltDebug);
    } else {
      std::string From = "<" + MainAlias + "@" + DomainStr + ">";
      const std::string Name = ListItem(FUser.Name.View(), 0);
      if (!Name.empty()) From = MimeUnit::CreateToHeader(Name, MainAlias + "@" + DomainStr);
      if (!Receipt && !rtl::Trim(FUser.ReplyFrom.View()).empty()) From = rtl::Trim(FUser.ReplyFrom.View());
      rtl::TShortString<255> Script{};
      if (!Receipt) Script.Assign(ResponderPath);
      const std::string NoText;
      // A reply goes to the envelope sender only: a "$$setrecipient" of the
      // responder file does not redirect it.
      std::string SetRecipient = To;
      SystemVariableUnit::WriteHeaderSetProc(*New, Script, &NoText, F, From, SetRecipient, Subject, C.ClientSocket, false,
                                             true, false, true);
      WriteLines(F, Ok, {"Auto-Submitted: auto-replied", "Precedence: bulk", ""});
      if (!Receipt) {
        bool Error = false;
        std::string Text = SystemUnit::LoadFileToString(ResponderPath, false, false, false, &Error);
        if (Error) Text.clear();
        for (std::string_view Line : SplitLines(Text)) {
          if (!Ok) break;
          bool FLine = true;
          const std::string Expanded = SystemVariableUnit::HandleResponseStringExt(C, Line, FLine, &F, true, false);
          if (FLine) Ok = WriteBodyLine(F, Expanded);
        }
      } else {
        WriteLines(F, Ok,
                   {stRRA, "", stRRB, "", "Message-Id: " + HeaderValue("Message-Id: "),
                    "From: " + HeaderValue("From: "), "To: " + HeaderValue("To: "),
                    "Subject: " + HeaderValue("Subject: "), "Date: " + HeaderValue("Date: "), "",
                    StringUnit::SafeFormat(stRRC, {std::string(Recipient)})});
      }
      CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", "Reply to " + To, StructureUnit::ltDebug);
    }
    if (Ok) Ok = rtl::InOutRes == 0;
    rtl::InOutRes = 0;
    rtl::CloseFile(F);
    if (rtl::InOutRes != 0) Ok = false;
    rtl::InOutRes = 0;
    if (Ok) DoSendMail(*New, To, true, false, false);
    FileUnit::DeleteFileUTF8(FileName, false);
    ResetData(*New, true, true);
  } catch (const std::exception& E) {
    CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", E, StructureUnit::ltDebug);
  } catch (...) {
  }
}

}  // namespace SMTPUnit
