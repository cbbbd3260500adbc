// Large attachments replaced by download links, against the groupware
// engine of this tree behind a service on the groupware pipe: a fresh
// SQLite groupware store in a temporary server root. The rewritten
// message is read back with Python's email package.

#include "filters/ContentFilterUnitDravlink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/tests/gw_helper_fixture.h"
#include "smtp/SMTPUnitRecord.h"
#include "testsupport/Files.h"
#include "testsupport/PipeTestService.h"
#include "filters/URLShortener.h"
#include "testsupport/PythonPeer.h"

namespace {

namespace fs = std::filesystem;
using namespace ContentFilterUnit;
using StructureUnit::MailServer;

// The control bytes and 0xFF show up a path that treats the attachment as text or as a C string.
// The length is 9 + 3000 + 10 = 3019 bytes, which the tests below expect as the size in the header
// and as "3 kB" in the link text.
const std::string kPdf = std::string("%PDF-1.4\n") + std::string(3000, 'x') + "\n\x01\x02\xff%%EOF\n";
const std::string kCsv = "a;b\r\n1;2\r\n";

// Encodes for a MIME body: lines of 76 characters, with a CRLF after the last one too, so a
// boundary appended right behind the result starts on a line of its own. An empty input gives an
// empty result.
std::string B64(const std::string& S) {
  static const char T[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string R;
  size_t i = 0;
  // The test is written as i + 2 < size because size - 2 would wrap around for inputs shorter than
  // two bytes. For the 10 bytes of kCsv the loop stops at i = 9, and the one byte left becomes two
  // characters and "==".
  for (; i + 2 < S.size(); i += 3) {
    // The cast to unsigned char keeps a byte such as 0xFF from being sign-extended and setting
    // bits that belong to its neighbours.
    const unsigned v = (unsigned char)S[i] << 16 | (unsigned char)S[i + 1] << 8 | (unsigned char)S[i + 2];
    R += T[v >> 18 & 63], R += T[v >> 12 & 63], R += T[v >> 6 & 63], R += T[v & 63];
  }
  if (i + 1 == S.size()) {
    const unsigned v = (unsigned char)S[i] << 16;
    R += T[v >> 18 & 63], R += T[v >> 12 & 63], R += "==";
  } else if (i + 2 == S.size()) {
    const unsigned v = (unsigned char)S[i] << 16 | (unsigned char)S[i + 1] << 8;
    R += T[v >> 18 & 63], R += T[v >> 12 & 63], R += T[v >> 6 & 63], R += "=";
  }
  std::string Lines;
  for (size_t p = 0; p < R.size(); p += 76) Lines += R.substr(p, 76) + "\r\n";
  return Lines;
}

// Builds a multipart/mixed message with a short text part and report.pdf, plus data.csv when Two
// is set. Other tests search this text for exact header and body strings to edit it, so a change
// of wording here has to be repeated there.
std::string Message(bool Two) {
  std::string M =
      "From: Ann <ann@example.org>\r\nTo: jane@example.com\r\nSubject: files\r\nMessage-ID: <m1@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n\r\nHere they are.\r\n--BB\r\n"
      "Content-Type: application/pdf; name=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"report.pdf\"\r\n\r\n" +
      B64(kPdf);
  if (Two)
    M += "--BB\r\nContent-Type: text/csv; name=\"data.csv\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"data.csv\"\r\n\r\n" +
         B64(kCsv);
  return M + "--BB--\r\n";
}

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string, not an error.
std::string ReadAll(const std::string& F) {
  std::ifstream In(F, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// Each test gets its own server root, SQLite store and pipe service. A test writes a message with
// Record, runs ProcessDravlink on it, and the groupware calls made over the pipe land in Serve,
// which passes them to the real engine in this process. The results are then checked in the
// attachments directory and in the rewritten message.
class DravlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int Counter = 0;
    // Process id and counter together keep parallel test processes and successive tests in one
    // process apart. The remove_all that follows clears what an earlier process with the same id
    // may have left.
    Root = fs::temp_directory_path() / ("cfdrav-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter));
    fs::remove_all(Root);
    for (const char* D : {"attachments", "tmp", "config", "mail"}) fs::create_directories(Root / D);
    // These paths are process-wide, so they are saved before being pointed into Root and put back
    // in TearDown. The new values end in "/" because file names are appended to them directly.
    SavedConfig = CommandUnit::ConfigPath;
    SavedInstall = CommandUnit::InstallPath;
    CommandUnit::InstallPath = (Root / "server").string() + "/";
    fs::create_directories(Root / "server");
    CommandUnit::ConfigPath = (Root / "config").string() + "/";
    MailServer.GroupwareState = 0;
    MailServer.CalendarAttachmentsMailboxPath = 0;
    MailServer.WebDAVActive = true;
    MailServer.Dravlink_URLShortenerForTickets = false;
    MailServer.GWSuperuser.Assign("gwadmin@example.com");
    MailServer.GWSuperpass.Assign("Sup3r-Secret");
    MailServer.DravlinkKey.Assign("");
    CalendarCore::FullCalendarAttachmentsPath = (Root / "attachments").string() + "/";
    // A database still open from elsewhere in the process is closed first, so that the engine
    // works on the new file under Root.
    gwtest::CloseGroupwareDatabase();
    ASSERT_TRUE(gwtest::OpenGroupwareDatabase((Root / "groupware.db").string() + ";;;;;3", DBTypes::dbtSQLite));
    Service = std::make_unique<testsupport::TPipeTestService>(ServicesFuncUnit::stCalendar);
    ASSERT_TRUE(Service->Ready());
    Service->SetHandler([this](const auto& F, std::string& Reply) { return Serve(F, Reply); });
  }
  void TearDown() override {
    // The service goes first: its handler captures this fixture and calls into the engine, so it
    // must not run once the database is closed. TearDown also runs after a failed ASSERT in SetUp,
    // when Service may still be null, and reset accepts that.
    Service.reset();
    gwtest::CloseGroupwareDatabase();
    CalendarCore::FullCalendarAttachmentsPath.clear();
    CommandUnit::ConfigPath = SavedConfig;
    CommandUnit::InstallPath = SavedInstall;
    MailServer.WebDAVActive = false;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code EC;
    fs::remove_all(Root, EC);
  }
  /// The groupware functions the action calls, answered by the engine.
  bool Serve(const std::array<std::string, PipeUnit::PipeParameterFields>& F, std::string& Reply) {
    // F[0] is the function name and the fields after it are its arguments. Boolean results go back
    // as "1" or "0". Returning true means that Reply holds the answer; a name not in the chain
    // returns false.
    const std::string& N = F[0];
    // The simulated login failure is an answered call with an empty reply, not an unhandled one,
    // and the engine is not asked at all.
    if (FailLogin && N == "LoginUser") return Reply = "", true;
    if (N == "LoginUser") Reply = GWAPIUnit::LoginUser(F[1], F[2], "", "", nullptr);
    else if (N == "CreateUser") Reply = GWAPIUnit::CreateUser(F[1], F[2], 0);
    else if (N == "SubstituteUser") Reply = GWAPIUnit::SubstituteUser(F[1], F[2]) ? "1" : "0";
    else if (N == "OpenGroup") Reply = GWAPIUnit::OpenGroup(F[1], F[2], "", 0);
    else if (N == "OpenFolder") Reply = GWAPIUnit::OpenFolder(F[1], F[2], false);
    else if (N == "AddFolder") Reply = GWAPIUnit::AddFolder(F[1], F[2], F[3], "") ? "1" : "0";
    else if (N == "AddEventInfo") Reply = GWAPIUnit::AddEventInfo(F[1], F[2], "", "", "");
    else if (N == "AddAttachment") {
      GWHelperUnit::TGWSessionObject* S = nullptr;
      int I = 0;
      Reply.clear();
      // The session string is resolved to a session object and the index of its open group. If
      // that fails, Reply stays empty as cleared above.
      if (GWHelperUnit::GetGroupSession(F[1], S, I)) {
        auto& G = S->GroupSessions[static_cast<size_t>(I)];
        std::string Empty;
        Reply = GWAttachments::AddAttachmentObject(G, G.GroupID, F[2], F[3], Empty);
      }
    } else if (N == "GetAttachmentPath") {
      // The engine carries out the unlock before the reply is replaced by "0". The caller
      // therefore sees a failure while the item already exists in the store, which is the state
      // its clean-up has to deal with.
      Reply = GWAPIUnit::GetAttachmentPath(F[1], F[2], F[3], F[4]);
      if (FailUnlock && F[4] == "UNLOCK") Reply = "0";
    } else if (N == "GetLastError") Reply = GWAPIUnit::GetLastError(F[1]);
    else if (N == "DeleteEvent") Reply = GWAPIUnit::DeleteEvent(F[1], F[2], false, F[4]) ? "1" : "0";
    else if (N == "LogoutUser") Reply = GWAPIUnit::LogoutUser(F[1]) ? "1" : "0";
    else return false;
    return true;
  }
  // Writes the text to a new numbered file and returns a connection that names it, as if the
  // message had just been received. The running Count lets one test record several messages
  // without overwriting an earlier one.
  std::unique_ptr<SMTPUnit::TSMTPConnection> Record(const std::string& Text) {
    const std::string File = (Root / "mail" / ("m" + std::to_string(++Count) + ".tmp")).string();
    testsupport::WriteFileBytes(File, Text);
    auto C = SMTPUnit::NewSMTPConnection();
    C->FileName.Assign(File);
    return C;
  }
  // Expiration is in days, and 0 means the links do not expire: the text then gets the "noexpire"
  // block of a template and no expiry sentence.
  static TContentFilterDravlink Rule(int32_t Expiration, bool Anonymous = false) {
    TContentFilterDravlink D;
    D.Active = true;
    D.Account = "jane@example.com";
    D.Expiration = Expiration;
    D.Anonymous = Anonymous;
    D.GWParams = "EvnNote=Dravlink";
    return D;
  }
  // Lists the attachment files at any depth under the store, leaving out dot files and the .dat
  // and .idx files kept beside them. Directory order is unspecified, so callers look for contents
  // and do not rely on positions.
  std::vector<std::string> StoredFiles() const {
    std::vector<std::string> R;
    for (auto& E : fs::recursive_directory_iterator(Root / "attachments"))
      if (E.is_regular_file() && E.path().filename().string()[0] != '.' && E.path().extension() != ".dat" &&
          E.path().extension() != ".idx")
        R.push_back(E.path().string());
    return R;
  }
  static std::vector<std::string> Python(const std::string& Script, const std::string& File) {
    return testsupport::PythonOutputLines(std::string(TEST_DATA_DIR) + "/" + Script, {File});
  }
  // With start position 0, rfind can match at index 0 alone, which makes this a prefix test. The
  // order of the lines is kept, so results can be indexed in message order.
  static std::vector<std::string> Matching(const std::vector<std::string>& L, const std::string& Prefix) {
    std::vector<std::string> R;
    for (const auto& S : L)
      if (S.rfind(Prefix, 0) == 0) R.push_back(S);
    return R;
  }

  fs::path Root;
  std::string SavedConfig, SavedInstall;
  std::unique_ptr<testsupport::TPipeTestService> Service;
  // Serve reads these flags on each call, so a test can switch them between messages while the
  // service keeps running. They need no reset, since gtest builds a new fixture object for each
  // test.
  bool FailLogin = false, FailUnlock = false;
  int Count = 0;
};

TEST_F(DravlinkTest, TwoAttachmentsStoredAndLinked) {
  auto C = Record(Message(true));
  TContentFilterDravlink D = Rule(7);
  // 99 is a start value that differs from the expected code, so the check below passes only if
  // ProcessDravlink really wrote its result. The code is printed through int because a uint8_t
  // would be streamed as a character.
  uint8_t Err = 99;
  ASSERT_TRUE(ProcessDravlink(*C, D, &Err)) << int(Err);
  EXPECT_EQ(Err, dleNone);
  // The name is taken from the connection after processing, so the checks follow whatever file it
  // refers to by then.
  const std::string File = C->FileName.Str();
  // Debugging aid: with DRAVLINK_DUMP set in the environment, the rewritten message is printed to
  // stderr.
  if (getenv("DRAVLINK_DUMP")) std::cerr << ReadAll(File);
  // Stored byte for byte.
  std::vector<std::string> Contents;
  for (const auto& F : StoredFiles()) Contents.push_back(ReadAll(F));
  EXPECT_NE(std::find(Contents.begin(), Contents.end(), kPdf), Contents.end());
  EXPECT_NE(std::find(Contents.begin(), Contents.end(), kCsv), Contents.end());
  // The attachments are gone; the text carries the links.
  const auto Parts = Python("readparts.py", File);
  EXPECT_TRUE(Matching(Parts, "PART application/pdf").empty());
  EXPECT_TRUE(Matching(Parts, "PART text/csv").empty());
  EXPECT_EQ(Matching(Parts, "TEXT Download Link 1/2: report.pdf").size(), 1u) << testing::PrintToString(Parts);
  EXPECT_EQ(Matching(Parts, "TEXT Download Link 2/2: data.csv").size(), 1u);
  {
    // Builds the expected date the way a reader sees it, in local time, 7 * 86400 = 604800 seconds
    // from now.
    const std::time_t Week = std::time(nullptr) + 7 * 86400;
    char Day[16];
    std::strftime(Day, sizeof Day, "%Y-%m-%d", std::localtime(&Week));
    EXPECT_EQ(Matching(Parts, std::string("TEXT The link(s) to the download(s) will expire on ") + Day + " (7 days)")
                  .size(),
              1u);
  }
  EXPECT_EQ(Matching(Parts, "TEXT Here they are.").size(), 1u);
  // Two attachments give three headers: one for each file in message order, then one for the ZIP
  // of all of them, marked all="true". The ASSERT on the count protects the indexing that follows.
  const auto Headers = Matching(Python("readheaders.py", File), "X-Zandrel-Dravlink: ");
  ASSERT_EQ(Headers.size(), 3u) << testing::PrintToString(Python("readheaders.py", File));
  // The size is that of the decoded attachment, 3019 bytes here, not of its longer base64 form.
  EXPECT_EQ(Headers[0].rfind("X-Zandrel-Dravlink: size=\"" + std::to_string(kPdf.size()) + "\"; name=\"report.pdf\"; url=\"", 0), 0u);
  EXPECT_EQ(Headers[1].rfind("X-Zandrel-Dravlink: size=\"" + std::to_string(kCsv.size()) + "\"; name=\"data.csv\"; url=\"", 0), 0u);
  EXPECT_NE(Headers[2].find("; all=\"true\""), std::string::npos);
  EXPECT_NE(Headers[2].find(".zip\"; url=\""), std::string::npos);
}

TEST_F(DravlinkTest, HtmlPartGetsTheHtmlHeader) {
  std::string M = Message(false);
  // Must match the text part in Message exactly. If it were not found, replace would get npos as
  // its position and throw std::out_of_range.
  const std::string Plain = "Content-Type: text/plain; charset=us-ascii\r\n\r\nHere they are.\r\n";
  M.replace(M.find(Plain), Plain.size(),
            "Content-Type: multipart/alternative; boundary=\"AA\"\r\n\r\n--AA\r\n" + Plain +
                "--AA\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<html><body><p>Here they are.</p>"
                "</body></html>\r\n--AA--\r\n");
  auto C = Record(M);
  TContentFilterDravlink D = Rule(3);
  ASSERT_TRUE(ProcessDravlink(*C, D));
  const auto Parts = Python("readparts.py", C->FileName.Str());
  EXPECT_EQ(Matching(Parts, "PART text/html|").size(), 1u) << testing::PrintToString(Parts);
  // The flags are gathered over all text lines, because the script prints the HTML body line by
  // line and the three pieces need not share a line. The file name and its href, however, must be
  // on the same one.
  bool Div = false, Link = false, Expire = false;
  for (const auto& L : Matching(Parts, "TEXT ")) {
    Div |= L.find("<div class=\"zandrel_dravlink\">") != std::string::npos;
    Link |= L.find(">report.pdf</a>") != std::string::npos && L.find("href=\"/webdav/") != std::string::npos;
    Expire |= L.find("will expire on  ") != std::string::npos && L.find("(3 days)") != std::string::npos;
  }
  EXPECT_TRUE(Div && Link && Expire) << testing::PrintToString(Parts);
  // The plain alternative gets its own text header as well, so a reader of either form finds the
  // link.
  EXPECT_EQ(Matching(Parts, "TEXT Download Link 1/1: report.pdf").size(), 1u);
}

TEST_F(DravlinkTest, MessagesLeftWhole) {
  // Here the whole message is multipart/signed, and changing a part would break the signature.
  // OnlySig below carries the same signature file in an ordinary multipart/mixed, so it gets past
  // that check and ends with nothing to strip.
  const std::string Signed =
      "From: a@example.org\r\nTo: jane@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=\"S\"\r\n\r\n--S\r\n"
      "Content-Type: text/plain\r\n\r\nsigned\r\n--S\r\nContent-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n"
      "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\nAAAA\r\n--S--\r\n";
  const std::string Plain = "From: a@example.org\r\nTo: jane@example.com\r\nSubject: s\r\n\r\nno files\r\n";
  const std::string OnlySig =
      "From: a@example.org\r\nTo: jane@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"S\"\r\n\r\n--S\r\nContent-Type: text/plain\r\n\r\nx\r\n--S\r\n"
      "Content-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n"
      "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\nAAAA\r\n--S--\r\n";
  // Each row gives the message, whether web files are on, the two simulated groupware failures and
  // the expected error code. In every row the message file must come out byte for byte as it went
  // in.
  struct {
    std::string Text;
    bool Web, FailLogin, FailUnlock;
    uint8_t Want;
  } Cases[] = {
      {Message(false), false, false, false, dleWebFilesOff},
      {Signed, true, false, false, dleSigned},
      {Plain, true, false, false, dleNoAttachments},
      {OnlySig, true, false, false, dleNothingToStrip},
      {Message(true), true, true, false, dleStore},
      {Message(true), true, false, true, dleStore},
  };
  for (const auto& K : Cases) {
    MailServer.WebDAVActive = K.Web;
    FailLogin = K.FailLogin;
    FailUnlock = K.FailUnlock;
    auto C = Record(K.Text);
    TContentFilterDravlink D = Rule(0);
    uint8_t Err = 99;
    EXPECT_FALSE(ProcessDravlink(*C, D, &Err));
    EXPECT_EQ(Err, K.Want);
    EXPECT_EQ(ReadAll(C->FileName.Str()), K.Text) << int(K.Want);
  }
  // A failed unlock took its item back out of the store.
  EXPECT_TRUE(StoredFiles().empty()) << testing::PrintToString(StoredFiles());
}

TEST_F(DravlinkTest, TicketLinksShortenedAndTemplateFiles) {
  // A local Python process plays the shortening service and logs what it is sent to short.log,
  // which the last check reads.
  testsupport::TPythonPeer Peer(std::string(TEST_DATA_DIR) + "/shortener_peer.py",
                                {(Root / "short.log").string()});
  ASSERT_TRUE(Peer.Ok());
  URLShortener::ServiceURL = "http://" + Peer.Entry();
  MailServer.Dravlink_URLShortenerForTickets = true;
  // "dravlink.dat": a comment line is skipped, an empty line is the empty
  // header list (the built-in header), the third line the footer list.
  testsupport::WriteFileBytes(CommandUnit::ConfigPath + "dravlink.dat",
                              "// header;footer\r\n\r\nfoot.txt;foot.html\r\n");
  // Only the text footer is written, since this message has a text/plain body and no HTML part.
  // With an expiration of 0 the "noexpire" block must appear.
  testsupport::WriteFileBytes(CommandUnit::ConfigPath + "foot.txt",
                              "<dravlink:template>GET %file% AT %url%\r\n</dravlink:template>"
                              "<dravlink:noexpire>kept forever\r\n</dravlink:noexpire>");
  auto C = Record(Message(false));
  TContentFilterDravlink D = Rule(0, true);
  uint8_t Err = 99;
  const bool Ok = ProcessDravlink(*C, D, &Err);
  // The globals are reset before the ASSERT on the result, because a failing ASSERT leaves the
  // function at once and would carry the shortener settings into later tests.
  URLShortener::ServiceURL.clear();
  MailServer.Dravlink_URLShortenerForTickets = false;
  ASSERT_TRUE(Ok) << int(Err);
  const auto Parts = Python("readparts.py", C->FileName.Str());
  EXPECT_EQ(Matching(Parts, "TEXT Download Link 1/1: report.pdf (3 kB): http://s.test/1").size(), 1u)
      << testing::PrintToString(Parts);
  EXPECT_EQ(Matching(Parts, "TEXT GET report.pdf AT http://s.test/1").size(), 1u);
  EXPECT_EQ(Matching(Parts, "TEXT kept forever").size(), 1u);
  EXPECT_TRUE(Matching(Parts, "TEXT The link(s)").empty());
  const auto Headers = Matching(Python("readheaders.py", C->FileName.Str()), "X-Zandrel-Dravlink: ");
  // A single attachment gets no additional ZIP header.
  ASSERT_EQ(Headers.size(), 1u);
  EXPECT_NE(Headers[0].find("url=\"http://s.test/1\""), std::string::npos);
  // The shortener was sent the groupware's ticket URL.
  EXPECT_NE(ReadAll((Root / "short.log").string()).find("ticket"), std::string::npos);
}

TEST_F(DravlinkTest, LinkedStoreFileOnlyWithTheKeyedProof) {
  // One file lies inside the attachment store and one outside it, so that the proof and the
  // location can be tested separately.
  const std::string Stored = (Root / "attachments" / "earlier.bin").string();
  const std::string Big = "the real large file\n" + std::string(5000, 'r');
  testsupport::WriteFileBytes(Stored, Big);
  const std::string Outside = (Root / "config" / "secret.txt").string();
  testsupport::WriteFileBytes(Outside, "server secret");
  // Puts the header among the MIME headers of the PDF part, just before its Content-Disposition
  // line, so it describes that attachment and not the message.
  auto Linked = [&](const std::string& Path, const std::string& Hash) {
    std::string M = Message(false);
    M.insert(M.find("Content-Disposition: attachment; filename=\"report.pdf\""),
             "X-Zandrel-Dravlink: path=\"" + Path + "\"; hash=\"" + Hash + "\"; copy=\"1\"\r\n");
    return M;
  };
  MailServer.DravlinkKey.Assign("k3y");
  // The first row has a valid proof for a path in the store, so the linked file is used in place
  // of the part's own bytes. The second has a proof made with another key, the third a valid proof
  // for a path outside the store. Both fall back to the attached PDF, and processing still
  // succeeds.
  struct {
    std::string Text;
    std::string Want;
  } Cases[] = {
      {Linked(Stored, DravlinkPathProof("k3y", Stored)), Big},
      {Linked(Stored, DravlinkPathProof("other", Stored)), kPdf},
      {Linked(Outside, DravlinkPathProof("k3y", Outside)), kPdf},
  };
  for (const auto& K : Cases) {
    auto C = Record(K.Text);
    TContentFilterDravlink D = Rule(0);
    ASSERT_TRUE(ProcessDravlink(*C, D));
    bool Found = false;
    // The seeded file is skipped because its own content would satisfy the first row. A match is
    // deleted so that the PDF stored for the second row cannot satisfy the third. Deleting inside
    // the loop is fine, as StoredFiles returns a finished list.
    for (const auto& F : StoredFiles())
      if (F != Stored && ReadAll(F) == K.Want) Found = true, fs::remove(F);
    EXPECT_TRUE(Found) << K.Want.substr(0, 20);
  }
  EXPECT_EQ(ReadAll(Stored), Big);  // copied, not moved
  // Without a key no path is ever taken.
  MailServer.DravlinkKey.Assign("");
  bool Copy = true;
  std::string CID;
  EXPECT_EQ(DravlinkLinkedFile("path=\"" + Stored + "\"; hash=\"\"", Copy, CID), "");
}

TEST(DravlinkTemplate, BlocksAndVariables) {
  TDravlinkTemplateData T;
  T.Links = {{"a<b>.txt", 2048, "http://h/x?a=1&b=<2>"}};
  int ZipAsked = 0;
  // The callback fills in name, size and URL of the archive. Counting its calls shows that the ZIP
  // is requested only when a ZIP block is really output, so a single attachment causes no archive.
  T.Zip = [&](std::string& N, int64_t& S, std::string& U) {
    ++ZipAsked;
    N = "all.zip", S = 10, U = "http://h/z";
    return true;
  };
  // One attachment: no ZIP line (count 2), no expiry sentence.
  std::string Plain = FillDravlinkTemplate(DravlinkBuiltinHeader(false), false, T);
  EXPECT_NE(Plain.find("Download Link 1/1: a<b>.txt ("), std::string::npos) << Plain;
  EXPECT_EQ(Plain.find("ZIP"), std::string::npos);
  EXPECT_EQ(Plain.find("expire"), std::string::npos);
  EXPECT_EQ(Plain.find("<dravlink:"), std::string::npos);
  EXPECT_EQ(ZipAsked, 0);
  // HTML escapes the name, never the URL.
  T.Expiration = 7;
  std::string Html = FillDravlinkTemplate(DravlinkBuiltinHeader(true), true, T);
  EXPECT_NE(Html.find("a&lt;b&gt;.txt"), std::string::npos) << Html;
  EXPECT_NE(Html.find("href=\"http://h/x?a=1&b=<2>\""), std::string::npos);
  EXPECT_NE(Html.find("(7 days)"), std::string::npos);
  // Two links: the ZIP block once.
  T.Links.push_back({"b.txt", 1, "http://h/y"});
  // With two links the count="2" block is kept and filled once, the template block is repeated as
  // "1/2 " and "2/2 ", "noexpire" is dropped because Expiration is 7, and %expire% becomes 7.
  Plain = FillDravlinkTemplate("<dravlink:zip count=\"2\">Z %file% %url%|</dravlink:zip>"
                               "<dravlink:template>%index%/%count% </dravlink:template>"
                               "<dravlink:noexpire>never</dravlink:noexpire>%expire%",
                               false, T);
  EXPECT_EQ(Plain, "Z all.zip http://h/z|1/2 2/2 7");
  // A name is the sender's: what it holds is never read as a variable or
  // a tag of the template.
  T.Links = {{"%url% %expire% <dravlink:noexpire>x</dravlink:noexpire>.txt", 1, "http://h/1"}};
  EXPECT_EQ(FillDravlinkTemplate("<dravlink:template>[%file%] %url%</dravlink:template> %expire%", false, T),
            "[%url% %expire% <dravlink:noexpire>x</dravlink:noexpire>.txt] http://h/1 7");
  // Two links would satisfy count="1", so the tag inside the first name would be expanded if
  // inserted names were scanned again.
  T.Links = {{"<dravlink:zip count=\"1\">z</dravlink:zip>", 1, "http://h/1"}, {"b", 1, "http://h/2"}};
  EXPECT_EQ(FillDravlinkTemplate("<dravlink:template>%file%|</dravlink:template>", false, T),
            "<dravlink:zip count=\"1\">z</dravlink:zip>|b|");
  std::string S = "a<x>1</x>b<x>2</x>c";
  // With false each complete pair is removed together with its content; with true the tags go and
  // the content stays. An opening tag without its closing tag is left as it stands, as the last
  // case shows.
  SetTemplateTag(S, "<x>", "</x>", false);
  EXPECT_EQ(S, "abc");
  S = "a<x>1</x>b<x>2";
  SetTemplateTag(S, "<x>", "</x>", true);
  EXPECT_EQ(S, "a1b<x>2");
}

TEST(DravlinkProof, KeyedAndInsideTheStore) {
  EXPECT_EQ(DravlinkPathProof("", "/x"), "");
  EXPECT_EQ(DravlinkPathProof("k", "/x").size(), 64u);
  // The path goes into the proof, so a proof issued for one file does not fit another.
  EXPECT_NE(DravlinkPathProof("k", "/x"), DravlinkPathProof("k", "/y"));
  // The quote and the line break are dropped from the name, so a sender's file name cannot end the
  // quoted value early or start a new header line.
  EXPECT_EQ(DravlinkHeaderValue(5, "a\"b\r\n.txt", "http://u", true),
            "size=\"5\"; name=\"ab.txt\"; url=\"http://u\"; all=\"true\"");
}

}  // namespace
