#include "messaging/MessagingPending.h"

#include <cstdio>
#include <cstring>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnitFiles.h"
#include "platform/rtl/SysUtils.h"

// pending: mailbox information and access lists
namespace IMAPShared {
namespace {

constexpr std::string_view AllRights = "lrswipkcdexta";

bool DirectoryExists(const std::string& Path) { return FileUnit::DirectoryExists(Path, false); }

/// Folder with an "inbox" prefix in lower case, no leading or trailing "/".
std::string NormaliseFolder(std::string_view Folder) {
  std::string F(Folder);
  while (!F.empty() && F.front() == '/') F.erase(0, 1);
  while (!F.empty() && F.back() == '/') F.pop_back();
  if (F.size() >= 5 && rtl::SameText(F.substr(0, 5), "inbox") && (F.size() == 5 || F[5] == '/'))
    F.replace(0, 5, "inbox");
  return F;
}

std::string OwnMailboxPath(const StructureUnit::TUserSetting& User, std::string_view Email) {
  return AccountUnit::GetAccountFullPath(User, Email);
}

}  // namespace

bool GetGeneralMailboxInfo(StructureUnit::TUserSetting& FUser, std::string& Email, std::string& Mailbox,
                           TGeneralMailboxInfo& GeneralInfo, bool ThisIsArchive) {
  GeneralInfo = TGeneralMailboxInfo();
  std::string Name = NormaliseFolder(Mailbox);
  for (char& c : Name)
    if (c == '\\') c = '/';
  if (Name.empty() || ThisIsArchive) return false;
  // A user share: "~" + owner address + "/" + folder.
  if (Name.front() == '~') {
    const std::size_t Slash = Name.find('/');
    const std::string Owner = Name.substr(1, Slash == std::string::npos ? std::string::npos : Slash - 1);
    if (Owner.find('@') != std::string::npos) {
      GeneralInfo.SharingType = UserSharing;
      GeneralInfo.OwnerEmail = Owner;
      GeneralInfo.FImaginaryMailbox = "~" + Owner;
      GeneralInfo.Folder = Slash == std::string::npos ? std::string() : NormaliseFolder(Name.substr(Slash + 1));
      GeneralInfo.RawMailbox = Name;
      return true;
    }
  }
  const std::string Base = OwnMailboxPath(FUser, Email);
  if (Base.empty()) return false;
  const std::string Dir = Base + Name + "/";
  if (!DirectoryExists(Dir)) {
    if (Name != "inbox" || !CommandUnit::CheckDirWithUpdate(Dir)) return false;
  }
  GeneralInfo.SharingType = NoSharing;
  GeneralInfo.FUser = FUser;
  GeneralInfo.OwnerEmail = Email;
  GeneralInfo.Folder = Name;
  GeneralInfo.RawMailbox = Name;
  return true;
}

bool GetSpecificMailboxInfo(const TGeneralMailboxInfo& GeneralInfo, TSpecificMailboxInfo& SpecificInfo) {
  SpecificInfo = TSpecificMailboxInfo();
  std::string Base;
  switch (GeneralInfo.SharingType) {
    case NoSharing:
      SpecificInfo.AClOwnerEmail = GeneralInfo.OwnerEmail;
      Base = OwnMailboxPath(GeneralInfo.FUser, GeneralInfo.OwnerEmail);
      break;
    case UserSharing: {
      StructureUnit::TUserSetting Owner;
      std::memset(static_cast<void*>(&Owner), 0, sizeof Owner);
      if (!AccountUnit::GetLocalAccount(GeneralInfo.OwnerEmail, Owner, true)) return false;
      if (Owner.Attribute != StructureUnit::aaUser && Owner.Attribute != StructureUnit::aaGroup &&
          Owner.Attribute != StructureUnit::aaResource)
        return false;
      Base = OwnMailboxPath(Owner, GeneralInfo.OwnerEmail);
      SpecificInfo.AClOwnerEmail = rtl::LowerCase(rtl::Trim(StructureUnit::GetMainAlias(Owner.Alias.View())) + "@" +
                                                  MimeUnit::ExtractDomain(GeneralInfo.OwnerEmail));
      break;
    }
    default:
      return false;
  }
  if (Base.empty()) return false;
  if (Base.back() != '/') Base += '/';
  SpecificInfo.SharingType = GeneralInfo.SharingType;
  SpecificInfo.BaseMailboxPath = Base;
  SpecificInfo.ACLFile = Base + "acl.dat";
  SpecificInfo.FullMailboxPath = Base;
  SpecificInfo.FullFolderPath = GeneralInfo.Folder.empty() ? Base : Base + GeneralInfo.Folder + "/";
  if (!DirectoryExists(SpecificInfo.FullFolderPath)) {
    if (!rtl::SameText(GeneralInfo.Folder, "inbox") || !CommandUnit::CheckDirWithUpdate(SpecificInfo.FullFolderPath))
      return false;
  }
  return true;
}

bool IMAPGetRightsString(const TMailboxInfo& MailboxInfo, std::string& ACLRights, std::string_view Email,
                         std::string_view, bool StripRightsOnRoot) {
  ACLRights.clear();
  const std::string User = rtl::LowerCase(MimeUnit::ValidateEmail(Email, true));
  if (MailboxInfo.General.SharingType == NoSharing || User == rtl::LowerCase(MailboxInfo.Specific.AClOwnerEmail)) {
    ACLRights = AllRights;
    return true;
  }
  // acl.dat: identifier, then entries folder=rights separated by "," or ";".
  const std::string Text = SystemUnit::LoadFileToString(MailboxInfo.Specific.ACLFile);
  StringUnit::TAnsiStringArray Lines;
  StringUnit::CreateStringArray(Text, '\n', Lines, true);
  std::string Folder = MailboxInfo.General.Folder.empty() ? "." : MailboxInfo.General.Folder;
  for (;;) {
    std::string Found, Anyone;
    bool HaveFound = false, HaveAnyone = false;
    for (const std::string& Line : Lines) {
      StringUnit::TAnsiStringArray Items;
      std::string L = Line;
      for (char& c : L)
        if (c == ';') c = ',';
      StringUnit::CreateStringArray(L, ',', Items, true);
      if (Items.empty()) continue;
      std::string Id = Items[0];
      const std::size_t Lt = Id.rfind('<');
      if (Lt != std::string::npos) Id = Id.substr(Lt);
      Id = rtl::LowerCase(MimeUnit::ValidateEmail(Id, true));
      for (std::size_t i = 1; i < Items.size(); ++i) {
        const std::size_t Eq = Items[i].find('=');
        if (Eq == std::string::npos) continue;
        std::string Key = MimeUnit::URLDecode(Items[i].substr(0, Eq));
        for (char& c : Key)
          if (c == '\\') c = '/';
        if (!rtl::SameText(NormaliseFolder(Key), Folder)) continue;
        if (Id == User) Found = Items[i].substr(Eq + 1), HaveFound = true;
        if (Id == "anyone") Anyone = Items[i].substr(Eq + 1), HaveAnyone = true;
      }
    }
    if (HaveFound || HaveAnyone) {
      ACLRights = HaveFound ? Found : Anyone;
      if (ACLRights == "''") ACLRights.clear();
      break;
    }
    if (Folder == ".") break;
    const std::size_t Slash = Folder.rfind('/');
    Folder = Slash == std::string::npos ? "." : Folder.substr(0, Slash);
  }
  if (StripRightsOnRoot && MailboxInfo.General.Folder.empty()) {
    std::string Kept;
    for (char c : ACLRights)
      if (std::string_view("rwipte").find(c) == std::string_view::npos) Kept += c;
    ACLRights = Kept;
  }
  return true;
}

std::string OutputMailboxParam(std::string_view Folder, char UsedPathDelim, bool HandleSpamfolder) {
  std::string F(Folder);
  if (F.size() >= 5 && rtl::SameText(F.substr(0, 5), "inbox") &&
      (F.size() == 5 || F[5] == UsedPathDelim || F[5] == '*'))
    F.replace(0, 5, "INBOX");
  if (HandleSpamfolder && F == "~spam") F = IMAPUnit::SpamIMAPFolderUTF7;
  if (UsedPathDelim != '/')
    for (char& c : F)
      if (c == UsedPathDelim) c = '/';
  return F;
}

}  // namespace IMAPShared
// end pending: mailbox information and access lists

