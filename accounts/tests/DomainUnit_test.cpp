/*
 * Checks domain handling end to end against real files in a throw-away server folder: the domain
 * list, the per-domain records, sub-domain and IP-literal mapping, quotas, clusters, alias
 * relations and path changes on a rename. The tests share one fixture, which points the global
 * server record and configuration paths at that folder and puts them back afterwards. A typical
 * test writes its files, installs a domain list, then calls the lookups and checks both the result
 * and the by-reference outputs. Order matters: the list's position numbers are the domain indexes,
 * and position 0 is the primary domain that some lookups fall back to.
 */
#include "accounts/DomainUnit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/PendingServices.h"
#include "core/PipeUnit.h"
#include "db/DBUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CorePending.h"
#include "core/IPHelper.h"
#include "platform/rtl/DateUtils.h"
#include "testsupport/DiskDirectoryCache.h"

namespace {

namespace fs = std::filesystem;
using namespace DomainUnit;
using StructureUnit::MailServer;
using StructureUnit::TMailServer;

// An existing file is replaced, which the tests use to change a record halfway through. Binary
// mode keeps bytes and CRLF pairs as given, and the stream closes on return, so the code under
// test finds the full content.
void WriteAll(const std::string& Path, const std::string& Bytes) {
  fs::create_directories(fs::path(Path).parent_path());
  std::ofstream Out(Path, std::ios::binary);
  Out << Bytes;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// must tell the two apart needs a separate existence check.
std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

// Clears the record as raw bytes because it is also stored as raw bytes: fields a test leaves
// alone then have a known value on disk. A zeroed record counts as a standard domain without a
// quota.
TDomainConfig ZeroConfig() {
  TDomainConfig D;
  std::memset(static_cast<void*>(&D), 0, sizeof(D));
  return D;
}

// Only the long target field is filled; the old short one stays empty, so a lookup that yields the
// target must have read the long field.
TDomainConfig AliasConfig(const char* Target) {
  TDomainConfig D = ZeroConfig();
  D.DomainType = StructureUnit::dtAlias;
  rtl::AssignZeroTerminated(D.Domainto_Long, Target);
  return D;
}

/// A temporary server root with a configuration folder; the global record,
/// the domain tables and the module hooks are restored afterwards, so each
/// test starts from fresh in-memory state.
class DomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy has to be taken before the assignments below, since TearDown writes it back over
    // the whole global record.
    Saved = std::make_unique<TMailServer>(MailServer);
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char Tmpl[] = "/tmp/domainunit_XXXXXX";
    Root = mkdtemp(Tmpl);
    // The trailing slash is needed because paths are built by plain concatenation, here and in
    // Cfg.
    Root += "/";
    CommandUnit::InstallPath = Root;
    CommandUnit::ConfigPath = Root + "config/";
    fs::create_directories(CommandUnit::ConfigPath);
    MailServer.MailPath.Assign("mail\\");
    MailServer.DomainLiterals = 0;
    MailServer.DisableAccountCache = 0;
    MailServer.Config.EventLog.DBSetting = StructureUnit::dbStandard;
    // Runs last, so that the unit starts with this test's paths and settings already in effect.
    InitDomainUnit();
  }
  void TearDown() override {
    DoneDomainUnit();
    DomainList.reset();
    // A test may have pointed this at a cache object on its own stack, which is gone by now; left
    // set, the pointer would dangle into the next test.
    SmallFilesCache = nullptr;
    AccountListCacheGetDomain = nullptr;
    std::memcpy(static_cast<void*>(&MailServer), Saved.get(), sizeof(TMailServer));
    CommandUnit::ConfigPath.clear();
    CommandUnit::InstallPath.clear();
    fs::remove_all(Root);
  }

  /// Puts the list in place as the configuration loader does.
  void SetDomains(const std::vector<std::pair<std::string, bool>>& Names) {
    // Each call replaces the whole list, and a name's position in Names becomes its domain index.
    // The tables are loaded at the end, so files they depend on, such as subdomains.dat or
    // bind.dat, must be written before this call, or LoadDomainTables must be called again.
    DomainList = std::make_unique<TDomainList>();
    for (const auto& [Name, Bind] : Names) DomainList->push_back(MakeDomainEntry(Name, Bind));
    LoadDomainTables();
  }
  /// Writes a domain's domain.cfg as the server stores it (scrambled).
  void WriteDomainConfig(const std::string& Domain, const TDomainConfig& D) {
    // CryptData scrambles its buffer in place. Working on a copy leaves the caller's record
    // readable, so a test can change it or write it again for another domain.
    std::string Bytes(reinterpret_cast<const char*>(&D), sizeof(D));
    StructureUnit::CryptData(Bytes.data(), static_cast<int32_t>(Bytes.size()), 0);
    WriteAll(Cfg(Domain + "/domain.cfg"), Bytes);
  }
  std::string Cfg(const std::string& Name) const { return CommandUnit::ConfigPath + Name; }

  // State of the global server record before the test; filled first in SetUp and copied back in
  // TearDown.
  std::unique_ptr<TMailServer> Saved;
  std::string Root;
};

