/*
 * Keeps the call rules, extensions and devices of one XML file as a snapshot that readers share.
 * Load parses the file, derives the devices' numbers and caller ids from the extensions and
 * publishes a new snapshot; CheckRules calls it when the file time has changed. UpdateItem copies
 * the current snapshot, edits the copy, publishes it and writes the file, so a published snapshot
 * is not altered. AuthenticateDevice checks a login against the devices and registers the matches
 * with the location service. Load, Save and UpdateItem run under the tlStandard lock.
 */
#include "voip/SIPRules.h"

#include <set>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/AuthSchemeUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/MD5.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
#include "voip/SIPUnit.h"

namespace SIPUnit {

using XMLUnit::TXMLObject;

namespace {

constexpr std::string_view SIPRulesFileBase = "siprules.dat";
constexpr std::string_view DeviceHA1Prefix = "{HA1}";
/// Most numbers a range "a-b" expands to; a longer range is cut there.
constexpr int64_t MaxExtensionRangeNumbers = 10000;

std::string RulesPrimaryDomain() { return DomainUnit::MailServerDomain(0); }

std::string RuleChildText(const TXMLObject* Node, std::string_view Name) { return XMLUnit::GetXMLValue(Node, Name); }
bool RuleChildBool(const TXMLObject* Node, std::string_view Name) {
  const TXMLObject* C = Node->Child(Name);
  return C && XMLUnit::GetXMLStringBoolean(rtl::Trim(C->Value()));
}
// A missing element gives Default, but one that holds no number gives 0: an absent REGEX reads as
// siprMatches, while a REGEX of "abc" reads as value 0.
int32_t RuleChildInt(const TXMLObject* Node, std::string_view Name, int32_t Default) {
  const TXMLObject* C = Node->Child(Name);
  if (!C) return Default;
  return static_cast<int32_t>(rtl::StrToIntDef(rtl::Trim(C->Value()), 0));
}

// A value outside 0..Last becomes Default, not the nearest end, so an unknown number in the file
// does not turn into whatever kind stands last.
template <class E>
E ClampRuleEnum(int32_t V, E Last, E Default) {
  return (V < 0 || V > static_cast<int32_t>(Last)) ? Default : static_cast<E>(V);
}

std::vector<std::string> SplitRuleItems(std::string_view S) {
  std::vector<std::string> Items;
  std::size_t Start = 0;
  while (true) {
    const std::size_t P = S.find(';', Start);
    if (P == std::string_view::npos) {
      Items.emplace_back(S.substr(Start));
      break;
    }
    Items.emplace_back(S.substr(Start, P - Start));
    Start = P + 1;
  }
  return Items;
}

void ReadRuleExtension(const TXMLObject* Node, TSIPNumber& E) {
  E.Name = RuleChildText(Node, "TITLE");
  E.Type_ = ClampRuleEnum(RuleChildInt(Node, "TYPE", 0), sntGroup, sntUser);
  E.Number = RuleChildText(Node, "NUMBER");
  E.Members = RuleChildText(Node, "MEMBERS");
  E.CallerID = RuleChildText(Node, "CALLERID");
  E.CallForwarding = RuleChildText(Node, "CALLFORWARDING");
  E.Location = RuleChildText(Node, "LOCATION");
  E.Email = RuleChildText(Node, "EMAIL");
}

void ReadRuleDevice(const TXMLObject* Node, TSIPDevice& D) {
  D.Name = RuleChildText(Node, "TITLE");
  // AuthenticateDevice lower-cases the login it is given and the comparison is exact, so the
  // stored one must be lower-case too. The digest that Load makes for Pass also uses this form.
  D.Login = rtl::LowerCase(RuleChildText(Node, "LOGIN"));
  D.Pass = RuleChildText(Node, "PASS");
  D.User = RuleChildText(Node, "NUMBER");
  D.CallerID = RuleChildText(Node, "CALLERID");
  D.Location = RuleChildText(Node, "LOCATION");
  D.IP = RuleChildText(Node, "IP");
  D.Note = RuleChildText(Node, "NOTE");
}

/// The derived fields of a device from the extensions of Data.
void DeriveRuleDevice(const TSIPRulesData& Data, TSIPDevice& D) {
  // Without a matching extension the device's own values stand. With one, the extension's number
  // replaces the user, so a device for 101 under the extension 100-102 ends with _User =
  // "100;101;102;", and a non-empty caller id of the extension wins over the device's.
  D._User = D.User;
  D._SIPURIFrom = D.CallerID;
  D._UserIndex = -1;
  D._CallForwarding.clear();
  const int32_t Index = FindUserIn(Data, D.User, false);
  if (Index >= 0) {
    const TSIPNumber& E = Data.Extensions[static_cast<std::size_t>(Index)];
    D._UserIndex = Index;
    D._User = E.Number;
    if (!E.CallerID.empty()) D._SIPURIFrom = E.CallerID;
    D._CallForwarding = E.CallForwarding;
  }
  D._User = TSIPRulesObject::ExpandExtensionGroups(Data, D._User, 0, 0, true);
  D._SIPURIFrom = SIPFormatCallerID(D._SIPURIFrom);
}

void WriteRuleExtension(const TSIPNumber& E, TXMLObject* Parent) {
  TXMLObject* N = Parent->AddChild("EXTENSION");
  XMLUnit::AddXMLValue(N, "TITLE", E.Name);
  N->AddChild("TYPE", static_cast<int32_t>(E.Type_));
  XMLUnit::AddXMLValue(N, "NUMBER", E.Number);
  XMLUnit::AddXMLValue(N, "MEMBERS", E.Members);
  XMLUnit::AddXMLValue(N, "CALLERID", E.CallerID);
  XMLUnit::AddXMLValue(N, "CALLFORWARDING", E.CallForwarding);
  XMLUnit::AddXMLValue(N, "LOCATION", E.Location);
  XMLUnit::AddXMLValue(N, "EMAIL", E.Email);
}

void WriteRuleDevice(const TSIPDevice& D, TXMLObject* Parent) {
  TXMLObject* N = Parent->AddChild("DEVICE");
  XMLUnit::AddXMLValue(N, "TITLE", D.Name);
  XMLUnit::AddXMLValue(N, "LOGIN", D.Login);
  XMLUnit::AddXMLValue(N, "PASS", D.Pass);
  XMLUnit::AddXMLValue(N, "NUMBER", D.User);
  XMLUnit::AddXMLValue(N, "CALLERID", D.CallerID);
  XMLUnit::AddXMLValue(N, "LOCATION", D.Location);
  XMLUnit::AddXMLValue(N, "IP", D.IP);
  XMLUnit::AddXMLValue(N, "NOTE", D.Note);
}

std::string SIPRulesFileName() { return CommandUnit::ConfigPath + std::string(SIPRulesFileBase); }

/// Splits an HA1 secret into realm and hex digest; false for a plain one.
bool ParseDeviceHA1(std::string_view Secret, std::string& Realm, std::string& Hex) {
  // The form is {HA1}realm:digest. The split is at the last colon, because the realm may hold
  // colons while the digest does not. A digest part that is not 32 characters long gives false,
  // and the callers then treat the whole text as a plain password; Realm and Hex may have been
  // written by then.
  if (Secret.substr(0, DeviceHA1Prefix.size()) != DeviceHA1Prefix) return false;
  const std::string_view Rest = Secret.substr(DeviceHA1Prefix.size());
  const std::size_t Colon = Rest.rfind(':');
  if (Colon == std::string_view::npos) return false;
  Realm = std::string(Rest.substr(0, Colon));
  Hex = rtl::LowerCase(Rest.substr(Colon + 1));
  return Hex.size() == 32;
}

// Expects lower-case digits, as ParseDeviceHA1 returns them; another character counts as 0. "3f"
// becomes 3 * 16 + 15 = 63, and 32 digits give 16 raw bytes.
std::string DeviceHexToRaw(std::string_view Hex) {
  std::string Raw;
  for (std::size_t I = 0; I + 1 < Hex.size(); I += 2) {
    auto Nibble = [](char C) -> int {
      if (C >= '0' && C <= '9') return C - '0';
      if (C >= 'a' && C <= 'f') return C - 'a' + 10;
      return 0;
    };
    Raw.push_back(static_cast<char>(Nibble(Hex[I]) * 16 + Nibble(Hex[I + 1])));
  }
  return Raw;
}

/// Whether device D accepts the request from Info with the credentials.
bool SIPDeviceMatches(const TSIPDevice& D, std::string_view Login, const TSIPInfo& Info, std::string_view Auth,
                   std::string_view Scheme, AccountUnit::TAuthenticationType Meth) {
  if (D.Login != Login) return false;
  // An empty IP sets no limit, the word LocalIP asks for an address that IsLocalIp accepts, and
  // other text must equal the remote address.
  if (!D.IP.empty()) {
    if (D.IP == "LocalIP") {
      if (!CommandUnit::IsLocalIp(Info.RemoteAddress)) return false;
    } else if (D.IP != Info.RemoteAddress) {
      return false;
    }
  }
  if (Meth == AccountUnit::gmPASS) {
    // "Basic" and the Base64 of "login:password" (the password may hold ":").
    std::string_view A = Auth;
    const std::size_t Blank = A.find_first_of(" \t");
    if (Blank == std::string_view::npos) return false;
    std::string_view Word = A.substr(Blank + 1);
    while (!Word.empty() && (Word.front() == ' ' || Word.front() == '\t')) Word.remove_prefix(1);
    const std::size_t End = Word.find_first_of(" \t,");
    if (End != std::string_view::npos) Word = Word.substr(0, End);
    const std::string Decoded = Base64::Base64Decode(Word);
    const std::size_t Colon = Decoded.find(':');
    if (Colon == std::string::npos) return false;
    return SIPDevicePasswordMatches(D.Pass, D.Login, std::string_view(Decoded).substr(Colon + 1));
  }
  if (Meth == AccountUnit::gmDIGESTMD5) return SIPDeviceDigestMatches(D.Pass, Auth, Scheme);
  return false;
}

}  // namespace

// ---- Secrets ------------------------------------------------------------------------

std::string SIPDeviceSecret(std::string_view Login, std::string_view Realm, std::string_view Pass) {
  std::string R, H;
  // Leaves an empty secret and an existing digest as they are, so Load can read a file that was
  // saved with digests without hashing them a second time.
  if (Pass.empty() || ParseDeviceHA1(Pass, R, H)) return std::string(Pass);
  const std::string Digest = rtl::LowerCase(
      MD5Unit::StrMD5(std::string(Login) + ":" + std::string(Realm) + ":" + std::string(Pass), true));
  return std::string(DeviceHA1Prefix) + std::string(Realm) + ":" + Digest;
}

bool SIPDevicePasswordMatches(std::string_view Secret, std::string_view Login, std::string_view Pass) {
  std::string Realm, Hex;
  // A plain secret must not be empty, or an empty password would match a device that has none. A
  // digest is checked by hashing the given password with the realm stored beside it, not with the
  // current primary domain.
  if (!ParseDeviceHA1(Secret, Realm, Hex)) return !Secret.empty() && Secret == Pass;
  const std::string Given = rtl::LowerCase(
      MD5Unit::StrMD5(std::string(Login) + ":" + Realm + ":" + std::string(Pass), true));
  return Given == Hex;
}

// A plain secret goes to the common digest check. With a stored digest the expected response is
// worked out here from HA1, the nonce fields and HA2, so the password itself is not needed. Auth
// holds the client's answer, Scheme the challenge it belongs to.
bool SIPDeviceDigestMatches(std::string_view Secret, std::string_view Auth, std::string_view Scheme) {
  using AuthSchemeUnit::DigestMD5_GetValue;
  std::string Realm, HA1;
  if (!ParseDeviceHA1(Secret, Realm, HA1))
    return !Secret.empty() && AuthSchemeUnit::DigestMD5_CompareResponseHash(Auth, Scheme, Secret);
  const std::string Response = rtl::LowerCase(DigestMD5_GetValue("response", Auth));
  if (Response.empty()) return false;
  // The stored value holds login, realm and password: the answer must be
  // made for that realm.
  if (DigestMD5_GetValue("realm", Auth) != Realm) return false;
  const std::string Nonce = DigestMD5_GetValue("nonce", Auth);
  // The nonce has to be the one of the challenge, so an answer made for another challenge fails.
  if (Nonce != DigestMD5_GetValue("nonce", Scheme)) return false;
  const std::string CNonce = DigestMD5_GetValue("cnonce", Auth);
  const std::string NC = DigestMD5_GetValue("nc", Auth);
  std::string URI = DigestMD5_GetValue("digest-uri", Auth);
  if (URI.empty()) URI = DigestMD5_GetValue("uri", Auth);
  const std::string Qop = DigestMD5_GetValue("qop", Auth);
  std::string Algorithm = DigestMD5_GetValue("algorithm", Scheme);
  if (Algorithm.empty()) Algorithm = "md5-sess";
  std::string Method = DigestMD5_GetValue("method", Scheme);
  if (Method.empty()) Method = "AUTHENTICATE";
  std::string SessionHA1 = HA1;
  // For md5-sess the session key hashes the 16 raw bytes of the stored digest followed by nonce
  // and cnonce; feeding in the 32 hex characters would give another result. Plain md5 uses the
  // stored digest as it is.
  if (rtl::LowerCase(Algorithm) == "md5-sess")
    SessionHA1 = rtl::LowerCase(Numbers::HexStr(MD5Unit::H(DeviceHexToRaw(HA1) + ":" + Nonce + ":" + CNonce), false));
  std::string A2 = Method + ":" + URI;
  if (rtl::LowerCase(Qop) == "auth-int") A2 += ":" + Numbers::HexStr(MD5Unit::H(""), false);
  const std::string HA2 = Numbers::HexStr(MD5Unit::H(A2), false);
  // Without qop the client used the older form, which hashes the nonce alone; with it, nc, cnonce
  // and qop are part of the answer.
  const std::string Middle = Qop.empty() ? Nonce : Nonce + ":" + NC + ":" + CNonce + ":" + Qop;
  const std::string Expected = Numbers::HexStr(MD5Unit::H(SessionHA1 + ":" + Middle + ":" + HA2), false);
  return rtl::LowerCase(Expected) == Response;
}

// Blank text stays empty, so a device without a caller id does not get a made-up one. An address
// part such as 201 gains "@" and the primary domain, and the last Trim removes the blank that an
// empty name would leave in front.
std::string SIPFormatCallerID(std::string_view Text) {
  if (rtl::Trim(Text).empty()) return {};
  std::string Email, Name;
  MimeUnit::ParseEmailComponents(Text, Email, Name, true);
  if (!Name.empty()) Name = "\"" + Name + "\"";
  if (Email.find('@') == std::string::npos) Email += "@" + RulesPrimaryDomain();
  return rtl::Trim(Name + " " + SIPFormatURI(Email, true));
}

// ---- Extensions ---------------------------------------------------------------------

int32_t FindUserIn(const TSIPRulesData& Data, std::string_view User, bool Any) {
  // Returns the first match in list order, as an index that holds for this Data. The extension's
  // number is expanded first, so 101 is found under 100-102. Group extensions are passed over
  // unless Any is set.
  for (std::size_t I = 0; I < Data.Extensions.size(); ++I) {
    const TSIPNumber& E = Data.Extensions[I];
    if (E.Type_ == sntGroup && !Any) continue;
    const std::string Numbers = TSIPRulesObject::ExpandExtensionGroups(Data, E.Number, 0, 0, true);
    if (CommandUnit::CompareColumnItems(Numbers, User, false, false)) return static_cast<int32_t>(I);
  }
  return -1;
}

std::string TSIPRulesObject::ExpandExtensionGroups(TSIPRules& Rules, std::string_view Str, int32_t Flags,
                                                   int32_t Level, bool NumberInterval) {
  return ExpandExtensionGroups(*Rules.Get(), Str, Flags, Level, NumberInterval);
}

std::string TSIPRulesObject::ExpandExtensionGroups(const TSIPRulesData& Data, std::string_view Str, int32_t Flags,
                                                   int32_t Level, bool NumberInterval) {
  // In range mode, text without a dash comes back unchanged, with no ";" added. "7-9" gives
  // "7;8;9;", "9-7" gives an empty text, and a part that is no number counts as 0. Leading zeros
  // are lost: "007-009" also gives "7;8;9;".
  if (NumberInterval) {
    const std::size_t Dash = Str.find('-');
    if (Dash == std::string_view::npos) return std::string(Str);
    const std::string_view Rest = Str.substr(Dash + 1);
    const int64_t First = rtl::StrToIntDef(rtl::Trim(Str.substr(0, Dash)), 0);
    const int64_t Last = rtl::StrToIntDef(rtl::Trim(Rest.substr(0, Rest.find('-'))), 0);
    std::string Result;
    for (int64_t N = First; N <= Last && N - First < MaxExtensionRangeNumbers; ++N) Result += std::to_string(N) + ";";
    return Result;
  }
  if (Data.Extensions.empty() || (Str.find('[') == std::string_view::npos && !(Flags & 1))) return std::string(Str);
  std::string Result;
  for (std::string& Item : SplitRuleItems(Str)) {
    if (Item.empty() || Item.front() != '[') {
      if ((Flags & 1) && !Item.empty() && Item.find('@') == std::string::npos) Item += "@" + RulesPrimaryDomain();
      Result += Item + ";";
      continue;
    }
    const std::string Group = UserGroupsUnit::GetGroupName(Item);
    const TSIPNumber* Found = nullptr;
    for (const TSIPNumber& E : Data.Extensions)
      if (E.Number == Group) {
        Found = &E;
        break;
      }
    if (!Found) {
      Result += Item + ";";
    } else if (Level < 8 && !Found->Members.empty()) {
      // Level stops groups that contain each other: after eight levels a group adds nothing. The
      // inner text already ends in ";", so a group with the members "a;b" yields "a;b;;", and
      // whoever splits the result must expect empty items. A group that is not found keeps its
      // bracketed text instead.
      Result += ExpandExtensionGroups(Data, Found->Members, Flags, Level + 1, false) + ";";
    }
  }
  return Result;
}

std::string TSIPRulesObject::GetExtensionList(TSIPRules& Rules, int32_t Flags) {
  return GetExtensionList(*Rules.Get(), Flags);
}

std::string TSIPRulesObject::GetExtensionList(const TSIPRulesData& Data, int32_t Flags) {
  struct TLess {
    bool operator()(const std::string& A, const std::string& B) const { return rtl::CompareText(A, B) < 0; }
  };
  // Sorts and drops duplicates without regard to case. The order is by text, so 1000 stands before
  // 200, and a range such as 100-102 is one entry that spans three lines.
  std::set<std::string, TLess> List;
  for (const TSIPNumber& E : Data.Extensions) {
    if (E.Type_ == sntUser) {
      std::string S = ExpandExtensionGroups(Data, E.Number, 0, 0, true);
      std::string Lines;
      for (char C : S) {
        if (C == ';')
          Lines += "\r\n";
        else
          Lines += C;
      }
      S = rtl::Trim(Lines);
      if (!S.empty()) List.insert(S);
    } else if (Flags != 1) {
      List.insert(UserGroupsUnit::CreateGroupName(E.Number));
    }
  }
  std::string Result;
  for (const std::string& S : List) {
    if (!Result.empty()) Result += "\r\n";
    Result += S;
  }
  return rtl::Trim(Result);
}

// ---- The file -----------------------------------------------------------------------

void TSIPRulesObject::GetXML(const TSIPRule& Rule, TXMLObject* Parent) {
  // CallID, Replaces and _ForwardDateTime are not written: SetXML clears the first two, and Load
  // and UpdateItem compute the third from ForwardTime.
  if (!Parent) return;
  TXMLObject* N = Parent->AddChild("RULE");
  N->AddChild("INACTIVE", !Rule.Active);
  XMLUnit::AddXMLValue(N, "TITLE", Rule.Title);
  XMLUnit::AddXMLValue(N, "NUMBER", Rule.Number);
  N->AddChild("REGEX", static_cast<int32_t>(Rule.Regex));
  N->AddChild("URINOTREGISTERED", Rule.URINotRegistered);
  N->AddChild("STRIPNUMBER", Rule.StripNumber);
  XMLUnit::AddXMLValue(N, "TARGET", Rule.Target);
  XMLUnit::AddXMLValue(N, "OWNER", Rule.Owner);
  XMLUnit::AddXMLValue(N, "TIME", Rule.Time);
  N->AddChild("FORWARDTIME", Rule.ForwardTime);
  XMLUnit::AddXMLValue(N, "FORWARDTIMETARGET", Rule.ForwardTimeTarget);
  N->AddChild("TYPE", static_cast<int32_t>(Rule.Type_));
}

void TSIPRulesObject::SetXML(const TXMLObject* Node, TSIPRule& Rule) {
  Rule = TSIPRule();
  if (!Node) return;
  Rule.Active = !RuleChildBool(Node, "INACTIVE");
  Rule.Title = RuleChildText(Node, "TITLE");
  Rule.Number = RuleChildText(Node, "NUMBER");
  Rule.Regex = ClampRuleEnum(RuleChildInt(Node, "REGEX", siprMatches), siprContains, siprMatches);
  Rule.URINotRegistered = RuleChildBool(Node, "URINOTREGISTERED");
  Rule.StripNumber = RuleChildBool(Node, "STRIPNUMBER");
  Rule.Target = RuleChildText(Node, "TARGET");
  Rule.Owner = RuleChildText(Node, "OWNER");
  Rule.Time = RuleChildText(Node, "TIME");
  Rule.ForwardTime = RuleChildInt(Node, "FORWARDTIME", 0);
  Rule.ForwardTimeTarget = RuleChildText(Node, "FORWARDTIMETARGET");
  Rule.Type_ = ClampRuleEnum(RuleChildInt(Node, "TYPE", 0), srdCallPickup, srdSimultaneous);
  Rule.CallID.clear();
  Rule.Replaces.clear();
}

bool TSIPRulesObject::CheckRules() {
  const std::string FileName = SIPRulesFileName();
  // Tests for a different time, not a newer one, so an older file put back in place is loaded too.
  // A reload that finds no entries also returns false.
  if (FileUnit::GetFileTime(FileName, false) == SIPRulesTimeStamp.load()) return false;
  return Load(FileName, SIPRules);
}

bool TSIPRulesObject::Load(std::string_view FileName, TSIPRules& Rules) {
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "SIPUnit_2603");
  bool Result = false;
  try {
    // Read before parsing: if the file is replaced meanwhile, its time differs from the stored one
    // and the next CheckRules loads it again.
    SIPRulesTimeStamp = FileUnit::GetFileTime(FileName, false);
    auto Data = std::make_shared<TSIPRulesData>();
    // Temporary rules are not part of the file, so a reload has to carry them over from the
    // current snapshot.
    Data->TemporaryRules = Rules.Get()->TemporaryRules;
    TXMLObject Doc;
    Doc.ParseXMLFile(FileName, false, false);
    const TXMLObject* Root = nullptr;
    for (const auto& C : Doc.Children)
      if (C->XMLTagName == "RULES") {
        Root = C.get();
        break;
      }
    if (Root) {
      // Extensions first, so that every device finds its extension wherever
      // it stands in the file.
      for (const auto& C : Root->Children) {
        if (C->XMLTagName == "RULE") {
          TSIPRule& Rule = Data->Rules.emplace_back();
          SetXML(C.get(), Rule);
          // Converts seconds to a fraction of a day: 43200 / 86400 = 0.5, half a day.
          Rule._ForwardDateTime = Rule.ForwardTime / 86400.0;
        } else if (C->XMLTagName == "EXTENSION") {
          ReadRuleExtension(C.get(), Data->Extensions.emplace_back());
        }
      }
      const std::string Domain = RulesPrimaryDomain();
      for (const auto& C : Root->Children) {
        if (C->XMLTagName != "DEVICE") continue;
        TSIPDevice& D = Data->Devices.emplace_back();
        ReadRuleDevice(C.get(), D);
        // Turns plain passwords into digests with the primary domain as realm, so the next Save
        // writes the digest. Without a domain there is no realm to bind to, and the password stays
        // as it was read.
        if (!Domain.empty()) D.Pass = SIPDeviceSecret(D.Login, Domain, D.Pass);
        DeriveRuleDevice(*Data, D);
      }
      Result = !Data->Rules.empty() || !Data->Extensions.empty() || !Data->Devices.empty();
    }
    std::shared_ptr<const TSIPRulesData> Published = Data;
    // From here on the data is const and shared: readers holding the old snapshot keep it, later
    // ones get this one. It is published even when it has no entries and the result is false.
    Rules.Set(Published);
    if (TSIPLocationService* Service = SIPLocationService.load()) {
      const std::string Domain = RulesPrimaryDomain();
      rtl::TCriticalSectionScope Guard(Service->CS);
      // Devices that are registered already get their new settings here, looked up as
      // login@primary domain under the service's lock, without having to register again.
      for (const TSIPDevice& D : Published->Devices)
        if (TSIPLocation* Location = Service->Find(D.Login + "@" + Domain, {}, {})) Location->SetDeviceInfo(&D);
    }
  } catch (...) {
    Rules.Set(nullptr);
    Result = false;
  }
  return Result;
}

