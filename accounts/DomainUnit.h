#pragma once
// DomainUnit: the server's mail domains.
//
// Answers every question the library asks about the local domains: whether
// a name is local and at which position of the domain list it stands, which
// domain an IP literal or a sub-domain name stands for, the domain record
// (`TDomainConfig`, read from the domain's domain.cfg or the user database),
// alias targets and chains, administrator, expiry, login ban, folder path,
// disk quota and IP binding of a domain. Also domain clusters (a master
// domain and its members), the alias-relation cache (which names lead to a
// domain) and the rewriting of account paths when an account moves to
// another domain name.
//
// Process-wide tables (`DomainList`, `DomainListCount`, `DomainHash`,
// `DomainUseSubdomains`, the cluster arrays) are filled by the host's
// configuration loader (`LoadDomainTables`, `LoadDomainList`) and only read
// here; the hash lookup runs under the named lock `tlHash`. Domain names
// are compared in lower case. No routine of this module raises: file and
// database errors count as "not found".
//
// Paths are under the configuration folder `CommandUnit::ConfigPath`
// (ending with "/"): "<domain>/domain.cfg", "<domain>/bind.dat",
// "subdomains.dat", "diskquot.dat".

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "core/StructureUnit.h"
#include "platform/rtl/ShortString.h"

namespace rtl {
class TCriticalSection;
}
namespace SmallFilesCacheUnit {
class TSmallFilesCache;
}