// ---- Domain list and lookups --------------------------------------------------------

TEST_F(DomainTest, ListEntriesHashAndIndexLookups) {
  TDomainName E = MakeDomainEntry("Example.COM", true);
  EXPECT_EQ(DomainEntryName(E), "example.com");
  EXPECT_TRUE(DomainEntryIPBind(E));
  // An entry takes 96 bytes in domains.cfg, and its last byte, offset 95, holds the IP binding
  // flag. Moving the flag would change the stored format.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&E)[95], 1);

  SetDomains({{"Primary.com", false}, {"second.org", true}});
  EXPECT_EQ(DomainListCount.load(), 2);
  EXPECT_EQ(MailServerDomains(), 2);
  EXPECT_EQ(MailServerDomain(0), "primary.com");
  EXPECT_EQ(MailServerDomain(1), "second.org");
  // An index outside 0 to count - 1, negative ones included, gives an empty name or false instead
  // of an error, so callers need no range check of their own.
  EXPECT_EQ(MailServerDomain(2), "");
  EXPECT_EQ(MailServerDomain(-1), "");
  EXPECT_FALSE(GetMailServerDomainIP(0));
  EXPECT_TRUE(GetMailServerDomainIP(1));
  EXPECT_FALSE(GetMailServerDomainIP(2));

  EXPECT_EQ(MailServerGetDomainIndex("SECOND.org", true), 1);
  EXPECT_EQ(MailServerGetDomainIndex("", false), -1);
  EXPECT_EQ(MailServerGetDomainIndex("other.net", false), -1);

  // The argument is passed by reference and rewritten: the mailbox part is cut off and the domain
  // lowercased, which is why a variable is used here.
  std::string Addr = "Joe@Second.ORG";
  EXPECT_TRUE(IsLocalDomainNoAlias(Addr, false));
  EXPECT_EQ(Addr, "second.org");
  EXPECT_FALSE(IsLocalDomain("joe@other.net"));

  // Only the second argument differs in the last two calls: with true an unknown domain gives -1,
  // with false it falls back to index 0.
  EXPECT_EQ(GetLocalDomain("Second.Org", true, false), 1);
  EXPECT_EQ(GetLocalDomain("other.net", true, false), -1);
  EXPECT_EQ(GetLocalDomain("other.net", false, false), 0);  // judged by the primary domain
}

TEST_F(DomainTest, DomainsAndRecordsSurviveARestart) {
  SetDomains({{"alpha.com", false}, {"beta.com", false}, {"gamma.com", false}});
  TDomainConfig A = ZeroConfig();
  A.DiskQuota = 5000;
  A.Administrator.AdminEmail.Assign("boss@alpha.com");
  A.FolderPath.Assign("d:\\alpha\\");
  WriteDomainConfig("alpha.com", A);
  WriteDomainConfig("gamma.com", AliasConfig("alpha.com"));

  // The configuration writer saves the list as domains.cfg.
  MailServer.Name.Assign("mail.alpha.com");
  // The flag is raised just around the save and lowered again, so the simulated restart below runs
  // with it down.
  CommandUnit::ConfigLoaded = true;
  ASSERT_TRUE(CommandUnit::SaveConfig(false, false, "test"));
  CommandUnit::ConfigLoaded = false;
  // The file is a bare array of entries without a header: 3 entries of 96 bytes make 288.
  EXPECT_EQ(fs::file_size(Cfg("domains.cfg")), 3u * 96u);

  // Restart: nothing left in memory, everything read back from the files.
  DoneDomainUnit();
  DomainList.reset();
  // With the count cleared too, the 3 domains expected below can only come from the file. The
  // lookup that follows confirms that no earlier state still answers.
  MailServer.Domains = 0;
  EXPECT_FALSE(IsLocalDomain("beta.com"));
  InitDomainUnit();
  ASSERT_TRUE(LoadDomainList());

  EXPECT_EQ(MailServerDomains(), 3);
  EXPECT_EQ(MailServerDomain(0), "alpha.com");
  EXPECT_EQ(MailServerGetDomainIndex("gamma.com", true), 2);
  TDomainConfig D;
  ASSERT_TRUE(GetDomain("ALPHA.com", D));
  EXPECT_EQ(uint32_t{D.DiskQuota}, 5000u);
  EXPECT_EQ(GetDomainAdmin("alpha.com"), "boss@alpha.com");
  EXPECT_EQ(CheckDomainPath("alpha.com"), "d:\\alpha\\");
  // The two directions of an alias differ: GetPrimaryDomain leads from gamma.com to its target and
  // is empty for a domain that is no alias, while GetSourceDomains leads from the target back to
  // its aliases.
  EXPECT_EQ(GetPrimaryDomain("gamma.com"), "alpha.com");
  EXPECT_EQ(GetPrimaryDomain("alpha.com"), "");
  EXPECT_EQ(DomainAliasRelationCache->GetSourceDomains("alpha.com"), "gamma.com");

  // A damaged domains.cfg is refused and changes nothing.
  WriteAll(Cfg("domains.cfg"), std::string(100, 'x'));
  // 100 bytes are one 96-byte entry and 4 bytes left over. The refusal must come before the list
  // in memory is touched, hence the count of 3 afterwards.
  EXPECT_FALSE(LoadDomainList());
  EXPECT_EQ(MailServerDomains(), 3);
}

