// MailingListUnit: preparing a list message and starting its run, the
// day's digest files and the resume journal.
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "filters/AntiSpamUnit.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/MailingListUnit.h"
#include "smtp/SMTPUnitCompose.h"
#include "smtp/SMTPUnitDuplicates.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitHeaderFooter.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitRecord.h"

namespace MailingListUnit {

using SMTPUnit::TSMTPConnection;
using StructureUnit::MailServer;
using StructureUnit::TUserSetting;

namespace {

// Reads from whatever file C.FileName names at the moment, so a call made after CheckHeader or
// ChangeHeader sees the changed message and not the one SendList began with.
std::string HeaderValue(const TSMTPConnection& C, std::string_view Item) {
  return MimeUnit::GetFileHeaderExtString(C.FileName.View(), Item);
}

// Tells a missing header from one that is present with an empty value. HeaderValue can't show that
// difference, so the text is dropped here and only the flag is used.
bool HasHeader(const TSMTPConnection& C, std::string_view Item) {
  bool Found = false;
  MimeUnit::GetFileHeaderExtStringFull(C.FileName.View(), Item, Found);
  return Found;
}

/// Writes header Item of the working copy (replaced or added); the record
/// ends at the new copy and the previous one is deleted.
void CheckHeader(TSMTPConnection& C, std::string_view Item, std::string_view Value, bool Encode) {
  // Encode is for plain text such as the administrator's fixed values. Values taken raw from the
  // message, or already passed through EncodeHeader, go in with false so that they are not encoded
  // twice.
  const std::string V = Encode ? MimeUnit::EncodeRecipientHeader(Value) : std::string(Value);
  SMTPUnit::ChangeHeader(C, Item, V, true, true);
}

/// A decoded header value without its line breaks.
std::string DecodedValue(std::string_view FileName, std::string_view Item) {
  // Decoding comes first because an encoded word can hide CR or LF that shows up only once
  // decoded. CreateDigestFiles counts line feeds to number its messages, so a break left in a
  // subject would shift every later number of the day.
  std::string V = MimeUnit::DecodeMIMELine(MimeUnit::GetFileHeaderExtString(FileName, Item));
  std::string R;
  for (char Ch : V)
    if (Ch != '\r' && Ch != '\n') R += Ch;
  return R;
}

std::string ListAddress(const TUserSetting& User, std::string_view Domain) {
  return rtl::Trim(StructureUnit::GetMainAlias(User.Alias.View())) + "@" + std::string(Domain);
}

/// The other "To: " recipients of the list message as folded header lines.
std::string PrepareTo(TSMTPConnection& C, const std::string& ListAddr) {
  // Parses the "To: " header into parallel lists, drops the list's own address and rebuilds the
  // rest. The result is empty when the list was the only recipient. The sending thread puts it
  // behind the member's own entry when each member gets a separate "To: ".
  AnsiStringsUnit::TAnsiStringList Emails, Names;
  MimeUnit::ParseToHeader(HeaderValue(C, "To: "), &Emails, &Names);
  const std::string Own = rtl::LowerCase(MimeUnit::ValidateEmail(ListAddr));
  std::vector<std::string> Items;
  bool Removed = false;
  for (int I = 0; I < Emails.Count(); ++I) {
    const std::string Email = Emails.Get(I);
    const std::string Bracketed = MimeUnit::ValidateEmail(Email);
    // Only the first match is dropped, compared without regard to case. A second mention of the
    // list address stays in the header.
    if (!Removed && rtl::LowerCase(Bracketed) == Own) {
      Removed = true;
      continue;
    }
    // The name list may be shorter than the address list, so a missing name becomes an empty one.
    // The last argument of CreateToHeader then tells it that there is no name.
    const std::string Name = I < Names.Count() ? rtl::Trim(Names.Get(I)) : std::string();
    Items.push_back(MimeUnit::CreateToHeader(Name, Email, Name.empty()));
  }
  std::string R;
  // Each line starts with a blank, which makes it a continuation of the header, and all but the
  // last end in a comma. Items A and B give " A,\r\n B\r\n".
  for (std::size_t I = 0; I < Items.size(); ++I) R += " " + Items[I] + (I + 1 < Items.size() ? "," : "") + "\r\n";
  return R;
}

// Stores the message for a group account instead of sending it to members. SendList calls it when
// both groupware bits are set, and no run or journal is made then.
void GroupMailDelivery(TSMTPConnection& C, TUserSetting& FUser) {
  std::string Addr = MimeUnit::ValidateEmail(SMTPUnit::GetRecipient(C.Recipient, C.CurrentRecipient), true);
  bool SpamFolder = false;
  // The recipient's spam mark counts only while the server's spam engine is on.
  const bool IsSpam = MailServer.SpamEngine && C.GetRecipientIsSpam(C.CurrentRecipient);
  // With sfmDefault the account follows the server's spam folder setting, while sfmFolder asks for
  // the folder whatever the server says. Any other value leaves SpamFolder false, and
  // CheckASUserMode is not asked.
  if (IsSpam && ((MailServer.AntiSpam.UseSpamFolder && FUser.GSpamFolder == StructureUnit::sfmDefault) ||
                 FUser.GSpamFolder == StructureUnit::sfmFolder))
    SpamFolder = AntiSpamUnit::CheckASUserMode(Addr, &FUser, true);
  SMTPUnit::CopyIMAPMail(C, Addr, FUser, SpamFolder, "", 0, IsSpam, true);
}

}  // namespace

// Edits the message in a fixed order, then delivers it to the group or starts a run. Each edit may
// move C.FileName to a new copy, so every step has to read the name again. DomainStr is filled in
// for the caller when it comes in empty. The result is true when the run was started or the group
// took the message, not when the members have been served.
bool SendList(TSMTPConnection& C, TUserSetting& FUser, std::string& DomainStr) {
  // 1. The sender's own "From: " value to "Reply-To: " or "From: ".
  if (FUser.SetSender != StructureUnit::mhsOff) {
    // Has to run before the fixed values below overwrite "From: ". When both settings are on and
    // ValueMode is mhvFrom, the sender's address is first saved in "Reply-To: " and the fixed
    // value then takes "From: ". That is why the two steps map mhvFrom to opposite headers.
    const std::string From = HeaderValue(C, "From: ");
    if (FUser.SetSender == StructureUnit::mhsBoth) {
      CheckHeader(C, "From: ", From, false);
      CheckHeader(C, "Reply-To: ", From, false);
    } else {
      CheckHeader(C, FUser.ValueMode == StructureUnit::mhvFrom ? "Reply-To: " : "From: ", From, false);
    }
  }
  // 2. Fixed values.
  if (FUser.SetValue != StructureUnit::mhsOff) {
    const std::string V(FUser.HeaderValue.View());
    // The setting splits at its first bar: "a|b" gives First "a" and Second "b", and further bars
    // stay in Second. Without a bar the find result is npos, so First is the whole value and
    // Second is empty.
    const std::size_t Bar = V.find('|');
    const std::string First = V.substr(0, Bar);
    const std::string Second = Bar == std::string::npos ? std::string() : V.substr(Bar + 1);
    if (FUser.SetValue == StructureUnit::mhsBoth) {
      CheckHeader(C, "From: ", First, true);
      CheckHeader(C, "Reply-To: ", Second, true);
    } else {
      CheckHeader(C, FUser.ValueMode == StructureUnit::mhvFrom ? "From: " : "Reply-To: ", First, true);
    }
  }
  // 3. and 4. Subject prefix and extra headers.
  const std::string Add(FUser.AddToSubject.View());
  // A 0xFF byte wins over the bar as separator, so a prefix may itself contain a bar when 0xFF is
  // used. "[a|b]" followed by 0xFF and "X-Tag: 1" gives the prefix "[a|b]" and one extra header,
  // whereas "[a]|X-Tag: 1" splits at the bar.
  const std::size_t Sep = Add.find('\xff') != std::string::npos ? Add.find('\xff') : Add.find('|');
  const std::string Prefix = Add.substr(0, Sep);
  std::string Extra = Sep == std::string::npos ? std::string() : Add.substr(Sep + 1);
  if (!Prefix.empty()) {
    // A message without a subject gets the bare prefix as its subject.
    if (!HasHeader(C, "Subject: ")) {
      SMTPUnit::ChangeHeader(C, "Subject: ", MimeUnit::EncodeHeader(Prefix), true, true);
    } else {
      const std::string Subject = MimeUnit::DecodeMIMELine(HeaderValue(C, "Subject: "));
      // The prefix is looked for anywhere in the decoded subject, ignoring case, so a reply such
      // as "Re: [News] hello" does not collect a second "[News]". TrimRight removes the blank left
      // over when the subject is present but empty.
      if (rtl::LowerCase(Subject).find(rtl::LowerCase(Prefix)) == std::string::npos)
        SMTPUnit::ChangeHeader(C, "Subject: ", MimeUnit::EncodeHeader(rtl::TrimRight(Prefix + " " + Subject)), true,
                               false);
    }
  }
  if (!Extra.empty()) {
    // The administrator's text; the message's own values are inserted in
    // safe mode and never expanded again.
    if (Extra.find('%') != std::string::npos) Extra = SystemVariableUnit::HandleResponseString(C, Extra, true, false);
    // Takes one header per line, drops the CR of CRLF endings and skips blank lines. At the last
    // line E is the text size, so P moves past the end and the loop stops.
    std::size_t P = 0;
    while (P < Extra.size()) {
      std::size_t E = Extra.find('\n', P);
      if (E == std::string::npos) E = Extra.size();
      std::string Line = Extra.substr(P, E - P);
      P = E + 1;
      while (!Line.empty() && Line.back() == '\r') Line.pop_back();
      if (rtl::Trim(Line).empty()) continue;
      // The header name runs up to the first blank and gets that blank back, since the header
      // functions expect items such as "Subject: ". The line "X-Tag: one two" becomes the name
      // "X-Tag: " and the value "one two". A line without a blank yields an empty value.
      const std::size_t Blank = Line.find(' ');
      const std::string Name = Line.substr(0, Blank) + " ";
      const std::string Value = Blank == std::string::npos ? std::string() : Line.substr(Blank + 1);
      CheckHeader(C, Name, MimeUnit::EncodeHeader(Value), false);
    }
  }
  // 5.
  if (DomainStr.empty()) DomainStr = DomainUnit::MailServerDomain(0);
  // 6.
  if (FUser.DigestConfirmed != 0) CreateDigestFiles(C.FileName.View(), FUser, DomainStr);
  // 7.
  const std::string HeaderFile(FUser.HeaderFile.View()), FooterFile(FUser.FooterFile.View());
  // A lone ";" counts as unset, just like an empty string.
  auto Set = [](const std::string& S) { return !S.empty() && S != ";"; };
  if (Set(HeaderFile) || Set(FooterFile)) {
    // Comes after the digest step, so the digest holds the message with its changed headers but
    // without the header and footer text added here. The returned name has to go back into
    // C.FileName, or the copies made below would lack that text.
    const std::string New = SMTPUnit::AddMessageHeaderFooter(
        C.FileName.View(), CommandUnit::GetDoubleFilePath(HeaderFile, "", false, true),
        CommandUnit::GetDoubleFilePath(FooterFile, "", false, true), &C, true, "", false);
    C.FileName.Assign(New);
  }
  // 8.
  if ((FUser.GroupwareFlags & 1) && (FUser.GroupwareFlags & 4)) {
    GroupMailDelivery(C, FUser);
    return true;
  }
  // 9.
  TListRunArgs A;
  // The run needs a message file of its own because the thread edits, renames and finally deletes
  // it, while C.FileName stays with the connection.
  A.FileName = CommandUnit::GetMailserverTempFileName(".tmp", false);
  if (!FileUnit::CopyFile(C.FileName.View(), A.FileName, false, false)) {
    CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM", "Mailing list message could not be copied for its run " +
                       A.FileName, StructureUnit::ltDebug);
    // Removes what a copy that broke off may have left behind.
    FileUnit::DeleteFileUTF8(A.FileName, false);
    return false;
  }
  const std::string ListFile(FUser.MailingListFile.View());
  std::string JournalFS;
  if (FUser.SendAllLists == StructureUnit::alODBC) {
    // A database list is described by items 0 and 2 of the setting instead of a file path.
    // JournalFS stays empty in that case.
    A.ListFile = SMTPUnit::GetRecipient(ListFile, 0) + ";" + SMTPUnit::GetRecipient(ListFile, 2);
  } else {
    A.ListFile = CommandUnit::GetFilePath(StructureUnit::GetMainAlias(ListFile));
    JournalFS = A.ListFile;
  }
  // 10.
  CreateMailingListJournal(C, FUser, JournalFS, DomainStr, A.JournalFile);
  // 11.
  A.From = C.From.View();
  A.DomainStr = DomainStr;
  A.Recurse = C.RecurseCount;
  A.User = FUser;
  A.IsSpam = C.GetGlobalIsSpam();
  A.OriginalMsgID = C.MsgID.View();
  // Only the pointer is passed on. The thread's constructor takes its own reference and runs
  // inside StartListThread, so the connection's reference need only last until that call returns.
  A.DedupeObject = C.DedupeObject;
  A.IsLocalIP = C.IsLocalIP;
  A.PreparedTo = PrepareTo(C, ListAddress(FUser, DomainStr));
  // Both names are kept here because A is moved into the thread and can't be read afterwards, yet
  // a failed start still has to delete the files.
  const std::string Copy = A.FileName, Journal = A.JournalFile;
  bool Started;
  {
    // The thread begins by taking and releasing the same lock, so its run can't get going until
    // StartListThread has returned and this guard is gone.
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "MailingListUnit_1307");
    Started = StartListThread(std::move(A));
  }
  if (!Started) {
    // Without a thread nobody else owns these files. Removing the journal too keeps a message
    // reported as not started from being picked up by a later resume.
    FileUnit::DeleteFileUTF8(Copy, false);
    if (!Journal.empty()) DeleteMailinglistJournal(Journal);
  }
  return Started;
}

