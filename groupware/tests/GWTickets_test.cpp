// Access tickets: issued long and short, never granting more than the
// issuer holds, used to open a folder session, refused after their expiry,
// when any byte of them changes, when their stored parameters change and
// when the key secret changes. On SQLite and on the MariaDB test server.

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>

#include <ctime>

#include "Components/Lib/Base64.h"
#include "core/CommandUnitConfig.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/tests/GWAPIContacts_fixture.h"
#include "testsupport/Files.h"

namespace {

using namespace contactstest;

/// The signed text inside a ticket ("" when it does not decode).
std::string Decode(const std::string& Ticket) {
  // Undoes the outer layers in reverse order: the URL letters go back to plain Base64, and that
  // decodes to a zlib stream.
  const std::string Z = Base64::Base64Decode(GWAPIUnit::SafeBase64(Ticket, false));
  // Size goes in as the room available and comes out as the real length. Text over 65536 bytes
  // makes uncompress fail, which gives "".
  std::string Out(65536, '\0');
  uLongf Size = Out.size();
  if (uncompress(reinterpret_cast<Bytef*>(Out.data()), &Size, reinterpret_cast<const Bytef*>(Z.data()), Z.size()) !=
      Z_OK)
    return {};
  Out.resize(Size);
  return Out;
}

// The parameter picks the store: true for MariaDB, false for SQLite.
class TicketsTest : public ContactsTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool UseMariaDB() const override { return GetParam(); }
  void SetUp() override {
    ContactsTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that call, so without this
    // check the code below would run on an unfinished store.
    if (IsSkipped() || HasFatalFailure()) return;
    StructureUnit::MailServer.GWSuperuser.Assign("gwadmin@example.com");
    StructureUnit::MailServer.GWSuperpass.Assign("Sup3r-Secret");
    // With no setting, the ticket key comes from the secret file in the server root.
    GWAPIUnit::TicketSecret.clear();
    // InstallPath is global, so it is saved here and put back in TearDown. Pointing it below Root
    // keeps the secret file inside the test's own directory; the closing slash matters because
    // file names are appended directly.
    SavedInstall = CommandUnit::InstallPath;
    CommandUnit::InstallPath = (Root / "server").string() + "/";
    fs::create_directories(CommandUnit::InstallPath);
    // Two sessions on the same folder that differ in their rights, so a test can compare what each
    // may pass on.
    Files = AddFolderSession("Files", "F", kAllRights, true);
    ReadOnly = AddFolderSession("Files", "F", kReadOnly, false);
    std::string V = "shared text";
    ASSERT_EQ(GWAttachments::AddAttachmentObject(Entry(Files), GroupID, "doc1", "AttName=a.txt&AttType=F&", V),
              "a.txt");
  }
  void TearDown() override {
    GWAPIUnit::TicketSecret.clear();
    CommandUnit::InstallPath = SavedInstall;
    ContactsTest::TearDown();
  }
  // Unix seconds, the unit of the expire parameter. ReadTicket takes the time as an argument, so
  // tests can look ahead without waiting.
  static int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }
  std::string Files, ReadOnly, SavedInstall;
};