namespace DomainUnit {

using StructureUnit::TDomainConfig;
using StructureUnit::TUserSetting;

// ---- Domain list --------------------------------------------------------------------

/// One entry of the domain list and of domains.cfg: 96 bytes, a length
/// byte and up to 94 characters of the lower-case domain name, and at byte
/// 95 of the entry the IP-binding flag (non-zero: the domain has its own IP
/// binding in its bind.dat).
using TDomainName = rtl::TShortString<95>;
static_assert(sizeof(TDomainName) == 96);

/// The domain entries in the server's domain order (entry 0: the primary
/// domain).
using TDomainList = std::vector<TDomainName>;

/// Longest domain name an entry holds.
inline constexpr size_t DomainNameMaxLength = 94;
/// Byte of an entry that holds the IP-binding flag.
inline constexpr size_t DomainIPBindByte = 95;

/// The name held by an entry (at most `DomainNameMaxLength` characters).
std::string DomainEntryName(const TDomainName& Entry);
/// The entry's IP-binding flag.
bool DomainEntryIPBind(const TDomainName& Entry);
/// A new entry: Name lower-cased and cut to `DomainNameMaxLength`
/// characters, every other byte zero apart from the IP-binding flag.
TDomainName MakeDomainEntry(std::string_view Name, bool IPBind = false);

/// The in-memory domain list; null until the host has built it. The
/// configuration writer saves it unchanged as domains.cfg. Replaced only by
/// the configuration loader; read without a lock.
extern std::unique_ptr<TDomainList> DomainList;

/// Number of entries of the domain list, set by `LoadDomainTables`. The
/// index checks of `MailServerDomain` and `GetMailServerDomainIP` use the
/// size of `DomainList` itself, which is the same number once the loader
/// has run and stays right for a host that puts a list in place without it.
extern std::atomic<int32_t> DomainListCount;

/// Domain name (case-insensitive key) to the entry's index plus one. The
/// stored values are numbers, not objects: never free them.
class TDomainHash : public ObjectCollection::THashObjectCollection {
 public:
  /// Stores Index + 1 under Name.
  void AddIndex(std::string_view Name, int32_t Index);
  /// The stored index plus one; 0 when Name is not stored.
  int32_t GetIndexPlusOne(std::string_view Name);
};
/// Null until the loader has built it. Looked up under `tlHash`.
extern std::unique_ptr<TDomainHash> DomainHash;

/// When set, names that are not in the list are tried against
/// subdomains.dat.
extern std::atomic<bool> DomainUseSubdomains;

/// The small-files cache this module reads subdomains.dat through; null
/// (the default) reads the file from disk. Not owned.
extern std::atomic<SmallFilesCacheUnit::TSmallFilesCache*> SmallFilesCache;

/// Name of the sub-domain file in the configuration folder.
inline constexpr std::string_view SubDomainsFileName = "subdomains.dat";
/// Name of the domain record file in a domain's folder.
inline constexpr std::string_view DomainConfigFileName = "domain.cfg";
/// Name of the IP-binding file in a domain's folder.
inline constexpr std::string_view BindFileName = "bind.dat";
/// Name of the per-domain disk-quota file in the configuration folder.
inline constexpr std::string_view DiskQuotaFileName = "diskquot.dat";
/// Line length read from a per-domain value file.
inline constexpr size_t DomainValueLineMax = 255;
/// Largest subdomains.dat and bind.dat this module reads, in bytes; a
/// larger file is read only up to this size.
inline constexpr size_t SmallFileReadMax = 1 << 20;

/// The configuration loader's step after the list is in place: lower-cases
/// every entry's name (keeping its IP-binding flag), sets `DomainListCount`
/// to the size of `DomainList` (0 without a list) and `MailServer.Domains`
/// to the same number, rebuilds `DomainHash` (name -> index + 1; of two
/// equal names the first wins) and sets `DomainUseSubdomains` when the
/// configuration folder holds a subdomains.dat. Forgets the cached
/// virtual-domain-IP switch and invalidates the alias-relation cache.
/// Not to be called while other threads read the tables.
void LoadDomainTables();
/// Reads `ConfigPath` + domains.cfg into `DomainList` (a missing file gives
/// an empty list) and runs `LoadDomainTables`. False, and nothing changed,
/// when the file exists but is damaged (see `CommandUnit::LoadDomainsFile`).
bool LoadDomainList();

/// Start-up of the module: creates `DomainAliasRelationCache` (a second
/// call changes nothing).
void InitDomainUnit();
/// Close-down: frees `DomainAliasRelationCache`, `DomainHash` and clears
/// the cluster arrays and `DomainListCount`. `DomainList` stays.
void DoneDomainUnit();

// ---- Lookups ------------------------------------------------------------------------

/// The number of domains of the server: `MailServer.Domains`.
int32_t MailServerDomains();

/// The name of entry Index (from 0) of `DomainList`; empty when Index is
/// negative, not below the size of the list, or there is no list.
std::string MailServerDomain(int32_t Index);

/// True when Index is below the size of `DomainList` and the entry's
/// IP-binding flag is set.
bool GetMailServerDomainIP(uint32_t Index);

/// Index of Domain in the list, or -1. Empty name or no hash: -1. With
/// RealDomainsOnly false, a name not in the list is then tried as an IP
/// literal (when `MailServer.DomainLiterals` is set and it holds "[",
/// `GetDomainLiteral`) and as a sub-domain name (when
/// `DomainUseSubdomains`, `GetSubDomains`); both may rewrite Domain to the
/// name of the domain found. Alias domains are list entries and are always
/// found.
int32_t MailServerGetDomainIndexNoAlias(std::string& Domain, bool RealDomainsOnly);
/// The same on a copy of Domain.
int32_t MailServerGetDomainIndex(std::string_view Domain, bool RealDomainsOnly);

/// Lower-cases DomainString in place; an address holding "@" and no ":" is
/// replaced by its domain part; then true when
/// `MailServerGetDomainIndexNoAlias(DomainString, RealDomainsOnly) >= 0`
/// (which may rewrite DomainString further).
bool IsLocalDomainNoAlias(std::string& DomainString, bool RealDomainsOnly);
/// The same on a copy.
bool IsLocalDomain(std::string_view DomainString, bool RealDomainsOnly = false);

/// Index of the lower-cased name (`MailServerGetDomainIndex`); when not
/// found -1 if Exists, otherwise 0 (the primary domain).
int32_t GetLocalDomain(std::string_view DomainString, bool Exists, bool RealDomainsOnly);

/// Index of the domain an IP literal ("[1.2.3.4]" or "1.2.3.4") stands for,
/// or -1. With the virtual-domain-IP switch on: the first domain whose
/// bind.dat lists the address (DomainString becomes its name); otherwise 0
/// (DomainString becomes the primary domain's name) when the address is
/// one of the host's own addresses (`IPHelper::GetLocalIPs`). The brackets
/// are removed from DomainString when the first "]" is its last character.
int32_t GetDomainLiteral(std::string& DomainString);

/// The virtual-domain-IP switch: on first use the IP-binding flag of entry
/// 0, then kept (`CommandUnit::FAlreadyDomainIPBind`/`FDomainIPBind`) until
/// `LoadDomainTables`.
bool IsVirtualDomainIP();

/// True and Index := the first domain (in list order, up to
/// `MailServer.Domains`) whose binding list (`GetDomainIP`, ";"-separated,
/// items trimmed) holds IP. False (Index unchanged) otherwise.
bool GetLocalIPDomain(std::string_view IP, int32_t& Index);

/// The trimmed first line of the domain's bind.dat (at most 255
/// characters) when the entry's IP-binding flag is set and the file can be
/// read; otherwise empty.
std::string GetDomainIP(int32_t Index);

/// Index of the domain a sub-domain name maps to, or -1. Walks the lines of
/// subdomains.dat (comments removed, lower-cased, "mask = target"); at the
/// first mask matching DomainStr (wildcards "*" and "?"): a target equal to
/// the name gives -1; otherwise DomainStr becomes the target and the result
/// is the target's index among the real local domains (-1 when it is not
/// one, the name still rewritten). No file or no match: -1.
int32_t GetSubDomains(std::string& DomainStr);

/// Rewrites an IP literal (when `DomainLiterals` is set and the name begins
/// with "["); then true exactly when sub-domains are on, the name is not a
/// real local domain and a sub-domain line maps it (DomainStr rewritten).
bool DomainSpecials(std::string& DomainStr);

/// Hook of the account-list cache: when set, fills Data with the record
/// kept with the domain's cached account list and returns whether it was
/// found. Null when the process has no account-list cache (then records
/// are read from the store).
using TAccountListCacheGetDomain = bool (*)(std::string_view Domain, TDomainConfig& Data);
extern std::atomic<TAccountListCacheGetDomain> AccountListCacheGetDomain;

/// Reads the record of a domain. The record is zeroed first and the name
/// lower-cased and passed through `DomainSpecials` (a rewrite by a
/// sub-domain mapping is given to *sPrimaryDomain). Source, in order: the
/// account-list cache (Cache set, `DisableAccountCache` off, a cache hook
/// set and the name local); the user database (storage mode `dbDB`, under
/// `CommandUnit::DBLock`); the domain's domain.cfg (first 2,467 bytes,
/// unscrambled over the bytes read, the rest zero). For an alias domain
/// *sPrimaryDomain receives its target (`GetDomainTo`). True when found;
/// false leaves the record all zero. sPrimaryDomain may be null.
bool GetDomain(std::string_view DomainStr, TDomainConfig& Domain, std::string* sPrimaryDomain = nullptr,
               bool Cache = true);
/// `GetDomain(MailServerDomain(Index), Domain, nullptr, true)`.
bool LoadDomain(TDomainConfig& Domain, int32_t Index);
/// `Domainto_Long` when its first byte is not zero, otherwise
/// `DomainTo_old`.
std::string GetDomainTo(const TDomainConfig& Domain);
/// The name a sub-domain maps to, or the target of an alias domain, or
/// empty for an ordinary domain (`GetDomain` with Cache set).
std::string GetPrimaryDomain(std::string_view Domain);
/// True and the record of the last domain of the alias chain starting at
/// DomainStr. False when a domain of the chain can not be read or the
/// chain loops (Domain then holds the last record read, or zero).
bool ResolveDomainAliasChain(std::string_view DomainStr, TDomainConfig& Domain);

/// `Administrator.AdminEmail` of the domain when it is not blank (returned
/// untrimmed); otherwise empty.
std::string GetDomainAdmin(std::string_view Domain);
/// False only when the record of `GetLocalDomain(Domain, false, false)`
/// (an unknown domain is judged by the primary domain) has
/// `DisableAllUsers` set.
bool CheckDomainLogin(std::string_view Domain);
/// False only when the domain's record has `Expires` set, `ExpiresOn` is
/// not 0 and today's date is later than the day of `ExpiresOn`.
bool CheckDomainExpiration(std::string_view Domain);
/// `FolderPath` of the domain's record; empty when not found.
std::string CheckDomainPath(std::string_view Domain);
/// True when the name is acceptable as a domain folder name: every
/// character below code 127 is "-", ".", a digit, a letter, "[" or "]"
/// (characters from 127 up pass); no ".." and not exactly ".". Empty
/// passes.
bool CheckDomain(std::string_view Domain);

/// The value (text after the first "=") of the first line of FileName that,
/// comments removed and lower-cased, begins with Domain + "=" (case-
/// insensitive) or with "*="; lines longer than `DomainValueLineMax` are
/// cut. Empty when the file can not be opened or no line matches.
std::string GetDomainValueString(std::string_view FileName, std::string_view Domain);
/// `GetDomainValueString` as a signed 32-bit number (`Numbers::StrToNum`);
/// 0 for an empty value.
int32_t GetDomainValue(std::string_view FileName, std::string_view Domain);

/// True when the domain is below its disk quota or has none. Quota (KiB):
/// DomainConfig's `DiskQuota` when given, else the domain's record, else
/// diskquot.dat. Used: the byte size of the folder `MailPath` + Domain from
/// the directory cache; true when Used / 1024 < Quota. *UsedSize receives
/// the low 32 bits of Used. An empty Domain, or no quota, gives true.
bool DiskDomainQuota(std::string_view Domain, const TDomainConfig* DomainConfig = nullptr,
                     uint32_t* UsedSize = nullptr);

// ---- Clusters -----------------------------------------------------------------------

/// Cluster id of each domain by list index; -1: in no cluster. Filled by
/// the configuration loader; read without a lock.
extern std::vector<int32_t> DomainClusterRelation;
/// Domain indexes of each cluster by cluster id; element 0 is the master.
/// A cluster counts only with at least two members.
extern std::vector<std::vector<int32_t>> DomainClusters;

/// True when 0 <= ind < size of `DomainClusterRelation` and its entry is
/// not -1; ClId := the cluster id; *pIsMasterDomain (when given) := whether
/// ind is element 0 of that cluster. ClId is unchanged when false.
bool DomainIsInCluster(int32_t ind, int32_t& ClId, bool* pIsMasterDomain = nullptr);
/// The same for a domain name (`MailServerGetDomainIndex(name, false)`).
bool DomainIsInCluster(std::string_view Domain, int32_t& ClId, bool* pIsMasterDomain = nullptr);
/// domInd := -1; true with domInd := element 0 when ClustId is a cluster
/// of at least two members.
bool GetMasterDomainOfIthDomainCLuster(int32_t ClustId, int32_t& domInd);
/// FDomain, or the master domain's name when FDomain is a member (not the
/// master) of a cluster.
std::string GetMasterDomainFromCluster(std::string_view FDomain);
/// Cluster := empty; true and Cluster := the members after the master, in
/// order, only when ind is the master of a cluster of at least two members.
bool GetRestOfDomainCluster(int32_t ind, std::vector<int32_t>& Cluster);
/// The same for a domain name.
bool GetRestOfDomainCluster(std::string_view Domain, std::vector<int32_t>& Cluster);
/// FDomain; when FDomain is the master of a cluster and the account lookup
/// finds Email (trying the cluster), the domain where the account is.
std::string GetTrueDomainFromCluster(std::string_view FDomain, std::string_view Email);

// ---- Alias relations ----------------------------------------------------------------

/// Which names (alias domains and sub-domain names) lead to a domain:
/// target name (case-insensitive key) -> list of source names. Filled
/// lazily from the domain records (or the Domains table of the user
/// database) and subdomains.dat; kept until `Invalidate`.
class TDomainAliasRelationCache : public ObjectCollection::THashObjectCollection {
 public:
  /// Empty table, not initialized.
  TDomainAliasRelationCache();
  /// Frees every source list.
  ~TDomainAliasRelationCache() override;

