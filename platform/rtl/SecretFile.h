#pragma once
// Run-time layer: a server secret kept in a file of its own, readable by
// the server's user only, made once from the system's random source.

#include <cstddef>
#include <string>
#include <string_view>

namespace rtl {

/// Bytes of randomness a new secret file holds (written as hexadecimal).
inline constexpr size_t SecretFileRandomBytes = 32;
/// Longest secret file read, in bytes.
inline constexpr size_t SecretFileReadMax = 4096;

/// Secret := the content of FileName. When the file is missing it is made:
/// `SecretFileRandomBytes` bytes of the system's random source, written as
/// lower-case hexadecimal into a file of mode 0600 that is put in place
/// only whole (another process making it at the same time makes the same
/// file win for both). True with a non-empty Secret; false (Secret empty)
/// when the file cannot be read or made, is empty, or is longer than
/// `SecretFileReadMax`.
bool ReadOrCreateSecretFile(std::string_view FileName, std::string& Secret);

/// Writes Content as FileName, readable and writable by the server's user
/// only (mode 0600): written whole under a temporary name beside it, then
/// moved over FileName. True on success; false (FileName as it was, no
/// temporary left) when the file cannot be written.
bool WritePrivateFile(std::string_view FileName, std::string_view Content);

}  // namespace rtl
