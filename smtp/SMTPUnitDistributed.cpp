/*
 * Finds out which of a domain's servers knows an address, by asking them and remembering the
 * answers. CheckDistributedDomainInternal looks in the cache first, then collects the servers and
 * asks them through the Vosper client or, one by one, through CheckRecipientHost. That function
 * drives a TProbe, which keeps one socket, one buffer of unread bytes and one deadline for the
 * whole dialogue, and leaves finding the end of a reply to ParseSMTPReply. No message is sent: the
 * dialogue ends after the check command. Nothing is remembered until InitDistributedAccountCache
 * has run.
 */
#include "smtp/SMTPUnitDistributed.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "Components/Lib/SystemUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/PatternUnit.h"
#include "core/CommandUnit.h"
#include "core/DNSQueryUnit.h"
#include "core/DNSUnit.h"
#include "core/SSLUnit.h"
#include "core/SocketsUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Ticks.h"
#include "smtp/VosperUnit.h"

namespace SMTPUnit {

using StructureUnit::MailServer;
using StructureUnit::TDomainConfig;

TProbeSettings ProbeSettings;
TDistributedAccountCache* DistributedAccountCache = nullptr;

namespace {

std::mutex CacheInstanceLock;
constexpr std::string_view CacheLockSite = "SMTPUnit_10074";
constexpr std::string_view SessionPrefix = "Client session ";

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// The host name this server gives in EHLO and HELO.
std::string HeloName() {
  // The configured name may hold several parts separated by semicolons and the first is used:
  // mail.example.com;mx.example.com gives mail.example.com.
  std::string N = MailServer.Name.Str();
  const std::size_t Semi = N.find(';');
  if (Semi != std::string::npos) N.resize(Semi);
  return rtl::Trim(N);
}

// One dialogue with one server.
class TProbe {
 public:
  TProbe(std::string_view Host) : FHost(Host) {
    // The deadline is fixed here and shared by all replies: with a limit of 30000 ms, a greeting
    // that takes 20000 leaves 10000 for everything after it. A negative setting counts as 0.
    FDeadline = rtl::GetTickCount64() + static_cast<uint64_t>(std::max(0, ProbeSettings.ProbeTimeoutMs.load()));
  }

