#pragma once
// HTTPUnit: the server's own HTTP/1.1 client. One blocking request per call
// over a `TCustomWinSocket`, optionally through TLS or an HTTP proxy, with
// Basic credentials taken from the URL, Digest authentication after a 401,
// cookies, redirects, chunked and length-delimited bodies, a kept-alive
// connection per caller, and the body delivered into a file or a string.
// Callers that make several requests to one server pass the same
// `TDownloadURLInfo`, which keeps the connection, the TLS context, the
// cookies and the last headers between calls.
//
// What a peer sends is bounded: the response header by `HTTPMaxHeaderSize`
// and `HTTPMaxHeaderLines`, a chunk by `HTTPMaxChunkSize`, a body by
// `HTTPMaxBodySize`, and a chain of redirects and authentication repeats by
// `HTTPMaxRequests` requests. Cookies and credentials go only to the scheme,
// host and port they belong to; a redirect to another one loses them, and
// the request body with them. A URL with a control byte (CR, LF, ...) is
// refused, never written into a request. Credentials of a URL are sent
// only in answer to a 401 challenge, with the strongest scheme the server
// offers that this client speaks: Digest with SHA-256 (also -sess), then
// Digest with MD5 (also MD5-sess), then Basic. A 301, 302 or 303 answer to
// a POST goes on as a GET without the body (a 303 turns every method but
// HEAD into a GET). Interim answers (100 Continue and the like) are read
// over. The caller's time-out bounds the whole download, its redirects
// included, not each read. HTTPS
// servers are verified: their certificate must chain to a trusted CA (the
// files of `SSLOther::SSLCAFileName` / `SSLOther::SSLCertsPath` when one is
// set, else the system's trust store) and be made out to the URL's host.
// Through a proxy, HTTPS URLs are tunnelled with CONNECT, so that the TLS
// session runs end to end.
//
// A downloaded file is written under a temporary name beside its final one
// and renamed when the transfer is complete, so a broken transfer never
// leaves a partial file under the name the caller is given.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace SSLUnit {
struct nxt_SSL_CTX;
}
namespace SocketsUnit {
class TCustomWinSocket;
}

namespace HTTPUnit {

using AnsiString = std::string;

// ---- Module globals ----------------------------------------------------------------

/// Wait for data in ms when the caller gives 0.
inline std::atomic<int32_t> HTTPUnitTimeout{60000};
/// Proxy ("[user:password@]host:port") used when the caller gives none;
/// cleared by `DoneHTTPUnit`. Read and set under `HTTPUnitProxyLock`.
inline AnsiString HTTPUnitUseProxy;
inline std::mutex HTTPUnitProxyLock;
/// The hosting program may show dialogs (the proxy logon).
inline std::atomic<bool> HTTPUnitIsGUI{false};
/// Downloads started; part of the temporary file names.
inline std::atomic<uint32_t> DownloadCount{0};

// ---- Limits on what a server sends ---------------------------------------------------

/// Most bytes of a response header block, its blank line included.
inline constexpr size_t HTTPMaxHeaderSize = 64 * 1024;
/// Most lines of a response header block, the status line included.
inline constexpr int HTTPMaxHeaderLines = 256;
/// Largest chunk of a chunked body, and longest chunk-size or trailer line.
inline constexpr int64_t HTTPMaxChunkSize = 64 * 1024 * 1024;
inline constexpr size_t HTTPMaxChunkLine = 4096;
/// Largest body taken (announced or received).
inline constexpr int64_t HTTPMaxBodySize = int64_t(1) << 30;
/// Largest body of a redirect or authentication answer that is read off so
/// that the connection can be used again; a longer one closes it.
inline constexpr int64_t HTTPMaxDrainSize = 1024 * 1024;
/// Most requests one download makes (the first plus its redirects and
/// authentication repeats).
inline constexpr int HTTPMaxRequests = 33;

/// Most challenges of a 401 answer that are looked at.
inline constexpr size_t HTTPMaxChallenges = 16;
/// Most interim (1xx) answers before the final one.
inline constexpr int HTTPMaxInterimResponses = 16;

/// Bytes read from the socket at a time.
inline constexpr int HTTPReadSize = 2048;

// ---- Errors ------------------------------------------------------------------------

/// Codes written to the caller's error variable.
inline constexpr int HTTPErrorTimeout = 1;       ///< no (complete) response header in time
inline constexpr int HTTPErrorNoConnection = 2;  ///< no connection (or TLS session) could be made
inline constexpr int HTTPErrorClosed = 3;        ///< closed before the header was complete
inline constexpr int HTTPErrorBadResponse = 4;   ///< a response that breaks the protocol or a limit
inline constexpr int HTTPErrorBadURL = 5;        ///< a URL (or redirect target) holding control bytes

// ---- Connection state kept by the caller ----------------------------------------------

/// `TDownloadURLInfo::Flags` bits.
inline constexpr int32_t DUI_KeepRequestHeader = 1;
inline constexpr int32_t DUI_KeepResponseHeader = 2;

/// What a caller keeps between requests. Used by one thread at a time.
struct TDownloadURLInfo {
  TDownloadURLInfo();
  ~TDownloadURLInfo();
  TDownloadURLInfo(const TDownloadURLInfo&) = delete;
  TDownloadURLInfo& operator=(const TDownloadURLInfo&) = delete;

