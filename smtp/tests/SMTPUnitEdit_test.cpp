// Header edits of spooled messages on files shaped as real clients and
// servers write them (folded fields, CR LF and LF-only files, a header
// block without body), read back by Python's email package (committed
// readings); re-addressing of a record to a new recipient list.
#include <set>

#include "accounts/tests/AccountTestFixture.h"
#include "smtp/SMTPUnit.h"
#include "smtp/tests/SMTPTestSupport.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

namespace fs = std::filesystem;
using namespace SMTPUnit;
using THeaders = std::vector<std::pair<std::string, std::string>>;

// Keeps the reading's order and its repeated names, so comparing two results also catches a field
// that moved or was duplicated; readings without the "header" tag, such as "body", are skipped.
THeaders HeadersOf(const TReading& R) {
  THeaders H;
  for (const auto& F : R)
    if (F.size() == 3 && F[0] == "header") H.emplace_back(F[1], F[2]);
  return H;
}

/// The bytes after the empty line that ends the header (CR LF or LF).
std::string BodyOf(const std::string& Bytes) {
  // CR LF CR LF holds no two adjacent LFs, so the two searches never match the same empty line.
  // The earlier match wins, because a CR LF message may have a bare LF pair further down in its
  // body. An LF-only file that gained a CR LF field ends its header with CR LF LF, which the
  // second search finds.
  const std::size_t A = Bytes.find("\r\n\r\n"), B = Bytes.find("\n\n");
  if (A != std::string::npos && (B == std::string::npos || A < B)) return Bytes.substr(A + 4);
  if (B != std::string::npos) return Bytes.substr(B + 2);
  // A file with no empty line at all counts as having an empty body.
  return {};
}

/// A spool file copied from a fixture, and the temporary folder that the
/// edits write to (TMPDIR points there during the test).
class SMTPHeaderEdit : public ::testing::Test {
 protected:
  void SetUp() override { Rec = NewSMTPConnection(); }
  // Works on a copy so that no edit can reach the committed fixture, and points Rec at it. Calling
  // it again rewrites the copy and resets FileName, which gives each operation a fresh start.
  std::string Spool(const std::string& Fixture) {
    const std::string Path = Dir.Path + "spool/" + Fixture;
    testsupport::WriteFileBytes(Path, testsupport::ReadFileBytes(TestData("edit/" + Fixture)));
    Rec->FileName.Assign(Path);
    return Path;
  }
  std::set<std::string> TempFiles() {
    std::set<std::string> S;
    for (auto& E : fs::directory_iterator(Dir.Path + "temp")) S.insert(E.path().filename().string());
    return S;
  }
  TServerSettings Settings;
  TTempFolder Dir;
  // Must stay below Dir: members are built in declaration order and this initialiser reads
  // Dir.Path. Destruction runs in reverse, so this object goes before the folder does.
  TTempDirEnv Temp{Dir.Path + "temp"};
  std::unique_ptr<TSMTPConnection> Rec;
};

