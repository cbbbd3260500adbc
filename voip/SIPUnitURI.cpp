/*
 * Builds tags and branches, brings SIP addresses into comparable form and rewrites the start line
 * and Contact header of a message held as plain text. SIPFilterAddress is the shared address
 * parser behind branch making, retargeting and domain completion. Retargeting by a rule runs
 * through SIPReplaceAddress, which completes the domain, rewrites the request URI and then
 * refreshes the host, each step relying on the URIAddress left by the one before. Results go into
 * the caller's text and TSIPInfo, and the only shared object consulted is the registrar, when a
 * pattern match depends on registration.
 */
#include "voip/SIPUnitURI.h"

#include <sys/random.h>

#include <cstdio>
#include <random>
#include <vector>

#include "Components/Lib/RegEx.h"
#include "core/MD5.h"
#include "core/SocketsUnit.h"
#include "platform/rtl/SysUtils.h"
#include "voip/SIPUnitHeaders.h"
#include "voip/SIPLocation.h"

namespace SIPUnit {

namespace {

// Passed to both the search and the replacement, so a pattern is read in the same syntax when it
// is matched and when its groups are expanded.
constexpr int32_t kRegexExtended = 256;

uint64_t OSRandom64() {
  uint64_t Value = 0;
  auto* Raw = reinterpret_cast<unsigned char*>(&Value);
  std::size_t Got = 0;
  // getrandom may deliver fewer bytes than asked or fail when interrupted. Got keeps what has
  // arrived, a failed call adds nothing, and the limit of eight tries keeps the loop from running
  // forever.
  for (int Try = 0; Got < sizeof Value && Try < 8; ++Try) {
    const ssize_t N = ::getrandom(Raw + Got, sizeof Value - Got, 0);
    if (N > 0) Got += static_cast<std::size_t>(N);
  }
  if (Got < sizeof Value) {  // the system source failed: the C++ one
    std::random_device Device;
    // Each Device() call supplies 32 bits, so two calls fill the upper and lower halves. Bytes
    // already received from the system are overwritten.
    Value = (static_cast<uint64_t>(Device()) << 32) ^ Device();
  }
  return Value;
}

/// The words of the first line of Data, runs of blanks counting as one.
std::vector<std::string> StartLineWords(std::string_view Data) {
  // Without a line feed Data.substr receives npos and the whole text counts as the start line.
  const std::size_t LF = Data.find('\n');
  const std::string Line = rtl::Trim(Data.substr(0, LF));
  std::vector<std::string> Words;
  std::size_t I = 0;
  while (I < Line.size()) {
    while (I < Line.size() && Line[I] == ' ') ++I;
    const std::size_t Start = I;
    while (I < Line.size() && Line[I] != ' ') ++I;
    if (I > Start) Words.push_back(Line.substr(Start, I - Start));
  }
  return Words;
}

/// Data from its second blank-separated word, every run of blanks reduced
/// to one blank, trimmed.
std::string FromSecondWord(std::string_view Data) {
  std::string Squeezed;
  Squeezed.reserve(Data.size());
  for (const char C : Data) {
    // Only the blank character is squeezed; tabs and line breaks stay. "INVITE  sip:a  SIP/2.0"
    // ends up as "sip:a SIP/2.0", without the method.
    if (C == ' ' && !Squeezed.empty() && Squeezed.back() == ' ') continue;
    Squeezed += C;
  }
  Squeezed = rtl::Trim(Squeezed);
  const std::size_t Space = Squeezed.find(' ');
  return Space == std::string::npos ? std::string() : Squeezed.substr(Space + 1);
}

// The leading words "branch", "text" and "dialog" keep keys from the three sources apart, so a
// branch value can't produce the same key as a message identified by its other headers.
std::string TransactionKey(std::string_view Data) {
  const std::string TopVia = SIPGetHeader(Data, "Via: ", true, true);
  const std::string Branch = SIPGetHeaderItem(TopVia, "branch", ';');
  if (!Branch.empty()) return "branch\n" + Branch;
  const std::string CallID = SIPGetHeader(Data, "Call-ID: ", true, false);
  if (CallID.empty()) return "text\n" + FromSecondWord(Data);
  const std::string CSeq = SIPGetHeader(Data, "CSeq: ", true, false);
  std::string Number = CSeq, Method;
  if (const std::size_t Space = CSeq.find(' '); Space != std::string::npos) {
    Number = CSeq.substr(0, Space);
    Method = rtl::UpperCase(rtl::Trim(CSeq.substr(Space + 1)));
  }
  // An ACK or CANCEL repeats the CSeq number of its INVITE and differs in the method, so "7 ACK"
  // and "7 INVITE" both contribute 7 and INVITE here.
  if (Method == "ACK" || Method == "CANCEL") Method = "INVITE";
  return "dialog\n" + CallID + "\n" + SIPGetHeaderItem(SIPGetHeader(Data, "From: ", true, false), "tag", ';') + "\n" +
         SIPGetHeaderItem(SIPGetHeader(Data, "To: ", true, false), "tag", ';') + "\n" + Number + "\n" + Method + "\n" +
         TopVia;
}

// Without "@" the whole item counts as the user part. A scheme in front isn't removed.
std::string UserPart(std::string_view Item) {
  const std::size_t At = Item.find('@');
  return rtl::Trim(Item.substr(0, At));
}

bool MatchElement(std::string_view Item, std::string_view Element, TSIPRegex Regex) {
  const std::string User = Element.find('@') == std::string_view::npos ? UserPart(Item) : std::string(Item);
  const std::string_view Text = User;
  // An empty element is a prefix, a suffix and a substring of every text. Without this test a
  // trailing ";" in a pattern such as "00;" would make it match every address.
  if (Element.empty()) return Regex == siprEquals && Text.empty();
  switch (Regex) {
    case siprEquals: return Text == Element;
    case siprStarts: return Text.starts_with(Element);
    case siprEnds: return Text.ends_with(Element);
    case siprContains: return Text.find(Element) != std::string_view::npos;
    // siprMatches doesn't arrive here from SIPURIMatch, which handles regular expressions on the
    // undivided pattern.
    default: return false;
  }
}

}  // namespace

std::string SIPGetTag() {
  char Text[17];
  // Zero padding keeps the length at 16 even for small values; the 17th byte of Text holds the
  // terminator.
  std::snprintf(Text, sizeof Text, "%016llx", static_cast<unsigned long long>(OSRandom64()));
  return Text;
}

std::string SIPGetBranchID(std::string_view Data, std::string_view ForkURI) {
  std::string Target(ForkURI);
  if (Target.empty()) {
    const std::vector<std::string> Words = StartLineWords(Data);
    if (Words.size() > 1) Target = Words[1];
  }
  // Brackets, scheme, parameters and letter case are taken out so that different spellings of one
  // target agree: "<sip:Bob@Host:5060;lr>" and "bob@host:5060" both become "bob@host:5060".
  Target = rtl::LowerCase(SIPFilterAddress(Target, true, true, true));
  // No clock or random value enters the digest, so a retransmitted request gets its earlier branch
  // back without any stored state.
  return "z9hG4bK" + MD5Unit::StrMD5(TransactionKey(Data) + "\nfork\n" + Target, true);
}

// Integer division selects the class: 487 gives 4 and is an error, 302 gives 3 and isn't, and
// neither is 0, the value for no answer yet.
bool SIPIsStatusError(int32_t Status) {
  const int32_t Class = Status / 100;
  return Class >= 4 && Class <= 6;
}

// Both tests are needed, because "sips:" has an "s" where "sip:" has its colon.
bool SIPIsProtocolURI(std::string_view URI) { return URI.starts_with("sip:") || URI.starts_with("sips:"); }

std::string SIPFormatURI(std::string_view Str, bool Brackets) {
  std::string Result = SIPIsProtocolURI(Str) ? std::string(Str) : "sip:" + std::string(Str);
  if (Brackets && Result.find('<') == std::string::npos) Result = "<" + Result + ">";
  return Result;
}

std::string SIPFilterAddress(std::string_view Addr, bool RemoveProtocol, bool KeepPort, bool FirstItem) {
  std::string Result(Addr);
  if (const std::size_t Open = Result.find('<'); Open != std::string::npos) {
    // The search for ">" starts at the "<", so an earlier ">" in a display name is ignored. An
    // unclosed "<" leaves the text whole.
    if (const std::size_t Close = Result.find('>', Open); Close != std::string::npos)
      Result = Result.substr(Open + 1, Close - Open - 1);
  }
  if (RemoveProtocol) {
    // The scheme has to go before the port is cut, or the cut would stop at the scheme's own
    // colon. "sip:100@host:5060" becomes "100@host:5060" and then "100@host".
    if (SIPIsProtocolURI(Result)) Result.erase(0, Result.find(':') + 1);
    if (!KeepPort) {
      if (const std::size_t Colon = Result.find(':'); Colon != std::string::npos)
        Result = rtl::Trim(Result.substr(0, Colon));
    }
  }
  if (FirstItem) {
    if (const std::size_t Semi = Result.find(';'); Semi != std::string::npos) Result = rtl::Trim(Result.substr(0, Semi));
  }
  return Result;
}

// The old words are copied out before Data is rewritten. Info's Host isn't touched here, so a
// caller that needs it must call SIPUpdateHost afterwards.
std::string SIPUpdateURI(std::string& Data, std::string_view Target, bool KeepFlags, TSIPInfo* Info) {
  const std::vector<std::string> Words = StartLineWords(Data);
  const std::string Method = Words.size() > 0 ? Words[0] : std::string();
  const std::string OldURI = Words.size() > 1 ? Words[1] : std::string();
  const std::string Version = Words.size() > 2 ? Words[2] : std::string();
  std::string Params;
  if (KeepFlags) {
    if (const std::size_t Semi = OldURI.find(';'); Semi != std::string::npos) Params = rtl::Trim(OldURI.substr(Semi + 1));
  }
  std::string NewURI(Target);
  if (!SIPIsProtocolURI(NewURI)) NewURI = (Info ? Info->SIP : std::string("sip:")) + NewURI;
  // Parameters in the new target win over the old ones. With KeepFlags, "sip:1@a;user=phone"
  // retargeted to "2@b" becomes "sip:2@b;user=phone".
  if (NewURI.find(';') == std::string::npos && !Params.empty()) NewURI += ";" + Params;
  if (Info) {
    std::string Address = SocketsUnit::GetAddressWithoutPort(SIPFilterAddress(NewURI, true, false, false));
    // Cutting at the port also removes what follows it, but a URI without a port can still carry
    // parameters at this point: "2@b;user=phone" must be stored as "2@b".
    if (const std::size_t Semi = Address.find(';'); Semi != std::string::npos) Address.resize(Semi);
    Info->URIAddress = Address;
  }
  SIPSetResponse(Data, Method + " " + NewURI + " " + Version);
  return NewURI;
}

void SIPUpdateContact(TSIPInfo& Info, std::string_view S) {
  // A message without a Contact header is left as it is; none is added.
  if (SIPGetHeader(Info.Data, "Contact: ", false, false).empty()) return;
  std::string Value(S);
  if (Value.empty()) {
    const std::string Source = SIPGetHeader(Info.Data, Info.Response ? "To: " : "From: ", true, false);
    // The scheme is kept and header parameters are dropped, so a From value of "Bob
    // <sip:b@h>;tag=1" gives "<sip:b@h>".
    Value = "<" + SIPFilterAddress(Source, false, false, true) + ">";
  }
  SIPReplaceHeader(Info.Data, "Contact: ", Value, false, false);
}

void SIPUpdateHost(TSIPInfo& Info) {
  const std::size_t At = Info.URIAddress.find('@');
  Info.Host = At == std::string::npos ? Info.URIAddress : Info.URIAddress.substr(At + 1);
}

void SIPCheckDomain(std::string& Address, const TSIPInfo* Info, std::string_view Domain) {
  const std::size_t First = Address.find('@');
  const std::size_t Last = Address.rfind('@');
  // For "a@b@c" the text from position 1 up to position 3 is erased, which leaves "a@c". With one
  // "@" or none, First equals Last and nothing is erased.
  if (First != Last) Address.erase(First, Last - First);
  if (First != std::string::npos || Address.empty()) return;
  std::string Append(Domain);
  if (Info) {
    const std::string Own = rtl::LowerCase(SIPFilterAddress(Info->URIAddress, true, false, true));
    const std::size_t At = Own.rfind('@');
    Append = At == std::string::npos ? std::string() : Own.substr(At + 1);
  }
  Address += "@" + Append;
}

std::string SIPReplaceAddress(TSIPInfo& Info, std::string_view Replace, std::string_view Pattern, TSIPRegex Regex,
                              bool StripNumber) {
  std::string Address(Replace);
  if (Replace.empty() && StripNumber) {
    Address = Info.URIAddress;
    const std::size_t Count = Pattern.size();
    if (Regex == siprStarts) {
      // With Pattern "00", "00420123@host" becomes "420123@host". Only the length of Pattern is
      // used, so the caller must have matched it already.
      Address.erase(0, std::min(Count, Address.size()));
    } else if (Regex == siprEnds) {
      const std::size_t At = Address.find('@');
      const std::size_t UserLength = At == std::string::npos ? Address.size() : At;
      // With Pattern "99", "12399@host" has a user part of 5 characters, and erasing 2 from
      // position 3 leaves "123@host". A user part no longer than Pattern stays whole, so it is
      // never emptied.
      if (UserLength > Count) Address.erase(UserLength - Count, Count);
    }
  }
  // Expansion comes before the domain is completed because the expanded groups may bring their own
  // "@".
  if (!Pattern.empty() && Address.find('$') != std::string::npos)
    Address = RegEx::regexreplace(Pattern, Info.URIAddress, Address, kRegexExtended);
  // This must precede SIPUpdateURI, which overwrites the URIAddress that supplies the missing
  // domain.
  SIPCheckDomain(Address, &Info, {});
  SIPUpdateURI(Info.Data, SIPIsProtocolURI(Address) ? Address : Info.SIP + Address, true, &Info);
  SIPUpdateHost(Info);
  return Address;
}

bool SIPURIMatch(std::string_view Item, std::string_view Pattern, TSIPRegex Regex, bool URINotRegistered) {
  bool Match = false;
  if (Regex == siprMatches) {
    // The pattern goes in undivided, so ";" is an ordinary character in a regular expression and
    // not a separator.
    Match = RegEx::regexsearch(Pattern, Item, kRegexExtended);
  } else {
    std::size_t Start = 0;
    for (;;) {
      const std::size_t Semi = Pattern.find(';', Start);
      // The last element has no ";" after it, so npos is passed as the length and takes the rest
      // of the pattern.
      if (MatchElement(Item, Pattern.substr(Start, Semi == std::string_view::npos ? Semi : Semi - Start), Regex)) {
        Match = true;
        break;
      }
      if (Semi == std::string_view::npos) break;
      Start = Semi + 1;
    }
  }
  if (Match && URINotRegistered) {
    TSIPLocationService* Registrar = SIPLocationService;
    // The lookup runs only after the text has matched. Without a registrar the match stands.
    if (Registrar) Match = !Registrar->Find(Item, {}, {});
  }
  return Match;
}

}  // namespace SIPUnit