  bool Open() {
    std::string Addr, Name;
    uint16_t Port = DefaultSMTPPort;
    SocketsUnit::GetAddressPortInfo(FHost, DefaultSMTPPort, Addr, Name, Port);
    FName = Name;
    CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM",
                       std::string(SessionPrefix) + "Connecting to '" + FHost + "'", StructureUnit::ltDebug);
    FSocket.SetTimeout(ProbeSettings.ReadTimeoutMs.load());
    if (FSocket.WinsockOpen(Name, Addr, Port) != 0) {
      const std::string Shown = Addr.empty() || Addr == FHost ? FHost : FHost + " [" + Addr + "]";
      CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM",
                         std::string(SessionPrefix) + "Could not connect to '" + Shown + "'", StructureUnit::ltDebug);
      return false;
    }
    FParty = FSocket.GetRemoteAddress();
    CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", std::string(SessionPrefix) + "Connected",
                       StructureUnit::ltDebug);
    return true;
  }

  void Close() {
    // Fail may have closed the socket already; the test lets Close be called again and logs the
    // disconnection once.
    if (FSocket.Connected()) {
      FSocket.Close();
      CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", std::string(SessionPrefix) + "Disconnected",
                         StructureUnit::ltDebug);
    }
  }

  // Writes a command line; false when not all of it went out.
  bool Send(std::string_view Line) {
    CommandUnit::DoLog(CommandUnit::ltSMTP, FParty, std::string(SessionPrefix) + ">>> " + rtl::TrimRight(std::string(Line)),
                       StructureUnit::ltDebug);
    if (!FSocket.Connected()) return false;
    // A partial write counts as a failure, since the server would go on waiting for the end of the
    // line.
    return FSocket.WriteData(Line.data(), static_cast<int32_t>(Line.size())) == static_cast<int>(Line.size());
  }

  // Reads one reply; its class (2 for "250"), 0 on a time-out, a closed
  // connection or a reply over the limits (the socket is then closed).
  int Response() {
    FReply.clear();
    int Code = 0;
    std::size_t Length = 0;
    char Buf[1024];
    for (;;) {
      // The buffer is parsed before anything is read, because one read can bring more than one
      // reply and the surplus stays in FPending for the next call.
      const TReplyState State = ParseSMTPReply(FPending, Code, Length);
      if (State == TReplyState::Complete) break;
      if (State == TReplyState::TooLong) return Fail("reply over the limits");
      const uint64_t Now = rtl::GetTickCount64();
      if (Now >= FDeadline) return Fail("time-out");
      // Each wait is cut to what is left of the deadline, so a server that sends a byte now and
      // then cannot prolong the dialogue. With 2000 ms left and a read time-out of 10000, the wait
      // is 2000.
      const int Wait = static_cast<int>(std::min<uint64_t>(FDeadline - Now, std::max(0, ProbeSettings.ReadTimeoutMs.load())));
      if (!FSocket.WaitForData(Wait)) return Fail("time-out");
      const int N = FSocket.ReadData(Buf, sizeof Buf);
      if (N <= 0) return Fail("connection closed");
      FPending.append(Buf, static_cast<std::size_t>(N));
    }
    FReply = FPending.substr(0, Length);
    FPending.erase(0, Length);
    CommandUnit::DoLog(CommandUnit::ltSMTP, FParty, std::string(SessionPrefix) + "<<< " + rtl::TrimRight(FReply),
                       StructureUnit::ltDebug);
    return Code / 100;
  }

  bool StartTLS(SSLUnit::nxt_SSL_CTX* ctx) {
    FPending.clear();  // nothing the server sent before the handshake is kept
    const uint64_t Now = rtl::GetTickCount64();
    // A used-up deadline still passes 1, so the limit is never 0; otherwise it is the time left,
    // capped to 32 bits.
    const uint32_t Limit = Now >= FDeadline ? 1 : static_cast<uint32_t>(std::min<uint64_t>(FDeadline - Now, UINT32_MAX));
    if (FSocket.ConnectSSL(ctx, nullptr, SocketsUnit::IsHostName(FName) ? FName : std::string(), Limit) <= 0)
      return false;
    if (ProbeSettings.VerifyTLS.load()) {
      SSLUnit::nxt_SSL* Session = FSocket.SSL();
      if (!Session || !SSLUnit::nxf_SSL_get_verify_result || !SSLUnit::nxf_SSL_get_peer_certificate) return false;
      SSLUnit::nxt_X509* Cert = SSLUnit::nxf_SSL_get_peer_certificate(Session);
      // OpenSSL also reports 0 when the server sent no certificate, so its presence is tested as
      // well. The certificate is a counted reference and has to be freed on both outcomes.
      const bool Verified = Cert && SSLUnit::nxf_SSL_get_verify_result(Session) == 0;
      if (Cert && SSLUnit::nxf_X509_free) SSLUnit::nxf_X509_free(Cert);
      if (!Verified) {
        CommandUnit::DoLog(CommandUnit::ltSMTP, FParty,
                           std::string(SessionPrefix) + "certificate of '" + FHost + "' not verified",
                           StructureUnit::ltDebug);
        return false;
      }
    }
    return true;
  }

  const std::string& Reply() const { return FReply; }

 private:
  // Logs the reason, closes the socket and returns the 0 that Response passes on. Later Send calls
  // then fail on the closed connection, which ends the dialogue in CheckRecipientHost.
  int Fail(std::string_view Why) {
    CommandUnit::DoLog(CommandUnit::ltSMTP, FParty, std::string(SessionPrefix) + "<<< (" + std::string(Why) + ")",
                       StructureUnit::ltDebug);
    Close();
    return 0;
  }

  std::string FHost, FName, FParty;
  SocketsUnit::TCustomWinSocket FSocket;
  std::string FPending, FReply;
  uint64_t FDeadline = 0;
};

std::vector<std::string> SplitServers(std::string_view List) {
  std::vector<std::string> Out;
  std::size_t Pos = 0;
  // Blank items are skipped and do not count towards the limit: a; ;b; gives a and b. Entries
  // beyond the limit are ignored.
  while (Pos <= List.size() && static_cast<int>(Out.size()) < MaxDistributedServers) {
    const std::size_t Semi = List.find(';', Pos);
    std::string Item = rtl::Trim(std::string(List.substr(Pos, Semi == std::string_view::npos ? std::string_view::npos : Semi - Pos)));
    if (!Item.empty()) Out.push_back(std::move(Item));
    if (Semi == std::string_view::npos) break;
    Pos = Semi + 1;
  }
  return Out;
}

}  // namespace

