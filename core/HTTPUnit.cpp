#include "core/HTTPUnit.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "Components/Lib/Base64.h"
#include "Components/Lib/LogonDlgUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/iconvunit.h"
#include "core/AuthSchemeUnit.h"
#include "core/SSLOther.h"
#include "core/SSLUnit.h"
#include "core/SSLUseUnit.h"
#include "core/SocketsUnit.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace HTTPUnit {

using SocketsUnit::TCustomWinSocket;

namespace {

bool StartsWithNoCase(std::string_view S, std::string_view Prefix) {
  if (S.size() < Prefix.size()) return false;
  for (size_t i = 0; i < Prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(S[i])) != std::tolower(static_cast<unsigned char>(Prefix[i])))
      return false;
  return true;
}

bool EqualsNoCase(std::string_view A, std::string_view B) { return A.size() == B.size() && StartsWithNoCase(A, B); }

std::string Lower(std::string_view S) { return rtl::LowerCase(S); }

std::string RandomHex(int Bytes) {
  static thread_local std::mt19937_64 Gen{std::random_device{}()};
  std::string R;
  for (int i = 0; i < Bytes; ++i) R += rtl::IntToHex(static_cast<int64_t>(Gen() & 0xFF), 2);
  return Lower(R);
}

uint32_t RandomBelow(uint32_t N) {
  static thread_local std::mt19937 Gen{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, N - 1)(Gen);
}

std::string DecodeIfEscaped(const std::string& S) {
  return S.find('%') == std::string::npos ? S : MimeUnit::URLDecode(S, true);
}

/// A URL taken apart.
struct TURL {
  bool TLS = false;
  std::string Server;  // host[:port] without credentials
  std::string Target;  // from the first "/"
  bool HasCredentials = false;
  std::string User, Password;
  std::string Host, Addr;  // as GetAddressPortInfo splits Server
  uint16_t Port = 80;

  std::string Scheme() const { return TLS ? "https" : "http"; }
  std::string HostOrAddr() const { return Host.empty() ? Addr : Host; }
  /// The name a Host header and a certificate check use.
  std::string HostText() const {
    const std::string H = HostOrAddr();
    return H.find(':') != std::string::npos ? "[" + H + "]" : H;
  }
  uint16_t DefaultPort() const { return TLS ? 443 : 80; }
  std::string Origin() const { return Scheme() + "://" + Lower(HostOrAddr()) + ":" + std::to_string(Port); }
};

TURL ParseURL(std::string_view URL) {
  TURL U;
  U.TLS = StartsWithNoCase(URL, "https://");
  std::string Rest(URL);
  const size_t Slashes = Rest.find("//");
  if (Slashes != std::string::npos) Rest.erase(0, Slashes + 2);
  if (Rest.find('/') == std::string::npos) Rest += '/';
  const size_t Slash = Rest.find('/');
  U.Target = Rest.substr(Slash);
  U.Server = Rest.substr(0, Slash);
  const size_t At = U.Server.rfind('@');
  if (At != std::string::npos) {
    const std::string Credentials = U.Server.substr(0, At);
    U.Server.erase(0, At + 1);
    const size_t Colon = Credentials.find(':');
    U.User = DecodeIfEscaped(Credentials.substr(0, Colon));
    if (Colon != std::string::npos) U.Password = DecodeIfEscaped(Credentials.substr(Colon + 1));
    U.HasCredentials = true;
  }
  U.Server = DecodeIfEscaped(U.Server);
  SocketsUnit::GetAddressPortInfo(U.Server, U.DefaultPort(), U.Addr, U.Host, U.Port);
  return U;
}

/// A proxy text taken apart.
struct TProxy {
  bool Use = false;
  std::string HostPort;
  bool HasCredentials = false;
  std::string User, Password;
};

TProxy ParseProxy(std::string_view Text) {
  TProxy P;
  P.Use = Text.size() > 1;
  if (!P.Use) return P;
  std::string T(Text);
  const size_t At = T.rfind('@');
  if (At != std::string::npos) {
    const std::string Credentials = T.substr(0, At);
    T.erase(0, At + 1);
    const size_t Colon = Credentials.find(':');
    P.User = DecodeIfEscaped(Credentials.substr(0, Colon));
    if (Colon != std::string::npos) P.Password = DecodeIfEscaped(Credentials.substr(Colon + 1));
    P.HasCredentials = true;
  }
  P.HostPort = DecodeIfEscaped(T);
  return P;
}

/// True when Header holds a line starting with Name (any letter case).
bool HasHeaderLine(std::string_view Header, std::string_view Name) {
  size_t Pos = 0;
  while (Pos < Header.size()) {
    if (StartsWithNoCase(Header.substr(Pos), Name)) return true;
    const size_t LF = Header.find('\n', Pos);
    if (LF == std::string_view::npos) break;
    Pos = LF + 1;
  }
  return false;
}

