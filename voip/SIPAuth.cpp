/*
 * Decides whether a SIP request comes from a known party and supplies small SDP and
 * sequence-number helpers. IsSIPAuthenticated accepts a request by its source address and port,
 * while SIPAuthenticateRequest checks the credentials in the request and answers a failure with a
 * new challenge. Issued nonces are not stored: each carries its time and a signature under a
 * per-process secret, so SIPReadNonce can verify it alone. Only the highest count per used nonce
 * is remembered, in a table guarded by a mutex. The last part builds a default SDP body and
 * translates sequence numbers between two numberings, kept per trunk.
 */
#include "voip/SIPAuth.h"

#include <sys/random.h>

#include <ctime>
#include <map>

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/AuthSchemeUnit.h"
#include "core/MD5.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
#include "voip/SIPLocation.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnitHeaders.h"
#include "voip/SIPUnitURI.h"

namespace SIPUnit {

namespace {

/// Random bytes from the operating system (blocking until the pool is
/// ready; a short read is continued).
void OSRandom(unsigned char* Out, std::size_t Size) {
  // A failed call returns a negative value, leaves Got as it is and is repeated, so the function
  // returns only once all Size bytes are filled.
  std::size_t Got = 0;
  while (Got < Size) {
    const ssize_t N = ::getrandom(Out + Got, Size - Got, 0);
    if (N > 0) Got += static_cast<std::size_t>(N);
  }
}

// Drawn once, on first use, and kept only in memory. Nonces signed before a restart therefore no
// longer verify, and their clients are challenged again.
const std::string& NonceSecret() {
  static const std::string Secret = [] {
    std::string S(32, '\0');
    OSRandom(reinterpret_cast<unsigned char*>(S.data()), S.size());
    return S;
  }();
  return Secret;
}

// Differences are gathered over the full length instead of stopping at the first one, so the run
// time does not tell where two equally long values differ.
bool SameSecret(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  unsigned char D = 0;
  for (std::size_t I = 0; I < A.size(); ++I) D |= static_cast<unsigned char>(A[I] ^ B[I]);
  return D == 0;
}

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

/// The counts seen per nonce: nonce -> (time made, highest count).
struct TNonceCounts {
  std::mutex Lock;
  // The transparent std::less<> lets find take a string_view without building a std::string first.
  std::map<std::string, std::pair<int64_t, uint32_t>, std::less<>> Seen;
};
TNonceCounts& NonceCounts() {
  static TNonceCounts Counts;
  return Counts;
}

// Exactly eight hex digits are required, so the value cannot overflow 32 bits: "0000001f" gives
// 31. On a bad digit Value may hold a partial number and must not be used.
bool ReadNC(std::string_view NC, uint32_t& Value) {
  if (NC.size() != 8) return false;
  Value = 0;
  for (const char C : NC) {
    int D;
    if (C >= '0' && C <= '9')
      D = C - '0';
    else if (C >= 'a' && C <= 'f')
      D = C - 'a' + 10;
    else if (C >= 'A' && C <= 'F')
      D = C - 'A' + 10;
    else
      return false;
    Value = Value * 16 + static_cast<uint32_t>(D);
  }
  return true;
}

/// The digest answer in Credentials fits a nonce of ours that is still
/// fresh, its opaque value, our realm, MD5 and qop "auth" with a count;
/// ServerText receives the server's side of the digest.
bool DigestAnswerUsable(const TSIPInfo& Info, std::string_view Credentials, std::string_view Method,
                        std::string& Nonce, int64_t& Made, std::string& ServerText) {
  Nonce = AuthSchemeUnit::DigestMD5_GetValue("nonce", Credentials);
  if (!SIPReadNonce(Nonce, Made)) return false;
  // A nonce exactly SIPNonceLifetime seconds old still passes.
  if (Made + SIPNonceLifetime < UnixNow()) return false;
  if (!SameSecret(AuthSchemeUnit::DigestMD5_GetValue("opaque", Credentials), SIPNonceOpaque(Nonce))) return false;
  if (AuthSchemeUnit::DigestMD5_GetValue("realm", Credentials) != Info.Host) return false;
  // The algorithm may be left out, but if given it must be MD5; qop, in contrast, must be present.
  const std::string Algorithm = AuthSchemeUnit::DigestMD5_GetValue("algorithm", Credentials);
  if (!Algorithm.empty() && !rtl::SameText(Algorithm, "MD5")) return false;
  if (!rtl::SameText(AuthSchemeUnit::DigestMD5_GetValue("qop", Credentials), "auth")) return false;
  uint32_t Count = 0;
  if (!ReadNC(AuthSchemeUnit::DigestMD5_GetValue("nc", Credentials), Count)) return false;
  if (AuthSchemeUnit::DigestMD5_GetValue("cnonce", Credentials).empty()) return false;
  // The server's side is made of our own values only, so that the client
  // chooses neither the algorithm nor the method hashed.
  ServerText = "Digest nonce=" + AuthSchemeUnit::DigestMD5_Quote(Nonce) + ",algorithm=md5,method=" + std::string(Method);
  return true;
}

// Each challenge gets a new nonce, and the opaque value is computed from it, so nothing has to be
// kept until the client answers.
void SendChallenge(TSIPInfo& Info, bool IsProxy) {
  if (!Info.Server) return;
  const std::string Nonce = SIPMakeNonce(UnixNow());
  const std::string Value = "Digest realm=" + AuthSchemeUnit::DigestMD5_Quote(Info.Host) + ",qop=\"auth\",nonce=\"" +
                            Nonce + "\",opaque=\"" + SIPNonceOpaque(Nonce) + "\",algorithm=MD5";
  if (IsProxy)
    Info.Server->Response("407 Proxy Authentication Required", 0, "Proxy-Authenticate: " + Value, true);
  else
    Info.Server->Response("401 Unauthorized", 0, "WWW-Authenticate: " + Value, true);
}

}  // namespace

// The signed text is the time, a semicolon and 16 hex digits; the signature follows after another
// semicolon. SIPReadNonce depends on this exact layout, so both must change together.
std::string SIPMakeNonce(int64_t UnixTime) {
  unsigned char Raw[8];
  OSRandom(Raw, sizeof Raw);
  static const char Hex[] = "0123456789abcdef";
  std::string Text = std::to_string(UnixTime) + ";";
  for (const unsigned char B : Raw) {
    Text += Hex[B >> 4];
    Text += Hex[B & 15];
  }
  return Base64::Base64Encode(Text + ";" + std::string(MD5Unit::HMAC_SHA256(NonceSecret(), Text)));
}

bool SIPReadNonce(std::string_view Nonce, int64_t& UnixTime) {
  UnixTime = 0;
  // Our own nonces stay well below the limit: a ten-digit time gives 10 + 1 + 16 + 1 + 32 = 60
  // bytes, or 80 Base64 characters.
  if (Nonce.empty() || Nonce.size() > 128) return false;
  for (const char C : Nonce)
    if (!std::isalnum(static_cast<unsigned char>(C)) && C != '+' && C != '/' && C != '=') return false;
  const std::string Text = Base64::Base64Decode(Nonce);
  const std::size_t First = Text.find(';');
  // At most 18 digits: the time always fits its 64-bit number.
  if (First == std::string::npos || First == 0 || First > 18) return false;
  const std::size_t Second = Text.find(';', First + 1);
  // With a ten-digit time First is 10, so Second must be 27 and the total size 60.
  if (Second != First + 17 || Text.size() != Second + 1 + 32) return false;
  int64_t Time = 0;
  for (std::size_t I = 0; I < First; ++I) {
    if (Text[I] < '0' || Text[I] > '9') return false;
    Time = Time * 10 + (Text[I] - '0');
  }
  // The signature covers the text before the second semicolon, just as SIPMakeNonce signed it.
  // UnixTime stays 0 unless the signature matches.
  const std::string Signed = Text.substr(0, Second);
  if (!SameSecret(Text.substr(Second + 1), MD5Unit::HMAC_SHA256(NonceSecret(), Signed))) return false;
  UnixTime = Time;
  return true;
}

std::string SIPNonceOpaque(std::string_view Nonce) { return rtl::LowerCase(std::string(MD5Unit::StrMD5(Nonce, true))); }

// Counts must rise strictly for each nonce but may skip: after 1, a 3 is accepted and a later 2 is
// refused. The nonce must already have been verified, because UnixTime is stored as given and
// decides when the entry is dropped.
bool SIPAcceptNonceCount(std::string_view Nonce, int64_t UnixTime, std::string_view NC, int64_t Now) {
  uint32_t Count = 0;
  if (!ReadNC(NC, Count) || Count == 0) return false;
  TNonceCounts& Counts = NonceCounts();
  std::lock_guard<std::mutex> Guard(Counts.Lock);
  // Nonces past their lifetime can no longer be answered: forget them.
  for (auto It = Counts.Seen.begin(); It != Counts.Seen.end();)
    It = It->second.first + SIPNonceLifetime < Now ? Counts.Seen.erase(It) : std::next(It);
  const auto It = Counts.Seen.find(Nonce);
  if (It == Counts.Seen.end()) {
    // A full table refuses nonces it has not seen, while those already in it can go on counting.
    if (Counts.Seen.size() >= SIPNonceTableMax) return false;
    Counts.Seen.emplace(std::string(Nonce), std::make_pair(UnixTime, Count));
    return true;
  }
  if (Count <= It->second.second) return false;
  It->second.second = Count;
  return true;
}

bool IsMeetingEnabled() {
  return StructureUnit::MailServer.MeetingActive && !StructureUnit::MailServer.MeetingSIP.View().empty();
}

void CreateConferenceRule(TSIPRule& Rule) {
  const std::string Meeting(StructureUnit::MailServer.MeetingSIP.View());
  std::string Domain = std::string(MimeUnit::ExtractDomain(Meeting));
  if (Meeting.find('@') == std::string::npos || Domain.empty()) Domain = DomainUnit::MailServerDomain(0);
  Rule = TSIPRule();
  Rule.Active = true;
  Rule.Type_ = srdSimultaneous;
  Rule.Regex = siprMatches;
  Rule.Title = "built in conference";
  Rule.Target = Meeting;
  Rule.Number = "^" + std::string(MimeUnit::ExtractAlias(Meeting)) + "\\*.*@" + Domain + "$";
}

// Loc can be set even when the result is false: it tells which location was found, not that the
// request was accepted. The service lock is held during the whole lookup because the contacts are
// read directly.
bool IsSIPAuthenticated(TSIPInfo& Info, TSIPLocation*& Loc) {
  Loc = nullptr;
  TSIPLocationService* Service = SIPLocationService.load();
  if (!Service) return false;
  rtl::TCriticalSectionScope Guard(Service->CS);
  try {
    // Trusted only from the source of a binding made with credentials.
    auto FromBinding = [&](const TSIPLocation* L) {
      if (!L) return false;
      for (const TSIPContact& C : L->Contacts)
        if (C.Authenticated && C.IP == Info.RemoteAddress && C.Port == static_cast<int32_t>(Info.RemotePort))
          return true;
      return false;
    };
    const std::string Sender = SIPFilterAddress(SIPGetHeader(Info.Data, "From: ", true, false), true, false, true);
    const std::string Meeting(StructureUnit::MailServer.MeetingSIP.View());
    Loc = Service->Find(Sender, 0, {});
    const bool MeetingOn = IsMeetingEnabled();
    if (Loc && MeetingOn && Sender == Meeting) return FromBinding(Loc);
    // A sender without a location of its own may still belong to the meeting service, either
    // because its address fits the conference pattern or because its Contact is the meeting
    // address. In both cases the request must come from the meeting location's own binding.
    if (!Loc && MeetingOn && Sender != Meeting) {
      TSIPRule Rule;
      CreateConferenceRule(Rule);
      TSIPLocation* MeetingLoc = Service->Find(Meeting, 0, {});
      if (SIPURIMatch(Sender, Rule.Number, Rule.Regex, false)) {
        Loc = MeetingLoc;
        return FromBinding(Loc);
      }
      const std::string ContactAddress =
          SIPFilterAddress(SIPGetHeader(Info.Data, "Contact: ", true, true), true, false, true);
      if (ContactAddress == Meeting && FromBinding(MeetingLoc)) {
        Loc = MeetingLoc;
        return true;
      }
      return false;
    }
    return FromBinding(Loc);
  } catch (...) {
    return false;
  }
}

bool SIPAuthenticateRequest(TSIPInfo& Info, bool IsProxy, std::string_view Email, std::string_view CallID,
                            std::string_view Method) {
  bool Result = false;
  try {
    const std::string Credentials =
        SIPGetHeader(Info.Data, IsProxy ? "Proxy-Authorization: " : "Authorization: ", true, false);
    // Without a blank the whole header becomes the scheme. A missing header leaves it empty, so
    // neither branch runs and a challenge is sent.
    const std::size_t Blank = Credentials.find_first_of(" \t");
    const std::string Scheme = Credentials.substr(0, Blank);
    const auto& M = StructureUnit::MailServer;
    if (Scheme == "Basic") {
      // Only dial-plan devices log in with a plain password, and only when
      // the settings allow plain logins.
      if (M.SIPBasicAuth && !M.AUTHPlainDisable)
        Result = TSIPRulesObject::AuthenticateDevice(SIPRules, Info, CallID, Email, Credentials,
                                                     Credentials + ",algorithm=md5,method=" + std::string(Method),
                                                     IsProxy, AccountUnit::gmPASS);
    } else if (rtl::SameText(Scheme, "Digest")) {
      std::string Nonce, ServerText;
      int64_t Made = 0;
      // The count is recorded only after the nonce has been verified, and before the password is
      // checked. An answer with a wrong password thus uses up its count too.
      if (DigestAnswerUsable(Info, Credentials, Method, Nonce, Made, ServerText) &&
          SIPAcceptNonceCount(Nonce, Made, AuthSchemeUnit::DigestMD5_GetValue("nc", Credentials), UnixNow())) {
        Result = TSIPRulesObject::AuthenticateDevice(SIPRules, Info, CallID, Email, Credentials, ServerText, IsProxy,
                                                     AccountUnit::gmDIGESTMD5);
        // Dial-plan devices are tried first, and mail accounts only when no device matched. An
        // account must both authenticate and pass the SIP access check.
        if (!Result) {
          StructureUnit::TUserSetting User{};
          std::string Domain;
          if (AccountUnit::AuthenticateUser(AccountUnit::gmDIGESTMD5, Email, Credentials, ServerText, User, Domain,
                                            {}, true, true, true, nullptr, 12, Info.RemoteAddress) &&
              AccountUnit::CheckAccount(User, AccountUnit::catSIP, Domain, Info.RemoteAddress)) {
            Result = true;
            const std::string Master = DomainUnit::GetMasterDomainFromCluster(Domain);
            // The binding is added under the master domain if there is one, otherwise under the
            // account's own domain. Without a location service the login still succeeds, but no
            // binding is made.
            if (TSIPLocationService* Service = SIPLocationService.load())
              Service->Add(Info, CallID, Email, User.Alias.View(), Master.empty() ? Domain : Master, nullptr, IsProxy);
          }
          User = StructureUnit::TUserSetting{};
        }
      }
    }
  } catch (...) {
    // Also takes back a success that was set before adding the binding threw.
    Result = false;
  }
  if (!Result) SendChallenge(Info, IsProxy);
  return Result;
}

TSIPSDPClass::TSIPSDPClass() {
  const int64_t Now = UnixNow();
  SessionID = std::to_string(Now);
  VersionID = std::to_string(Now + 8);
  Software = "Zandrel SIP 11.0.0.0 (2014-01-17)";
  IP = "0.0.0.0";
  // Each stream text must end with its own CR LF, because Get_ joins the streams without adding
  // any.
  Streams.push_back("m=audio 8000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=sendrecv\r\n");
}

std::string TSIPSDPClass::Get_() const {
  std::string S = "v=" + std::to_string(Version) + "\r\no=- " + SessionID + " " + VersionID + " IN IP4 " + IP +
                  "\r\ns=" + Software + "\r\nc=IN IP4 " + IP + "\r\nt=0 0\r\n";
  for (const std::string& Stream : Streams) S += Stream;
  return S;
}

// With Source 100 and Target 10, 12 becomes 102 and 10 becomes 100, but 9 becomes 98: numbers
// below Target skip 99. The sums are done in 64 bits so that they cannot overflow before the cast.
int32_t TSequenceMapping::MapRequestSequence(int32_t RSeq) const {
  const int64_t X = RSeq;
  return static_cast<int32_t>(X >= Target ? X - Target + Source : X - Target + Source - 1);
}

// Reverses MapRequestSequence: with Source 100 and Target 10, 102 gives 12 and 98 gives 9.
int32_t TSequenceMapping::MapResponseSequence(int32_t RSeq) const {
  const int64_t Y = RSeq;
  return static_cast<int32_t>(Y >= Source ? Y - Source + Target : Y - Source + Target + 1);
}

void TSequenceMapping::Assign(const TSequenceMapping& Other) {
  Source = Other.Source;
  Target = Other.Target;
}

std::unique_ptr<TSequenceMapping> TSequenceMapping::Duplicate() const {
  auto Copy = std::make_unique<TSequenceMapping>();
  Copy->Assign(*this);
  return Copy;
}

// Returns a copy, so the caller can use it after the lock is released while SetMapping changes the
// stored one. An unknown trunk gives null.
std::unique_ptr<TSequenceMapping> TGatewaySequenceMapping::GetMapping(const void* Trunk) {
  std::lock_guard<std::mutex> Guard(CS);
  const auto It = MappingHash.find(Trunk);
  return It == MappingHash.end() ? nullptr : It->second->Duplicate();
}

void TGatewaySequenceMapping::SetMapping(const void* Trunk, const TSequenceMapping& Mapping) {
  std::lock_guard<std::mutex> Guard(CS);
  // Trunk serves only as a key here and is not dereferenced. An existing entry is overwritten in
  // place.
  auto& Slot = MappingHash[Trunk];
  if (!Slot) Slot = std::make_unique<TSequenceMapping>();
  Slot->Assign(Mapping);
}

}  // namespace SIPUnit