// ---- Domain records -----------------------------------------------------------------

TEST_F(DomainTest, GetDomainReadsRecordsAndFailsClosed) {
  SetDomains({{"a.com", false}, {"alias.com", false}});
  // A short file: the bytes read are unscrambled, the rest stays zero.
  std::string Plain(100, '\0');
  // The values 1 to 100 are all different and none is zero, so a shifted or lost byte shows up,
  // and the stored part cannot be confused with the zero-filled rest.
  for (size_t I = 0; I < Plain.size(); ++I) Plain[I] = static_cast<char>(I + 1);
  std::string Stored = Plain;
  StructureUnit::CryptData(Stored.data(), 100, 0);
  WriteAll(Cfg("a.com/domain.cfg"), Stored);
  TDomainConfig D;
  ASSERT_TRUE(GetDomain("a.com", D));
  const auto* Bytes = reinterpret_cast<const unsigned char*>(&D);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Bytes), 100), Plain);
  bool RestZero = true;
  for (size_t I = 100; I < sizeof(D); ++I) RestZero = RestZero && Bytes[I] == 0;
  EXPECT_TRUE(RestZero);

  // An alias domain returns its own record and hands out the target.
  WriteDomainConfig("alias.com", AliasConfig("a.com"));
  std::string Primary;
  ASSERT_TRUE(GetDomain("alias.com", D, &Primary, true));
  EXPECT_EQ(D.DomainType, StructureUnit::dtAlias);
  EXPECT_EQ(Primary, "a.com");

  // The old short field is the target when the long one is empty.
  TDomainConfig Old = ZeroConfig();
  // ZeroConfig left the long field empty, which is the condition for falling back to this one.
  Old.DomainTo_old.Assign("old-target.com");
  EXPECT_EQ(GetDomainTo(Old), "old-target.com");

  // Missing files and names that would leave the configuration folder.
  WriteAll(Root + "domain.cfg", std::string(sizeof(TDomainConfig), 'z'));
  // The full-sized domain.cfg written above lies one level over the configuration folder as bait.
  // For a.com/../.. the joined path would end at exactly that file, so a lookup that followed the
  // dots would succeed and fail the test. The last name tries the same with backslashes.
  for (const char* Name : {"missing.com", "", "..", "../", "a.com/../..", "x\\..\\.."}) {
    // Set again before each call to show that a failed lookup clears the record; a caller that
    // ignores the result sees a quota of 0, not values from the previous domain.
    D.DiskQuota = 77;
    EXPECT_FALSE(GetDomain(Name, D)) << Name;
    EXPECT_EQ(uint32_t{D.DiskQuota}, 0u) << Name;
  }
}

TEST_F(DomainTest, AccountListCacheAndDatabaseSources) {
  SetDomains({{"a.com", false}});
  // No domain.cfg is written in this test, so a quota of 42 can have come only from this hook, and
  // switching the cache off leaves nothing to find.
  AccountListCacheGetDomain = [](std::string_view Domain, TDomainConfig& Data) {
    Data.DiskQuota = Domain == "a.com" ? 42 : 0;
    return true;
  };
  TDomainConfig D;
  ASSERT_TRUE(GetDomain("a.com", D, nullptr, true));
  EXPECT_EQ(uint32_t{D.DiskQuota}, 42u);
  MailServer.DisableAccountCache = 1;
  EXPECT_FALSE(GetDomain("a.com", D, nullptr, true));  // no file, cache switched off
  MailServer.DisableAccountCache = 0;

  // Database mode: the storage library's record, and an exception is "not found".
  AccountListCacheGetDomain = nullptr;
  DBUnit::DBInitialized = true;  // as if the library were bound
  MailServer.Config.EventLog.DBSetting = StructureUnit::dbDB;
  DBUnit::DBInitialized = true;  // stands for a bound storage library
  // Covers three outcomes: a record for a.com, false for other names, and an exception for
  // boom.com. GetDomain must catch the exception and clear the record, which still holds the 9
  // from the call before.
  DBUnit::DBGetDomain = [](std::string_view Domain, TDomainConfig& Data) {
    if (Domain == "boom.com") throw std::runtime_error("lost connection");
    Data.DiskQuota = 9;
    return Domain == "a.com";
  };
  EXPECT_TRUE(GetDomain("a.com", D));
  EXPECT_EQ(uint32_t{D.DiskQuota}, 9u);
  EXPECT_FALSE(GetDomain("boom.com", D));
  EXPECT_EQ(uint32_t{D.DiskQuota}, 0u);
  // TearDown does not reset these two, so the test has to. Checks placed after they are set should
  // stay EXPECT: a failing ASSERT would return early and leave the database hook active for later
  // tests.
  DBUnit::DBGetDomain = nullptr;
  DBUnit::DBInitialized = false;
}

