#pragma once
// IMUnit: the parts of the XMPP service that the other services share.
// This header gathers the module's topics:
// - IMUnitState: sessions, services, server links, rooms (the tables), IM
//   folders and ids, attribute converters of stored records;
// - IMUnitRooms: rooms, participants and "rooms.xml";
// - IMUnitPrivacy: privacy-list records;
// - IMUnitXML: well-formed XML read with libexpat;
// - rosters, active sessions and pending stanzas, server links and the
//   archive, in their own headers.

#include "messaging/IMUnitPrivacy.h"
#include "messaging/IMUnitRooms.h"
#include "messaging/IMUnitState.h"
#include "messaging/IMUnitXML.h"
#include "messaging/XMPPConstUnit.h"

#if __has_include("messaging/IMUnitRoster.h")
#include "messaging/IMUnitRoster.h"
#endif
#if __has_include("messaging/IMUnitSessions.h")
#include "messaging/IMUnitSessions.h"
#endif
#if __has_include("messaging/IMUnitLinks.h")
#include "messaging/IMUnitLinks.h"
#endif
#if __has_include("messaging/IMUnitArchive.h")
#include "messaging/IMUnitArchive.h"
#endif
