#pragma once
// POP3Main: what the system holds of the POP3/IMAP service module: the
// service's small-files cache (through which the shared-folder, access-list
// and mailbox code reads and writes small folder files while the service
// runs in this process) and the table of mailbox migrations in progress.
// The service itself is not part of the system; in these programs nothing
// sets the cache, and the folder code then reads the disk.

#include "Components/Lib/ObjectCollection.h"

namespace SmallFilesCacheUnit {
class TSmallFilesCache;
}

namespace POP3Main {

/// The running service's small-files cache; null when no service runs here.
SmallFilesCacheUnit::TSmallFilesCache* SmallFilesCache();
/// Set by a hosting service (not owned; null to clear).
void SetSmallFilesCache(SmallFilesCacheUnit::TSmallFilesCache* Cache);

/// Mailbox migrations in progress, by account (not owned by the table
/// unless cleared with `ClearAndFree`). Created at start-up.
ObjectCollection::THashObjectCollection& GlobalMigrationHash();

/// Module close-down: clears and frees `GlobalMigrationHash`.
void DonePOP3Main();

}  // namespace POP3Main