// ---- The reply reader ------------------------------------------------------------------

TReplyState ParseSMTPReply(std::string_view Buffer, int& Code, std::size_t& Length) {
  // Scans from the start on every call, so the caller can append bytes and call again without
  // keeping state. For 250-A CR LF 250 B CR LF the first line ends after 7 bytes and is passed
  // over, the second is final, and Code is 250 and Length 14. Both stay 0 for any other result.
  Code = 0;
  Length = 0;
  std::size_t Pos = 0;
  int Lines = 0;
  while (Pos < Buffer.size()) {
    const std::size_t LF = Buffer.find('\n', Pos);
    if (LF == std::string_view::npos) {
      // An unfinished line is measured as well, so a server that sends no LF cannot make the
      // buffer grow without end.
      if (Buffer.size() - Pos > MaxProbeReplyLine) return TReplyState::TooLong;
      return TReplyState::Incomplete;
    }
    if (LF + 1 - Pos > MaxProbeReplyLine || ++Lines > MaxProbeReplyLines) return TReplyState::TooLong;
    const std::string_view Line = Buffer.substr(Pos, LF + 1 - Pos);
    Pos = LF + 1;
    const bool Digits = Line.size() >= 3 && IsDigit(Line[0]) && IsDigit(Line[1]) && IsDigit(Line[2]);
    // A final line: three digits not followed by "-", ended by CR LF.
    if (Digits && (Line.size() < 4 || Line[3] != '-') && Line.size() >= 2 && Line[Line.size() - 2] == '\r') {
      Code = (Line[0] - '0') * 100 + (Line[1] - '0') * 10 + (Line[2] - '0');
      Length = Pos;
      return TReplyState::Complete;
    }
  }
  return TReplyState::Incomplete;
}

