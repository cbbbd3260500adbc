/*
 * Saves and loads the global settings record and the domain list through real files in a temporary
 * folder, then compares the results byte for byte. The fixture points the module's paths at that
 * folder and marks the settings as loaded, because saving is refused otherwise. Tests change the
 * global record or list, call SaveConfig, and inspect settings.cfg, which is scrambled, or
 * domains.cfg, which is plain. The loaders are checked from both sides: they must reproduce what
 * was saved, and they must leave their target alone when a file has the wrong length.
 */
#include "core/CommandUnitConfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

using StructureUnit::MailServer;
using StructureUnit::TMailServer;

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

void WriteAll(const std::string& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary);
  Out << Bytes;
}

// Takes the bytes by value, so CryptData works in place on a copy and the caller's raw file
// content stays available for later comparisons.
std::string Unscrambled(std::string Bytes) {
  StructureUnit::CryptData(Bytes.data(), static_cast<int32_t>(Bytes.size()), 0);
  return Bytes;
}

// The explicit length keeps embedded zero bytes, so comparing two results covers the whole record
// and not just the text before the first zero.
std::string RecordBytes(const TMailServer& R) {
  return std::string(reinterpret_cast<const char*>(&R), sizeof(TMailServer));
}

DomainUnit::TDomainName Domain(const char* Name) {
  DomainUnit::TDomainName D{};
  D.Assign(Name);
  return D;
}

/// A configuration folder in a temporary directory; the global record, the
/// domain list and the module globals are restored afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Saved = std::make_unique<TMailServer>(MailServer);
    // Without a list SavedList stays null, and TearDown then moves that null back, which restores
    // the "no list" state too.
    if (DomainUnit::DomainList) SavedList = std::make_unique<DomainUnit::TDomainList>(*DomainUnit::DomainList);
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char Tmpl[] = "/tmp/commandunitconfig_XXXXXX";
    Root = mkdtemp(Tmpl);
    Root += "/";
    // The folder is only named here, not created. SaveConfig has to make it, and the refusal test
    // relies on its absence.
    CommandUnit::ConfigPath = Root + "config/";
    CommandUnit::InstallPath = Root;
    CommandUnit::ConfigLoaded = true;
    Settings = CommandUnit::ConfigPath + "settings.cfg";
    Domains = CommandUnit::ConfigPath + "domains.cfg";
  }
  void TearDown() override {
    std::memcpy(&MailServer, Saved.get(), sizeof(TMailServer));
    DomainUnit::DomainList = std::move(SavedList);
    CommandUnit::ConfigLoaded = false;
    CommandUnit::ConfigPath.clear();
    CommandUnit::InstallPath.clear();
    std::filesystem::remove_all(Root);
  }

  std::unique_ptr<TMailServer> Saved;
  std::unique_ptr<DomainUnit::TDomainList> SavedList;
  std::string Root, Settings, Domains;
};

TEST_F(ConfigTest, RefusedWhileSettingsWereNeverLoaded) {
  CommandUnit::ConfigLoaded = false;
  EXPECT_FALSE(CommandUnit::SaveConfig(false, false, "admin"));
  // The refusal has to come before any work on disk: not even the configuration folder may appear.
  EXPECT_FALSE(std::filesystem::exists(CommandUnit::ConfigPath));
}

