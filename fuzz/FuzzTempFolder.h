#pragma once
// The working folder of a fuzz target: made once from a "/tmp/<name>_XXXXXX"
// template, set as TMPDIR (so that temporary files of the code under test
// land there too), and removed at exit; and the reading and writing of
// whole files in it.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzzsupport {

/// FolderPath is the target's own template array (a plain array: it
/// outlives the static strings that exit destroys first). Returns the
/// folder with a trailing "/".
template <std::size_t N>
const std::string& TempFolder(char (&FolderPath)[N]) {
  static char* Path = FolderPath;
  static const std::string F = [] {
    const std::string D = std::string(::mkdtemp(Path)) + "/";
    setenv("TMPDIR", D.c_str(), 1);
    std::atexit([] {
      std::error_code EC;
      std::filesystem::remove_all(Path, EC);
    });
    return D;
  }();
  return F;
}

}  // namespace fuzzsupport

inline std::string FuzzReadFile(const std::string& Path) {
  std::string Out;
  if (std::FILE* F = std::fopen(Path.c_str(), "rb")) {
    char Buf[4096];
    std::size_t N;
    while ((N = std::fread(Buf, 1, sizeof Buf, F)) > 0) Out.append(Buf, N);
    std::fclose(F);
  }
  return Out;
}

inline void FuzzWriteFile(const std::string& Path, std::string_view Text) {
  if (std::FILE* F = std::fopen(Path.c_str(), "wb")) {
    std::fwrite(Text.data(), 1, Text.size(), F);
    std::fclose(F);
  }
}
