/*
 * Keeps the list of domains the server hosts and answers questions about them: index by name,
 * configuration record, alias and subdomain targets, bound addresses, clusters, quotas and expiry.
 * `LoadDomainList` reads the list and `LoadDomainTables` derives the name hash, the count and the
 * flags from it, so a changed list needs `LoadDomainTables` again before lookups agree with it.
 * Lookups turn a name into a position in that list, and `GetDomain` turns a name into a record
 * from the cache hook, the database or the domain's file. The alias relation cache maps targets
 * back to their sources; it is filled on the first question and dropped at each table load.
 */
#include "accounts/DomainUnit.h"

#include <cstring>
#include <exception>
#include <fstream>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/PatternUnit.h"
#include "accounts/PendingServices.h"
#include "core/CommandUnitFiles.h"
#include "core/PipeUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/IPHelper.h"
#include "db/DBInterface.h"
#include "db/DBUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/SysUtils.h"

namespace DomainUnit {

using StructureUnit::MailServer;

// The position of an entry here is the domain index that the hash, the cluster tables and the
// callers use, so reordering the list makes those stale.
std::unique_ptr<TDomainList> DomainList;
std::atomic<int32_t> DomainListCount{0};
std::unique_ptr<TDomainHash> DomainHash;
// Set from the presence of subdomains.dat when the tables are loaded, so lookups can skip the file
// without testing the disk.
std::atomic<bool> DomainUseSubdomains{false};
std::atomic<SmallFilesCacheUnit::TSmallFilesCache*> SmallFilesCache{nullptr};
std::atomic<TAccountListCacheGetDomain> AccountListCacheGetDomain{nullptr};
// Indexed by domain index; holds the cluster id, or -1 for a domain in no cluster.
std::vector<int32_t> DomainClusterRelation;
// Indexed by cluster id; element 0 of a cluster is the domain index of its master, the rest are
// the other members.
std::vector<std::vector<int32_t>> DomainClusters;
std::unique_ptr<TDomainAliasRelationCache> DomainAliasRelationCache;

namespace {

std::string Lower(std::string_view S) { return rtl::LowerCase(S); }

/// The configuration folder with a trailing "/" (empty stays empty).
std::string ConfigFolder() {
  std::string P = CommandUnit::ConfigPath;
  if (!P.empty() && P.back() != '/') P += '/';
  return P;
}

/// A domain name may name a folder of the configuration or mail root only
/// when it can not leave that root: not empty, not "." or "..", no path
/// delimiter and no zero byte.
bool IsSafeDomainFolderName(std::string_view Name) {
  if (Name.empty() || Name == "." || Name == "..") return false;
  // Refuses ".." anywhere in the name, so "a..b" fails as well as "..".
  if (Name.find("..") != std::string_view::npos) return false;
  for (char C : Name)
    if (C == '/' || C == '\\' || C == 0) return false;
  return true;
}

/// Reads a small file: whole, up to `SmallFileReadMax` bytes; empty when it
/// can not be read.
std::string ReadSmallFile(const std::string& FileName) {
  std::ifstream F(FileName, std::ios::binary);
  if (!F) return {};
  // The buffer starts at the full limit and is then cut to the bytes really read, so a longer file
  // is truncated without an error.
  std::string Data(SmallFileReadMax, '\0');
  F.read(Data.data(), static_cast<std::streamsize>(Data.size()));
  Data.resize(static_cast<size_t>(F.gcount() > 0 ? F.gcount() : 0));
  return Data;
}

/// subdomains.dat through the attached small-files cache, or from disk.
std::string ReadSubDomainsFile() {
  const std::string FileName = ConfigFolder() + std::string(SubDomainsFileName);
  try {
    if (SmallFilesCacheUnit::TSmallFilesCache* C = SmallFilesCache.load()) {
      std::string Data;
      // With a cache attached its answer is final: a miss counts as an empty file and the disk is
      // not tried.
      if (!C->GetFile(FileName, Data)) return {};
      return Data;
    }
    if (!FileUnit::FileExistsUTF8(FileName, true)) return {};
    return ReadSmallFile(FileName);
  } catch (const std::exception&) {
    return {};
  }
}

/// Splits at line feeds (a CR before the LF is dropped).
std::vector<std::string> SplitLines(std::string_view Text) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  // The `<=` lets the text after the last line feed through even when it is empty: "a\r\nb\n"
  // gives "a", "b" and "", and an empty text gives one empty line. Callers must cope with empty
  // lines.
  while (Start <= Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string_view::npos) End = Text.size();
    std::string_view L = Text.substr(Start, End - Start);
    if (!L.empty() && L.back() == '\r') L.remove_suffix(1);
    Lines.emplace_back(L);
    Start = End + 1;
  }
  return Lines;
}

/// One line of subdomains.dat made ready: trimmed, comments removed,
/// lower-cased and trimmed again. False for lines without "=".
bool ParseSubDomainLine(std::string_view Raw, std::string& Mask, std::string& Target) {
  std::string L = rtl::Trim(Raw);
  L = rtl::Trim(StringUnit::CommentString(L, 0));
  L = Lower(L);
  if (L.empty()) return false;
  const size_t Eq = L.find('=');
  if (Eq == std::string::npos) return false;
  Mask = rtl::Trim(std::string_view(L).substr(0, Eq));
  // Field 1 counts from 0, so it is the part after the first "=".
  Target = StringUnit::StrIndex(L, 1, '=');
  return true;
}

