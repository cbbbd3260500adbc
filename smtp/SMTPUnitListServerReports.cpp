/*
 * Answers list-server commands by mail: HandleResponse works out recipients, sender and subject,
 * writes a header and a body chosen by the report kind into a temporary file, and hands that file
 * to DoSendMail on a fresh connection record. The listing writers fill the same open text file,
 * taking their lines from text files or from the account store, depending on the settings of the
 * list or list server. Write errors are not tested line by line; they gather in rtl::InOutRes,
 * which HandleResponse reads before and after closing. The temporary file belongs to
 * HandleResponse, which deletes it after the hand-over or a failed write.
 */
#include "smtp/SMTPUnitListServerReports.h"

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/MailingListUnit.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitMailingList.h"
#include "smtp/SMTPUnitCompose.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitListServer_private.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

using namespace MailingListUnit;
using namespace ListServerText;
using StructureUnit::TUserSetting;

// The size is repeated in the header's extern declaration, so both change together when a line is
// added or removed. A list shorter than the stated size still compiles and leaves null pointers at
// its end, which the help loop would pass on to BodyLine.
const char* const lsHelpStr[76] = {
    "List server commands:",
    "",
    "JOIN or SUBSCRIBE (JOIN-DIGEST or SUBSCRIBE-DIGEST)",
    ("The join or subscribe commands are used by users, who want to join the list. This commands are only accepted "
     "if allowed by the list server. Otherwise, the owner gets a messages about the user request."),
    "",
    "Usage:",
    "join [password] {listname}, [mail address], [full name], [flags], [fields]",
    "or",
    "subscribe [password] {listname}, [mail address], [full name], [flags], [fields]",
    "",
    "The values inside the braces are optional. If no mail address is given, the known values will be used.",
    "",
    "LEAVE or UNSUBSCRIBE",
    "",
    "Users can leave the list automatically using the leave or unsubscribe command.",
    "",
    "Usage:",
    "leave [password] {listname}, [mail address]",
    "or",
    "unsubscribe [password] {listname}, [mail address]",
    "",
    "The values inside the braces are optional. If no mail address is given, the known values will be used.",
    "",
    "NORMAL or DIGEST",
    "",
    "Users can change the mode of their subscription either to normal or to digest.",
    "",
    "Usage:",
    "NORMAL [password] {listname}, [mail address]",
    "or",
    "DIGEST [password] {listname}, [mail address]",
    "",
    "VACATION or NOVACATION",
    "",
    "Users can change the vacation mode of their subscription either to on or off.",
    "",
    "Usage:",
    "VACATION [password] {listname}, [mail address]",
    "or",
    "NOVACATION [password] {listname}, [mail address]",
    "",
    "LISTS",
    "Use this command to get a list of all local public mailing lists that are served by this server.",
    "",
    "Usage:",
    "lists [password]",
    "",
    "WHICH",
    "This command gives you listing of all mailing lists to which you have subscribed.",
    "",
    "Usage:",
    "which [password] [mail address]",
    "",
    "The values inside the braces are optional. If no mail address is given, the known values will be used.",
    "",
    "RECIPIENTS or REVIEW",
    "Get a listing of all members of the specified mailing list.",
    "",
    "Usage:",
    "recipients [password] {list}",
    "or",
    "review [password] {list}",
    "",
    "BLACKLIST or WHITELIST (BL or WL)",
    "Use this command to add a new black or white list item to the user black & white list.",
    "",
    "Usage:",
    "blacklist [password] {email}, [sender], [\"remove\"]",
    "or",
    "whitelist [password] {email}, [sender], [\"remove\"]",
    "",
    "HELP",
    "Use this command to get a description of all listmanager commands (This file).",
    "",
    "Usage:",
    "help [password]",
};