// pending: message files of mailbox folders
namespace IMAPUnit {

std::string SpamIMAPFolderUTF7 = "Spam";

std::string IMAPGetFile(std::string_view Path, bool NoFileName, uint32_t Flags, bool POP, bool NoCheck) {
  std::string Suffix;
  if (Flags != 0) {
    char Hex[16];
    std::snprintf(Hex, sizeof Hex, "-%08X", static_cast<unsigned>(Flags));
    Suffix = Hex;
  }
  Suffix += POP ? ".tmp" : ".imap";
  if (NoFileName) return std::string(Path) + Suffix;
  // A name that is not in the folder yet.
  for (int Try = 0;; ++Try) {
    const std::string Name = CommandUnit::GetFileName(Path, {}, NoCheck) + Suffix;
    if (Try >= 100 || !FileUnit::FileExistsUTF8(Name, false)) return Name;
  }
}

}  // namespace IMAPUnit
// end pending: message files of mailbox folders

// pending: instant-messaging addresses
namespace XMPPConstUnit {
bool IsXMPPURL(std::string_view Str) {
  std::string_view S = Str;
  while (!S.empty() && (S.front() == ' ' || S.front() == '<')) S.remove_prefix(1);
  return S.size() > 5 && rtl::LowerCase(S.substr(0, 5)) == "xmpp:";
}
}  // namespace XMPPConstUnit
// end pending: instant-messaging addresses