/// Holds a critical section for the life of the object.
class TCSGuard {
 public:
  explicit TCSGuard(rtl::TCriticalSection& CS) : FCS(CS) { FCS.Enter(); }
  ~TCSGuard() { FCS.Leave(); }
  TCSGuard(const TCSGuard&) = delete;
  TCSGuard& operator=(const TCSGuard&) = delete;

 private:
  rtl::TCriticalSection& FCS;
};

/// The non-null marker of the walk hash of `GetSourceDomains`.
rtl::TObject VisitedMarker;

}  // namespace

// ---- Domain list --------------------------------------------------------------------

std::string DomainEntryName(const TDomainName& Entry) {
  // The stored length is bounded before use, so a wrong length byte cannot pull bytes beyond the
  // name part into the result.
  size_t N = Entry.Len;
  if (N > DomainNameMaxLength) N = DomainNameMaxLength;
  return std::string(Entry.Data, N);
}

// The bind flag shares the `Data` array with the name. `DomainIPBindByte` counts from 1, hence the
// -1.
bool DomainEntryIPBind(const TDomainName& Entry) { return Entry.Data[DomainIPBindByte - 1] != 0; }

TDomainName MakeDomainEntry(std::string_view Name, bool IPBind) {
  TDomainName E{};
  E.Clear();
  std::string L = Lower(Name);
  if (L.size() > DomainNameMaxLength) L.resize(DomainNameMaxLength);
  E.Assign(L);
  // Written after `Assign`, because the flag sits in the same array that `Assign` fills.
  E.Data[DomainIPBindByte - 1] = IPBind ? 1 : 0;
  return E;
}

// Stores the number itself in the pointer slot, shifted by one: index 0 becomes 1, so a null from
// `Get` can still mean "not there". These values are not objects and must never be dereferenced or
// freed.
void TDomainHash::AddIndex(std::string_view Name, int32_t Index) {
  Add(Name, reinterpret_cast<rtl::TObject*>(static_cast<intptr_t>(Index) + 1));
}

int32_t TDomainHash::GetIndexPlusOne(std::string_view Name) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(Get(Name)));
}

// Builds the new hash aside and swaps it in when it is complete. Names are lower-cased in place in
// the list, so the hash keys and the names returned by index are lower case too.
void LoadDomainTables() {
  auto Hash = std::make_unique<TDomainHash>();
  int32_t Count = 0;
  if (DomainList) {
    for (TDomainName& E : *DomainList) {
      const size_t N = E.Len > DomainNameMaxLength ? DomainNameMaxLength : E.Len;
      E.Len = static_cast<uint8_t>(N);
      for (size_t I = 0; I < N; ++I)
        if (E.Data[I] >= 'A' && E.Data[I] <= 'Z') E.Data[I] = static_cast<char>(E.Data[I] - 'A' + 'a');
      const std::string Name = DomainEntryName(E);
      // The first of several equal names wins. `Count` still advances for empty and repeated
      // entries, which keeps the hash values equal to list positions: "a", "a", "b" gives a = 0, b
      // = 2 and a count of 3.
      if (!Name.empty() && Hash->GetIndexPlusOne(Name) == 0) Hash->AddIndex(Name, Count);
      ++Count;
    }
  }
  DomainHash = std::move(Hash);
  DomainListCount = Count;
  MailServer.Domains = Count;
  DomainUseSubdomains = FileUnit::FileExistsUTF8(ConfigFolder() + std::string(SubDomainsFileName), true);
  // Makes `IsVirtualDomainIP` look at the first entry of the new list again instead of answering
  // from the old one.
  CommandUnit::FAlreadyDomainIPBind = false;
  CommandUnit::FDomainIPBind = false;
  // The relations were derived from the old list, so they are dropped here and rebuilt on the next
  // query.
  if (DomainAliasRelationCache) DomainAliasRelationCache->Invalidate();
}

// A missing file counts as an empty list and succeeds. A file that exists but cannot be loaded
// returns false and leaves the present list and tables as they were.
bool LoadDomainList() {
  auto List = std::make_unique<TDomainList>();
  const std::string FileName = ConfigFolder() + std::string(CommandUnit::DomainsFileName);
  if (FileUnit::FileExistsUTF8(FileName, true) && !CommandUnit::LoadDomainsFile(FileName, *List)) return false;
  DomainList = std::move(List);
  LoadDomainTables();
  return true;
}

void InitDomainUnit() {
  CommandUnit::InitCommandUnit();
  if (!DomainAliasRelationCache) DomainAliasRelationCache = std::make_unique<TDomainAliasRelationCache>();
}

void DoneDomainUnit() {
  DomainAliasRelationCache.reset();
  // Without the hash, name lookups answer -1 instead of failing.
  DomainHash.reset();
  DomainClusterRelation.clear();
  DomainClusters.clear();
  DomainListCount = 0;
}

// ---- Lookups ------------------------------------------------------------------------

int32_t MailServerDomains() { return MailServer.Domains; }