bool SafeCommandText(std::string_view Address) {
  // The length 3 is given because the text holds a NUL, at which a plain literal would end. A CR
  // or LF inside an address would end the command line early and start another one.
  return Address.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// ---- The cache ---------------------------------------------------------------------------

int64_t TDistributedAccountCache::CurrentUnixTime() { return rtl::DateTimeToUnix(rtl::NowUTC()); }

void InitDistributedAccountCache(int32_t ExpiresIn, int32_t MaxItems) {
  std::lock_guard<std::mutex> G(CacheInstanceLock);
  // A second call changes nothing, even with other limits.
  if (DistributedAccountCache) return;
  auto* C = new TDistributedAccountCache();
  C->ExpiresIn = ExpiresIn;
  C->MaxItems = MaxItems;
  DistributedAccountCache = C;
}

void DoneDistributedAccountCache() {
  std::lock_guard<std::mutex> G(CacheInstanceLock);
  if (!DistributedAccountCache) return;
  DistributedAccountCache->ClearAndFree();
  delete DistributedAccountCache;
  DistributedAccountCache = nullptr;
}

// With Get it looks Email up, otherwise it stores ResultDomain for it. An empty domain is a valid
// entry and means the address is known not to exist, unlike the false returned when there is no
// usable entry.
bool ManageCacheDistributedAccount(std::string_view Email, std::string& ResultDomain, bool Get) {
  CommandUnit::TThreadLockGuard G(CommandUnit::tlCache, CacheLockSite);
  TDistributedAccountCache* Cache = DistributedAccountCache;
  if (!Cache) return false;
  const double Now = rtl::Now();
  auto* Entry = dynamic_cast<TDistributedAccountCacheObject*>(Cache->Get(Email));
  if (Get) {
    if (!Entry) return false;
    const int64_t Stamp = SystemUnit::FileDateToUnixTimeSafe(Entry->TimeStamp);
    // Ages are compared in seconds: with ExpiresIn 3600 an entry 3601 seconds old is dropped and
    // one of exactly 3600 is still used. Delete takes it out of the table and the object is freed
    // separately.
    if (Stamp < rtl::DateTimeToUnix(rtl::NowUTC()) - Cache->ExpiresIn) {
      Cache->Delete(Email);
      delete Entry;
      return false;
    }
    ResultDomain = Entry->Domain;
    return true;
  }
  const int32_t Stamp = rtl::DateTimeToFileDate(Now);
  if (Entry) {
    Entry->TimeStamp = Stamp;
  } else {
    Entry = new TDistributedAccountCacheObject(Stamp);
    Cache->Add(Email, Entry);
  }
  Entry->Domain = ResultDomain;
  return true;
}

// ---- Servers ------------------------------------------------------------------------------

void GetDistributedDomainServers(TDomainConfig& Domain, std::string_view DomainStr, std::string& Result) {
  // Three sources are tried in order: the servers set for the domain, its MX hosts as the query
  // lists them, and the address of the domain name itself.
  Result = PatternUnit::ExpandPatternList(DomainUnit::GetDomainTo(Domain), ';');
  if (!rtl::Trim(Result).empty()) return;
  Result.clear();
  DNSQueryUnit::TDNSQueryProperties* P = DNSQueryUnit::GlobalDNSProperties;
  if (P && !DomainStr.empty()) {
    DNSQueryUnit::TDNSQueryCache Q(P->CacheObject, P->UseCache);
    Q.Properties = P;
    if (Q.MXLookup(std::string(DomainStr)) && Q.ResponseCode() == 0)
      for (int i = 0; i < Q.MXRecordCount() && i < MaxDistributedServers; ++i) {
        const std::string Host = Q.GetMXExchange(i);
        if (!Host.empty() && SafeCommandText(Host)) Result += Host + ";";
      }
  }
  if (Result.empty() && !DomainStr.empty()) Result = DNSUnit::GetHostIP(DomainStr);
}

// ---- The probe ----------------------------------------------------------------------------

uint8_t CheckRecipientHost(std::string_view Recipient, std::string_view Host, const TProbeRequest& Request) {
  if (!SafeCommandText(Recipient)) {
    CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", std::string(SessionPrefix) + "address refused (control characters)",
                       StructureUnit::ltDebug);
    return DistributedNotFound;
  }
  // A bad sender or host says nothing about the recipient, so the result is temporary, unlike the
  // final refusal of a recipient that cannot be put on a command line.
  if (!SafeCommandText(Request.Sender) || !SafeCommandText(Host)) return DistributedTemporary;
  try {
    uint8_t Result = DistributedTemporary;
    TProbe P(Host);
    if (!P.Open()) return Result;
    const std::string Helo = HeloName();
    bool Ok = P.Response() == 2;
    // Sent tells whether the last command went out, Ok whether the dialogue may go on; QUIT is
    // therefore sent after a refusal but not after a failed write.
    bool Sent = true;
    if (Ok) {
      bool Esmtp = false;
      if (!MailServer.Config.System.DenyESMTP) {
        Sent = P.Send("EHLO " + Helo + "\r\n");
        Esmtp = Sent && P.Response() == 2;
      }
      if (!Esmtp && Sent) {
        Sent = P.Send("HELO " + Helo + "\r\n");
        Ok = Sent && P.Response() == 2;
      }
      if (Ok && Esmtp && MailServer.Config.Delivery.UseTLSSSL && Request.ctx_client &&
          rtl::UpperCase(P.Reply()).find("STARTTLS") != std::string::npos) {
        Sent = P.Send("STARTTLS\r\n");
        // Once TLS is wanted and offered, a failed handshake ends the probe with a temporary
        // result; it does not go on in plain text.
        Ok = Sent && P.Response() == 2 && P.StartTLS(Request.ctx_client);
        if (Ok) {
          // The SMTP session starts anew after the handshake, so EHLO is repeated. Its class is
          // not checked; only a lost reply ends the probe.
          Sent = P.Send("EHLO " + Helo + "\r\n");
          Ok = Sent && P.Response() != 0;
        }
      }
    }
    if (Ok) {
      Sent = P.Send("MAIL From:" + Request.Sender + "\r\n");
      Ok = Sent && P.Response() == 2;
    }
    if (Ok) {
      std::string Check;
      if (Request.VerifyType == StructureUnit::dvtRCPT)
        Check = "RCPT To: " + std::string(Recipient) + "\r\n";
      else if (Request.VerifyType == StructureUnit::dvtVosper)
        Check = "MAIL From:" + Request.Sender + "\r\n";  // no check command of its own
      else
        Check = "VRFY " + std::string(Recipient) + "\r\n";
      Sent = P.Send(Check);
      const int Class = Sent ? P.Response() : 0;
      // 250 has class 2 and means found, 550 has class 5 and means not found; 451 has class 4 and,
      // like a lost reply, leaves the result temporary.
      if (Class == 2)
        Result = DistributedFound;
      else if (Class == 5)
        Result = DistributedNotFound;
    }
    if (Sent && P.Send("QUIT\r\n")) P.Response();
    P.Close();
    return Result;
  } catch (...) {
    return DistributedTemporary;
  }
}