// pending: instant-messaging server messages
namespace IMUnit {
std::vector<TIMServerMessage> IMServerMessages;
std::mutex IMServerMessagesLock;

bool SendIMServerMessage(std::string_view FMessageFrom, std::string_view FMessageTo, std::string_view FMessageSubject,
                         std::string_view FMessageBody, std::string_view FMessageType, std::string_view,
                         std::string_view) {
  std::lock_guard<std::mutex> Lock(IMServerMessagesLock);
  IMServerMessages.push_back({std::string(FMessageFrom), std::string(FMessageTo), std::string(FMessageSubject),
                              std::string(FMessageBody), std::string(FMessageType)});
  return false;
}
}  // namespace IMUnit
// end pending: instant-messaging server messages

// pending: instant-messaging rooms
namespace IMRoomUnit {
namespace {
std::mutex JIDLock;
std::string JIDValue;
}  // namespace
std::string GetEmailServiceJID() {
  std::lock_guard<std::mutex> Lock(JIDLock);
  return JIDValue;
}
void SetEmailServiceJID(std::string_view JID) {
  std::lock_guard<std::mutex> Lock(JIDLock);
  JIDValue = JID;
}
}  // namespace IMRoomUnit
// end pending: instant-messaging rooms

// pending: SMS queue, sender pairs and message files
// (least bodies of the queue routines declared in SMSGatewayQueue.h and
// SMSGatewayRequest.h, until their module's own land)
#include <filesystem>

#include "Components/Lib/Base64.h"
#include "core/CommandUnit.h"
#include "messaging/SMSClassUnitPDU.h"
#include "messaging/SMSGatewayQueue.h"
#include "messaging/SMSGatewayRequest.h"
#include "messaging/SMSGatewayThread.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "smtp/SMTPUnitDSN.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMSGateway {

bool SMSGInitialized = false;
std::vector<TSMSGatewayStruct> SMSGateways;
std::vector<TSMSGateway*> SMSGatewayList;
rtl::TShortString<255> SMSPath{};

namespace {
std::mutex SMSQueueLock;
}  // namespace