std::string MailServerDomain(int32_t Index) {
  if (!DomainList || Index < 0 || static_cast<size_t>(Index) >= DomainList->size()) return {};
  return DomainEntryName((*DomainList)[static_cast<size_t>(Index)]);
}

bool GetMailServerDomainIP(uint32_t Index) {
  if (!DomainList || Index >= DomainList->size()) return false;
  return DomainEntryIPBind((*DomainList)[Index]);
}

// Tries the exact name, then an address literal, then the subdomain masks, each step only while
// there is no index yet. The last two may rewrite Domain to the name they resolve to, even when
// the final answer is -1. Hash keys are lower case; `IsLocalDomainNoAlias` and `GetLocalDomain`
// lower-case the name before they come here.
int32_t MailServerGetDomainIndexNoAlias(std::string& Domain, bool RealDomainsOnly) {
  int32_t Result = -1;
  if (Domain.empty()) return -1;
  TDomainHash* Hash = DomainHash.get();
  if (!Hash) return -1;
  {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlHash, "DomainUnit_1");
    try {
      // An absent name yields 0 from the hash and so -1 here, the same value as for an error.
      Result = Hash->GetIndexPlusOne(Domain) - 1;
    } catch (const std::exception&) {
      Result = -1;
    }
  }
  if (!RealDomainsOnly && Result < 0 && MailServer.DomainLiterals && Domain.find('[') != std::string::npos)
    Result = GetDomainLiteral(Domain);
  if (!RealDomainsOnly && Result < 0 && DomainUseSubdomains) Result = GetSubDomains(Domain);
  return Result;
}

int32_t MailServerGetDomainIndex(std::string_view Domain, bool RealDomainsOnly) {
  std::string Copy(Domain);
  return MailServerGetDomainIndexNoAlias(Copy, RealDomainsOnly);
}

bool IsLocalDomainNoAlias(std::string& DomainString, bool RealDomainsOnly) {
  DomainString = Lower(DomainString);
  // Accepts a full mail address and keeps just its domain. Text that contains a ":" is left whole.
  if (DomainString.find('@') != std::string::npos && DomainString.find(':') == std::string::npos)
    DomainString = MimeUnit::ExtractDomain(DomainString);
  return MailServerGetDomainIndexNoAlias(DomainString, RealDomainsOnly) >= 0;
}

bool IsLocalDomain(std::string_view DomainString, bool RealDomainsOnly) {
  std::string Copy(DomainString);
  return IsLocalDomainNoAlias(Copy, RealDomainsOnly);
}

int32_t GetLocalDomain(std::string_view DomainString, bool Exists, bool RealDomainsOnly) {
  const int32_t Result = MailServerGetDomainIndex(Lower(DomainString), RealDomainsOnly);
  if (Result >= 0) return Result;
  // With Exists false an unknown domain falls back to index 0, the first domain, so the caller
  // cannot tell it from a real hit on that domain.
  return Exists ? -1 : 0;
}

// Resolves a bracketed address to a domain and writes that domain's name into DomainString. The
// brackets are removed before the lookup, so after a -1 the caller holds the bare address, not the
// text it passed in.
int32_t GetDomainLiteral(std::string& DomainString) {
  if (!DomainString.empty() && DomainString.front() == '[') {
    const size_t Close = DomainString.find(']');
    // Brackets come off only when the first "]" is the last character; anything after it leaves
    // the text as it is.
    if (Close == DomainString.size() - 1) DomainString = DomainString.substr(1, DomainString.size() - 2);
  }
  if (DomainString.empty()) return -1;
  if (IsVirtualDomainIP()) {
    int32_t Index = -1;
    if (!GetLocalIPDomain(DomainString, Index)) return -1;
    DomainString = MailServerDomain(Index);
    return Index;
  }
  // Both the list and the address are wrapped in ";" so that a whole entry must match; otherwise a
  // short address would be found at the front of a longer one.
  const std::string Own = ";" + IPHelper::GetLocalIPs() + ";";
  if (Own.find(";" + DomainString + ";") == std::string::npos) return -1;
  // Without per-domain binding every local address belongs to the first domain.
  DomainString = MailServerDomain(0);
  return 0;
}

// The bind flag of the first list entry decides for the whole server. The answer is kept until
// `LoadDomainTables` clears `FAlreadyDomainIPBind`.
bool IsVirtualDomainIP() {
  if (!CommandUnit::FAlreadyDomainIPBind) {
    CommandUnit::FDomainIPBind = GetMailServerDomainIP(0);
    CommandUnit::FAlreadyDomainIPBind = true;
  }
  return CommandUnit::FDomainIPBind;
}

// Walks the domains in list order and reads the bind file of each bound one, so the first domain
// that lists the address wins and the cost grows with the number of bound domains. Index is left
// untouched when nothing matches.
bool GetLocalIPDomain(std::string_view IP, int32_t& Index) {
  const std::string Wanted = rtl::Trim(IP);
  if (Wanted.empty()) return false;
  const int32_t Count = MailServerDomains();
  for (int32_t I = 0; I < Count; ++I) {
    const std::string List = GetDomainIP(I);
    if (List.empty()) continue;
    StringUnit::TAnsiStringArray Items;
    StringUnit::CreateStringArray(List, ';', Items, true);
    for (const std::string& Item : Items)
      if (rtl::SameText(Item, Wanted)) {
        Index = I;
        return true;
      }
  }
  return false;
}

