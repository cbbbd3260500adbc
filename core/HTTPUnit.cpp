/*
 * Carries out HTTP and HTTPS downloads, directly or through a proxy, over a connection that can be
 * kept in a TDownloadURLInfo for later calls. DownloadURLFile fills a TDownload and calls Attempt
 * in a loop; each Attempt sends one request and either delivers the answer or rewrites the
 * TDownload for a redirect, a proxy login or a credential challenge and asks for another round.
 * CheckConnection must succeed before a request goes out, ReadHead must find the end of the header
 * before ReadBody takes over, and one deadline covers all rounds. DownloadURLContent and
 * DownloadURLXML build on that loop, while the header parser and the chunk decoder work on plain
 * text without touching a socket.
 */
#include "core/HTTPUnit.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/LogonDlgUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/AuthSchemeUnit.h"
#include "core/MD5.h"
#include "core/SSLOther.h"
#include "core/SSLUnit.h"
#include "core/SSLUseUnit.h"
#include "core/SocketsUnit.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Ticks.h"

namespace HTTPUnit {

using SocketsUnit::TCustomWinSocket;

namespace {

// An empty Prefix matches any S. The casts matter because tolower is undefined for negative
// values, which plain char can give for bytes above 127.
bool StartsWithNoCase(std::string_view S, std::string_view Prefix) {
  if (S.size() < Prefix.size()) return false;
  for (size_t i = 0; i < Prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(S[i])) != std::tolower(static_cast<unsigned char>(Prefix[i])))
      return false;
  return true;
}

// With equal sizes a prefix match is a match of the whole text.
bool EqualsNoCase(std::string_view A, std::string_view B) { return A.size() == B.size() && StartsWithNoCase(A, B); }

std::string Lower(std::string_view S) { return rtl::LowerCase(S); }

// Gives two digits per byte, so RandomHex(8) is 16 characters long. The generator belongs to the
// calling thread and therefore needs no lock.
std::string RandomHex(int Bytes) {
  static thread_local std::mt19937_64 Gen{std::random_device{}()};
  std::string R;
  for (int i = 0; i < Bytes; ++i) R += rtl::IntToHex(static_cast<int64_t>(Gen() & 0xFF), 2);
  return Lower(R);
}

// N must be at least 1, as N - 1 would wrap around for 0. The upper bound of the distribution is
// inclusive: N = 65535 gives 0 to 65534.
uint32_t RandomBelow(uint32_t N) {
  static thread_local std::mt19937 Gen{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, N - 1)(Gen);
}

// Text without a percent sign is returned as it stands and does not pass through URLDecode.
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
    // A colon in the host means an IPv6 address, which needs brackets so that a port can follow:
    // "::1" becomes "[::1]".
    const std::string H = HostOrAddr();
    return H.find(':') != std::string::npos ? "[" + H + "]" : H;
  }
  uint16_t DefaultPort() const { return TLS ? 443 : 80; }
  // Made for comparing: the host is lower-cased and the port is written out even when it is the
  // default. Plain HTTP to "Box" without a port and to "box:80" thus give the same text, and
  // cookies and credentials are tied to it.
  std::string Origin() const { return Scheme() + "://" + Lower(HostOrAddr()) + ":" + std::to_string(Port); }
};