bool SMSSafeFileID(std::string_view ID) {
  if (ID.find('/') != std::string_view::npos || ID.find('\\') != std::string_view::npos ||
      ID.find("..") != std::string_view::npos)
    return false;
  for (unsigned char c : ID)
    if (c < 32) return false;
  return true;
}

int SMSGetGateway(std::string_view ID) {
  if (!SMSGInitialized) return -1;
  std::lock_guard<std::mutex> Lock(SMSQueueLock);
  for (std::size_t i = 0; i < SMSGateways.size(); ++i)
    if (SMSGateways[i].ID.View() == ID) return static_cast<int>(i);
  return -1;
}

std::string SMSCreateQueueItem(std::string_view ID) {
  if (!SMSSafeFileID(ID)) return {};
  std::string Name = CommandUnit::GetFileName(SMSPath.View(), {}, false);
  if (!ID.empty()) Name += "_" + MimeUnit::URLEncode(ID);
  return Name + ".tmp";
}

std::string SMSGetQueueItemID(std::string_view Item) {
  const std::size_t Slash = Item.rfind('/');
  const std::string_view Name = Slash == std::string_view::npos ? Item : Item.substr(Slash + 1);
  const std::size_t U = Name.find('_'), Dot = Name.rfind('.');
  if (U == std::string_view::npos || Dot == std::string_view::npos || Dot <= U) return {};
  return MimeUnit::URLDecode(Name.substr(U + 1, Dot - U - 1));
}

std::string SMSQueueItemText(const TSMSStruct& Data) {
  return std::to_string(Data.Type_) + "\r\n" + Data.Data + "\r\n" + Data.Number + "\r\n" + Data.Sender + "\r\n" +
         Base64::Base64Encode(Data.MultiData) + "\r\n" + std::to_string(rtl::DateTimeToUnix(Data.Time)) + "\r\n" +
         std::to_string(Data.Warning) + "\r\n" + Data.MsgID + "\r\n" + Data.AuthID + "\r\n" + Data.Name + "\r\n" +
         Data.UID + "\r\n" + std::to_string(Data.SeqNum) + "\r\n";
}

bool SMSParseQueueItem(std::string_view Text, TSMSStruct& Data) {
  if (Text.empty()) return false;
  StringUnit::TAnsiStringArray L;
  StringUnit::CreateStringArray(Text, '\n', L, false);
  L.resize(std::max<std::size_t>(L.size(), 12));
  for (std::string& S : L) S = rtl::Trim(S);
  const std::string FileName = Data._FileName;
  Data = TSMSStruct();
  Data._FileName = FileName;
  Data.Type_ = static_cast<TSMSType>(std::strtol(L[0].c_str(), nullptr, 10));
  Data.Data = L[1];
  Data.Number = L[2];
  Data.Sender = L[3];
  Data.MultiData = Base64::Base64Decode(L[4]);
  Data.Time = rtl::UnixToDateTime(std::strtoll(L[5].c_str(), nullptr, 10));
  Data.Warning = static_cast<int32_t>(std::strtol(L[6].c_str(), nullptr, 10));
  Data.MsgID = L[7];
  Data.AuthID = L[8];
  Data.Name = L[9];
  Data.UID = L[10];
  Data.SeqNum = static_cast<int32_t>(std::strtol(L[11].c_str(), nullptr, 10));
  return true;
}

bool SMSAddToQueue(TSMSStruct& Data, std::string_view ID, bool UpdateOnly) {
  if (!UpdateOnly) {
    Data._FileName = SMSCreateQueueItem(ID);
    if (Data._FileName.empty()) return false;
  }
  if (!SystemUnit::SaveStringToFile(SMSQueueItemText(Data), Data._FileName)) return false;
  if (!UpdateOnly) {
    const std::size_t Slash = Data._FileName.rfind('/');
    SMSLog("Add " + Data.Data + " " + Data.Number + " " + Data.Sender + " " + Data._FileName.substr(Slash + 1) + " " +
               Data.MsgID,
           nullptr, 0);
    SMSNotifyGateways();
  }
  return true;
}