TEST_P(TicketsTest, LongTicketIssuedAndUsed) {
  // The id is URL-encoded in the request: doc1%2Fa.txt must arrive as doc1/a.txt. An empty expire
  // stays empty in the ticket and sets no end.
  const std::string T = GWAPIUnit::CreateTicket(Files, "rights=2&expire=&id=doc1%2Fa.txt");
  ASSERT_NE(T, "");
  // These three Base64 letters have a meaning of their own in URLs.
  EXPECT_EQ(T.find_first_of("+=/"), std::string::npos);
  const std::string Text = Decode(T);
  // The key is computed over this exact text, so the order of the fields and their empty values
  // count. The rights are those asked for, cut down to the bits the issuing session has.
  const std::string Params = "g=" + GroupID + "&f=Files&c=F&s=" + OwnerID + "&r=" +
                             std::to_string(CalendarCore::RightsValue(2) & Entry(Files).Rights.Value) +
                             "&e=&i=doc1/a.txt";
  // The 3 extra characters are "&k=", which parts the parameters from their key.
  ASSERT_EQ(Text.substr(0, Params.size() + 3), Params + "&k=") << Text;
  const std::string Key = Text.substr(Params.size() + 3);
  EXPECT_EQ(Key.size(), 64u);
  EXPECT_EQ(Key, GWAPIUnit::TicketKey(Params, false));

  GWAPIUnit::TTicketInfo Info;
  std::string Why;
  ASSERT_TRUE(GWAPIUnit::ReadTicket(T, Now(), Info, &Why)) << Why;
  EXPECT_EQ(Info.GroupID, GroupID);
  EXPECT_EQ(Info.Folder, "Files");
  EXPECT_EQ(Info.Issuer, OwnerID);
  EXPECT_EQ(Info.ItemID, "doc1/a.txt");
  // A long ticket carries its parameters itself, so no row of Tickets belongs to it.
  EXPECT_EQ(Info.RowID, "");
  EXPECT_EQ(Info.Rights & CalendarCore::RightOwner, 0u);  // never the owner right

  // Used: a folder session of the ticket's folder only, acting for nobody
  // but the issuer, reads the shared file.
  const std::string FS = GWAPIUnit::OpenTicket(T);
  ASSERT_NE(FS, "");
  GWHelperUnit::TGWSessionObject* A = nullptr;
  int AI = 0;
  // A and AI come back as the session object and the index of the ticket's folder in its
  // GroupSessions.
  ASSERT_TRUE(GWHelperUnit::GetGroupSession(FS, A, AI));
  EXPECT_TRUE(A->Anonymous);
  EXPECT_EQ(A->GroupSessions.size(), 1u);
  EXPECT_EQ(A->GroupSessions[AI].GroupFolder, "Files");
  EXPECT_EQ(A->GroupSessions[AI].TicketIssuer, OwnerID);
  EXPECT_EQ(A->GroupSessions[AI].Rights.Value, Info.Rights);
  EXPECT_EQ(GWAPIUnit::GetAttachmentPath(FS, "doc1", "a.txt", ""), ItemDir("doc1") + "a.txt");
  // The ticket names one attachment of one item: nothing else of the folder.
  std::string V = "other text";
  // One more file in another item and one more in the same item, so the limit is tried on the item
  // and on the attachment name.
  ASSERT_EQ(GWAttachments::AddAttachmentObject(Entry(Files), GroupID, "doc2", "AttName=b.txt&AttType=F&", V), "b.txt");
  ASSERT_EQ(GWAttachments::AddAttachmentObject(Entry(Files), GroupID, "doc1", "AttName=c.txt&AttType=F&", V), "c.txt");
  EXPECT_EQ(GWAPIUnit::GetAttachmentPath(FS, "doc2", "b.txt", ""), "");
  EXPECT_EQ(GWAPIUnit::GetAttachmentPath(FS, "doc1", "c.txt", ""), "");
  EXPECT_EQ(GWAPIUnit::GetAttachmentList(FS, "doc2", "", ""), "");
  EXPECT_NE(GWAPIUnit::GetAttachmentPath(Files, "doc2", "b.txt", ""), "") << "the issuer's own session is not limited";
  // A ticket session issues no tickets of its own.
  EXPECT_EQ(GWAPIUnit::CreateTicket(FS, "rights=2"), "");
}