  /// Adds Src to the source list of Dst (a new list when Dst is new).
  /// Expects `CS` held.
  void AddRelation(std::string_view Src, std::string_view Dst);
  /// Fills the table (alias records, then subdomains.dat lines without
  /// wildcards) and sets `Initialized`. Expects `CS` held.
  void Refresh();
  /// Under `CS`: forgets every relation; the next query refills.
  void Invalidate();
  /// Adds to Hash every source of Target not yet in it, following chains
  /// (each name once). Expects `CS` held.
  void GetSourceDomainsToHash(std::string_view Target, ObjectCollection::THashObjectCollection& Hash);
  /// Under `CS` (refilling first when needed): the sources of Target and
  /// of its sources, each preceded by CR LF, the whole trimmed; empty when
  /// none.
  std::string GetSourceDomains(std::string_view Target);

  /// The addresses an account with the ";"-separated Aliases at DomainStr
  /// can be reached under, joined by ";": the domains leading to DomainStr
  /// are asked of the control service ("domainaliasrelation"); DomainStr
  /// is the last of them. Domains are walked from the last to the first,
  /// each with every alias in order. Without an answer only DomainStr.
  static std::string GetAllAccountAliases(std::string_view Aliases, std::string_view DomainStr);
  /// The same for an account record (its true domain and its `Alias`).
  static std::string GetAllAccountAliases(const TUserSetting& User);

  /// Guards the table.
  std::unique_ptr<rtl::TCriticalSection> CS;
  /// The table has been filled since the last `Invalidate`.
  bool Initialized = false;

 private:
  void FreeLists();
};

/// The module's instance; created by `InitDomainUnit`, null before.
extern std::unique_ptr<TDomainAliasRelationCache> DomainAliasRelationCache;

/// Pipe command of the control service that answers
/// `GetSourceDomains`.
inline constexpr std::string_view DomainAliasRelationCommand = "domainaliasrelation";

// ---- Domain renames -----------------------------------------------------------------

/// Rewrites the paths of the account record that begin with DomainOld and
/// a path delimiter ("\" or "/") to begin with DomainNew (fields by account
/// kind; both items of `SubListFile`). With FMoveFiles each rewritten file
/// (its first ";"-item, resolved against the configuration folder) is
/// moved too. When a path changed the record is saved as main alias + "@"
/// + DomainNew (change source "System/DomainChange"). True when a path
/// changed; false at once when DomainOld equals DomainNew.
bool UpdateAccountDomainPath(TUserSetting& User, std::string_view DomainOld, std::string_view DomainNew,
                             bool FMoveFiles);

}  // namespace DomainUnit
