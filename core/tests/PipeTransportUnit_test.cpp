// The pipe transport against a serving end in a second process: the
// length-prefixed frame byte for byte, replies that come in pieces or
// announce odd lengths, time-outs, busy pipes and a peer that goes away.

#include "core/PipeTransportUnit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "core/CommandUnitConfig.h"
#include "core/tests/PipeTestServer.h"

namespace {

namespace fs = std::filesystem;
using namespace PipeTransportUnit;
using PipeTest::TChildContext;
using PipeTest::TChildPipeServer;

class PipeTransportTest : public PipeTest::TPipeRootTest {
 public:
  PipeTransportTest() : TPipeRootTest("pipetransport") {}
};

/// Sends the 4-byte little-endian value V.
bool SendInt(TPipe& P, uint32_t V) {
  const char B[4] = {char(V & 0xFF), char((V >> 8) & 0xFF), char((V >> 16) & 0xFF), char(V >> 24)};
  return P.WriteStr(std::string_view(B, 4), nullptr);
}

TEST_F(PipeTransportTest, LengthPrefixedStringsByteForByte) {
  TChildPipeServer Child("Echo", 1, Record(), [](TChildContext& C) {
    auto P = C.Server.Accept(5000, 5000);
    if (!P) return 1;
    // The raw bytes of the first two strings, sent back as one string.
    std::string Raw;
    if (!P->ReadStr(Raw, 13, true, nullptr)) return 2;
    if (!P->WriteLenStr(Raw, nullptr)) return 3;
    // Then an echo of whole strings until the client goes.
    std::string S;
    while (P->ReadLenStr(S, nullptr))
      if (!P->WriteLenStr(S, nullptr)) return 4;
    return 0;
  });
  ASSERT_TRUE(Child.Ready());
  TPipeClient Client("Echo", 5000);
  ASSERT_TRUE(Client.Success);
  EXPECT_EQ(Client.PipeName(), "\\\\.\\pipe\\Echo");
  TPipeError E = piperrUnknown;
  ASSERT_TRUE(Client.WriteLenStr("", &E));
  EXPECT_EQ(E, piperrNone);
  ASSERT_TRUE(Client.WriteLenStr("hello", nullptr));
  std::string Reply;
  ASSERT_TRUE(Client.ReadLenStr(Reply, &E));
  EXPECT_EQ(PipeTest::Hex(Reply), "00 00 00 00 05 00 00 00 68 65 6C 6C 6F");

  // Larger than a socket's buffer: written and read in many pieces.
  std::string Big(300000, '\0');
  for (size_t I = 0; I < Big.size(); ++I) Big[I] = static_cast<char>(I * 7 + I / 256);
  ASSERT_TRUE(Client.WriteLenStr(Big, nullptr));
  ASSERT_TRUE(Client.ReadLenStr(Reply, &E));
  EXPECT_TRUE(Reply == Big);
  ASSERT_TRUE(Client.WriteLenStr("", nullptr));
  ASSERT_TRUE(Client.ReadLenStr(Reply, nullptr));
  EXPECT_EQ(Reply, "");
}

TEST_F(PipeTransportTest, RepliesInPiecesAndOddLengths) {
  TChildPipeServer Child("Odd", 1, Record(), [](TChildContext& C) {
    auto P = C.Server.Accept(5000, 5000);
    std::string Ask;
    if (!P || !P->ReadStr(Ask, 3, true, nullptr) || Ask != "ask") return 1;
    // One string a byte at a time, the length field included.
    const std::string Frame = std::string("\x03\x00\x00\x00", 4) + "abc";
    for (char Ch : Frame) {
      if (!P->WriteStr(std::string(1, Ch), nullptr)) return 2;
      ::usleep(2000);
    }
    if (!C.WaitGoAhead()) return 3;
    SendInt(*P, 0xFFFFFFFFu);  // a negative length
    SendInt(*P, 0);
    SendInt(*P, 0x7FFFFFFFu);  // more than a string may hold
    C.WaitGoAhead();
    return 0;
  });
  ASSERT_TRUE(Child.Ready());
  TPipeClient Client("Odd", 5000);
  ASSERT_TRUE(Client.Success);
  ASSERT_TRUE(Client.WriteStr("ask", nullptr));
  std::string S = "old";
  TPipeError E = piperrUnknown;
  ASSERT_TRUE(Client.ReadLenStr(S, &E));
  EXPECT_EQ(S, "abc");
  Child.GoAhead();
  S = "old";
  EXPECT_TRUE(Client.ReadLenStr(S, &E));
  EXPECT_EQ(S, "");
  S = "old";
  EXPECT_TRUE(Client.ReadLenStr(S, &E));
  EXPECT_EQ(S, "");
  EXPECT_FALSE(Client.ReadLenStr(S, &E));
  EXPECT_EQ(E, piperrUnknown);
  EXPECT_EQ(S, "");
  Child.GoAhead();
  EXPECT_EQ(Child.Finish(), 0);
}

TEST_F(PipeTransportTest, TimedOutReadLeavesThePipeUsable) {
  TChildPipeServer Child("Slow", 1, Record(), [](TChildContext& C) {
    auto P = C.Server.Accept(5000, 5000);
    if (!P) return 1;
    std::string S;
    if (!P->ReadLenStr(S, nullptr) || S != "first") return 2;
    // No answer until the client asks again.
    if (!P->ReadLenStr(S, nullptr) || S != "again") return 3;
    return P->WriteLenStr("late", nullptr) ? 0 : 4;
  });
  ASSERT_TRUE(Child.Ready());
  TPipeClient Client("Slow", 200);
  ASSERT_TRUE(Client.Success);
  ASSERT_TRUE(Client.WriteLenStr("first", nullptr));
  std::string S;
  TPipeError E = piperrNone;
  EXPECT_FALSE(Client.ReadLenStr(S, &E));
  EXPECT_EQ(E, piperrTimeout);
  ASSERT_TRUE(Client.WriteLenStr("again", nullptr));
  Client.TimeOut = 5000;
  EXPECT_TRUE(Client.ReadLenStr(S, &E));
  EXPECT_EQ(S, "late");
  EXPECT_EQ(E, piperrNone);
  EXPECT_EQ(Child.Finish(), 0);
}

TEST_F(PipeTransportTest, PeerCloseFailsTimedAndUntimedCalls) {
  for (uint32_t Tout : {0u, 3000u}) {
    SCOPED_TRACE(Tout);
    TChildPipeServer Child("Gone", 1, Record(), [](TChildContext& C) {
      auto P = C.Server.Accept(5000, 5000);
      if (!P) return 1;
      std::string S;
      return P->ReadLenStr(S, nullptr) && S == "bye" ? 0 : 2;  // and closes without a reply
    });
    ASSERT_TRUE(Child.Ready());
    TPipeClient Client("Gone", Tout);
    ASSERT_TRUE(Client.Success);
    ASSERT_TRUE(Client.WriteLenStr("bye", nullptr));
    std::string S;
    TPipeError E = piperrNone;
    EXPECT_FALSE(Client.ReadLenStr(S, &E));
    EXPECT_EQ(E, piperrUnknown);
    uint32_t Count = 0;
    char B[8];
    EXPECT_FALSE(Client.Read(B, sizeof B, Count, false, &E));
    EXPECT_EQ(Count, 0u);
    // Writing to the closed end fails (and does not end this process).
    EXPECT_FALSE(Client.WriteStr(std::string(1000, 'x'), &E));
    EXPECT_EQ(E, piperrUnknown);
    EXPECT_EQ(Child.Finish(), 0);
  }
}

TEST_F(PipeTransportTest, BusyPipeIsRetriedUntilFreeOrDeadline) {
  TChildPipeServer Child("Busy", 1, Record(), [](TChildContext& C) {
    // Takes nobody until the parent says so: the one instance stays taken.
    if (!C.WaitGoAhead()) return 1;
    for (const char* Name : {"A", "C"}) {
      auto P = C.Server.Accept(5000, 5000);
      if (!P) return 2;
      std::string S;
      if (!P->ReadLenStr(S, nullptr) || !P->WriteLenStr(S + Name, nullptr)) return 3;
    }
    return 0;
  });
  ASSERT_TRUE(Child.Ready());
  TPipeClient A("Busy", 5000);
  ASSERT_TRUE(A.Success);  // waits in the pipe's one instance
  ASSERT_TRUE(A.WriteLenStr("to ", nullptr));

  TPipeClient B("Busy", 150);  // busy until its time-out
  EXPECT_FALSE(B.Success);

  // With no time-out a busy pipe is retried for up to 2 s: it frees up.
  std::unique_ptr<TPipeClient> C;
  std::thread Opener([&] { C = std::make_unique<TPipeClient>("Busy", 0); });
  ::usleep(20000);
  Child.GoAhead();
  std::string S;
  ASSERT_TRUE(A.ReadLenStr(S, nullptr));
  EXPECT_EQ(S, "to A");
  Opener.join();
  ASSERT_TRUE(C->Success);
  ASSERT_TRUE(C->WriteLenStr("to ", nullptr));
  ASSERT_TRUE(C->ReadLenStr(S, nullptr));
  EXPECT_EQ(S, "to C");
  EXPECT_EQ(Child.Finish(), 0);
}

TEST_F(PipeTransportTest, MissingAndStalePipesFailAtOnce) {
  TPipeClient Missing("Nobody", 0);
  EXPECT_FALSE(Missing.Success);
  EXPECT_EQ(Missing.PipeHandle, -1);

  // A socket file that nobody serves any more (its server was killed).
  fs::create_directories(Root + "pipes");
  const std::string Stale = PipeSocketPath("Stale");
  {
    const int S = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    std::strcpy(A.sun_path, Stale.c_str());
    ASSERT_EQ(::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    ::close(S);
  }
  TPipeClient Old("Stale", 0);
  EXPECT_FALSE(Old.Success);
  // A new serving end takes the name over; a second one is refused.
  TPipeServer Server("Stale");
  EXPECT_TRUE(Server.Success);
  TPipeServer Second("Stale");
  EXPECT_FALSE(Second.Success);
  // A file that is not a socket is left alone.
  std::ofstream(PipeSocketPath("Plain")) << "data";
  TPipeServer OverFile("Plain");
  EXPECT_FALSE(OverFile.Success);
  EXPECT_TRUE(fs::is_regular_file(PipeSocketPath("Plain")));

  // No server root, or no name: nothing to open.
  CommandUnit::InstallPath.clear();
  EXPECT_EQ(PipeSocketPath("Stale"), "");
  TPipeClient NoRoot("Stale", 0);
  EXPECT_FALSE(NoRoot.Success);
}

TEST_F(PipeTransportTest, PipeFilesAreOwnerOnlyAndGoWithTheServer) {
  EXPECT_EQ(PipeSocketPath("Zandrel SMTP/../x"), Root + "pipes/Zandrel_SMTP_.._x");
  EXPECT_EQ(PipeSocketPath(".hidden"), Root + "pipes/_hidden");
  std::string Path;
  {
    TPipeServer Server("Modes");
    ASSERT_TRUE(Server.Success);
    Path = Server.Path();
    struct stat S {};
    ASSERT_EQ(::lstat(Path.c_str(), &S), 0);
    EXPECT_TRUE(S_ISSOCK(S.st_mode));
    EXPECT_EQ(S.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((Root + "pipes").c_str(), &S), 0);
    EXPECT_EQ(S.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(fs::exists(Path));
}

TEST_F(PipeTransportTest, ServingEndDeliversTheReadAheadByteFirst) {
  TPipeServer Server("Ahead", 3);
  ASSERT_TRUE(Server.Success);
  // A client that gave up before it was taken is dropped.
  { TPipeClient Quitter("Ahead", 1000); ASSERT_TRUE(Quitter.Success); }
  TPipeClient One("Ahead", 1000), Two("Ahead", 1000);
  ASSERT_TRUE(One.Success && Two.Success);
  ASSERT_TRUE(One.WriteStr("x", nullptr));
  ASSERT_TRUE(Two.WriteStr("pq", nullptr));
  EXPECT_EQ(Server.Accept(1000, 1000), nullptr);
  char B[8] = {};
  uint32_t Count = 0;
  TPipeError E = piperrUnknown;
  auto P = Server.Accept(1000, 1000);
  ASSERT_NE(P, nullptr);
  EXPECT_TRUE(P->Read(B, 1, Count, false, &E));  // the byte read ahead fills it: no wait
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(B[0], 'x');
  EXPECT_EQ(E, piperrNone);
  auto Q = Server.Accept(1000, 1000);
  ASSERT_NE(Q, nullptr);
  EXPECT_TRUE(Q->Read(B, sizeof B, Count, false, &E));
  ASSERT_GE(Count, 1u);
  EXPECT_EQ(B[0], 'p');
}

}  // namespace