/// Header without its lines that start with Name (any letter case).
std::string RemoveHeaderLines(std::string_view Header, std::string_view Name) {
  std::string R;
  size_t Pos = 0;
  while (Pos < Header.size()) {
    size_t End = Header.find('\n', Pos);
    End = End == std::string_view::npos ? Header.size() : End + 1;
    if (!StartsWithNoCase(Header.substr(Pos), Name)) R.append(Header.substr(Pos, End - Pos));
    Pos = End;
  }
  return R;
}

std::string BasicCredentials(std::string_view User, std::string_view Password) {
  return "Basic " + Base64::Base64Encode(std::string(User) + ":" + std::string(Password));
}

std::string FirstWord(std::string_view S) {
  const std::string T = rtl::Trim(S);
  return T.substr(0, T.find(' '));
}

/// Whether the socket is usable.
bool IsConnected(const TDownloadURLInfo& Info) { return Info.Socket && Info.Socket->Connected(); }

void CloseSocket(TDownloadURLInfo& Info) {
  if (Info.Socket) Info.Socket->Close();
}

using TSink = std::function<bool(std::string_view)>;

/// How a body read ended.
enum TBodyResult { brComplete, brFailed, brBadResponse };

/// Reads the body that Head announces, Start being its bytes already read,
/// into Sink. Limit caps the body; a larger one, or chunks against the
/// protocol, give brBadResponse. The socket is closed when the body ran
/// to the end of the connection or the read failed.
TBodyResult ReadBody(TDownloadURLInfo& Info, const THTTPResponseHead& Head, bool NoBody, std::string_view Start,
                     int Timeout, int64_t Limit, const TSink& Sink) {
  if (NoBody) return brComplete;
  TCustomWinSocket* Sock = Info.Socket.get();
  std::string Buf(HTTPReadSize, '\0');
  // Reads the next piece; false on time-out or end of stream.
  auto Next = [&](std::string_view& Piece, bool& Closed) {
    Closed = false;
    if (!Sock || !Sock->Connected()) {
      Closed = true;
      return false;
    }
    if (!Sock->WaitForData(Timeout)) {
      Sock->Close();
      return false;
    }
    const int N = Sock->ReadData(Buf.data(), HTTPReadSize);
    if (N <= 0) {
      Closed = true;
      Sock->Close();
      return false;
    }
    Piece = std::string_view(Buf.data(), static_cast<size_t>(N));
    return true;
  };
  std::string_view Piece = Start;
  bool Closed = false;
  if (Head.Chunked) {
    TChunkedDecoder Decoder;
    std::string Out;
    for (;;) {
      Out.clear();
      if (!Decoder.Feed(Piece, Out)) {
        CloseSocket(Info);
        return brBadResponse;
      }
      if (Decoder.BodySize() > Limit) {
        CloseSocket(Info);
        return brBadResponse;
      }
      if (!Out.empty() && !Sink(Out)) {
        CloseSocket(Info);
        return brFailed;
      }
      if (Decoder.Done()) return brComplete;
      if (!Next(Piece, Closed)) return brFailed;
    }
  }
  if (Head.ContentLength >= 0) {
    if (Head.ContentLength > Limit) {
      CloseSocket(Info);
      return brBadResponse;
    }
    int64_t Remaining = Head.ContentLength;
    for (;;) {
      const size_t Take = static_cast<size_t>(std::min<int64_t>(Remaining, static_cast<int64_t>(Piece.size())));
      if (Take > 0 && !Sink(Piece.substr(0, Take))) {
        CloseSocket(Info);
        return brFailed;
      }
      Remaining -= static_cast<int64_t>(Take);
      if (Remaining == 0) return brComplete;
      if (!Next(Piece, Closed)) return brFailed;
    }
  }
  // Neither a length nor chunks: the body runs to the end of the connection;
  // only a clean end counts as complete (a time-out does not).
  int64_t Total = 0;
  for (;;) {
    Total += static_cast<int64_t>(Piece.size());
    if (Total > Limit) {
      CloseSocket(Info);
      return brBadResponse;
    }
    if (!Piece.empty() && !Sink(Piece)) {
      CloseSocket(Info);
      return brFailed;
    }
    if (!Next(Piece, Closed)) return Closed ? brComplete : brFailed;
  }
}

/// The temporary folder, made to exist.
std::string TempFolder() {
  std::string Dir = SystemUnit::GetWindowsTempPath();
  std::error_code EC;
  std::filesystem::create_directories(Dir, EC);
  if (!Dir.empty() && Dir.back() != '/') Dir += '/';
  return Dir;
}

