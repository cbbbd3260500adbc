#pragma once
// Run-time layer: the few operating-system thread calls that the thread base
// class needs beyond the C++ library: kernel thread ids, the main thread, and
// per-thread scheduling priority. Errors are returned as errno values.

#include <cstdint>
#include <string>

namespace rtl {

/// The kernel id of the calling thread.
uint32_t OSCurrentThreadId();
/// The kernel id of the process's main thread (the process id).
uint32_t OSMainThreadId();
/// Whether the calling thread is the process's main thread.
bool OSIsMainThread();

/// The priority of thread Tid on the system's scale, where larger is more
/// urgent and 0 is normal (the negated nice value). Returns 0 on success,
/// else the errno value (Priority then unchanged).
int OSGetThreadPriority(uint32_t Tid, int& Priority);
/// Sets the priority of thread Tid on the same scale; the system keeps it
/// within its own range. Raising it above normal may need privileges.
/// Returns 0 on success, else the errno value.
int OSSetThreadPriority(uint32_t Tid, int Priority);

/// The system's message text for an errno value.
std::string OSErrorMessage(int ErrorCode);

}  // namespace rtl