namespace {

// Account fields can hold several values separated by ";", and index 0 is the first: "news;info"
// gives "news".
std::string FirstItem(std::string_view S) { return StringUnit::StrIndex(S, 0, ';'); }

/// Writes one body line; a line beginning with "." gets a second ".".
void BodyLine(rtl::TTextRec& F, std::string_view Line) {
  // In SMTP a line holding only "." ends the message data, so a leading dot is doubled: "."
  // becomes ".." and ".x" becomes "..x".
  FileUnit::SafeWriteln(F, Line.starts_with(".") ? "." + std::string(Line) : std::string(Line));
}

/// Writes the lines of the text file Name (a configuration-relative name),
/// each expanded against the request message in safe mode. False when the
/// name is empty or the file cannot be read.
bool WriteTextFile(TListServerRequest& R, rtl::TTextRec& F, std::string_view Name) {
  if (Name.empty()) return false;
  bool Error = false;
  const std::string Text =
      SystemUnit::LoadFileToString(CommandUnit::GetFilePath(Name), false, false, false, &Error);
  // Nothing has been written to F at this point, so a caller that gets false can still put its own
  // text in place of the file.
  if (Error) return false;
  for (const std::string& Line : FileLines(Text)) {
    const std::string Expanded = SystemVariableUnit::HandleResponseString(*R.Message, Line, true, false);
    // One source line may expand to several, so the result is split again and each part gets its
    // own dot check. An empty expansion becomes a single LF, which yields one empty line, so blank
    // lines of the text survive.
    for (const std::string& Part : FileLines(Expanded.empty() ? std::string("\n") : Expanded + "\n"))
      BodyLine(F, Part);
  }
  return true;
}

/// "name <alias@domain>", or "alias@domain" for an account without a name
/// when BareWithoutName is set.
std::string AccountLine(const TUserSetting& U, std::string_view Domain, bool BareWithoutName) {
  const std::string Name = FirstItem(U.Name.View());
  const std::string Address = FirstItem(U.Alias.View()) + "@" + std::string(Domain);
  if (Name.empty() && BareWithoutName) return Address;
  return Name + " <" + Address + ">";
}

/// Runs Each for every account of Domain whose type matches Query.
template <class F>
void EachAccount(std::string_view Domain, std::string_view Query, F Each) {
  StructureUnit::TUserInfo Info;
  // The callback runs inside the try block as well, so an exception thrown while writing one
  // account also ends the walk for this domain. A caller looping over domains goes on with the
  // next one.
  try {
    if (AccountUnit::InitAccounts(Domain, Info, Query)) {
      while (!AccountUnit::NextAccount(Info)) Each(Info.User);
    }
  } catch (const std::exception&) {
    // what was written so far stays in the report
  }
  // Reached after a failed InitAccounts and after an exception too, so the walk is closed on those
  // ways out as well.
  AccountUnit::DoneAccounts(Info);
}

// Lists kept in a file or a database are read as text, one member a line, and end with a total.
// For the other kinds the members are the matching user accounts, found by walking the domains,
// and no total is written.
void WriteMembers(TListServerRequest& R, rtl::TTextRec& F) {
  TUserSetting& L = R.TargetList;
  const auto Kind = L.SendAllLists;
  if (Kind == StructureUnit::alListFile || Kind == StructureUnit::alODBC) {
    std::string File;
    if (Kind == StructureUnit::alODBC) {
      File = GetODBCListMembers(L);
    } else {
      const std::string Name = FirstItem(L.MailingListFile.View());
      if (!Name.empty()) File = CommandUnit::GetFilePath(Name);
    }
    bool Error = File.empty();
    const std::string Text = Error ? std::string() : SystemUnit::LoadFileToString(File, false, false, false, &Error);
    // The member file made for a database list is deleted as soon as it has been read. This stands
    // before the error return, so a file that could not be read is removed too.
    if (Kind == StructureUnit::alODBC && !File.empty()) FileUnit::DeleteFileUTF8(File, false);
    if (Error) return;
    int Count = 0;
    for (const std::string& Line : FileLines(Text)) {
      BodyLine(F, rtl::Trim(StringUnit::StrIndex(Line, 0, ';', false, true, true)));
      ++Count;
    }
    FileUnit::SafeWriteln(F, "");
    FileUnit::SafeWriteln(F, std::string(lsAllRecipientsTotal) + std::to_string(Count));
    return;
  }
  const std::string ListDomain = Lower(DomainOf(R.TargetAddress));
  for (int32_t I = 0; I < DomainUnit::MailServerDomains(); ++I) {
    const std::string Domain = DomainUnit::MailServerDomain(I);
    // Only alDomain is held to the list's own domain; the other kinds go on through the remaining
    // domains. Both sides are lower-cased, so "Example.com" matches "example.com".
    if (Kind == StructureUnit::alDomain && Lower(Domain) != ListDomain) continue;
    EachAccount(Domain, "U_Type = 0", [&](TUserSetting& U) {
      if (U.Attribute != StructureUnit::aaUser) return;
      if (Kind == StructureUnit::alDomainAdmins && U.DomainAdminType != 1) return;
      if (Kind == StructureUnit::alAdmins && !U.Properties.Admin) return;
      BodyLine(F, AccountLine(U, Domain, true));
    });
  }
}

// An empty result means that no file names the served lists, and the callers then walk the
// accounts of the list server's domain. The file counts only while SendAllLists is 0.
std::string ServedListsFile(const TListServerRequest& R) {
  const std::string Name = FirstItem(R.ListServer->MailingListFile.View());
  return Name.empty() || R.ListServer->SendAllLists != 0 ? std::string() : CommandUnit::GetFilePath(Name);
}

void WriteLists(TListServerRequest& R, rtl::TTextRec& F) {
  if (const std::string File = ServedListsFile(R); !File.empty()) {
    // The lines are copied as they stand, without looking up the accounts they name.
    for (const std::string& Line : FileLines(SystemUnit::LoadFileToString(File))) BodyLine(F, Line);
    return;
  }
  const std::string Domain = DomainOf(R.FRecipient);
  EachAccount(Domain, "U_Type = 1", [&](TUserSetting& U) {
    if (U.Attribute == StructureUnit::aaMailingList && !U.ListServer) BodyLine(F, AccountLine(U, Domain, false));
  });
}

// Text serves twice: HandleResponse prints it in the heading and it is the address looked for
// here. The member list of each candidate mailing list is loaded in turn, so the cost grows with
// the number of lists.
void WriteWhich(TListServerRequest& R, rtl::TTextRec& F, std::string_view Text) {
  const std::string Asked = Bare(Text);
  if (const std::string File = ServedListsFile(R); !File.empty()) {
    for (const std::string& Line : FileLines(SystemUnit::LoadFileToString(File))) {
      const std::string List = Bare(rtl::Trim(Line));
      if (List.empty()) continue;
      TUserSetting U{};
      // A line that names no local mailing list is passed over. The domain is taken from the line
      // itself, so a served-lists file may name lists of several domains.
      if (AccountUnit::GetLocalAccount(List, U, true) && U.Attribute == StructureUnit::aaMailingList)
        WriteMailingListWhich(R, F, U, Asked, DomainOf(List));
    }
    return;
  }
  const std::string Domain = DomainOf(R.FRecipient);
  EachAccount(Domain, "U_Type = 1", [&](TUserSetting& U) {
    if (U.Attribute == StructureUnit::aaMailingList && !U.ListServer) WriteMailingListWhich(R, F, U, Asked, Domain);
  });
}

}  // namespace

