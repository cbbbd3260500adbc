// Cutting a SIP byte stream into messages: bytes split anywhere, several
// messages in one read, keep-alives, compact and missing lengths, and the
// limits on header blocks and announced bodies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "core/SocketsUnit.h"
#include "core/StructureUnit.h"
#include "voip/SIPServerTCP.h"

namespace voip_test {
namespace {

using namespace SIPServer;

// The body is 14 bytes: "v=0" with its line end makes 5 and "o=- 1 1" with its own makes 9.
// Content-Length must follow any change to it, or the framing tests would cut in the wrong place.
const std::string Invite =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bK776asdhds\r\n"
    "Call-ID: a84b4c76e66710@pc33\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 14\r\n"
    "\r\n"
    "v=0\r\no=- 1 1\r\n";
// Has no Content-Length, so its body is empty and the message ends at the blank line.
const std::string Options =
    "OPTIONS sip:carol@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
    "Call-ID: 2@pc33\r\n"
    "\r\n";
// Uses the one-letter header names, with a space before the colon of the length, which must still
// be understood.
const std::string Compact =
    "MESSAGE sip:dave@example.com SIP/2.0\r\n"
    "v: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bK2\r\n"
    "i: 3@pc33\r\n"
    "l : 5\r\n"
    "\r\n"
    "hello";

/// Feeds Stream in pieces of at most Step bytes; every message framed.
std::vector<std::string> FrameAll(const std::string& Stream, std::size_t Step, TSIPFrameResult* Last = nullptr) {
  std::vector<std::string> Out;
  // PipeLine carries the bytes not yet used from one piece to the next; SIPFrameMessage takes each
  // finished message off its front.
  std::string PipeLine, Message;
  TSIPFrameResult R = sfNeedMore;
  for (std::size_t At = 0; At < Stream.size(); At += Step) {
    // append stops at the end of Stream, so the last piece may be shorter. The loop below then
    // empties the buffer, since one piece can complete several messages.
    PipeLine.append(Stream, At, Step);
    while ((R = SIPFrameMessage(PipeLine, Message)) == sfComplete) Out.push_back(Message);
    // After a refusal the buffer is not usable for framing any more; R keeps the reason for Last.
    if (R == sfTooLarge) break;
  }
  if (Last) *Last = R;
  return Out;
}

TEST(SIPStreamFraming, MessagesSplitAtEveryByteComeOutWhole) {
  const std::string Stream = Invite + Options + Compact;
  // Step 1 breaks every line end and every blank line in two, and the last step delivers all three
  // messages at once.
  for (std::size_t Step = 1; Step <= Stream.size(); ++Step) {
    const auto Out = FrameAll(Stream, Step);
    ASSERT_EQ(Out.size(), 3u) << "step " << Step;
    EXPECT_EQ(Out[0], Invite) << "step " << Step;
    EXPECT_EQ(Out[1], Options) << "step " << Step;
    EXPECT_EQ(Out[2], Compact) << "step " << Step;
  }
}

TEST(SIPStreamFraming, SeveralMessagesInOneReadComeOneByOne) {
  std::string PipeLine = Options + Invite + Options, Message;
  ASSERT_EQ(SIPFrameMessage(PipeLine, Message), sfComplete);
  EXPECT_EQ(Message, Options);
  ASSERT_EQ(SIPFrameMessage(PipeLine, Message), sfComplete);
  EXPECT_EQ(Message, Invite);
  ASSERT_EQ(SIPFrameMessage(PipeLine, Message), sfComplete);
  EXPECT_EQ(Message, Options);
  EXPECT_EQ(SIPFrameMessage(PipeLine, Message), sfNeedMore);
  // Nothing is left over: each call removed exactly the bytes it returned.
  EXPECT_TRUE(PipeLine.empty());
}

TEST(SIPStreamFraming, KeepAlivesBetweenMessagesAreDropped) {
  // Line ends stand before, between and after the messages. Pieces of 3 bytes also split them in
  // the middle.
  const std::string Stream = "\r\n\r\n" + Options + "\r\n" + "\r\n\r\n" + Invite + "\r\n\r\n";
  const auto Out = FrameAll(Stream, 3);
  ASSERT_EQ(Out.size(), 2u);
  EXPECT_EQ(Out[0], Options);
  EXPECT_EQ(Out[1], Invite);
  std::string PipeLine = "\r\n\r\n", Message;
  EXPECT_EQ(SIPFrameMessage(PipeLine, Message), sfNeedMore);
  // The result is the same as for an unfinished message, but the bytes are gone. Otherwise a quiet
  // connection would fill its buffer with keep-alives.
  EXPECT_TRUE(PipeLine.empty());
}

TEST(SIPStreamFraming, BodyLengthFromTheHeaderBlock) {
  // A length that is missing, unreadable or negative counts as 0; -1 means that the announced body
  // is refused. The last case does not fit into 64 bits and must give -1 too, not a small number
  // left by an overflow.
  struct TCase {
    const char* Header;
    int64_t Length;
  } Cases[] = {
      {"X sip:a SIP/2.0\r\nContent-Length: 12\r\n\r\n", 12},
      {"X sip:a SIP/2.0\r\ncontent-length:7\r\n\r\n", 7},
      {"X sip:a SIP/2.0\r\nl: 5\r\n\r\n", 5},
      {"X sip:a SIP/2.0\r\nL:3\r\n\r\n", 3},
      {"X sip:a SIP/2.0\r\nContent-Length: abc\r\n\r\n", 0},
      {"X sip:a SIP/2.0\r\nContent-Length: -4\r\n\r\n", 0},
      {"X sip:a SIP/2.0\r\nVia: x\r\n\r\n", 0},
      {"Content-Length: 9 sip:a SIP/2.0\r\n\r\n", 0},  // the start line is no header
      {"X sip:a SIP/2.0\r\nContent-Length: 1048577\r\n\r\n", -1},
      {"X sip:a SIP/2.0\r\nContent-Length: 99999999999999999999999\r\n\r\n", -1},
  };
  for (const auto& C : Cases) EXPECT_EQ(SIPStreamContentLength(C.Header), C.Length) << C.Header;
}

TEST(SIPStreamFraming, OversizedLengthIsRefusedBeforeAnyBody) {
  // Only 3 bytes of the body are there. The refusal comes from the header alone, without waiting
  // for the rest.
  std::string PipeLine = "INVITE sip:a SIP/2.0\r\nContent-Length: 2000000\r\n\r\nxyz", Message;
  EXPECT_EQ(SIPFrameMessage(PipeLine, Message), sfTooLarge);
  EXPECT_TRUE(Message.empty());
  // The largest allowed body is taken.
  const std::string Body(SIPMaxContentLength, 'b');
  const std::string Whole =
      "INVITE sip:a SIP/2.0\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
  PipeLine = Whole;
  EXPECT_EQ(SIPFrameMessage(PipeLine, Message), sfComplete);
  EXPECT_EQ(Message, Whole);
}

TEST(SIPStreamFraming, EndlessHeaderBlockIsRefused) {
  TSIPFrameResult Last = sfNeedMore;
  // No blank line ever comes. The 22 bytes of the start line and the filler together exceed the
  // limit.
  const std::string Stream = "INVITE sip:a SIP/2.0\r\n" + std::string(SIPMaxHeaderBytes, 'h');
  EXPECT_TRUE(FrameAll(Stream, 1024, &Last).empty());
  EXPECT_EQ(Last, sfTooLarge);
  // A header block just at the limit still frames.
  std::string Header = "INVITE sip:a SIP/2.0\r\nX: ";
  // Fills the block to exactly SIPMaxHeaderBytes; the four bytes that close it come on top and are
  // not held against it.
  Header += std::string(SIPMaxHeaderBytes - Header.size(), 'h');
  Header += "\r\n\r\n";
  EXPECT_EQ(FrameAll(Header, 1024).size(), 1u);
}

TEST(SIPStreamFraming, ReadDataOverASocket) {
  int Pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
  // Socket works on one end of the pair, and the test writes to the other end and closes it.
  SocketsUnit::TCustomWinSocket Socket(Pair[0]);
  const std::string Two = Options + Invite;
  ASSERT_EQ(write(Pair[1], Two.data(), Two.size()), static_cast<ssize_t>(Two.size()));
  std::string PipeLine, Message;
  // The same PipeLine goes into every call, because it holds what was read beyond the first
  // message.
  ASSERT_TRUE(TSIPTCPServerThread::ReadData(Message, PipeLine, nullptr, &Socket));
  EXPECT_EQ(Message, Options);
  // The second comes out of what was read already (nothing more is written).
  ASSERT_TRUE(TSIPTCPServerThread::ReadData(Message, PipeLine, nullptr, &Socket));
  EXPECT_EQ(Message, Invite);
  // Half a message, then silence past the time-out: the socket is closed and
  // the half is lost.
  const int32_t Saved = StructureUnit::tTimeOut;
  // A short time-out keeps the wait brief. The variable is global, so it is set back below.
  StructureUnit::tTimeOut = 200;
  // The first 20 bytes end inside the start line, so no message can be complete.
  ASSERT_EQ(write(Pair[1], Options.data(), 20), 20);
  EXPECT_FALSE(TSIPTCPServerThread::ReadData(Message, PipeLine, nullptr, &Socket));
  // The earlier INVITE must not remain in Message after a failed read.
  EXPECT_TRUE(Message.empty());
  EXPECT_FALSE(Socket.Connected());
  StructureUnit::tTimeOut = Saved;
  close(Pair[1]);
}

TEST(SIPStreamFraming, ReadDataEndsAtTheEndOfTheStream) {
  int Pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
  SocketsUnit::TCustomWinSocket Socket(Pair[0]);
  // Leaves out the last 3 bytes, so the headers are complete but only 11 of the 14 body bytes
  // arrive.
  const std::string Half = Invite.substr(0, Invite.size() - 3);
  ASSERT_EQ(write(Pair[1], Half.data(), Half.size()), static_cast<ssize_t>(Half.size()));
  // Closed before the read, so ReadData gets the bytes and then the end of the stream. It must not
  // hand out the cut message.
  close(Pair[1]);
  std::string PipeLine, Message;
  EXPECT_FALSE(TSIPTCPServerThread::ReadData(Message, PipeLine, nullptr, &Socket));
  EXPECT_FALSE(Socket.Connected());
}

}  // namespace
}  // namespace voip_test