/// The result name of a file-mode download.
std::string TempFileName(uint32_t Number) {
  return TempFolder() + rtl::FormatDateTime("yyyymmddhhnnss", rtl::Now()) +
         StringUnit::FillStr(rtl::IntToHex(Number, 1), 4, '0', true) +
         StringUnit::FillStr(rtl::IntToHex(RandomBelow(65535), 1), 4, '0', true) + ".tmp";
}

/// The Digest answer to Challenge for Method and Target; empty when the
/// challenge asks for an algorithm this client does not answer.
std::string DigestAnswer(std::string_view Challenge, std::string_view Method, std::string_view Target,
                         std::string_view User, std::string_view Password) {
  using AuthSchemeUnit::DigestMD5_GetItem;
  const std::string Realm = DigestMD5_GetItem("realm", Challenge);
  const std::string Nonce = DigestMD5_GetItem("nonce", Challenge);
  const std::string Opaque = DigestMD5_GetItem("opaque", Challenge);
  std::string Algorithm = DigestMD5_GetItem("algorithm", Challenge);
  if (Algorithm.empty()) Algorithm = "MD5";
  // MD5-sess and the SHA-256 forms are not answered.
  if (!EqualsNoCase(Algorithm, "MD5")) return {};
  // The quality of protection: "auth" when offered, else "auth-int" (over
  // an empty body), else none (the original form without nc and cnonce).
  std::string Qop;
  const std::string Offered = DigestMD5_GetItem("qop", Challenge);
  for (size_t Pos = 0; Pos <= Offered.size();) {
    size_t Comma = Offered.find(',', Pos);
    if (Comma == std::string::npos) Comma = Offered.size();
    const std::string Item = Lower(rtl::Trim(std::string_view(Offered).substr(Pos, Comma - Pos)));
    Pos = Comma + 1;
    if (Item == "auth") {
      Qop = "auth";
      break;
    }
    if (Item == "auth-int") Qop = Item;
  }
  std::string T = "Digest realm=\"" + Realm + "\", nonce=\"" + Nonce + "\", uri=\"" + std::string(Target) +
                  "\", algorithm=" + Algorithm;
  if (!Qop.empty()) T += ", qop=" + Qop + ", nc=00000001, cnonce=\"" + RandomHex(8) + "\"";
  if (!Opaque.empty()) T += ", opaque=\"" + Opaque + "\"";
  T += ", method=" + std::string(Method);
  return AuthSchemeUnit::DigestMD5_CreateResponseHash(T, User, Password);
}

/// The state of one download across its repeats.
struct TDownload {
  std::string URL;
  std::string ProxyText;
  std::string Header;
  bool Headers = false;
  std::string MethodName;
  std::string Body;
  bool StringResult = false;
  bool DoNotRetry = false;
  int Timeout = 0;
  AnsiString* ReturnHeader = nullptr;
  int* Error = nullptr;
  // URL credentials and the origin they belong to, carried over redirects
  // on that origin.
  bool HasCredentials = false;
  std::string User, Password, CredentialOrigin;
  bool DigestSent = false;
};