// Adds the message to two files named after the current day: a ".lst" index with one line per
// message and a ".tmp" file with the full blocks. The number in a block is its line number in the
// index.
void CreateDigestFiles(std::string_view FileName, TUserSetting& User, std::string_view Domain) {
  try {
    const std::string Folder = GetListMailboxPath(Domain, User.Alias.View());
    const std::string Base = Folder + rtl::FormatDateTime("yyyymmdd", rtl::Now());
    const std::string Subject = DecodedValue(FileName, "Subject: ");
    const std::string From = DecodedValue(FileName, "From: ");
    const std::string ReplyTo = DecodedValue(FileName, "Reply-To: ");
    const std::string Date = MimeUnit::GetFileHeaderExtString(FileName, "Date: ");
    std::string Body;
    int Lines = 0;
    MimeUnit::GetBodyString(FileName, Body, 0, Lines);
    SystemUnit::CheckDir(Folder);
    // Covers the append, the reload and the count together. Otherwise two messages arriving at
    // once could read the same count and get the same number.
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlListServer, "MailingListUnit_Digest");
    // If the index line can't be written, no block is written either, which keeps the numbers of
    // both files in step.
    if (!SystemUnit::SaveStringToFile(Subject + " [" + From + "]\r\n", Base + ".lst", false, true)) return;
    const std::string Index = SystemUnit::LoadFileToString(Base + ".lst");
    // The line just added is counted too, so the day's third message finds three line feeds and
    // becomes "#3".
    int Count = 0;
    for (char Ch : Index)
      if (Ch == '\n') ++Count;
    std::string Block = "#" + std::to_string(Count) + "\r\nSubject: " + Subject + "\r\nFrom: " + From +
                        "\r\nDate: " + Date + "\r\n";
    if (!ReplyTo.empty()) Block += "Reply-To: " + ReplyTo + "\r\n";
    Block += "\r\n" + Body + "\r\n";
    SystemUnit::SaveStringToFile(Block, Base + ".tmp", false, true);
  } catch (const std::exception&) {
    // a digest file that cannot be written is skipped
  }
}

