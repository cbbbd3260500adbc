/*
 * Asks other servers whether an address exists there and fetches address lists from them, then
 * uses the answers to classify addresses of distributed domains. The existence check sends UDP
 * datagrams to the listed servers together and stops at the first positive reply, while the list
 * query tries one server after another over TLS. Both queries carry a hash of time window, address
 * and password, so the clocks of both ends must roughly agree. The functions for local and remote
 * users sit on top and settle what they can from the domain and local accounts before asking a
 * server.
 */
#include "smtp/VosperUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/Base64.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/MiscUnit.h"
#include "Components/Lib/ZLibStreamUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "core/MD5.h"
#include "core/SSLOther.h"
#include "core/SSLUnit.h"
#include "core/SSLUseUnit.h"
#include "core/SocketsUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Ticks.h"
#include "smtp/SMTPUnitDistributed.h"

namespace VosperUnit {

using StructureUnit::MailServer;
using StructureUnit::TDomainConfig;

TVosperSettings VosperSettings;

namespace {

// One flag for the whole process, not one for each server or query; it gates the credentials error
// in QueryMultiple.
MiscUnit::TCSBoolean CredentialsLogged;

bool Logging() { return MailServer.VosperLogging != StructureUnit::ltNo; }

void Log(std::string_view Who, std::string_view Line, StructureUnit::TLoggingType Level = StructureUnit::ltDebug) {
  // Only the output is suppressed here: callers have already formatted Line, which is why
  // QueryMultiple tests Logging() itself before building its summary.
  if (Logging()) CommandUnit::DoLog(CommandUnit::ltVosper, Who, Line, Level);
}

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

std::string BareAddress(std::string_view Mailbox) { return MimeUnit::ValidateEmail(Mailbox, true); }

// The words of a reply: the first, and the second (up to the next space).
std::string_view Word(std::string_view S, std::size_t Index, std::size_t* After = nullptr) {
  // Each single space ends a word, so two in a row enclose an empty one. For "u@d 250 xyz" and
  // Index 1 the result is "250" and After becomes 8, the offset of "xyz".
  std::size_t Pos = 0;
  for (std::size_t i = 0;; ++i) {
    const std::size_t Space = S.find(' ', Pos);
    const std::size_t End = Space == std::string_view::npos ? S.size() : Space;
    if (i == Index) {
      if (After) *After = Space == std::string_view::npos ? S.size() : Space + 1;
      return S.substr(Pos, End - Pos);
    }
    // With too few words the result is empty and After keeps the caller's value.
    if (Space == std::string_view::npos) return {};
    Pos = Space + 1;
  }
}

int32_t CodeOf(std::string_view W) {
  int64_t N = 0;
  // Nine digits at most keep the value within 32 bits. Malformed text gives 0, the same as a
  // written "0".
  if (W.empty() || W.size() > 9) return 0;
  for (char C : W) {
    if (C < '0' || C > '9') return 0;
    N = N * 10 + (C - '0');
  }
  return static_cast<int32_t>(N);
}

std::string MaskDext(const std::string& Query) {
  const std::size_t At = Query.find("dext=");
  if (At == std::string::npos) return Query;
  std::size_t End = Query.find(' ', At);
  if (End == std::string::npos) End = Query.size();
  // Keeps the hash out of the log: "u@d dext=ab12 getgal=1" becomes "u@d dext=*** getgal=1".
  return Query.substr(0, At + 5) + "***" + Query.substr(End);
}

std::vector<std::string> SplitServers(std::string_view List) {
  std::vector<std::string> Out;
  std::size_t Pos = 0;
  while (Pos <= List.size() && static_cast<int>(Out.size()) < MaxVosperServers) {
    const std::size_t Semi = List.find(';', Pos);
    std::string Item =
        rtl::Trim(List.substr(Pos, Semi == std::string_view::npos ? std::string_view::npos : Semi - Pos));
    // Blank items are dropped and do not use up the limit: "a; ;b" gives "a" and "b".
    if (!Item.empty()) Out.push_back(std::move(Item));
    if (Semi == std::string_view::npos) break;
    Pos = Semi + 1;
  }
  return Out;
}

// A server entry resolved to an address text and a port.
struct TServer {
  std::string Entry, Host, Address;
  uint16_t Port = 0;
  bool Answered = false;
};

TServer Resolve(const std::string& Entry, uint16_t DefaultPort) {
  TServer S;
  S.Entry = Entry;
  SocketsUnit::GetAddressPortInfo(Entry, DefaultPort, S.Address, S.Host, S.Port);
  // A name is looked up only when the entry did not yield an address. If that fails too, Address
  // stays empty, and callers have to cope with such a server.
  if (S.Address.empty() && !S.Host.empty()) {
    const uint32_t A = SocketsUnit::LookupName(S.Host, false);
    if (A != 0) {
      // The bytes are printed in memory order, which is the written order of an IPv4 address in
      // network byte order, whatever the host's own byte order.
      const auto* B = reinterpret_cast<const uint8_t*>(&A);
      S.Address = std::to_string(B[0]) + "." + std::to_string(B[1]) + "." + std::to_string(B[2]) + "." +
                  std::to_string(B[3]);
    }
  }
  return S;
}

std::string DomainOf(std::string_view Email) {
  const std::size_t At = Email.rfind('@');
  // The last "@" separates the domain, so a quoted local part may contain one. Lower case lets
  // callers compare domains directly.
  return At == std::string_view::npos ? std::string() : rtl::LowerCase(Email.substr(At + 1));
}

bool ReadDomain(std::string_view DomainStr, TDomainConfig& D) {
  // Cleared before the lookup, so D holds no leftover stack data even when the result is false.
  std::memset(static_cast<void*>(&D), 0, sizeof D);
  return !DomainStr.empty() && DomainUnit::GetDomain(DomainStr, D);
}

}  // namespace

// ---- Wire formats -----------------------------------------------------------------------

int64_t GetVosperDefaultIntSalt(int64_t UnixTime) {
  // Rounds down on both sides of zero. Plain division truncates towards zero, which would put the
  // seconds just before and just after 0 into the same window; here -1 falls into window -1 and 0
  // into window 0.
  return UnixTime >= 0 ? UnixTime / DextWindowSeconds : -((-UnixTime + DextWindowSeconds - 1) / DextWindowSeconds);
}

std::string VosperSecurityHash(int64_t Salt, std::string_view Address, std::string_view Password) {
  // The parts are joined without separators, so both ends must use the same order and exactly the
  // same spelling of the address. Lower case matters because VosperDextValid compares the text
  // exactly.
  return rtl::LowerCase(MD5Unit::SHA1Digest(std::to_string(Salt) + std::string(Address) + std::string(Password), true));
}

bool VosperDextValid(std::string_view Dext, std::string_view Address, std::string_view Password, int64_t UnixTime) {
  const int64_t Window = GetVosperDefaultIntSalt(UnixTime);
  // Trying the neighbouring windows as well accepts a hash made shortly before a window changed or
  // by a slightly different clock. With a tolerance of 1, three windows are tried.
  for (int64_t W = Window - DextToleranceWindows; W <= Window + DextToleranceWindows; ++W)
    if (VosperSecurityHash(W, Address, Password) == Dext) return true;
  return false;
}

std::string BuildExistenceQuery(std::string_view Address, std::string_view Password, int64_t UnixTime) {
  // This value depends only on password and address, whereas the dext value below also changes
  // with the time window.
  const std::string D = Base64::Base64Encode(MD5Unit::StrMD5(std::string(Password) + ":" + std::string(Address), false));
  return std::string(Address) + " d=" + D +
         " dext=" + VosperSecurityHash(GetVosperDefaultIntSalt(UnixTime), Address, Password);
}

std::string BuildGALQuery(std::string_view Address, std::string_view Password, int64_t UnixTime) {
  return std::string(Address) + " dext=" + VosperSecurityHash(GetVosperDefaultIntSalt(UnixTime), Address, Password) +
         " getgal=1 getadvancedgal=1";
}

bool ParseExistenceReply(std::string_view Datagram, std::string_view Address, int32_t& Code) {
  // The echoed address ties a reply to its query and must match exactly, letter case included. On
  // a mismatch Code is left alone; a matching reply without a readable code still gives true, with
  // Code 0.
  if (Word(Datagram, 0) != Address) return false;
  Code = CodeOf(Word(Datagram, 1));
  return true;
}


TGALReply ParseGALReply(std::string_view Reply, std::string_view Address, std::string& Members) {
  Members.clear();
  if (Word(Reply, 0) != Address) return TGALReply::Failure;
  std::size_t After = 0;
  // After is set whenever a second word exists. Without one the code is 0 and the function returns
  // before After is used.
  const int32_t Code = CodeOf(Word(Reply, 1, &After));
  if (Code == VosperCodeUnknown) return TGALReply::Unknown;
  if (Code != VosperCodeKnown) return TGALReply::Failure;
  // Everything behind the second space is compressed data and may itself contain spaces, so it is
  // taken by offset and not as a word. The limit bounds the unpacked size, not the received one.
  return ZLibStreamUnit::InflateLimited(Reply.substr(After), MaxGALDataSize, Members) ? TGALReply::Known : TGALReply::Failure;
}

std::string VosperLogLine(std::string_view S) {
  for (std::size_t i = 0; i < S.size(); ++i)
    if (static_cast<uint8_t>(S[i]) < 32)
      return std::string(S.substr(0, i)) + " (+ " + std::to_string(S.size() - i) + " octets)";
  return std::string(S);
}

// ---- The existence check ------------------------------------------------------------------

std::string TVosperClient::QueryMultiple(std::string_view Servers, std::string_view Mailbox, std::string_view Password,
                                         bool& Permanent, int32_t& QResult) {
  // Returns the list entry of the first server that knows the address, or empty. An empty result
  // is a definite no only when Permanent is true; otherwise the question is open. QResult holds
  // the code of the latest matching reply and is not touched when there was none.
  std::string Result;
  Permanent = false;
  try {
    const std::string Address = BareAddress(Mailbox);
    const std::string Query = BuildExistenceQuery(Address, Password, UnixNow());
    // Taken before the names are resolved, so the logged duration includes the lookups.
    const uint64_t Started = rtl::GetTickCount64();

    std::vector<TServer> Asked;
    for (const auto& Entry : SplitServers(Servers)) Asked.push_back(Resolve(Entry, DefaultVosperPort));
    SocketsUnit::TCustomWinSocket Sock;
    Sock.SetSocketType(SocketsUnit::stUDP);
    const std::string First = Asked.empty() ? std::string("127.0.0.1") : Asked.front().Address;
    if (Sock.WinsockOpen("", First.empty() ? "127.0.0.1" : First, DefaultVosperPort) != 0)
      Log("SYSTEM", rtl::Format("Could not create Socket for %s , err=%d", {Address, SocketsUnit::WSAGetLastError()}));
    // UDP may lose a datagram, so each server gets the query twice. A server without an address is
    // logged as a send error but stays in the list.
    for (auto& S : Asked)
      for (int Copy = 0; Copy < 2; ++Copy)
        if (S.Address.empty() ||
            Sock.WriteDataTo(Query.data(), static_cast<int32_t>(Query.size()), "", S.Address, S.Port) !=
                static_cast<int>(Query.size()))
          Log(S.Address, rtl::Format("Client Session %s ->(senderror) (err=%d)",
                                     {S.Address, SocketsUnit::WSAGetLastError()}));

    int32_t TimeoutMs = VosperSettings.UDPTimeoutMs.load();
    // Without a positive setting the DNS timeout in seconds is used, at least one second: a
    // DNSTimeout of 0 gives 1,000 ms.
    if (TimeoutMs <= 0) TimeoutMs = std::max<int32_t>(1, MailServer.Config.System.DNSTimeout) * 1000;
    // One deadline covers the whole exchange, so stray datagrams cannot extend the wait.
    const uint64_t Deadline = rtl::GetTickCount64() + static_cast<uint64_t>(TimeoutMs);
    std::size_t AnsweredCount = 0;
    bool TimedOut = false;
    char Buf[MaxUDPReplySize];
    for (;;) {
      const uint64_t Now = rtl::GetTickCount64();
      // The comparison comes first because the unsigned difference would wrap once the deadline
      // has passed.
      if (Now >= Deadline || !Sock.WaitForData(static_cast<int>(Deadline - Now))) {
        TimedOut = true;
        break;
      }
      const int N = Sock.ReadData(Buf, sizeof Buf);
      const std::string From = Sock.GetRemoteAddress();
      const int FromPort = Sock.GetRemotePort();
      if (N <= 0) {
        Log(From, rtl::Format("Client Session %s ->(responseerror)", {From}));
        // A failed read ends the wait only if the socket is gone; otherwise other servers may
        // still answer before the deadline.
        if (!Sock.Connected()) {
          TimedOut = true;
          break;
        }
        continue;
      }
      // Address and port must both match, so a server has to reply from the port that was asked.
      auto It = std::find_if(Asked.begin(), Asked.end(),
                             [&](const TServer& S) { return S.Address == From && S.Port == FromPort; });
      if (It == Asked.end()) continue;  // not a server that was asked
      // Both copies of the query may be answered; the flag counts the server once.
      if (!It->Answered) {
        It->Answered = true;
        ++AnsweredCount;
      }
      int32_t Code = 0;
      if (ParseExistenceReply(std::string_view(Buf, static_cast<std::size_t>(N)), Address, Code)) {
        QResult = Code;
        Log(From, rtl::Format("Client Session %s ->(%d)", {From, Code}));
        if (Code == VosperCodeKnown) {
          // One positive answer is enough, so the remaining servers are not waited for.
          Result = It->Entry;
          break;
        }
        if (Code == VosperCodeBadCredentials && CredentialsLogged.TestSet())
          ErrorLogUnit::ErrorLog(rtl::Format("Vosper (%s): bad or missing credentials", {From}));
      }
      // Tested after the code, so a positive answer from the last server still wins. A server that
      // stays silent or has no address keeps Permanent false, and so does an empty list, which
      // never gets past the sender check.
      if (AnsweredCount == Asked.size()) {
        Permanent = true;
        break;
      }
    }
    if (Logging()) {
      const uint64_t Ms = rtl::GetTickCount64() - Started;
      // One star for each second, rounded and capped at 100, makes slow checks stand out: 2,600 ms
      // gives three stars, 400 ms none.
      std::string Stars(std::min<uint64_t>(100, static_cast<uint64_t>(std::llround(Ms / 1000.0))), '*');
      if (!Stars.empty()) Stars += " ";
      std::string Line = rtl::Format("%sRemoteCheck %s ->(%s), %u ms", {Stars, Address, Result, static_cast<int64_t>(Ms)});
      if (TimedOut) {
        Line += " (Timeouted:";
        for (const auto& S : Asked)
          if (!S.Answered) Line += " " + S.Entry + "(" + S.Address + "),";
        Line += ")";
      }
      Log("SYSTEM", Line);
    }
  } catch (...) {
    // An exception must not pass for an answer, so the result becomes empty and not permanent.
    Result.clear();
    Permanent = false;
  }
  return Result;
}

// ---- The address-list query -----------------------------------------------------------------

TVosperResultType TVosperClient::QueryGALMembers(std::string_view Servers, std::string_view QueryMailbox,
                                                 std::string_view Password, std::string& Members) {
  // Stays permanent if the list is empty or each server says the address is unknown. A single
  // failure turns it into mTempError, which a later "unknown" does not undo, but a later success
  // replaces it.
  TVosperResultType Result = mPermError;
  Members.clear();
  const std::string Address = BareAddress(QueryMailbox);
  // Declared outside the try block so that the release at the end also runs after an exception.
  SSLUnit::nxt_SSL_CTX* ctx = nullptr;
  try {
    const std::string Query = BuildGALQuery(Address, Password, UnixNow());
    const bool Verify = VosperSettings.VerifyTLS.load();
    // A failure here does not end the query: the null context makes each server that accepts a
    // connection fail the TLS step below, which gives mTempError.
    if (!SSLUseUnit::InitSSLClient(static_cast<SSLUseUnit::TSSLMethod>(SSLOther::SSLClientDefault), ctx, "",
                                   Verify && !VosperSettings.CAFile.empty(), VosperSettings.CAFile, ""))
      ctx = nullptr;
    if (ctx && Verify && VosperSettings.CAFile.empty()) SSLUseUnit::SSL_SetVerifyServer(ctx);
    // A configured port outside 1 to 65535 is ignored in favour of the default.
    const uint16_t DefaultPort = MailServer.VosperSSLPort > 0 && MailServer.VosperSSLPort < 65536
                                     ? static_cast<uint16_t>(MailServer.VosperSSLPort)
                                     : DefaultVosperPort;
    for (const auto& Entry : SplitServers(Servers)) {
      const TServer S = Resolve(Entry, DefaultPort);
      SocketsUnit::TCustomWinSocket Sock;
      Sock.SetTimeout(VosperSettings.GALTimeoutMs.load());
      if (Sock.WinsockOpen(S.Host, S.Address, S.Port) != 0) {
        Log(S.Address, rtl::Format("Client Session RemoteList (%s)- Could not connect to %s(%s)",
                                   {Address, S.Address, S.Host}));
        Result = mTempError;
        continue;
      }
      const std::string TLSName = Verify && !S.Host.empty() ? S.Host : std::string();
      // The null test must come first, as ConnectSSL needs the context. With Verify on, a
      // completed handshake is not enough: OpenSSL's verification result must also be 0, its value
      // for success.
      if (!ctx || Sock.ConnectSSL(ctx, nullptr, TLSName, static_cast<uint32_t>(VosperSettings.GALTimeoutMs.load())) <= 0 ||
          (Verify && SSLUnit::nxf_SSL_get_verify_result && SSLUnit::nxf_SSL_get_verify_result(Sock.SSL()) != 0)) {
        Log(S.Address, rtl::Format("Client Session RemoteList (%s) - Could not perform SSL negotiation", {Address}));
        Result = mTempError;
        continue;
      }
      if (!SocketsUnit::SendString(Query, &Sock)) {
        Log(S.Address, "Client Session RemoteList - error during sending of " + MaskDext(Query));
        Result = mTempError;
        continue;
      }
      Log(S.Address, "Client Session RemoteList >> " + MaskDext(Query));
      std::string Reply;
      const bool Got = SocketsUnit::ReceiveString(Reply, &Sock, VosperSettings.GALTimeoutMs.load(), MaxGALReplySize);
      // The reply has been read by now, so the connection is closed before the result is examined.
      Sock.Close();
      if (!Got) {
        Log(S.Address,
            rtl::Format("Client Session RemoteList (%s)- error/timeout during receiving of response", {Address}));
        Result = mTempError;
        continue;
      }
      Log(S.Address, "Client Session RemoteList << " + VosperLogLine(Reply));
      const TGALReply R = ParseGALReply(Reply, Address, Members);
      if (R == TGALReply::Known) {
        Result = mNoError;
        break;
      }
      // An "unknown" answer leaves Result alone and moves on, since another server may hold the
      // address.
      if (R == TGALReply::Failure) Result = mTempError;
    }
  } catch (...) {
    Result = mTempError;
    // A list cut short by an exception is not handed out.
    Members.clear();
  }
  Log("SYSTEM", rtl::Format("Client Session RemoteList  %s-> %d", {Address, static_cast<int32_t>(Result)}),
      StructureUnit::ltSummary);
  // The member list itself is written only at the extended level; the line above gives just the
  // result.
  if (Result == mNoError && MailServer.VosperLogging == StructureUnit::ltExtended)
    Log("SYSTEM", "Client Session RemoteList  " + Address + "-> " + Members, StructureUnit::ltExtended);
  // The sockets are local to the loop and already destroyed here, so no connection outlives its
  // context.
  if (ctx && SSLUnit::nxf_SSL_CTX_free) SSLUnit::nxf_SSL_CTX_free(ctx);
  return Result;
}

// ---- Local and remote users -------------------------------------------------------------------

bool IsLocalDomainUser(std::string_view Email) {
  // Text without "@" is taken as a bare domain name.
  if (Email.find('@') == std::string_view::npos) return DomainUnit::IsLocalDomain(Email);
  const std::string DomainStr = DomainOf(Email);
  if (!DomainUnit::IsLocalDomain(DomainStr)) return false;
  TDomainConfig D;
  if (!ReadDomain(DomainStr, D)) return false;
  // In a distributed domain an address is local only if its account is on this server; in other
  // local domains it counts as local even without an account.
  if (D.DomainType == StructureUnit::dtDistributed) return AccountUnit::AccountExists(Email);
  return true;
}

int32_t RemoteDistributedDomainUser(std::string_view Email, std::string& Host) {
  const std::string DomainStr = DomainOf(Email);
  if (DomainStr.empty() || !DomainUnit::IsLocalDomain(DomainStr)) return 0;
  TDomainConfig D;
  // 0 means the address is not in a local distributed domain, 1 an account on this server, 2 found
  // elsewhere, 3 not found and 4 no clear answer. Host is not touched for 0 and 1.
  if (!ReadDomain(DomainStr, D) || D.DomainType != StructureUnit::dtDistributed) return 0;
  if (AccountUnit::AccountExists(Email)) return 1;
  switch (SMTPUnit::CheckDistributedDomainInternal("", "<>", Email, D, DomainStr, Host, nullptr)) {
    case SMTPUnit::DistributedFound:
      return 2;
    case SMTPUnit::DistributedNotFound:
      return 3;
    default:
      return 4;
  }
}

int32_t GetRemoteDistributedGALContents(std::string_view Email, std::string& GAL) {
  GAL.clear();
  const std::string DomainStr = DomainOf(Email);
  if (DomainStr.empty() || !DomainUnit::IsLocalDomain(DomainStr)) return 0;
  TDomainConfig D;
  if (!ReadDomain(DomainStr, D) || D.DomainType != StructureUnit::dtDistributed ||
      D.Administrator.VerifyType != StructureUnit::dvtVosper)
    return 0;
  if (AccountUnit::AccountExists(Email)) return 1;
  std::string Servers;
  SMTPUnit::GetDistributedDomainServers(D, DomainStr, Servers);
  // The codes run parallel to RemoteDistributedDomainUser: 2 means GAL is filled, 3 that no server
  // knows the address and 4 a failure that may pass. The domain must also use dvtVosper, or the
  // result is 0.
  switch (TVosperClient::QueryGALMembers(Servers, Email, D.VosperPassword.Str(), GAL)) {
    case mNoError:
      return 2;
    case mPermError:
      return 3;
    default:
      return 4;
  }
}

bool GetLocalGroupRemoteGAL(std::string_view Email, std::string& GAL) {
  // Works in two passes: the first collects the lines of the group and its nested local groups,
  // the second fetches the lists of the groups without a local account. True with an empty GAL
  // means there was nothing to fetch; after false, GAL may hold the lists gathered so far.
  GAL.clear();
  const std::string DomainStr = DomainOf(Email);
  TDomainConfig D;
  if (!ReadDomain(DomainStr, D) || D.DomainType != StructureUnit::dtDistributed ||
      D.Administrator.VerifyType != StructureUnit::dvtVosper)
    return true;
  // The member lines of the group and of the local groups nested in it. A
  // nested group reference stays a line of its own, so that the groups that
  // live on other servers can be asked for.
  AnsiStringsUnit::TAnsiStringList Members;
  std::vector<std::string> Pending = {std::string(Email)};
  std::vector<std::string> Seen;
  while (!Pending.empty() && static_cast<int>(Seen.size()) < MaxNestedGroups) {
    const std::string Group = Pending.back();
    Pending.pop_back();
    // Stops endless rounds when groups contain each other: if A lists B and B lists A, the second
    // A is dropped here. The comparison ignores letter case.
    if (std::find(Seen.begin(), Seen.end(), rtl::LowerCase(Group)) != Seen.end()) continue;
    Seen.push_back(rtl::LowerCase(Group));
    AnsiStringsUnit::TAnsiStringList Lines;
    if (!UserGroupsUnit::GetGroupMembers(UserGroupsUnit::CreateGroupName(Group), &Lines, "", false, false, nullptr, 0,
                                         "", false, nullptr, false, "", 0, true)) {
      // Only the group asked for is in Seen at this point, so its failure fails the call; an
      // unreadable nested group is skipped.
      if (Seen.size() == 1) return false;
      continue;
    }
    for (int i = 0; i < Lines.Count(); ++i) {
      const std::string Line = Lines.Strings(i);
      Members.Add(Line);
      const std::string Item = rtl::Trim(Line.substr(0, Line.find(';')));
      if (!UserGroupsUnit::IsGroupName(Item)) continue;
      StructureUnit::TUserSetting U;
      std::memset(static_cast<void*>(&U), 0, sizeof U);
      const std::string Nested = UserGroupsUnit::GetGroupName(Item);
      // Only groups with a local account are expanded. The others remain as lines in Members for
      // the second pass.
      if (AccountUnit::GetLocalAccount(Nested, U, true) && U.Attribute == StructureUnit::aaGroup)
        Pending.push_back(Nested);
    }
  }
  Members.Sort();
  for (int i = 0; i < Members.Count(); ++i) {
    const std::string Line = Members.Strings(i);
    const std::string Member = rtl::LowerCase(Line.substr(0, Line.find(';')));
    if (!UserGroupsUnit::IsGroupName(Member)) continue;
    const std::string Group = UserGroupsUnit::GetGroupName(Member);
    // DomainStr is already in lower case, as is what DomainOf returns. Groups of other domains are
    // left out, as are names without a domain.
    if (Group.find('@') == std::string::npos || DomainOf(Group) != DomainStr) continue;
    StructureUnit::TUserSetting U;
    std::memset(static_cast<void*>(&U), 0, sizeof U);
    if (AccountUnit::GetLocalAccount(Group, U, true)) continue;
    std::string Data;
    // Any code but 2 fails the whole call, so a partial list is not reported as complete.
    if (GetRemoteDistributedGALContents(Group, Data) != 2) return false;
    GAL += Data;
  }
  return true;
}

}  // namespace VosperUnit