/// Connects or reuses the connection for U (through P when used). False
/// (socket closed) when no connection or TLS session could be made.
bool CheckConnection(TDownloadURLInfo& Info, const TURL& U, const TProxy& P, int Timeout) {
  const bool Tunnel = P.Use && U.TLS;
  std::string Text = P.Use ? P.HostPort : U.Server;
  if (!P.Use && !Info.Host.empty()) Text = Info.Host;
  std::string Addr, Host;
  uint16_t Port = 0;
  SocketsUnit::GetAddressPortInfo(Text, P.Use ? 80 : U.DefaultPort(), Addr, Host, Port);
  std::string ID = Host + "," + Addr + ":" + std::to_string(Port) + ";" + (U.TLS ? "1" : "0");
  if (Tunnel) ID += ">" + U.Origin();
  if (IsConnected(Info)) {
    if (Info.ServerID == ID) return true;
    Info.Socket->Close();
  }
  Info.ServerID.clear();
  if (!Info.Socket) Info.Socket = std::make_unique<TCustomWinSocket>();
  Info.Socket->SetTimeout(Timeout);
  if (Info.Socket->WinsockOpen(Host, Host.empty() ? Addr : std::string(), Port) != 0) {
    Info.Socket->Close();
    return false;
  }
  if (Tunnel) {
    const std::string Authority = U.HostText() + ":" + std::to_string(U.Port);
    std::string Req = "CONNECT " + Authority + " HTTP/1.1\r\nHost: " + Authority + "\r\n";
    if (P.HasCredentials) Req += "Proxy-Authorization: " + BasicCredentials(P.User, P.Password) + "\r\n";
    Req += "\r\n";
    std::string Resp;
    int Err = 0;
    THTTPResponseHead Head;
    if (!SocketsUnit::SendBuffer(Info.Socket.get(), Req.data(), static_cast<int32_t>(Req.size()), 0) ||
        !ReceiveBuffer(Info.Socket.get(), rbCRLFCRLF, false, Resp, Timeout, &Err) || Err != 0 ||
        !ParseResponseHead(Resp.substr(0, Resp.find("\r\n\r\n") + 4), Head) || Head.Code != 200 ||
        Resp.size() != Resp.find("\r\n\r\n") + 4) {
      Info.ResponseCode = Head.Code;
      Info.Socket->Close();
      return false;
    }
  }
  if (U.TLS) {
    if (!Info.ctx_client) {
      const std::string CAFile = SSLOther::SSLCAFileName;
      const std::string CAPath = SSLOther::SSLCertsPath;
      const bool OwnCAs = !CAFile.empty() || !CAPath.empty();
      SSLUnit::nxt_SSL_CTX* ctx = nullptr;
      if (!SSLUseUnit::InitSSLClient(SSLUseUnit::smSSLv23_method, ctx, Info.ClientCert, OwnCAs, CAFile, CAPath)) {
        Info.Socket->Close();
        return false;
      }
      if (!OwnCAs) SSLUseUnit::SSL_SetVerifyServer(ctx);
      Info.ctx_client = ctx;
    }
    if (Info.Socket->ConnectSSL(Info.ctx_client, nullptr, U.HostOrAddr()) <= 0) {
      Info.Socket->Close();
      return false;
    }
  }
  Info.ServerID = ID;
  return true;
}

enum TOutcome { oDone, oRepeat };