std::string GetDomainIP(int32_t Index) {
  if (Index < 0 || !GetMailServerDomainIP(static_cast<uint32_t>(Index))) return {};
  const std::string Name = MailServerDomain(Index);
  if (!IsSafeDomainFolderName(Name)) return {};
  const std::string Data = ReadSmallFile(ConfigFolder() + Name + "/" + std::string(BindFileName));
  // Just the first line of the file counts; it holds the addresses separated by ";", which
  // `GetLocalIPDomain` splits.
  size_t End = Data.find_first_of("\r\n");
  if (End == std::string::npos) End = Data.size();
  std::string Line = rtl::Trim(std::string_view(Data).substr(0, End));
  if (Line.size() > 255) Line.resize(255);
  return Line;
}

// The first line whose mask matches decides, and later lines are not tried even when its target is
// not a local domain. With "*.a.test=a.test", the name "x.a.test" becomes "a.test" and the index
// of "a.test" is returned.
int32_t GetSubDomains(std::string& DomainStr) {
  const std::string Content = ReadSubDomainsFile();
  if (Content.empty()) return -1;
  for (const std::string& Raw : SplitLines(Content)) {
    std::string Mask, Target;
    if (!ParseSubDomainLine(Raw, Mask, Target)) continue;
    if (!StringUnit::MatchStrings(DomainStr, Mask, true)) continue;
    // A domain mapped to itself resolves to nothing new, so it ends as "not found" with the name
    // unchanged.
    if (Target == DomainStr) return -1;
    DomainStr = Target;
    // Real domains only: without this the lookup could come back into `GetSubDomains` with the
    // target and follow masks in a circle.
    return GetLocalDomain(Target, true, true);
  }
  return -1;
}

// True just when a subdomain mask led to a real local domain. An address literal may also rewrite
// DomainStr, but that alone still returns false, because the rewritten name is then a local domain
// itself.
bool DomainSpecials(std::string& DomainStr) {
  if (MailServer.DomainLiterals && !DomainStr.empty() && DomainStr.front() == '[') GetDomainLiteral(DomainStr);
  if (!DomainUseSubdomains) return false;
  if (IsLocalDomain(DomainStr, true)) return false;
  return GetSubDomains(DomainStr) != -1;
}

bool GetDomain(std::string_view DomainStr, TDomainConfig& Domain, std::string* sPrimaryDomain, bool Cache) {
  // Cleared first, since callers such as `GetDomainAdmin` ignore the result and read the record
  // anyway; after a failure they find empty fields.
  std::memset(static_cast<void*>(&Domain), 0, sizeof(Domain));
  bool Result = false;
  try {
    std::string Name = Lower(DomainStr);
    if (DomainSpecials(Name) && sPrimaryDomain) *sPrimaryDomain = Name;

    const TAccountListCacheGetDomain CacheHook = AccountListCacheGetDomain.load();
    // The hook is asked only for local domains and only when the caller allows it. Once this
    // branch is taken the database is not asked: a failed hook goes straight on to the file below.
    if (Cache && !MailServer.DisableAccountCache && CacheHook && IsLocalDomain(Name, false)) {
      Result = CacheHook(Name, Domain);
    } else if (MailServer.Config.EventLog.DBSetting == StructureUnit::dbDB && CommandUnit::DBInit(false) &&
               DBUnit::DBGetDomain) {
      CommandUnit::DBLock(true);
      // Exceptions are caught between the two `DBLock` calls so that the lock is released on
      // failure too; the file is then tried.
      try {
        Result = DBUnit::DBGetDomain(Name, Domain);
      } catch (...) {
        Result = false;
      }
      CommandUnit::DBLock(false);
    }
    if (!Result) {
      // A source that failed may have filled part of the record, so it is cleared again before the
      // file is tried.
      std::memset(static_cast<void*>(&Domain), 0, sizeof(Domain));
      if (IsSafeDomainFolderName(Name)) {
        std::ifstream F(ConfigFolder() + Name + "/" + std::string(DomainConfigFileName), std::ios::binary);
        if (F) {
          char Buf[sizeof(TDomainConfig)] = {};
          F.read(Buf, sizeof(Buf));
          const std::streamsize Got = F.gcount() > 0 ? F.gcount() : 0;
          // Only the bytes read pass through `CryptData`. The rest of the buffer stays zero, so a
          // file shorter than the record gives zero for the fields it lacks.
          StructureUnit::CryptData(Buf, static_cast<int32_t>(Got), 0);
          std::memcpy(static_cast<void*>(&Domain), Buf, sizeof(Buf));
          Result = true;
        }
      }
    }
    // An alias target replaces the name set from the subdomain step above. For a domain that is
    // neither alias nor subdomain, `*sPrimaryDomain` keeps what the caller had in it.
    if (Result && Domain.DomainType == StructureUnit::dtAlias && sPrimaryDomain) *sPrimaryDomain = GetDomainTo(Domain);
  } catch (...) {
    std::memset(static_cast<void*>(&Domain), 0, sizeof(Domain));
    Result = false;
  }
  return Result;
}

