// The HTTP client end to end: the fuzz input is what a server on the
// loop-back interface answers to every connection (its first byte picks
// the method, so that POST bodies and HEAD meet the answers too). The
// client must end every download in bounded time, without crashing, and
// never leave a socket behind. Every connection goes to that server, also
// after redirects to other hosts (the info's Host), so no other address is
// ever asked.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "core/HTTPUnit.h"

namespace {

constexpr size_t kMaxInput = 16 * 1024;
constexpr int kDownloadMs = 300;

/// Accepts connections until Stop, reads each request header (briefly),
/// writes Answer and closes.
void Serve(int Listener, std::string_view Answer, const std::atomic<bool>& Stop) {
  while (!Stop) {
    pollfd P{Listener, POLLIN, 0};
    if (::poll(&P, 1, 2) != 1) continue;
    const int C = ::accept(Listener, nullptr, nullptr);
    if (C < 0) continue;
    std::string In;
    char Buf[2048];
    pollfd CP{C, POLLIN, 0};
    while (In.find("\r\n\r\n") == std::string::npos && In.size() < 65536 && ::poll(&CP, 1, 50) == 1) {
      const ssize_t N = ::recv(C, Buf, sizeof Buf, 0);
      if (N <= 0) break;
      In.append(Buf, static_cast<size_t>(N));
    }
    size_t Sent = 0;
    while (Sent < Answer.size()) {
      const ssize_t N = ::send(C, Answer.data() + Sent, Answer.size() - Sent, MSG_NOSIGNAL);
      if (N <= 0) break;
      Sent += static_cast<size_t>(N);
    }
    ::shutdown(C, SHUT_WR);
    ::close(C);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* Name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(Name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0 || Size > kMaxInput) return 0;
  const std::string_view Answer(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  const int Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Listener < 0) return 0;
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof A;
  if (::bind(Listener, reinterpret_cast<sockaddr*>(&A), Len) != 0 || ::listen(Listener, 8) != 0 ||
      ::getsockname(Listener, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
    ::close(Listener);
    return 0;
  }
  const std::string HostPort = "127.0.0.1:" + std::to_string(ntohs(A.sin_port));
  std::atomic<bool> Stop{false};
  std::thread Server([&] { Serve(Listener, Answer, Stop); });
  {
    HTTPUnit::TDownloadURLInfo Info;
    Info.Host = HostPort;
    const char* Methods[] = {"", "POST\nfield=1", "HEAD"};
    const std::string_view Method = Methods[Data[0] % 3];
    int Error = 0;
    (void)HTTPUnit::DownloadURLFile("http://user:pw@" + HostPort + "/dir/page?x=1", (Data[0] & 4) != 0, Method,
                                    "", 0, "", &Info, true, &Error, (Data[0] & 8) != 0, kDownloadMs);
    if (Error < 0 || Error > HTTPUnit::HTTPErrorBadURL) std::abort();
  }
  Stop = true;
  Server.join();
  ::close(Listener);
  return 0;
}