TEST_P(TicketsTest, NeverMoreThanTheIssuerHolds) {
  // The request is the same as for the full session; only the issuer's own rights make the result
  // smaller.
  const std::string T = GWAPIUnit::CreateTicket(ReadOnly, "rights=2&id=doc1");
  GWAPIUnit::TTicketInfo Info;
  ASSERT_TRUE(GWAPIUnit::ReadTicket(T, Now(), Info));
  EXPECT_EQ(Info.Rights, CalendarCore::RightsValue(2) & Entry(ReadOnly).Rights.Value);
  // No bit may remain beyond lookup, read and the marker.
  EXPECT_EQ(Info.Rights & ~(CalendarCore::RightFolderLookup | CalendarCore::RightFolderRead |
                            CalendarCore::RightsBitSetMarker),
            0u);
  EXPECT_EQ(GWAPIUnit::CreateTicket("no-such-session", "rights=2"), "");
}

TEST_P(TicketsTest, ShortTicketKeepsItsParametersInARow) {
  // Only the growth is checked, so rows already in the table do no harm.
  const int Before = Count("Tickets");
  // An id with the characters of the parameter text itself.
  const std::string T1 = GWAPIUnit::CreateTicket(Files, "rights=0&short=1&id=" + MimeUnit::URLEncode("50% & more+=x"));
  const std::string T2 = GWAPIUnit::CreateTicket(Files, "rights=0&short=1&id=doc1");
  ASSERT_NE(T1, "");
  EXPECT_NE(T1, T2);
  EXPECT_EQ(Count("Tickets"), Before + 2);
  const std::string Text = Decode(T1);
  // A short ticket holds just "t=<row id>&k=<key>"; rfind from position 0 tests the beginning of
  // the text.
  ASSERT_EQ(Text.rfind("t=", 0), 0u);
  const std::string ID = Text.substr(2, Text.find('&') - 2);
  const std::string Stored = Value("SELECT Tck_Params FROM Tickets WHERE TCK_ID = '" + ID + "'");
  EXPECT_EQ(Stored.rfind("g=" + GroupID + "&f=Files&c=F&s=" + OwnerID + "&r=", 0), 0u) << Stored;
  // The key signs the stored parameters and not the row id, which ties the ticket to the content
  // of its row.
  EXPECT_EQ(Text, "t=" + ID + "&k=" + GWAPIUnit::TicketKey(Stored, false));
  // Checked before the ticket is first read, while both times are still those of the insert.
  EXPECT_EQ(Value("SELECT Tck_Created FROM Tickets WHERE TCK_ID = '" + ID + "'"),
            Value("SELECT Tck_Accessed FROM Tickets WHERE TCK_ID = '" + ID + "'"));

  GWAPIUnit::TTicketInfo Info;
  ASSERT_TRUE(GWAPIUnit::ReadTicket(T1, Now(), Info));
  EXPECT_EQ(Info.RowID, ID);
  // The & and = also separate the fields of the stored text, so the id must come back whole and
  // not cut at the first of them.
  EXPECT_EQ(Info.ItemID, "50% & more+=x");
  EXPECT_NE(GWAPIUnit::OpenTicket(T1), "");

  // Stored parameters that were changed no longer match the key; a
  // removed row is unknown.
  std::string Why;
  // The group, folder and issuer stay; rights, expiry and item are replaced while the ticket keeps
  // its old key.
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE Tickets SET Tck_Params = '" + Stored.substr(0, Stored.find("&r=")) +
                                    "&r=2147484159&e=&i=x' WHERE TCK_ID = '" + ID + "'"));
  EXPECT_FALSE(GWAPIUnit::ReadTicket(T1, Now(), Info, &Why));
  EXPECT_EQ(Why, "key");
  ASSERT_TRUE(CalendarDB::DBDoQuery("DELETE FROM Tickets WHERE TCK_ID = '" + ID + "'"));
  EXPECT_FALSE(GWAPIUnit::ReadTicket(T1, Now(), Info, &Why));
  EXPECT_EQ(Why, "unknown");
  EXPECT_EQ(GWAPIUnit::OpenTicket(T1), "");
}