bool LoadDomain(TDomainConfig& Domain, int32_t Index) {
  // An index out of range becomes an empty name, for which there is no domain folder.
  return GetDomain(MailServerDomain(Index), Domain, nullptr, true);
}

std::string GetDomainTo(const TDomainConfig& Domain) {
  // The long field wins when it is set; the short one serves records that carry the target only
  // there.
  if (Domain.Domainto_Long[0] != 0) return rtl::ZeroTerminatedToString(Domain.Domainto_Long);
  return Domain.DomainTo_old.Str();
}

// Returns an empty string, not the name itself, when the domain is neither an alias nor mapped by
// a subdomain mask.
std::string GetPrimaryDomain(std::string_view Domain) {
  std::string Result;
  TDomainConfig D;
  GetDomain(Domain, D, &Result, true);
  return Result;
}

// Follows aliases until a record that is not an alias and leaves that record in Domain. A target
// that does not exist or was already visited gives false; an alias with an empty target ends the
// walk with true and the alias record itself.
bool ResolveDomainAliasChain(std::string_view DomainStr, TDomainConfig& Domain) {
  bool Result = GetDomain(DomainStr, Domain, nullptr, true);
  if (!Result) return false;
  std::string Visited = "|" + Lower(DomainStr) + "|";
  while (Result) {
    if (Domain.DomainType != StructureUnit::dtAlias) break;
    const std::string Target = Lower(GetDomainTo(Domain));
    if (Target.empty()) break;
    // Names are kept between "|" so that only whole names match. For a to b to a, Visited is
    // "|a|b|" when "a" comes up again, and the walk stops.
    if (Visited.find("|" + Target + "|") != std::string::npos) return false;
    Visited += Target + "|";
    Result = GetDomain(Target, Domain, nullptr, true);
  }
  return Result;
}

std::string GetDomainAdmin(std::string_view Domain) {
  TDomainConfig D;
  GetDomain(Domain, D, nullptr, true);
  std::string Admin = D.Administrator.AdminEmail.Str();
  if (rtl::Trim(Admin).empty()) return {};
  return Admin;
}

bool CheckDomainLogin(std::string_view Domain) {
  TDomainConfig D;
  // An unknown domain is looked up as index 0, so the setting of the first domain decides for it.
  // If no record can be loaded, login is allowed.
  if (!LoadDomain(D, GetLocalDomain(Domain, false, false))) return true;
  return D.Administrator.DisableAllUsers == 0;
}

bool CheckDomainExpiration(std::string_view Domain) {
  TDomainConfig D;
  if (!GetDomain(Domain, D, nullptr, true)) return true;
  const double ExpiresOn = D.ExpiresOn;
  if (D.Expires == 0 || ExpiresOn == 0) return true;
  // `Date` has no time part, so a domain with ExpiresOn 45000 is still valid throughout day 45000
  // and expired from 45001. Unknown domains and those without an expiry date passed above.
  return !(rtl::Date() > ExpiresOn);
}

std::string CheckDomainPath(std::string_view Domain) {
  TDomainConfig D;
  if (!GetDomain(Domain, D, nullptr, true)) return {};
  return D.FolderPath.Str();
}

