// SMSGateway: short messages as mail files of the delivery engine (for the
// rules, archiving and delivery reports).
#include <string>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "messaging/SMSGatewayQueue.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/MailQueueUnit.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMSGateway {

using StructureUnit::MailServer;

bool SMSGSMToEmail(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view FFrom, std::string_view To_,
                   std::string_view Text, std::string_view MsgID, std::string_view SubjectPrefix) {
  // The message is written as UTF-8 text: the octets of an 8-bit message
  // that are not UTF-8 (a Latin-1 text, say) are read in the system code
  // page rather than left for the reader to show as U+FFFD.
  std::string Converted(Text);
  StringUnit::UTF8OrAnsiProc(Converted);
  const std::string_view Data = Converted;
  SMTPUnit::ResetData(SMTPConnection, false, true);
  SMTPConnection.FileName = CommandUnit::GetMailserverTempFileName(".tmp", false);
  std::string From, Name, To;
  MimeUnit::ParseEmailComponents(FFrom, From, Name);
  MimeUnit::ParseEmailComponents(To_, To, Name);
  SMTPConnection.From = MimeUnit::ValidateEmail(From);
  SMTPConnection.Recipient = To;
  SMTPConnection.Recipients = 1;
  SMTPConnection.Attributes.assign(1, SMTPUnit::TSMTPAttribute{});

  const size_t Eol = Data.find_first_of("\r\n");
  const std::string Subject =
      rtl::Trim(std::string(SubjectPrefix) + " " + std::string(Data.substr(0, Eol == std::string_view::npos ? Data.size() : Eol)));
  rtl::TTextRec F;
  FileUnit::AssignTextUTF8(F, SMTPConnection.FileName.View(), true);
  rtl::InOutRes = 0;
  FileUnit::RewriteTextUTF8(F, true);
  if (rtl::InOutRes != 0) {
    rtl::InOutRes = 0;
    return true;
  }
  SMTPUnit::WriteHeader(F, FFrom, To_, SMTPUnit::HeaderSafeText(Subject), nullptr, false, true, true, {});
  if (!MsgID.empty()) FileUnit::SafeWriteln(F, "Message-Id: " + SMTPUnit::HeaderSafeText(MsgID));
  FileUnit::SafeWriteln(F, "");
  size_t Pos = 0;
  while (Pos < Data.size()) {
    size_t E = Data.find('\n', Pos);
    if (E == std::string_view::npos) E = Data.size();
    std::string_view Line = Data.substr(Pos, E - Pos);
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    // A message file holds its body dot-stuffed, as it came over SMTP.
    if (!Line.empty() && Line.front() == '.')
      FileUnit::SafeWriteln(F, "." + std::string(Line));
    else
      FileUnit::SafeWriteln(F, Line);
    Pos = E + 1;
  }
  rtl::InOutRes = 0;
  rtl::CloseFile(F);
  rtl::InOutRes = 0;
  return true;
}

bool SMSDeliveryReport(SMTPUnit::TSMTPConnection* DummyConnection, TSMSStruct& Data, TDeliveryReportStatus Status) {
  if (!MailServer.DeliveryReports) return false;
  const size_t At = Data.AuthID.find('@');
  if (At == std::string::npos || !DomainUnit::IsLocalDomain(Data.AuthID.substr(At + 1))) return false;
  std::unique_ptr<SMTPUnit::TSMTPConnection> Own;
  SMTPUnit::TSMTPConnection* C = DummyConnection;
  if (!C) {
    Own = SMTPUnit::NewSMTPConnection();
    C = Own.get();
    SMSGSMToEmail(*C, Data.AuthID, Data.Number, {}, Data.MsgID, {});
  }
  C->IsLocalUser = true;
  C->LocalUserEmail = Data.AuthID;
  const bool Res = MailQueueUnit::LogDeliveryReport(*C, Status, C->Recipient, {});
  if (Own) {
    FileUnit::DeleteFileUTF8(Own->FileName.View(), true);
    SMTPUnit::ResetData(*Own, true, true);
  }
  return Res;
}

}  // namespace SMSGateway