/// One request of a download. Returns oRepeat with D updated for the next
/// request, or oDone with Result set (empty on failure).
TOutcome Attempt(TDownloadURLInfo& Info, TDownload& D, AnsiString& Result) {
  int& Err = *D.Error;
  Result.clear();
  Info.OK = false;
  if (D.ProxyText.empty()) {
    {
      std::lock_guard G(HTTPUnitProxyLock);
      D.ProxyText = HTTPUnitUseProxy;
    }
    if (D.ProxyText.empty()) D.ProxyText = GetLocalProxy(StartsWithNoCase(D.URL, "https://"));
  }
  const TURL U = ParseURL(D.URL);
  const TProxy P = ParseProxy(D.ProxyText);
  const bool PlainProxy = P.Use && !U.TLS;
  const int Timeout = D.Timeout > 0 ? D.Timeout : HTTPUnitTimeout.load();

  // The URL's credentials, or those carried over from a redirect on their origin.
  if (U.HasCredentials) {
    D.HasCredentials = true;
    D.User = U.User;
    D.Password = U.Password;
    D.CredentialOrigin = U.Origin();
  } else if (D.HasCredentials && D.CredentialOrigin != U.Origin()) {
    D.HasCredentials = false;
    D.User.clear();
    D.Password.clear();
  }

  const std::string Target = PlainProxy ? "http://" + U.Server + U.Target : U.Target;
  Info.URI = Target;

  if (!CheckConnection(Info, U, P, Timeout)) {
    Err = HTTPErrorNoConnection;
    return oDone;
  }

  std::string Host;
  if (PlainProxy) {
    Host = SystemUnit::GetDomainName(D.URL);
    const size_t At = Host.rfind('@');
    if (At != std::string::npos) Host.erase(0, At + 1);
  } else {
    Host = U.HostText();
    if (U.Port != U.DefaultPort()) Host += ":" + std::to_string(U.Port);
  }

  std::string Header = D.Header;
  if (!Info.Cookie.empty() && Info.CookieOrigin == U.Origin()) Header += "Cookie: " + Info.Cookie + "\r\n";
  if (D.HasCredentials && !HasHeaderLine(Header, "Authorization: "))
    Header += "Authorization: " + BasicCredentials(D.User, D.Password) + "\r\n";
  if (PlainProxy && P.HasCredentials)
    Header += "Proxy-Authorization: " + BasicCredentials(P.User, P.Password) + "\r\n";
  if (!D.Body.empty() && !HasHeaderLine(Header, "Content-Length: ") &&
      !HasHeaderLine(Header, "Transfer-Encoding: "))
    Header += "Content-Length: " + std::to_string(D.Body.size()) + "\r\n";
  std::string Request = D.MethodName + " " + Target + " HTTP/1.1\r\n";
  if (!HasHeaderLine(Header, "Host: ")) Request += "Host: " + Host + "\r\n";
  Request += Header + "\r\n";
  if (!Info.HTTPHeaderInject.empty()) Request.insert(Request.find('\n') + 1, Info.HTTPHeaderInject);
  if (Info.Flags & DUI_KeepRequestHeader) Info.RequestHeader = Request;
  Request += D.Body;

  std::string Resp;
  auto Exchange = [&] {
    Err = 0;
    SocketsUnit::SendBuffer(Info.Socket.get(), Request.data(), static_cast<int32_t>(Request.size()), 0);
    ReceiveBuffer(Info.Socket.get(), rbCRLFCRLF, U.TLS, Resp, Timeout, &Err);
  };
  Exchange();
  if (Resp.empty() && !IsConnected(Info) && !D.DoNotRetry && Err != HTTPErrorTimeout) {
    // A kept connection the server had dropped: once more on a new one.
    CloseSocket(Info);
    if (!CheckConnection(Info, U, P, Timeout)) {
      Err = HTTPErrorNoConnection;
      return oDone;
    }
    Exchange();
  }
  const size_t End = Resp.find("\r\n\r\n");
  if (End == std::string::npos) {
    if (Err == 0) Err = Resp.size() > HTTPMaxHeaderSize ? HTTPErrorBadResponse : HTTPErrorClosed;
    CloseSocket(Info);
    return oDone;
  }
  const std::string Block = Resp.substr(0, End + 4);
  const std::string Start = Resp.substr(End + 4);
  THTTPResponseHead Head;
  const bool HeadOk = ParseResponseHead(Block, Head);
  Info.ResponseCode = Head.Code;
  if (Info.Flags & DUI_KeepResponseHeader) Info.ResponseHeader = Block;
  if (D.ReturnHeader) *D.ReturnHeader = Block;
  if (!HeadOk) {
    Err = HTTPErrorBadResponse;
    CloseSocket(Info);
    return oDone;
  }

  Info.Cookie = CollectCookies(Block);
  Info.CookieOrigin = Info.Cookie.empty() ? std::string() : U.Origin();

  const bool NoBody = EqualsNoCase(D.MethodName, "HEAD") || (Head.Code >= 100 && Head.Code < 200) ||
                      Head.Code == 204 || Head.Code == 304;
  const bool CloseAfter = Head.ConnectionClose || (Head.HTTP10 && !Head.ConnectionKeepAlive);
  // Reads off the body of an answer that is not delivered, so that the
  // connection can carry the next request; closes it when that cannot be.
  auto Drain = [&] {
    if (CloseAfter || (!Head.Chunked && Head.ContentLength < 0 && !NoBody) ||
        ReadBody(Info, Head, NoBody, Start, Timeout, HTTPMaxDrainSize, [](std::string_view) { return true; }) !=
            brComplete)
      CloseSocket(Info);
  };

  if (Head.Code >= 200 && Head.Code < 300) {
    std::string FinalName, PartName;
    std::FILE* F = nullptr;
    if (!D.StringResult) {
      FinalName = TempFileName(DownloadCount.load());
      PartName = FinalName + ".part";
      F = std::fopen(PartName.c_str(), "wbx");
      if (!F) {
        CloseSocket(Info);
        return oDone;
      }
    }
    Info.OK = true;
    std::string Body;
    const TSink Sink = [&](std::string_view Piece) {
      if (F) return std::fwrite(Piece.data(), 1, Piece.size(), F) == Piece.size();
      Body.append(Piece);
      return true;
    };
    bool Ok = !D.Headers || Sink(Block);
    const TBodyResult R = Ok ? ReadBody(Info, Head, NoBody, Start, Timeout, HTTPMaxBodySize, Sink) : brFailed;
    Ok = Ok && R == brComplete;
    if (R == brBadResponse) Err = HTTPErrorBadResponse;
    if (F) {
      Ok = std::fclose(F) == 0 && Ok;
      if (Ok) Ok = std::rename(PartName.c_str(), FinalName.c_str()) == 0;
      if (!Ok) std::remove(PartName.c_str());
    }
    if (CloseAfter) CloseSocket(Info);
    if (!Ok) {
      Info.OK = false;
      return oDone;
    }
    Result = F ? FinalName : std::move(Body);
    return oDone;
  }

  if (Head.Code == 301 || Head.Code == 302) {
    std::string Location = MimeUnit::GetHTTPParam(Block, "Location: ");
    Drain();
    if (Location.empty()) return oDone;
    if (Location.find("://") == std::string::npos) {
      std::string Path = ExpandURL(U.Target, Location);
      if (!Path.empty() && Path[0] == '/') Path.erase(0, 1);
      Location = U.Scheme() + "://" + U.HostText() + ":" + std::to_string(U.Port) + "/" + Path;
    }
    // Only HTTP and HTTPS are followed.
    if (!StartsWithNoCase(Location, "http://") && !StartsWithNoCase(Location, "https://")) return oDone;
    if (ParseURL(Location).Origin() != U.Origin()) {
      // The caller's cookies and credentials belong to this origin only.
      D.Header = RemoveHeaderLines(RemoveHeaderLines(D.Header, "Cookie: "), "Authorization: ");
      D.DigestSent = false;
    }
    D.URL = Location;
    return oRepeat;
  }

  if (Head.Code == 407 && PlainProxy && HTTPUnitIsGUI.load() &&
      EqualsNoCase(FirstWord(MimeUnit::GetHTTPParam(Block, "Proxy-Authenticate: ")), "Basic")) {
    Drain();
    LogonDlgUnit::TLogonDlg Dlg;
    Dlg.SetUserName(rtl::UTF8Decode(P.User));
    Dlg.SetPassword(rtl::UTF8Decode(P.Password));
    if (!Dlg.Execute()) return oDone;
    D.ProxyText = rtl::UTF8Encode(Dlg.UserName()) + ":" + rtl::UTF8Encode(Dlg.Password()) + "@" + P.HostPort;
    return oRepeat;
  }

  if (Head.Code == 401 && D.HasCredentials && !D.User.empty() && !D.Password.empty()) {
    const std::string Challenge = MimeUnit::GetHTTPParam(Block, "WWW-Authenticate: ");
    const bool Stale = EqualsNoCase(AuthSchemeUnit::DigestMD5_GetItem("stale", Challenge), "true");
    if (EqualsNoCase(FirstWord(Challenge), "Digest") && (!D.DigestSent || Stale)) {
      const std::string Answer = DigestAnswer(Challenge, D.MethodName, U.Target, D.User, D.Password);
      if (!Answer.empty()) {
        Drain();
        D.Header = RemoveHeaderLines(D.Header, "Authorization: ") + "Authorization: " + Answer + "\r\n";
        D.DigestSent = true;
        return oRepeat;
      }
    }
  }
  Drain();
  return oDone;
}

}  // namespace