bool CheckDomain(std::string_view Domain) {
  for (char Ch : Domain) {
    unsigned char C = static_cast<unsigned char>(Ch);
    // Bytes from 127 up are accepted without a check, which lets names in UTF-8 through. An empty
    // name passes as well, so callers that need a name must test for that.
    if (C >= 127) continue;
    if (C >= 'a' && C <= 'z') C = static_cast<unsigned char>(C - 'a' + 'A');
    const bool Ok = C == '-' || C == '.' || (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || C == '[' || C == ']';
    if (!Ok) return false;
  }
  if (Domain.find("..") != std::string_view::npos) return false;
  return Domain != ".";
}

std::string GetDomainValueString(std::string_view FileName, std::string_view Domain) {
  bool Error = true;
  std::string Content;
  try {
    Content = SystemUnit::LoadFileToString(FileName, false, true, false, &Error);
  } catch (const std::exception&) {
    return {};
  }
  if (Error) return {};
  const std::string Key = Lower(Domain) + "=";
  for (std::string Line : SplitLines(Content)) {
    if (Line.size() > DomainValueLineMax) Line.resize(DomainValueLineMax);
    Line = Lower(StringUnit::CommentString(Line, 0));
    // The first line that fits wins, whether it names the domain or is the "*=" default, so a
    // default placed above a domain's own line hides it. The value comes back in lower case,
    // because the whole line was lowered for the comparison.
    if (StringUnit::LeftStringCompare(Line, Key) || StringUnit::LeftStringCompare(Line, "*="))
      return Line.substr(Line.find('=') + 1);
  }
  return {};
}

int32_t GetDomainValue(std::string_view FileName, std::string_view Domain) {
  const std::string Value = GetDomainValueString(FileName, Domain);
  if (Value.empty()) return 0;
  return Numbers::StrToNum(Value, false);
}

// True means there is still room. The quota comes from the given record or the domain's own, then
// from the quota file; 0 in both means no limit, and UsedSize is not written in that case.
bool DiskDomainQuota(std::string_view Domain, const TDomainConfig* DomainConfig, uint32_t* UsedSize) {
  if (Domain.empty()) return true;
  uint32_t Quota = 0;
  if (DomainConfig) {
    Quota = DomainConfig->DiskQuota;
  } else {
    TDomainConfig D;
    if (LoadDomain(D, GetLocalDomain(Domain, false, false))) Quota = D.DiskQuota;
  }
  if (Quota == 0)
    Quota = static_cast<uint32_t>(GetDomainValue(ConfigFolder() + std::string(DiskQuotaFileName), Domain));
  if (Quota == 0) return true;
  int64_t Used = 0, Files = 0;
  if (IsSafeDomainFolderName(Domain)) {
    std::string Root = CommandUnit::GetServerRootPath(MailServer.MailPath.Str());
    if (!Root.empty() && Root.back() != '/') Root += '/';
    DirectoryCacheUnit::GlobalDirectoryCache().GetDirectoryStats(Root + std::string(Domain) + "/", Used, Files);
  }
  if (UsedSize) *UsedSize = static_cast<uint32_t>(static_cast<uint64_t>(Used) & 0xFFFFFFFFu);
  // Whole units of 1024 are compared, and reaching the quota already counts as full: with a quota
  // of 100, a Used of 102399 gives 99 and passes, while 102400 gives 100 and fails.
  return Used / 1024 < static_cast<int64_t>(Quota);
}

// ---- Clusters -----------------------------------------------------------------------

bool DomainIsInCluster(int32_t ind, int32_t& ClId, bool* pIsMasterDomain) {
  // On false neither ClId nor the master flag is written, so callers set both beforehand. The -1
  // of a failed name lookup ends here as well.
  if (ind < 0 || static_cast<size_t>(ind) >= DomainClusterRelation.size()) return false;
  const int32_t Id = DomainClusterRelation[static_cast<size_t>(ind)];
  if (Id == -1) return false;
  ClId = Id;
  if (pIsMasterDomain) {
    *pIsMasterDomain = Id >= 0 && static_cast<size_t>(Id) < DomainClusters.size() &&
                       !DomainClusters[static_cast<size_t>(Id)].empty() &&
                       DomainClusters[static_cast<size_t>(Id)][0] == ind;
  }
  return true;
}

bool DomainIsInCluster(std::string_view Domain, int32_t& ClId, bool* pIsMasterDomain) {
  return DomainIsInCluster(MailServerGetDomainIndex(Domain, false), ClId, pIsMasterDomain);
}

bool GetMasterDomainOfIthDomainCLuster(int32_t ClustId, int32_t& domInd) {
  domInd = -1;
  if (ClustId < 0 || static_cast<size_t>(ClustId) >= DomainClusters.size()) return false;
  const auto& Cluster = DomainClusters[static_cast<size_t>(ClustId)];
  // A cluster needs at least two members; a lone domain is treated as having no master.
  if (Cluster.size() < 2) return false;
  domInd = Cluster[0];
  return true;
}

std::string GetMasterDomainFromCluster(std::string_view FDomain) {
  int32_t ClId = -1;
  bool IsMaster = false;
  // Only a member that is not the master is translated; the master and domains outside clusters
  // come back as given.
  if (DomainIsInCluster(FDomain, ClId, &IsMaster) && !IsMaster) {
    int32_t Master = -1;
    if (GetMasterDomainOfIthDomainCLuster(ClId, Master)) return MailServerDomain(Master);
  }
  return std::string(FDomain);
}

// Answers only for the master: with the cluster {4, 7, 9}, index 4 gives {7, 9}, while 7 gives
// false and an empty list.
bool GetRestOfDomainCluster(int32_t ind, std::vector<int32_t>& Cluster) {
  Cluster.clear();
  int32_t ClId = -1;
  bool IsMaster = false;
  if (!DomainIsInCluster(ind, ClId, &IsMaster) || !IsMaster) return false;
  if (ClId < 0 || static_cast<size_t>(ClId) >= DomainClusters.size()) return false;
  const auto& Members = DomainClusters[static_cast<size_t>(ClId)];
  if (Members.size() < 2) return false;
  Cluster.assign(Members.begin() + 1, Members.end());
  return true;
}

bool GetRestOfDomainCluster(std::string_view Domain, std::vector<int32_t>& Cluster) {
  return GetRestOfDomainCluster(MailServerGetDomainIndex(Domain, false), Cluster);
}

std::string GetTrueDomainFromCluster(std::string_view FDomain, std::string_view Email) {
  int32_t ClId = -1;
  bool IsMaster = false;
  // Only the master's name can stand for several domains here, so the account lookup is made for
  // it alone. If the account is not found, the master's name is returned.
  if (DomainIsInCluster(FDomain, ClId, &IsMaster) && IsMaster) {
    auto Scratch = std::make_unique<TUserSetting>();
    std::memset(static_cast<void*>(Scratch.get()), 0, sizeof(TUserSetting));
    std::string TrueDomain;
    if (AccountUnit::GetLocalAccount(Email, *Scratch, true, &TrueDomain, true) && !TrueDomain.empty())
      return TrueDomain;
  }
  return std::string(FDomain);
}

// ---- Alias relations ----------------------------------------------------------------

TDomainAliasRelationCache::TDomainAliasRelationCache() : CS(std::make_unique<rtl::TCriticalSection>()) {}

TDomainAliasRelationCache::~TDomainAliasRelationCache() { FreeLists(); }

void TDomainAliasRelationCache::FreeLists() { ClearAndFree(); }

// The map runs backwards: the key is the target and the value is the list of domains that point to
// it. The collection takes over the new list, which `FreeLists` later frees, and the cast relies
// on each stored object being such a list.
void TDomainAliasRelationCache::AddRelation(std::string_view Src, std::string_view Dst) {
  auto* List = static_cast<AnsiStringsUnit::TAnsiStringList*>(Get(Dst));
  if (!List) {
    auto New = std::make_unique<AnsiStringsUnit::TAnsiStringList>();
    List = New.get();
    Add(Dst, New.release());
  }
  List->Add(std::string(Src));
}

// Collects the relations from the domain records, or from the database in `dbDB` mode, and adds
// those of subdomains.dat. The caller must hold `CS`, as `GetSourceDomains` does.
void TDomainAliasRelationCache::Refresh() {
  if (MailServer.Config.EventLog.DBSetting != StructureUnit::dbDB) {
    const int32_t Count = MailServerDomains();
    for (int32_t I = 0; I < Count; ++I) {
      const std::string Name = MailServerDomain(I);
      TDomainConfig D;
      // Asks with Cache false, so the records come from the store and not through the account
      // cache hook.
      if (GetDomain(Name, D, nullptr, false) && D.DomainType == StructureUnit::dtAlias)
        AddRelation(Name, GetDomainTo(D));
    }
  } else {
    std::unique_ptr<DBInterface::TDBQuery> Query;
    try {
      Query = DBInterface::TDBQueryCache::GetQueryWithoutCache(
          CommandUnit::InstallPath, MailServer.Config.Firewall.ODBC.ConnectionString.Str());
      if (Query) {
        Query->SetSQL(rtl::Format("Select D_Domain,D_DomainTo from Domains where D_DomainType= %u ;",
                                  {static_cast<unsigned>(StructureUnit::dtAlias)}));
        Query->Open();
        while (!Query->Eof()) {
          const std::string Src = Query->FieldUTF8ByName("D_Domain");
          const std::string Dst = Query->FieldUTF8ByName("D_DomainTo");
          if (!Src.empty() && !Dst.empty()) AddRelation(Src, Dst);
          Query->Next();
        }
      }
    } catch (...) {
      // The relations read so far are kept.
    }
    // Closing runs after a failed query as well, and an error in it must not keep the subdomain
    // lines below from being added.
    try {
      DBInterface::TDBQueryCache::CloseQueryWithoutCache(Query);
    } catch (...) {
    }
  }
  for (const std::string& Raw : SplitLines(ReadSubDomainsFile())) {
    std::string Src, Dst;
    if (!ParseSubDomainLine(Raw, Src, Dst)) continue;
    if (Src.empty() || Dst.empty()) continue;
    // A mask with "*" stands for an open set of names, so it cannot be listed as a source domain.
    if (Src.find('*') != std::string::npos || Dst.find('*') != std::string::npos) continue;
    AddRelation(Src, Dst);
  }
  // Set last, so a refresh that throws is run again by the next query.
  Initialized = true;
}

void TDomainAliasRelationCache::Invalidate() {
  TCSGuard Lock(*CS);
  Initialized = false;
  FreeLists();
}

// Collects direct and indirect sources: when b points to a and c points to b, target a gives b and
// c.
void TDomainAliasRelationCache::GetSourceDomainsToHash(std::string_view Target,
                                                       ObjectCollection::THashObjectCollection& Hash) {
  auto* List = static_cast<AnsiStringsUnit::TAnsiStringList*>(Get(Target));
  if (!List) return;
  for (int I = 0; I < List->Count(); ++I) {
    const std::string Src = List->Get(I);
    // Marking a name before descending into it ends alias circles. When a and b point to each
    // other, target a yields b and also a itself.
    if (Hash.Get(Src)) continue;
    // The marker is one static object shared by all keys, so the hash must never free it.
    Hash.Add(Src, &VisitedMarker);
    GetSourceDomainsToHash(Src, Hash);
  }
}

// Holds the lock over refresh and walk, so `Invalidate` cannot free the lists in between. The
// names come back one per line, in the order of the hash and not of the domain list.
std::string TDomainAliasRelationCache::GetSourceDomains(std::string_view Target) {
  std::string Result;
  TCSGuard Lock(*CS);
  try {
    if (!Initialized) Refresh();
    ObjectCollection::THashObjectCollection Hash;
    GetSourceDomainsToHash(Target, Hash);
    for (rtl::TObject* O = Hash.FindFirst(); O; O = Hash.FindNext()) Result += "\r\n" + Hash.FindKey();
  } catch (const std::exception&) {
    return {};
  }
  return rtl::Trim(Result);
}

std::string TDomainAliasRelationCache::GetAllAccountAliases(std::string_view Aliases, std::string_view DomainStr) {
  std::vector<std::string> Domains;
  std::string Answer;
  // The relations are asked for over the control pipe and not from this object. Without an answer
  // only DomainStr itself is used.
  if (PipeUnit::PipeControlData(Answer, DomainAliasRelationCommand, DomainStr)) {
    for (const std::string& L : SplitLines(Answer)) {
      std::string D = rtl::Trim(L);
      if (!D.empty()) Domains.push_back(std::move(D));
    }
  }
  Domains.emplace_back(DomainStr);
  StringUnit::TAnsiStringArray Items;
  StringUnit::CreateStringArray(PatternUnit::ExpandPatternList(Aliases, ';'), ';', Items, true);
  std::string Result;
  // DomainStr was appended last and the walk runs backwards, so its addresses come first. Aliases
  // x and y with domain a and source b give "x@a;y@a;x@b;y@b".
  for (auto D = Domains.rbegin(); D != Domains.rend(); ++D)
    for (const std::string& A : Items) Result += A + "@" + *D + ";";
  if (!Result.empty()) Result.pop_back();
  return Result;
}

std::string TDomainAliasRelationCache::GetAllAccountAliases(const TUserSetting& User) {
  const std::string Email = AccountUnit::GetTrueEmail(User);
  const size_t At = Email.find('@');
  const std::string Domain = At == std::string::npos ? std::string() : Lower(Email.substr(At + 1));
  return GetAllAccountAliases(User.Alias.View(), Domain);
}

// ---- Domain renames -----------------------------------------------------------------

namespace {

/// Rewrites one path that begins with DomainOld and a delimiter; true when
/// it did.
bool RewritePath(std::string& Path, std::string_view DomainOld, std::string_view DomainNew) {
  // The name must be followed by a delimiter: "old.test/joe/" becomes "new.test/joe/", while
  // "old.test2/joe/" stays. The comparison is case-sensitive.
  if (Path.size() <= DomainOld.size() || Path.compare(0, DomainOld.size(), DomainOld) != 0) return false;
  const char Next = Path[DomainOld.size()];
  if (Next != '\\' && Next != '/') return false;
  Path = std::string(DomainNew) + Path.substr(DomainOld.size());
  return true;
}

}  // namespace

bool UpdateAccountDomainPath(TUserSetting& User, std::string_view DomainOld, std::string_view DomainNew,
                             bool FMoveFiles) {
  if (DomainOld == DomainNew || DomainOld.empty()) return false;
  bool Changed = false;

  auto MoveFile = [&](const std::string& OldPath, const std::string& NewPath) {
    // Moving is best effort: an error is swallowed and the record keeps the new path. Only the
    // part before the first ";" is taken as the file to move.
    if (!FMoveFiles) return;
    const std::string From = CommandUnit::GetFilePath(StringUnit::StrIndex(OldPath, 0, ';'));
    const std::string To = CommandUnit::GetFilePath(StringUnit::StrIndex(NewPath, 0, ';'));
    try {
      FileUnit::MoveFileQuick(From, To, true);
    } catch (...) {
    }
  };
  // A generic lambda, so that it takes short strings of different capacity. The record is changed
  // before the move, and a path outside the old domain's folder is left alone.
  auto Field = [&](auto& ShortField) {
    std::string Path = ShortField.Str();
    const std::string Old = Path;
    if (!RewritePath(Path, DomainOld, DomainNew)) return;
    ShortField.Assign(Path);
    Changed = true;
    MoveFile(Old, Path);
  };
  auto ListField = [&](auto& ShortField) {
    StringUnit::TAnsiStringArray Items;
    StringUnit::CreateStringArray(ShortField.Str(), ';', Items, false);
    bool Any = false;
    for (std::string& Item : Items) {
      const std::string Old = Item;
      if (RewritePath(Item, DomainOld, DomainNew)) {
        Any = true;
        MoveFile(Old, Item);
      }
    }
    // The list is put together again only when an item changed, so an untouched field keeps its
    // exact text.
    if (!Any) return;
    ShortField.Assign(StringUnit::GetArrayString(Items, ";", true));
    Changed = true;
  };

  using namespace StructureUnit;
  // Only the fields that belong to the account's type are rewritten; a type not listed here
  // changes nothing and is not saved.
  switch (User.Attribute) {
    case aaUser:
      Field(User.MailBoxPath);
      break;
    case aaMailingList:
    case aaListServer:
    case aaGroup:
      Field(User.MailingListFile);
      ListField(User.SubListFile);
      Field(User.HeaderFile);
      Field(User.FooterFile);
      Field(User.HelpFile);
      break;
    case aaNotification:
      Field(User.SMSFilterFile);
      Field(User.SMSFile);
      break;
    case aaStaticRoute:
      Field(User.ExternalFilterFile);
      Field(User.FilterFile);
      break;
    case aaCatalog:
      Field(User.CatalogFile);
      break;
    default:
      break;
  }
  // One save after all fields, under the main alias at the new domain, so the account must be
  // reachable there by then. User itself is changed in place whether or not the save succeeds.
  if (Changed) {
    const std::string Email = StructureUnit::GetMainAlias(User.Alias.View()) + "@" + std::string(DomainNew);
    AccountUnit::SaveAccountEmail(Email, User, "System/DomainChange");
  }
  return Changed;
}

}  // namespace DomainUnit