TEST_F(ConfigTest, SettingsFileWrittenAndReadBackByteForByte) {
  MailServer.Name.Assign("mail.example.com");
  MailServer.Domains = 2;
  MailServer.AntiSpam.SpamIMAPFolder.Assign("Spa\xDF");  // a non-ASCII byte
  ASSERT_TRUE(CommandUnit::SaveConfig(true, false, "admin"));

  const std::string Raw = ReadAll(Settings);
  ASSERT_EQ(Raw.size(), 55261u);
  EXPECT_NE(Raw, RecordBytes(MailServer));  // stored scrambled
  EXPECT_EQ(MailServer.SettingsVersion.Str(), "");  // the global itself is not changed

  // The version text is stamped only into what is written, so the expected file is the global
  // record plus that one field.
  auto Expected = std::make_unique<TMailServer>(MailServer);
  Expected->SettingsVersion.Assign("11.0.0.0 (2014-01-17)");
  EXPECT_EQ(Unscrambled(Raw), RecordBytes(*Expected));

  auto Back = std::make_unique<TMailServer>();
  ASSERT_TRUE(CommandUnit::LoadSettingsFile(Settings, *Back));
  EXPECT_EQ(RecordBytes(*Back), RecordBytes(*Expected));
  EXPECT_EQ(Back->AntiSpam.SpamIMAPFolder.Str(), "Spa\xDF");
  EXPECT_FALSE(std::filesystem::exists(Domains));  // SkipDomains

  // Saving the loaded record again gives the same file.
  std::memcpy(&MailServer, Back.get(), sizeof(TMailServer));
  // The version field is already filled this time, so identical bytes also show that the
  // scrambling does not vary from one save to the next.
  ASSERT_TRUE(CommandUnit::SaveConfig(true, false, "admin"));
  EXPECT_EQ(ReadAll(Settings), Raw);
}

TEST_F(ConfigTest, DomainsFileHoldsTheListInOrder) {
  // The second name is split into two literals because "c" is a hex digit and would otherwise be
  // read as part of the \xFC escape.
  DomainUnit::DomainList = std::make_unique<DomainUnit::TDomainList>(
      DomainUnit::TDomainList{Domain("example.com"), Domain("b\xFC" "cher.example"), Domain("third.example")});
  MailServer.Domains = 3;
  ASSERT_TRUE(CommandUnit::SaveConfig(false, false, "admin"));
  const std::string Raw = ReadAll(Domains);
  // Each domain takes a fixed 96 bytes, a length byte followed by the text. The second record
  // starts at 96, so its 14 characters start at 97.
  ASSERT_EQ(Raw.size(), 3u * 96u);
  EXPECT_EQ(static_cast<uint8_t>(Raw[0]), 11);
  EXPECT_EQ(Raw.substr(1, 11), "example.com");
  EXPECT_EQ(Raw.substr(97, 14), "b\xFC" "cher.example");  // not scrambled

  DomainUnit::TDomainList Back;
  ASSERT_TRUE(CommandUnit::LoadDomainsFile(Domains, Back));
  ASSERT_EQ(Back.size(), 3u);
  EXPECT_EQ(Back[2].Str(), "third.example");
  // Indexes count from zero, so with three domains both 3 and -1 are out of range and give an
  // empty string.
  EXPECT_EQ(DomainUnit::MailServerDomain(1), "b\xFC" "cher.example");
  EXPECT_EQ(DomainUnit::MailServerDomain(3), "");
  EXPECT_EQ(DomainUnit::MailServerDomain(-1), "");

  // A count above the list's length writes no more than the list holds.
  MailServer.Domains = 10;
  ASSERT_TRUE(CommandUnit::SaveConfig(false, true, "admin"));
  EXPECT_EQ(ReadAll(Domains).size(), 3u * 96u);
}

TEST_F(ConfigTest, TouchChangesOnlyTheFileTime) {
  MailServer.Name.Assign("mail.example.com");
  ASSERT_TRUE(CommandUnit::SaveConfig(true, false, "admin"));
  const std::string Before = ReadAll(Settings);
  struct utimbuf Old = {946684800, 946684800};  // 2000-01-01
  ASSERT_EQ(utime(Settings.c_str(), &Old), 0);

  // The name now differs from the one on disk, so a rewrite in place of a touch would show up in
  // the final comparison.
  MailServer.Name.Assign("changed.example.com");
  EXPECT_FALSE(CommandUnit::SaveConfig(true, true, "admin"));  // no file written
  struct stat St {};
  ASSERT_EQ(stat(Settings.c_str(), &St), 0);
  // Asks for more than a day past the old time, which separates a fresh time stamp from the one
  // set above.
  EXPECT_GT(St.st_mtime, 946684800 + 86400);
  EXPECT_EQ(ReadAll(Settings), Before);
}