bool SMSClaimQueueItem(const std::string& FileName, std::string& Claimed) {
  const std::size_t Dot = FileName.rfind('.');
  Claimed = FileName.substr(0, Dot) + ".tm$";
  std::error_code EC;
  std::filesystem::rename(FileName, Claimed, EC);
  return !EC;
}

bool SMSReleaseQueueItem(const std::string& Claimed, std::string& Released) {
  const std::size_t Dot = Claimed.rfind('.');
  Released = Claimed.substr(0, Dot) + ".tmp";
  std::error_code EC;
  std::filesystem::rename(Claimed, Released, EC);
  if (EC) return false;
  std::filesystem::last_write_time(Released, std::filesystem::file_time_type::clock::now(), EC);
  return true;
}

int SMSRequeueStaleItems(int) { return 0; }

void SMSNotifyGateways() {
  if (!SMSGInitialized) return;
  std::lock_guard<std::mutex> Lock(SMSQueueLock);
  for (TSMSGateway* G : SMSGatewayList)
    if (G) G->Event.SetEvent();
}

void SMSLog(std::string_view Str, const TSMSGatewayStruct* Gateway, int Level) {
  if (StructureUnit::MailServer.SMSLogging == StructureUnit::ltNo) return;
  std::string Line(Str);
  if (Gateway) Line = std::string(Gateway->ID.View()) + ": " + Line;
  CommandUnit::DoLog(CommandUnit::ltSMS, "SYSTEM", rtl::Trim(Line),
                     Level == 0 ? StructureUnit::ltSummary : StructureUnit::ltDebug);
}

std::string SMSNormaliseNumber(std::string_view Number) {
  std::string N;
  for (char c : Number)
    if (c == '+' || (c >= '0' && c <= '9')) N += c;
  if (!N.empty() && N[0] == '+') N.replace(0, 1, "00");
  const int Len = StructureUnit::MailServer.SMSLocalNumberLen;
  if (Len >= 0 && N.size() >= static_cast<std::size_t>(Len)) N = N.substr(N.size() - Len);
  return N;
}

std::string SMSSenderReplyFile(std::string_view ID, std::string_view Number) {
  if (!SMSSafeFileID(ID)) return {};
  return std::string(SMSPath.View()) + "_reply/" + MimeUnit::URLEncode(ID) + "#" +
         MimeUnit::URLEncode(SMSNormaliseNumber(Number)) + ".tmp";
}

