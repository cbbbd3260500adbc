#pragma once
// IMAPShared: the mailbox folder services other services use: access lists
// (IMAPSharedACL.h), shared and wrapper folders (IMAPSharedFolders.h) and
// the resolution of mailbox names (IMAPSharedMailbox.h).

#include "messaging/IMAPSharedACL.h"
#include "messaging/IMAPSharedFolders.h"
#include "messaging/IMAPSharedMailbox.h"
