// Message ids, the Received header and the header block of composed
// messages: exact lines for the protocol and address cases, ids from two
// processes, a PTR name from a real DNS server, and header blocks as
// Python's email package reads them (committed readings).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "Components/Lib/FileUnit.h"
#include "core/DNSQueryUnit.h"
#include "core/SocketsUnit.h"
#include "core/tests/DnsTestServers.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnit.h"
#include "smtp/tests/SMTPTestSupport.h"
#include "testsupport/Files.h"

// Runs GetMsgID, GetMessageID, GetReceivedBy and WriteHeader under fixed settings and compares the
// text they return or write. The clock stands still, so dates compare exactly, while ids change
// from run to run and are masked before a comparison. Composed blocks also go through Fixture,
// which yields a stored reading by Python's email package, so the tests judge both the bytes and
// what a mail reader makes of them. Where a client address matters, a real loopback connection
// supplies it, and a local dnsmasq answers the reverse lookups. The declaration of environ lets
// one test hand its environment on to child processes.
extern char** environ;

namespace smtp_test {
namespace {

using namespace SMTPUnit;

// The fixed clock's moment as a mail date, put in wherever an expected text holds %D. The same
// moment reads 20260701123000 at the start of a GetMsgID id.
const char* const kDate = "Wed, 01 Jul 2026 12:30:00 +0200";

/// A connection accepted on 127.0.0.1 from a client bound to ClientIP; the
/// server side is wrapped as the engine's client socket.
class TLoopbackPair {
 public:
  // Listens, connects and accepts in one thread. A failed step leaves Server null and throws
  // nothing, so a test must check Server before it uses the pair.
  explicit TLoopbackPair(const char* ClientIP) {
    const int L = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    // Port 0 lets the system pick a free port. getsockname then writes that port back into A,
    // which the connect below needs. The backlog lets that connect finish before accept is called.
    if (::bind(L, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || ::listen(L, 1) != 0 ||
        ::getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
      ::close(L);
      return;
    }
    Client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in B{};
    B.sin_family = AF_INET;
    ::inet_pton(AF_INET, ClientIP, &B.sin_addr);
    if (::bind(Client, reinterpret_cast<sockaddr*>(&B), sizeof B) == 0 &&
        ::connect(Client, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) {
      const int S = ::accept(L, nullptr, nullptr);
      if (S >= 0) Server = std::make_unique<SocketsUnit::TCustomWinSocket>(S);
    }
    ::close(L);
  }
  // Lets go of the server side before closing the client. The unique_ptr member rules out copies,
  // so the client descriptor is closed once.
  ~TLoopbackPair() {
    Server.reset();
    if (Client >= 0) ::close(Client);
  }
  // Raw descriptor owned by this object; -1 until the socket is made.
  int Client = -1;
  // Null unless bind, listen, connect and accept all succeeded.
  std::unique_ptr<SocketsUnit::TCustomWinSocket> Server;
};

// Fixture for the header tests. GoogleTest builds a new object for each test, so the settings and
// the folder are set up afresh every time.
class SMTPHeaders : public ::testing::Test {
 protected:
  TServerSettings Settings;
  TTempFolder Dir;

  /// Writes a composed message (header block, empty line, Body) to Name in
  /// the temporary folder; answers the file's bytes.
  std::string Compose(const std::string& Name, std::string_view From, std::string_view To, std::string_view Subject,
                      bool NoSubject, bool NoMsgID, bool ContentType, std::string_view Body) {
    rtl::TTextRec F;
    FileUnit::AssignTextUTF8(F, Dir.Path + Name, false);
    FileUnit::RewriteTextUTF8(F, false);
    // These file routines follow Pascal and report failure through the global InOutRes, so it has
    // to be looked at after the file is opened.
    EXPECT_EQ(rtl::InOutRes, 0);
    WriteHeader(F, From, To, Subject, nullptr, NoSubject, NoMsgID, ContentType, {});
    // WriteHeader ends after its last header line; this empty line separates the header block from
    // the body.
    FileUnit::SafeWriteln(F, "");
    // Adds no line end of its own, so the body's length stays that of the argument: "Hallo\r\n" is
    // read back as 7 bytes.
    FileUnit::SafeWrite(F, Body);
    // The file must be closed before it is read, or text still in the buffer would be absent from
    // the bytes returned.
    rtl::CloseFile(F);
    rtl::InOutRes = 0;
    return testsupport::ReadFileBytes(Dir.Path + Name);
  }

  /// Checks Bytes (ids masked) against the committed fixture Name and
  /// answers Python's reading of it.
  TReading Fixture(const std::string& Name, const std::string& Bytes) {
    // Name comes without its extension here, unlike in Compose: "composed" stands for
    // headers/composed.eml.
    return CheckedReading("headers/" + Name + ".eml", Bytes);
  }
};

// ---- Ids ---------------------------------------------------------------------------

TEST_F(SMTPHeaders, IdsWithinOneSecondDifferInTheirSerial) {
  const std::string A = GetMsgID(), B = GetMsgID();
  // 14 digits of date and time plus 4 characters of serial. This must be an ASSERT, since
  // substr(14) below throws on a string shorter than that.
  ASSERT_EQ(A.size(), 18u) << A;
  EXPECT_EQ(A.substr(0, 14), "20260701123000") << "local time of the fixed clock";
  EXPECT_EQ(B.substr(0, 14), A.substr(0, 14));
  EXPECT_NE(A.substr(14), B.substr(14));
  const std::string M = GetMessageID();
  // The part after the dash is the clock's time packed into one number by DateTimeToFileDate.
  // Computing it again here matches only because the clock does not move between the two calls.
  EXPECT_TRUE(std::regex_match(M, std::regex("<[0-9a-f]{32}-" +
                                             std::to_string(rtl::DateTimeToFileDate(rtl::Now())) +
                                             "@mail\\.zt\\.test>")))
      << M;
  // The name setting may hold several names separated by semicolons; the id's domain is taken from
  // the first.
  StructureUnit::MailServer.Name.Assign("mx1.zt.test;mx2.zt.test");
  EXPECT_TRUE(GetMessageID().ends_with("@mx1.zt.test>")) << "the first name of the list";
}

// Run by the next test in two processes of its own: writes 1,000 Message-IDs.
TEST(SMTPMessageIdsChild, Dump) {
  // The variable is set only by the parent test, so an ordinary run of the whole program skips
  // this one.
  const char* Out = getenv("SMTP_ID_DUMP");
  if (!Out) GTEST_SKIP() << "run as a child process only";
  std::ofstream F(Out);
  for (int I = 0; I < 1000; ++I) F << GetMessageID() << "\n";
}

// Starts this same test program twice with a filter for the child test. Each child is a newly
// executed process, not a fork, so neither inherits a serial or random state from the other, and
// uniqueness must come from the ids themselves.
TEST(SMTPMessageIds, TwoProcessesStartedTogetherNeverShareAnId) {
  TTempFolder Dir;
  char Self[4096];
  // readlink does not end its result with a zero byte, hence the byte kept free here and the
  // terminator set below.
  const ssize_t N = ::readlink("/proc/self/exe", Self, sizeof Self - 1);
  ASSERT_GT(N, 0);
  Self[N] = 0;
  pid_t Pids[2];
  for (int P = 0; P < 2; ++P) {
    std::vector<std::string> Env;
    for (char** E = environ; *E; ++E) Env.emplace_back(*E);
    // Each child gets a copy of the environment plus its own output path, the folder's path
    // followed by 0 or 1.
    Env.push_back("SMTP_ID_DUMP=" + Dir.Path + std::to_string(P));
    std::vector<char*> EnvP;
    // The pointers are taken only once Env is complete: a later push_back could move the strings
    // and leave them dangling. The null entry after them marks the end of the list for
    // posix_spawn.
    for (auto& E : Env) EnvP.push_back(E.data());
    EnvP.push_back(nullptr);
    std::string Filter = "--gtest_filter=SMTPMessageIdsChild.Dump";
    char* Argv[] = {Self, Filter.data(), nullptr};
    posix_spawn_file_actions_t Quiet;
    posix_spawn_file_actions_init(&Quiet);
    // Sends the child's standard output to /dev/null so that its test report does not mix with the
    // parent's.
    posix_spawn_file_actions_addopen(&Quiet, 1, "/dev/null", O_WRONLY, 0);
    const int Rc = ::posix_spawn(&Pids[P], Self, &Quiet, nullptr, Argv, EnvP.data());
    posix_spawn_file_actions_destroy(&Quiet);
    // posix_spawn returns the error number itself instead of setting errno.
    ASSERT_EQ(Rc, 0);
  }
  // Waiting starts only after both children are running, so that they can make ids at the same
  // time. It also ensures that both files are complete before they are read.
  for (pid_t P : Pids) {
    int Status = 0;
    ASSERT_EQ(::waitpid(P, &Status, 0), P);
    // WIFEXITED comes first because the exit status means nothing for a child ended by a signal.
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  }
  std::set<std::string> All;
  for (int P = 0; P < 2; ++P) {
    std::ifstream F(Dir.Path + std::to_string(P));
    std::string Line;
    int Count = 0;
    while (std::getline(F, Line)) {
      ++Count;
      // insert answers false for a line already in the set, be it from the same process or the
      // other one.
      EXPECT_TRUE(All.insert(Line).second) << "seen twice: " << Line;
    }
    // Without this count, a child that skipped its test and wrote nothing would go unnoticed by
    // the duplicate check.
    EXPECT_EQ(Count, 1000);
  }
  EXPECT_EQ(All.size(), 2000u);
}

// ---- Received ------------------------------------------------------------------------

TEST_F(SMTPHeaders, ReceivedLinesForProtocolsAndRecipients) {
  // One call of GetReceivedBy and its expected text, with ENGINEID for the masked id and %D for
  // the date. Auth, ESMTP and SSL matter only where Record is true, as otherwise no record is
  // passed. With exactly one recipient the date follows "for <...>;", while with none or several
  // the "for" part is dropped and the semicolon follows the id.
  struct TCase {
    const char* What;
    bool Record, Auth, ESMTP, SSL;
    const char* To;
    const char* Expected;
  } Cases[] = {
      {"no record", false, false, false, false, "ann@zt.test",
       "Received: from mail.zt.test\r\n        by mail.zt.test (Zandrel Mail Server) with SMTP id ENGINEID\r\n"
       "        for <ann@zt.test>; %D\r\n"},
      {"authenticated over TLS", true, true, true, true, "<ann@zt.test>",
       "Received: from mail.zt.test\r\n        by mail.zt.test (Zandrel Mail Server) with ASMTP (SSL) id ENGINEID\r\n"
       "        for <ann@zt.test>; %D\r\n"},
      {"ESMTP", true, false, true, false, "ann@zt.test",
       "Received: from mail.zt.test\r\n        by mail.zt.test (Zandrel Mail Server) with ESMTP id ENGINEID\r\n"
       "        for <ann@zt.test>; %D\r\n"},
      {"two recipients", false, false, false, false, "ann@zt.test;bob@zt.test",
       "Received: from mail.zt.test\r\n        by mail.zt.test (Zandrel Mail Server) with SMTP id ENGINEID;\r\n"
       "        %D\r\n"},
      {"no recipient", false, false, false, false, "",
       "Received: from mail.zt.test\r\n        by mail.zt.test (Zandrel Mail Server) with SMTP id ENGINEID;\r\n"
       "        %D\r\n"},
      {"source route", false, false, false, false, "<@relay.zt.test,@hop.zt.test:carl@far.test>",
       "Received: from mail.zt.test\r\n        by mail.zt.test (Zandrel Mail Server) with SMTP id ENGINEID\r\n"
       "        for <carl@far.test>; %D\r\n"},
      {"line breaks in the recipient", false, false, false, false, "ann@zt.test\r\nX-Evil: 1",
       "Received: from mail.zt.test\r\n        by mail.zt.test (Zandrel Mail Server) with SMTP id ENGINEID\r\n"
       "        for <ann@zt.test X-Evil: 1>; %D\r\n"},
  };
  // Off, so that the text begins with "Received:" even in the cases that pass a record.
  StructureUnit::MailServer.ReturnPath = false;
  for (const TCase& C : Cases) {
    auto R = NewSMTPConnection();
    R->Auth = C.Auth;
    R->UseESMTP = C.ESMTP;
    R->SSL = C.SSL;
    std::string Expected = C.Expected;
    Expected.replace(Expected.find("%D"), 2, kDate);
    // There is no socket and no HELO name here, so the "from" part falls back to the server's own
    // name.
    const std::string Got = GetReceivedBy(nullptr, {}, C.To, C.Record ? R.get() : nullptr);
    EXPECT_EQ(MaskIds(Got), Expected) << C.What;
    if (C.Record) {
      // Masking hides which id was written, so this checks on the unmasked text that it is the
      // record's MsgID.
      EXPECT_TRUE(Got.find(std::string(" id ") + R->MsgID.Str()) != std::string::npos) << C.What;
    }
  }
}

TEST_F(SMTPHeaders, ReturnPathOnlyWithARecord) {
  StructureUnit::MailServer.ReturnPath = true;
  auto R = NewSMTPConnection();
  R->From.Assign("jane@zt.test");
  EXPECT_TRUE(GetReceivedBy(nullptr, {}, "a@zt.test", R.get()).starts_with("Return-Path: <jane@zt.test>\r\nReceived: "));
  // The sender comes from the record, so without one the line is left out although the setting is
  // on.
  EXPECT_TRUE(GetReceivedBy(nullptr, {}, "a@zt.test", nullptr).starts_with("Received: "));
  // An empty sender is already written as "<>" and must not get a second pair of brackets.
  R->From.Assign("<>");
  EXPECT_TRUE(GetReceivedBy(nullptr, {}, "a@zt.test", R.get()).starts_with("Return-Path: <>\r\n"));
}

class SMTPReceivedDNS : public SMTPHeaders {
 protected:
  static void SetUpTestSuite() {
    Dnsmasq = new dnstest::TDnsmasq(
        "local=/zt.test/\nlocal=/in-addr.arpa/\n"
        "host-record=client.zt.test,127.0.0.2\n"
        "ptr-record=2.0.0.127.in-addr.arpa,client.zt.test\n");
  }
  static void TearDownTestSuite() {
    delete Dnsmasq;
    Dnsmasq = nullptr;
  }
  // Points the global resolver settings at the test server. One try, a one-second limit and no
  // cache keep a failed lookup short and make each answer come from dnsmasq.
  void SetUp() override {
    ASSERT_TRUE(Dnsmasq->Ok()) << Dnsmasq->Log();
    auto* P = new DNSQueryUnit::TDNSQueryProperties();
    P->Retry = 1;
    P->Timeout = 1;
    P->Server[0] = Dnsmasq->Entry();
    P->ServerCount = 1;
    P->CacheObject = new DNSQueryUnit::TDNSQueryCacheObject();
    P->UseCache = false;
    DNSQueryUnit::GlobalDNSProperties = P;
  }
  void TearDown() override { DNSQueryUnit::DoneDNSQueryUnit(); }
  static dnstest::TDnsmasq* Dnsmasq;
};
// Null until SetUpTestSuite runs, and null again after TearDownTestSuite.
dnstest::TDnsmasq* SMTPReceivedDNS::Dnsmasq = nullptr;

TEST_F(SMTPReceivedDNS, ClientNamedByItsPTRRecordOrItsBareAddress) {
  StructureUnit::MailServer.ReceivedRDNS = true;
  StructureUnit::MailServer.ReturnPath = true;
  TLoopbackPair Named("127.0.0.2"), Unnamed("127.0.0.3");
  ASSERT_TRUE(Named.Server && Unnamed.Server) << "loopback connections from 127.0.0.2 and .3";
  auto R = NewSMTPConnection();
  R->From.Assign("jane@client.zt.test");
  R->UseESMTP = true;
  // The HELO name comes first; the parentheses hold what the server found out itself, the PTR name
  // and the peer address.
  const std::string WithName = GetReceivedBy(Named.Server.get(), "client.zt.test", "ann@zt.test", R.get());
  EXPECT_EQ(MaskIds(WithName),
            std::string("Return-Path: <jane@client.zt.test>\r\n"
                        "Received: from client.zt.test (client.zt.test [127.0.0.2])\r\n"
                        "        by mail.zt.test (Zandrel Mail Server) with ESMTP id ENGINEID\r\n"
                        "        for <ann@zt.test>; ") +
                kDate + "\r\n");
  // A HELO name with a line break in it stays on its line.
  const std::string Bare = GetReceivedBy(Unnamed.Server.get(), "evil\r\nX-Injected: yes", "ann@zt.test", R.get());
  EXPECT_TRUE(Bare.find("Received: from evil X-Injected: yes ([127.0.0.3])\r\n") != std::string::npos) << Bare;

  // Python reads both as one header block.
  const std::string Block = WithName + Bare + "From: jane@client.zt.test\r\nSubject: trace\r\n\r\nbody\r\n";
  const TReading Reading = Fixture("received", Block);
  ASSERT_FALSE(Reading.empty()) << "no reading of received.eml";
  EXPECT_EQ(ReadingNumber(Reading, "defects"), 0);
  const auto Received = HeaderValues(Reading, "Received");
  ASSERT_EQ(Received.size(), 2u);
  // Unfolding removes only the line breaks, so the eight blanks that indent each continuation line
  // stay in the value.
  EXPECT_EQ(MaskIds(Received[0]),
            std::string("from client.zt.test (client.zt.test [127.0.0.2])        by mail.zt.test (Zandrel Mail "
                        "Server) with ESMTP id ENGINEID        for <ann@zt.test>; ") +
                kDate);
  EXPECT_TRUE(Received[1].starts_with("from evil X-Injected: yes ([127.0.0.3])")) << Received[1];
  EXPECT_EQ(HeaderValues(Reading, "Return-Path").size(), 2u);
  EXPECT_TRUE(HeaderValues(Reading, "X-Injected").empty());

  // With the setting off, the address alone.
  StructureUnit::MailServer.ReceivedRDNS = false;
  EXPECT_TRUE(GetReceivedBy(Named.Server.get(), {}, "a@zt.test", nullptr).starts_with("Received: from ([127.0.0.2])\r\n"));
}

TEST_F(SMTPHeaders, HiddenAddressWithoutHeloNameShowsTheDomainOfTheLocalAddress) {
  StructureUnit::MailServer.Config.EventLog.HideIP = true;
  // The entry marked true supplies the domain after "from"; the one marked false replaces the
  // product text in parentheses. Both are looked up by the connection's local address.
  CommandUnit::ServerStrings = {{"127.0.0.1", "mx.zt.test", true}, {"127.0.0.1", "Local Greeting", false}};
  TLoopbackPair Pair("127.0.0.1");
  ASSERT_TRUE(Pair.Server);
  EXPECT_TRUE(GetReceivedBy(Pair.Server.get(), {}, "a@zt.test", nullptr)
                  .starts_with("Received: from mx.zt.test\r\n        by mail.zt.test (Local Greeting) with SMTP"));
  // A HELO name takes precedence over that domain, and the client's address still does not appear.
  EXPECT_TRUE(GetReceivedBy(Pair.Server.get(), "helo.test", "a@zt.test", nullptr).starts_with("Received: from helo.test\r\n"));
}

// ---- Composed header blocks ------------------------------------------------------------

TEST_F(SMTPHeaders, ComposedHeaderAsPythonReadsIt) {
  // Recipients are separated by semicolons. The comma in "Lee, Ann" lies within quotes and must
  // not split that name into two addresses.
  const std::string Bytes = Compose("composed.eml", "Jörg Müller <joerg@zt.test>",
                                    "\"Lee, Ann\" <ann@example.org>; bob@example.net",
                                    "Grüße aus Köln – Termin", false, false, true, "Hallo\r\n");
  EXPECT_TRUE(Bytes.starts_with("Received: from mail.zt.test\r\n")) << Bytes;
  EXPECT_NE(Bytes.find("\r\nDate: Wed, 01 Jul 2026 12:30:00 +0200\r\n"), std::string::npos);
  EXPECT_NE(Bytes.find("\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\nHallo"),
            std::string::npos);
  const TReading R = Fixture("composed", Bytes);
  ASSERT_FALSE(R.empty());
  EXPECT_EQ(ReadingNumber(R, "defects"), 0);
  // The comparison covers the order as well as the names, so a header that is added, lost or moved
  // fails here.
  const std::vector<std::string> Names = {"Received", "Date", "From", "To", "Subject", "Message-Id",
                                          "Content-Type", "Content-Transfer-Encoding"};
  std::vector<std::string> Got;
  for (const auto& F : R)
    if (F[0] == "header") Got.push_back(F[1]);
  EXPECT_EQ(Got, Names);
  EXPECT_EQ(Addresses(R, "From"), (std::vector<std::pair<std::string, std::string>>{{"Jörg Müller", "joerg@zt.test"}}));
  EXPECT_EQ(Addresses(R, "To"), (std::vector<std::pair<std::string, std::string>>{
                                    {"Lee, Ann", "ann@example.org"}, {"", "bob@example.net"}}));
  EXPECT_EQ(HeaderValues(R, "Subject"), std::vector<std::string>{"Grüße aus Köln – Termin"});
  EXPECT_EQ(ReadingNumber(R, "body"), 7);
}

// Puts line breaks and a zero byte into the sender and the subject, and makes To and Subject far
// longer than one line may be. The text may survive inside its own header but must not start
// another.
TEST_F(SMTPHeaders, OutsideTextAddsNoHeaderLineAndLongValuesFold) {
  std::string LongSubject;
  for (int I = 0; I < 40; ++I) LongSubject += "Überweisung Nr. " + std::to_string(I) + " ";
  std::string ManyTo;
  for (int I = 0; I < 60; ++I) ManyTo += "Empfänger " + std::to_string(I) + " <user" + std::to_string(I) + "@example.org>;";
  static const char Tail[] = "\r\nX-Injected: yes\0tail";
  // The explicit length, sizeof less the closing zero, carries the embedded zero byte and "tail"
  // along; a conversion from a plain C string would stop at "yes".
  const std::string Bytes = Compose("hostile.eml", "Mallory <m@zt.test>\r\nBcc: victim@example.net", ManyTo,
                                    LongSubject + std::string(Tail, sizeof Tail - 1), false, true, false, "x\r\n");
  for (std::size_t At = 0, End; (End = Bytes.find("\r\n", At)) != std::string::npos; At = End + 2)
    EXPECT_LT(End - At, 998u) << "line " << Bytes.substr(At, 60);
  EXPECT_EQ(Bytes.find('\0'), std::string::npos);
  const std::size_t HeaderEnd = Bytes.find("\r\n\r\n");
  ASSERT_NE(HeaderEnd, std::string::npos);
  // find returns npos when no line feed is left, which is larger than HeaderEnd and so ends the
  // loop too.
  for (std::size_t At = 0; (At = Bytes.find('\n', At)) < HeaderEnd; ++At)
    EXPECT_TRUE(Bytes[At - 1] == '\r') << "bare LF";
  const TReading R = Fixture("hostile", Bytes);
  ASSERT_FALSE(R.empty());
  EXPECT_TRUE(HeaderValues(R, "Bcc").empty());
  EXPECT_TRUE(HeaderValues(R, "X-Injected").empty());
  EXPECT_TRUE(HeaderValues(R, "Message-Id").empty()) << "NoMsgID";
  EXPECT_NE(Bytes.find("\r\nFrom: Mallory <m@zt.test> Bcc: victim@example.net\r\n"), std::string::npos)
      << "the text stays, inside the From line";
  EXPECT_EQ(Addresses(R, "From"), (std::vector<std::pair<std::string, std::string>>{{"Mallory", "m@zt.test"}}));
  const auto To = Addresses(R, "To");
  // ManyTo ends with a semicolon, and the empty item after it must not count as a 61st address.
  ASSERT_EQ(To.size(), 60u);
  EXPECT_EQ(To[59], (std::pair<std::string, std::string>{"Empfänger 59", "user59@example.org"}));
  ASSERT_EQ(HeaderValues(R, "Subject").size(), 1u);
  // The blank at the subject's end and the line break after it shrink to one blank, hence the
  // Trim. The zero byte vanishes without a blank, which joins "yes" and "tail".
  EXPECT_EQ(HeaderValues(R, "Subject")[0], rtl::Trim(LongSubject) + " X-Injected: yestail");
}

TEST(SMTPHeaderText, FoldingAndEncodingKeepEveryByte) {
  // A line break together with the blank after it gives one blank, as does a lone LF or CR. The
  // tab stays, and the control characters 0x01 and 0x7f are dropped.
  EXPECT_EQ(HeaderSafeText("a\r\n b\nc\rd\te\x01\x7f"), "a b c d\te");
  EXPECT_EQ(FoldHeaderLine("Subject: short"), "Subject: short");
  // 9 + 100 + 1 + 1,200 = 1,310 characters. The run of "y" alone is longer than a line of 998 may
  // be, so it has to be broken where there is no blank.
  const std::string Long = "Subject: " + std::string(100, 'x') + " " + std::string(1200, 'y');
  const std::string Folded = FoldHeaderLine(Long);
  std::string Unfolded;
  // Only the CRLFs are taken out, so the blank that begins each continuation line is counted:
  // 1,311 in all, one more than the input.
  for (std::size_t At = 0, End;; At = End + 2) {
    End = Folded.find("\r\n", At);
    const std::string Line = Folded.substr(At, End == std::string::npos ? std::string::npos : End - At);
    EXPECT_LE(Line.size(), 998u);
    Unfolded += Line;
    if (End == std::string::npos) break;
  }
  EXPECT_EQ(Unfolded.size(), Long.size() + 1) << "a break without a blank adds the blank of its fold";
  EXPECT_EQ(EncodeHeaderWords("plain"), "plain");
  // 30 + 8 * 3 = 54 bytes, more than one word holds. The first 45 bytes end after the fifth euro
  // sign, so the limit does not split a character here.
  const std::string Words = EncodeHeaderWords(std::string(30, 'a') + "€€€€€€€€");
  EXPECT_NE(Words.find("?= =?utf-8?B?"), std::string::npos) << "45 bytes a word: " << Words;
}

}  // namespace
}  // namespace smtp_test