// ---- The info ------------------------------------------------------------------------

TDownloadURLInfo::TDownloadURLInfo() = default;
TDownloadURLInfo::~TDownloadURLInfo() { FreeDownloadURLInfo(*this); }

void FreeDownloadURLInfo(TDownloadURLInfo& Info) {
  if (Info.Socket) {
    Info.Socket->Close();
    Info.Socket.reset();
  }
  if (Info.ctx_client) {
    if (SSLUnit::nxf_SSL_CTX_free) SSLUnit::nxf_SSL_CTX_free(Info.ctx_client);
    Info.ctx_client = nullptr;
  }
  Info.ServerID.clear();
}

// ---- Downloads -------------------------------------------------------------------------

AnsiString DownloadURLFile(std::string_view FURL, bool Headers, std::string_view Method, std::string_view HTTPHeader,
                           int Count, std::string_view Proxy, TDownloadURLInfo* PInfo, bool StringResult,
                           int* pError, bool DoNotRetry, int Timeout, AnsiString* pReturnHeader) {
  int LocalError = 0;
  if (!pError) pError = &LocalError;
  *pError = 0;
  try {
    std::unique_ptr<TDownloadURLInfo> Private;
    TDownloadURLInfo* Info = PInfo;
    if (!Info) {
      Private = std::make_unique<TDownloadURLInfo>();
      Info = Private.get();
    }
    TDownload D;
    D.URL = FURL;
    D.ProxyText = Proxy;
    D.Header = HTTPHeader;
    D.Headers = Headers;
    const size_t LF = Method.find('\n');
    D.MethodName = rtl::Trim(Method.substr(0, LF));
    if (LF != std::string_view::npos) D.Body = Method.substr(LF + 1);
    if (D.MethodName.empty()) D.MethodName = "GET";
    D.StringResult = StringResult;
    D.DoNotRetry = DoNotRetry;
    D.Timeout = Timeout;
    D.ReturnHeader = pReturnHeader;
    D.Error = pError;
    AnsiString Result;
    for (;;) {
      ++Count;
      ++DownloadCount;
      if (Attempt(*Info, D, Result) == oDone) return Result;
      // Only the first response's header goes to the caller's variable.
      D.ReturnHeader = nullptr;
      if (Count >= HTTPMaxRequests) return {};
    }
  } catch (...) {
    return {};
  }
}