// UpdateItem calls this with tlStandard held, so that lock has to stay re-entrant for one thread.
// TemporaryRules are not written.
bool TSIPRulesObject::Save(std::string_view FileName, TSIPRules& Rules) {
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "SIPUnit_2718");
  try {
    const auto Data = Rules.Get();
    TXMLObject Root;
    Root.XMLTagName = "RULES";
    for (const TSIPRule& R : Data->Rules) GetXML(R, &Root);
    for (const TSIPNumber& E : Data->Extensions) WriteRuleExtension(E, &Root);
    for (const TSIPDevice& D : Data->Devices) WriteRuleDevice(D, &Root);
    // Written beside the file and moved over it: a reader never sees half
    // a file.
    return SystemUnit::SaveStringToFile(Root.XML(true), FileName, false, false, false, true);
  } catch (...) {
    return false;
  }
}

std::string TSIPRulesObject::GetUserXML(std::string_view User) {
  try {
    TSIPRules Private;
    Load(SIPRulesFileName(), Private);
    for (const TSIPRule& R : Private.Get()->Rules)
      if (R.Owner == User) {
        TXMLObject Doc;
        GetXML(R, &Doc);
        return Doc.XML(false);
      }
  } catch (...) {
  }
  return {};
}

bool TSIPRulesObject::SetUserXML(std::string_view User, std::string_view XML) {
  try {
    if (User.empty()) return false;
    TSIPRules Private;
    Load(SIPRulesFileName(), Private);
    const TRuleItemAction Action = XML.empty() ? itRemove : itAdd;
    TSIPRule Rule;
    if (Action == itAdd) {
      TXMLObject Doc;
      Doc.ParseXML(XML);
      const TXMLObject* Node = nullptr;
      for (const auto& C : Doc.Children)
        if (!C->XMLTagName.empty()) {
          Node = C.get();
          break;
        }
      if (!Node) return false;  // nothing that reads as a rule
      SetXML(Node, Rule);
      // A user writes only a rule of their own.
      if (!Rule.Owner.empty() && !rtl::SameText(Rule.Owner, User)) return false;
      // UpdateItem looks up the owner by exact text, so the rule takes User as the caller spells
      // it, even when the XML used another case.
      Rule.Owner = std::string(User);
    }
    UpdateItem(Private, Action, User, Action == itAdd ? &Rule : nullptr);
    Save(SIPRulesFileName(), Private);
    return true;
  } catch (...) {
    return false;
  }
}

