/*
 * Turns a host name into a next hop through SRV records, and a telephone number in a request URI
 * into a SIP address through NAPTR records. For a number, `SIPProcessENUM` reduces the URI to bare
 * digits, `LookUpENUM` asks one tree after the other, and the answer text is parsed, filtered,
 * sorted and rewritten until one record yields a usable URI. For a host, `SIPGetHostIP` goes
 * through `SIPCheckDNSHost` when SRV look-ups are switched on. A failed step gives an empty
 * string, false or the unchanged host, so callers can carry on with what they had.
 */
#include "voip/SIPUnitResolve.h"

#include <sys/random.h>

#include <algorithm>
#include <charconv>

#include "Components/Lib/RegEx.h"
#include "core/DNSUnit.h"
#include "core/SocketsUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
#include "voip/SIPUnitGlobals.h"
#include "voip/SIPUnitURI.h"

namespace SIPUnit {

// Changeable at run time; an empty string makes `LookUpENUM` pass over this tree.
std::string SIPENUMSecondTree = "e164.org";

namespace {

constexpr int32_t kQuerySRV = 33;
constexpr int32_t kQueryNAPTR = 35;
constexpr int32_t kRegexExtended = 256;
/// Longest E.164 number (ITU-T E.164: 15 digits) with room for prefixes.
constexpr std::size_t kMaxENUMDigits = 20;

// The draw for the weighted SRV choice. It does not wait for the kernel's entropy pool: a failed
// or short read gives 0, and the selection still runs.
uint64_t Random64() {
  uint64_t Value = 0;
  if (::getrandom(&Value, sizeof Value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof Value)) Value = 0;
  return Value;
}

// The whole text must be a decimal number in range: "10x", "+10" and an overflowing value give
// false. Value may have been written all the same, since "10x" stores 10 first.
bool ToInt(std::string_view Text, int32_t& Value) {
  if (Text.empty()) return false;
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  return Error == std::errc() && End == Text.data() + Text.size();
}

std::string LowerASCII(std::string_view S) { return rtl::LowerCase(S); }

/// One record from the names of each tree, tried in turn; the first
/// rewrite into a SIP URI.
std::string LookUpENUM(std::string_view Digits, std::string_view Number) {
  for (const std::string_view Tree : {std::string_view(SIPENUMPublicTree), std::string_view(SIPENUMSecondTree)}) {
    if (Tree.empty()) continue;
    std::string Lines;
    DNSUnit::DNSGetQuery(ENUMDomain(Digits, Tree), kQueryNAPTR, Lines);
    // A record whose rewrite comes back empty only passes the turn to the next one; the second
    // tree is asked when no record of the first gave a URI.
    for (const TNAPTRRecord& Record : SelectENUMRecords(ParseNAPTRLines(Lines))) {
      std::string URI = ApplyENUMRecord(Record, Number);
      if (!URI.empty()) return URI;
    }
  }
  return {};
}

}  // namespace

std::vector<TNAPTRRecord> ParseNAPTRLines(std::string_view Lines) {
  std::vector<TNAPTRRecord> Records;
  std::size_t Start = 0;
  // The limit counts records kept, so skipped lines do not use it up.
  while (Start < Lines.size() && Records.size() < kMaxNAPTRRecords) {
    std::size_t End = Lines.find('\n', Start);
    if (End == std::string_view::npos) End = Lines.size();
    std::string_view Line = Lines.substr(Start, End - Start);
    Start = End + 1;
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    std::string_view Fields[4];
    bool Ok = true;
    for (std::string_view& Field : Fields) {
      // Cutting at one blank at a time keeps an empty field as an empty string, so the fields
      // after it stay in their positions.
      const std::size_t Space = Line.find(' ');
      if (Space == std::string_view::npos) {
        Ok = false;
        break;
      }
      Field = Line.substr(0, Space);
      Line.remove_prefix(Space + 1);
    }
    const std::size_t Last = Line.rfind(' ');
    if (!Ok || Last == std::string_view::npos) continue;
    TNAPTRRecord R;
    if (!ToInt(Fields[0], R.Order) || !ToInt(Fields[1], R.Preference)) continue;
    R.Flags = Fields[2];
    R.Service = Fields[3];
    R.RegExp = Line.substr(0, Last);
    R.Replacement = Line.substr(Last + 1);
    Records.push_back(std::move(R));
  }
  return Records;
}

std::vector<TNAPTRRecord> SelectENUMRecords(std::vector<TNAPTRRecord> Records) {
  std::erase_if(Records, [](const TNAPTRRecord& R) {
    return LowerASCII(R.Service) != "e2u+sip" || LowerASCII(R.Flags) != "u" || R.RegExp.empty();
  });
  // The sort is stable, so records equal in both numbers keep the order of the answer.
  // Order/preference pairs 100/20, 100/10, 50/30 become 50/30, 100/10, 100/20.
  std::stable_sort(Records.begin(), Records.end(), [](const TNAPTRRecord& A, const TNAPTRRecord& B) {
    return A.Order != B.Order ? A.Order < B.Order : A.Preference < B.Preference;
  });
  return Records;
}

// For "!a!b!" the delimiters stand at 0, 2 and 4, which gives pattern "a" and replacement "b". The
// replacement may be empty, the pattern may not; the outputs are written only once the form has
// been accepted.
bool SplitNAPTRRegExp(std::string_view RegExp, std::string& Pattern, std::string& Replacement) {
  if (RegExp.size() < 3) return false;
  const char Delimiter = RegExp[0];
  if ((Delimiter >= '0' && Delimiter <= '9') || Delimiter == '\\' || Delimiter == 'i') return false;
  const std::size_t Second = RegExp.find(Delimiter, 1);
  if (Second == std::string_view::npos) return false;
  const std::size_t Third = RegExp.find(Delimiter, Second + 1);
  if (Third == std::string_view::npos) return false;
  const std::string_view Tail = RegExp.substr(Third + 1);
  if (!Tail.empty() && Tail != "i") return false;
  Pattern = RegExp.substr(1, Second - 1);
  Replacement = RegExp.substr(Second + 1, Third - Second - 1);
  return !Pattern.empty();
}

std::string ApplyENUMRecord(const TNAPTRRecord& Record, std::string_view Number) {
  std::string Pattern, Replacement;
  if (!SplitNAPTRRegExp(Record.RegExp, Pattern, Replacement)) return {};
  if (!RegEx::regexsearch(Pattern, Number, kRegexExtended)) return {};
  std::string URI = Replacement;
  if (URI.find('\\') != std::string::npos) {
    // NAPTR writes group references as "\1", the regex library is given "$1". A replacement
    // without a backslash is the finished URI and skips this step.
    std::replace(URI.begin(), URI.end(), '\\', '$');
    URI = RegEx::regexreplace(Pattern, Number, URI, kRegexExtended);
  }
  // Five characters are enough to tell both schemes, "sips:" being the longer.
  const std::string Lower = LowerASCII(URI.substr(0, 5));
  if (!(Lower.starts_with("sip:") || Lower.starts_with("sips:"))) return {};
  for (const char C : URI)
    if (static_cast<unsigned char>(C) <= 32 || C == 127 || C == '<' || C == '>' || C == '"') return {};
  // The scheme as the server writes it.
  const std::size_t Colon = URI.find(':');
  return LowerASCII(URI.substr(0, Colon)) + URI.substr(Colon);
}

// Each digit brings its own dot, so Tree is given without a leading one: "431" under "e164.org"
// becomes "1.3.4.e164.org".
std::string ENUMDomain(std::string_view Digits, std::string_view Tree) {
  std::string Name;
  for (auto I = Digits.rbegin(); I != Digits.rend(); ++I) {
    Name += *I;
    Name += '.';
  }
  return Name + std::string(Tree);
}

std::string SIPCheckDNSHost(std::string_view Host, std::string_view Prot) {
  std::string Result(Host);
  const std::string Address = SocketsUnit::GetAddressWithoutPort(Host);
  // An IP address, bracketed or plain, has no SRV records to ask for.
  if (Address.empty() || Address[0] == '[' || SocketsUnit::IsValidIP(Address)) return Result;
  std::string Name;
  if (Prot == "UDP")
    Name = "_sip._udp.";
  else if (Prot == "TCP")
    Name = "_sip._tcp.";
  else if (Prot == "TLS")
    Name = "_sips._tcp.";
  else
    return Result;
  std::string Lines;
  DNSUnit::DNSGetQuery(Name + std::string(Host), kQuerySRV, Lines);
  const std::vector<DNSUnit::TSRVRecord> Records = DNSUnit::ParseSRVLines(Lines);
  const int Index = DNSUnit::SelectSRVRecord(Records, Random64());
  if (Index >= 0 && !Records[Index].Target.empty())
    Result = Records[Index].Target + ":" + std::to_string(Records[Index].Port);
  return Result;
}

std::string SIPGetHostIP(std::string_view Host) {
  // No address look-up follows here, so the result can be a host name.
  if (StructureUnit::MailServer.SIPDNSEnabled) return SocketsUnit::GetAddressWithoutPort(SIPCheckDNSHost(Host, "UDP"));
  if (SocketsUnit::IsValidIP(Host)) return std::string(Host);
  return DNSUnit::GetHostIP(Host);
}

bool SIPProcessENUM(TSIPInfo& Info) {
  if (SIPProxyOnly) return false;
  std::string Address = Info.URIAddress;
  const std::size_t At = Address.find('@');
  if (At == std::string::npos || Address.size() <= 3) return false;
  if (Address.starts_with("00"))
    Address.replace(0, 2, "+");
  else if (!Address.starts_with("+"))
    return false;
  std::string Digits;
  // The "@" is searched again because replacing "00" by "+" moved it one place left: "0043123@x"
  // is now "+43123@x", and five characters from index 1 give "43123".
  for (const char C : std::string_view(Address).substr(1, Address.find('@') - 1)) {
    if (C >= '0' && C <= '9')
      Digits += C;
    else if (C != '-' && C != '.' && C != '(' && C != ')')
      return false;
  }
  if (Digits.size() < 3 || Digits.size() > kMaxENUMDigits) return false;
  const std::string URI = LookUpENUM(Digits, "+" + Digits);
  if (URI.empty()) return false;
  // The first change to Info; every return of false before this leaves the request as it was.
  SIPReplaceAddress(Info, SIPFilterAddress(URI, true, false, false), {}, siprEquals, false);
  return true;
}

}  // namespace SIPUnit
