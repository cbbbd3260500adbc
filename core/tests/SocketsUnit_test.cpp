// The socket layer against real peers on the loop-back interface: TCP and
// UDP transfers, time-outs, the bandwidth limit, IPv6 on ::1, length-
// prefixed strings, a disconnect from another thread; and the address and
// pattern helpers as tables of cases.

#include "core/SocketsUnit.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core/IPv6Unit.h"
#include "platform/rtl/Ticks.h"
#include "testsupport/UdpTestPeer.h"

using namespace SocketsUnit;

namespace {

/// A TCP peer on an ephemeral port of 127.0.0.1 (or ::1): accepts one
/// connection and runs Serve on it in a thread of its own.
class TTcpPeer {
 public:
  // Binds and listens before it returns, so a test can connect to Port() at once: the kernel holds
  // the connection in its queue until the thread accepts it. An empty Serve starts no thread and
  // leaves a listener that never accepts. On failure FListen goes back to -1, which is what Ok()
  // looks at.
  explicit TTcpPeer(std::function<void(int)> Serve, bool IPv6 = false, int Backlog = 4) {
    FListen = ::socket(IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    FPort = FListen < 0 ? 0 : testsupport::BindLoopback(FListen, IPv6);
    if (FPort == 0 || ::listen(FListen, Backlog) != 0) {
      if (FListen >= 0) ::close(FListen);
      FListen = -1;
      return;
    }
    if (Serve)
      FThread = std::thread([this, Serve] {
        // The wait is bounded at 10 s because the destructor joins this thread; a test that fails
        // before it connects would otherwise hang there.
        pollfd P{FListen, POLLIN, 0};
        if (::poll(&P, 1, 10000) != 1) return;
        const int C = ::accept(FListen, nullptr, nullptr);
        if (C < 0) return;
        // The connection is closed as soon as Serve returns, so a Serve that wants it to stay open
        // has to end in a wait such as WaitForClose.
        Serve(C);
        ::close(C);
      });
  }
  ~TTcpPeer() {
    // Join before closing: the thread still polls and accepts on FListen. In the tests the client
    // socket is declared after its peer and so is destroyed first, while Serve may still be
    // waiting for that end to close.
    if (FThread.joinable()) FThread.join();
    if (FListen >= 0) ::close(FListen);
  }
  bool Ok() const { return FListen >= 0; }
  uint16_t Port() const { return FPort; }
  int Handle() const { return FListen; }

 private:
  int FListen = -1;
  uint16_t FPort = 0;
  std::thread FThread;
};

// Returns fewer than Count bytes when the stream ends, fails or stays silent for 5 s; the caller
// sees this by the length. The 5 s start anew with each piece.
std::string ReadAll(int Fd, size_t Count) {
  std::string S;
  char Buf[4096];
  while (S.size() < Count) {
    pollfd P{Fd, POLLIN, 0};
    if (::poll(&P, 1, 5000) != 1) break;
    // Asks for no more than is still missing, so bytes beyond Count stay in the stream for the
    // next read.
    const ssize_t N = ::recv(Fd, Buf, std::min(sizeof Buf, Count - S.size()), 0);
    if (N <= 0) break;
    S.append(Buf, static_cast<size_t>(N));
  }
  return S;
}

void WriteAll(int Fd, std::string_view S) {
  while (!S.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test program. send may take only a part, hence the loop. An error ends
    // the function silently and shows up as missing data at the other end.
    const ssize_t N = ::send(Fd, S.data(), S.size(), MSG_NOSIGNAL);
    if (N <= 0) return;
    S.remove_prefix(static_cast<size_t>(N));
  }
}

/// Waits until the peer closes the connection (or 5 s pass).
void WaitForClose(int Fd) {
  char C;
  pollfd P{Fd, POLLIN, 0};
  // Bytes that still arrive are thrown away, and each one restarts the 5 s. recv gives 0 at the
  // end of the stream and -1 on an error; both end the loop.
  while (::poll(&P, 1, 5000) == 1 && ::recv(Fd, &C, 1, 0) > 0) {
  }
}

// Builds a frame as ReceiveString expects it: four length bytes, lowest first, then the body. Len
// is not checked against Body, so that a test can send a length that lies, such as 10 before the
// five bytes of "short".
std::string LenFrame(int32_t Len, std::string_view Body = {}) {
  std::string S(4, '\0');
  const uint32_t U = static_cast<uint32_t>(Len);
  // Shifting the unsigned copy keeps negative lengths well defined: 5 becomes 05 00 00 00 and -1
  // becomes FF FF FF FF.
  for (int I = 0; I < 4; ++I) S[I] = static_cast<char>(U >> (8 * I));
  return S + std::string(Body);
}

/// Exposes the bandwidth records.
class TProbeSocket : public TCustomWinSocket {
 public:
  using TCustomWinSocket::TCustomWinSocket;
  // The tick in milliseconds up to which transfer time is already reserved; sending and receiving
  // have separate records.
  uint32_t SendNext() const { return FSendBandWidth.Next; }
  uint32_t RecvNext() const { return FRecvBandWidth.Next; }
};

// FakeTicks is a plain function and can carry no state, so the time it reports lives here. It
// moves only when a test assigns to it.
std::atomic<uint64_t> FakeNow{0};
uint64_t FakeTicks() { return FakeNow.load(); }

// A kernel can hand out IPv6 sockets while ::1 is not configured, so creating the socket proves
// too little; the bind is the real check. The port stays 0, which lets the system choose and rules
// out a clash.
bool HaveIPv6Loopback() {
  const int S = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (S < 0) return false;
  sockaddr_in6 A{};
  A.sin6_family = AF_INET6;
  A.sin6_addr = in6addr_loopback;
  const bool Ok = ::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
  ::close(S);
  return Ok;
}

}  // namespace

// ---- Error numbers ------------------------------------------------------------------

TEST(SocketsUnit, ErrorNumbersMapBothWays) {
  // EWOULDBLOCK and EINPROGRESS both become 10035, because Winsock reports a pending non-blocking
  // connect that way. The mapping therefore cannot be undone exactly: 10035 goes back to
  // EWOULDBLOCK, and EINPROGRESS is reached from 10036.
  const struct {
    int Errno;
    int Winsock;
  } Cases[] = {{EINTR, 10004},       {EWOULDBLOCK, 10035}, {EINPROGRESS, 10035}, {ENOTCONN, 10057},
               {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},  {EADDRINUSE, 10048},  {ECONNRESET, 10054}};
  for (const auto& C : Cases) EXPECT_EQ(WinsockErrorFromErrno(C.Errno), C.Winsock) << C.Errno;
  EXPECT_EQ(WinsockErrorFromErrno(0), 0);
  EXPECT_EQ(ErrnoFromWinsockError(10057), ENOTCONN);
  EXPECT_EQ(ErrnoFromWinsockError(10036), EINPROGRESS);
  EXPECT_EQ(ErrnoFromWinsockError(10035), EWOULDBLOCK);
  EXPECT_EQ(ErrnoFromWinsockError(ENOENT), ENOENT);  // plain errno values pass through
  EXPECT_EQ(SocketErrorText(10061), std::strerror(ECONNREFUSED));
  // errno is set directly before the call, since any library call in between could change it. A
  // result of -1 is translated from errno; a result of 0 gives 0.
  errno = ENOTCONN;
  EXPECT_EQ(CheckWinsockResult(-1), 10057);
  EXPECT_EQ(CheckWinsockResult(0), 0);
}

// ---- Address texts and patterns -------------------------------------------------------

TEST(SocketsUnit, AddressTextTests) {
  const struct {
    const char* Text;
    bool IsIP, IsValidIP, IsHostName;
  } Cases[] = {
      {"192.168.*.*", true, false, false},
      {"10.0.0.0/8", true, false, false},
      {"172.16-31.0.1", true, false, false},
      {"1.2.3", false, false, false},  // 5 characters
      {"1.2.3.4", true, true, false},
      {"255.255.255.255", true, true, false},
      {"256.1.1.1", true, false, false},
      {"01.2.3.4", true, false, false},  // leading zero
      {"1.2.3.4.5", true, false, false},
      {"mail.example.com", false, false, true},
      {"9host9", false, false, false},
      {"host9", false, false, true},
      {"::1", true, true, false},
      {"fe80::1", true, true, false},
      {"2001:db8:0:0:8:800:200c:417a", true, true, false},
      {" 2001:DB8::8:800:200C:417A ", true, true, false},
      {"::ffff:192.168.1.1", true, true, false},
      {"fe80::/64", true, true, false},
      {"1:2:3:4:5:6:7:8:9", true, false, false},
      {"1::2::3", true, false, false},
      {"12345::", true, false, false},
      {"::ffff:256.1.1.1", true, false, false},
      {"", false, false, false},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(IsIP(C.Text), C.IsIP) << C.Text;
    EXPECT_EQ(IsValidIP(C.Text), C.IsValidIP) << C.Text;
    EXPECT_EQ(IsHostName(C.Text), C.IsHostName) << C.Text;
  }
}

TEST(SocketsUnit, AddressPortSplitting) {
  // The default port 25 applies only when there is no colon after the host; "mailhost:" has one
  // with nothing behind it and yields 0. Brackets keep the colons of an IPv6 address apart from
  // the one before the port. Spaces are dropped outside and inside the brackets. Either Addr or
  // Host is filled, and an empty source still returns true with both empty.
  const struct {
    const char* Source;
    const char* Addr;
    const char* Host;
    uint16_t Port;
  } Cases[] = {
      {"[::1]:8080", "::1", "", 8080},
      {"mailhost:587", "", "mailhost", 587},
      {"10.1.1.1", "10.1.1.1", "", 25},
      {"  10.1.1.1:2525  ", "10.1.1.1", "", 2525},
      {"[ fe80::1 ]", "fe80::1", "", 25},
      {"mailhost", "", "mailhost", 25},
      {"mailhost:", "", "mailhost", 0},
      {"", "", "", 25},
  };
  for (const auto& C : Cases) {
    // Starting values that no case expects, so an output left untouched is noticed.
    std::string Addr = "x", Host = "y";
    uint16_t Port = 1;
    EXPECT_TRUE(GetAddressPortInfo(C.Source, 25, Addr, Host, Port));
    EXPECT_EQ(Addr, C.Addr) << C.Source;
    EXPECT_EQ(Host, C.Host) << C.Source;
    EXPECT_EQ(Port, C.Port) << C.Source;
  }
  uint16_t W = 7;
  EXPECT_EQ(GetAddressWithoutPort("host:110", &W), "host");
  EXPECT_EQ(W, 110);
  // This function has no default port: without a colon it sets the port to 0, overwriting the 110
  // of the call before.
  EXPECT_EQ(GetAddressWithoutPort("host", &W), "host");
  EXPECT_EQ(W, 0);
  // The result is cut at 255 characters.
  EXPECT_EQ(GetAddressWithoutPort(std::string(300, 'a')).size(), 255u);
}

TEST(SocketsUnit, ReverseAddresses) {
  EXPECT_EQ(ReverseIP("1.2.3.4"), "4.3.2.1");
  EXPECT_EQ(ReverseIP("10.0.0.1"), "1.0.0.10");
  // Text that is not an address comes back unchanged, and IPv6 addresses are handed to the routine
  // for their own format.
  EXPECT_EQ(ReverseIP(""), "");
  EXPECT_EQ(ReverseIP("host"), "host");
  EXPECT_EQ(ReverseIP("fe80::1"), IPv6Unit::ReverseIPv6("fe80::1"));
  EXPECT_EQ(IPToLongint("1.2.3.4"), 0x01020304u);
  // The first part lands in the highest byte. A part that is not a number counts as 0, so
  // "255.x.0.1" gives FF 00 00 01 and no error.
  EXPECT_EQ(IPToLongint("255.x.0.1"), 0xFF000001u);
}

TEST(SocketsUnit, IPPatterns) {
  const struct {
    const char* IP;
    const char* Pattern;
    bool Expected;
  } Cases[] = {
      {"192.168.5.7", "192.168.5.7", true},
      {"192.168.5.7", "192.168.5.70", false},
      {"192.168.5.7", "192.168.*.*", true},
      {"192.168.5.7", "192.168.*", false},  // fewer than four parts
      {"192.168.5.7", "192.168.*.*.*", false},
      {"172.20.1.1", "172.16-31.*.*", true},
      {"172.32.1.1", "172.16-31.*.*", false},
      {"172.16.1.1", "172.16-31.*.*", true},
      {"10.0.1.3", "10.0.0.5/24", true},
      {"10.0.1.4", "10.0.0.5/24", true},
      {"10.0.1.5", "10.0.0.5/24", false},
      {"10.0.0.4", "10.0.0.5/24", false},
      {"10.255.255.255", "10.0.0.0/8", true},
      {"11.0.0.0", "10.0.0.0/8", false},
      {"1.2.3.4", "0.0.0.0/0", true},
      {"255.255.255.255", "0.0.0.0/0", true},
      {"10.0.0.1", "10.0.0.1/32", true},
      {"10.0.0.2", "10.0.0.1/32", false},
      {"fe80::5", "fe80::/64", true},
      {"fe81::5", "fe80::/64", false},
      {"10.0.0.1", "fe80::/64", false},  // an IPv4 address never matches an IPv6 pattern
      {"::1", "::1", true},
      {"::1", "::01", false},  // exact text
  };
  for (const auto& C : Cases) EXPECT_EQ(MatchIP(C.IP, C.Pattern), C.Expected) << C.IP << " ~ " << C.Pattern;

  EXPECT_TRUE(IsIPv4Subnet("10.0.0.77", "10.0.0.5", 24, true));  // same outside the host bits
  EXPECT_FALSE(IsIPv4Subnet("10.0.1.3", "10.0.0.5", 24, true));
  EXPECT_TRUE(IsIPv4Subnet("10.0.1.3", "10.0.0.5", 24, false));

  // The empty entry between the two semicolons is passed over; it neither matches nor ends the
  // list.
  EXPECT_TRUE(MatchIPList("10.1.2.3", "192.168.*.*;;10.1.*.*"));
  EXPECT_FALSE(MatchIPList("10.1.2.3", "192.168.*.*;10.2.*.*"));
  // An empty address matches nothing, not even the pattern that takes any IPv4 address.
  EXPECT_FALSE(MatchIPList("", "*.*.*.*"));
  EXPECT_FALSE(MatchIPList("10.1.2.3", ""));
  EXPECT_TRUE(MatchIPList("localhost", "10.0.0.1;127.0.0.0/8"));  // a host name is resolved first
}

// ---- TCP ---------------------------------------------------------------------------

TEST(SocketsUnit, TcpConnectReadWriteAndAddresses) {
  // Written by the peer's thread and read by the test. The peer stores it before it sends the
  // echo, so once the echo has been read the value is there.
  std::atomic<uint16_t> PeerSawPort{0};
  TTcpPeer Peer([&](int C) {
    sockaddr_in A{};
    socklen_t L = sizeof A;
    ::getpeername(C, reinterpret_cast<sockaddr*>(&A), &L);
    PeerSawPort = ntohs(A.sin_port);
    const std::string In = ReadAll(C, 5);
    WriteAll(C, "echo:" + In);
    // Holds the connection open while the test asks the socket for its addresses and state.
    WaitForClose(C);
  });
  ASSERT_TRUE(Peer.Ok());
  TCustomWinSocket S;
  EXPECT_EQ(S.Timeout(), 60000);
  ASSERT_EQ(S.WinsockOpen("", "127.0.0.1", Peer.Port()), 0);
  EXPECT_TRUE(S.Connected());
  EXPECT_EQ(S.WriteData("hello", 5), 5);
  ASSERT_TRUE(S.WaitForData(5000));
  std::string Got;
  char Buf[64];
  // TCP keeps no message borders, so the ten bytes of "echo:hello" may come in several reads. A
  // read of 0 or less fails the assertion, which keeps the loop from running forever.
  while (Got.size() < 10) {
    const int N = S.ReadData(Buf, sizeof Buf);
    ASSERT_GT(N, 0);
    Got.append(Buf, static_cast<size_t>(N));
  }
  EXPECT_EQ(Got, "echo:hello");
  EXPECT_EQ(S.GetRemoteAddress(), "127.0.0.1");
  EXPECT_EQ(S.GetRemotePort(), Peer.Port());
  EXPECT_EQ(S.GetLocalAddress(), "127.0.0.1");
  EXPECT_EQ(S.GetLocalPort(), PeerSawPort.load());
  EXPECT_EQ(S.GetRemoteHost(), "");
  EXPECT_EQ(S.GetSockaddrInAsString(), "127.0.0.1");
  EXPECT_FALSE(S.GetLocalHost().empty());

  // Opening again while connected changes nothing.
  const TSocket Before = S.SocketHandle();
  // The result is -1 and not a Winsock number, which tells this case from a failed connect.
  EXPECT_EQ(S.WinsockOpen("", "127.0.0.1", Peer.Port()), -1);
  EXPECT_EQ(S.SocketHandle(), Before);
  // Disconnect of a handle that is not this socket's does nothing.
  EXPECT_TRUE(S.Disconnect(Before + 1000, true));
  EXPECT_TRUE(S.Connected());

  EXPECT_TRUE(S.Disconnect(S.SocketHandle(), true));
  EXPECT_FALSE(S.Connected());
  EXPECT_EQ(S.SocketHandle(), INVALID_SOCKET);
  // On a closed socket reads and writes return 0, not -1.
  EXPECT_EQ(S.WriteData("x", 1), 0);
  EXPECT_EQ(S.ReadData(Buf, 1), 0);
  EXPECT_FALSE(S.WaitForData(0));
  // Without a connection the two port queries differ: -1 for the local port, 0 for the remote one.
  EXPECT_EQ(S.GetLocalPort(), -1);
  EXPECT_EQ(S.GetRemotePort(), 0);
  EXPECT_EQ(S.GetRemoteAddress(), "");
}

TEST(SocketsUnit, TcpFailuresAndTimeouts) {
  // Refused: the error is raised by Open and kept.
  uint16_t Closed;
  {
    // Lives only in this block: the listener obtains a port from the system and gives it up again,
    // so a connect to that port finds nobody listening and is refused.
    TTcpPeer Gone(nullptr);
    ASSERT_TRUE(Gone.Ok());
    Closed = Gone.Port();
  }
  TCustomWinSocket S;
  try {
    S.Open("", "127.0.0.1", Closed);
    FAIL() << "no error raised";
  } catch (const ESocketError& E) {
    EXPECT_EQ(std::string(E.what()),
              "Socket error: " + std::string(std::strerror(ECONNREFUSED)) + " (10061), on API 'open'");
    EXPECT_STREQ(E.ClassName(), "ESocketError");
  }
  // The number outlives the exception, so a caller can still ask for it after the handle is gone.
  EXPECT_EQ(S.LastError(), 10061);
  EXPECT_FALSE(S.Connected());
  EXPECT_EQ(S.SocketHandle(), INVALID_SOCKET);

  // The any-address is refused rather than taken for this machine.
  TTcpPeer Local(nullptr);
  EXPECT_EQ(S.WinsockOpen("", "0.0.0.0", Local.Port()), WSAEADDRNOTAVAIL);
  EXPECT_FALSE(S.Connected());

  // A peer that says nothing: reads and waits end at their time-out.
  TTcpPeer Silent([](int C) { WaitForClose(C); });
  S.SetTimeout(150);
  ASSERT_EQ(S.WinsockOpen("", "127.0.0.1", Silent.Port()), 0);
  char Buf[8];
  // A read that times out returns 0, just as a read on a closed socket does. Connected() tells
  // them apart: it is still true further down.
  EXPECT_EQ(S.ReadData(Buf, sizeof Buf), 0);
  EXPECT_FALSE(S.WaitForData(20));
  EXPECT_EQ(S.SockWait(20), 0);
  // AcceptData empties its argument even when nothing arrives, unlike ReceiveString, which leaves
  // the caller's string alone on failure.
  std::string Data = "old";
  EXPECT_FALSE(S.AcceptData(Data, 20));
  EXPECT_EQ(Data, "");
  EXPECT_TRUE(S.Connected());
  // ReceiveBuffer closes the socket after its wait ran out.
  EXPECT_FALSE(ReceiveBuffer(Buf, 4, &S, 20));
  EXPECT_FALSE(S.Connected());
  EXPECT_FALSE(ReceiveBuffer(Buf, 4, &S, 20));  // not connected: false at once
}

TEST(SocketsUnit, OutgoingSocketBindsToTheLocalAddress) {
  TTcpPeer Peer([](int C) { WaitForClose(C); });
  uint16_t Free;
  {
    TTcpPeer Probe(nullptr);
    // The probe has its port for a moment and is then closed. It never accepted a connection, so
    // nothing lingers in TIME_WAIT that would stop S from binding to the same port.
    Free = Probe.Port();
  }
  TCustomWinSocket S;
  S.SetAddress("127.0.0.1");
  // SetAddress and SetPort name the local end and have to come before the open; the target is
  // given by the arguments of WinsockOpen.
  S.SetPort(Free);
  ASSERT_EQ(S.WinsockOpen("", "127.0.0.1", Peer.Port()), 0);
  EXPECT_EQ(S.LocalPort(), Free);
  EXPECT_EQ(S.LocalAddress(), "127.0.0.1");
}

TEST(SocketsUnit, BlockingConnectRunsIntoItsTimeout) {
  // A listener whose queue is full drops further connection requests, so
  // a connect waits until the send time-out.
  TTcpPeer Full(nullptr, false, 0);
  ASSERT_TRUE(Full.Ok());
  int Fillers[4];
  for (int& F : Fillers) {
    // Non-blocking, because these connects are meant to get stuck and must not hold up the test.
    // Linux queues one connection more than the backlog, so with a backlog of 0 four attempts are
    // more than enough. Their results are ignored; the short sleep lets the queue fill before the
    // real attempt.
    F = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(Full.Port());
    ::connect(F, reinterpret_cast<sockaddr*>(&A), sizeof A);
  }
  ::usleep(50000);
  TCustomWinSocket S;
  S.SetTimeout(200);
  const int Rc = S.WinsockOpen("", "127.0.0.1", Full.Port());
  // Closed before the skip below, which leaves the function.
  for (int F : Fillers) ::close(F);
  if (Rc == 0) GTEST_SKIP() << "this kernel accepted a connection past the listen queue";
  // On Linux a connect cut off by its send time-out ends with EINPROGRESS, which the plain mapping
  // turns into 10035. The caller is to see a time-out instead, not a connect that is still under
  // way.
  EXPECT_EQ(Rc, WSAETIMEDOUT);
  EXPECT_FALSE(S.Connected());
}

TEST(SocketsUnit, NonBlockingConnectCountsAsConnected) {
  TTcpPeer Peer([](int C) { WaitForClose(C); });
  TCustomWinSocket S;
  S.SetBlocking(false);
  const int Rc = S.WinsockOpen("", "127.0.0.1", Peer.Port());
  // On the loop-back interface the connect may be finished at once or still be pending; both are
  // right, and LastError holds the same number as the result.
  EXPECT_TRUE(Rc == 0 || Rc == WSAEWOULDBLOCK) << Rc;
  EXPECT_EQ(S.LastError(), Rc);
  EXPECT_TRUE(S.Connected());
  // Connected() says nothing about the handshake of a non-blocking socket. The connect is over
  // once the socket becomes writable, which is what this waits for.
  EXPECT_EQ(SocketWriteWait(S.SocketHandle(), 5000), 1);
  S.Close();
}

TEST(SocketsUnit, ListenAndAccept) {
  TCustomWinSocket Server;
  try {
    Server.Listen("", "127.0.0.1", 0, -1);  // a negative queue: the largest
  } catch (const ESocketError& E) {
    FAIL() << E.what();
  }
  ASSERT_TRUE(Server.Connected());
  // Port 0 left the choice to the system, so the real number has to be read back from the socket.
  const int Port = Server.GetLocalPort();
  ASSERT_GT(Port, 0);
  // A second listener on the same port is refused with the system's reason.
  TCustomWinSocket Second;
  EXPECT_THROW(Second.Listen("", "127.0.0.1", static_cast<uint16_t>(Port), 5), ESocketError);
  EXPECT_EQ(Second.LastError(), WSAEADDRINUSE);

  TCustomWinSocket Client;
  ASSERT_EQ(Client.WinsockOpen("", "127.0.0.1", static_cast<uint16_t>(Port)), 0);
  // A value Accept would not produce, so the check for 0 proves that success writes it too.
  int Error = -5;
  const TSocket H = Server.Accept(Server.SocketHandle(), &Error);
  ASSERT_NE(H, INVALID_SOCKET);
  EXPECT_EQ(Error, 0);
  // Accept returns a bare handle; wrapped like this it counts as connected at once. The test does
  // not close H itself.
  TCustomWinSocket Accepted(H);
  EXPECT_TRUE(Accepted.Connected());
  EXPECT_TRUE(SendString("across", &Client));
  std::string S;
  EXPECT_TRUE(ReceiveString(S, &Accepted, 5000, 100));
  EXPECT_EQ(S, "across");
  EXPECT_EQ(Accepted.GetRemotePort(), Client.GetLocalPort());

  Server.Close();
  // Close has already reset the handle, so Accept is given an invalid one: it returns
  // INVALID_SOCKET and reports the reason through Error, without an exception.
  EXPECT_EQ(Server.Accept(Server.SocketHandle(), &Error), INVALID_SOCKET);
  EXPECT_NE(Error, 0);
}

TEST(SocketsUnit, BandwidthLimitReservesTransferTime) {
  // Sends its 1000 bytes first, for the read near the end of the test, then takes the 1000 + 500
  // bytes the test writes.
  TTcpPeer Peer([](int C) {
    WriteAll(C, std::string(1000, 'r'));
    ReadAll(C, 1500);
  });
  TProbeSocket S;
  ASSERT_EQ(S.WinsockOpen("", "127.0.0.1", Peer.Port()), 0);
  S.SetMaxBandWidth(1000);
  EXPECT_EQ(S.MaxSendBandWidth(), 1000);
  EXPECT_EQ(S.MaxRecvBandWidth(), 1000);
  // A fixed clock: each transfer charges size / limit seconds from now.
  FakeNow = 100000;
  // The tick source is shared by the whole process, so the former one is kept and put back after
  // the last timed transfer.
  const rtl::TTickSource Saved = rtl::SetTickSource(&FakeTicks);
  // 1000 bytes at 1000 bytes per second take 1000 ms, so the record moves from 100000 to 101000.
  EXPECT_EQ(S.WriteData(std::string(1000, 'w').data(), 1000), 1000);
  EXPECT_EQ(S.SendNext(), 101000u);
  FakeNow = 101000;  // the reserved second has passed
  // The clock stands exactly at the end of the reservation, so the charge starts there: 500 bytes
  // are 500 ms, giving 101500.
  EXPECT_EQ(S.WriteData(std::string(500, 'w').data(), 500), 500);
  EXPECT_EQ(S.SendNext(), 101500u);
  std::string Buf(1000, '\0');
  ASSERT_TRUE(S.WaitForData(5000));
  // How many bytes one read yields is up to the system, so only more than 0 is asked for. The
  // charge is exact all the same: 101000 plus 1000 ms for the 1000 bytes requested, untouched by
  // the 101500 of the send record.
  EXPECT_GT(S.ReadData(Buf.data(), 1000), 0);
  EXPECT_EQ(S.RecvNext(), 102000u);  // the size asked for is charged
  rtl::SetTickSource(Saved);
  S.SetMaxBandWidth(0);
  EXPECT_EQ(S.MaxSendBandWidth(), 0);
}

TEST(SocketsUnit, DisconnectFromAnotherThreadEndsTheOwnersCalls) {
  TTcpPeer Peer([](int C) { WaitForClose(C); });
  TCustomWinSocket S;
  S.SetTimeout(0);  // reads without a time-out of their own
  ASSERT_EQ(S.WinsockOpen("", "127.0.0.1", Peer.Port()), 0);
  // Read and Waited start with the opposite of what is expected, so a thread that never stored its
  // results would fail the test.
  std::atomic<int> Read{-1};
  std::atomic<bool> Waited{true};
  std::atomic<bool> Started{false};
  std::thread Owner([&] {
    // Tells only that the thread is running; the 50 ms sleep in the test gives it time to get into
    // ReadData.
    Started = true;
    char Buf[16];
    Read = S.ReadData(Buf, sizeof Buf);
    // Runs after the disconnect has ended the read. On a socket that is gone it has to give false
    // at once and not sit out its 60 s.
    Waited = S.WaitForData(60000);
  });
  while (!Started) std::this_thread::yield();
  ::usleep(50000);
  EXPECT_TRUE(S.Disconnect(S.SocketHandle(), true));
  Owner.join();
  EXPECT_EQ(Read.load(), 0);
  EXPECT_FALSE(Waited.load());
  EXPECT_FALSE(S.Connected());

  // The same for a wait that is under way when the socket goes.
  TTcpPeer Peer2([](int C) { WaitForClose(C); });
  // The same object is opened again after the disconnect, so nothing of the ended connection may
  // stay behind in it.
  ASSERT_EQ(S.WinsockOpen("", "127.0.0.1", Peer2.Port()), 0);
  Started = false;
  std::thread Waiter([&] {
    Started = true;
    Waited = S.WaitForData(60000);
  });
  while (!Started) std::this_thread::yield();
  ::usleep(50000);
  S.Close();
  Waiter.join();
  EXPECT_FALSE(Waited.load());
}

// ---- UDP ---------------------------------------------------------------------------

TEST(SocketsUnit, UdpAnswersTheLastSender) {
  TCustomWinSocket Server;
  Server.SetSocketType(stUDP);
  // For a datagram socket this binds the port; there is no connection to accept, and the same
  // object reads and answers.
  ASSERT_EQ(Server.WinsockListen("", "127.0.0.1", 0, 5), 0);
  const uint16_t Port = static_cast<uint16_t>(Server.GetLocalPort());
  TCustomWinSocket A, B;
  for (TCustomWinSocket* C : {&A, &B}) {
    C->SetSocketType(stUDP);
    ASSERT_EQ(C->WinsockOpen("", "127.0.0.1", Port), 0);  // no traffic, still connected
    EXPECT_TRUE(C->Connected());
  }
  char Buf[64];
  // A comes back after B, which shows that the server's peer follows every datagram and does not
  // stick to the first or the newest client.
  for (TCustomWinSocket* C : {&A, &B, &A}) {
    const std::string Ping = C == &A ? "from A" : "from B";
    ASSERT_EQ(C->WriteData(Ping.data(), static_cast<int>(Ping.size())), static_cast<int>(Ping.size()));
    ASSERT_TRUE(Server.WaitForData(5000));
    const int N = Server.ReadData(Buf, sizeof Buf);
    // An error result of -1 would become a huge length in the cast; as 0 it gives an empty text
    // and a plain failed comparison.
    EXPECT_EQ(std::string(Buf, static_cast<size_t>(std::max(N, 0))), Ping);
    EXPECT_EQ(Server.GetRemotePort(), C->GetLocalPort());
    EXPECT_EQ(Server.GetRemoteAddress(), "127.0.0.1");
    // Takes no target: it goes to the sender of the datagram read last, so the read has to come
    // before the answer.
    ASSERT_EQ(Server.WriteData("re", 2), 2);
    ASSERT_TRUE(C->WaitForData(5000));
    EXPECT_EQ(C->ReadData(Buf, sizeof Buf), 2);
  }
  EXPECT_FALSE(B.WaitForData(0));  // the answers went to the sender only

  // WriteDataTo picks the target per datagram.
  testsupport::TPeer Peer;
  ASSERT_TRUE(Peer.Ok());
  // A was opened towards the server, yet this datagram goes to Peer. The target is given by
  // address here and by name below, in the argument order of WinsockOpen.
  EXPECT_EQ(A.WriteDataTo("to peer", 7, "", "127.0.0.1", Peer.Port()), 7);
  EXPECT_EQ(Peer.Receive(), "to peer");
  EXPECT_EQ(A.WriteDataTo("by name", 7, "localhost", "", Peer.Port()), 7);
  EXPECT_EQ(Peer.Receive(), "by name");
}

TEST(SocketsUnit, UdpWriteToGoesToItsTargetWhileAnotherThreadReads) {
  // One datagram socket shared by a thread that reads (each datagram makes
  // its sender the socket's peer) and one that writes to given targets, as
  // a server's single UDP socket is: every datagram written goes to the
  // target it was written to, never to the last sender.
  TCustomWinSocket Server;
  Server.SetSocketType(stUDP);
  ASSERT_EQ(Server.WinsockListen("", "127.0.0.1", 0, 5), 0);
  const uint16_t Port = static_cast<uint16_t>(Server.GetLocalPort());
  TCustomWinSocket Sender;
  Sender.SetSocketType(stUDP);
  ASSERT_EQ(Sender.WinsockOpen("", "127.0.0.1", Port), 0);
  testsupport::TPeer Target;
  ASSERT_TRUE(Target.Ok());
  std::atomic<bool> Stop{false};
  std::thread Flood([&] {
    while (!Stop) Sender.WriteData("ping", 4);
  });
  std::thread Reader([&] {
    char Buf[64];
    // The wait is kept to 10 ms so that the thread soon notices Stop once the flood has ended.
    while (!Stop)
      if (Server.WaitForData(10)) Server.ReadData(Buf, sizeof Buf);
  });
  int Received = 0;
  for (int I = 0; I < 4000; ++I) {
    ASSERT_EQ(Server.WriteDataTo("to target", 9, "", "127.0.0.1", Target.Port()), 9);
    // Empties the target's queue after every 50 datagrams. UDP drops what does not fit into the
    // receive buffer, and for the same reason the total is not compared with 4000.
    if (I % 50 == 49)
      while (Target.Receive(0)) ++Received;
  }
  Stop = true;
  // Both threads must be finished before Sender is read below, as the flood thread still writes
  // through it.
  Flood.join();
  Reader.join();
  while (Target.Receive(200)) ++Received;
  // Guards against an empty success: if nothing had been delivered anywhere, the check for
  // misdirected datagrams would pass as well.
  EXPECT_GT(Received, 0);
  char Buf[64];
  int Misdirected = 0;
  while (Sender.WaitForData(200) && Sender.ReadData(Buf, sizeof Buf) > 0) ++Misdirected;
  EXPECT_EQ(Misdirected, 0);
}

TEST(SocketsUnit, SocketPairCarriesDatagrams) {
  TSocket S1, S2;
  ASSERT_TRUE(SocketPair(S1, S2));
  EXPECT_EQ(::send(S1, "x", 1, 0), 1);
  // SocketWait gives 1 when there is something to read, 0 when the time runs out, and -1 for an
  // invalid handle.
  EXPECT_EQ(SocketWait(S2, 5000), 1);
  char C = 0;
  EXPECT_EQ(::recv(S2, &C, 1, 0), 1);
  EXPECT_EQ(C, 'x');
  EXPECT_EQ(SocketWait(S2, 0), 0);
  ::close(S1);
  ::close(S2);
  EXPECT_EQ(SocketWait(INVALID_SOCKET, 0), -1);
  EXPECT_EQ(SocketWait(S2, -1), -1);
}

// ---- IPv6 --------------------------------------------------------------------------

TEST(SocketsUnit, IPv6OnLoopback) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "this machine has no ::1";
  TTcpPeer Peer(
      [](int C) {
        const std::string In = ReadAll(C, 4);
        WriteAll(C, In);
        WaitForClose(C);
      },
      true);
  ASSERT_TRUE(Peer.Ok());
  // AllowIPv6 is a global switch that other tests depend on, so its value is restored at the end.
  const bool Saved = AllowIPv6;
  AllowIPv6 = true;
  TCustomWinSocket S;
  ASSERT_EQ(S.WinsockOpen("", "::1", Peer.Port()), 0);
  // The flag was not set by the test; opening an IPv6 address turned it on.
  EXPECT_TRUE(S.IPv6());
  EXPECT_EQ(S.WriteData("six!", 4), 4);
  char Buf[8];
  EXPECT_TRUE(ReceiveBuffer(Buf, 4, &S, 5000));
  EXPECT_EQ(std::string(Buf, 4), "six!");
  EXPECT_EQ(S.GetRemoteAddress(), "::1");
  EXPECT_EQ(S.GetLocalAddress(), "::1");
  EXPECT_EQ(S.GetRemotePort(), Peer.Port());
  S.Close();

