#pragma once
// StandIn: what the engine stand-ins share. Each stand-in library finds its
// own folder, loads the signature files of "<its folder>/db/" into a
// libclamav engine once and scans files with it. A test can make the next
// answers special with the file "<its folder>/standin-result" (its first
// word: a result code, "fail", or "password").

#include <cstdint>
#include <string>

namespace StandIn {

/// What a scan found.
struct TVerdict {
  bool Infected = false;
  bool Encrypted = false;  ///< an encrypted archive or document
  bool Error = false;      ///< the file could not be scanned
  std::string Name;        ///< the signature's name
};

/// The folder of the stand-in library that holds Symbol, with "/".
std::string OwnFolder(const void* Symbol);
/// Loads the engine from Folder + "db/" once (later calls answer the first
/// result). True when the engine is ready.
bool Load(const std::string& Folder);
/// Frees the engine; the next `Load` loads it again.
void Unload();
/// Scans FileName with the loaded engine.
TVerdict Scan(const char* FileName);
/// Signatures loaded and the newest modification time of the database
/// files (seconds since 1970).
uint32_t Signatures();
int64_t DatabaseTime();
/// The first word of Folder + "standin-result", empty when there is none.
std::string TestSwitch(const std::string& Folder);

}  // namespace StandIn
