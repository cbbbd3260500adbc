#include "api/APIObjectsUnit.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>

#include "Components/Lib/AnsiStringsUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "groupware/GWAPIUnit.h"
#include "api/APIHostUnit.h"
#include "platform/rtl/SysUtils.h"

namespace APIObjectsUnit {

namespace {

using StructureUnit::TUserInfo;
using StructureUnit::TUserSetting;

/// Booleans as each caller reads them.
const char* GroupwareBool(bool B) { return B ? "1" : "0"; }
const char* FindBool(bool B) { return B ? "True" : "False"; }
const char* OpenBool(bool B) { return B ? "true" : "false"; }

class TObject {
 public:
  virtual ~TObject() = default;
  /// The answer of Method (lower-cased); Null := true for no answer.
  virtual std::string Call(const std::string& Method, const std::string_view (&P)[5], bool& Null) = 0;
};

class TAPIObject final : public TObject {
 public:
  std::string Call(const std::string& Method, const std::string_view (&P)[5], bool& Null) override {
    using StructureUnit::MailServer;
    if (Method == "getproperty") {
      const std::string Name = rtl::LowerCase(P[0]);
      if (Name == "c_gw_superuser") return MailServer.GWSuperuser.Str();
      if (Name == "c_gw_superpass") return MailServer.GWSuperpass.Str();
      return {};
    }
    if (Method == "getdomainlist") {
      std::string List;
      const int32_t Count = DomainUnit::DomainList ? static_cast<int32_t>(DomainUnit::DomainList->size()) : 0;
      for (int32_t I = 0; I < Count; ++I) List += (I ? ";" : "") + DomainUnit::MailServerDomain(I);
      return List;
    }
    Null = true;
    return {};
  }
};

/// One account at a time (the current one), and a domain enumeration whose
/// cursor is kept apart from it, so that "Open" does not move the cursor.
class TAccountObject final : public TObject {
 public:
  ~TAccountObject() override { EndFind(); }

  std::string Call(const std::string& Method, const std::string_view (&P)[5], bool& Null) override {
    if (Method == "open") return OpenBool(Open(P[0]));
    if (Method == "getproperty") return Property(rtl::LowerCase(P[0]));
    if (Method == "emailaddress") return HasCurrent ? Address : std::string();
    if (Method == "findinit") {
      EndFind();
      FindDomain = rtl::LowerCase(P[0]);
      // Only the server's own domains have accounts to walk.
      Finding = DomainUnit::IsLocalDomain(FindDomain, true) && AccountUnit::InitAccounts(FindDomain, *Find);
      return FindBool(Finding);
    }
    if (Method == "findnext") {
      if (!Finding || AccountUnit::NextAccount(*Find)) return FindBool(false);
      *Current = Find->User;
      HasCurrent = true;
      Address = MainAddress(*Current, FindDomain);
      return FindBool(true);
    }
    if (Method == "finddone") EndFind();
    Null = true;
    return {};
  }

 private:
  static std::string MainAddress(const TUserSetting& User, std::string_view Domain) {
    return rtl::Trim(StructureUnit::GetMainAlias(User.Alias.View())) + "@" + std::string(Domain);
  }

  bool Open(std::string_view Addr) {
    std::string TrueDomain;
    HasCurrent = !Addr.empty() && AccountUnit::GetLocalAccount(Addr, *Current, true, &TrueDomain);
    if (!HasCurrent) {
      Address.clear();
      return false;
    }
    if (TrueDomain.empty()) TrueDomain = rtl::LowerCase(Addr.substr(Addr.find('@') + 1));
    Address = MainAddress(*Current, TrueDomain);
    return true;
  }

  std::string Property(const std::string& Name) const {
    if (!HasCurrent) return {};
    if (Name == "u_type") return std::to_string(static_cast<int>(Current->Attribute));
    if (Name == "u_fullmailboxpath") {
      // A user account without a mailbox folder has no path.
      if (Current->Attribute == StructureUnit::aaUser && rtl::Trim(Current->MailBoxPath.View()).empty()) return {};
      return AccountUnit::GetAccountFullPath(*Current, Address);
    }
    return {};
  }

  void EndFind() {
    if (Finding) AccountUnit::DoneAccounts(*Find);
    Finding = false;
  }

