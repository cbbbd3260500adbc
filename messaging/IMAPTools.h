#pragma once
// IMAPTools: what the system keeps of the IMAP service's tools module: the
// time the service started and the lock of its folder synchronisation files.

#include <mutex>

namespace IMAPTools {

/// When the hosting service started (local date-time, days); set by
/// `InitIMAPTools`, 0 before.
extern double ServiceStartTime;
/// Serialises the IMAP service's folder synchronisation files.
extern std::mutex GIMAPSyncFilesCS;

/// Module start-up: `ServiceStartTime` := now.
void InitIMAPTools();

}  // namespace IMAPTools