TEST_F(DomainTest, AliasChainsResolveAndLoopsFail) {
  SetDomains({{"a.com", false}, {"b.com", false}, {"c.com", false}, {"x.com", false}, {"y.com", false}});
  // The capital B is deliberate: the target is looked up without regard to case. The chain runs
  // a.com to b.com to c.com, and the caller receives the record of the last one, with its quota of
  // 3.
  WriteDomainConfig("a.com", AliasConfig("B.com"));
  WriteDomainConfig("b.com", AliasConfig("c.com"));
  TDomainConfig C = ZeroConfig();
  C.DiskQuota = 3;
  WriteDomainConfig("c.com", C);
  WriteDomainConfig("x.com", AliasConfig("y.com"));
  WriteDomainConfig("y.com", AliasConfig("x.com"));

  TDomainConfig D;
  ASSERT_TRUE(ResolveDomainAliasChain("a.com", D));
  EXPECT_EQ(D.DomainType, StructureUnit::dtStandard);
  EXPECT_EQ(uint32_t{D.DiskQuota}, 3u);
  // x.com and y.com point at each other, so the walk must notice the circle and give up instead of
  // running on.
  EXPECT_FALSE(ResolveDomainAliasChain("x.com", D));
  EXPECT_FALSE(ResolveDomainAliasChain("nowhere.com", D));
  // The first hop still works, but b.com now leads to a domain without a record. A chain that
  // breaks at a later step fails as a whole and does not return the last alias it reached.
  WriteDomainConfig("b.com", AliasConfig("gone.com"));
  EXPECT_FALSE(ResolveDomainAliasChain("a.com", D));
}

TEST_F(DomainTest, AdministratorLoginBanAndExpiry) {
  SetDomains({{"main.com", false}, {"banned.com", false}, {"blank.com", false}, {"exp.com", false}});
  TDomainConfig Banned = ZeroConfig();
  Banned.Administrator.DisableAllUsers = 1;
  WriteDomainConfig("banned.com", Banned);
  TDomainConfig Blank = ZeroConfig();
  Blank.Administrator.AdminEmail.Assign("   ");
  WriteDomainConfig("blank.com", Blank);
  WriteDomainConfig("main.com", ZeroConfig());

  EXPECT_FALSE(CheckDomainLogin("banned.com"));
  EXPECT_TRUE(CheckDomainLogin("main.com"));
  EXPECT_TRUE(CheckDomainLogin("unknown.net"));  // judged by the primary domain
  // The same unknown name that passed a moment ago is now refused, because only the record of
  // main.com, the first domain in the list, has changed.
  WriteDomainConfig("main.com", Banned);
  EXPECT_FALSE(CheckDomainLogin("unknown.net"));
  EXPECT_EQ(GetDomainAdmin("blank.com"), "");
  EXPECT_EQ(CheckDomainPath("unknown.net"), "");

  const double Today = rtl::Date();
  // Dates count in days, so Today + 0.75 is 18:00 today. A domain stays valid through its expiry
  // day and lapses the day after; the date is ignored when the flag is off, and a date of 0 means
  // none is set even when the flag is on.
  struct Case {
    double ExpiresOn;
    bool Expires;
    bool Valid;
  } Cases[] = {{Today, true, true}, {Today + 0.75, true, true}, {Today - 1, true, false},
               {Today - 1, false, true}, {0, true, true}};
  for (const Case& C : Cases) {
    TDomainConfig E = ZeroConfig();
    E.Expires = C.Expires;
    E.ExpiresOn = C.ExpiresOn;
    WriteDomainConfig("exp.com", E);
    EXPECT_EQ(CheckDomainExpiration("exp.com"), C.Valid) << C.ExpiresOn - Today << " " << C.Expires;
  }
  EXPECT_TRUE(CheckDomainExpiration("unknown-and-unreadable"));
}

TEST_F(DomainTest, DomainNameCheck) {
  // An empty name passes, as do bytes from 0x7F upward, so callers that need a name must test for
  // emptiness themselves. Slashes are refused in both directions; a domain name also serves as a
  // folder name under the configuration path.
  struct Case {
    std::string Name;
    bool Ok;
  } Cases[] = {{"example.com", true},  {"Sub-Domain.EXAMPLE.com", true}, {"[192.168.0.1]", true},
               {"", true},             {"caf\xE9.com", true},            {"\x7F.com", true},
               {"a..b", false},        {".", false},                     {"under_score.com", false},
               {"sp ace.com", false},  {"a/b", false},                   {"a\\b", false}};
  for (const Case& C : Cases) EXPECT_EQ(CheckDomain(C.Name), C.Ok) << C.Name;
}

// ---- Sub-domains and IP literals ------------------------------------------------------

