#pragma once
// The working folder of a fuzz target: made once from a "/tmp/<name>_XXXXXX"
// template, set as TMPDIR (so that temporary files of the code under test
// land there too), and removed at exit.

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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