bool DownloadURLContent(std::string_view FURL, bool Headers, std::string_view Method, AnsiString& Result,
                        std::string_view HTTPHeader, int Count, std::string_view Proxy, TDownloadURLInfo* PInfo,
                        bool StringResult, int* pError, bool DoNotRetry, int Timeout) {
  Result.clear();
  TDownloadURLInfo Private;
  TDownloadURLInfo* Info = PInfo ? PInfo : &Private;
  const AnsiString R = DownloadURLFile(FURL, Headers, Method, HTTPHeader, Count, Proxy, Info, StringResult, pError,
                                       DoNotRetry, Timeout, nullptr);
  if (!Info->OK) return false;
  if (StringResult) {
    Result = R;
    return true;
  }
  bool Error = false;
  Result = SystemUnit::LoadFileToString(R, true, false, false, &Error);
  if (Error) {
    std::remove(R.c_str());
    Result.clear();
    return false;
  }
  return true;
}

AnsiString DownloadURLXML(std::string_view FURL, std::string_view Method, std::string_view HTTPHeader, int Count,
                          std::string_view Proxy, TDownloadURLInfo* PInfo, bool StringResult) {
  AnsiString Content;
  if (!DownloadURLContent(FURL, true, Method, Content, HTTPHeader, Count, Proxy, PInfo, StringResult)) return {};
  const size_t End = Content.find("\r\n\r\n");
  const std::string Block = End == std::string::npos ? std::string() : Content.substr(0, End + 4);
  std::string Body = End == std::string::npos ? Content : Content.substr(End + 4);
  const std::string Charset =
      MimeUnit::GetHeaderItemItem("charset", MimeUnit::GetHTTPParam(Block, "Content-Type: "));
  if (!Charset.empty()) Body = iconvunit::iconv(Charset, "utf-8//ignore", Body);
  return rtl::Trim(Body);
}

// ---- Pieces ------------------------------------------------------------------------------

bool ReceiveBuffer(TCustomWinSocket* ClientSocket, TRecBuf RecBuf, bool /*SSL*/, AnsiString& Result, int Timeout,
                   int* pErr) {
  Result.clear();
  if (!ClientSocket) return false;
  if (Timeout <= 0) Timeout = HTTPUnitTimeout.load();
  char Buf[HTTPReadSize];
  while (ClientSocket->Connected()) {
    if (!ClientSocket->WaitForData(Timeout)) {
      if (pErr) *pErr = HTTPErrorTimeout;
      ClientSocket->Close();
      break;
    }
    const int N = ClientSocket->ReadData(Buf, sizeof Buf);
    if (N <= 0) {
      if (pErr) *pErr = HTTPErrorClosed;
      ClientSocket->Close();
      break;
    }
    const size_t Before = Result.size();
    Result.append(Buf, static_cast<size_t>(N));
    if (RecBuf == rbSocketClosure) break;
    if (Result.find("\r\n\r\n", Before >= 3 ? Before - 3 : 0) != std::string::npos) break;
    if (Result.size() > HTTPMaxHeaderSize) {
      if (pErr) *pErr = HTTPErrorBadResponse;
      ClientSocket->Close();
      break;
    }
  }
  return !Result.empty();
}

AnsiString ExpandURL(std::string_view BasePath, std::string_view RelativePath) {
  std::string_view Base = BasePath.substr(0, BasePath.find('?'));
  const size_t LastSlash = Base.rfind('/');
  Base = LastSlash == std::string_view::npos ? std::string_view() : Base.substr(0, LastSlash + 1);
  const size_t Q = RelativePath.find('?');
  const std::string_view RelPath = RelativePath.substr(0, Q);
  const std::string Joined =
      !RelPath.empty() && RelPath[0] == '/' ? std::string(RelPath) : std::string(Base) + std::string(RelPath);
  std::string Result = MimeUnit::ExpandRelativePath(Joined);
  if (Q != std::string_view::npos) Result += "?" + std::string(RelativePath.substr(Q + 1));
  return Result;
}

AnsiString GetLocalProxy(bool ForHTTPS) {
  const char* Value = nullptr;
  if (ForHTTPS) {
    Value = std::getenv("https_proxy");
    if (!Value || !*Value) Value = std::getenv("HTTPS_PROXY");
  }
  if (!Value || !*Value) Value = std::getenv("http_proxy");
  if (!Value || !*Value) Value = std::getenv("HTTP_PROXY");
  if (!Value) return {};
  std::string T = rtl::Trim(Value);
  const size_t Scheme = T.find("://");
  if (Scheme != std::string::npos) T.erase(0, Scheme + 3);
  const size_t At = T.rfind('@');
  const size_t Slash = T.find('/', At == std::string::npos ? 0 : At);
  if (Slash != std::string::npos) T.erase(Slash);
  return T;
}

// ---- Response parser -----------------------------------------------------------------------