/// Counts the reads of subdomains.dat, to show when the file is consulted.
class CountingCache : public SmallFilesCacheUnit::TSmallFilesCache {
 public:
  bool GetFile(std::string_view FileName, std::string& Data, bool B, bool* E) override {
    ++Reads;
    // Naming the base class makes this a direct call; a plain GetFile would dispatch back to this
    // override and recurse without end.
    return TSmallFilesCache::GetFile(FileName, Data, B, E);
  }
  // Goes up with each GetFile call whatever the file name, so a test should compare it around
  // lookups that touch one file.
  int Reads = 0;
};

TEST_F(DomainTest, SubDomainMappingRewritesNames) {
  WriteAll(Cfg("subdomains.dat"),
           "# mask = target\r\n"
           "self.org = self.org\r\n"
           "*.Shop.com = shop.com // shop sub-domains\r\n"
           "no equals sign\r\n"
           "other.* = elsewhere.net\r\n"
           "*.shop.com = never.com\r\n");
  SetDomains({{"primary.com", false}, {"shop.com", false}});
  ASSERT_TRUE(DomainUseSubdomains.load());
  CountingCache Cache;
  // Installed after SetDomains, so the count starts at zero for the lookups and leaves out what
  // loading the tables read.
  SmallFilesCache = &Cache;

  std::string Name = "www.shop.com";
  EXPECT_EQ(MailServerGetDomainIndexNoAlias(Name, false), 1);
  EXPECT_EQ(Name, "shop.com");
  EXPECT_EQ(Cache.Reads, 1);

  Name = "shop.com";  // listed: found in the list, the file is not read
  EXPECT_EQ(MailServerGetDomainIndexNoAlias(Name, false), 1);
  EXPECT_EQ(Cache.Reads, 1);

  Name = "www.shop.com";  // RealDomainsOnly turns the mapping off
  EXPECT_EQ(MailServerGetDomainIndexNoAlias(Name, true), -1);

  Name = "self.org";  // a line that maps a name to itself
  EXPECT_EQ(GetSubDomains(Name), -1);
  EXPECT_EQ(Name, "self.org");

  Name = "other.com";  // target not local: -1, name still rewritten
  EXPECT_EQ(GetSubDomains(Name), -1);
  EXPECT_EQ(Name, "elsewhere.net");

  // Returns true only when a mapping applied. The mask *.shop.com needs something before the dot,
  // so shop.com itself does not match and gives false.
  std::string Special = "a.shop.com";
  EXPECT_TRUE(DomainSpecials(Special));
  EXPECT_EQ(Special, "shop.com");
  Special = "shop.com";
  EXPECT_FALSE(DomainSpecials(Special));

  // The record of a sub-domain name is the target's, with the name handed out.
  TDomainConfig S = ZeroConfig();
  S.DiskQuota = 11;
  WriteDomainConfig("shop.com", S);
  TDomainConfig D;
  std::string Primary;
  // mail.shop.com has no record of its own. The name is first mapped to shop.com, whose record
  // with quota 11 is returned, and Primary tells the caller which domain it belongs to.
  ASSERT_TRUE(GetDomain("Mail.Shop.com", D, &Primary, true));
  EXPECT_EQ(uint32_t{D.DiskQuota}, 11u);
  EXPECT_EQ(Primary, "shop.com");
  EXPECT_EQ(GetPrimaryDomain("x.shop.com"), "shop.com");
}

TEST_F(DomainTest, IPLiteralsWithoutAndWithBinding) {
  MailServer.DomainLiterals = 1;
  SetDomains({{"primary.com", false}, {"bound.com", true}, {"other.com", false}});
  // This address is from a range reserved for documentation, so the test machine should not own
  // it. The variable is set again before each call because a lookup may rewrite it.
  std::string Name = "[203.0.113.77]";
  EXPECT_EQ(MailServerGetDomainIndexNoAlias(Name, false), -1);
  Name = "[203.0.113.77]";
  EXPECT_EQ(MailServerGetDomainIndexNoAlias(Name, true), -1);

  const std::string Own = StringUnit::StrIndex(IPHelper::GetLocalIPs(), 0, ';');
  // A machine may report no address at all, in which case this part is skipped. Otherwise, without
  // a binding on the primary domain, one of the machine's own addresses stands for index 0.
  if (!Own.empty()) {
    Name = "[" + Own + "]";
    EXPECT_EQ(MailServerGetDomainIndexNoAlias(Name, false), 0);
    EXPECT_EQ(Name, "primary.com");
  }

  // With an IP binding on the primary domain the bind.dat lists decide.
  WriteAll(Cfg("primary.com/bind.dat"), "198.51.100.1\r\n");
  // Only the first line of bind.dat counts, trimmed at both ends, with semicolons between
  // addresses. The spaces around the semicolon survive in GetDomainIP, so matching the second
  // address depends on trimming each item.
  WriteAll(Cfg("bound.com/bind.dat"), " 198.51.100.5 ; 198.51.100.6 \r\nignored line\r\n");
  WriteAll(Cfg("other.com/bind.dat"), "198.51.100.6\r\n");  // no flag: never used
  // Installing the list again loads the bind.dat files just written. The address ending in .6
  // stands in two of them, but other.com lacks the flag, so bound.com at index 1 is the answer.
  SetDomains({{"primary.com", true}, {"bound.com", true}, {"other.com", false}});
  EXPECT_TRUE(IsVirtualDomainIP());
  EXPECT_EQ(GetDomainIP(1), "198.51.100.5 ; 198.51.100.6");
  EXPECT_EQ(GetDomainIP(2), "");
  Name = "[198.51.100.6]";
  EXPECT_EQ(MailServerGetDomainIndexNoAlias(Name, false), 1);
  EXPECT_EQ(Name, "bound.com");
  Name = "[198.51.100.9]";
  EXPECT_EQ(GetDomainLiteral(Name), -1);
  Name = "[]";
  EXPECT_EQ(GetDomainLiteral(Name), -1);
  // Starts at a value no lookup returns, to prove that the index is really written. This function
  // takes the address without brackets.
  int32_t Index = -5;
  EXPECT_TRUE(GetLocalIPDomain("198.51.100.1", Index));
  EXPECT_EQ(Index, 0);
}