bool TSIPRulesObject::UpdateItem(TSIPRules& Rules, TRuleItemAction Action, std::string_view Email,
                                 const TSIPRule* Rule) {
  if (Email.empty()) return false;
  try {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "SIPUnit_3058");
    auto Data = std::make_shared<TSIPRulesData>(*Rules.Get());
    int32_t Found = -1;
    // Searches from the end: with several rules of one owner, the last one is replaced or removed.
    for (int32_t I = static_cast<int32_t>(Data->Rules.size()) - 1; I >= 0; --I)
      if (Data->Rules[static_cast<std::size_t>(I)].Owner == Email) {
        Found = I;
        break;
      }
    if (Found >= 0 && Action == itRemove) {
      // Moves the last rule into the gap, which changes the order: A, B, C, D without B becomes A,
      // D, C.
      Data->Rules[static_cast<std::size_t>(Found)] = Data->Rules.back();
      Data->Rules.pop_back();
    } else if (Action == itAdd && Rule) {
      TSIPRule R = *Rule;
      R._ForwardDateTime = R.ForwardTime / 86400.0;
      if (Found >= 0)
        Data->Rules[static_cast<std::size_t>(Found)] = std::move(R);
      else
        Data->Rules.push_back(std::move(R));
    }
    // With nothing left the file is deleted instead of being saved empty. Both branches act on the
    // standard rules file, whichever Rules were passed.
    const bool Empty = Data->Rules.empty() && Data->Devices.empty() && Data->Extensions.empty();
    Rules.Set(std::move(Data));
    if (Empty)
      FileUnit::DeleteFileUTF8(SIPRulesFileName(), false);
    else
      Save(SIPRulesFileName(), Rules);
  } catch (...) {
  }
  return false;
}

