// IM module libraries: a module of the tests' own loaded by full path,
// started with its parameters, driving every callback command, then
// unloaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "Components/Lib/MimeUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/CorePending.h"
#include "platform/rtl/DynLib.h"
#include "messaging/IMModules.h"
#include "messaging/IMUnit.h"
#include "messaging/tests/IMAccountsFixture.h"
#include "testsupport/Files.h"

using namespace IMModules;
using StructureUnit::MailServer;

namespace {

using TTestCall = intptr_t (*)(const char* JID, void* SID, const char* Data, uint8_t Command);
using TTestParams = const char* (*)();

// RTLD_NOLOAD yields a handle only if the library is already in the process. That handle counts as
// one more reference, so it is closed again or the check itself would keep the library loaded.
bool LibraryLoaded(const char* Path) {
  void* H = dlopen(Path, RTLD_NOW | RTLD_NOLOAD);
  if (H) dlclose(H);
  return H != nullptr;
}

class IMModulesTest : public IMAccountsTest {
 protected:
  // Runs after a failed assertion too, so no module or slave setting reaches the next test. After
  // a full run the modules are already gone and DoneIMModules is called a second time.
  void TearDown() override {
    DoneIMModules();
    CommandUnit::FServerSlave = false;
    CommandUnit::FMasterHost.clear();
    IMAccountsTest::TearDown();
  }
};

TEST_F(IMModulesTest, AModuleIsLoadedByFullPathCalledBackAndUnloaded) {
  StartWith("", true);
  const std::string Library = ZANDREL_IMTEST_MODULE;
  ASSERT_FALSE(LibraryLoaded(Library.c_str()));

  // Refused starts and missing files leave an entry without a library.
  EXPECT_FALSE(LoadModule("refuse.gw.test", Library, "", "Refusing", false));
  EXPECT_FALSE(LibraryLoaded(Library.c_str()));
  EXPECT_FALSE(LoadModule("missing.gw.test", "no/such/module.so", "", "", false));
  EXPECT_FALSE(LoadModule("empty.gw.test", "", "", "", false));
  // Three calls failed but only two left an entry: the one with an empty library name adds none.
  // The next module therefore gets index 2.
  ASSERT_EQ(Modules.size(), 2u);
  EXPECT_EQ(Modules[0].MHandle, nullptr);
  EXPECT_EQ(Modules[1].MHandle, nullptr);

  // A bare name is taken in the installation folder, never from the
  // system's library search.
  std::filesystem::copy_file(Library, Root / "gwmodule.so");
  MailServer.IMLogging = StructureUnit::ltDebug;
  MailServer.SocksPort = 1080;
  MailServer.SocksServer = true;
  MailServer.SocksServerIP.Assign("127.0.0.9");
  // Asked for as .dll but present as .so, so the name has to be adapted to the platform.
  ASSERT_TRUE(LoadModule("GW.test", "gwmodule.dll", "user=x&y=1", "Gate way", true));
  // Ids are compared without regard to case, while the spelling of the first load, "GW.test", is
  // the one used from then on.
  EXPECT_FALSE(LoadModule("gw.TEST", "gwmodule.dll", "", "", false));  // one load per id
  ASSERT_EQ(GetModuleIndex("gw.test"), 2);
  // A reference into the list: it holds only while no module is added, and not beyond
  // DoneIMModules.
  const TModule& M = Modules[2];
  ASSERT_NE(M.MHandle, nullptr);
  EXPECT_TRUE(M.ModuleDone && M.ModuleXML);
  ASSERT_TRUE(IsFilterModules);
  // The true passed as the last argument of LoadModule is what puts the module among the filters.
  EXPECT_EQ(FilterModules.size(), 1u);
  auto Call = reinterpret_cast<TTestCall>(dlsym(M.MHandle, "TestCall"));
  auto Params = reinterpret_cast<TTestParams>(dlsym(M.MHandle, "TestParams"));
  ASSERT_TRUE(Call && Params);
  const std::string Root_ = CommandUnit::InstallPath;
  // The host's own values come first and are URL encoded, so "Gate way" becomes "Gate%20way". The
  // module's own parameters follow as given, which is why their "&" still separates.
  EXPECT_EQ(std::string(Params()),
            "desc=Gate%20way&logging=" + std::to_string(static_cast<int>(StructureUnit::ltDebug)) +
                "&installpath=" + MimeUnit::URLEncode(Root_) + "&configpath=" +
                MimeUnit::URLEncode(CommandUnit::ConfigPath) + "&modulepath=" + MimeUnit::URLEncode(Root_) +
                "&socksport=1080&socksserver=1&socksserverip=127.0.0.9&user=x&y=1");

  // Sessions of alice, one of them an admin.
  const std::string Alice = MailboxOf("alice@local.test");
  auto PC = Host->AddSession("alice@local.test/pc", Alice, 5);
  auto Phone = Host->AddSession("alice@local.test/phone", Alice, 1);
  PC->Data.UserData.Name = "Alice Example";
  PC->Data.UserData.Admin = true;

  // A bare address counts all its sessions, here two; one with a resource counts just that
  // session; an unknown one gives 0.
  EXPECT_EQ(Call("alice@local.test", nullptr, "", immcLast), 2);
  EXPECT_EQ(Call("alice@local.test/pc", nullptr, "", immcLast), 1);
  EXPECT_EQ(Call("nobody@local.test", nullptr, "", immcLast), 0);

  // For this key the returned number is really a pointer to text, so it has to be cast back. A
  // user without a session gives 0, as the check for bob shows.
  EXPECT_STREQ(reinterpret_cast<const char*>(Call("alice@local.test", nullptr, "username", immcData)),
               "Alice Example");
  EXPECT_EQ(Call("alice@local.test", nullptr, "useradmin", immcData), 1);
  EXPECT_EQ(Call("bob@local.test", nullptr, "useradmin", immcData), 0);
  EXPECT_EQ(Call("bob@local.test", nullptr, "username", immcData), 0);
  EXPECT_EQ(Call("alice@local.test", nullptr, "other", immcData), 0);

  // "settings": a copy without passwords and keys.
  MailServer.SuperUserPassword.Assign("root-secret");
  MailServer.SRSKey.Assign("srs-key");
  MailServer.Config.Connect.Password.Assign("dial-up");
  // Again a pointer returned as a number, this time to a settings record.
  const auto* S = reinterpret_cast<const StructureUnit::TMailServer*>(Call("", nullptr, "settings", immcData));
  ASSERT_NE(S, nullptr);
  EXPECT_NE(S, &MailServer);
  EXPECT_EQ(S->SocksPort, 1080);
  EXPECT_EQ(S->SuperUserPassword.Str(), "");
  EXPECT_EQ(S->SRSKey.Str(), "");
  EXPECT_EQ(S->Config.Connect.Password.Str(), "");
  // The blanking was done on the copy; the live settings keep their passwords.
  EXPECT_EQ(MailServer.SuperUserPassword.Str(), "root-secret");

  char Buffer[256];
  // Filled with a visible character, so the string comparisons pass only if the call writes the
  // terminator itself.
  std::memset(Buffer, 'x', sizeof Buffer);
  CommandUnit::FServerSlave = true;
  CommandUnit::FMasterHost = "10.1.2.3";
  // The answer goes into the buffer passed as SID: the master's address on a slave, this server's
  // own otherwise. The return value is 0 in this call.
  EXPECT_EQ(Call("", Buffer, "", immcLocalMasterIP), 0);
  EXPECT_STREQ(Buffer, "10.1.2.3");
  CommandUnit::FServerSlave = false;
  Call("", Buffer, "", immcLocalMasterIP);
  EXPECT_EQ(std::string(Buffer), CommandUnit::GetLocalServer());

  // The 400 extra characters make the answer longer than the 256 byte buffer.
  Host->OnSOCKSCall = [](const std::string& MID, const std::string& JID, const std::string& Data) {
    return MID + "|" + JID + "|" + Data + "|" + std::string(400, 'z');
  };
  EXPECT_EQ(Call("alice@local.test", Buffer, "connect", immcSocksCall), 0);
  // 255 characters and the terminator fill the buffer exactly.
  EXPECT_EQ(std::strlen(Buffer), 255u);  // cut to the buffer
  // The module id is put in front by the host: 7 characters, a bar, the 16 of the address, another
  // bar and the first 5 of "connect" make 30.
  EXPECT_EQ(std::string(Buffer).substr(0, 30), "GW.test|alice@local.test|conne");

  MailServer.IMLogging = StructureUnit::ltDebug;
  EXPECT_EQ(Call("alice@local.test", nullptr, "a line of the module", immcLog), 0);
  bool Logged = false;
  // Searches every file below the folder, so the test does not depend on the log's name or place.
  for (const auto& E : std::filesystem::recursive_directory_iterator(Root / "logs"))
    Logged = Logged || (E.is_regular_file() && testsupport::ReadFileBytes(E.path().string())
                                                       .find("GW.test:alice@local.test:a line of the module") !=
                                                   std::string::npos);
  EXPECT_TRUE(Logged);
  EXPECT_EQ(Call("", nullptr, "", immcMaintenance), 0);
  // An unknown command is answered with 0.
  EXPECT_EQ(Call("", nullptr, "", 99), 0);

  // A message for alice is handed to her sessions and archived.
  MailServer.IMArchive = true;
  EXPECT_EQ(Call("alice@local.test",
                 nullptr, "<message from='friend@gw.test' to='alice@local.test' type='chat'><body>hi from the "
                          "gateway</body></message>",
                 immcXML),
            0);
  // Either session will do; the test does not fix which of the two receives it.
  EXPECT_TRUE(PC->Data.Pending || Phone->Data.Pending);
  bool Archived = false;
  for (const auto& E : std::filesystem::directory_iterator(Root / "logs" / "im"))
    Archived = Archived ||
               testsupport::ReadFileBytes(E.path().string()).find("<friend@gw.test> <alice@local.test> hi from the "
                                                                  "gateway") != std::string::npos;
  EXPECT_TRUE(Archived);

  // A roster push of the gateway is applied, not forwarded.
  PC->Data.Pending = Phone->Data.Pending = false;
  // Emptied so that the check below sees only what the roster push adds.
  PC->Data.PendingXML.clear();
  Call("alice@local.test", nullptr,
       "<iq type='set' from='GW.test'><query xmlns='jabber:iq:roster'><item jid='carl@GW.test/x' name='Carl' "
       "subscription='both'><group>Gate</group></item></query></iq>",
       immcXML);
  IMUnit::TRoster Roster;
  ASSERT_TRUE(IMUnit::LoadRoster(IMUnit::GetJIDPath(Alice), Roster));
  ASSERT_EQ(Roster.size(), 1u);
  // The resource "/x" was removed, as roster items are kept by bare address.
  EXPECT_EQ(Roster[0].JID, "carl@GW.test");
  EXPECT_EQ(Roster[0].Name, "Carl");
  EXPECT_EQ(PC->Data.PendingXML.find("<message"), std::string::npos);

  // The gateway's full roster without carl: his item goes.
  Call("alice@local.test", nullptr,
       "<iq type='result' from='GW.test'><query xmlns='jabber:iq:roster'><item jid='dora@GW.test' "
       "subscription='to'/></query></iq>",
       immcXML);
  Roster.clear();
  ASSERT_TRUE(IMUnit::LoadRoster(IMUnit::GetJIDPath(Alice), Roster));
  // A result is taken as the gateway's complete list, so dora is added and carl, who is missing
  // from it, is removed.
  ASSERT_EQ(Roster.size(), 1u);
  EXPECT_EQ(Roster[0].JID, "dora@GW.test");

  // A sender alice's privacy list denies: dropped before anything else.
  IMUnit::TPrivacyItem Deny;
  Deny.Type_ = IMUnit::ptJID;
  Deny.Value = "spam@gw.test";
  Deny.Action = IMUnit::paDeny;
  // Makes the rule apply to every kind of stanza it can cover.
  for (bool& B : Deny.Source) B = true;
  PC->Data.Privacy.List = {Deny};
  // The list is active on this session alone, yet the message must reach neither of the two.
  PC->Data.Privacy.Active = "block";
  PC->Data.Pending = Phone->Data.Pending = false;
  Call("alice@local.test", nullptr,
       "<message from='spam@gw.test' to='alice@local.test' type='chat'><body>buy now</body></message>", immcXML);
  EXPECT_FALSE(PC->Data.Pending || Phone->Data.Pending);
  // The denied message must not be in the archive either, although archiving is still on.
  for (const auto& E : std::filesystem::directory_iterator(Root / "logs" / "im"))
    EXPECT_EQ(testsupport::ReadFileBytes(E.path().string()).find("buy now"), std::string::npos);

  // The host tells the module it is done and unloads it.
  EXPECT_EQ(M.ModuleDone("GW.test"), 1);
  // The handle is copied first, because M refers into the list that the next call empties. The
  // test needs it to release the library before the last check.
  void* Handle = M.MHandle;
  DoneIMModules();
  EXPECT_TRUE(Modules.empty());
  EXPECT_FALSE(IsFilterModules);
  rtl::FreeLibrary(Handle);
  EXPECT_FALSE(LibraryLoaded((Root / "gwmodule.so").c_str()));
}

}  // namespace