std::string SMSProcessSenderReply(std::string_view ID, std::string& Number, std::string& Name, std::string_view Sender,
                                  bool* bCollision) {
  if (bCollision) *bCollision = false;
  const std::string File = SMSSenderReplyFile(ID, Number);
  if (File.empty()) return {};
  CommandUnit::CheckDirWithUpdate(std::string(SMSPath.View()) + "_reply/");
  struct TPair {
    std::string Sender, Number, Name;
    int32_t Time;
  };
  std::vector<TPair> Pairs;
  const double Now = rtl::Now();
  const bool Existed = FileUnit::FileExistsUTF8(File, false);
  StringUnit::TAnsiStringArray Lines;
  StringUnit::CreateStringArray(SystemUnit::LoadFileToString(File), '\n', Lines, true);
  for (const std::string& L : Lines) {
    StringUnit::TAnsiStringArray F;
    StringUnit::CreateStringArray(rtl::Trim(L), ';', F, false);
    if (F.size() < 4) continue;
    TPair P{F[0], F[2], MimeUnit::URLDecode(F[3]), static_cast<int32_t>(std::strtol(F[1].c_str(), nullptr, 10))};
    double T = 0;
    if (rtl::FileDateToDateTime(P.Time, T) && T + StructureUnit::MailServer.SMSSenderReplyExpiration / 86400.0 < Now)
      continue;
    Pairs.push_back(P);
  }
  auto Write = [&]() {
    std::string Text;
    for (const TPair& P : Pairs)
      Text += P.Sender + ";" + std::to_string(P.Time) + ";" + P.Number + ";" + MimeUnit::URLEncode(P.Name) + "\r\n";
    SystemUnit::SaveStringToFile(Text, File);
  };
  if (Pairs.empty() && Existed) FileUnit::DeleteFileUTF8(File, false);
  if (!Sender.empty()) {
    bool Found = false;
    for (TPair& P : Pairs)
      if (rtl::SameText(P.Sender, Sender)) P = {std::string(Sender), Number, Name, rtl::DateTimeToFileDate(Now)}, Found = true;
    if (!Found) Pairs.push_back({std::string(Sender), Number, Name, rtl::DateTimeToFileDate(Now)});
    Write();
    return {};
  }
  if (Pairs.empty()) return {};
  auto Same = [](std::string A, std::string B) {
    for (char& c : A)
      if (c == '%') c = '@';
    for (char& c : B)
      if (c == '%') c = '@';
    A = rtl::LowerCase(A), B = rtl::LowerCase(B);
    return A.rfind(B, 0) == 0 || B.rfind(A, 0) == 0;
  };
  std::size_t Pick = 0;
  if (Pairs.size() == 2 && Same(Pairs[0].Sender, Pairs[1].Sender)) {
    Pick = Pairs[1].Time > Pairs[0].Time ? 1 : 0;
  } else if (Pairs.size() != 1) {
    if (bCollision) *bCollision = true;
    Write();
    return {};
  }
  TPair& P = Pairs[Pick];
  if (!P.Number.empty()) Number = P.Number;
  if (!P.Name.empty()) Name = P.Name;
  P.Time = rtl::DateTimeToFileDate(Now);
  Write();
  return P.Sender;
}

bool SMSGSMToEmail(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view FFrom, std::string_view To_,
                   std::string_view Data, std::string_view MsgID, std::string_view SubjectPrefix) {
  SMTPUnit::ResetData(SMTPConnection, false, true);
  const std::string File = CommandUnit::GetMailserverTempFileName(".tmp", false);
  SMTPConnection.FileName = File;
  SMTPConnection.From = MimeUnit::ValidateEmail(FFrom, true);
  SMTPConnection.Recipient = MimeUnit::ValidateEmail(To_, true);
  SMTPConnection.Recipients = 1;
  const std::string Body(Data);
  const std::size_t EOL = Body.find_first_of("\r\n");
  const std::string Subject =
      rtl::Trim(std::string(SubjectPrefix) + " " + (EOL == std::string::npos ? Body : Body.substr(0, EOL)));
  std::string Text = "Date: " + MimeUnit::GetCurrentRFC822Date() + "\r\nFrom: " + std::string(FFrom) +
                     "\r\nTo: " + std::string(To_) + "\r\nSubject: " + MimeUnit::EncodeHeader(Subject, "utf-8") +
                     "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Transfer-Encoding: 8bit\r\n";
  if (!MsgID.empty()) Text += "Message-Id: " + std::string(MsgID) + "\r\n";
  Text += "\r\n" + Body;
  SystemUnit::SaveStringToFile(Text, File);
  return true;
}

bool SMSDeliveryReport(SMTPUnit::TSMTPConnection*, TSMSStruct&, TDeliveryReportStatus) { return false; }

void ServerError(TSMSStruct& Data, bool Fatal, std::string_view ID) {
  SMSClassUnit::TGSMSMSClass Msg;
  Msg.SetPDU(Data.Data);
  auto C = SMTPUnit::NewSMTPConnection();
  SMSGSMToEmail(*C, Data.Sender, Data.Number, Msg.Data, Data.MsgID, {});
  SMTPUnit::DSNSend(*C, Fatal ? SMTPUnit::dsntFatal : SMTPUnit::dsntSMSRetry, C->Recipient, ID);
  FileUnit::DeleteFileUTF8(C->FileName.View(), false);
  SMTPUnit::ResetData(*C, true, true);
}

}  // namespace SMSGateway
// end pending: SMS queue, sender pairs and message files