TEST_F(SMTPHeaderEdit, ChangeRemoveAddTouchOnlyWhatWasAsked) {
  // Pairs an edit of the file with the same edit made on the parsed header list. The lambdas
  // capture nothing, which is what lets them convert to plain function pointers.
  struct TOp {
    const char* Name;
    void (*Edit)(TSMTPConnection&);
    void (*Expect)(THeaders&);
  };
  const TOp Ops[] = {
      {"change", [](TSMTPConnection& C) { ChangeHeader(C, "Subject: ", "Neuer Betreff: Agenda", false, false); },
       [](THeaders& H) {
         for (auto& [N, V] : H)
           if (N == "Subject") V = "Neuer Betreff: Agenda";
       }},
      {"remove", [](TSMTPConnection& C) { RemoveHeader(C, "X-Mailer:", false, false); },
       [](THeaders& H) { std::erase_if(H, [](auto& F) { return F.first == "X-Mailer"; }); }},
      {"add", [](TSMTPConnection& C) { AddHeader(C, "X-Spam-Flag: ", "YES", false); },
       [](THeaders& H) { H.emplace_back("X-Spam-Flag", "YES"); }},
      {"inject",
       [](TSMTPConnection& C) {
         // The array ends in two NULs, the written one and the literal's own. Taking sizeof minus
         // 1 passes the written one on as part of the value, which a plain const char* would lose.
         static const char Value[] = "Hallo\r\nBcc: evil@example.net\0";
         ChangeHeader(C, "Subject: ", std::string_view(Value, sizeof Value - 1), false, false);
       },
       [](THeaders& H) {
         // The CR LF has become one space and the NUL is gone, so the text stays inside Subject
         // and no separate Bcc field appears.
         for (auto& [N, V] : H)
           if (N == "Subject") V = "Hallo Bcc: evil@example.net";
       }},
  };
  for (const char* Fixture : {"folded_crlf.msg", "lf_only.msg", "header_only.msg"}) {
    const TReading Original = ReadReading(TestData(std::string("edit/") + Fixture + ".reading"));
    // Without this stop, a reading that failed to load could leave empty lists to be compared with
    // each other.
    ASSERT_FALSE(Original.empty()) << Fixture;
    for (const TOp& Op : Ops) {
      const std::string What = std::string(Fixture) + " " + Op.Name;
      const std::string Path = Spool(Fixture);
      const std::string Before = testsupport::ReadFileBytes(Path);
      Op.Edit(*Rec);
      // RemoveHeader leaves FileName alone when nothing matches, so every fixture in the list
      // needs an X-Mailer field for "remove" to get past this line. The stop also keeps the
      // clean-up at the end of the loop from deleting the spool file.
      ASSERT_NE(Rec->FileName.Str(), Path) << What << ": a new file";
      EXPECT_EQ(testsupport::ReadFileBytes(Path), Before) << What << ": the spool file stays as it was";
      const std::string After = testsupport::ReadFileBytes(Rec->FileName.Str());
      EXPECT_EQ(BodyOf(After), BodyOf(Before)) << What << ": the body byte for byte";
      const std::string Name = std::string("edit/") + Fixture + "." + Op.Name + ".eml";
      const TReading Edited = CheckedReading(Name, After);
      ASSERT_FALSE(Edited.empty()) << Name;
      // Starts from the original's fields, so everything the operation does not name must come
      // back with the same value in the same place: a changed field keeps its position and an
      // added one comes last.
      THeaders Expected = HeadersOf(Original);
      Op.Expect(Expected);
      EXPECT_EQ(HeadersOf(Edited), Expected) << What;
      EXPECT_EQ(ReadingNumber(Edited, "body"), ReadingNumber(Original, "body")) << What;
      fs::remove(Rec->FileName.Str());
    }
  }
}

// In RemoveHeader the third argument asks for the old file to be deleted and the fourth turns on
// the "*" pattern; passing true for deletion here shows that a search without a match overrides
// it.
TEST_F(SMTPHeaderEdit, NothingToRemoveOrChangeKeepsTheMessage) {
  const std::string Path = Spool("folded_crlf.msg");
  RemoveHeader(*Rec, "X-Not-There:", true, false);
  EXPECT_EQ(Rec->FileName.Str(), Path);
  EXPECT_TRUE(fs::exists(Path)) << "nothing deleted";
  EXPECT_TRUE(TempFiles().empty()) << "no copy left behind";
  RemoveHeader(*Rec, "X-Nothing-*:", true, true);
  EXPECT_EQ(Rec->FileName.Str(), Path);

  ChangeHeader(*Rec, "X-Not-There: ", "value", false, false);
  // Compares bytes and not names, so ChangeHeader is free to write an identical copy here.
  EXPECT_EQ(testsupport::ReadFileBytes(Rec->FileName.Str()), testsupport::ReadFileBytes(Path))
      << "without CreateIfMissing the message is unchanged";
  // Taken before the next call, which puts a new name into FileName.
  const std::string Copy = Rec->FileName.Str();
  ChangeHeader(*Rec, "X-Not-There: ", "value", true, true);
  EXPECT_FALSE(fs::exists(Copy)) << "Delete removes the working copy it replaces";
  // The created field goes in as the last one, directly before the empty line, and the first body
  // line follows untouched.
  EXPECT_NE(testsupport::ReadFileBytes(Rec->FileName.Str()).find("\r\nX-Not-There: value\r\n\r\nThis is a multi-part"),
            std::string::npos);

  // This overload takes the file name itself instead of a record, and reports a new file by
  // overwriting that name.
  rtl::TShortString<255> Missing{};
  Missing.Assign(Dir.Path + "spool/missing.msg");
  ChangeHeader(Missing, "Subject: ", "x", true, true);
  EXPECT_EQ(Missing.Str(), Dir.Path + "spool/missing.msg") << "an unreadable file gives no new file";
}