// A refused save must also keep the previous file whole, so the content is compared and not just
// the return value.
TEST_F(ConfigTest, EmptyServerNameIsNeverWritten) {
  MailServer.Name.Assign("mail.example.com");
  ASSERT_TRUE(CommandUnit::SaveConfig(true, false, "admin"));
  const std::string Before = ReadAll(Settings);
  MailServer.Name.Assign("");
  EXPECT_FALSE(CommandUnit::SaveConfig(true, false, "admin"));
  EXPECT_EQ(ReadAll(Settings), Before);
}

TEST_F(ConfigTest, CallersImageIsWrittenAndComesBackReadable) {
  MailServer.Name.Assign("mail.example.com");
  MailServer.Domains = 4;
  // 70,000 bytes: the record and some more; only the record is written.
  std::string Buffer(70000, '\x11');
  auto Image = std::make_unique<TMailServer>(MailServer);
  Image->Name.Assign("image.example.com");
  Image->Domains = 99;
  std::memcpy(Buffer.data(), Image.get(), sizeof(TMailServer));
  const std::string Before = Buffer;

  // Domains are not skipped in this call, yet no domains.cfg may appear, since the record comes
  // from the buffer and not from the globals.
  ASSERT_TRUE(CommandUnit::SaveConfig(false, false, "admin", Buffer.data(), 70000));
  const std::string Raw = ReadAll(Settings);
  ASSERT_EQ(Raw.size(), 55261u);
  EXPECT_EQ(Unscrambled(Raw), Buffer.substr(0, 55261));
  EXPECT_FALSE(std::filesystem::exists(Domains));  // an image never writes domains.cfg

  // The buffer differs from before only in the version text and the count.
  const size_t Version = offsetof(TMailServer, SettingsVersion);
  const size_t Count = offsetof(TMailServer, Domains);
  for (size_t i = 0; i < Buffer.size(); ++i) {
    const bool InVersion = i >= Version && i < Version + 22;
    const bool InCount = i >= Count && i < Count + 4;
    if (!InVersion && !InCount) {
      // ASSERT stops at the first differing byte, where EXPECT could report up to 70,000 failures.
      ASSERT_EQ(Buffer[i], Before[i]) << "byte " << i;
    }
  }
  auto Back = std::make_unique<TMailServer>();
  std::memcpy(Back.get(), Buffer.data(), sizeof(TMailServer));
  EXPECT_EQ(Back->SettingsVersion.Str(), "11.0.0.0 (2014-01-17)");
  // The unary plus makes a temporary value, because EXPECT_EQ takes references and a packed field
  // can not be bound to one.
  EXPECT_EQ(+Back->Domains, 4);
  EXPECT_EQ(Back->Name.Str(), "image.example.com");
}

TEST_F(ConfigTest, ImageTooSmallForTheVersionTextIsRefused) {
  MailServer.Name.Assign("mail.example.com");
  // This is 246 bytes less than the full record of 55261. The buffer must come back untouched, so
  // the size check has to precede the stamping.
  std::string Buffer(55015, '\0');
  EXPECT_FALSE(CommandUnit::SaveConfig(true, false, "admin", Buffer.data(), 55015));
  EXPECT_FALSE(std::filesystem::exists(Settings));
  EXPECT_EQ(Buffer, std::string(55015, '\0'));
}

