#pragma once
// Run-time layer: cross-process locks held through lock files. A lock file
// is held by an exclusive `flock` on an open handle; the operating system
// drops the lock when the handle is closed or the process ends, so a lock
// file left behind by a killed process never blocks a later holder.
//
// Handles are file descriptors (-1 = none). Paths are UTF-8. Nothing here
// raises; failures are returned (with errno left set).

#include <string_view>

namespace rtl {

/// Opens (creating when missing, mode 0666 less the umask) FileName for
/// writing, close-on-exec. Returns the handle, or -1 on failure.
int LockFileOpen(std::string_view FileName);
/// Takes the exclusive lock on Handle: with Wait blocks until it is free,
/// otherwise tries once. True when held.
bool LockFileLock(int Handle, bool Wait);
/// Gives up the lock on Handle (the handle stays open).
void LockFileUnlock(int Handle);
/// Closes Handle (which drops its lock). Nothing for -1.
void LockFileClose(int Handle);

/// Opens (creating when missing, mode 0666 less the umask) FileName for
/// reading and writing, close-on-exec: a lock file that also holds a small
/// state shared by the processes that lock it. Returns the handle, or -1.
int LockFileOpenReadWrite(std::string_view FileName);
/// Reads the first Size bytes at most of Handle's file into Buffer. Returns
/// the number of bytes read, -1 on failure.
long LockFileRead(int Handle, char* Buffer, unsigned long Size);
/// Replaces the whole content of Handle's file by Data. True when written.
bool LockFileRewrite(int Handle, std::string_view Data);

/// One attempt to become the holder of lock file FileName: the file is
/// created when missing (an existing one, e.g. left behind by an ended
/// process, is taken over and emptied) and locked without waiting. Returns
/// the open handle that holds the lock, or -1 when another handle holds it
/// or the file cannot be created. A file that was deleted or replaced
/// between opening and locking is retried, so exactly one holder owns the
/// file that is on the disk.
int LockFileTryCreate(std::string_view FileName);
/// Releases a handle from `LockFileTryCreate`: deletes FileName while still
/// holding the lock, then closes the handle. Nothing for -1.
void LockFileRelease(int Handle, std::string_view FileName);

}  // namespace rtl
