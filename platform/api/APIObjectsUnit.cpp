/*
 * Offers server functions as objects that are driven entirely by text: a handle, a method name and
 * five parameters go in, and a text or "no answer" comes out. ObjectCall is the entry point; it
 * creates an object, releases it, or passes the call to the object's own Call. Live objects sit in
 * one table shared by all calls, and the server is started on creation and stopped when the table
 * runs empty. An account walk goes FindInit, then FindNext until "False", then FindDone, with the
 * properties of the account found read in between.
 */
#include "platform/api/APIObjectsUnit.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/StructureUnit.h"
#include "groupware/GWAPIUnit.h"
#include "platform/api/APIHostUnit.h"
#include "platform/rtl/SysUtils.h"

namespace APIObjectsUnit {

namespace {

using StructureUnit::TUserInfo;
using StructureUnit::TUserSetting;

/// Booleans as each caller reads them.
const char* GroupwareBool(bool B) { return B ? "1" : "0"; }
// FindInit and FindNext answer with a capital letter, Open without one. A caller that compares the
// text exactly depends on this difference.
const char* FindBool(bool B) { return B ? "True" : "False"; }
const char* OpenBool(bool B) { return B ? "true" : "false"; }

class TObject {
 public:
  // Objects are destroyed through this base type, and TAccountObject's destructor has a walk to
  // end, so it must be virtual.
  virtual ~TObject() = default;
  /// The answer of Method (lower-cased); Null := true for no answer.
  virtual std::string Call(const std::string& Method, const std::string_view (&P)[5], bool& Null) = 0;
};

// Holds no state of its own. An unknown property reads as empty text, while an unknown method
// gives no answer.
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
      // A domain list that does not exist counts as empty, so the answer is empty text. Two
      // domains give "a.org;b.org", with no semicolon at the end.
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
  // Covers a caller that releases the object in the middle of a walk without FindDone.
  ~TAccountObject() override { EndFind(); }

  std::string Call(const std::string& Method, const std::string_view (&P)[5], bool& Null) override {
    if (Method == "open") return OpenBool(Open(P[0]));
    if (Method == "getproperty") return Property(rtl::LowerCase(P[0]));
    if (Method == "emailaddress") return HasCurrent ? Address : std::string();
    if (Method == "findinit") {
      // A new walk first closes the one still open. For a domain that is not local InitAccounts is
      // not run, Finding stays false, and so DoneAccounts is not run either.
      EndFind();
      FindDomain = rtl::LowerCase(P[0]);
      // Only the server's own domains have accounts to walk.
      Finding = DomainUnit::IsLocalDomain(FindDomain, true) && AccountUnit::InitAccounts(FindDomain, *Find);
      return FindBool(Finding);
    }
    if (Method == "findnext") {
      // NextAccount returns true when there are no more accounts. The last account found then
      // stays current.
      if (!Finding || AccountUnit::NextAccount(*Find)) return FindBool(false);
      *Current = Find->User;
      // The account found becomes the current one, just as after Open, so GetProperty and
      // EmailAddress now answer for it.
      HasCurrent = true;
      Address = MainAddress(*Current, FindDomain);
      return FindBool(true);
    }
    // Falls through to the lines below: FindDone does its work but gives no answer.
    if (Method == "finddone") EndFind();
    Null = true;
    return {};
  }

 private:
  static std::string MainAddress(const TUserSetting& User, std::string_view Domain) {
    return rtl::Trim(StructureUnit::GetMainAlias(User.Alias.View())) + "@" + std::string(Domain);
  }

  // A failed Open also forgets the account that was current before, so no later call can read the
  // old one by mistake.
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

  // Without a current account each property reads as empty text, which is still an answer and not
  // null.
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

  // Pairs each successful InitAccounts with one DoneAccounts; clearing the flag makes repeated
  // calls harmless.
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

/// "FunctionCall": the groupware functions the migration programs call,
/// by lower-cased name; arguments are parameters 2-5 (A[0]..A[3]).
using TFunction = std::function<std::string(const std::string_view (&A)[5])>;

// Each entry receives the whole parameter array, so A[0] is the function name itself and the
// arguments start at A[1]. The table is built once, on first use.
const std::map<std::string, TFunction>& GroupwareFunctions() {
  static const std::map<std::string, TFunction> Table = {
      {"loginuser", [](auto& A) { return GWAPIUnit::LoginUser(A[1], A[2], "", "", nullptr); }},
      {"substituteuser", [](auto& A) { return std::string(GroupwareBool(GWAPIUnit::SubstituteUser(A[1], A[2]))); }},
      {"opengroup", [](auto& A) { return GWAPIUnit::OpenGroup(A[1], A[2], "", 0); }},
      {"getfolderlist", [](auto& A) { return GWAPIUnit::GetFolderList(A[1], "", 0); }},
      {"openfolder", [](auto& A) { return GWAPIUnit::OpenFolder(A[1], A[2], false); }},
      {"addfolder",
       [](auto& A) { return std::string(GroupwareBool(GWAPIUnit::AddFolder(A[1], A[2], A[3], A[4]))); }},
      {"addvcard", [](auto& A) { return GWAPIUnit::AddvCard(A[1], A[2], "", ""); }},
      {"logoutuser", [](auto& A) { return std::string(GroupwareBool(GWAPIUnit::LogoutUser(A[1]))); }},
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
// Raised before use, so handles start at "1" and are not reused. "0" stays free for creation
// calls, and a released handle is simply not found.
uint64_t LastHandle = 0;

// The object enters the table only after the server has started. An unknown class answers "0"
// without touching the server.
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

// The order matters: erasing runs the object's destructor, which may still end an account walk,
// and only then may the server stop.
void Release(const std::string& Handle) {
  Objects.erase(Handle);
  if (Objects.empty()) APIHostUnit::StopServer();
}

}  // namespace

// No exception leaves this function; each one ends as a null answer. An empty Method means create
// when Obj is "0" and release for a live handle.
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
    // The lengths are passed along because a string_view need not end in a zero byte.
    std::fprintf(stderr, "api.so: %.*s.%.*s: %s\n", static_cast<int>(Obj.size()), Obj.data(),
                 static_cast<int>(Method.size()), Method.data(), E.what());
  } catch (...) {
  }
  // Reached only after an exception, since each path inside the try block returns.
  Null = true;
  return {};
}

size_t ObjectCount() { return Objects.size(); }

}  // namespace APIObjectsUnit
