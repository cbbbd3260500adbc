#pragma once
// SMTPPending: minimal forms of the delivery engine's services that other
// subsystems call and that have no code of their own yet. Each declaration
// carries the real module namespace, name and signature; its body is the
// least that keeps the callers' contracts. When the owning module is
// written, its declaration replaces the one here and the body is deleted.

#include <string>
#include <string_view>

// pending: Vosper address-verification client
namespace VosperUnit {
/// GAL := the remote address-list data of the member groups of the local
/// group Email that live on other servers of its distributed domain. True
/// with GAL empty when the domain cannot be read, is not distributed or
/// does not verify through Vosper. Minimal form: for a distributed Vosper
/// domain no remote server can be asked yet, so the answer is false (a
/// failed query; callers fall back to their stored copy).
bool GetLocalGroupRemoteGAL(std::string_view Email, std::string& GAL);
}  // namespace VosperUnit
// end pending: Vosper address-verification client