  std::unique_ptr<TUserSetting> Current = std::make_unique<TUserSetting>();
  bool HasCurrent = false;
  std::string Address;
  std::unique_ptr<TUserInfo> Find = std::make_unique<TUserInfo>();
  bool Finding = false;
  std::string FindDomain;
};

/// "FunctionCall": every function of the groupware interface whose
/// arguments are texts, numbers or Booleans, by lower-cased name. Argument N
/// of the function is parameter N+1 of the call (parameters 2-5, A[1]..A[4]):
/// texts as given, numbers as decimal text ("" or not a number: 0), Booleans
/// true for "1" or "true" in any letter case. Arguments past parameter 5 and
/// pointer arguments are empty or null. Answers: texts as returned, Booleans
/// "1"/"0", lists of ids one per line (CR LF after each).
using TFunction = std::function<std::string(const std::string_view (&A)[5])>;

template <typename T>
T Argument(const std::string_view (&A)[5], size_t Index) {
  const std::string_view V = Index + 1 < 5 ? A[Index + 1] : std::string_view();
  if constexpr (std::is_same_v<T, std::string_view>) {
    return V;
  } else if constexpr (std::is_same_v<T, bool>) {
    return V == "1" || rtl::LowerCase(V) == "true";
  } else if constexpr (std::is_pointer_v<T>) {
    return nullptr;
  } else {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>);
    return static_cast<T>(rtl::StrToIntDef(rtl::Trim(V), 0));
  }
}

std::string Answer(std::string S) { return S; }
std::string Answer(bool B) { return GroupwareBool(B); }
std::string Answer(const std::unique_ptr<AnsiStringsUnit::TAnsiStringList>& L) {
  std::string Text;
  for (int I = 0; L && I < L->Count(); ++I) Text += L->Strings(I) + "\r\n";
  return Text;
}

template <typename R, typename... Args, size_t... I>
TFunction Bind(R (*F)(Args...), std::index_sequence<I...>) {
  return [F](const std::string_view (&A)[5]) { return Answer(F(Argument<std::decay_t<Args>>(A, I)...)); };
}
template <typename R, typename... Args>
TFunction Bind(R (*F)(Args...)) {
  return Bind(F, std::index_sequence_for<Args...>{});
}

/// The code of `GWAPIUnit::GetLastError`; after a database step (4) and a
/// failed commit (10) followed by ":" and the store's own message, so that
/// a caller can tell why a contact was not stored. The statement the store
/// refused is not part of the answer (it is in the error log).
std::string LastErrorWithText(std::string_view SessionID) {
  std::string Error = GWAPIUnit::GetLastError(SessionID);
  Error.erase(std::min(Error.find(':'), Error.size()));
  if (Error == "4" || Error == "10") {
    const std::string Text = CalendarDB::DBGetErrorMessage();
    if (!Text.empty()) Error += ":" + Text;
  }
  return Error;
}

const std::map<std::string, TFunction>& GroupwareFunctions() {
  using namespace GWAPIUnit;
  static const std::map<std::string, TFunction> Table = {
      // Sessions
      {"loginuser", Bind(&LoginUser)},
      {"substituteuser", Bind(&SubstituteUser)},
      {"logoutuser", Bind(&LogoutUser)},
      {"createuser", Bind(&CreateUser)},
      {"lock", Bind(&Lock)},
      {"unlock", Bind(&Unlock)},
      {"getlasterror", [](auto& A) { return LastErrorWithText(A[1]); }},
      // Groups
      {"opengroup", Bind(&OpenGroup)},
      {"getgroupaccess", Bind(&GetGroupAccess)},
      {"closegroup", Bind(&CloseGroup)},
      {"getgrouplist", Bind(&GetGroupList)},
      {"subscribeuser", Bind(&SubscribeUser)},
      {"unsubscribe", Bind(&Unsubscribe)},
      {"addgroup", Bind(&AddGroup)},
      {"getgroupowneremail", Bind(&GetGroupOwnerEmail)},
      // Folders
      {"getfolderlist", Bind(&GetFolderList)},
      {"getfolderinfo", Bind(&GetFolderInfo)},
      {"addfolder", Bind(&AddFolder)},
      {"deletefolder", Bind(&DeleteFolder)},
      {"openfolder", Bind(&OpenFolder)},
      {"closefolder", Bind(&CloseFolder)},
      {"geteventcontacts", Bind(&GetEventContacts)},
      // Contacts
      {"addvcard", Bind(&AddvCard)},
      {"addcontactinfo", Bind(&AddContactInfo)},
      {"getvcard", Bind(&GetvCard)},
      {"getcontactlist", Bind(&GetContactList)},
      {"getcontactdetaillist", Bind(&GetContactDetailList)},
      {"getcontactinfo", Bind(&GetContactInfo)},
      {"getcontactlocations", Bind(&GetContactLocations)},
      {"addcontactlocation", Bind(&AddContactLocation)},
      {"getitemattributes", Bind(&GetItemAttributes)},
      {"additemattribute", Bind(&AddItemAttribute)},
      {"deletecontact", Bind(&DeleteContact)},
      {"deletecontactlocations", Bind(&DeleteContactLocations)},
      // Tags, attachments, time zones
      {"dogettaglist", Bind(&DoGetTagList)},
      {"gettaglist", Bind(&GetTagList)},
      {"addtag", Bind(&AddTag)},
      {"setitemtags", Bind(&SetItemTags)},
      {"getattachmentlist", Bind(&GetAttachmentList)},
      {"getattachmentpath", Bind(&GetAttachmentPath)},
      {"gettzidvtimezone", Bind(&GetTZIDVTIMEZONE)},
      // Items of either kind
      {"getitemlist", Bind(&GetItemList)},
      {"getitemidlist", Bind(&GetItemIdList)},
      {"getevnmeetingslist", Bind(&GetEvnMeetingsList)},
      {"getiteminfo", Bind(&GetItemInfo)},
      {"deleteitem", Bind(&DeleteItem)},
      {"moveitem", Bind(&MoveItem)},
  };
  return Table;
}

class TGroupwareObject final : public TObject {
 public:
  std::string Call(const std::string& Method, const std::string_view (&P)[5], bool& Null) override {
    if (Method == "functioncall") {
      const auto& Table = GroupwareFunctions();
      const auto It = Table.find(rtl::LowerCase(P[0]));
      if (It != Table.end()) return It->second(P);
    }
    Null = true;
    return {};
  }
};

std::map<std::string, std::unique_ptr<TObject>> Objects;
uint64_t LastHandle = 0;

std::string Create(std::string_view Class, std::string_view LibraryFile) {
  std::unique_ptr<TObject> O;
  if (Class == kAPIObjectClass) O = std::make_unique<TAPIObject>();
  else if (Class == kAccountObjectClass) O = std::make_unique<TAccountObject>();
  else if (Class == kGroupwareClass) O = std::make_unique<TGroupwareObject>();
  if (!O) return "0";
  std::string Error;
  if (!APIHostUnit::StartServer(LibraryFile, Error)) {
    // No server, no objects: say why where an operator looks.
    std::fprintf(stderr, "api.so: %s\n", Error.c_str());
    return "0";
  }
  const std::string Handle = std::to_string(++LastHandle);
  Objects[Handle] = std::move(O);
  return Handle;
}

void Release(const std::string& Handle) {
  Objects.erase(Handle);
  if (Objects.empty()) APIHostUnit::StopServer();
}

}  // namespace

std::string ObjectCall(std::string_view Obj, std::string_view Method, const std::string_view (&Params)[5],
                       std::string_view LibraryFile, bool& Null) {
  Null = false;
  try {
    if (Obj == "0") {
      if (Method.empty()) return Create(Params[0], LibraryFile);
      Null = true;
      return {};
    }
    const std::string Handle(Obj);
    const auto It = Objects.find(Handle);
    if (It == Objects.end()) {
      Null = true;
      return {};
    }
    if (Method.empty()) {
      Release(Handle);
      Null = true;
      return {};
    }
    return It->second->Call(rtl::LowerCase(Method), Params, Null);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "api.so: %.*s.%.*s: %s\n", static_cast<int>(Obj.size()), Obj.data(),
                 static_cast<int>(Method.size()), Method.data(), E.what());
  } catch (...) {
  }
  Null = true;
  return {};
}

size_t ObjectCount() { return Objects.size(); }

}  // namespace APIObjectsUnit
