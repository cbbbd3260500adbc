#pragma once
// Run-time layer: appending to a shared text file, such as a log file that
// several processes write. Each call opens the file in append mode (every
// write lands at the end, whoever else appends), writes all bytes as they
// are and closes it. Never raises.

#include <string_view>

namespace rtl {

/// Appends Bytes to FileName (a UTF-8 path). With Create a missing file is
/// created (mode 0666 less the umask); without it a missing file is an
/// error. Returns 0 when the file was opened (write errors after opening are
/// dropped, as a log writer wants), else the errno of the failed open.
int AppendToFile(std::string_view FileName, std::string_view Bytes, bool Create) noexcept;

}  // namespace rtl
