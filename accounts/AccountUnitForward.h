#pragma once
// AccountUnit, forward targets: before a message of an account is forwarded
// to another address, `EmailCanAcceptMessages` tells whether that address
// takes mail at all. A local address is followed through its account's own
// forwarding (remote-address accounts, accounts that keep no mail and
// forward it, the domain's unknown-user forwarding) until an address
// accepts or refuses; a set of visited addresses ends forwarding loops.
// Addresses of other domains are taken to accept.

#include <memory>
#include <string_view>

#include "Components/Lib/ObjectCollection.h"

namespace AccountUnit {

/// The loop guard of one check. When ProcessedHash is null a new set is
/// made into MyHash and ProcessedHash refers to it. True (and Email added)
/// when Email, compared without regard to case, is not in the set yet;
/// false when it is (a loop). The set's values are markers that belong to
/// no one: clear it with `Clear`, never `ClearAndFree`.
bool CheckAntiLoop(std::unique_ptr<ObjectCollection::THashObjectCollection>& MyHash,
                   ObjectCollection::THashObjectCollection*& ProcessedHash, std::string_view Email);

/// Whether Email accepts messages: true for a domain that is not local;
/// for a local account by its forwarding (remote address, or no mail kept
/// with a forward address: the target's answer, false on a loop) or else
/// unless it is disabled for receiving (or tarpitted); for an unknown
/// address of a local domain true for the postmaster, else by the domain's
/// unknown-user rule (reject false, delete true, forward: the target's
/// answer). ProcessedHash is null at the outermost call. Never raises.
bool EmailCanAcceptMessages(std::string_view Email, ObjectCollection::THashObjectCollection* ProcessedHash = nullptr);

}  // namespace AccountUnit