// ---- Value files and quotas ----------------------------------------------------------------

TEST_F(DomainTest, DomainValueFilesAndDiskQuota) {
  const std::string Values = Cfg("values.dat");
  // Lines are tried from the top and the first match wins, so a specific line works only above the
  // * line. That is why a.com gets 12 while b.com gets 7 and not its own 5.
  WriteAll(Values, "# comment\r\nA.com=12\r\nab.com=99\r\n*=7\r\nb.com=5\r\n");
  EXPECT_EQ(GetDomainValueString(Values, "a.com"), "12");
  EXPECT_EQ(GetDomainValue(Values, "A.COM"), 12);
  EXPECT_EQ(GetDomainValue(Values, "b.com"), 7);  // the "*=" line comes first
  EXPECT_EQ(GetDomainValueString(Cfg("missing.dat"), "a.com"), "");

  SetDomains({{"q.com", false}, {"free.com", false}});
  testsupport::TDiskDirectoryCache DiskCache;  // the files below are written without notices
  TDomainConfig Q = ZeroConfig();
  // The quota is in units of 1024 bytes: 1000 of them are 1,024,000 bytes. Usage must stay below
  // that, so 1,023,999 bytes pass, and the single byte added by the second message reaches the
  // limit and fails.
  Q.DiskQuota = 1000;
  WriteDomainConfig("q.com", Q);
  WriteDomainConfig("free.com", ZeroConfig());
  // The messages lie in an account folder below the domain folder, so the count has to include
  // subfolders.
  const std::string Mail = Root + "mail/q.com/joe/";
  WriteAll(Mail + "1.eml", std::string(1024000 - 1, 'm'));
  uint32_t Used = 0;
  EXPECT_TRUE(DiskDomainQuota("q.com", nullptr, &Used));
  EXPECT_EQ(Used, 1023999u);
  WriteAll(Mail + "2.eml", "m");
  EXPECT_FALSE(DiskDomainQuota("q.com", nullptr, &Used));
  EXPECT_EQ(Used, 1024000u);
  // A record passed in replaces the stored one: q.com is full by its own file, yet passes here
  // because the given record sets no limit.
  const TDomainConfig NoQuota = ZeroConfig();
  EXPECT_TRUE(DiskDomainQuota("q.com", &NoQuota));  // a given record without quota, no diskquot.dat
  EXPECT_TRUE(DiskDomainQuota(""));

  // No quota in the record: diskquot.dat decides.
  WriteAll(Root + "mail/free.com/a.eml", std::string(3000, 'm'));
  EXPECT_TRUE(DiskDomainQuota("free.com"));
  // The limit of 2 means 2048 bytes, less than the 3000 stored. The quota of 10 given in a record
  // below means 10,240 bytes and takes precedence over this file.
  WriteAll(Cfg("diskquot.dat"), "free.com=2\r\n");
  EXPECT_FALSE(DiskDomainQuota("free.com"));
  TDomainConfig Given = ZeroConfig();
  Given.DiskQuota = 10;
  EXPECT_TRUE(DiskDomainQuota("free.com", &Given));
}

// ---- Clusters -------------------------------------------------------------------------------

