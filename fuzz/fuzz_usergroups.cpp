// Fuzzes the member-file reader of the user groups: the input (after a mode
// byte and a query line) becomes the member files of two group accounts of
// a private configuration folder (split at a form feed), which may refer to
// each other, to themselves and to domains. Listing, the membership checks,
// the ";"-list checks and an edit run over them; each must end without a
// crash and without an endless expansion.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Components/Lib/AnsiStringsUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
#include "fuzz/FuzzTempFolder.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 16384;

// Appends one account to users.cfg as the raw bytes of its record. The member file's name goes
// into the field that matches Kind, so a resource and a group reach their files through different
// fields.
void AddGroup(const std::string& Config, const char* Alias, const char* File, StructureUnit::TAliasAttribute Kind) {
  StructureUnit::TUserSetting G;
  // The whole struct is written out, padding included, so every byte needs a defined value first.
  std::memset(static_cast<void*>(&G), 0, sizeof G);
  G.Attribute = Kind;
  G.Alias.Assign(Alias);
  if (Kind == StructureUnit::aaResource)
    G.ResourceOrganizersFile.Assign(File);
  else
    G.MailingListFile.Assign(File);
  // Has to follow the last field assignment, because it transforms the complete record in place
  // just before it is written.
  StructureUnit::CryptData(&G, sizeof G, 0);
  std::ofstream(Config + "example.com/users.cfg", std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(&G), sizeof G);
}

char FolderPath[] = "/tmp/fuzz-usergroups-XXXXXX";

const std::string& Config() {
  // Runs once per process: accounts and domain list stay the same for all inputs, and only the two
  // member files change.
  static const std::string C = [] {
    std::string Root = fuzzsupport::TempFolder(FolderPath);
    CommandUnit::InitCommandUnit();
    CommandUnit::InstallPath = Root;
    CommandUnit::ConfigPath = Root + "config/";
    StructureUnit::MailServer.Config.EventLog.DBSetting = StructureUnit::dbStandard;
    StructureUnit::MailServer.GroupwareState = 1;
    StructureUnit::MailServer.MaintenanceLogging = StructureUnit::ltNo;
    std::string Config = CommandUnit::ConfigPath;
    std::error_code EC;
    // Must come before AddGroup, whose stream creates the file but not its folder and reports no
    // failure.
    std::filesystem::create_directories(Config + "example.com", EC);
    AddGroup(Config, "a", "a.txt", StructureUnit::aaGroup);
    AddGroup(Config, "b", "b.txt", StructureUnit::aaResource);
    auto L = std::make_unique<DomainUnit::TDomainList>();
    L->push_back(DomainUnit::MakeDomainEntry("example.com"));
    DomainUnit::DomainList = std::move(L);
    DomainUnit::LoadDomainTables();
    return Config;
  }();
  return C;
}

// Mode "wb" truncates, so nothing of a longer previous input stays behind; if the open fails, the
// old content remains.
void Write(const std::string& Path, const std::string& Text) {
  if (std::FILE* F = std::fopen(Path.c_str(), "wb")) {
    std::fwrite(Text.data(), 1, Text.size(), F);
    std::fclose(F);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string& Cfg = Config();
  const uint8_t Mode = Data[0];
  const std::string Text(reinterpret_cast<const char*>(Data + 1), Size - 1);
  // For example "q\nx\fy" gives the query "q", "x" in a.txt and "y" in b.txt. Without a newline
  // the whole text is the query and both files become empty.
  const size_t Eol = Text.find('\n');
  const std::string Query = Text.substr(0, Eol);
  const std::string Files = Eol == std::string::npos ? std::string() : Text.substr(Eol + 1);
  const size_t Split = Files.find('\f');
  Write(Cfg + "a.txt", Files.substr(0, Split));
  Write(Cfg + "b.txt", Split == std::string::npos ? std::string() : Files.substr(Split + 1));

  using namespace UserGroupsUnit;
  // Mode bits are reused across the calls: 0x81 gives Flags 1 and also sets both boolean arguments
  // taken from Mode below.
  const uint32_t Flags = Mode & 0x7F;
  AnsiStringsUnit::TAnsiStringList Members;
  GetGroupMembers("[a@example.com]", &Members, "", false, Mode & 0x80, nullptr, Flags, "", Mode & 1, nullptr, true,
                  "", Mode, true);
  Members.ClearAndFree();
  std::string Rights;
  IsGroupMember(Query, "b@example.com", true, &Rights);
  // Rights still holds what IsGroupMember left in it. An empty query becomes "*".
  GetGroupMembers(Cfg + "a.txt", nullptr, rtl::LowerCase(Query.empty() ? "*" : Query), true, true, &Rights, Flags,
                  "", false, nullptr, false, "", 0, false);
  // A query containing ";" adds several items to the list.
  IsGroupListMember(Query, "[a@example.com];" + Query);
  GetUserGroups(Query, Mode & 2, Mode & 4);
  MergeParams(Query, Files.substr(0, 64));
  ReplaceUser(Query, Files.substr(0, 64));
  GetGroupName(Query);
  // Comes last, so the calls above see the files as written from the input; the next input
  // overwrites any edit to them.
  if (Mode & 8) AddGroupMember(Query, "a@example.com", Mode & 16, (Mode & 32) ? "*@new.example" : "", "r");
  return 0;
}
