#pragma once
// Run-time layer: what the library asks the system about its folders and
// volumes.

#include <cstdint>
#include <string>

namespace rtl {

/// The folder for temporary files: $TMPDIR when set, else "/tmp" (an OS
/// path, UTF-8, without trailing "/" unless it is the root).
std::string TempFolder();
/// Total size in bytes of the file system holding OSPathName; 0 on failure.
int64_t DiskTotalBytes(const std::string& OSPathName);

}  // namespace rtl