TEST_F(SMTPHeaderEdit, WildcardRemovalAndLongValues) {
  Spool("lf_only.msg");
  RemoveHeader(*Rec, "X-Cron-*:", false, true);
  const std::string After = testsupport::ReadFileBytes(Rec->FileName.Str());
  EXPECT_EQ(After.find("X-Cron-Env"), std::string::npos);
  // A neighbouring field keeps its bare LF; the edit does not convert line ends.
  EXPECT_NE(After.find("X-Mailer: cron\n"), std::string::npos);

  std::string Long;
  // Gives 60 + 630 + 1600 = 2290 characters, more than two full lines of 998, so the field cannot
  // pass unfolded.
  for (int I = 0; I < 300; ++I) Long += "word" + std::to_string(I) + " ";
  AddHeader(*Rec, "X-Long: ", Long, true);
  const std::string Bytes = testsupport::ReadFileBytes(Rec->FileName.Str());
  for (std::size_t At = 0, End; (End = Bytes.find('\n', At)) != std::string::npos; At = End + 1)
    EXPECT_LT(End - At, 998u);
  const std::size_t Start = Bytes.find("X-Long: ") + 8;
  // The added field ends in CR LF while the file's own empty line is a bare LF, so CR LF LF marks
  // the end of the value; folds inside it are followed by a blank instead.
  std::string Value = Bytes.substr(Start, Bytes.find("\r\n\n", Start) - Start);
  // Removes only the line breaks and leaves the blanks after them, so the comparison holds only if
  // folding broke at existing spaces and added none.
  for (std::size_t P; (P = Value.find("\r\n")) != std::string::npos;) Value.erase(P, 2);
  EXPECT_EQ(Value, rtl::Trim(Long)) << "folding only";
}

// ---- Re-addressing -------------------------------------------------------------------

class SMTPReaddress : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // One account with two aliases, jane and j.doe; the filter test depends on both names leading
    // to the same account.
    Save("example.com", accounts_test::MakeUser("jane;j.doe"));
    Save("example.com", accounts_test::MakeUser("carl"));
  }
};