TEST_F(DomainTest, ClustersFoldMembersToTheirMaster) {
  SetDomains({{"master.com", false}, {"member1.com", false}, {"member2.com", false}, {"alone.com", false},
              {"plain.com", false}});
  // Each row lists the domain indexes of one cluster, master first. The relation table is the
  // reverse: for each domain index the number of its row, or -1 for none. Both use the positions
  // set by SetDomains and must agree with each other.
  DomainClusters = {{0, 1, 2}, {3}};
  DomainClusterRelation = {0, 0, 0, 1, -1};

  // The outputs start at wrong values here and below, so a function that left them untouched would
  // be caught.
  int32_t ClId = -7;
  bool IsMaster = true;
  EXPECT_TRUE(DomainIsInCluster(2, ClId, &IsMaster));
  EXPECT_EQ(ClId, 0);
  EXPECT_FALSE(IsMaster);
  EXPECT_TRUE(DomainIsInCluster("master.com", ClId, &IsMaster));
  EXPECT_TRUE(IsMaster);
  EXPECT_FALSE(DomainIsInCluster("plain.com", ClId));
  EXPECT_FALSE(DomainIsInCluster(99, ClId));

  // A cluster of one member: its id is reported, but it is no cluster.
  EXPECT_TRUE(DomainIsInCluster(3, ClId, &IsMaster));
  EXPECT_EQ(ClId, 1);
  int32_t Master = 5;
  // Row 1 holds just domain 3. DomainIsInCluster still reports it, but the master and rest lookups
  // need at least two members; on failure they reset their output to -1 or an empty list.
  EXPECT_FALSE(GetMasterDomainOfIthDomainCLuster(1, Master));
  EXPECT_EQ(Master, -1);
  std::vector<int32_t> Rest{9};
  EXPECT_FALSE(GetRestOfDomainCluster(3, Rest));
  EXPECT_TRUE(Rest.empty());

  EXPECT_TRUE(GetMasterDomainOfIthDomainCLuster(0, Master));
  EXPECT_EQ(Master, 0);
  EXPECT_FALSE(GetMasterDomainOfIthDomainCLuster(2, Master));
  EXPECT_TRUE(GetRestOfDomainCluster("master.com", Rest));
  EXPECT_EQ(Rest, (std::vector<int32_t>{1, 2}));
  Rest = {9};
  // Only the master is given the rest of its cluster; asking for a member fails and empties the
  // list.
  EXPECT_FALSE(GetRestOfDomainCluster("member1.com", Rest));
  EXPECT_TRUE(Rest.empty());

  EXPECT_EQ(GetMasterDomainFromCluster("member2.com"), "master.com");
  EXPECT_EQ(GetMasterDomainFromCluster("master.com"), "master.com");
  EXPECT_EQ(GetMasterDomainFromCluster("plain.com"), "plain.com");
  EXPECT_EQ(GetTrueDomainFromCluster("member1.com", "joe@member1.com"), "member1.com");
}

// ---- Alias relations ----------------------------------------------------------------------------

TEST_F(DomainTest, AliasRelationsFollowChainsOnce) {
  SetDomains({{"c.com", false}, {"a.com", false}, {"b.com", false}, {"d.com", false}, {"x.com", false},
              {"y.com", false}});
  WriteDomainConfig("c.com", ZeroConfig());
  WriteDomainConfig("a.com", AliasConfig("c.com"));
  WriteDomainConfig("b.com", AliasConfig("c.com"));
  WriteDomainConfig("d.com", AliasConfig("a.com"));
  WriteDomainConfig("x.com", AliasConfig("y.com"));
  WriteDomainConfig("y.com", AliasConfig("x.com"));
  WriteAll(Cfg("subdomains.dat"), "*.c.com = c.com\r\nshop.c.com = c.com\r\n");
  // subdomains.dat was written after SetDomains, so the tables have to be loaded once more.
  LoadDomainTables();

  // Splits the newline-separated answer and sorts it, so the checks do not depend on the order in
  // which the relations were collected.
  auto Sources = [](std::string_view Target) {
    StringUnit::TAnsiStringArray Items;
    StringUnit::CreateStringArray(DomainAliasRelationCache->GetSourceDomains(Target), '\n', Items, true);
    std::sort(Items.begin(), Items.end());
    return Items;
  };
  // d.com points to a.com, which points to c.com, so indirect aliases count as well. From
  // subdomains.dat the exact name shop.c.com is included, while the wildcard mask, which names no
  // single domain, is left out.
  EXPECT_EQ(Sources("C.com"), (StringUnit::TAnsiStringArray{"a.com", "b.com", "d.com", "shop.c.com"}));
  // In a circle each domain is reached from both, itself included, and listed once.
  EXPECT_EQ(Sources("x.com"), (StringUnit::TAnsiStringArray{"x.com", "y.com"}));
  EXPECT_EQ(DomainAliasRelationCache->GetSourceDomains("d.com"), "");

  // The table is kept until invalidated.
  WriteDomainConfig("x.com", ZeroConfig());
  EXPECT_EQ(Sources("y.com"), (StringUnit::TAnsiStringArray{"x.com", "y.com"}));
  // Changing a domain record does not refresh the table by itself; code that edits aliases has to
  // call this. Afterwards x.com is no alias any more, so y.com has no sources, while y.com still
  // points to x.com.
  DomainAliasRelationCache->Invalidate();
  EXPECT_EQ(Sources("y.com"), StringUnit::TAnsiStringArray{});
  EXPECT_EQ(Sources("x.com"), (StringUnit::TAnsiStringArray{"y.com"}));
}

