// Fuzzes the readers of the directory-synchronisation settings: the input
// (after a mode byte) becomes "syncad.dat" or the slapd configuration of a
// private folder, which is then read and searched. Each must answer without
// a crash. No connection is made.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "accounts/LDAPSyncUnit.h"
#include "core/CommandUnitConfig.h"
#include "fuzz/FuzzTempFolder.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 16384;

char FolderPath[] = "/tmp/fuzz-ldapsync-XXXXXX";

const std::string& Folder() { return fuzzsupport::TempFolder(FolderPath); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const bool Slapd = Data[0] & 1;
  const std::string Text(reinterpret_cast<const char*>(Data + 1), Size - 1);
  CommandUnit::ConfigPath = Folder();
  const std::string Path = Folder() + (Slapd ? "slapd.conf" : "syncad.dat");
  if (std::FILE* F = std::fopen(Path.c_str(), "wb")) {
    std::fwrite(Text.data(), 1, Text.size(), F);
    std::fclose(F);
  }
  LDAPSyncUnit::ResetLDAPSyncState();
  if (Slapd) {
    LDAPSyncUnit::TLDAPInfo Info;
    LDAPSyncUnit::LoadAccountSlapd(Path, Info);
    LDAPSyncUnit::LDAPDN(Info.Base, "a", "example.com");
    LDAPSyncUnit::LDAPUserDNLeaf(Info.User, "example.com", Info.Pass);
  } else {
    LDAPSyncUnit::ADLoadSettings(Path);
    LDAPSyncUnit::TADDomain AD;
    LDAPSyncUnit::ADFindDomain("", AD);
    LDAPSyncUnit::ADGetDN(AD, AD.Domain);
  }
  return 0;
}