std::string ListSender(const TListServerRequest& R) {
  switch (R.ListServer->ListSender) {
    case StructureUnit::lsEmpty:
      // This is SMTP's empty return path, to which no bounce can be sent, so an undeliverable
      // report does not come back as a new message to the list server.
      return "<>";
    case StructureUnit::lsSender:
      return R.Message->From.Str();
    default:
      return MimeUnit::ValidateEmail(FirstItem(R.ListServer->OwnerAddress.View()));
  }
}

void WriteMailingListWhich(TListServerRequest&, rtl::TTextRec& F, TUserSetting& List, std::string_view Address,
                           std::string_view ListDomain) {
  AnsiStringsUnit::TAnsiStringList Members;
  GetMailingListMembers(List, ListDomain, &Members);
  const std::string Asked = Lower(Bare(Address));
  for (int I = 0; I < Members.GetCount(); ++I) {
    std::string Item = Members.Get(I), Rights;
    MailingListUnit::GetListItem(Item, Rights, true);
    // An entry for the right address but without the right does not end the search, since a later
    // entry may carry it. The first full match returns, so a member entered twice still gets the
    // list named once.
    if (!MailingListUnit::ListRights(Rights, 1, List.DefaultRights) || Lower(Item) != Asked) continue;
    BodyLine(F, AccountLine(List, ListDomain, false));
    return;
  }
}

