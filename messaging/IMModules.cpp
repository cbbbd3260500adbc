// The IM module libraries: loading, the module table and the callback.
#include "messaging/IMModules.h"

#include <cstring>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/CorePending.h"
#include "core/PipeUnit.h"
#include "messaging/IMUnitArchive.h"
#include "messaging/IMUnitState.h"
#include "messaging/IMUnitXML.h"
#include "messaging/XMPPConstUnit.h"
#include "platform/rtl/DynLib.h"
#include "platform/rtl/SysUtils.h"

#include "messaging/IMUnitRoster.h"
#include "messaging/IMUnitSessions.h"

using StructureUnit::MailServer;

namespace IMModules {

// One entry for each MID tried, also for a failed load. FilterModules holds copies of the entries
// loaded with AddFilter, so a later change to one table does not reach the other.
std::vector<TModule> Modules;
std::vector<TModule> FilterModules;
bool IsFilterModules = false;

namespace {

std::string Text(const char* S) { return S ? std::string(S) : std::string(); }

/// Copies S into a module's buffer of 256 bytes as a zero-terminated text
/// of at most 255 bytes.
void CopyToBuffer(void* SID, std::string_view S) {
  if (!SID) return;
  // One byte is kept for the zero: a text of 300 bytes is cut to 255 and SID[255] ends it.
  const std::size_t N = std::min<std::size_t>(S.size(), 255);
  std::memcpy(SID, S.data(), N);
  static_cast<char*>(SID)[N] = 0;
}

/// The library file of Module: in the installation folder unless it is a
/// full path. Empty when no full path can be made.
std::string ModuleFile(std::string_view Module) {
  std::string File(Module);
  CommandUnit::CheckPlatformPath(File);
  File = rtl::PlatformLibraryName(File);
  if (File.empty()) return {};
  if (File[0] != '/') {
    // InstallPath has to be absolute, because with a relative path the loader would pick the file
    // by its search path or the current folder.
    if (CommandUnit::InstallPath.empty() || CommandUnit::InstallPath[0] != '/') return {};
    std::string Base = CommandUnit::InstallPath;
    if (Base.back() != '/') Base += '/';
    File = Base + File;
  }
  return File;
}

// True lets the stanza pass: the result of CheckPrivacy is negated, so its true blocks. Whatever
// is neither "message" nor "iq" is checked as incoming presence.
bool PrivacyCheck(std::string_view JID, const XMLUnit::TXMLObject& Stanza) {
  using namespace IMUnit;
  const std::string& Name = Stanza.XMLTagName;
  const TPrivacyCheck Kind = Name == "message" ? pcMessage : Name == "iq" ? pcIQ : pcPresenceIn;
  const std::string Sender = Stanza.Attribute("from");
  return !CheckPrivacy(Kind, Sender, Sender, JID, nullptr);
}

/// True when the stanza is to be forwarded to the user.
bool ProcessSetXML(std::string_view MID, std::string_view JID, const XMLUnit::TXMLObject& Stanza) {
  using namespace IMUnit;
  const XMLUnit::TXMLObject* Query = nullptr;
  for (const auto& C : Stanza.Children)
    if (C && !C->XMLTagName.empty()) {
      Query = C.get();
      break;
    }
  const std::string Type = Stanza.Attribute("type");
  // Everything but a roster "set" or "result" leaves here to be forwarded, a roster "get"
  // included.
  if (!Query || Query->Attribute("xmlns") != "jabber:iq:roster" || (Type != "set" && Type != "result")) return true;
  TRoster Items;
  for (const auto& C : Query->Children) {
    if (!C || C->XMLTagName != "item") continue;
    TRosterItem Item;
    Item.JID = C->Attribute("jid");
    if (Item.JID.find('@') != std::string::npos) Item.JID = XMPPConstUnit::GetJIDString(Item.JID);
    Item.Name = C->Attribute("name");
    // Each group is closed with ";;": "Work" and "Home" give "Work;;Home;;".
    for (const auto& G : C->Children)
      if (G && G->XMLTagName == "group") Item.Groups += G->Value() + ";;";
    Item.Ask = C->Attribute("ask");
    const std::string Sub = C->Attribute("subscription");
    // The values add up: "to" is 1, "from" 2 and "both" 3. A missing or other value is 0; "remove"
    // also starts at 0 and is set to 4 below.
    Item.SubscriptionValue = Sub == "from" ? 2 : Sub == "to" ? 1 : Sub == "both" ? 3 : 0;
    if (Sub == "remove") {
      Item.Remove = true;
      Item.SubscriptionValue = 4;
    }
    Item.FType = C->Attribute("type");
    Items.push_back(std::move(Item));
  }
  StructureUnit::TUserSetting User{};
  const std::string Bare = XMPPConstUnit::GetJIDString(JID);
  if (AccountUnit::GetLocalAccountType(Bare, User, StructureUnit::aaUser)) {
    const std::string Path = GetJIDPath(User.MailBoxPath.Str());
    // A "set" carries the changes themselves, whereas a "result" is first run through
    // SyncGatewayRoster, and what that leaves in Changes is processed.
    if (Type == "result") {
      TRoster Changes;
      SyncGatewayRoster(MID, Path, Items, Changes);
      ProcessRoster(Bare, Path, Changes, false, {}, false, true);
    } else {
      ProcessRoster(Bare, Path, Items, false, {}, false, true);
    }
  }
  // Roster stanzas handled here are not forwarded, even when JID has no local account and nothing
  // was processed.
  return false;
}

void ProcessXML(std::string_view Data, const XMLUnit::TXMLObject& Stanza) {
  if (!MailServer.IMArchive || Stanza.XMLTagName != "message") return;
  IMUnit::TIMConnection Connection;
  Connection.Tag = Data;
  Connection.FFrom = Stanza.Attribute("from");
  Connection.JID = Connection.FFrom;
  Connection.FTo = Stanza.Attribute("to");
  IMUnit::DoMessageArchive(Connection);
}

// The result is either an address or a plain number carried in intptr_t, so the module must know
// from Name which it gets. 0 means an unknown name, no session or, for "useradmin", no admin.
intptr_t DoData(std::string_view JID, std::string_view Name) {
  // What a module is handed stays valid until the same thread asks again.
  thread_local std::unique_ptr<StructureUnit::TMailServer> Settings;
  thread_local IMUnit::TIMSessionPtr Session;
  if (Name == "settings") {
    // This frees the copy handed out earlier on this thread, so its old address must no longer be
    // used.
    Settings = SettingsWithoutSecrets();
    return reinterpret_cast<intptr_t>(Settings.get());
  }
  if (Name == "username" || Name == "useradmin") {
    IMUnit::TIMSessionPtr S = IMUnit::GetJIDResource(JID);
    if (!S) return 0;
    if (Name == "useradmin") return S->Data.UserData.Admin ? 1 : 0;
    // Keeps the session alive while the module reads the name inside it. "useradmin" returns
    // earlier, so it does not replace a session held for "username".
    Session = std::move(S);
    return reinterpret_cast<intptr_t>(Session->Data.UserData.Name.c_str());
  }
  return 0;
}

}  // namespace

std::unique_ptr<StructureUnit::TMailServer> SettingsWithoutSecrets() {
  // The copy takes over all settings, so a password or key field added to TMailServer has to be
  // blanked here as well; MailServer itself is untouched.
  auto Copy = std::make_unique<StructureUnit::TMailServer>(MailServer);
  StructureUnit::TMailServer& C = *Copy;
  C.Config.Connect.Password.Assign("");
  C.SRSKey.Assign("");
  C.GWSuperpass.Assign("");
  C.LDAPUserPass.Assign("");
  C.BackupPassword.Assign("");
  C.ArchiveBackupPassword.Assign("");
  C.SuperUserPassword.Assign("");
  C.CalendarLDAPPass.Assign("");
  C.EASDBPass.Assign("");
  C.DravlinkKey.Assign("");
  C.ASSpamReportsDBPass.Assign("");
  return Copy;
}

std::string BuildModuleParams(std::string_view ModuleDesc, std::string_view ModuleFile,
                              std::string_view ModuleParams) {
  std::string Folder(ModuleFile);
  const std::size_t Slash = Folder.rfind('/');
  Folder = Slash == std::string::npos ? std::string() : Folder.substr(0, Slash + 1);
  std::string P = "desc=" + MimeUnit::URLEncode(ModuleDesc);
  P += "&logging=" + std::to_string(static_cast<int>(MailServer.IMLogging));
  P += "&installpath=" + MimeUnit::URLEncode(CommandUnit::InstallPath);
  P += "&configpath=" + MimeUnit::URLEncode(CommandUnit::ConfigPath);
  P += "&modulepath=" + MimeUnit::URLEncode(Folder);
  P += "&socksport=" + MimeUnit::URLEncode(std::to_string(MailServer.SocksPort));
  P += std::string("&socksserver=") + (MailServer.SocksServer ? "1" : "0");
  P += "&socksserverip=" + MimeUnit::URLEncode(MailServer.SocksServerIP.Str());
  P += "&";
  // Appended without encoding, so its own "&" and "=" go on separating names and values; it must
  // arrive already encoded.
  P += ModuleParams;
  return P;
}

int GetModuleIndex(std::string_view MID) {
  for (std::size_t I = 0; I < Modules.size(); ++I)
    if (rtl::SameText(Modules[I].MID, MID)) return static_cast<int>(I);
  return -1;
}

bool LoadModule(std::string_view MID, std::string_view Module, std::string_view ModuleParams,
                std::string_view ModuleDesc, bool AddFilter) {
  if (Module.empty()) return false;
  bool Result = false;
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMModules_303");
  try {
    if (GetModuleIndex(MID) >= 0) return false;  // a module id is loaded once
    // The entry stays when the load fails, so a second call with the same MID returns false until
    // DoneIMModules clears the table.
    Modules.emplace_back();
    Modules.back().MID = MID;
    const std::size_t Index = Modules.size() - 1;
    const std::string File = ModuleFile(Module);
    rtl::HMODULE Handle = File.empty() ? nullptr : rtl::LoadLibrary(File);
    if (!Handle) {
      CommandUnit::SystemFunctionError("LoadLibrary", File.empty() ? std::string(Module) : File, false, 0);
      CommandUnit::DoLog(CommandUnit::ltIM, "SYSTEM",
                         "IM module '" + std::string(MID) + "' not loaded: " + rtl::LastLibraryError(),
                         StructureUnit::ltDebug);
      return false;
    }
    TModule M;
    M.MID = MID;
    M.MHandle = Handle;
    M.ModuleInit = reinterpret_cast<TModuleInit>(rtl::GetProcAddress(Handle, "ModuleInit"));
    M.ModuleDone = reinterpret_cast<TModuleDone>(rtl::GetProcAddress(Handle, "ModuleDone"));
    M.ModuleXML = reinterpret_cast<TModuleXML>(rtl::GetProcAddress(Handle, "ModuleXML"));
    // ModuleInit reports success with 0; a library without this function is unloaded below as a
    // failure.
    if (M.ModuleInit) {
      M.Params = BuildModuleParams(ModuleDesc, File, ModuleParams);
      // Stored before the call because ModuleInit gets its text pointers from the table entry and
      // not from the local M.
      Modules[Index] = M;
      Result = M.ModuleInit(Modules[Index].MID.c_str(), Modules[Index].Params.c_str(), ModuleCallBackFunc) == 0;
    }
    if (Result) {
      Modules[Index] = M;
      if (AddFilter) {
        FilterModules.push_back(M);
        IsFilterModules = true;
      }
    } else {
      // After the unload the function pointers lead nowhere, so the entry is reduced to MID and
      // Params.
      rtl::FreeLibrary(Handle);
      Modules[Index] = TModule();
      Modules[Index].MID = MID;
      Modules[Index].Params = M.Params;
    }
  } catch (...) {
  }
  return Result;
}

// Entry point for calls from the modules, sorted out by Command. Null texts are read as empty. No
// exception may leave it, since the caller sits in another library behind a C interface; a failure
// returns 0 like an unknown command. Only immcData and immcLast can return a value other than 0.
extern "C" intptr_t ModuleCallBackFunc(const char* MID, const char* JID, void* SID, const char* Data,
                                       uint8_t Command) {
  try {
    const std::string Mid = Text(MID), Jid = Text(JID), D = Text(Data);
    switch (Command) {
      case immcXML: {
        XMLUnit::TXMLObject Root;
        if (!IMUnit::ParseXMLText(D, Root) || Root.Children.empty()) return 0;
        const XMLUnit::TXMLObject& Stanza = *Root.Children.back();
        if (!PrivacyCheck(Jid, Stanza)) return 0;
        const bool Forward = ProcessSetXML(Mid, Jid, Stanza);
        // Runs after the privacy check, so a blocked message is not archived, and regardless of
        // Forward.
        ProcessXML(D, Stanza);
        if (Forward) {
          std::string XML = D;
          IMUnit::SendToActiveUser(Jid, XML, {});
        }
        return 0;
      }
      case immcData: return DoData(Jid, D);
      case immcLog:
        CommandUnit::DoLog(CommandUnit::ltIM, "SYSTEM", Mid + ":" + Jid + ":" + D, StructureUnit::ltDebug);
        return 0;
      case immcLast: {
        CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMModules_220");
        return IMUnit::Sessions.GetJIDCount(Jid);
      }
      case immcLocalMasterIP:
        CopyToBuffer(SID, CommandUnit::FServerSlave ? CommandUnit::FMasterHost : CommandUnit::GetLocalServer());
        return 0;
      case immcSocksCall: {
        std::string Answer;
        PipeUnit::PipeSIPData(Answer, "SOCKSCall", Mid, Jid, D, {}, 30000);
        CopyToBuffer(SID, Answer);
        return 0;
      }
      default: return 0;
    }
  } catch (...) {
    return 0;
  }
}

void DoneIMModules() {
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMModules_330");
  // With the table empty, each MID can be loaded again.
  Modules.clear();
  FilterModules.clear();
  IsFilterModules = false;
}

}  // namespace IMModules