  int32_t Flags = 0;
  /// The connection, made on first use; owned.
  std::unique_ptr<SocketsUnit::TCustomWinSocket> Socket;
  /// The TLS client context, made on the first HTTPS connection; owned.
  SSLUnit::nxt_SSL_CTX* ctx_client = nullptr;
  /// PEM file with the client's key and certificate chain (optional).
  AnsiString ClientCert;
  /// Request target of the last request.
  AnsiString URI;
  /// Cookies of the last response that set any ("name=value; " each), and
  /// the "scheme://host:port" they came from (they are sent only there).
  AnsiString Cookie;
  AnsiString CookieOrigin;
  /// Identity of the open connection ("host,address:port;tls").
  AnsiString ServerID;
  /// When set, "host:port" to connect to instead of the URL's host.
  AnsiString Host;
  /// Text inserted right after the request line.
  AnsiString HTTPHeaderInject;
  /// The last request gave a 2xx answer (and its file could be made).
  bool OK = false;
  int32_t ResponseCode = 0;
  AnsiString ResponseHeader;
  AnsiString RequestHeader;
};

/// Closes and frees the socket and frees the TLS context.
void FreeDownloadURLInfo(TDownloadURLInfo& Info);

// ---- Downloads -----------------------------------------------------------------------

/// One download (see the top of this header). Returns, when StringResult is
/// false, the name of a new file in the system's temporary folder holding
/// the body (the caller owns it), or, when true, the body itself; with
/// Headers the response header block (with its blank line) comes first.
/// Empty on any failure: no connection (error 2), no header, or no whole
/// body, by the deadline (1), closed before the header was complete (3), a
/// response against the protocol or the limits (4, also two different
/// "Content-Length" values), a URL with control bytes (5), a non-2xx answer
/// that is neither a followed redirect (301, 302, 303) nor an answered
/// challenge (401 Digest or Basic with the URL's credentials, 407 Basic
/// with `HTTPUnitIsGUI`), a short body (no file is left), or a file that
/// cannot be made. pError, when given, is set to 0 first.
///
/// Method: "GET" when empty; otherwise its first line is the method and
/// what follows its first LF is the request body. HTTPHeader: extra header
/// lines, each ending in CR LF. Count: requests made so far (callers pass
/// 0). Proxy: "[user:password@]host:port"; empty: `HTTPUnitUseProxy`, then
/// `GetLocalProxy`. PInfo: the caller's state (a private one when null).
/// DoNotRetry: no second attempt when a kept connection was dropped.
/// Timeout in ms (0: `HTTPUnitTimeout`): the whole download, every request,
/// connect, TLS handshake and wait of it, ends within it. pReturnHeader receives the header block of the first
/// response (a redirect's, when one came). Never raises.
AnsiString DownloadURLFile(std::string_view FURL, bool Headers = false, std::string_view Method = {},
                           std::string_view HTTPHeader = {}, int Count = 0, std::string_view Proxy = {},
                           TDownloadURLInfo* PInfo = nullptr, bool StringResult = false, int* pError = nullptr,
                           bool DoNotRetry = false, int Timeout = 0, AnsiString* pReturnHeader = nullptr);

/// `DownloadURLFile`; in file mode the file's content is read and the file
/// deleted. True with Result set when the download succeeded (an empty body
/// included); false with Result empty otherwise.
bool DownloadURLContent(std::string_view FURL, bool Headers, std::string_view Method, AnsiString& Result,
                        std::string_view HTTPHeader = {}, int Count = 0, std::string_view Proxy = {},
                        TDownloadURLInfo* PInfo = nullptr, bool StringResult = true, int* pError = nullptr,
                        bool DoNotRetry = false, int Timeout = 0);

/// `DownloadURLContent` with the headers; the header block is removed and,
/// when "Content-Type: " names a charset, the body is converted from it to
/// UTF-8 (unconvertible bytes dropped); trimmed. Empty on failure.
AnsiString DownloadURLXML(std::string_view FURL, std::string_view Method = {}, std::string_view HTTPHeader = {},
                          int Count = 0, std::string_view Proxy = {}, TDownloadURLInfo* PInfo = nullptr,
                          bool StringResult = true);

// ---- Pieces ------------------------------------------------------------------------

/// How `ReceiveBuffer` stops.
enum TRecBuf : uint8_t { rbCRLFCRLF = 0, rbSocketClosure = 1 };

/// Result := empty; while the socket is connected: waits up to Timeout ms
/// (0: `HTTPUnitTimeout`) for data, reads up to `HTTPReadSize` bytes and
/// appends them; stops, with rbCRLFCRLF, once Result holds CR LF CR LF (or
/// exceeds `HTTPMaxHeaderSize`: error 4), with rbSocketClosure after each
/// read. A wait that times out sets *pErr to 1, a read of nothing to 3;
/// both close the socket. The socket does TLS itself, so SSL only says
/// whether a session is expected. Returns whether anything was read.
bool ReceiveBuffer(SocketsUnit::TCustomWinSocket* ClientSocket, TRecBuf RecBuf, bool SSL, AnsiString& Result,
                   int Timeout, int* pErr);

/// BasePath without its query and cut after its last "/", joined with
/// RelativePath (one starting with "/" replaces it), resolved with
/// `MimeUnit::ExpandRelativePath`, the relative path's query appended again
/// after "?". ExpandURL("/dir/page.php?x=1", "next.html") = "/dir/next.html".
AnsiString ExpandURL(std::string_view BasePath, std::string_view RelativePath);

/// The system proxy: the environment's "http_proxy" (or "HTTP_PROXY") as
/// "[user:password@]host:port" (a scheme and a path are removed); empty
/// when none is set. GetLocalProxy(true) asks "https_proxy" (or
/// "HTTPS_PROXY") first, for HTTPS URLs.
AnsiString GetLocalProxy(bool ForHTTPS = false);

// ---- The response parser (also used on its own by tests and the fuzzer) --------------

/// A response header block taken apart.
struct THTTPResponseHead {
  int32_t Code = 0;         ///< the second blank-separated word of the status line; 0 when not a number
  bool HTTP10 = false;      ///< the status line says "HTTP/1.0"
  bool Chunked = false;     ///< "Transfer-Encoding: " is "chunked"
  int64_t ContentLength = -1;  ///< "Content-Length: "; -1 when absent
  bool ConnectionClose = false;      ///< "Connection: " is "close"
  bool ConnectionKeepAlive = false;  ///< "Connection: " is "keep-alive"
};

/// Takes apart Block, a header block ending in CR LF CR LF. False (Head
/// partly filled) when it is larger than `HTTPMaxHeaderSize`, has more than
/// `HTTPMaxHeaderLines` lines, its status line does not start with "HTTP/"
/// or holds no 3-digit code, or a "Content-Length" line is not a plain
/// decimal number (or a list of them), is above `HTTPMaxBodySize`, or
/// differs from another one.
bool ParseResponseHead(std::string_view Block, THTTPResponseHead& Head);

/// The values of all "Set-Cookie: " lines of Block, each cut before its
/// first ";" (the cookie's attributes stay with the client) and followed by
/// "; "; empty when there is none.
AnsiString CollectCookies(std::string_view Block);

/// Decodes a chunked body fed in pieces of any size. Each chunk is a
/// hexadecimal size line (text after ";" ignored), the data and CR LF; a
/// size of 0 ends the body after its trailer lines and their blank line.
class TChunkedDecoder {
 public:
  /// Appends the body bytes of Data to Out. False on a protocol error or a
  /// limit (`HTTPMaxChunkSize`, `HTTPMaxChunkLine`, `HTTPMaxBodySize`); the
  /// decoder then stays failed. Bytes after the end of the body are left
  /// unused (`Used` says how many of the last Data were taken).
  bool Feed(std::string_view Data, std::string& Out);
  /// The last chunk and the trailer's blank line were seen.
  bool Done() const { return FState == csDone; }
  bool Failed() const { return FState == csError; }
  size_t Used() const { return FUsed; }
  int64_t BodySize() const { return FTotal; }

 private:
  enum TState : uint8_t { csSize, csData, csDataEnd, csTrailer, csDone, csError };
  TState FState = csSize;
  std::string FLine;
  int64_t FRemaining = 0;
  int64_t FTotal = 0;
  size_t FUsed = 0;
};

/// Close-down of the module: clears `HTTPUnitUseProxy`.
void DoneHTTPUnit();

}  // namespace HTTPUnit
