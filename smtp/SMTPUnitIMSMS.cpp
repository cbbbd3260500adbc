/*
 * Turns a mail in its spool file into one plain text and passes it on as an instant message or an
 * SMS. Both routes read the decoded headers and the body from the file named in the connection
 * record, so that file must exist until the text is built. The instant-message route returns the
 * service's answer and can delete the file; the SMS route reports failure only in the log and
 * leaves the file alone.
 */
#include "smtp/SMTPUnitIMSMS.h"

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "messaging/IMRoomUnit.h"
#include "messaging/IMUnitArchive.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

using StructureUnit::MailServer;

namespace {

// Item is the field name with its colon and blank, as in "From: ". The value is read from the
// spool file on each call and its MIME words are decoded.
std::string Header(TSMTPConnection& C, std::string_view Item) {
  return MimeUnit::DecodeMIMELine(MimeUnit::GetFileHeaderExtString(C.FileName.View(), Item));
}

std::string PlainBody(TSMTPConnection& C) {
  std::string Body;
  int Lines = 0;
  MimeUnit::GetBodyString(C.FileName.View(), Body, MaxIMBodyBytes, Lines, {}, nullptr, 0, true, false, nullptr,
                          false, true);
  // The limit is already passed to the walk above; checking again makes it hold whatever the walk
  // returned, and without splitting a character.
  if (Body.size() > static_cast<std::size_t>(MaxIMBodyBytes)) Body = CutUTF8(Body, MaxIMBodyBytes);
  return Body;
}

/// A message that did not come from outside: its sender authenticated, or
/// the server composed it (no client address).
bool IsTrustedMessage(const TSMTPConnection& C) { return C.Auth || C.RemoteAddress.Length() == 0; }

}  // namespace

// Text[MaxBytes], the first byte left out, tells whether the cut falls inside a character. For
// "aé" (61 C3 A9) and a limit of 2 that byte is A9; one step back finds C3, whose two bytes would
// end at 3, so only "a" is kept.
std::string CutUTF8(std::string_view Text, std::size_t MaxBytes) {
  if (Text.size() <= MaxBytes) return std::string(Text);
  std::size_t End = MaxBytes;
  // Step back over continuation bytes to the start of the cut sequence; it
  // is kept only when it ends at or before the limit.
  std::size_t Start = End;
  while (Start > 0 && (static_cast<unsigned char>(Text[Start]) & 0xC0) == 0x80 && End - Start < 4) --Start;
  const unsigned char Lead = static_cast<unsigned char>(Text[Start]);
  // If no lead byte was found, the bytes are ASCII or not valid UTF-8, and the cut stays at
  // MaxBytes.
  if (Lead >= 0xC0) {
    const std::size_t Len = Lead >= 0xF0 ? 4 : Lead >= 0xE0 ? 3 : 2;
    if (Start + Len > End) End = Start;
  }
  return std::string(Text.substr(0, End));
}

std::string FormatEmailAsIMSender(std::string_view Email) {
  const std::string JID = IMRoomUnit::GetEmailServiceJID();
  std::string R(Email);
  if (JID.empty()) return R;
  // The "@" signs are replaced before the identity is added, or its own "@" would be changed too.
  // With identity "s", "Ann <a@b>" becomes "Ann <a%b@s>".
  for (char& c : R)
    if (c == '@') c = '%';
  const std::size_t Gt = R.find('>');
  R.insert(Gt == std::string::npos ? R.size() : Gt, "@" + JID);
  return R;
}

bool DoSendIMFromEmail(TSMTPConnection& SMTPConnection, std::string& FTo, std::string_view FFrom, bool DeleteFile) {
  TSMTPConnection& C = SMTPConnection;
  if (MailServer.IMDisabled) return false;
  const std::string Target = StructureUnit::GetMainAlias(FTo);
  std::string Shown = FFrom.empty() ? Header(C, "From: ") : std::string(FFrom);
  // A sender with "<" keeps its display name; a bare one is reduced to its validated address.
  if (Shown.find('<') == std::string::npos) Shown = MimeUnit::ValidateEmail(Shown);
  const std::string Subject = Header(C, "Subject: ");
  const std::string SubjectLine = Subject.empty() ? std::string() : "Subject: " + Subject + "\r\n";
  const std::string Body = PlainBody(C);

  // Stays empty until a "from" parameter is accepted; empty later means that the sender has to be
  // derived from the mail itself.
  std::string Sending;
  if (const std::size_t Q = Target.find('?'); Q != std::string::npos) {
    const std::string From = MimeUnit::GetURIValueString("from", std::string_view(Target).substr(Q + 1), '&');
    if (!From.empty() && IsTrustedMessage(C))
      Sending = MimeUnit::ValidateEmail(From);
    else if (!From.empty())
      CommandUnit::DoLog(CommandUnit::ltSMTP, C.RemoteAddress.View(),
                         "Instant message sender from the target ignored (" + Target + ")", StructureUnit::ltSummary);
  }
  // Sending is taken from Shown before Shown becomes a "From: " line. That line brings its own
  // line end, so an empty line follows it; with an accepted "from" the body starts on the line
  // right after the sender.
  if (Sending.empty()) {
    Sending = FormatEmailAsIMSender(Shown);
    Shown = "From: " + Shown + "\r\n";
  }
  const std::string Text = rtl::Trim(SubjectLine + Shown + "\r\n" + Body);
  const bool Result = IMUnit::SendIMServerMessage(Sending, Target, {}, Text, {}, {}, {});
  // Subject, sender and body have been read by now, so the file can go. It goes even when the
  // service refused the message, so a caller that passes DeleteFile cannot retry from it.
  if (DeleteFile) FileUnit::DeleteFileUTF8(C.FileName.View(), true);
  return Result;
}

void DoSendSMSFromEmail(TSMTPConnection& SMTPConnection, std::string_view FTo) {
  TSMTPConnection& C = SMTPConnection;
  if (!MailServer.SMSGatewayActive) {
    CommandUnit::DoLog(CommandUnit::ltSMS, "SYSTEM", "SMS gateway not active, message to " + std::string(FTo) +
                                                         " not sent", StructureUnit::ltSummary);
    return;
  }
  std::string Number = MimeUnit::ExtractAlias(MimeUnit::ValidateEmail(FTo, true));
  // Takes off the four characters of "sms:", so "sms:123" leaves "123".
  if (IsSMSURL(Number)) Number.erase(0, 4);
  // The body comes out of the MIME walk as UTF-8 already.
  const std::string Text = CutUTF8(rtl::Trim(Header(C, "Subject: ") + "\r\n" + PlainBody(C)), MaxSMSTextBytes);
  const std::string AuthUser = C.Auth ? C.LocalUserEmail.Str() : std::string();
  std::string Address, Name;
  MimeUnit::ParseEmailComponents(Header(C, "To: "), Address, Name, true);
  const std::string MsgID = MimeUnit::GetFileHeaderExtString(C.FileName.View(), "Message-Id: ");
  // The name passed last is the display name from the To header, and AuthUser is empty for a
  // session that did not authenticate.
  if (!CommandUnit::SendSMSHTTPMessage(Number, Text, C.From.View(), AuthUser, MsgID, Name))
    CommandUnit::DoLog(CommandUnit::ltSMS, "SYSTEM", "SMS to " + Number + " could not be handed to the gateway",
                       StructureUnit::ltSummary);
}

}  // namespace SMTPUnit
