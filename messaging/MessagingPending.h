#pragma once
// MessagingPending: minimal forms of the mailbox-folder, instant-messaging,
// SMS and feed services that other subsystems call and that have no code of
// their own yet. Each declaration carries the real module namespace, name
// and signature; its body is the least that keeps the callers' contracts.
// When the owning module is written, its declaration replaces the one here
// and the body is deleted.

#include <string>
#include <string_view>

// pending: instant-messaging addresses
namespace XMPPConstUnit {
/// The address is an instant-messaging address: "xmpp:" in front (any
/// letter case, after an optional "<").
bool IsXMPPURL(std::string_view Str);
}  // namespace XMPPConstUnit
// end pending: instant-messaging addresses