// ---- Journal ---------------------------------------------------------------------------------

void CreateMailingListJournal(TSMTPConnection& C, TUserSetting& FUser, std::string_view FS,
                              std::string_view DomainStr, std::string& JournalFile) {
  // Cleared first so that every early return leaves it empty. An empty name means a run without a
  // journal, which the update function and the thread both accept.
  JournalFile.clear();
  // The journal has its own message copy, apart from the run's, so the run can delete or replace
  // its file and a resume still has the message.
  const std::string Copy = CommandUnit::GetFileName(CommandUnit::IncomingPath + "_mailinglists/", ".tmp", false);
  if (!FileUnit::CopyFile(C.FileName.View(), Copy, false, false)) {
    CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM", "Unable to create Mailing List journal (move) " + Copy,
                       StructureUnit::ltDebug);
    return;
  }
  std::string Dedupe = C.DedupeObject ? C.DedupeObject->_Export() : std::string();
  auto E = [](std::string_view S) { return MimeUnit::URLEncode(S); };
  // Values are URL-encoded so that "&" or "=" inside one can't be taken for a separator. Two
  // positions matter: ParseMailingListJournal insists on "mailfile=" at the start, and
  // "processed=" has to stay last because UpdateMailinglistJournal simply appends to the end of
  // the file.
  const std::string Text = "mailfile=" + E(Copy) + "&from=" + E(C.From.View()) + "&fs=" + E(FS) +
                           "&domainstr=" + E(DomainStr) + "&recursecount=" + std::to_string(C.RecurseCount) +
                           "&useremail=" + E(AccountUnit::GetTrueEmail(FUser)) +
                           "&isspam=" + std::to_string(C.GetGlobalIsSpam() & 127) + "&msgid=" + E(C.MsgID.View()) +
                           "&dedupedata=" + E(Dedupe) + "&islocalip=" + std::to_string(C.IsLocalIP ? 1 : 0) +
                           "&processed=";
  // DeleteMailinglistJournal finds the message copy by cutting this extension off again, so the
  // two have to change together.
  const std::string Journal = Copy + ".journal";
  if (!SystemUnit::SaveStringToFile(Text, Journal)) {
    CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM", "Unable to create Mailing List journal " + Journal,
                       StructureUnit::ltDebug);
    // With no journal naming it, the copy would never be found again.
    FileUnit::DeleteFileUTF8(Copy, false);
    return;
  }
  JournalFile = Journal;
}

