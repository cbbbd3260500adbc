#include "smtp/SMTPPending.h"

#include <cstring>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "Components/Lib/Numbers.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitRecord.h"

// pending: Vosper address-verification client
namespace VosperUnit {
bool GetLocalGroupRemoteGAL(std::string_view Email, std::string& GAL) {
  GAL.clear();
  const size_t At = Email.rfind('@');
  if (At == std::string_view::npos) return true;
  StructureUnit::TDomainConfig D;
  std::memset(static_cast<void*>(&D), 0, sizeof D);
  if (!DomainUnit::GetDomain(Email.substr(At + 1), D)) return true;
  if (D.DomainType != StructureUnit::dtDistributed || D.Administrator.VerifyType != StructureUnit::dvtVosper)
    return true;
  return false;
}
}  // namespace VosperUnit
// end pending: Vosper address-verification client

// pending: domain signing of outgoing mail
namespace DomainKeysUnit {
bool ProcessDomainKey(SMTPUnit::TSMTPConnection&) { return false; }
}  // namespace DomainKeysUnit
// end pending: domain signing of outgoing mail

// pending: delivery status notices
namespace SMTPUnit {
void SetTransIDRecipients(TSMTPConnection& SMTPConnection, std::string_view FName) {
  const std::string Text =
      std::to_string(unsigned{SMTPConnection.Recipients}) + "\r\n" + SMTPConnection.Recipient + "\r\n";
  try {
    SystemUnit::SaveStringToFile(Text, std::string(FName) + ".dat");
  } catch (...) {
    // a file that cannot be written is skipped
  }
}
}  // namespace SMTPUnit
// end pending: delivery status notices

// pending: no-reply senders
namespace SMTPUnit {
bool IsNoReplySender(std::string_view Sender) {
  std::string Alias, Domain;
  CommandUnit::ExtractAliasDomain(Sender.substr(0, std::min<std::size_t>(Sender.size(), 255)), Alias, Domain);
  const std::size_t First = Alias.find('=');
  if (First == std::string::npos || Alias.compare(0, First, "no-reply") != 0) return false;
  const std::size_t Second = Alias.find('=', First + 1);
  if (Second == std::string::npos) return false;
  const int32_t N = Numbers::StrToNum(std::string_view(Alias).substr(First + 1, Second - First - 1), false);
  const std::size_t Third = Alias.find('=', Second + 1);
  const std::string_view Name =
      std::string_view(Alias).substr(Second + 1, Third == std::string::npos ? std::string::npos : Third - Second - 1);
  return static_cast<int64_t>(Name.size() + Domain.size() + 1) == N;
}
}  // namespace SMTPUnit
// end pending: no-reply senders

// pending: delivery driver
namespace SMTPUnit {
std::vector<TFinishAllHandOver> FinishAllHandOvers;
std::mutex FinishAllHandOversLock;

bool FinishAll(TSMTPConnection& SMTPConnection, bool DeleteFile, bool Reset, std::string_view Sender,
               bool FinalDelivery, bool PerformFileChanges, bool LogIt) {
  TFinishAllHandOver H;
  H.FileName = SMTPConnection.FileName.Str();
  try {
    H.Content = SystemUnit::LoadFileToString(H.FileName);
  } catch (...) {
  }
  H.From = SMTPConnection.From.Str();
  H.Recipient = SMTPConnection.Recipient;
  H.MsgID = SMTPConnection.MsgID.Str();
  H.RemoteAddress = SMTPConnection.RemoteAddress.Str();
  H.Sender = Sender;
  H.Recipients = SMTPConnection.Recipients;
  H.RecurseCount = SMTPConnection.RecurseCount;
  H.IsLocalIP = SMTPConnection.IsLocalIP;
  H.DeleteFile = DeleteFile;
  H.Reset = Reset;
  H.FinalDelivery = FinalDelivery;
  H.PerformFileChanges = PerformFileChanges;
  H.LogIt = LogIt;
  std::lock_guard<std::mutex> Lock(FinishAllHandOversLock);
  FinishAllHandOvers.push_back(std::move(H));
  return false;
}
}  // namespace SMTPUnit
// end pending: delivery driver

// pending: list member entries
namespace MailingListUnit {
void GetListItem(std::string& Item, std::string& Rights, bool FValidate) {
  const std::size_t Semi = Item.find(';');
  Rights.clear();
  if (Semi != std::string::npos) {
    const std::size_t Next = Item.find(';', Semi + 1);
    Rights = rtl::Trim(std::string_view(Item).substr(Semi + 1, Next == std::string::npos ? std::string::npos
                                                                                         : Next - Semi - 1));
  }
  std::string First = rtl::Trim(std::string_view(Item).substr(0, Semi));
  Item = FValidate ? MimeUnit::ValidateEmail(First, true) : First;
}
uint32_t GetListRights(std::string_view Param, uint32_t Default) {
  uint32_t R = static_cast<uint32_t>(Numbers::StrToNum(rtl::Trim(Param), true));
  if (R == 0) R = Default;
  if (R == 0) R = 3;
  return R;
}
bool ListRights(std::string_view Param, uint32_t Val, uint32_t Default) {
  return (GetListRights(Param, Default) & Val) != 0;
}
}  // namespace MailingListUnit
// end pending: list member entries