  // UDP over IPv6 answers its sender too.
  TCustomWinSocket U, C;
  U.SetSocketType(stUDP);
  C.SetSocketType(stUDP);
  ASSERT_EQ(U.WinsockListen("", "::1", 0, 1), 0);
  ASSERT_EQ(C.WinsockOpen("", "::1", static_cast<uint16_t>(U.GetLocalPort())), 0);
  EXPECT_EQ(C.WriteData("q", 1), 1);
  ASSERT_TRUE(U.WaitForData(5000));
  // As with IPv4, this read makes C the peer that the following WriteData answers.
  EXPECT_EQ(U.ReadData(Buf, 8), 1);
  EXPECT_EQ(U.GetRemoteAddress(), "::1");
  EXPECT_EQ(U.WriteData("a", 1), 1);
  ASSERT_TRUE(C.WaitForData(5000));
  EXPECT_EQ(C.ReadData(Buf, 8), 1);
  AllowIPv6 = Saved;
}

TEST(SocketsUnit, IPv6NameFallsBackToIPv4) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "this machine has no ::1";
  const bool Saved = AllowIPv6;
  const std::string SavedServer = IPv6Unit::IPv6DNSServer;
  AllowIPv6 = true;
  IPv6Unit::IPv6DNSServer = "127.0.0.1";
  // Only an IPv4 peer listens on the port.
  TTcpPeer Peer([](int C) { WaitForClose(C); });
  std::string Name;
  for (const char* Candidate : {"localhost", "ip6-localhost", "localhost6"})
    if (IPv6Unit::LookupIPv6NameAddress(Candidate) == "::1" && LookupName(Candidate, true) != 0) {
      Name = Candidate;
      break;
    }
  TCustomWinSocket S;
  if (Name.empty()) {
    // No name with both addresses here: a name without an IPv6 address
    // still clears the IPv6 flag and connects over IPv4.
    S.SetIPv6(true);
    ASSERT_EQ(S.WinsockOpen("localhost", "", Peer.Port()), 0);
    EXPECT_FALSE(S.IPv6());
    // Restored here as well as at the end, because GTEST_SKIP returns from the test.
    AllowIPv6 = Saved;
    IPv6Unit::IPv6DNSServer = SavedServer;
    GTEST_SKIP() << "no host name here resolves to both ::1 and an IPv4 address";
  }
  ASSERT_EQ(S.WinsockOpen(Name, "", Peer.Port()), 0);
  // The flag tells the family of the connection that was made, not of the first attempt.
  EXPECT_FALSE(S.IPv6());
  EXPECT_EQ(S.GetRemoteAddress(), "127.0.0.1");
  AllowIPv6 = Saved;
  IPv6Unit::IPv6DNSServer = SavedServer;
}

