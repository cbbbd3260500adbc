/*
 * Delivers a received text by building one message file first and then trying destinations in a
 * fixed order, each only while the text is still undelivered. All attempts share the same
 * connection, so they work on the same message file, headers and dedupe object, and a header
 * changed for one attempt is still there for the next. A text counts as handled once it is
 * delivered or copied to the failed folder. The message file is deleted at the end in either case,
 * so that copy has to be made before the cleanup.
 */
#include "messaging/SMSGatewayReceive.h"

#include <cctype>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "filters/ContentFilterUnit.h"
#include "messaging/IMRoomUnit.h"
#include "messaging/SMSGatewayQueue.h"
#include "messaging/SMSGatewayThread.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitCopies.h"
#include "smtp/SMTPUnitDuplicates.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitIMSMS.h"
#include "smtp/SMTPUnitLocal.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMSGateway {

using StructureUnit::MailServer;

std::string SMSContentAddress(std::string_view Text) {
  const std::size_t First = Text.find('#');
  if (First == std::string_view::npos) return {};
  const std::size_t Next = Text.find('#', First + 1);
  // With a single "#" the count is npos and the rest of the text is taken. "Hi # bob # lunch" has
  // its signs at 3 and 9, so five characters are cut and trimmed to "bob". "##" gives an empty
  // string, which SendMail refuses.
  return rtl::Trim(Text.substr(First + 1, Next == std::string_view::npos ? std::string_view::npos : Next - First - 1));
}

// Builds "Display <address>". With the format "%s@sms" and the number "+12 34" the space is
// dropped from the address only, giving "+12 34 <+1234@sms>". An empty Name makes the number the
// display text.
std::string TSMSGateway::CreateFromHeader(std::string_view Number, std::string_view Name) const {
  const std::string Format(Settings.FromRewrite.View());
  std::string Num;
  // The originator comes from the network (an alphanumeric sender is any
  // text): only characters of an address's local part (and "@" when the
  // format brings no domain) go into the address.
  for (char c : Format.find('@') != std::string::npos ? Number.substr(0, Number.find('@')) : Number)
    if (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("+-._@").find(c) != std::string_view::npos)
      Num += c;
  // The format's "%s" stands for the number; nothing else in it is read.
  std::string Address;
  for (std::size_t i = 0; i < Format.size(); ++i) {
    // The bounds test lets a "%" at the very end, like one before any other letter, be copied
    // literally. A format with "%s" twice gets the number twice.
    if (Format[i] == '%' && i + 1 < Format.size() && Format[i + 1] == 's') {
      Address += Num;
      ++i;
    } else {
      Address += Format[i];
    }
  }
  std::string Display = SMTPUnit::HeaderSafeText(Name.empty() ? Number : Name);
  // These characters have a meaning in an address header, so a display text with one of them must
  // be quoted. Inner quotes and backslashes are dropped, not escaped, so they cannot end the
  // quoted part early.
  if (Display.find_first_of("()<>[]:;@,.\"\\") != std::string::npos) {
    std::string Quoted = "\"";
    for (char c : Display)
      if (c != '"' && c != '\\') Quoted += c;
    Display = Quoted + "\"";
  }
  return rtl::Trim(Display + " <" + SMTPUnit::HeaderSafeText(Address) + ">");
}

namespace {

/// The message of one received text on its way to a mailbox.
struct TReceived {
  TSMSGateway& G;
  SMTPUnit::TSMTPConnection& C;
  // The number as the gateway reported it. Logs and instant messages keep using it even when a
  // reply pair puts another form into "From: ".
  std::string Number;

  // Keyed by the account's primary address, so two aliases of one account count as the same
  // recipient.
  bool IsAlreadySent(const StructureUnit::TUserSetting& User) {
    if (!MailServer.DeliverEmailOnce || !C.DedupeObject) return false;
    return C.DedupeObject->AlreadySent(AccountUnit::GetPrimaryEmail(User));
  }

  // True means the search for a destination can end, which includes an account that already has
  // this message. False lets ProcessMessage try the next destination.
  bool SendMail(const std::string& Email) {
    if (Email.empty()) return false;
    StructureUnit::TUserSetting User{};
    if (!AccountUnit::GetLocalAccount(Email, User, true)) {
      const std::string Domain = MimeUnit::ExtractDomain(Email);
      const std::string JID = IMRoomUnit::GetEmailServiceJID();
      std::string Local = MimeUnit::ExtractAlias(Email);
      if (JID.empty() || !rtl::SameText(Domain, JID) || Local.find('%') == std::string::npos) return false;
      // The account's own "@" travels as "%" inside the service address: the local part "ann%site"
      // stands for the account ann at site.
      for (char& c : Local)
        if (c == '%') c = '@';
      StructureUnit::TUserSetting IMUser{};
      if (!AccountUnit::GetLocalAccount(Local, IMUser, true)) return false;
      if (IsAlreadySent(IMUser)) return true;
      return SMTPUnit::DoSendIMFromEmail(C, Local, Number, false);
    }
    if (!SMTPUnit::CheckForwardLimits(C, User, Email)) return false;
    // The message was created with an empty recipient, so each mailbox attempt writes its own. The
    // limits are checked first, so a refusal leaves the header alone.
    SMTPUnit::ChangeHeader(C, "To: ", Email, true, true);
    if (IsAlreadySent(User)) return true;
    C.Recipient = Email;
    C.Recipients = 1;
    C.CurrentRecipient = 0;
    std::string Recipient = Email;
    return SMTPUnit::HandleLocalMail(C, User, Recipient, -1);
  }