TEST_P(TicketsTest, RefusedAfterExpiry) {
  // Taken once, so the limits below are exact however long the test runs.
  const int64_t T0 = Now();
  const std::string Later = GWAPIUnit::CreateTicket(Files, "rights=0&expire=" + std::to_string(T0 + 3600));
  const std::string Past = GWAPIUnit::CreateTicket(Files, "rights=0&expire=" + std::to_string(T0 - 1));
  // A word in place of a number must not pass as a ticket without an end.
  const std::string Bad = GWAPIUnit::CreateTicket(Files, "rights=0&expire=tomorrow");
  GWAPIUnit::TTicketInfo Info;
  std::string Why;
  EXPECT_TRUE(GWAPIUnit::ReadTicket(Later, T0, Info, &Why)) << Why;
  // The expiry second itself is already too late: a ticket valid until T0 + 3600 is refused at T0
  // + 3600.
  EXPECT_FALSE(GWAPIUnit::ReadTicket(Later, T0 + 3600, Info, &Why));
  EXPECT_EQ(Why, "expired");
  // Info was filled by the successful read above; a refusal must not leave those values behind.
  EXPECT_EQ(Info.GroupID, "");
  EXPECT_FALSE(GWAPIUnit::ReadTicket(Past, T0, Info, &Why));
  EXPECT_EQ(Why, "expired");
  EXPECT_EQ(GWAPIUnit::OpenTicket(Past), "");
  EXPECT_FALSE(GWAPIUnit::ReadTicket(Bad, T0, Info, &Why));
  EXPECT_EQ(Why, "format");
  EXPECT_NE(GWAPIUnit::OpenTicket(Later), "");
}

TEST_P(TicketsTest, RefusedWhenAnyByteChanges) {
  const std::string T = GWAPIUnit::CreateTicket(Files, "rights=2&id=doc1");
  GWAPIUnit::TTicketInfo Info;
  ASSERT_TRUE(GWAPIUnit::ReadTicket(T, Now(), Info));
  // The 65 characters a ticket may consist of. Taking the next one keeps the text well-formed: 'A'
  // becomes 'B', and '_' at index 64 wraps round to 'A'.
  const std::string Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.,_";
  for (size_t I = 0; I < T.size(); ++I) {
    std::string Changed = T;
    Changed[I] = Alphabet[(Alphabet.find(T[I]) + 1) % Alphabet.size()];
    EXPECT_FALSE(GWAPIUnit::ReadTicket(Changed, Now(), Info)) << "byte " << I << ": " << Changed;
  }
  // One character too many, the first one missing, nothing at all, and a text longer than the
  // permitted size.
  EXPECT_FALSE(GWAPIUnit::ReadTicket(T + "A", Now(), Info));
  EXPECT_FALSE(GWAPIUnit::ReadTicket(T.substr(1), Now(), Info));
  EXPECT_FALSE(GWAPIUnit::ReadTicket("", Now(), Info));
  EXPECT_FALSE(GWAPIUnit::ReadTicket(std::string(GWAPIUnit::kMaxTicketText + 4, 'A'), Now(), Info));
  // Parameters signed with another key (a forged ticket).
  const std::string Forged = "g=" + GroupID + "&f=Files&c=F&s=" + OwnerID + "&r=2147484159&e=&i=";
  // The 80 extra bytes cover the "&k=" and the 64 key characters added below, 67 in all.
  uLongf Size = compressBound(Forged.size() + 80);
  std::string Z(Size, '\0');
  // The key has the right length, so only its value can be the reason for refusal.
  const std::string Signed = Forged + "&k=" + std::string(64, '0');
  compress(reinterpret_cast<Bytef*>(Z.data()), &Size, reinterpret_cast<const Bytef*>(Signed.data()), Signed.size());
  Z.resize(Size);
  std::string Why;
  // Packed in the same layers as a real ticket; the reason "key" shows that unpacking and format
  // were passed.
  EXPECT_FALSE(GWAPIUnit::ReadTicket(GWAPIUnit::SafeBase64(Base64::Base64Encode(Z), true), Now(), Info, &Why));
  EXPECT_EQ(Why, "key");
}