// ---- Transfers -----------------------------------------------------------------------

TEST(SocketsUnit, LengthPrefixedStrings) {
  // Far more than a single receive is likely to deliver, so the body has to be put together from
  // several reads.
  const std::string Big(300000, 'b');
  TTcpPeer Peer([&](int C) {
    WriteAll(C, LenFrame(5, "hello") + LenFrame(0) + LenFrame(static_cast<int32_t>(Big.size()), Big));
    // The three letters behind the bad length are markers: if they can be read next, the refusal
    // consumed the four length bytes and nothing more.
    WriteAll(C, LenFrame(-1) + "abc");
    // One above the limit of 100 that the test passes for this frame.
    WriteAll(C, LenFrame(101) + "def");
    WriteAll(C, LenFrame(10, "short"));  // then the peer is gone
    ::shutdown(C, SHUT_WR);
    WaitForClose(C);
  });
  TCustomWinSocket S;
  ASSERT_EQ(S.WinsockOpen("", "127.0.0.1", Peer.Port()), 0);
  std::string Got = "unchanged";
  EXPECT_TRUE(ReceiveString(Got, &S, 5000, 1000000));
  EXPECT_EQ(Got, "hello");
  EXPECT_TRUE(ReceiveString(Got, &S, 5000, 1000000));
  EXPECT_EQ(Got, "");
  EXPECT_TRUE(ReceiveString(Got, &S, 5000, 1000000));
  EXPECT_EQ(Got, Big);
  Got = "kept";
  // A negative length and one above the limit are refused before the body.
  EXPECT_FALSE(ReceiveString(Got, &S, 5000, 100));
  char Buf[3];
  EXPECT_TRUE(ReceiveBuffer(Buf, 3, &S, 5000));
  EXPECT_EQ(std::string(Buf, 3), "abc");
  EXPECT_FALSE(ReceiveString(Got, &S, 5000, 100));
  EXPECT_TRUE(ReceiveBuffer(Buf, 3, &S, 5000));
  EXPECT_EQ(std::string(Buf, 3), "def");
  EXPECT_EQ(Got, "kept");
  // A body cut short by the peer: false, nothing half-filled.
  EXPECT_FALSE(ReceiveString(Got, &S, 5000, 100));
  EXPECT_EQ(Got, "kept");
  // The shortened body also closes the socket: the stream has no further frame border to go on
  // from.
  EXPECT_FALSE(S.Connected());
}

