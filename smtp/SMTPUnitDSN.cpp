/*
 * Builds delivery status notices about a message from its connection record and mails them back to
 * its sender. `DSNSend` settles who gets the notice, writes its header and readable text to a
 * temporary message file, and hands the open file to `AddMessageDelivery`, which adds the
 * machine-readable part and the reported header and closes it. The finished file goes out through
 * a fresh record with an empty return path, then is deleted. Write errors gather in the shared
 * `rtl::InOutRes`, so each stage must read it before clearing it. Two separate helpers save
 * recipient data beside a file and remove attachments from a message.
 */
#include "smtp/SMTPUnitDSN.h"

#include <cctype>
#include <fstream>
#include <memory>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/MimeUnitBlocks.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "filters/AntiVirusUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitCompose.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitRecord.h"
#include "smtp/SPFSRSUnit.h"

namespace SMTPUnit {

namespace {

using StructureUnit::MailServer;

// N counts bytes, not characters; shorter text comes back whole.
std::string Cut(std::string_view S, std::size_t N = 255) { return std::string(S.substr(0, std::min(S.size(), N))); }

std::string HostName() { return HeaderSafeText(StructureUnit::GetMainAlias(MailServer.Name.View())); }

std::string Formatted(std::string_view Format, std::string_view Arg) {
  return StringUnit::SafeFormat(Format, {std::string(Arg)});
}

/// A line of the notice's body: a leading "." is doubled, as in every
/// message file the engine writes.
void Line(rtl::TTextRec& F, std::string_view Text) {
  FileUnit::SafeWriteln(F, Text.starts_with(".") ? "." + std::string(Text) : std::string(Text));
}

/// The RFC 822 date of the message file's time, else of now.
std::string FileDate(std::string_view FileName) {
  // An age of -1, or one that does not convert, falls back to the present time, so the notice's
  // date fields are not left blank.
  rtl::TDateTime DT = 0;
  const int32_t Age = FileUnit::FileAgeUTF8(FileName, false);
  if (Age == -1 || !rtl::FileDateToDateTime(Age, DT)) return MimeUnit::GetCurrentRFC822Date();
  return MimeUnit::GetRFC822DateTime(DT);
}

/// The addresses of a ";"-list, bare and line-safe, at most
/// `DSNMaxRecipients`.
std::vector<std::string> AddressList(std::string_view Recipients) {
  std::vector<std::string> Out;
  std::size_t Pos = 0;
  // The `<=` lets an empty list run once; its item is dropped below if it comes out empty. For
  // "a;b" the items start at 0 and 2, then Pos becomes 4, past the size of 3, and the loop ends.
  // The limit counts addresses kept, not items read, and duplicates are kept.
  while (Pos <= Recipients.size() && static_cast<int>(Out.size()) < DSNMaxRecipients) {
    std::size_t End = Recipients.find(';', Pos);
    if (End == std::string_view::npos) End = Recipients.size();
    std::string A = HeaderSafeText(MimeUnit::ValidateEmail(rtl::Trim(Recipients.substr(Pos, End - Pos)), true));
    A = Cut(rtl::Trim(A));
    if (!A.empty()) Out.push_back(std::move(A));
    Pos = End + 1;
  }
  return Out;
}

/// The characters other than letters and digits that a boundary may hold
/// (RFC 2046; the blank is left out).
constexpr std::string_view BoundaryPunctuation = "'()+_,-./:=?";

/// The boundary of a notice: the time as a DOS file date, the reported
/// message's file name up to its first ".", a random part (so that no text
/// of the reported message can know it) and the host name, in the
/// characters a boundary may hold, at most 70 of them.
std::string NoticeBoundary(std::string_view MessageFile) {
  // Without a "/" `rfind` gives npos, and adding 1 wraps to 0, so the whole text is taken.
  // "/spool/ab12.tmp" leaves "ab12" after the next line.
  std::string Name(MessageFile.substr(MessageFile.rfind('/') + 1));
  Name = Name.substr(0, Name.find('.'));
  std::string B = std::to_string(rtl::DateTimeToFileDate(rtl::Now())) + Name + ".";
  for (int I = 0; I < 12; ++I) B += MimeUnit::RandomAlphaNumber();
  // The host name stands last, so it is the first part lost when the text is cut to 70.
  B += "=" + HostName();
  std::string Out;
  for (const char C : B)
    if (std::isalnum(static_cast<unsigned char>(C)) || BoundaryPunctuation.find(C) != std::string_view::npos)
      Out += C;
  return Cut(Out, 70);
}

/// Whole header lines of the message file, at most `DSNHeaderBytes` of
/// them (each counted with a CR LF); the body is never read. A line ends
/// at CR LF, LF or CR; a line is taken whole or not at all.
std::vector<std::string> ReportedHeader(std::string_view FileName) {
  std::vector<std::string> Lines;
  std::ifstream In(std::string(FileName), std::ios::binary);
  if (!In) return Lines;
  // No line that fits can end later than this: its bytes in the file are
  // at most the bytes counted for it.
  std::string Buf(DSNHeaderBytes + 2, '\0');
  // A file shorter than the buffer puts the stream in a failed state, which is expected here;
  // `gcount` still tells how many bytes arrived.
  In.read(Buf.data(), static_cast<std::streamsize>(Buf.size()));
  const std::size_t Got = static_cast<std::size_t>(In.gcount());
  // A file of exactly the buffer's size counts as not ended, so an unfinished last line is dropped
  // rather than risk a partial one.
  const bool AtEnd = Got < Buf.size();
  Buf.resize(Got);
  std::size_t Bytes = 0;
  for (std::size_t Pos = 0; Pos < Got;) {
    const std::size_t End = Buf.find_first_of("\r\n", Pos);
    if (End == std::string::npos && !AtEnd) break;  // goes on past what was read
    const std::size_t Stop = End == std::string::npos ? Got : End;
    // A line of no length is the blank line that ends the header. Otherwise the line must fit with
    // its CR LF: "To: a" costs 5 + 2 bytes, so with 6 left the reading stops.
    if (Stop == Pos || Bytes + (Stop - Pos) + 2 > DSNHeaderBytes) break;
    Lines.push_back(Buf.substr(Pos, Stop - Pos));
    Bytes += Stop - Pos + 2;
    Pos = Stop;
    // Steps over one line end only, CR LF counting as one. A second line end straight after it is
    // then seen as the blank line.
    if (Pos < Got && Buf[Pos] == '\r') ++Pos;
    if (Pos < Got && Buf[Pos] == '\n') ++Pos;
  }
  return Lines;
}

// Must stay in step with `StatusOf`: "delivered" and "relayed" go with class 2 (success),
// "delayed" with class 4 (temporary) and "failed" with class 5 (permanent). A new type falls to
// "failed" in both until it is given a case.
std::string_view ActionOf(TDSNType T) {
  switch (T) {
    case dsntDelivered: return "delivered";
    case dsntRelayed: return "relayed";
    case dsntSMSRetry: return "delayed";
    default: return "failed";
  }
}

std::string_view StatusOf(TDSNType T) {
  switch (T) {
    case dsntDelivered:
    case dsntRelayed: return "2.0.0";
    case dsntSMSRetry: return "4.0.0";
    default: return "5.0.0";
  }
}

bool IsLocalDomainOf(std::string_view Address) {
  std::string D = rtl::LowerCase(MimeUnit::ExtractDomain(Address));
  return !D.empty() && DomainUnit::IsLocalDomain(D, false);
}

}  // namespace

// Returns the bare address a notice may go to, or an empty text when none should be sent. An
// ordinary sender address passes through after validation; a rewritten return path of a local
// domain is first turned back into the address behind it. Return paths of other domains stay as
// they are, since the check uses this server's own key.
std::string DSNRecipient(std::string_view Sender) {
  std::string Address = MimeUnit::ValidateEmail(Cut(Sender), true);
  if (SPFSRSUnit::SRS_IsReturnPath(Address) && IsLocalDomainOf(Address)) {
    // Our own rewriting: the hash and the age must verify before the
    // address behind it gets anything.
    const std::string Key = MailServer.SRSKey.Str();
    std::string Back;
    if (!SPFSRSUnit::SRS_CheckedBounceReturnPath(Key, Address, false, rtl::Now(), Back)) return {};
    Back = MimeUnit::ValidateEmail(Back, true);
    // The address behind may itself be a local rewriting, so one more layer is undone under the
    // same check. Deeper layers are not followed.
    if (SPFSRSUnit::SRS_IsReturnPath(Back) && IsLocalDomainOf(Back)) {
      // `Back` is also the output argument, so the input is copied to keep the call from reading
      // what it is overwriting.
      const std::string Inner = Back;
      if (!SPFSRSUnit::SRS_CheckedBounceReturnPath(Key, Inner, false, rtl::Now(), Back)) return {};
      Back = MimeUnit::ValidateEmail(Back, true);
    }
    Address = Back;
  }
  // An address without a part before the "@" has no mailbox to write to.
  if (MimeUnit::ExtractAlias(Address).empty()) return {};
  return Address;
}

// Writes the delivery-status part and the reported header, then closes F, so the caller must not
// write to it afterwards. `FBodyBoundary` is the delimiter line with its leading "--" already on
// it, and `Dummy` is the remote host, empty for none. The error state is cleared on entry, so the
// caller has to save earlier errors first. True means that no write and not the closing failed.
bool AddMessageDelivery(TSMTPConnection& SMTPConnection, rtl::TTextRec& F, std::string_view FBodyBoundary,
                        std::string_view Dummy, std::string_view, TDSNType DSNType, std::string_view Recipients) {
  const auto Field = [&](const std::string& Text) { Line(F, FoldHeaderLine(Text)); };
  rtl::InOutRes = 0;
  Line(F, FBodyBoundary);
  Line(F, "Content-Type: message/delivery-status");
  Line(F, "");
  Field("Reporting-MTA: dns; " + HostName());
  const std::string EnvId = HeaderSafeText(SMTPConnection.ENVID.View());
  if (!EnvId.empty()) Field("Original-Envelope-Id: " + EnvId);
  const std::string Arrival = FileDate(SMTPConnection.FileName.View());
  Field("Arrival-Date: " + Arrival);
  const std::string RemoteMTA = HeaderSafeText(Dummy);
  const std::string Now = MimeUnit::GetCurrentRFC822Date();
  for (const std::string& R : AddressList(Recipients)) {
    // The blank line separates the groups of fields: the first ends the fields about the whole
    // message, each later one starts the next recipient.
    Line(F, "");
    Field("Final-Recipient: rfc822; " + R);
    Field("Action: " + std::string(ActionOf(DSNType)));
    Field("Status: " + std::string(StatusOf(DSNType)));
    if (!RemoteMTA.empty()) Field("Remote-MTA: dns; " + RemoteMTA);
    if (DSNType == dsntFatal)
      Field("Diagnostic-Code: smtp; 554 5.0.0 " + HeaderSafeText(Formatted(stCouldNotConnectHost, RemoteMTA)));
    if (DSNType == dsntFatal || DSNType == dsntSMSRetry) Field("Last-Attempt-Date: " + Now);
  }
  Line(F, "");
  Line(F, FBodyBoundary);
  Line(F, "Content-Type: text/rfc822-headers");
  Line(F, "");
  // The lines as they stand in the message file (which is already in the
  // form a message file keeps), cut at whole lines.
  for (const std::string& L : ReportedHeader(SMTPConnection.FileName.View())) FileUnit::SafeWriteln(F, L);
  Line(F, "");
  Line(F, std::string(FBodyBoundary) + "--");
  // The result is taken before the state is cleared for closing. Closing is checked on its own
  // because buffered data may reach the disk only then, so a full disk can first show up here.
  bool Ok = rtl::InOutRes == 0;
  rtl::InOutRes = 0;
  rtl::CloseFile(F);
  Ok = Ok && rtl::InOutRes == 0;
  rtl::InOutRes = 0;
  return Ok;
}

void DSNSend(TSMTPConnection& SMTPConnection, TDSNType DSNType, std::string_view Recipients, std::string_view Host) {
  const std::string To = DSNRecipient(SMTPConnection.From.View());
  const std::vector<std::string> List = AddressList(Recipients);
  // Decided before the temporary file is made, so giving up here leaves nothing to delete.
  if (To.empty() || List.empty()) return;
  const std::string FileName = CommandUnit::GetMailserverTempFileName(".tmp", true);
  rtl::TTextRec F;
  if (!CreateMessageFile(F, FileName)) return;

  const std::string SafeHost = Cut(HeaderSafeText(Host));
  const std::string MessageFile = SMTPConnection.FileName.Str();
  // This identifier comes from the reported message's header and goes into the notice's header;
  // `EnvId` below comes from the record and goes into the readable text.
  const std::string EnvelopeId =
      Cut(HeaderSafeText(MimeUnit::GetFileHeaderExtString(MessageFile, "Original-Envelope-Id: ")));
  const std::string Warning = std::to_string(MailServer.Config.Delivery.UndeliverableWarning);
  std::string Subject;
  switch (DSNType) {
    case dsntDelivered: Subject = stDeliveryNotification; break;
    case dsntRelayed: Subject = stRelayed; break;
    case dsntSMSRetry: Subject = Formatted(stCouldNotSend, Warning); break;
    default: Subject = std::string(stReturnedMail) + Formatted(stCouldNotConnectHost, SafeHost); break;
  }
  const std::string Boundary = NoticeBoundary(MessageFile);
  const std::string Delimiter = "--" + Boundary;

  rtl::InOutRes = 0;
  WriteHeader(F, CommandUnit::GetDaemonFromHeader(DomainUnit::MailServerDomain(0)), To, HeaderSafeText(Subject),
              SMTPConnection.ClientSocket, false, false, false, {});
  if (!EnvelopeId.empty()) FileUnit::SafeWriteln(F, FoldHeaderLine("Original-Envelope-Id: " + EnvelopeId));
  FileUnit::SafeWriteln(F, "MIME-Version: 1.0");
  FileUnit::SafeWriteln(F, "Content-Type: multipart/report; report-type=delivery-status;");
  // The quotes are required, because the boundary contains "=", which a bare parameter value may
  // not hold.
  FileUnit::SafeWriteln(F, "\tboundary=\"" + Boundary + "\"");
  Line(F, "");
  Line(F, Delimiter);
  Line(F, "Content-Type: text/plain; charset=\"utf-8\"");
  Line(F, "Content-Transfer-Encoding: 8bit");
  Line(F, "");

  // Cleaning to a single safe line comes first, so the test for a leading "." sees the text as it
  // will be written.
  const auto Text = [&](const std::string& S) { Line(F, HeaderSafeText(S)); };
  Text(Formatted(stOriginalMessageAt, FileDate(MessageFile)));
  Line(F, "");
  const std::string EnvId = HeaderSafeText(SMTPConnection.ENVID.View());
  const std::string IdText = EnvId.empty() ? std::string() : Formatted(stDeliveryID, EnvId);
  switch (DSNType) {
    case dsntDelivered: Text(Formatted(stDeliveryTo, IdText)); break;
    case dsntRelayed: Text(StringUnit::SafeFormat(stRelayedTo, {IdText, SafeHost})); break;
    case dsntSMSRetry:
      for (const std::string_view L : {stWarnLine, stWarnLineA, stWarnLineB, stWarnLine}) Text(std::string(L));
      Line(F, "");
      Text(Formatted(stWarningOnlyA, Warning));
      // Minutes become hours; dividing by 60.0 keeps the fraction for rounding, so 100 minutes
      // give 1.67 and print as 2.
      Text(Formatted(stWarningOnlyB, std::to_string(rtl::Round(MailServer.SMSExpireMins / 60.0))));
      Line(F, "");
      break;
    default:
      Text("554 " + Formatted(stCouldNotConnectHost, SafeHost));
      Line(F, "");
      break;
  }
  for (const std::string& A : List) Line(F, A);
  Line(F, "");
  if (DSNType == dsntRelayed) Text(std::string(stRelayedText));
  Line(F, "");
  // Just these two types name the remote host; for the others an empty text makes
  // `AddMessageDelivery` leave out Remote-MTA.
  const bool Remote = DSNType == dsntRelayed || DSNType == dsntFatal;
  bool Ok = rtl::InOutRes == 0;
  rtl::InOutRes = 0;
  // `Ok` stands after the call on purpose: put first, an earlier write error would skip the call
  // and F would stay open.
  Ok = AddMessageDelivery(SMTPConnection, F, Delimiter, Remote ? SafeHost : std::string(), FileName, DSNType,
                          Recipients) &&
       Ok;
  if (Ok) {
    std::unique_ptr<TSMTPConnection> New = NewSMTPConnection();
    // The empty return path keeps a notice that cannot be delivered from causing another notice.
    New->From.Assign("<>");
    New->FileName.Assign(FileName);
    New->MsgID.Assign(Cut(GetMsgID(), 31));
    DoSendMail(*New, To, true, false, false);
    ResetData(*New, true, true);
  } else {
    CommandUnit::DoLog(CommandUnit::ltSMTP, SMTPConnection.RemoteAddress.View(),
                       "Delivery status notice to %s not sent: its file could not be written", {To},
                       StructureUnit::ltDebug);
  }
  // Runs whether or not the notice was sent, and only after `DoSendMail` has returned, since the
  // record refers to this file by name.
  FileUnit::DeleteFileUTF8(FileName, false);
}

// Saves two lines, the recipient count and the recipient text, next to FName. The extension is
// appended, not replaced: "x.tmp" gives "x.tmp.dat". A failed save is not reported to the caller.
void SetTransIDRecipients(TSMTPConnection& SMTPConnection, std::string_view FName) {
  const std::string Text =
      std::to_string(unsigned{SMTPConnection.Recipients}) + "\r\n" + SMTPConnection.Recipient + "\r\n";
  try {
    SystemUnit::SaveStringToFile(Text, std::string(FName) + ".dat");
  } catch (...) {
    // a file that cannot be written is skipped
  }
}

// With a list in `Att` that list is worked on as given. With null, a list of one entry is built
// that points at the record's own message file and asks for removal. Only an empty `Attachment`
// without content-id matching sets the third argument of `RemoveAttachments`.
bool StripAllAttachments(TSMTPConnection& SMTPConnection, ObjectCollection::TObjectCollection* Att,
                         std::string_view Attachment, std::string_view RenameAttach, std::string* sOldFile,
                         bool MatchContentId) {
  ObjectCollection::TObjectCollection Own;
  std::unique_ptr<AntiVirusUnit::TAttachmentObject> One;
  if (!Att) {
    One = std::make_unique<AntiVirusUnit::TAttachmentObject>();
    One->AttachmentName = Cut(Attachment);
    One->AttachmentFile = SMTPConnection.FileName.Str();
    One->MailFile.Assign(SMTPConnection.FileName.View());
    One->ActionType = AntiVirusUnit::vtRemove;
    // The list gets a plain pointer while `One` keeps ownership, so `One` must outlive the call
    // below.
    Own.Add(One.get());
    Att = &Own;
  }
  return AntiVirusUnit::RemoveAttachments(Att, true, Attachment.empty() && !MatchContentId, Cut(RenameAttach),
                                          sOldFile, MatchContentId);
}

}  // namespace SMTPUnit