// Takes the text apart from the outside in: scheme, target, credentials, then host and port. With
// "u:p%40@box:8443/a" after the scheme, Target is "/a", User "u", Password "p@" and Server
// "box:8443".
TURL ParseURL(std::string_view URL) {
  TURL U;
  U.TLS = StartsWithNoCase(URL, "https://");
  std::string Rest(URL);
  const size_t Slashes = Rest.find("//");
  if (Slashes != std::string::npos) Rest.erase(0, Slashes + 2);
  // Makes sure that the search below finds a slash, so Target has at least "/" in it.
  if (Rest.find('/') == std::string::npos) Rest += '/';
  const size_t Slash = Rest.find('/');
  U.Target = Rest.substr(Slash);
  U.Server = Rest.substr(0, Slash);
  // The last "@" is the separator, so an unescaped "@" inside a password stays with the
  // credentials.
  const size_t At = U.Server.rfind('@');
  if (At != std::string::npos) {
    const std::string Credentials = U.Server.substr(0, At);
    U.Server.erase(0, At + 1);
    const size_t Colon = Credentials.find(':');
    // Decoding comes after the split; done before it, an escaped colon or "@" would be taken for a
    // separator. Without a colon the whole text is the user name and the password stays empty.
    U.User = DecodeIfEscaped(Credentials.substr(0, Colon));
    if (Colon != std::string::npos) U.Password = DecodeIfEscaped(Credentials.substr(Colon + 1));
    U.HasCredentials = true;
  }
  U.Server = DecodeIfEscaped(U.Server);
  // The port falls back to 443 or 80, which is why TLS has to be set before this call.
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
  // A text of a single character means "no proxy". As Attempt looks for a configured proxy when
  // the text is empty, passing one character is the way to force a direct connection.
  P.Use = Text.size() > 1;
  if (!P.Use) return P;
  std::string T(Text);
  const size_t At = T.rfind('@');
  if (At != std::string::npos) {
    const std::string Credentials = T.substr(0, At);
    T.erase(0, At + 1);
    // The first colon splits, so a password may hold colons while a user name may hold one only in
    // escaped form.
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
  // Pos stands at the start of a line in each round, so Name found in the middle of a line does
  // not count.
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
    // End lies behind the line break, so a removed line takes its break with it and no empty line
    // is left, which would end the header early. A last line without a break reaches to the end of
    // the text.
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
  // Without a blank, find gives npos and the whole trimmed text is returned.
  return T.substr(0, T.find(' '));
}

/// Whether the socket is usable.
bool IsConnected(const TDownloadURLInfo& Info) { return Info.Socket && Info.Socket->Connected(); }

// Closes the connection but keeps the socket object, so pointers taken from Info.Socket stay valid
// and CheckConnection can open it again.
void CloseSocket(TDownloadURLInfo& Info) {
  if (Info.Socket) Info.Socket->Close();
}

using TSink = std::function<bool(std::string_view)>;

/// Milliseconds left until Deadline (a tick count); 0 when it has passed.
int LeftMs(uint64_t Deadline) {
  const uint64_t Now = rtl::GetTickCount64();
  // The comparison comes before the subtraction because the counts are unsigned and would wrap for
  // a passed deadline. The cap keeps the result within an int.
  return Deadline > Now ? static_cast<int>(std::min<uint64_t>(Deadline - Now, 0x7FFFFFFF)) : 0;
}

/// Whether S holds a control byte (below 32, or 127): such a URL would
/// carry its own lines into the request.
bool HasControlBytes(std::string_view S) {
  // The comparison is made unsigned, so the bytes of UTF-8 letters (128 and above) are not taken
  // for control bytes.
  for (const char C : S)
    if (static_cast<unsigned char>(C) < 32 || C == 127) return true;
  return false;
}

/// Reads on until Resp holds CR LF CR LF, by Deadline. False with Err set:
/// the time passed (1, socket closed), the peer closed (3), or the header
/// grew past `HTTPMaxHeaderSize` (4, socket closed).
bool ReadHead(TCustomWinSocket* Sock, std::string& Resp, uint64_t Deadline, int& Err) {
  char Buf[HTTPReadSize];
  // Number of bytes already searched. The next search starts three bytes earlier because the
  // four-byte end mark may be split between two reads: after 100 bytes it resumes at 97.
  size_t Searched = 0;
  while (Resp.find("\r\n\r\n", Searched >= 3 ? Searched - 3 : 0) == std::string::npos) {
    Searched = Resp.size();
    // This is tested before each further read. An end mark found in the read that crosses the
    // limit still ends the loop, and ParseResponseHead then applies its own size check to the
    // block.
    if (Resp.size() > HTTPMaxHeaderSize) {
      Err = HTTPErrorBadResponse;
      Sock->Close();
      return false;
    }
    if (!Sock->Connected()) {
      Err = HTTPErrorClosed;
      return false;
    }
    // The wait is what is left of the whole deadline, so a peer that sends one byte at a time
    // cannot extend it.
    const int Left = LeftMs(Deadline);
    if (Left <= 0 || !Sock->WaitForData(Left)) {
      Err = HTTPErrorTimeout;
      Sock->Close();
      return false;
    }
    const int N = Sock->ReadData(Buf, sizeof Buf);
    if (N <= 0) {
      Err = HTTPErrorClosed;
      Sock->Close();
      return false;
    }
    // Bytes of the body that arrive with the header stay in Resp behind the end mark; the caller
    // has to split them off.
    Resp.append(Buf, static_cast<size_t>(N));
  }
  return true;
}

/// How a body read ended.
enum TBodyResult { brComplete, brFailed, brBadResponse, brTimeout };

/// Reads the body that Head announces, Start being its bytes already read,
/// into Sink, by Deadline. Limit caps the body; a larger one, or chunks
/// against the protocol, give brBadResponse. The socket is closed when the
/// body ran to the end of the connection or the read failed.
TBodyResult ReadBody(TDownloadURLInfo& Info, const THTTPResponseHead& Head, bool NoBody, std::string_view Start,
                     uint64_t Deadline, int64_t Limit, const TSink& Sink) {
  // An answer to HEAD may announce a length without sending a body, so the announced length must
  // not be waited for.
  if (NoBody) return brComplete;
  TCustomWinSocket* Sock = Info.Socket.get();
  // Next reuses this buffer, so a Piece is valid until the following call and Sink has to consume
  // it at once.
  std::string Buf(HTTPReadSize, '\0');
  bool TimedOut = false;
  // Reads the next piece; false on time-out or end of stream.
  auto Next = [&](std::string_view& Piece, bool& Closed) {
    // Closed tells an end of the connection from a time-out. Both end the reading, but the last
    // loop takes the first for success.
    Closed = false;
    if (!Sock || !Sock->Connected()) {
      Closed = true;
      return false;
    }
    const int Left = LeftMs(Deadline);
    if (Left <= 0 || !Sock->WaitForData(Left)) {
      TimedOut = true;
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
  auto Failed = [&] { return TimedOut ? brTimeout : brFailed; };
  // The bytes that came with the header are the first piece. Each loop below therefore handles
  // Piece first and calls Next afterwards.
  std::string_view Piece = Start;
  bool Closed = false;
  // Chunks take precedence over a length; ParseResponseHead does not even read the length of a
  // chunked answer.
  if (Head.Chunked) {
    TChunkedDecoder Decoder;
    std::string Out;
    for (;;) {
      Out.clear();
      if (!Decoder.Feed(Piece, Out)) {
        CloseSocket(Info);
        return brBadResponse;
      }
      // The limit is tested before the decoded bytes reach Sink, so an oversized piece is not
      // delivered.
      if (Decoder.BodySize() > Limit) {
        CloseSocket(Info);
        return brBadResponse;
      }
      if (!Out.empty() && !Sink(Out)) {
        CloseSocket(Info);
        return brFailed;
      }
      // This test has to come before Next: on a kept connection nothing follows the last chunk,
      // and waiting for more would run into the deadline.
      if (Decoder.Done()) return brComplete;
      if (!Next(Piece, Closed)) return Failed();
    }
  }
  if (Head.ContentLength >= 0) {
    // An announced length above the limit is refused before any of the body is delivered.
    if (Head.ContentLength > Limit) {
      CloseSocket(Info);
      return brBadResponse;
    }
    int64_t Remaining = Head.ContentLength;
    for (;;) {
      // Takes no more than the announced length: with 10 bytes remaining and a piece of 14, 10 go
      // to Sink and 4 are dropped. With a length of 0 nothing is taken and the body is complete
      // without a read.
      const size_t Take = static_cast<size_t>(std::min<int64_t>(Remaining, static_cast<int64_t>(Piece.size())));
      if (Take > 0 && !Sink(Piece.substr(0, Take))) {
        CloseSocket(Info);
        return brFailed;
      }
      Remaining -= static_cast<int64_t>(Take);
      if (Remaining == 0) return brComplete;
      if (!Next(Piece, Closed)) return Failed();
    }
  }
  // Neither a length nor chunks: the body runs to the end of the connection;
  // only a clean end counts as complete (a time-out does not).
  int64_t Total = 0;
  for (;;) {
    Total += static_cast<int64_t>(Piece.size());
    // Without an announced length the limit can be applied to the running total alone.
    if (Total > Limit) {
      CloseSocket(Info);
      return brBadResponse;
    }
    if (!Piece.empty() && !Sink(Piece)) {
      CloseSocket(Info);
      return brFailed;
    }
    // The peer's closing is the regular end here. A time-out leaves Closed false and comes out as
    // brTimeout.
    if (!Next(Piece, Closed)) return Closed ? brComplete : Failed();
  }
}

/// The temporary folder, made to exist.
std::string TempFolder() {
  std::string Dir = SystemUnit::GetWindowsTempPath();
  std::error_code EC;
  // This overload reports through EC instead of throwing. A folder that could not be made shows
  // later, when the file in it cannot be opened.
  std::filesystem::create_directories(Dir, EC);
  if (!Dir.empty() && Dir.back() != '/') Dir += '/';
  return Dir;
}

/// The result name of a file-mode download.
std::string TempFileName(uint32_t Number) {
  // The name joins the time to the second, the download number and a random number, so downloads
  // started within the same second get different names. Attempt still opens the file in a mode
  // that refuses an existing one.
  return TempFolder() + rtl::FormatDateTime("yyyymmddhhnnss", rtl::Now()) +
         StringUnit::FillStr(rtl::IntToHex(Number, 1), 4, '0', true) +
         StringUnit::FillStr(rtl::IntToHex(RandomBelow(65535), 1), 4, '0', true) + ".tmp";
}

/// The challenges of the "WWW-Authenticate" lines of Block, one text each
/// ("Digest realm=..., nonce=...", "Basic realm=..."): a line may hold
/// several, a new one starting after a comma with a word followed by a
/// blank rather than by "=".
std::vector<std::string> Challenges(std::string_view Block) {
  std::vector<std::string> Result;
  size_t Pos = 0;
  // The cap is tested here and again at the push, since one line can hold several challenges.
  while (Pos < Block.size() && Result.size() < HTTPMaxChallenges) {
    const size_t LF = Block.find('\n', Pos);
    const std::string_view Line = Block.substr(Pos, LF == std::string_view::npos ? std::string_view::npos : LF - Pos);
    Pos = LF == std::string_view::npos ? Block.size() : LF + 1;
    if (!StartsWithNoCase(Line, "WWW-Authenticate:")) continue;
    // 17 is the length of "WWW-Authenticate:".
    const std::string Value = rtl::Trim(Line.substr(17));
    // Whether a challenge starts at W: a word not followed by "=".
    auto StartsChallenge = [&Value](size_t W) {
      while (W < Value.size() && Value[W] == ' ') ++W;
      size_t E = W;
      while (E < Value.size() && Value[E] != ' ' && Value[E] != '=' && Value[E] != ',') ++E;
      // No word at all, as after a doubled or trailing comma, does not start a challenge.
      if (E == W) return false;
      while (E < Value.size() && Value[E] == ' ') ++E;
      // The blanks before this point were skipped so that nonce = "x" with blanks around the sign
      // still counts as a parameter. A word that ends the value, such as a scheme without
      // parameters, does start a challenge.
      return E >= Value.size() || Value[E] != '=';
    };
    // Take the value: Digest realm="a,b", nonce="x", Basic realm="c". The first comma is inside
    // quotes, the second is followed by a word with "=", and only the third is followed by a word
    // and a blank. Two challenges result, the second being: Basic realm="c".
    size_t Start = 0;
    bool Quoted = false;
    // Runs one step past the last character and treats the end as a comma, so that the last
    // challenge is stored by the same code as the others.
    for (size_t I = 0; I <= Value.size(); ++I) {
      const bool AtEnd = I >= Value.size();
      const char C = AtEnd ? ',' : Value[I];
      if (Quoted) {
        // A backslash inside quotes covers the next character, so \" does not end the quoted text.
        if (C == '\\') ++I;
        else if (C == '"') Quoted = false;
        // At the end of the value an unclosed quote is ignored and the rest is still stored.
        if (!AtEnd) continue;
      }
      if (C == '"') {
        Quoted = true;
        continue;
      }
      if (C != ',' || (!AtEnd && !StartsChallenge(I + 1))) continue;
      const std::string One = rtl::Trim(std::string_view(Value).substr(Start, std::min(I, Value.size()) - Start));
      if (!One.empty() && Result.size() < HTTPMaxChallenges) Result.push_back(One);
      Start = I + 1;
    }
  }
  return Result;
}

/// Lower-case hex of the digest's hash of Data.
std::string DigestHash(bool SHA256, std::string_view Data) {
  // The letter case matters because these hex texts are themselves hashed again in DigestAnswer,
  // and the server computes with lower case.
  return Lower(SHA256 ? MD5Unit::SHA256Digest(Data, true) : MD5Unit::StrMD5(Data, true));
}

/// How strong an answer to Challenge would be: 3 Digest with SHA-256, 2
/// Digest with MD5, 1 Basic, 0 none this client gives (another scheme or
/// algorithm, or a Digest without a nonce).
int ChallengeStrength(std::string_view Challenge) {
  using AuthSchemeUnit::DigestMD5_GetValue;
  const std::string Scheme = FirstWord(Challenge);
  if (EqualsNoCase(Scheme, "Basic")) return 1;
  // Without a nonce there is nothing to compute a Digest answer from.
  if (!EqualsNoCase(Scheme, "Digest") || DigestMD5_GetValue("nonce", Challenge).empty()) return 0;
  const std::string Algorithm = Lower(DigestMD5_GetValue("algorithm", Challenge));
  // A Digest challenge that names no algorithm means MD5. The "-sess" forms rank like their base
  // forms.
  if (Algorithm.empty() || Algorithm == "md5" || Algorithm == "md5-sess") return 2;
  if (Algorithm == "sha-256" || Algorithm == "sha-256-sess") return 3;
  return 0;
}

/// The Authorization value that answers Challenge (a Digest one) for
/// Method, Target and Body; empty when it offers a quality of protection
/// this client does not give. MD5 answers go through the module's Digest
/// response; SHA-256 ones (RFC 7616) are made here the same way.
std::string DigestAnswer(std::string_view Challenge, std::string_view Method, std::string_view Target,
                         std::string_view Body, std::string_view User, std::string_view Password) {
  using AuthSchemeUnit::DigestMD5_GetValue;
  using AuthSchemeUnit::DigestMD5_Quote;
  const std::string Realm = DigestMD5_GetValue("realm", Challenge);
  const std::string Nonce = DigestMD5_GetValue("nonce", Challenge);
  const std::string Opaque = DigestMD5_GetValue("opaque", Challenge);
  std::string Algorithm = DigestMD5_GetValue("algorithm", Challenge);
  // Algorithm keeps the server's spelling, because it is sent back in the answer; Alg is the
  // lower-case copy for comparisons.
  if (Algorithm.empty()) Algorithm = "MD5";
  const std::string Alg = Lower(Algorithm);
  const bool SHA256 = Alg == "sha-256" || Alg == "sha-256-sess";
  const bool Sess = Alg == "md5-sess" || Alg == "sha-256-sess";
  // The quality of protection: "auth" when offered, else "auth-int", else
  // none (the original form without nc and cnonce).
  std::string Qop;
  const std::string Offered = DigestMD5_GetValue("qop", Challenge);
  // For an offer of "auth-int, auth" the first item sets Qop to "auth-int", then the second
  // replaces it and ends the loop. An empty offer makes one round with an empty item and leaves
  // Qop empty.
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
  // Something was offered but none of it is known here. The empty result makes Attempt give up
  // instead of sending an answer.
  if (!Offered.empty() && Qop.empty()) return {};
  const std::string CNonce = RandomHex(8);
  // The module's function gets no body, so "auth-int" over a non-empty body has to be computed
  // below even for MD5.
  if (!SHA256 && (Qop != "auth-int" || Body.empty())) {
    std::string T = "Digest realm=" + DigestMD5_Quote(Realm) + ", nonce=" + DigestMD5_Quote(Nonce) +
                    ", uri=" + DigestMD5_Quote(Target) + ", algorithm=" + Algorithm;
    if (!Qop.empty()) T += ", qop=" + Qop + ", nc=00000001, cnonce=\"" + CNonce + "\"";
    if (!Opaque.empty()) T += ", opaque=" + DigestMD5_Quote(Opaque);
    // The method is part of the hashed text, so it is handed over as one more field of the
    // challenge.
    T += ", method=" + std::string(Method);
    return AuthSchemeUnit::DigestMD5_CreateResponseHash(T, User, Password);
  }
  // RFC 7616 with the hash of the algorithm (also MD5 over a body).
  std::string HA1 = DigestHash(SHA256, std::string(User) + ":" + Realm + ":" + std::string(Password));
  // The session variants hash the first result again together with both nonces.
  if (Sess) HA1 = DigestHash(SHA256, HA1 + ":" + Nonce + ":" + CNonce);
  std::string A2 = std::string(Method) + ":" + std::string(Target);
  // With "auth-int" the hash covers the body too, so the body sent must be the very one passed in
  // here.
  if (Qop == "auth-int") A2 += ":" + DigestHash(SHA256, Body);
  const std::string HA2 = DigestHash(SHA256, A2);
  // The count, CNonce and Qop in this hash must be the same texts as in the header line below, or
  // the server computes another value. Without a quality of protection the older form of HA1,
  // nonce and HA2 is used.
  const std::string Response = DigestHash(
      SHA256, Qop.empty() ? HA1 + ":" + Nonce + ":" + HA2
                          : HA1 + ":" + Nonce + ":00000001:" + CNonce + ":" + Qop + ":" + HA2);
  std::string T = "Digest username=" + DigestMD5_Quote(User) + ", realm=" + DigestMD5_Quote(Realm) +
                  ", nonce=" + DigestMD5_Quote(Nonce) + ", uri=" + DigestMD5_Quote(Target) +
                  ", algorithm=" + Algorithm + ", response=\"" + Response + "\"";
  if (!Qop.empty()) T += ", qop=" + Qop + ", nc=00000001, cnonce=\"" + CNonce + "\"";
  if (!Opaque.empty()) T += ", opaque=" + DigestMD5_Quote(Opaque);
  return T;
}

/// The state of one download across its repeats.
struct TDownload {
  // Replaced by the new location when a redirect is followed.
  std::string URL;
  // Empty until the caller or the first Attempt fills it, then kept for later requests. The proxy
  // login dialog rewrites it with the new credentials.
  std::string ProxyText;
  // Further lines are appended directly to this text, so each line in it must end with CR LF.
  std::string Header;
  // When set, the response's header block is put in front of the delivered body.
  bool Headers = false;
  std::string MethodName;
  std::string Body;
  bool StringResult = false;
  // Forbids the second sending after a connection was lost without an answer.
  bool DoNotRetry = false;
  /// The whole download ends by this tick count.
  uint64_t Deadline = 0;
  // Set to null after the first request, so later responses do not overwrite the caller's text.
  AnsiString* ReturnHeader = nullptr;
  // Not null while Attempt runs: DownloadURLFile supplies a local variable when the caller passes
  // none.
  int* Error = nullptr;
  // URL credentials and the origin they belong to, carried over redirects
  // on that origin; sent only in answer to a challenge.
  bool HasCredentials = false;
  std::string User, Password, CredentialOrigin;
  /// The scheme of the answer sent to the last challenge ("" none yet).
  std::string AuthSent;
};

/// Connects or reuses the connection for U (through P when used). False
/// (socket closed) when no connection or TLS session could be made.
bool CheckConnection(TDownloadURLInfo& Info, const TURL& U, const TProxy& P, uint64_t Deadline) {
  const int Timeout = std::max(1, LeftMs(Deadline));
  // HTTPS through a proxy needs a tunnel made with CONNECT. Plain HTTP sends the proxy the full
  // URL instead.
  const bool Tunnel = P.Use && U.TLS;
  std::string Text = P.Use ? P.HostPort : U.Server;
  // Info.Host changes only where the connection goes. The Host header and the name used for TLS
  // still come from the URL.
  if (!P.Use && !Info.Host.empty()) Text = Info.Host;
  std::string Addr, Host;
  uint16_t Port = 0;
  SocketsUnit::GetAddressPortInfo(Text, P.Use ? 80 : U.DefaultPort(), Addr, Host, Port);
  // The identity of the connection, compared for reuse. With Host "box", an empty Addr, port 443
  // and TLS it reads "box,:443;1".
  std::string ID = Host + "," + Addr + ":" + std::to_string(Port) + ";" + (U.TLS ? "1" : "0");
  // A tunnel ends at one server, although the proxy's address is the same for all. Without the
  // origin in the ID, a request for another server would go down the old tunnel.
  if (Tunnel) ID += ">" + U.Origin();
  if (IsConnected(Info)) {
    if (Info.ServerID == ID) return true;
    Info.Socket->Close();
  }
  // Stays empty until all steps have succeeded, so a connection that failed halfway cannot pass
  // for a reusable one.
  Info.ServerID.clear();
  if (!Info.Socket) Info.Socket = std::make_unique<TCustomWinSocket>();
  Info.Socket->SetTimeout(Timeout);
  // Either the name or the address is passed, not both; any result but 0 is a failure.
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
    // The terms depend on their order: the end mark may be looked up because ReadHead has
    // succeeded. The last term refuses bytes behind the header, since the server has nothing to
    // say before the TLS handshake and bytes already read here would be missing from it.
    if (!SocketsUnit::SendBuffer(Info.Socket.get(), Req.data(), static_cast<int32_t>(Req.size()), 0) ||
        !ReadHead(Info.Socket.get(), Resp, Deadline, Err) ||
        !ParseResponseHead(Resp.substr(0, Resp.find("\r\n\r\n") + 4), Head) || Head.Code != 200 ||
        Resp.size() != Resp.find("\r\n\r\n") + 4) {
      // Leaves the proxy's status, such as 407, readable for the caller, who otherwise sees just a
      // failed connection.
      Info.ResponseCode = Head.Code;
      Info.Socket->Close();
      return false;
    }
  }
  if (U.TLS) {
    // The context is made once and serves later connections of this Info. A client certificate or
    // CA setting changed afterwards has no effect until FreeDownloadURLInfo has run.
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
    // The name is that of the target server, also through a tunnel, and comes without the brackets
    // of HostText. The time left is computed anew because connecting has used up part of it.
    if (Info.Socket->ConnectSSL(Info.ctx_client, nullptr, U.HostOrAddr(),
                                static_cast<uint32_t>(std::max(1, LeftMs(Deadline)))) <= 0) {
      Info.Socket->Close();
      return false;
    }
  }
  Info.ServerID = ID;
  return true;
}

// oDone stands for success and failure alike; Info.OK tells them apart.
enum TOutcome { oDone, oRepeat };

/// Drops the request body and the caller's header lines that describe it
/// (the request goes on as GET).
void DropBody(TDownload& D) {
  D.Body.clear();
  // These lines would announce a body that is no longer sent, and the server would wait for it.
  // Attempt adds its own length line just for a non-empty body.
  for (const char* Name : {"Content-Length:", "Content-Type:", "Transfer-Encoding:", "Content-Encoding:"})
    D.Header = RemoveHeaderLines(D.Header, Name);
}

/// One request of a download. Returns oRepeat with D updated for the next
/// request, or oDone with Result set (empty on failure).
TOutcome Attempt(TDownloadURLInfo& Info, TDownload& D, AnsiString& Result) {
  int& Err = *D.Error;
  // Result and OK are reset first, so that each early return below counts as a failure.
  Result.clear();
  Info.OK = false;
  if (HasControlBytes(D.URL)) {
    // A line break in a URL would write lines of its own into the request.
    Err = HTTPErrorBadURL;
    return oDone;
  }
  // The order is the caller's text, then the shared setting, then the environment. The outcome
  // stays in D, so repeats use the same proxy, also when a redirect changes the scheme.
  if (D.ProxyText.empty()) {
    {
      // The lock is held just for the copy, which keeps DoneHTTPUnit from clearing the text in the
      // middle of it.
      std::lock_guard G(HTTPUnitProxyLock);
      D.ProxyText = HTTPUnitUseProxy;
    }
    if (D.ProxyText.empty()) D.ProxyText = GetLocalProxy(StartsWithNoCase(D.URL, "https://"));
  }
  const TURL U = ParseURL(D.URL);
  const TProxy P = ParseProxy(D.ProxyText);
  const bool PlainProxy = P.Use && !U.TLS;
  if (HasControlBytes(U.Server) || HasControlBytes(U.User) || HasControlBytes(U.Password) ||
      HasControlBytes(P.HostPort) || HasControlBytes(P.User) || HasControlBytes(P.Password)) {
    Err = HTTPErrorBadURL;  // also such bytes written as %0D%0A in a host or a login
    return oDone;
  }

  // The URL's credentials, or those carried over from a redirect on their origin.
  if (U.HasCredentials) {
    // Credentials written in the current URL replace those carried over from an earlier one.
    D.HasCredentials = true;
    D.User = U.User;
    D.Password = U.Password;
    D.CredentialOrigin = U.Origin();
  } else if (D.HasCredentials && D.CredentialOrigin != U.Origin()) {
    // The request has left the origin the credentials belong to, so they are forgotten and do not
    // come back on a later redirect to it.
    D.HasCredentials = false;
    D.User.clear();
    D.Password.clear();
  }

  // A proxy without a tunnel needs the full URL in the request line. U.Server has lost its
  // credentials in ParseURL, so they do not show up here.
  const std::string Target = PlainProxy ? "http://" + U.Server + U.Target : U.Target;
  Info.URI = Target;

  // This has to be tested first, because CheckConnection raises a used-up time to 1 ms and would
  // still try.
  if (LeftMs(D.Deadline) <= 0) {
    Err = HTTPErrorTimeout;
    return oDone;
  }
  if (!CheckConnection(Info, U, P, D.Deadline)) {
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
    // The port is named just when it differs from the scheme's default.
    if (U.Port != U.DefaultPort()) Host += ":" + std::to_string(U.Port);
  }

  std::string Header = D.Header;
  // Cookies from an earlier response go back only to the origin that set them.
  if (!Info.Cookie.empty() && Info.CookieOrigin == U.Origin()) Header += "Cookie: " + Info.Cookie + "\r\n";
  // URL credentials go out only in answer to a challenge (see below).
  if (PlainProxy && P.HasCredentials)
    Header += "Proxy-Authorization: " + BasicCredentials(P.User, P.Password) + "\r\n";
  // Length or transfer lines given by the caller take precedence; a second length line would
  // contradict them.
  if (!D.Body.empty() && !HasHeaderLine(Header, "Content-Length: ") &&
      !HasHeaderLine(Header, "Transfer-Encoding: "))
    Header += "Content-Length: " + std::to_string(D.Body.size()) + "\r\n";
  std::string Request = D.MethodName + " " + Target + " HTTP/1.1\r\n";
  if (!HasHeaderLine(Header, "Host: ")) Request += "Host: " + Host + "\r\n";
  Request += Header + "\r\n";
  // The injected text lands directly behind the request line, before Host. It must bring its own
  // CR LF at the end of each line.
  if (!Info.HTTPHeaderInject.empty()) Request.insert(Request.find('\n') + 1, Info.HTTPHeaderInject);
  // Copied before the body is appended, so the kept text holds the header alone.
  if (Info.Flags & DUI_KeepRequestHeader) Info.RequestHeader = Request;
  Request += D.Body;

  std::string Resp;
  auto Exchange = [&] {
    Err = 0;
    Resp.clear();
    // The result is not tested here; what ReadHead receives decides how the exchange went.
    SocketsUnit::SendBuffer(Info.Socket.get(), Request.data(), static_cast<int32_t>(Request.size()), 0);
    ReadHead(Info.Socket.get(), Resp, D.Deadline, Err);
  };
  Exchange();
  // Requires that not a single byte came back. Once part of an answer has arrived, the server has
  // begun to act on the request and it is not sent again.
  if (Resp.empty() && !IsConnected(Info) && !D.DoNotRetry && Err != HTTPErrorTimeout) {
    // A kept connection the server had dropped: once more on a new one.
    CloseSocket(Info);
    if (!CheckConnection(Info, U, P, D.Deadline)) {
      Err = HTTPErrorNoConnection;
      return oDone;
    }
    Exchange();
  }
  size_t End = Resp.find("\r\n\r\n");
  THTTPResponseHead Head;
  std::string Block, Start;
  bool HeadOk = false;
  // Interim answers (100 Continue, 102, 103) come before the real one.
  for (int Interim = 0;; ++Interim) {
    if (End == std::string::npos) {
      // Keeps the reason that ReadHead has given and fills one in if there is none.
      if (Err == 0) Err = Resp.size() > HTTPMaxHeaderSize ? HTTPErrorBadResponse : HTTPErrorClosed;
      CloseSocket(Info);
      return oDone;
    }
    // Block includes the blank line, which is the 4; Start is what has already arrived of the body
    // or, after an interim answer, of the next header.
    Block = Resp.substr(0, End + 4);
    Start = Resp.substr(End + 4);
    HeadOk = ParseResponseHead(Block, Head);
    // 101 counts as a final answer although it lies in the interim range.
    if (!HeadOk || Head.Code < 100 || Head.Code >= 200 || Head.Code == 101) break;
    // Bounds the loop against a server that keeps sending interim answers; the last one is then
    // treated as a bad response.
    if (Interim >= HTTPMaxInterimResponses) {
      HeadOk = false;
      break;
    }
    // What followed the interim header becomes the new input. ReadHead returns at once if it
    // already holds a complete header, as when 100 and 200 arrive in one read.
    Resp = Start;
    ReadHead(Info.Socket.get(), Resp, D.Deadline, Err);
    End = Resp.find("\r\n\r\n");
  }
  Info.ResponseCode = Head.Code;
  if (Info.Flags & DUI_KeepResponseHeader) Info.ResponseHeader = Block;
  if (D.ReturnHeader) *D.ReturnHeader = Block;
  if (!HeadOk) {
    Err = HTTPErrorBadResponse;
    CloseSocket(Info);
    return oDone;
  }

  // The cookies of this response replace the kept ones; they are not merged, and a response
  // without any clears them.
  Info.Cookie = CollectCookies(Block);
  Info.CookieOrigin = Info.Cookie.empty() ? std::string() : U.Origin();

  // These answers have no body whatever their header lines say.
  const bool NoBody = EqualsNoCase(D.MethodName, "HEAD") || (Head.Code >= 100 && Head.Code < 200) ||
                      Head.Code == 204 || Head.Code == 304;
  // HTTP/1.0 closes unless told to keep alive, while later versions keep the connection unless
  // told to close.
  const bool CloseAfter = Head.ConnectionClose || (Head.HTTP10 && !Head.ConnectionKeepAlive);
  // Reads off the body of an answer that is not delivered, so that the
  // connection can carry the next request; closes it when that cannot be.
  auto Drain = [&] {
    // The connection is closed without reading when it ends anyway or when the body has no other
    // end than the closing. ReadBody gives up beyond HTTPMaxDrainSize, and then closing is the way
    // out too.
    if (CloseAfter || (!Head.Chunked && Head.ContentLength < 0 && !NoBody) ||
        ReadBody(Info, Head, NoBody, Start, D.Deadline, HTTPMaxDrainSize, [](std::string_view) { return true; }) !=
            brComplete)
      CloseSocket(Info);
  };

  if (Head.Code >= 200 && Head.Code < 300) {
    std::string FinalName, PartName;
    std::FILE* F = nullptr;
    if (!D.StringResult) {
      FinalName = TempFileName(DownloadCount.load());
      PartName = FinalName + ".part";
      // The "x" makes the opening fail if the file exists, so another download's file is not
      // overwritten. Writing goes to the ".part" name, so the final name does not show an
      // incomplete file.
      F = std::fopen(PartName.c_str(), "wbx");
      if (!F) {
        CloseSocket(Info);
        return oDone;
      }
    }
    Info.OK = true;
    std::string Body;
    const TSink Sink = [&](std::string_view Piece) {
      // A short write, as on a full disk, returns false and makes ReadBody stop and close the
      // connection.
      if (F) return std::fwrite(Piece.data(), 1, Piece.size(), F) == Piece.size();
      Body.append(Piece);
      return true;
    };
    // The header block goes through the same Sink ahead of the body. DownloadURLXML relies on this
    // to find the charset.
    bool Ok = !D.Headers || Sink(Block);
    const TBodyResult R = Ok ? ReadBody(Info, Head, NoBody, Start, D.Deadline, HTTPMaxBodySize, Sink) : brFailed;
    Ok = Ok && R == brComplete;
    if (R == brBadResponse) Err = HTTPErrorBadResponse;
    if (R == brTimeout) Err = HTTPErrorTimeout;
    if (F) {
      // Closing writes out what is still buffered and can fail, so its result counts. It stands
      // left of && because the file must be closed even when Ok is already false.
      Ok = std::fclose(F) == 0 && Ok;
      // The rename makes the finished file visible; if any step failed, the partial file is
      // removed instead.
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

  // Other redirect codes, such as 307 and 308, are not followed and end as a failure with their
  // code in Info.ResponseCode.
  if (Head.Code == 301 || Head.Code == 302 || Head.Code == 303) {
    std::string Location = MimeUnit::GetHTTPParam(Block, "Location: ");
    Drain();
    if (Location.empty() || HasControlBytes(Location)) return oDone;
    // A location without a scheme is resolved against the current target. From "/a/b?x", a
    // location of "c" gives the path "/a/c"; its first slash is cut off because the next line adds
    // one.
    if (Location.find("://") == std::string::npos) {
      std::string Path = ExpandURL(U.Target, Location);
      if (!Path.empty() && Path[0] == '/') Path.erase(0, 1);
      Location = U.Scheme() + "://" + U.HostText() + ":" + std::to_string(U.Port) + "/" + Path;
    }
    // Only HTTP and HTTPS are followed.
    if (!StartsWithNoCase(Location, "http://") && !StartsWithNoCase(Location, "https://")) return oDone;
    // As browsers do: a POST (and with 303 any method but HEAD) goes on as
    // GET without its body.
    if ((Head.Code == 303 && !EqualsNoCase(D.MethodName, "HEAD")) || EqualsNoCase(D.MethodName, "POST")) {
      D.MethodName = "GET";
      DropBody(D);
    }
    if (ParseURL(Location).Origin() != U.Origin()) {
      // The caller's cookies, credentials and body belong to this origin only.
      D.Header = RemoveHeaderLines(RemoveHeaderLines(D.Header, "Cookie:"), "Authorization:");
      DropBody(D);
      // A new origin starts afresh, so its first challenge may be answered.
      D.AuthSent.clear();
    }
    D.URL = Location;
    return oRepeat;
  }

  // Handles a proxy login for plain HTTP alone, since through a tunnel a 407 already ends in
  // CheckConnection. The dialog needs a graphical program.
  if (Head.Code == 407 && PlainProxy && HTTPUnitIsGUI.load() &&
      EqualsNoCase(FirstWord(MimeUnit::GetHTTPParam(Block, "Proxy-Authenticate: ")), "Basic")) {
    Drain();
    LogonDlgUnit::TLogonDlg Dlg;
    Dlg.SetUserName(rtl::UTF8Decode(P.User));
    Dlg.SetPassword(rtl::UTF8Decode(P.Password));
    if (!Dlg.Execute()) return oDone;
    // The new login is put into the proxy text, which the next Attempt parses again. Wrong entries
    // bring the dialog back until it is cancelled or the request limit is reached.
    D.ProxyText = rtl::UTF8Encode(Dlg.UserName()) + ":" + rtl::UTF8Encode(Dlg.Password()) + "@" + P.HostPort;
    return oRepeat;
  }

  if (Head.Code == 401 && D.HasCredentials && !D.User.empty() && D.CredentialOrigin == U.Origin()) {
    // The strongest challenge this client answers; each scheme once (a
    // Digest again when the server says its nonce was stale).
    std::string Best;
    int Strength = 0;
    for (const std::string& C : Challenges(Block)) {
      const int S = ChallengeStrength(C);
      // Being strictly greater, the first of several equally strong challenges wins, and one of
      // strength 0 is not chosen.
      if (S > Strength) {
        Strength = S;
        Best = C;
      }
    }
    const bool Digest = Strength >= 2;
    const bool Stale = Digest && EqualsNoCase(AuthSchemeUnit::DigestMD5_GetValue("stale", Best), "true");
    std::string Answer;
    // Basic is tried just while nothing has been sent yet. A second 401 thus ends the download,
    // and a refused Digest answer is not followed by Basic.
    if (Strength == 1 && D.AuthSent.empty())
      Answer = BasicCredentials(D.User, D.Password);
    else if (Digest && !D.Password.empty() && (D.AuthSent != "Digest" || Stale))
      Answer = DigestAnswer(Best, D.MethodName, U.Target, D.Body, D.User, D.Password);
    if (!Answer.empty()) {
      Drain();
      // The answer replaces an earlier or caller-given Authorization line. It stays in D.Header,
      // so redirects within the origin send it as well.
      D.Header = RemoveHeaderLines(D.Header, "Authorization:") + "Authorization: " + Answer + "\r\n";
      D.AuthSent = Digest ? "Digest" : "Basic";
      return oRepeat;
    }
  }
  // The remaining codes end here with an empty result and no error number; the caller has to look
  // at Info.ResponseCode.
  Drain();
  return oDone;
}

}  // namespace

// ---- The info ------------------------------------------------------------------------

TDownloadURLInfo::TDownloadURLInfo() = default;
// Closes the connection of an Info that goes out of scope, so callers need no explicit call.
TDownloadURLInfo::~TDownloadURLInfo() { FreeDownloadURLInfo(*this); }

// May be called repeatedly, as each released pointer is set to null. The socket goes first because
// its TLS session was made from the context. Info remains usable: CheckConnection makes both anew,
// and the cookies are kept.
void FreeDownloadURLInfo(TDownloadURLInfo& Info) {
  if (Info.Socket) {
    Info.Socket->Close();
    Info.Socket.reset();
  }
  if (Info.ctx_client) {
    // The pointer to the library function may be null, so it is tested before the call.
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
    // Without an Info from the caller the connection lives for this call alone and is closed on
    // return.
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
    // Method carries the body behind its first line break: "POST\na=1" gives the method "POST" and
    // the body "a=1". Later line breaks belong to the body.
    const size_t LF = Method.find('\n');
    D.MethodName = rtl::Trim(Method.substr(0, LF));
    if (LF != std::string_view::npos) D.Body = Method.substr(LF + 1);
    if (D.MethodName.empty()) D.MethodName = "GET";
    D.StringResult = StringResult;
    D.DoNotRetry = DoNotRetry;
    // Set once, before the loop, so redirects and logins share the time instead of each getting a
    // fresh allowance.
    D.Deadline = rtl::GetTickCount64() + static_cast<uint64_t>(Timeout > 0 ? Timeout : HTTPUnitTimeout.load());
    D.ReturnHeader = pReturnHeader;
    D.Error = pError;
    AnsiString Result;
    for (;;) {
      // Count comes from the caller as the number of requests already spent. Starting at 0, the
      // loop makes at most HTTPMaxRequests requests and then returns an empty text.
      ++Count;
      ++DownloadCount;
      if (Attempt(*Info, D, Result) == oDone) return Result;
      // Only the first response's header goes to the caller's variable.
      D.ReturnHeader = nullptr;
      if (Count >= HTTPMaxRequests) return {};
    }
  } catch (...) {
    // No exception leaves this function; a failure of that kind shows as an empty result.
    return {};
  }
}

bool DownloadURLContent(std::string_view FURL, bool Headers, std::string_view Method, AnsiString& Result,
                        std::string_view HTTPHeader, int Count, std::string_view Proxy, TDownloadURLInfo* PInfo,
                        bool StringResult, int* pError, bool DoNotRetry, int Timeout) {
  Result.clear();
  TDownloadURLInfo Private;
  // An Info is needed in any case, because its OK flag tells an empty but successful answer from a
  // failure.
  TDownloadURLInfo* Info = PInfo ? PInfo : &Private;
  const AnsiString R = DownloadURLFile(FURL, Headers, Method, HTTPHeader, Count, Proxy, Info, StringResult, pError,
                                       DoNotRetry, Timeout, nullptr);
  if (!Info->OK) return false;
  if (StringResult) {
    Result = R;
    return true;
  }
  bool Error = false;
  // In file mode R is the name of the temporary file, and its content becomes the result.
  Result = SystemUnit::LoadFileToString(R, true, false, false, &Error);
  if (Error) {
    // After a failed load the file is removed here and no partial content is passed on.
    std::remove(R.c_str());
    Result.clear();
    return false;
  }
  return true;
}

AnsiString DownloadURLXML(std::string_view FURL, std::string_view Method, std::string_view HTTPHeader, int Count,
                          std::string_view Proxy, TDownloadURLInfo* PInfo, bool StringResult) {
  AnsiString Content;
  // Headers is set to true here, so Content starts with the header block that is split off below.
  if (!DownloadURLContent(FURL, true, Method, Content, HTTPHeader, Count, Proxy, PInfo, StringResult)) return {};
  const size_t End = Content.find("\r\n\r\n");
  const std::string Block = End == std::string::npos ? std::string() : Content.substr(0, End + 4);
  std::string Body = End == std::string::npos ? Content : Content.substr(End + 4);
  const std::string Charset =
      MimeUnit::GetHeaderItemItem("charset", MimeUnit::GetHTTPParam(Block, "Content-Type: "));
  // Without a charset in the Content-Type line the body is kept as it is.
  if (!Charset.empty()) Body = MimeUnit::CharsetTextToUTF8(Charset, Body);
  return rtl::Trim(Body);
}

// ---- Pieces ------------------------------------------------------------------------------

bool ReceiveBuffer(TCustomWinSocket* ClientSocket, TRecBuf RecBuf, bool /*SSL*/, AnsiString& Result, int Timeout,
                   int* pErr) {
  Result.clear();
  if (!ClientSocket) return false;
  // Unlike the deadline of ReadHead, this time applies to each wait, so slowly arriving data can
  // take longer in all.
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
    // In this mode one successful read is enough and its bytes are returned; the caller has to
    // call again for more.
    if (RecBuf == rbSocketClosure) break;
    // Searching starts three bytes before the new data, as the end mark may be split between two
    // reads.
    if (Result.find("\r\n\r\n", Before >= 3 ? Before - 3 : 0) != std::string::npos) break;
    if (Result.size() > HTTPMaxHeaderSize) {
      if (pErr) *pErr = HTTPErrorBadResponse;
      ClientSocket->Close();
      break;
    }
  }
  // True when any bytes arrived, even if an error ended the reading. pErr is written on errors
  // alone, so the caller should set it to 0 beforehand.
  return !Result.empty();
}

AnsiString ExpandURL(std::string_view BasePath, std::string_view RelativePath) {
  // Queries are split off on both sides so that slashes and dots in them are not treated as path
  // parts.
  std::string_view Base = BasePath.substr(0, BasePath.find('?'));
  const size_t LastSlash = Base.rfind('/');
  // Keeps the folder part with its slash: "/a/b" gives "/a/". With "../c" the joined path is
  // "/a/../c", which ExpandRelativePath then resolves.
  Base = LastSlash == std::string_view::npos ? std::string_view() : Base.substr(0, LastSlash + 1);
  const size_t Q = RelativePath.find('?');
  const std::string_view RelPath = RelativePath.substr(0, Q);
  const std::string Joined =
      !RelPath.empty() && RelPath[0] == '/' ? std::string(RelPath) : std::string(Base) + std::string(RelPath);
  std::string Result = MimeUnit::ExpandRelativePath(Joined);
  if (Q != std::string_view::npos) Result += "?" + std::string(RelativePath.substr(Q + 1));
  return Result;
}

// The lower-case variable goes before the upper-case one, and HTTPS falls back to the HTTP
// variables. A variable that is set but empty counts as not set.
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
  // The search starts at the "@", so a slash in the password does not cut the text:
  // "u:p/q@box:3128/" becomes "u:p/q@box:3128".
  const size_t Slash = T.find('/', At == std::string::npos ? 0 : At);
  if (Slash != std::string::npos) T.erase(Slash);
  return T;
}

// ---- Response parser -----------------------------------------------------------------------

bool ParseResponseHead(std::string_view Block, THTTPResponseHead& Head) {
  // Starts from defaults, so nothing of an earlier response remains. On a false return some fields
  // may already be set; Attempt still reads the code then.
  Head = THTTPResponseHead();
  if (Block.size() > HTTPMaxHeaderSize) return false;
  int Lines = 0;
  for (char C : Block)
    if (C == '\n' && ++Lines > HTTPMaxHeaderLines + 1) return false;  // the blank line is not counted
  const std::string_view First = Block.substr(0, Block.find('\n'));
  if (!StartsWithNoCase(First, "HTTP/")) return false;
  Head.HTTP10 = StartsWithNoCase(First, "HTTP/1.0");
  const std::string Code = StringUnit::StrIndex(rtl::Trim(First), 1, ' ');
  // Exactly three digits are demanded, which also means that stoi below cannot throw.
  if (Code.size() != 3 || !std::isdigit(static_cast<unsigned char>(Code[0])) ||
      !std::isdigit(static_cast<unsigned char>(Code[1])) || !std::isdigit(static_cast<unsigned char>(Code[2])))
    return false;
  Head.Code = std::stoi(Code);
  Head.Chunked = EqualsNoCase(MimeUnit::GetHTTPParam(Block, "Transfer-Encoding: "), "chunked");
  // Every "Content-Length" line (and every item of a list in one) must give
  // the same number: two different lengths leave the body's end open to
  // whoever reads it the other way.
  if (!Head.Chunked) {
    // Skipped for chunked answers, whose end is given by the chunks.
    size_t Pos = 0;
    while (Pos < Block.size()) {
      const size_t LF = Block.find('\n', Pos);
      const std::string_view Line = Block.substr(Pos, LF == std::string_view::npos ? std::string_view::npos : LF - Pos);
      Pos = LF == std::string_view::npos ? Block.size() : LF + 1;
      if (!StartsWithNoCase(Line, "Content-Length:")) continue;
      const std::string List = rtl::Trim(Line.substr(15));
      // "5, 5" is accepted as 5 and "5, 6" is refused. Because of <= the text behind a trailing
      // comma is examined too, so "5," fails as an empty item.
      for (size_t From = 0; From <= List.size();) {
        size_t Comma = List.find(',', From);
        if (Comma == std::string::npos) Comma = List.size();
        const std::string Item = rtl::Trim(std::string_view(List).substr(From, Comma - From));
        From = Comma + 1;
        if (Item.empty()) return false;
        int64_t V = 0;
        for (char C : Item) {
          // Digits alone are accepted, so a sign or a blank inside the number makes the header
          // invalid.
          if (C < '0' || C > '9') return false;
          V = V * 10 + (C - '0');
          // Tested after each digit, so a long row of digits is refused before V can overflow.
          if (V > HTTPMaxBodySize) return false;
        }
        // A negative value means that no length has been seen yet.
        if (Head.ContentLength >= 0 && Head.ContentLength != V) return false;
        Head.ContentLength = V;
      }
    }
  }
  const std::string Connection = MimeUnit::GetHTTPParam(Block, "Connection: ");
  // If the line says neither, both flags stay false and the HTTP version decides.
  Head.ConnectionClose = EqualsNoCase(Connection, "close");
  Head.ConnectionKeepAlive = EqualsNoCase(Connection, "keep-alive");
  return true;
}

// Builds the value of a Cookie line from name and value alone, dropping attributes: "a=1; Path=/"
// and "b=2" give "a=1; b=2; ". The trailing separator stays.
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

// Data may be cut anywhere, since the state, a partial line and the rest of a chunk carry over to
// the next call. "5", "hello", "0" and an empty line, each ended by CR LF, lead from csSize over
// csData and csDataEnd back to csSize, then to csTrailer and csDone.
bool TChunkedDecoder::Feed(std::string_view Data, std::string& Out) {
  // Stays 0 when the call fails; otherwise it becomes the number of bytes consumed.
  FUsed = 0;
  // An error is final: later calls fail without looking at their data.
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
        // Tested before the line is complete, so a line that never ends cannot fill the memory.
        if (FLine.size() > HTTPMaxChunkLine) return Fail();
        if (LF == std::string_view::npos) {
          i = Data.size();
          break;
        }
        i = LF + 1;
        // Clearing after the move is needed because a moved-from string has no defined content,
        // and the next line is appended to it.
        std::string Line = std::move(FLine);
        FLine.clear();
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        if (FState == csDataEnd) {
          // The data of a chunk must be followed directly by a line break. Anything else means
          // that the announced size was wrong.
          if (!Line.empty()) return Fail();
          FState = csSize;
        } else if (FState == csTrailer) {
          // Trailer lines are read and dropped; the empty one ends the body.
          if (Line.empty()) FState = csDone;
        } else {
          // An extension behind the semicolon is ignored: "1A;x=y" leaves "1A", which is 1 * 16 +
          // 10 = 26.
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
            // Tested after each digit, so V cannot overflow however many digits follow.
            if (V > HTTPMaxChunkSize) return Fail();
          }
          if (V == 0) {
            FState = csTrailer;
          } else {
            // The whole chunk is counted in advance, so a body that would grow too large is
            // refused before the data of that chunk is taken.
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
        // Takes what is at hand but not more than the chunk holds; the rest of a chunk is taken in
        // later calls.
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
  // Bytes behind the end of the body are not counted, as the loop stops at csDone.
  FUsed = i;
  return FState != csError;
}

void DoneHTTPUnit() {
  // Uses the same lock as the copy in Attempt. Downloads that start afterwards without a proxy
  // text go by the environment.
  std::lock_guard G(HTTPUnitProxyLock);
  HTTPUnitUseProxy.clear();
}

}  // namespace HTTPUnit