TEST_F(SMTPReaddress, PreprocessMailBuildsTheRecipientList) {
  struct TCase {
    const char* What;
    const char* ForwardTo;
    bool CheckProtocols;
    const char* Recipient;
    uint16_t Count;
  } Cases[] = {
      {"IM, SMS and null targets served or dropped", "xmpp:ann@im.example.com;sms:+420123456789;<>;bob@other.test",
       true, "<bob@other.test>;", 1},
      {"without protocol checks they are plain recipients", "xmpp:ann@im.example.com;sms:+420123456789;bob@other.test",
       false, "<xmpp:ann@im.example.com>;<sms:+420123456789>;<bob@other.test>;", 3},
      {"no-reply senders dropped, a wrong number kept",
       "no-reply=16=jane@example.com;no-reply=15=jane@example.com;NO-REPLY=16=jane@example.com", true,
       "<no-reply=15=jane@example.com>;<NO-REPLY=16=jane@example.com>;", 2},
      {"display names and brackets normalised", "Jane <jane@example.com>; carl@example.com ;", true,
       "<jane@example.com>;<carl@example.com>;", 2},
      {"empty list", "", true, "", 0},
  };
  for (const TCase& C : Cases) {
    // Each case starts with an old recipient, DSN values and a spam mark, so the checks below show
    // that re-addressing replaces or clears them and does not merely find them empty.
    auto R = NewSMTPConnection();
    R->Recipient = "<old@example.com>;";
    R->Recipients = 1;
    R->RET.Assign("FULL");
    R->TRANSID.Assign("t1");
    R->ENVID.Assign("e1");
    R->SetRecipientIsSpam(0, true);
    R->FileName.Assign("/spool/x.tmp");
    PreprocessMail(*R, C.ForwardTo, C.CheckProtocols, {}, true);
    EXPECT_EQ(R->Recipient, C.Recipient) << C.What;
    EXPECT_EQ(uint16_t{R->Recipients}, C.Count) << C.What;
    EXPECT_EQ(R->State, stDataDone);
    EXPECT_TRUE(R->RET.Empty() && R->TRANSID.Empty() && R->ENVID.Empty() && R->Attributes.empty()) << C.What;
    EXPECT_TRUE(R->SkipArchiveSent);
    EXPECT_EQ(bool(R->Forwarded), *C.ForwardTo != 0) << C.What;
    EXPECT_EQ(R->FileName.Str(), "/spool/x.tmp") << "the message file is not touched";
  }
}

// One target outside the local domains is enough to replace the sender, even next to a local one.
// The local-only call has to come first, since both calls share the record and its From.
TEST_F(SMTPReaddress, SenderReplacedOnceARemoteTargetIsSeen) {
  auto R = NewSMTPConnection();
  R->From.Assign("<orig@example.com>");
  PreprocessMail(*R, "jane@example.com;carl@other.org", false, "<bounce@example.com>", false);
  EXPECT_EQ(R->From.Str(), "<orig@example.com>") << "local domains only";
  PreprocessMail(*R, "jane@example.com;far@remote.test", false, "<bounce@example.com>", false);
  EXPECT_EQ(R->From.Str(), "<bounce@example.com>");
}

TEST_F(SMTPReaddress, LongItemsAreCutNeverOverrun) {
  auto R = NewSMTPConnection();
  const std::string Long(5000, 'a');
  PreprocessMail(*R, Long + "@example.com;" + std::string(3000, ';') + "b@example.com", false, {}, false);
  ASSERT_EQ(uint16_t{R->Recipients}, 2);
  EXPECT_EQ(GetRecipient(R->Recipient, 0).size(), 255u);
  EXPECT_EQ(GetRecipient(R->Recipient, 1), "<b@example.com>");
}

TEST_F(SMTPReaddress, FilterForwardedRecipientsDropsAccountsAlreadyAddressed) {
  auto R = NewSMTPConnection();
  R->Recipient = "<jane@example.com>;<far@remote.test>;";
  R->Recipients = 2;
  std::string To = "j.doe@example.com;carl@example.com;far@remote.test;";
  FilterForwardedRecipients(*R, To);
  EXPECT_EQ(To, "j.doe@example.com;carl@example.com;far@remote.test;") << "MDAInternal off: unchanged";
  // The setting is global, and the check above needs it still off.
  StructureUnit::MailServer.MDAInternal = true;
  To = "J.Doe@example.com;carl@example.com;far@remote.test";
  FilterForwardedRecipients(*R, To);
  EXPECT_EQ(To, "carl@example.com;far@remote.test;") << "the other alias of jane's account goes";
  EXPECT_TRUE(IsSMSURL("<sms:123>"));
  EXPECT_FALSE(IsSMSURL("SMS:123"));
}

}  // namespace
}  // namespace smtp_test