TEST(SocketsUnit, BufferTransfers) {
  TTcpPeer Peer([](int C) {
    // Ten digits, four bytes of SendInt, four length bytes and the three of "xyz", 21 in all. The
    // echo starts only after they have arrived, so the test can send everything before it reads.
    const std::string In = ReadAll(C, 10 + 4 + 4 + 3);
    WriteAll(C, In);
    WaitForClose(C);
  });
  TCustomWinSocket S;
  ASSERT_EQ(S.WinsockOpen("", "127.0.0.1", Peer.Port()), 0);
  EXPECT_TRUE(SendBuffer(&S, nullptr, 0, 0));  // nothing to write
  // The 3 as last argument must not show at the other end: the ten bytes come back whole below.
  EXPECT_TRUE(SendBuffer(&S, "0123456789", 10, 3));
  EXPECT_TRUE(SendInt(-2, &S));
  EXPECT_TRUE(SendString("xyz", &S));
  char Buf[16];
  int32_t Len = -1;
  // A request for no bytes succeeds, sets Len to 0 and takes nothing from the stream; the digits
  // are still complete for the next read.
  EXPECT_TRUE(ReceiveBuffer(Buf, 0, &S, 5000, &Len));
  EXPECT_EQ(Len, 0);
  EXPECT_TRUE(ReceiveBuffer(Buf, 10, &S, 5000));
  EXPECT_EQ(std::string(Buf, 10), "0123456789");
  int32_t I = 0;
  EXPECT_TRUE(ReceiveInt(I, &S, 5000));
  EXPECT_EQ(I, -2);
  std::string Str;
  // The limit is inclusive: three characters pass with a limit of 3.
  EXPECT_TRUE(ReceiveString(Str, &S, 5000, 3));
  EXPECT_EQ(Str, "xyz");
  S.Close();
  // No longer connected: nothing went out, and a read fails at once.
  EXPECT_FALSE(SendBuffer(&S, "late", 4, 0));
  EXPECT_FALSE(ReceiveInt(I, &S, 5000));
}