TEST_F(ConfigTest, LoadConfigIsTheInverseOfSaveConfig) {
  MailServer.Name.Assign("mail.example.com");
  MailServer.Domains = 2;
  DomainUnit::DomainList = std::make_unique<DomainUnit::TDomainList>(
      DomainUnit::TDomainList{Domain("one.example"), Domain("two.example")});
  ASSERT_TRUE(CommandUnit::SaveConfig(false, false, "admin"));
  // This local hides the fixture's member of the same name; TearDown still restores from the
  // member.
  const std::string Saved = Unscrambled(ReadAll(Settings));

  // Overwrites the record and drops the list, so the values checked below can only come from the
  // files.
  StructureUnit::FillBuiltInValues(MailServer);
  DomainUnit::DomainList.reset();
  CommandUnit::ConfigLoaded = false;
  ASSERT_TRUE(CommandUnit::LoadConfig());
  EXPECT_TRUE(CommandUnit::ConfigLoaded);
  EXPECT_EQ(RecordBytes(MailServer), Saved);
  EXPECT_EQ(DomainUnit::MailServerDomains(), 2);
  EXPECT_EQ(DomainUnit::MailServerDomain(0), "one.example");
  EXPECT_EQ(DomainUnit::MailServerDomain(1), "two.example");
}

TEST_F(ConfigTest, DamagedFilesAreNotLoaded) {
  // No save runs in this test, so the folder must be made before WriteAll can create files in it.
  std::filesystem::create_directories(CommandUnit::ConfigPath);
  auto Rec = std::make_unique<TMailServer>();
  StructureUnit::FillBuiltInValues(*Rec);
  const std::string Before = RecordBytes(*Rec);
  EXPECT_FALSE(CommandUnit::LoadSettingsFile(Settings, *Rec));  // missing
  WriteAll(Settings, std::string(55260, 'x'));
  EXPECT_FALSE(CommandUnit::LoadSettingsFile(Settings, *Rec));  // one byte short
  WriteAll(Settings, std::string(55262, 'x'));
  EXPECT_FALSE(CommandUnit::LoadSettingsFile(Settings, *Rec));  // one byte long
  EXPECT_EQ(RecordBytes(*Rec), Before);
  CommandUnit::ConfigLoaded = false;
  // The file of 55262 bytes is still in place. A failed load leaves the flag false, which keeps a
  // later save from overwriting the settings.
  EXPECT_FALSE(CommandUnit::LoadConfig());
  EXPECT_FALSE(CommandUnit::ConfigLoaded);

  DomainUnit::TDomainList List{Domain("kept.example")};
  // 95 bytes are not a whole 96-byte record, so the load fails and the list keeps its entry. An
  // empty file holds zero whole records, so it loads and empties the list.
  WriteAll(Domains, std::string(95, 'x'));
  EXPECT_FALSE(CommandUnit::LoadDomainsFile(Domains, List));
  ASSERT_EQ(List.size(), 1u);
  WriteAll(Domains, "");
  EXPECT_TRUE(CommandUnit::LoadDomainsFile(Domains, List));
  EXPECT_TRUE(List.empty());
}

TEST_F(ConfigTest, RecordPathsResolveAgainstTheServerRoot) {
  struct Case { const char* Path; std::string Result; };
  // Backslashes are converted before the path is judged, so "\abs\dir\" counts as absolute.
  // Relative paths go below the root, and an empty path stays empty instead of becoming the root.
  const Case Cases[] = {
      {"mail\\", Root + "mail/"},
      {"calendar\\groupware.db", Root + "calendar/groupware.db"},
      {"logs/", Root + "logs/"},
      {"/var/mail/", "/var/mail/"},
      {"\\abs\\dir\\", "/abs/dir/"},
      {"", ""},
  };
  for (const auto& C : Cases) EXPECT_EQ(CommandUnit::GetServerRootPath(C.Path), C.Result) << C.Path;
  // The missing delimiter has to be supplied when joining, or the result would start with
  // "/srv/servertemp".
  CommandUnit::InstallPath = "/srv/server";  // no trailing delimiter
  EXPECT_EQ(CommandUnit::GetServerRootPath(MailServer.TempPath.View()), "/srv/server/temp/");
}

}  // namespace
