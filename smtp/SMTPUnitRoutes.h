#pragma once
// SMTPUnit: static routes. A route account does not hold a mailbox: what
// arrives for it goes to another address, to the same local part in another
// domain, to a fixed relay host, into this server's own accounts, or
// nowhere, optionally only when the message passes a content-filter rule
// file or an external filter, and with a copy to a further address.

#include <string_view>

#include "core/StructureUnit.h"

namespace SMTPUnit {

struct TSMTPConnection;

/// Carries out the route FUser for Recipient, the envelope recipient that
/// hit it. True when the route applied and its delivery step succeeded
/// (a dropped message counts as delivered); false when the route's filter
/// did not pass, or when the routed message could not be delivered or
/// queued (it then stays for the caller).
bool HandleStaticRoute(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                       std::string_view Recipient);

}  // namespace SMTPUnit