bool ParseResponseHead(std::string_view Block, THTTPResponseHead& Head) {
  Head = THTTPResponseHead();
  if (Block.size() > HTTPMaxHeaderSize) return false;
  int Lines = 0;
  for (char C : Block)
    if (C == '\n' && ++Lines > HTTPMaxHeaderLines + 1) return false;  // the blank line is not counted
  const std::string_view First = Block.substr(0, Block.find('\n'));
  if (!StartsWithNoCase(First, "HTTP/")) return false;
  Head.HTTP10 = StartsWithNoCase(First, "HTTP/1.0");
  const std::string Code = StringUnit::StrIndex(rtl::Trim(First), 1, ' ');
  if (Code.size() != 3 || !std::isdigit(static_cast<unsigned char>(Code[0])) ||
      !std::isdigit(static_cast<unsigned char>(Code[1])) || !std::isdigit(static_cast<unsigned char>(Code[2])))
    return false;
  Head.Code = std::stoi(Code);
  Head.Chunked = EqualsNoCase(MimeUnit::GetHTTPParam(Block, "Transfer-Encoding: "), "chunked");
  const std::string Length = MimeUnit::GetHTTPParam(Block, "Content-Length: ");
  if (!Length.empty() && !Head.Chunked) {
    int64_t V = 0;
    for (char C : Length) {
      if (C < '0' || C > '9') return false;
      V = V * 10 + (C - '0');
      if (V > HTTPMaxBodySize) return false;
    }
    Head.ContentLength = V;
  }
  const std::string Connection = MimeUnit::GetHTTPParam(Block, "Connection: ");
  Head.ConnectionClose = EqualsNoCase(Connection, "close");
  Head.ConnectionKeepAlive = EqualsNoCase(Connection, "keep-alive");
  return true;
}

AnsiString CollectCookies(std::string_view Block) {
  std::string Result;
  size_t Pos = 0;
  while (Pos < Block.size()) {
    size_t End = Block.find('\n', Pos);
    if (End == std::string_view::npos) break;
    const std::string_view Line = Block.substr(Pos, End - Pos);
    if (StartsWithNoCase(Line, "Set-Cookie: ")) {
      const std::string Value = rtl::Trim(Line.substr(12));
      const std::string Pair = rtl::Trim(Value.substr(0, Value.find(';')));
      if (!Pair.empty()) Result += Pair + "; ";
    }
    Pos = End + 1;
  }
  return Result;
}

bool TChunkedDecoder::Feed(std::string_view Data, std::string& Out) {
  FUsed = 0;
  if (FState == csError) return false;
  auto Fail = [this] {
    FState = csError;
    return false;
  };
  size_t i = 0;
  while (i < Data.size() && FState != csDone) {
    switch (FState) {
      case csSize:
      case csDataEnd:
      case csTrailer: {
        const size_t LF = Data.find('\n', i);
        const size_t Stop = LF == std::string_view::npos ? Data.size() : LF;
        FLine.append(Data.substr(i, Stop - i));
        if (FLine.size() > HTTPMaxChunkLine) return Fail();
        if (LF == std::string_view::npos) {
          i = Data.size();
          break;
        }
        i = LF + 1;
        std::string Line = std::move(FLine);
        FLine.clear();
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        if (FState == csDataEnd) {
          if (!Line.empty()) return Fail();
          FState = csSize;
        } else if (FState == csTrailer) {
          if (Line.empty()) FState = csDone;
        } else {
          const std::string Size = rtl::Trim(Line.substr(0, Line.find(';')));
          if (Size.empty()) return Fail();
          int64_t V = 0;
          for (char C : Size) {
            int Digit;
            if (C >= '0' && C <= '9') Digit = C - '0';
            else if (C >= 'a' && C <= 'f') Digit = C - 'a' + 10;
            else if (C >= 'A' && C <= 'F') Digit = C - 'A' + 10;
            else return Fail();
            V = V * 16 + Digit;
            if (V > HTTPMaxChunkSize) return Fail();
          }
          if (V == 0) {
            FState = csTrailer;
          } else {
            if (FTotal + V > HTTPMaxBodySize) {
              FTotal += V;
              return Fail();
            }
            FRemaining = V;
            FState = csData;
          }
        }
        break;
      }
      case csData: {
        const size_t Take = static_cast<size_t>(std::min<int64_t>(FRemaining, static_cast<int64_t>(Data.size() - i)));
        Out.append(Data.substr(i, Take));
        i += Take;
        FRemaining -= static_cast<int64_t>(Take);
        FTotal += static_cast<int64_t>(Take);
        if (FRemaining == 0) FState = csDataEnd;
        break;
      }
      case csDone:
      case csError:
        break;
    }
    if (FState == csError) return false;
  }
  FUsed = i;
  return FState != csError;
}

void DoneHTTPUnit() {
  std::lock_guard G(HTTPUnitProxyLock);
  HTTPUnitUseProxy.clear();
}

}  // namespace HTTPUnit