uint8_t CheckDistributedDomainInternal(std::string_view RemoteHost, std::string_view Sender,
                                       std::string_view Recipient, TDomainConfig& Domain,
                                       std::string_view DomainStr, std::string& ResultHost,
                                       SSLUnit::nxt_SSL_CTX* ctx_client) {
  try {
    if (!SafeCommandText(Recipient)) return DistributedNotFound;
    const std::string Key = [&] {
      std::string K(Recipient);
      // The key has no brackets, so an address written with and without them shares one cache
      // entry; the servers still get Recipient as given.
      if (K.size() >= 2 && K.front() == '<' && K.back() == '>') K = K.substr(1, K.size() - 2);
      return K;
    }();
    std::string Cached;
    if (ManageCacheDistributedAccount(Key, Cached, true)) {
      if (Cached.empty()) return DistributedNotFound;
      ResultHost = Cached;
      return DistributedFound;
    }
    std::string List;
    GetDistributedDomainServers(Domain, DomainStr, List);
    const std::vector<std::string> Servers = SplitServers(List);
    if (Servers.empty()) return DistributedNotFound;
    const bool Distributed = Domain.DomainType == StructureUnit::dtDistributed;
    const bool Backup = Domain.DomainType == StructureUnit::dtBackup;
    const auto VerifyType = Domain.Administrator.VerifyType;

    if ((Distributed || Backup) && VerifyType == StructureUnit::dvtVosper) {
      bool Permanent = false;
      int32_t QResult = 0;
      const std::string Found =
          VosperUnit::TVosperClient::QueryMultiple(List, Recipient, Domain.VosperPassword.Str(), Permanent, QResult);
      if (!Found.empty()) {
        ResultHost = Found;
        std::string Stored = Found;
        ManageCacheDistributedAccount(Key, Stored, false);
        return DistributedFound;
      }
      // Without a definite answer a distributed domain reports a temporary failure, while a backup
      // domain accepts the address and leaves ResultHost as it was.
      if (!Permanent) return Distributed ? DistributedTemporary : DistributedFound;
      std::string Empty;
      ManageCacheDistributedAccount(Key, Empty, false);
      return QResult == VosperUnit::VosperCodeUnknown ? DistributedNotFound : DistributedTemporary;
    }

    // A RemoteHost that is itself one of the servers gets not found at once. Probing it would send
    // the question back to the host that is asking.
    if (VerifyType == StructureUnit::dvtRCPT && !RemoteHost.empty())
      for (const auto& S : Servers) {
        std::string Addr, Name;
        uint16_t Port = 0;
        SocketsUnit::GetAddressPortInfo(S, DefaultSMTPPort, Addr, Name, Port);
        const std::string IP = Addr.empty() ? DNSUnit::GetHostIP(Name) : Addr;
        if (!IP.empty() && IP == RemoteHost) return DistributedNotFound;
      }

    TProbeRequest Request;
    Request.Sender = std::string(Sender);
    Request.VerifyType = VerifyType;
    Request.ctx_client = ctx_client;
    // A server that could not be asked may be the one that knows the address, so it prevents a
    // final no: 550 from one and a time-out from another is temporary, while 550 from both is not
    // found and cached.
    bool Temporary = false;
    for (const auto& S : Servers) {
      const uint8_t R = CheckRecipientHost(Recipient, S, Request);
      if (R == DistributedFound) {
        ResultHost = S;
        std::string Stored = S;
        ManageCacheDistributedAccount(Key, Stored, false);
        return DistributedFound;
      }
      if (R == DistributedTemporary) Temporary = true;
    }
    if (Temporary) return Distributed ? DistributedTemporary : DistributedFound;
    std::string Empty;
    ManageCacheDistributedAccount(Key, Empty, false);
    return DistributedNotFound;
  } catch (...) {
    return DistributedTemporary;
  }
}

}  // namespace SMTPUnit
