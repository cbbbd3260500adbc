// Stand-in of the Symantec scan-client library "symcsapi.so": the client
// entry points with the vendor names and arguments, speaking ICAP (RFC
// 3507) to the scan server named in the configuration string
// ("server:<host>:<port>", port 1344 when left out). ScanClientScanFile
// answers 0 clean, -1 infected, -2 when the server could not be asked.

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "filters/avengines/IcapReply.h"

// C linkage keeps the names unmangled and default visibility exports them, so a program can find
// them with dlsym.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct TClient {
  std::string Host = "127.0.0.1";
  std::string Port = "1344";
};
struct TResults {
  std::string Threat;
};

// Limits each wait for data, not the whole exchange: the time starts anew after every received
// piece.
constexpr int IoTimeoutMs = 30000;
constexpr std::size_t MaxFile = 64u << 20;

// send may take part of the data, so the loop goes on from Done. MSG_NOSIGNAL turns a connection
// closed by the peer into an error return instead of a SIGPIPE that could end the host process.
bool SendAll(int S, const std::string& D) {
  std::size_t Done = 0;
  while (Done < D.size()) {
    const ssize_t N = send(S, D.data() + Done, D.size() - Done, MSG_NOSIGNAL);
    if (N <= 0) return false;
    Done += static_cast<std::size_t>(N);
  }
  return true;
}

// Tries the resolved addresses in turn and returns the first connected socket, which the caller
// closes, or -1.
int Connect(const TClient& C) {
  addrinfo Hints{}, *Res = nullptr;
  Hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(C.Host.c_str(), C.Port.c_str(), &Hints, &Res) != 0) return -1;
  int S = -1;
  for (addrinfo* A = Res; A; A = A->ai_next) {
    S = socket(A->ai_family, A->ai_socktype, A->ai_protocol);
    if (S < 0) continue;
    if (connect(S, A->ai_addr, A->ai_addrlen) == 0) break;
    close(S);
    // Without this reset a failure on the last address would return a descriptor that is already
    // closed.
    S = -1;
  }
  freeaddrinfo(Res);
  return S;
}

}  // namespace

// "server:scanhost:1345;more" is cut at ';', loses its prefix and splits at the last ':' into
// "scanhost" and "1345". An empty configuration keeps both defaults, while ":1345" leaves no host
// and gives 2. The caller owns the client and frees it with ScanClientShutDown.
EXPORT int ScanClientStartUp(void** Client, const char* Conf) {
  if (!Client) return 1;
  auto* C = new TClient;
  std::string S = Conf ? Conf : "";
  const std::size_t Semi = S.find(';');
  if (Semi != std::string::npos) S.resize(Semi);
  if (S.rfind("server:", 0) == 0) S.erase(0, 7);
  const std::size_t Colon = S.rfind(':');
  if (Colon != std::string::npos) {
    C->Host = S.substr(0, Colon);
    C->Port = S.substr(Colon + 1);
  } else if (!S.empty()) {
    C->Host = S;
  }
  if (C->Host.empty()) {
    delete C;
    return 2;
  }
  *Client = C;
  return 0;
}

// Results is set just for an infected file, and the caller releases it with ScanResultsFree. A
// file above MaxFile answers -2, like one that cannot be read.
EXPORT int ScanClientScanFile(void* Client, const char* FileName, const char*, int, const char*, void** Results) {
  auto* C = static_cast<TClient*>(Client);
  if (Results) *Results = nullptr;
  if (!C || !FileName) return -2;
  std::ifstream F(FileName, std::ios::binary);
  if (!F) return -2;
  std::string Body((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
  if (Body.size() > MaxFile) return -2;
  const int S = Connect(*C);
  if (S < 0) return -2;
  const std::string ReqHdr = "GET /scan HTTP/1.1\r\nHost: scan\r\n\r\n";
  const std::string ResHdr = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(Body.size()) + "\r\n\r\n";
  char Chunk[32];
  std::snprintf(Chunk, sizeof(Chunk), "%zx\r\n", Body.size());
  // The Encapsulated offsets count from the end of the ICAP head. ReqHdr is 34 bytes long, so the
  // response header starts at 34 and the body at 34 plus the length of ResHdr.
  std::string Req = "RESPMOD icap://" + C->Host + ":" + C->Port + "/avscan ICAP/1.0\r\nHost: " + C->Host +
                    "\r\nAllow: 204\r\nConnection: close\r\nEncapsulated: req-hdr=0, res-hdr=" +
                    std::to_string(ReqHdr.size()) + ", res-body=" + std::to_string(ReqHdr.size() + ResHdr.size()) +
                    "\r\n\r\n" + ReqHdr + ResHdr;
  // An empty body gets no chunk of its own, because a chunk of size 0 already means the end. A
  // body of 255 bytes starts with "ff".
  if (!Body.empty()) Req += Chunk + Body + "\r\n";
  Req += "0\r\n\r\n";
  // Stays -2 unless a whole reply head with status 204 or 200 arrives, so a timeout or an early
  // close is not taken as clean.
  int Result = -2;
  if (SendAll(S, Req)) {
    std::string Reply;
    IcapReply::THead H;
    char Buf[4096];
    while (true) {
      // Parse starts from the beginning of Reply each time; 0 means that the head is not complete
      // yet.
      const int P = IcapReply::Parse(Reply, H);
      if (P != 0) {
        if (P > 0 && H.Status == 204) Result = 0;
        else if (P > 0 && H.Status == 200) Result = -1;
        break;
      }
      pollfd Pfd{S, POLLIN, 0};
      if (poll(&Pfd, 1, IoTimeoutMs) <= 0) break;
      const ssize_t N = recv(S, Buf, sizeof(Buf), 0);
      if (N <= 0) break;
      Reply.append(Buf, static_cast<std::size_t>(N));
    }
    if (Result == -1 && Results) *Results = new TResults{H.Threat};
  }
  close(S);
  return Result;
}

EXPORT int ScanResultGetNumProblems(void* Results, int* Count) {
  if (Count) *Count = Results ? 1 : 0;
  return 0;
}

EXPORT int ScanResultGetProblem(void* Results, int Index, int, char* Buf, int* Len) {
  auto* R = static_cast<TResults*>(Results);
  if (!R || Index != 0 || !Buf || !Len || *Len <= 0 || R->Threat.empty()) return 1;
  // Len holds the buffer size on entry and the text length on return. With a size of 5, "EICAR" is
  // cut to "EICA" to leave room for the ending zero, and Len becomes 4.
  const int N = static_cast<int>(std::min<std::size_t>(R->Threat.size(), static_cast<std::size_t>(*Len - 1)));
  std::memcpy(Buf, R->Threat.data(), static_cast<std::size_t>(N));
  Buf[N] = 0;
  *Len = N;
  return 0;
}

EXPORT int ScanResultsFree(void* Results) {
  delete static_cast<TResults*>(Results);
  return 0;
}

EXPORT int ScanClientShutDown(void* Client) {
  delete static_cast<TClient*>(Client);
  return 0;
}