TEST(SocketsUnit, SendBufferToAPeerThatClosedFails) {
  TTcpPeer Peer([](int C) { ::shutdown(C, SHUT_RDWR); });
  TCustomWinSocket S;
  ASSERT_EQ(S.WinsockOpen("", "127.0.0.1", Peer.Port()), 0);
  // The end of a stream makes a socket readable too, so true from WaitForData does not promise any
  // bytes.
  ASSERT_TRUE(S.WaitForData(5000));  // the end of the peer's stream
  EXPECT_TRUE(S.PeerClosed());
  // The first send after the peer has closed normally succeeds, as the system merely queues the
  // bytes and learns of the loss later. SendBuffer therefore has to notice the closed peer itself.
  EXPECT_FALSE(SendBuffer(&S, "QUIT\r\n", 6, 0)) << "the system would take these bytes; the peer is gone";
  // A peer that reads on is no closed peer.
  TTcpPeer Reader([](int C) {
    ReadAll(C, 4);
    WaitForClose(C);
  });
  TCustomWinSocket R;
  ASSERT_EQ(R.WinsockOpen("", "127.0.0.1", Reader.Port()), 0);
  // This peer is silent but still open; having nothing to read must not be taken for the end of
  // the stream.
  EXPECT_FALSE(R.PeerClosed());
  EXPECT_TRUE(SendBuffer(&R, "data", 4, 0));
}

TEST(SocketsUnit, AcceptDataReadsWhatIsWaiting) {
  TTcpPeer Peer([](int C) {
    WriteAll(C, "all of this");
    ::usleep(20000);
    ::shutdown(C, SHUT_WR);
    WaitForClose(C);
  });
  TCustomWinSocket S;
  ASSERT_EQ(S.WinsockOpen("", "127.0.0.1", Peer.Port()), 0);
  std::string Data;
  // AcceptData hands over whatever has arrived, perhaps only part of the text, so the pieces are
  // gathered here until the 11 characters are complete.
  std::string All;
  while (All.size() < 11 && S.AcceptData(Data, 5000)) All += Data;
  EXPECT_EQ(All, "all of this");
  EXPECT_FALSE(S.AcceptData(Data, 5000));  // end of the stream
  EXPECT_EQ(Data, "");
}
