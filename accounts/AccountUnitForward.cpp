// Forward target acceptance check.
#include "accounts/AccountUnitForward.h"

#include <cstring>
#include <exception>
#include <string>

#include "Components/Lib/MimeUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"

namespace AccountUnit {

namespace {

// One static object stands as the value for all visited addresses, since the set only needs a
// non-null value to tell a known key. Freeing it through a set would destroy an object with static
// lifetime.
rtl::TObject* VisitedMarker() {
  static rtl::TObject Marker;
  return &Marker;
}

bool FollowTarget(std::string_view Target, std::unique_ptr<ObjectCollection::THashObjectCollection>& MyHash,
                  ObjectCollection::THashObjectCollection*& ProcessedHash) {
  // A forward to nowhere takes nothing.
  if (rtl::Trim(Target).empty()) return false;
  // The target is recorded before it is followed. If a and b forward to each other, checking a
  // records b, checking b records a, and the second check of a finds b already recorded and
  // answers false.
  if (!CheckAntiLoop(MyHash, ProcessedHash, Target)) return false;
  return EmailCanAcceptMessages(Target, ProcessedHash);
}

}  // namespace

bool CheckAntiLoop(std::unique_ptr<ObjectCollection::THashObjectCollection>& MyHash,
                   ObjectCollection::THashObjectCollection*& ProcessedHash, std::string_view Email) {
  // MyHash belongs to the caller's frame, so the set outlives the nested checks that receive it as
  // a plain pointer. Nested calls find ProcessedHash set and share the same set.
  if (!ProcessedHash) {
    MyHash = std::make_unique<ObjectCollection::THashObjectCollection>();
    ProcessedHash = MyHash.get();
  }
  const std::string Key = rtl::LowerCase(rtl::Trim(Email));
  if (ProcessedHash->Get(Key)) return false;
  ProcessedHash->Add(Key, VisitedMarker());
  return true;
}

bool EmailCanAcceptMessages(std::string_view Email, ObjectCollection::THashObjectCollection* ProcessedHash) {
  try {
    std::unique_ptr<ObjectCollection::THashObjectCollection> MyHash;
    const std::string Domain = MimeUnit::ExtractDomain(Email);
    if (!DomainUnit::IsLocalDomain(Domain, false)) return true;

    StructureUnit::TUserSetting User;
    std::memset(static_cast<void*>(&User), 0, sizeof User);
    if (GetLocalAccount(Email, User, true, nullptr, false)) {
      // The remote address is tested first, so it wins over ForwardTo when an account has both.
      if (User.Attribute == StructureUnit::aaUser && User.Properties.RemoteAddress)
        return FollowTarget(std::string(User.RemoteAddress.View()), MyHash, ProcessedHash);
      if (User.Attribute == StructureUnit::aaUser && User.NULL_ && !rtl::Trim(User.ForwardTo.View()).empty())
        return FollowTarget(rtl::Trim(User.ForwardTo.View()), MyHash, ProcessedHash);
      // Accounts of other kinds accept without their members or targets being looked at.
      if (User.Attribute != StructureUnit::aaUser) return true;
      return User.AccountDisabled != StructureUnit::usDisabledReceive &&
             User.AccountDisabled != StructureUnit::usTarpit;
    }

    StructureUnit::TDomainConfig Config;
    std::memset(static_cast<void*>(&Config), 0, sizeof Config);
    if (!DomainUnit::ResolveDomainAliasChain(Domain, Config)) return false;
    // Tested before the unknown-user rule, so the postmaster address is accepted even where that
    // rule refuses.
    if (SMTPUnit::IsPostmaster(Config, MimeUnit::ExtractAlias(Email), true)) return true;
    switch (Config.Administrator.UnknownUsersForward) {
      case StructureUnit::uutDelete:
        // Such mail is taken and then dropped, so to the sender the address accepts.
        return true;
      case StructureUnit::uutForward:
        return FollowTarget(rtl::Trim(Config.Administrator.UnknownUsersForwardTo.View()), MyHash, ProcessedHash);
      default:
        return false;
    }
  } catch (const std::exception&) {
    // A failed lookup counts as a refusal.
    return false;
  }
}

}  // namespace AccountUnit