bool HandleResponse(TListServerRequest& R, TResponseType Kind, std::string_view Text, bool Suppress) {
  // A dropped report counts as success, so callers cannot tell it from one that was sent.
  if (Suppress && Kind != rtHelp) return true;
  const TUserSetting& S = *R.ListServer;
  std::string To = R.FSendTo;
  const TUserSetting& L = R.TargetList;
  // Bit 1 of ListNotify copies joins to the owner and bit 2 copies leaves, so 3 does both. To is a
  // local copy, which keeps the owner out of R.FSendTo and so out of later reports for the same
  // request.
  if (R.HasTargetList && !L.OwnerAddress.Empty() &&
      ((Kind == rtJoin && (L.ListNotify & 1)) || (Kind == rtLeave && (L.ListNotify & 2))))
    To += ";" + L.OwnerAddress.Str();

  std::string From;
  if (S.SetValue != StructureUnit::mhsOff && !S.HeaderValue.Empty()) {
    From = S.HeaderValue.Str();
    if (From.find('<') == std::string::npos) From = "<" + From + ">";
  } else {
    From = "<" + FirstItem(S.Alias.View()) + "@" + DomainOf(R.FRecipient) + ">";
    const std::string Name = FirstItem(S.Name.View());
    if (!Name.empty()) From = "\"" + Name + "\" " + From;
  }
  // The subject may echo a command line: one header line only.
  std::string Subject = std::string(cLSListServer) + std::string(Text);
  for (char& c : Subject)
    if (c == '\r' || c == '\n') c = ' ';

  const std::string FileName = CommandUnit::GetMailserverTempFileName(".tmp", true);
  rtl::TTextRec F;
  if (!CreateMessageFile(F, FileName)) {
    CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", "List server: could not create the report file %s",
                       {FileName}, StructureUnit::ltDebug);
    return false;
  }
  WriteHeader(F, From, To, Subject, R.Message->ClientSocket, false, false, true, {});
  // The empty line ends the header; it has to be written before any body line, or that line would
  // be read as a header field.
  FileUnit::SafeWriteln(F, "");
  switch (Kind) {
    case rtConfirm:
      // HelpFile holds two names: with "help.txt;confirm.txt" a confirmation request uses the
      // second and HELP the first. If the second is missing or unreadable, the built-in wording is
      // written instead.
      if (!WriteTextFile(R, F, StringUnit::StrIndex(S.HelpFile.View(), 1, ';'))) {
        BodyLine(F, Text);
        BodyLine(F, cLSConfirmA);
      }
      break;
    case rtJoin:
    case rtLeave: {
      BodyLine(F, Text);
      const std::string Extra = StringUnit::StrIndex(L.SubListFile.View(), Kind == rtJoin ? 0 : 1, ';');
      // The file is looked for before the separating empty line is written, so a report without
      // extra text ends right after Text. SubListFile holds the join text first and the leave text
      // second.
      if (R.HasTargetList && !Extra.empty() &&
          FileUnit::FileExistsUTF8(CommandUnit::GetFilePath(Extra), false)) {
        FileUnit::SafeWriteln(F, "");
        WriteTextFile(R, F, Extra);
      }
      break;
    }
    case rtHelp: {
      const std::string Help = FirstItem(S.HelpFile.View());
      if (Help.empty())
        for (const char* Line : lsHelpStr) BodyLine(F, Line);
      else
        WriteTextFile(R, F, Help);
      break;
    }
    case rtReview:
      BodyLine(F, std::string(lsAllRecipients) + std::string(Text));
      FileUnit::SafeWriteln(F, "");
      WriteMembers(R, F);
      break;
    case rtLists:
      BodyLine(F, std::string(lsAllLists) + From);
      FileUnit::SafeWriteln(F, "");
      WriteLists(R, F);
      break;
    case rtWhich:
      BodyLine(F, std::string(lsAllWhich) + std::string(Text));
      FileUnit::SafeWriteln(F, "");
      WriteWhich(R, F, Text);
      break;
    default:
      BodyLine(F, Text);
      break;
  }
  // The error left by the writes is noted and cleared first, so the value after CloseFile speaks
  // for the closing alone. Either one makes the report fail, and a cut-off report is deleted
  // instead of sent.
  bool Ok = rtl::InOutRes == 0;
  rtl::InOutRes = 0;
  rtl::CloseFile(F);
  Ok = Ok && rtl::InOutRes == 0;
  rtl::InOutRes = 0;
  if (!Ok) {
    FileUnit::DeleteFileUTF8(FileName, false);
    CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", "List server: could not write the report file %s",
                       {FileName}, StructureUnit::ltDebug);
    return false;
  }
  std::unique_ptr<TSMTPConnection> New = NewSMTPConnection();
  // The nesting level travels with the report. If the report is delivered to a local account,
  // HandleLocalMail goes on counting from here, so list servers answering each other run into its
  // limit.
  New->RecurseCount = R.Message->RecurseCount;
  New->From.Assign(ListSender(R));
  New->MsgID.Assign(GetMsgID().substr(0, 31));
  New->FileName.Assign(FileName);
  New->IsLocalIP = true;
  const bool Sent = DoSendMail(*New, To, true, false, false);
  // New still names this file, so it can go only after DoSendMail has returned. It is removed
  // whether or not the hand-over worked.
  FileUnit::DeleteFileUTF8(FileName, false);
  ResetData(*New, true, true);
  if (!Sent)
    CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", "List server: the report to %s was not sent", {To},
                       StructureUnit::ltDebug);
  return Sent;
}

}  // namespace SMTPUnit
