#pragma once
// Whole files for the tests: read as bytes, and written as bytes with the
// folders above made first.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

/// The bytes of the file at Path; empty when it cannot be read.
inline std::string ReadFileBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

/// Writes Data as the whole file at Path, making the folders above it.
inline void WriteFileBytes(const std::string& Path, const std::string& Data) {
  std::error_code EC;
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path(), EC);
  std::ofstream(Path, std::ios::binary) << Data;
}

}  // namespace testsupport