  std::string AdministratorAddress() {
    const std::string Domain = DomainUnit::MailServerDomain(0);
    std::string Admin = DomainUnit::GetDomainAdmin(Domain);
    if (Admin.empty()) return {};
    if (Admin.find('@') == std::string::npos) Admin += "@" + Domain;
    StructureUnit::TUserSetting User{};
    // A local administrator is addressed by the main alias, whatever alias the domain setting
    // names. An outside address is returned as it stands, and an empty setting gives an empty
    // result that SendMail refuses.
    if (AccountUnit::GetLocalAccount(Admin, User, true))
      return StructureUnit::GetMainAlias(User.Alias.View()) + "@" + MimeUnit::ExtractDomain(Admin);
    return Admin;
  }

  /// Keeps the message file where an operator finds it. True when kept.
  bool KeepFailed() {
    if (SMSPath.Empty()) {
      SMSLog("Received message from " + Number + " could not be delivered nor kept (no queue folder)", &G.Settings, 0);
      return false;
    }
    const std::string Dir = std::string(SMSPath.View()) + std::string(SMSFailedFolder);
    CommandUnit::CheckDirWithUpdate(Dir);
    const std::string Name = CommandUnit::GetFileName(Dir, ".eml", false);
    // A copy, because ProcessMessage deletes the connection's own file afterwards.
    if (!FileUnit::CopyFile(C.FileName.View(), Name, true, false, false)) {
      SMSLog("Received message from " + Number + " could not be delivered nor kept", &G.Settings, 0);
      return false;
    }
    SMSLog("Received message from " + Number + " could not be delivered, kept as " + Name, &G.Settings, 0);
    return true;
  }
};

}  // namespace

// False is returned only when the text was neither delivered nor kept.
bool TSMSGateway::ProcessMessage(std::string_view Data, std::string_view Number) {
  auto C = SMTPUnit::NewSMTPConnection();
  SMSGSMToEmail(*C, CreateFromHeader(Number, {}), {}, Data, {}, MailServer.SMSSubjectPrefix.View());
  C->DedupeObject = new SMTPUnit::TDedupeObject();
  TReceived R{*this, *C, std::string(Number)};
  bool Delivered = false, Kept = true;
  try {
    if (MailServer.SMSDeliverContent && Data.find('#') != std::string_view::npos)
      Delivered = R.SendMail(SMSContentAddress(Data));
    if (!Delivered && MailServer.SMSReplyMessage) {
      std::string StoredNumber(Number), StoredName;
      bool Collision = false;
      // An empty sender asks for a lookup. StoredNumber goes in as the reported number and may
      // come back in the form the user once typed.
      const std::string Address = SMSProcessSenderReply(Settings.ID.View(), StoredNumber, StoredName, {}, &Collision);
      if (!Address.empty() && (StoredNumber != Number || !StoredName.empty()))
        SMTPUnit::ChangeHeader(
            *C, "From: ", MimeUnit::EncodeRecipientHeader(CreateFromHeader(StoredNumber, StoredName)), true, true);
      // On a collision Address is empty, so the next SendMail fails and the marked message goes on
      // to the rules or the administrator.
      if (Collision) SMTPUnit::AddHeader(*C, SMSCollisionHeader, "1", true);
      Delivered = R.SendMail(Address);
    }
    if (!Delivered) {
      const std::string Rules = CommandUnit::ConfigPath + std::string(SMSRulesFileName);
      if (FileUnit::GetFileSize(Rules, false) > 0) {
        bool OK = false, Any = false;
        ContentFilterUnit::CustomContentFilter(*C, Rules, &OK, nullptr, &Any);
        // The rules decide what they match; a message none of them takes
        // goes on to the administrator rather than nowhere.
        Delivered = OK && Any;
      }
    }
    if (!Delivered) Delivered = R.SendMail(R.AdministratorAddress());
    if (!Delivered) Kept = R.KeepFailed();
  } catch (const std::exception& E) {
    SMSLog(std::string("Received message from ") + std::string(Number) + ": " + E.what(), &Settings, 0);
    // A step that throws leaves Delivered false, so the text is kept here and later destinations
    // are not tried.
    Kept = !Delivered && R.KeepFailed();
  }
  FileUnit::DeleteFileUTF8(C->FileName.View(), false);
  SMTPUnit::TDedupeObject::Release(C->DedupeObject);
  // Comes last because the two calls before it still take the file name and dedupe object from the
  // connection.
  SMTPUnit::ResetData(*C, true, true);
  return Delivered || Kept;
}

}  // namespace SMSGateway