TEST_F(DomainTest, AllAccountAliasesWalkTheDomainsFromTheLast) {
  SetDomains({{"main.com", false}, {"alias.com", false}});
  WriteDomainConfig("main.com", ZeroConfig());
  WriteDomainConfig("alias.com", AliasConfig("main.com"));

  // Without a control service: the account's own domain only.
  EXPECT_EQ(TDomainAliasRelationCache::GetAllAccountAliases("joe;j.doe", "main.com"), "joe@main.com;j.doe@main.com");

  // The control service answers over its pipe from its alias-relation cache.
  PipeTransportUnit::TPipeServer Control(ServicesFuncUnit::GetServiceName(ServicesFuncUnit::stControl));
  // Must be checked before the thread starts: an early return with a running, unjoined std::thread
  // would end the whole process.
  ASSERT_TRUE(Control.Success);
  std::atomic<bool> Stop{false};
  std::thread Service([&] {
    while (!Stop) {
      // Comes back without a pipe when no client connects, which lets the loop look at Stop again;
      // the join at the end relies on that.
      auto Pipe = Control.Accept(20, 2000);
      PipeUnit::TServicePipeRequest Request;
      std::array<std::string, PipeUnit::PipeParameterFields> Fields;
      // The order of the tests matters: the pipe is checked before it is dereferenced, and the
      // payload is decoded only after a complete request with the expected command has been read.
      if (!Pipe || !PipeUnit::ReadServicePipeRequest(*Pipe, Request, nullptr) ||
          Request.CommandID != PipeUnit::PipeCommandControl || !PipeUnit::DecodePipeParameters(Request.Payload, Fields))
        continue;
      // The first field names the command and the second the target domain. Another command gets
      // an empty answer, so the client is not left waiting for a reply.
      PipeUnit::AnswerServicePipeCommand(
          *Pipe, Fields[0] == DomainAliasRelationCommand ? DomainAliasRelationCache->GetSourceDomains(Fields[1]) : "",
          nullptr);
    }
  });
  EXPECT_EQ(TDomainAliasRelationCache::GetAllAccountAliases("joe;j.doe", "main.com"),
            "joe@main.com;j.doe@main.com;joe@alias.com;j.doe@alias.com");
  EXPECT_EQ(TDomainAliasRelationCache::GetAllAccountAliases("", "main.com"), "");
  // Stop has to be set before the join, or the loop would never end. The checks since the thread
  // started are EXPECT, so a failure still arrives here.
  Stop = true;
  Service.join();
}

// ---- Domain renames --------------------------------------------------------------------------

TEST_F(DomainTest, DomainRenameRewritesAccountPaths) {
  TUserSetting U;
  std::memset(static_cast<void*>(&U), 0, sizeof(U));
  U.Attribute = StructureUnit::aaUser;
  U.Alias.Assign("joe");
  U.MailBoxPath.Assign("old.com\\joe\\");
  EXPECT_FALSE(UpdateAccountDomainPath(U, "old.com", "old.com", false));
  EXPECT_TRUE(UpdateAccountDomainPath(U, "old.com", "new.com", false));
  EXPECT_EQ(U.MailBoxPath.Str(), "new.com\\joe\\");

  // The old domain must be the whole first folder of the path. These have it further inside, as
  // the start of a longer name, or without a separator after it, and must stay unchanged.
  for (const char* Kept : {"x\\old.com\\joe\\", "old.com.uk\\joe\\", "old.com"}) {
    U.MailBoxPath.Assign(Kept);
    EXPECT_FALSE(UpdateAccountDomainPath(U, "old.com", "new.com", false)) << Kept;
    EXPECT_EQ(U.MailBoxPath.Str(), Kept);
  }

  // A list: both items of SubListFile, and the files moved along.
  TUserSetting L;
  std::memset(static_cast<void*>(&L), 0, sizeof(L));
  L.Attribute = StructureUnit::aaMailingList;
  L.Alias.Assign("list");
  L.MailingListFile.Assign("old.com/members.txt");
  // Each item between semicolons is rewritten on its own. The separator after the domain may be
  // either slash and is kept as it was.
  L.SubListFile.Assign("old.com\\sub1.txt;old.com\\sub2.txt");
  L.HeaderFile.Assign("other.com/header.txt");
  WriteAll(Cfg("old.com/members.txt"), "a@b.c\r\n");
  fs::create_directories(Cfg("new.com"));
  // The last argument also moves the files. Only members.txt exists, so the call shows too that a
  // missing file does not stop its path from being rewritten or turn the result to false.
  EXPECT_TRUE(UpdateAccountDomainPath(L, "old.com", "new.com", true));
  EXPECT_EQ(L.MailingListFile.Str(), "new.com/members.txt");
  EXPECT_EQ(L.SubListFile.Str(), "new.com\\sub1.txt;new.com\\sub2.txt");
  EXPECT_EQ(L.HeaderFile.Str(), "other.com/header.txt");
  EXPECT_EQ(ReadAll(Cfg("new.com/members.txt")), "a@b.c\r\n");
  EXPECT_FALSE(fs::exists(Cfg("old.com/members.txt")));

  // Kinds without paths.
  TUserSetting R;
  std::memset(static_cast<void*>(&R), 0, sizeof(R));
  R.Attribute = StructureUnit::aaResource;
  EXPECT_FALSE(UpdateAccountDomainPath(R, "old.com", "new.com", false));
}

}  // namespace