// Appends one delivered batch to the open "processed=" value. Each piece is encoded on its own, so
// the joined text still decodes as one value. A batch already ends in ";", so "a;b;" is stored as
// "a;b;;", and the thread skips the empty item when it reads the list back. An empty journal name
// counts as success.
bool UpdateMailinglistJournal(std::string_view JournalFile, std::string_view Email) {
  if (JournalFile.empty()) return true;
  return SystemUnit::SaveStringToFile(MimeUnit::URLEncode(std::string(Email) + ";"), JournalFile, false, true);
}

// The journal goes first. If the process ends between the two deletes, a stray message copy
// remains, but no journal that points to a missing message. A name without the ".journal" ending
// deletes only itself.
void DeleteMailinglistJournal(std::string_view JournalMailFile) {
  std::string Journal(JournalMailFile);
  FileUnit::DeleteFileUTF8(Journal, false);
  constexpr std::string_view Ext = ".journal";
  if (Journal.size() > Ext.size() && Journal.compare(Journal.size() - Ext.size(), Ext.size(), Ext) == 0)
    FileUnit::DeleteFileUTF8(Journal.substr(0, Journal.size() - Ext.size()), false);
}

// Returns true only when a mail file is named and the final "processed" field was reached, so a
// journal cut off while it was being created is refused. Unknown names and items without "=" are
// skipped, and a repeated name keeps its last value.
bool ParseMailingListJournal(std::string_view Text, TMailingListJournal& J) {
  J = TMailingListJournal{};
  if (Text.substr(0, 9) != "mailfile=") return false;
  bool Seen = false;
  std::size_t P = 0;
  // P may equal the size, which yields one empty item that is skipped. After the last item P is
  // one past the size and the loop ends.
  while (P <= Text.size()) {
    std::size_t E = Text.find('&', P);
    if (E == std::string_view::npos) E = Text.size();
    const std::string_view Item = Text.substr(P, E - P);
    P = E + 1;
    const std::size_t Eq = Item.find('=');
    if (Eq == std::string_view::npos) continue;
    const std::string_view Name = Item.substr(0, Eq);
    const std::string Value = MimeUnit::URLDecode(Item.substr(Eq + 1), true);
    auto Num = [&] { return static_cast<uint32_t>(Numbers::StrToNum(Value, true)); };
    if (Name == "mailfile") J.MailFile = Value;
    else if (Name == "from") J.From = Value;
    else if (Name == "fs") J.FS = Value;
    else if (Name == "domainstr") J.DomainStr = Value;
    else if (Name == "recursecount") J.RecurseCount = Num();
    else if (Name == "useremail") J.UserEmail = Value;
    else if (Name == "isspam") J.IsSpam = Num();
    else if (Name == "msgid") J.MsgID = Value;
    else if (Name == "dedupedata") J.DedupeData = Value;
    else if (Name == "islocalip") J.IsLocalIP = Num();
    else if (Name == "processed") {
      J.Processed = Value;
      Seen = true;
    }
  }
  return Seen && !J.MailFile.empty();
}

// Tells the owner that the list has more members than its limit. P may be null, as it is when the
// sending thread calls this.
void SendListMembersExceed(TUserSetting& Account, std::string_view DomainStr, TSMTPConnection* P) {
  const std::string Text = rtl::Format(std::string(lsMaxMembers), {ListAddress(Account, DomainStr), Account.MaxMembers});
  std::string From = CommandUnit::GetDaemonFromHeader(DomainStr);
  SMTPUnit::SendMsgProc(P, From, Account.OwnerAddress.View(), Text, Text, false, SMTPUnit::sstEmail, false);
}

}  // namespace MailingListUnit