TEST_P(TicketsTest, KeyFollowsTheServerSecretNotThePasswords) {
  const std::string T = GWAPIUnit::CreateTicket(Files, "rights=0");
  GWAPIUnit::TTicketInfo Info;
  ASSERT_TRUE(GWAPIUnit::ReadTicket(T, Now(), Info));
  // The reference key for a fixed text: a later change in it can only come from the secret.
  const std::string K = GWAPIUnit::TicketKey("g=1", false);
  EXPECT_EQ(GWAPIUnit::TicketKey("g=1", true), K);
  // The server's secret: made once, kept in the server root for its user only.
  const std::string KeyFile = CommandUnit::InstallPath + std::string(GWAPIUnit::TicketSecretFileName);
  struct stat St {};
  ASSERT_EQ(::stat(KeyFile.c_str(), &St), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::ReadFileBytes(KeyFile).size(), 64u);
  // The super-user's name and password do not enter the key.
  StructureUnit::MailServer.GWSuperpass.Assign("Other-Secret");
  StructureUnit::MailServer.GWSuperuser.Assign("root@example.com");
  EXPECT_EQ(GWAPIUnit::TicketKey("g=1", false), K);
  EXPECT_TRUE(GWAPIUnit::ReadTicket(T, Now(), Info));
  // Even an empty password leaves the ticket valid.
  StructureUnit::MailServer.GWSuperpass.Assign("");
  EXPECT_TRUE(GWAPIUnit::ReadTicket(T, Now(), Info));
  // The setting, when there is one, keys the tickets instead.
  GWAPIUnit::TicketSecret = "a long random setting";
  // The setting goes before the file: tickets made earlier stop working, while one issued under
  // the setting is accepted.
  EXPECT_NE(GWAPIUnit::TicketKey("g=1", false), K);
  EXPECT_FALSE(GWAPIUnit::ReadTicket(T, Now(), Info));
  EXPECT_TRUE(GWAPIUnit::ReadTicket(GWAPIUnit::CreateTicket(Files, "rights=0"), Now(), Info));
  GWAPIUnit::TicketSecret.clear();
  // The file was left alone meanwhile, so clearing the setting brings the first key back.
  EXPECT_EQ(GWAPIUnit::TicketKey("g=1", false), K);
  // Another server root has another secret.
  const std::string SavedRoot = CommandUnit::InstallPath;
  // A new directory has no secret file yet, so it gets one of its own.
  CommandUnit::InstallPath = SavedRoot + "other/";
  fs::create_directories(CommandUnit::InstallPath);
  EXPECT_NE(GWAPIUnit::TicketKey("g=1", false), K);
  EXPECT_FALSE(GWAPIUnit::ReadTicket(T, Now(), Info));
  // No secret at all: nothing is issued or accepted.
  CommandUnit::InstallPath.clear();
  // An empty key means failure, and CreateTicket then returns "" instead of signing with nothing.
  EXPECT_EQ(GWAPIUnit::TicketKey("g=1", false), "");
  EXPECT_EQ(GWAPIUnit::CreateTicket(Files, "rights=0"), "");
  CommandUnit::InstallPath = SavedRoot;
  // Back in the first root the same key appears again, so its secret was kept and not made anew.
  EXPECT_EQ(GWAPIUnit::TicketKey("g=1", false), K);
}

TEST(TicketText, SafeBase64RoundTrip) {
  // Contains each of the three letters that are swapped: + for a full stop, / for a comma and =
  // for an underscore.
  const std::string B64 = "ab+/cd==";
  EXPECT_EQ(GWAPIUnit::SafeBase64(B64, true), "ab.,cd__");
  EXPECT_EQ(GWAPIUnit::SafeBase64(GWAPIUnit::SafeBase64(B64, true), false), B64);
}

// Every TEST_P of the suite runs once on each store, with the store's name in the test name.
INSTANTIATE_TEST_SUITE_P(Stores, TicketsTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "MariaDB" : "SQLite"; });

}  // namespace