// ---- Devices ------------------------------------------------------------------------

std::string TSIPRulesObject::BuiltInConferencePassword() {
  // The password follows from two settings alone, so it needs no storage, and changing either of
  // them within the first 190 bytes of the joined text changes it.
  const auto& M = StructureUnit::MailServer;
  std::string Text = std::string(M.SuperUserPassword.View()) + std::string(M.MeetingSIP.View());
  if (Text.size() > 190) Text.resize(190);
  return rtl::LowerCase(MD5Unit::StrMD5(Text, true));
}

bool TSIPRulesObject::AuthenticateDevice(TSIPRules& Rules, TSIPInfo& Info, std::string_view CallID,
                                         std::string_view Email, std::string_view Auth, std::string_view Scheme,
                                         bool IsProxy, AccountUnit::TAuthenticationType Meth) {
  try {
    const std::string Login = rtl::LowerCase(MimeUnit::ExtractAlias(Email));
    if (Login.empty()) return false;
    const std::string Domain = RulesPrimaryDomain();
    const auto Data = Rules.Get();
    TSIPLocationService* Service = SIPLocationService.load();
    bool Result = false;
    for (const TSIPDevice& D : Data->Devices) {
      // The loop goes on after a match, so devices that share a login are registered one after the
      // other. Without a location service the login still succeeds, but nothing is registered.
      if (!SIPDeviceMatches(D, Login, Info, Auth, Scheme, Meth)) continue;
      Result = true;
      if (Service) Service->Add(Info, CallID, Login + "@" + Domain, Login + ";" + D._User, Domain, &D, IsProxy);
    }
    // When no listed device matched, a device for the meeting account is made up for the check.
    // Its password carries no {HA1} mark and so takes the plain branch of the checks, and LocalIP
    // limits it to local addresses.
    if (!Result && IsMeetingEnabled()) {
      const std::string Meeting(StructureUnit::MailServer.MeetingSIP.View());
      TSIPDevice Virtual;
      Virtual.Login = Virtual.Name = rtl::LowerCase(MimeUnit::ExtractAlias(Meeting));
      Virtual.Pass = BuiltInConferencePassword();
      Virtual.IP = "LocalIP";
      if (SIPDeviceMatches(Virtual, Login, Info, Auth, Scheme, Meth)) {
        const std::size_t At = Meeting.find('@');
        const std::string MeetingDomain = At == std::string::npos ? std::string() : Meeting.substr(At + 1);
        if (Service) Service->Add(Info, CallID, Email, Virtual.Login, MeetingDomain, &Virtual, IsProxy);
        Result = true;
      }
    }
    return Result;
  } catch (...) {
    return false;
  }
}

}  // namespace SIPUnit
