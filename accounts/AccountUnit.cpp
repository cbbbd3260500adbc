/*
 * Finds, checks, lists, authenticates and saves the accounts of local mail domains, kept either in
 * one file of fixed-size records per domain or in a database. Lookups try the account list cache,
 * then the simple cache, then the store; authentication gathers candidates the same way and passes
 * each to one record check. File records are scrambled as a whole with user passwords enciphered
 * inside, so readers unscramble first and decipher second. A walk runs InitAccounts, NextAccount
 * until it returns true, then DoneAccounts, with its state in the caller's TUserInfo. The password
 * key is process-wide and guarded by a mutex.
 */
#include "accounts/AccountUnit.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountAuthMode.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountPending.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/AccountUnitUserAccess.h"
#include "accounts/DomainUnit.h"
#include "accounts/LoginPolicy.h"
#include "accounts/OTPUnit.h"
#include "accounts/PendingServices.h"
#include "accounts/SimpleAccountCache.h"
#include "core/CommandUnitFiles.h"
#include "core/AccountNotificationUnit.h"
#include "core/AuthSchemeUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/PipeUnit.h"
#include "db/DBUnit.h"
#include "core/MD5.h"
#include "core/ServicesFuncUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitConvert.h"
#include "smtp/SMTPUnitWelcome.h"
#include "smtp/SpamChallengeResponse.h"

namespace AccountUnit {

using namespace StructureUnit;
using CommandUnit::DoLog;

namespace {

// ---- Small helpers ------------------------------------------------------------------

/// Alias domains may point at each other; a lookup follows at most this many
/// alias-domain hops so that a loop of alias domains cannot recurse without
/// end.
constexpr int MaxAliasDomainHops = 16;
/// Records read at once by a file scan.
constexpr int64_t ScanChunkRecords = 64;
/// Longest login name carried into a log line.
constexpr size_t MaxLoggedNameLength = 255;

std::string Lower(std::string_view S) { return rtl::LowerCase(S); }
std::string TrimS(std::string_view S) { return rtl::Trim(S); }

// Overwrites the raw bytes; the void cast tells the compiler that this is intended for a class
// type. A zeroed record is what AuthenticateUser hands back after a refused login.
void ZeroUser(TUserSetting& User) { std::memset(static_cast<void*>(&User), 0, sizeof(TUserSetting)); }

bool StartsWith(std::string_view S, std::string_view P) { return S.size() >= P.size() && S.substr(0, P.size()) == P; }

/// Compares two secrets without leaking their common prefix through timing.
bool SecretEquals(std::string_view A, std::string_view B) {
  // CRYPTO_memcmp takes one length for both buffers, so unequal lengths have to be refused before
  // it is called.
  if (A.size() != B.size()) return false;
  // Two empty secrets compare equal here, so a caller that must refuse an empty password has to do
  // so beforehand, as CheckAuthUser does for clear-text logins.
  return A.empty() || CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

// A non-empty result ends in a slash, which lets callers append a relative mailbox path or a
// domain folder directly.
std::string MailRoot() {
  std::string R = CommandUnit::GetServerRootPath(MailServer.MailPath.Str());
  if (!R.empty() && R.back() != '/') R += '/';
  return R;
}

// An empty string stays empty: adding a slash to it would turn "no folder" into the root of the
// file system.
std::string WithSlash(std::string S) {
  if (!S.empty() && S.back() != '/') S += '/';
  return S;
}

void LogStoreError(const std::exception& E) { DoLog(CommandUnit::ltMaintenance, "SYSTEM", E, ltDebug); }

// Both dbCache and dbStandard keep the accounts in files. A setting that is neither of these nor
// dbDB makes both store tests false, and the lookups then report nothing found.
bool FileModeStore() { return MailServer.Config.EventLog.DBSetting == dbCache || MailServer.Config.EventLog.DBSetting == dbStandard; }
bool DBModeStore() { return MailServer.Config.EventLog.DBSetting == dbDB; }

/// RAII bracket of the user-database lock.
struct TDBLockGuard {
  // Callers create the guard inside their try block and after DBInit has succeeded. Leaving the
  // block by return or by exception releases the lock, and after an exception it is released
  // before the handler logs.
  TDBLockGuard() { CommandUnit::DBLock(true); }
  ~TDBLockGuard() { CommandUnit::DBLock(false); }
};

/// Unscrambles a record read from an account file and deciphers the
/// password of a user account.
void DecodeRecord(TUserSetting& User, bool Decipher = true) {
  // This undoes WriteAccountRecord in reverse order. Attribute and Password cannot be read until
  // the whole record is unscrambled, so the password step has to come second.
  CryptData(&User, UserSettingSize, 0);
  if (Decipher && User.Attribute == aaUser) CryptPass(User.Password, false);
}

// The file is opened with UserSettingSize as its record size, so later FileSize, Seek, BlockRead
// and BlockWrite calls count in records and not in bytes.
bool OpenAccountFile(rtl::TFileRec& F, std::string_view FileName, int Mode) {
  FileUnit::AssignFileUTF8(F, FileName, true);
  FileUnit::ResetFileUTF8(F, Mode, UserSettingSize, true);
  return rtl::IOResult() == 0;
}

/// Reads the records of a domain's account file from the first on and
/// calls Visit(record, position) for each (unscrambled, password still
/// enciphered) until it returns true. True when a record was accepted.
/// A missing file visits nothing; an I/O error ends the scan (logged).
template <typename TVisit>
bool ScanAccountFile(std::string_view DomainStr, TVisit&& Visit) {
  rtl::TFileRec F;
  if (!OpenAccountFile(F, GetAccountFileName(DomainStr), rtl::fmOpenRead)) return false;
  bool Found = false;
  try {
    // The chunk sits on the heap, as 64 whole records could be a lot for a thread's stack.
    std::vector<TUserSetting> Buf(ScanChunkRecords);
    int64_t Pos = 0;
    for (;;) {
      int64_t Got = 0;
      rtl::BlockRead(F, Buf.data(), ScanChunkRecords, Got);
      if (rtl::IOResult() != 0)
        throw rtl::EInOutError("Read error in account file " + GetAccountFileName(DomainStr));
      if (Got <= 0) break;
      // Pos runs on across chunks and so stays the index in the file: the entry with i = 2 in the
      // third chunk has position 2 * 64 + 2 = 130. GetAccountIndex hands this number on and
      // SaveAccount writes to it.
      for (int64_t i = 0; i < Got; ++i, ++Pos) {
        TUserSetting& U = Buf[static_cast<size_t>(i)];
        CryptData(&U, UserSettingSize, 0);
        if (Visit(U, static_cast<int32_t>(Pos))) {
          Found = true;
          break;
        }
      }
      // A chunk that is not full means the end of the file was reached, which saves one more read.
      // A file of 130 records is read as 64, 64 and 2.
      if (Found || Got < ScanChunkRecords) break;
    }
  } catch (const std::exception& E) {
    LogStoreError(E);
    Found = false;
  }
  rtl::CloseFile(F);
  // Fetches and drops any error left by the close, so that the next IOResult check does not take
  // it for a failure of its own operation.
  rtl::IOResult();
  return Found;
}

/// The file scan of a domain for an alias. True with User filled (plain
/// password of a user account) and *Position (when given) its index.
bool FindInAccountFile(std::string_view DomainStr, std::string_view Alias, TUserSetting& User,
                       int32_t* Position = nullptr) {
  // User and Position are written only on a match, so a search without a hit leaves the caller's
  // values alone. The scan hands out records with the password still enciphered; just the accepted
  // one is deciphered, which spares the cipher work for all the others.
  return ScanAccountFile(DomainStr, [&](TUserSetting& U, int32_t Pos) {
    if (!CommandUnit::CompareColumnItems(Alias, U.Alias.View(), true, false)) return false;
    User = U;
    if (User.Attribute == aaUser) CryptPass(User.Password, false);
    if (Position) *Position = Pos;
    return true;
  });
}

/// The store lookup of step 5 of `GetLocalAccount`.
bool FindInStore(std::string_view Alias, std::string_view Domain, TUserSetting& User) {
  if (FileModeStore()) return FindInAccountFile(Domain, Alias, User);
  if (DBModeStore()) {
    // The database routines are reached through pointers that may be unset, so they are tested
    // before use. A database that cannot be initialised counts as "not found" here.
    if (!CommandUnit::DBInit(false) || !DBUnit::DBGetLocalUser) return false;
    try {
      TDBLockGuard Lock;
      return DBUnit::DBGetLocalUser(std::string(Alias) + "@" + std::string(Domain), User);
    } catch (const std::exception& E) {
      LogStoreError(E);
    }
  }
  return false;
}

// The index is zero-based. Callers store it plus 1 in TrueDomainIndex, and readers subtract 1
// again after testing for a value above 0, so 0 stands for "domain not known". The third domain is
// stored as 3 and read back as index 2.
int32_t DomainPosition(std::string_view Domain) { return DomainUnit::MailServerGetDomainIndex(Domain, false); }

bool GetLocalAccountHop(std::string_view UserAddr, TUserSetting& User, bool Recurrence, std::string* ssTrueDomain,
                        bool TryFind, int Hops);

bool CheckPostmaster(const TDomainConfig& Cfg, TUserSetting& User, std::string* ssTrueDomain, int Hops) {
  const std::string Admin = Cfg.Administrator.AdminEmail.Str();
  // A semicolon means a list of addresses, and the lookup has to end at one account, so a list is
  // treated like a missing administrator.
  if (TrimS(Admin).empty() || Admin.find(';') != std::string::npos) return false;
  // With Recurrence and TryFind both off, the nested lookup stops before step 8. It therefore
  // cannot get back to the postmaster test, and an administrator address that is itself a
  // postmaster name does not loop.
  return GetLocalAccountHop(Admin, User, false, ssTrueDomain, false, Hops);
}

bool GetLocalAccountHop(std::string_view UserAddr, TUserSetting& User, bool Recurrence, std::string* ssTrueDomain,
                        bool TryFind, int Hops) {
  try {
    // 1. Alias and domain; special domain forms; only local domains.
    std::string Alias, Domain;
    CommandUnit::ExtractAliasDomain(UserAddr, Alias, Domain, false);
    DomainUnit::DomainSpecials(Domain);
    if (Alias.empty() || !DomainUnit::IsLocalDomain(Domain)) return false;
    // 2. Quotes and the mailbox extension.
    GetAliasExtension(Alias, nullptr, false);
    if (Alias.empty()) return false;
    // The lower-case forms are the keys for the caches and the store. Alias keeps the case the
    // caller gave, because step 8 builds new addresses from it.
    const std::string LAlias = Lower(Alias);
    const std::string LDomain = Lower(Domain);

    // 3. The account list cache: when it holds the domain, its answer is final.
    const bool CacheOn = !MailServer.DisableAccountCache;
    bool ListCacheHoldsDomain = false;
    bool Found = false;
    if (CacheOn && AccountCache) Found = AccountCache->GetAccount(LAlias, LDomain, User, ListCacheHoldsDomain);

    // 4. The simple account cache.
    bool FromSimpleCache = false;
    // This cache is asked only if the list cache does not hold the domain; otherwise an older
    // entry here could contradict the final "no such account" of step 3.
    if (!Found && CacheOn && !ListCacheHoldsDomain && SimpleAccountCache)
      Found = FromSimpleCache = SimpleAccountCache->GetAccountByAlias(LAlias, LDomain, User);

    // 5. The store.
    if (!Found && !ListCacheHoldsDomain) Found = FindInStore(LAlias, LDomain, User);

    // 6. Domain position and true domain; a record read from the store goes
    // into the simple cache.
    if (Found) {
      // The position is taken from the present domain list on each hit, cached or not, so it does
      // not depend on what the stored record carries.
      User.TrueDomainIndex = DomainPosition(LDomain) + 1;
      if (ssTrueDomain) *ssTrueDomain = LDomain;
      // A record that came from this cache is not put back into it, and a domain held by the list
      // cache needs no second copy.
      if (CacheOn && !ListCacheHoldsDomain && SimpleAccountCache && !FromSimpleCache)
        SimpleAccountCache->AddAccount(LDomain, User);
      return true;
    }

    // 7. Other domains.
    if (FileModeStore() && MailServer.Config.Exchange.SearchForAliasInDomains) {
      // This step does not depend on Recurrence or TryFind. Domain files are scanned in list order
      // and the first one holding the alias wins, so ssTrueDomain and TrueDomainIndex name the
      // domain of the hit, which may differ from the one in the address.
      TDomainConfig Cfg;
      if (DomainUnit::GetDomain(LDomain, Cfg) && Cfg.DomainType == dtStandard) {
        const int32_t N = DomainUnit::MailServerDomains();
        for (int32_t i = 0; i < N; ++i) {
          const std::string D = DomainUnit::MailServerDomain(i);
          if (D.empty()) continue;
          if (FindInAccountFile(D, LAlias, User)) {
            User.TrueDomainIndex = i + 1;
            if (ssTrueDomain) *ssTrueDomain = D;
            return true;
          }
        }
      }
    }

    // 8. Postmaster, cluster, unknown-user forward, alias domain.
    if (!Recurrence && !TryFind) return false;
    // Reached only with Recurrence or TryFind set. The nested lookups made by the postmaster,
    // cluster and forward branches turn Recurrence off, which keeps them from walking the cluster
    // or following alias domains again.
    TDomainConfig Cfg;
    if (!DomainUnit::GetDomain(LDomain, Cfg)) return false;
    if (Cfg.DomainType == dtStandard) {
      if (SMTPUnit::IsPostmaster(Cfg, LAlias, false) && CheckPostmaster(Cfg, User, ssTrueDomain, Hops)) return true;
      if (Recurrence) {
        std::vector<int32_t> Cluster;
        DomainUnit::GetRestOfDomainCluster(LDomain, Cluster);
        // Each sibling domain is asked with Recurrence off, as each would otherwise walk the same
        // cluster again. TryFind is passed on, so a sibling may still answer through its own
        // forward for unknown users.
        for (int32_t Ind : Cluster) {
          const std::string D = DomainUnit::MailServerDomain(Ind);
          if (D.empty()) continue;
          if (GetLocalAccountHop(TrimS(Alias) + "@" + D, User, false, ssTrueDomain, TryFind, Hops)) return true;
        }
      }
      // The forward makes an unknown address resolve to the target's account, so the caller gets a
      // record whose aliases do not include the name it asked for. TryFind is off in the nested
      // call, so one forward cannot lead to another.
      if (TryFind && Cfg.Administrator.UnknownUsersForward == uutForward) {
        const std::string Target = TrimS(GetMainAlias(Cfg.Administrator.UnknownUsersForwardTo.View()));
        if (!Target.empty() && GetLocalAccountHop(Target, User, false, ssTrueDomain, false, Hops)) return true;
      }
    } else if (Cfg.DomainType == dtAlias) {
      if (SMTPUnit::IsPostmaster(Cfg, LAlias, false) && CheckPostmaster(Cfg, User, ssTrueDomain, Hops)) return true;
      const std::string Target = Lower(TrimS(DomainUnit::GetDomainTo(Cfg)));
      // An alias domain that points at itself is dropped at once, and longer loops end through
      // Hops. The first call has Hops 0 and the test passes for 0 to 15, so 16 hops are followed
      // and the next one is refused.
      if (Recurrence && !Target.empty() && Target != LDomain && Hops < MaxAliasDomainHops)
        return GetLocalAccountHop(TrimS(Alias) + "@" + Target, User, true, ssTrueDomain, TryFind, Hops + 1);
    }
  } catch (const std::exception& E) {
    LogStoreError(E);
  }
  return false;
}

// ---- Password cipher ------------------------------------------------------------------

constexpr std::string_view DefaultAccountPasswordKey = "zandrel account passwords: set your own key text here!!!!!!";
// Each character of the key text goes into the digest, so an accidental edit would make passwords
// stored under it unreadable. The length check catches a lost or added character at compile time,
// though not a replaced one.
static_assert(DefaultAccountPasswordKey.size() == 59);

struct TPassCipher {
  std::mutex Mutex;  // guards KeyText against concurrent setters
  std::string KeyText{DefaultAccountPasswordKey};
};
TPassCipher& Cipher() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together, so the key can be read or set at any point of start-up.
  static TPassCipher C;
  return C;
}

// Blowfish is only reachable through the deprecated low-level interface in
// OpenSSL 3 (its EVP form needs the legacy provider); the stored passwords
// need exactly this block cipher.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
/// Blowfish keyed with the SHA-1 digest of the key text, in cipher-block
/// chaining with ciphertext stealing for the final partial block (the
/// ciphertext has the length of the plaintext). The initial vector is the
/// encrypted zero block. Every call starts from a fresh chaining state.
std::string BlowfishCTS(std::string_view Data, bool Encrypt) {
  std::string Key;
  {
    // The key is copied under the mutex and the lock is dropped before the cipher runs, so a
    // concurrent setter can neither change the text halfway through nor wait for a whole
    // encryption.
    std::lock_guard<std::mutex> L(Cipher().Mutex);
    Key = Cipher().KeyText;
  }
  // The false argument asks for the raw digest, 20 bytes, which is the key length given to
  // BF_set_key. SHA1Hex passes true to get the printable form.
  std::string Digest = MD5Unit::SHA1Digest(Key, false);
  BF_KEY BK;
  BF_set_key(&BK, 20, reinterpret_cast<const unsigned char*>(Digest.data()));
  unsigned char IV[8] = {0};
  BF_ecb_encrypt(IV, IV, &BK, BF_ENCRYPT);

  std::string Out(Data);
  unsigned char* P = reinterpret_cast<unsigned char*>(Out.data());
  // Only whole blocks go through the chain. For 19 bytes Full is 16: two blocks are chained and
  // the last 3 bytes are left to the tail step.
  const size_t Full = Out.size() / 8 * 8;
  unsigned char Prev[8];
  std::memcpy(Prev, IV, 8);
  for (size_t i = 0; i < Full; i += 8) {
    unsigned char Block[8];
    if (Encrypt) {
      for (int k = 0; k < 8; ++k) Block[k] = P[i + k] ^ Prev[k];
      BF_ecb_encrypt(Block, P + i, &BK, BF_ENCRYPT);
      std::memcpy(Prev, P + i, 8);
    } else {
      unsigned char C[8];
      // Decryption writes over P in place, but the next block is combined with this block's
      // ciphertext, so that has to be saved first.
      std::memcpy(C, P + i, 8);
      BF_ecb_encrypt(C, Block, &BK, BF_DECRYPT);
      for (int k = 0; k < 8; ++k) P[i + k] = Block[k] ^ Prev[k];
      std::memcpy(Prev, C, 8);
    }
  }
  if (Full < Out.size()) {
    unsigned char Pad[8];
    // The tail is combined with the encryption of the last ciphertext block, or of the initial
    // vector when the data is shorter than 8 bytes. XOR undoes itself, so both directions encrypt
    // Prev here, and decryption must not switch to BF_DECRYPT.
    BF_ecb_encrypt(Prev, Pad, &BK, BF_ENCRYPT);
    for (size_t i = Full; i < Out.size(); ++i) P[i] ^= Pad[i - Full];
  }
  // The key schedule and the digest would each be enough to decipher the stored passwords, so
  // their memory is wiped before it is released.
  OPENSSL_cleanse(&BK, sizeof BK);
  OPENSSL_cleanse(Digest.data(), Digest.size());
  return Out;
}
#pragma GCC diagnostic pop

// ---- Digests ----------------------------------------------------------------------------

// ---- Enumeration cursor helpers --------------------------------------------------------

int32_t GetIndexPtr(const TUserInfo& FInfo) {
  // IndexPtr holds no address during a file walk but the number of records delivered so far. Going
  // through intptr_t keeps the conversion between pointer and 32-bit number well defined on 64-bit
  // platforms.
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(FInfo.IndexPtr));
}
void SetIndexPtr(TUserInfo& FInfo, int32_t V) { FInfo.IndexPtr = reinterpret_cast<void*>(static_cast<intptr_t>(V)); }

void ResetUserInfo(TUserInfo& FInfo) {
  // A file left open by an earlier walk is closed before its handle is reused. F.Mode is read
  // here, so FInfo has to be an initialised object when a walk is started.
  if (FInfo.F.Mode != rtl::fmClosed) {
    rtl::CloseFile(FInfo.F);
    rtl::IOResult();
  }
  ZeroUser(FInfo.User);
  FInfo.Open = false;
  FInfo.Index = 0;
  FInfo.Count = 0;
  FInfo.Ptr = nullptr;
  FInfo.Domain.Clear();
  FInfo.DB = false;
  FInfo.Short = false;
  FInfo.Query.Clear();
  FInfo.IndexPtr = nullptr;
  FInfo.MaxCount = 0;
  FInfo.IsCache = false;
  FInfo.CacheHandle = nullptr;
  FInfo.CacheIndex = 0;
}

// ---- Mailbox helpers ---------------------------------------------------------------------

std::string MailboxRoot(const TUserSetting& User) { return GetUserMailboxPath(User.MailBoxPath.View(), false, {}); }

int64_t DirectoryFileCount(const std::string& Path) {
  namespace fs = std::filesystem;
  // The error_code forms keep the file system calls from throwing. A missing folder gives 0, an
  // error on the way ends the count at what was reached, and subfolders are not counted.
  std::error_code EC;
  int64_t N = 0;
  for (fs::directory_iterator It(fs::path(Path), EC), End; !EC && It != End; It.increment(EC)) {
    std::error_code FE;
    if (It->is_regular_file(FE)) ++N;
  }
  return N;
}

bool ReadLimitFile(const std::string& FileName, TUserLimit& Limit) {
  rtl::TFileRec F;
  FileUnit::AssignFileUTF8(F, FileName, true);
  // The file is one raw image of TUserLimit read as a single record. Changing the layout or size
  // of that type therefore changes how limit files already on disk are read.
  FileUnit::ResetFileUTF8(F, rtl::fmOpenRead, sizeof(TUserLimit), true);
  if (rtl::IOResult() != 0) return false;
  int64_t Got = 0;
  rtl::BlockRead(F, &Limit, 1, Got);
  // A file shorter than one record delivers no full record, so Got is not 1 and the content is
  // treated as unreadable.
  const bool Ok = rtl::IOResult() == 0 && Got == 1;
  rtl::CloseFile(F);
  rtl::IOResult();
  return Ok;
}

// The first attempt assumes that the folder exists, which spares a directory check on each update.
// When the file cannot be created, the folder is made and the write is tried once more.
bool WriteLimitFile(const std::string& Path, const TUserLimit& Limit) {
  const std::string FileName = Path + std::string(LimitsFileName);
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    rtl::TFileRec F;
    FileUnit::AssignFileUTF8(F, FileName, true);
    FileUnit::RewriteFileUTF8(F, sizeof(TUserLimit), true);
    if (rtl::IOResult() == 0) {
      int64_t Put = 0;
      rtl::BlockWrite(F, &Limit, 1, Put);
      const bool Ok = rtl::IOResult() == 0 && Put == 1;
      rtl::CloseFile(F);
      rtl::IOResult();
      return Ok;
    }
    if (Attempt == 0) SystemUnit::CheckDir(Path, true);
  }
  return false;
}

void AddToLimit(const std::string& Path, TDateTime FDate, int32_t Count, int32_t Volume) {
  TUserLimit L{};
  GetPathLimit(Path, L, FDate);
  // GetPathLimit returns a cleared record when the file is missing or belongs to another day.
  // Stamping it with FDate here is what lets the next call on the same day find its figures and
  // add to them.
  if (L.Date != FDate) {
    L = TUserLimit{};
    L.Date = FDate;
  }
  L.Number += Count;
  // Count times Volume is in bytes and is added in KB, rounded down per call: 3 messages of 2048
  // bytes give 6144 / 1024 = 6. The arithmetic is unsigned because signed overflow would be
  // undefined.
  const uint32_t Product = static_cast<uint32_t>(Count) * static_cast<uint32_t>(Volume);
  L.KB = static_cast<int32_t>(static_cast<uint32_t>(L.KB) + Product / 1024u);
  WriteLimitFile(Path, L);
}

/// Creates or truncates a marker file, creating its folder when needed.
bool RecreateFlagFile(const std::string& FileName, std::string_view Content = {}) {
  // Rewriting the file gives it a new modification time, and that time is what matters:
  // SetLastAccountDate and ProcessPasswordExpiration read the age of such files and not their
  // content.
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    rtl::TFileRec F;
    FileUnit::AssignFileUTF8(F, FileName, true);
    FileUnit::RewriteFileUTF8(F, 1, true);
    if (rtl::IOResult() == 0) {
      if (!Content.empty()) {
        int64_t Put = 0;
        rtl::BlockWrite(F, Content.data(), static_cast<int64_t>(Content.size()), Put);
      }
      rtl::CloseFile(F);
      rtl::IOResult();
      return true;
    }
    if (Attempt == 0) {
      const size_t Slash = FileName.find_last_of('/');
      // A name without a slash has no folder that could be created, so a second attempt could not
      // do better than the first.
      if (Slash == std::string::npos) return false;
      CommandUnit::CheckDirWithUpdate(FileName.substr(0, Slash));
    }
  }
  return false;
}

// The steady clock does not jump when the system time is adjusted, so the measured duration cannot
// turn negative.
void PerformanceLine(std::string_view Text, std::chrono::steady_clock::time_point Start) {
  const auto Ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
  ErrorLogUnit::PerformanceLogging(static_cast<int64_t>(Ms), Text, true);
}

}  // namespace

// ==== Password cipher ========================================================================

void SetAccountPasswordKey(std::string_view KeyText) {
  // The new key applies to the next cipher call. Passwords already stored are not converted, so
  // those written under another key can no longer be deciphered; the key has to be set before the
  // first account is read or saved.
  std::lock_guard<std::mutex> L(Cipher().Mutex);
  Cipher().KeyText = KeyText;
}

std::string GetAccountPasswordKey() {
  std::lock_guard<std::mutex> L(Cipher().Mutex);
  return Cipher().KeyText;
}

void CryptPass(rtl::TShortString<127>& Pass, bool Encode) {
  try {
    if (!Encode) {
      const std::string_view P = Pass.View();
      // Only text starting with the prefix is taken as enciphered; anything else is plain and
      // stays as it is. A file may therefore mix plain and enciphered passwords, and deciphering
      // an already plain one normally changes nothing.
      if (P.size() <= 2 || !StartsWith(P, CryptPassPrefix)) return;
      CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "AccountUnit_3444");
      // The three characters skipped are the prefix and the "1" that the encoding branch puts
      // between prefix and Base64 text.
      const std::string Cipher = Base64::Base64Decode(P.substr(3));
      std::string Plain = BlowfishCTS(Cipher, false);
      if (Plain.size() > MaxPasswordLength) Plain.resize(MaxPasswordLength);
      Pass.Assign(Plain);
      // The assigned copy is the caller's to keep; this temporary one is wiped so that the
      // password does not linger in released memory.
      OPENSSL_cleanse(Plain.data(), Plain.size());
    } else {
      // The setting controls only the writing side. Deciphering does not look at it, so passwords
      // stored while it was on remain readable after it is switched off, and each turns plain when
      // its record is next saved.
      if (!MailServer.PasswordEncryption) return;
      CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "AccountUnit_3465");
      std::string Enc = std::string(CryptPassPrefix) + "1" + Base64::Base64Encode(BlowfishCTS(Pass.View(), true));
      if (Enc.size() > MaxPasswordLength) Enc.resize(MaxPasswordLength);
      Pass.Assign(Enc);
    }
  } catch (...) {
    // Any failure leaves Pass as it was.
  }
}

// ==== Account file and lookup =================================================================

std::string GetAccountFileName(std::string_view DomainStr) {
  // The domain name is used as given. On a case-sensitive file system one domain in two spellings
  // would mean two files, which is why InitAccounts and SaveAccount lower-case the name first.
  return WithSlash(CommandUnit::ConfigPath) + std::string(DomainStr) + "/" + std::string(AccountFileName);
}

bool GetLocalAccount(std::string_view UserAddr, TUserSetting& User, bool Recurrence, std::string* ssTrueDomain,
                     bool TryFind) {
  return GetLocalAccountHop(UserAddr, User, Recurrence, ssTrueDomain, TryFind, 0);
}

bool AccountExists(std::string_view EmailAddr) {
  // TryFind is off, so a domain that forwards mail for unknown users does not make each address in
  // it look like an existing account. Alias domains and clusters are still followed through
  // Recurrence.
  TUserSetting Scratch;
  return GetLocalAccount(EmailAddr, Scratch, true, nullptr, false);
}

bool GetLocalAccountType(std::string_view UserAddr, TUserSetting& User, TAliasAttribute Type_) {
  // User can be filled even when the answer is false, namely when the account exists but is of
  // another kind, so callers should go by the result and not by the record.
  return GetLocalAccount(UserAddr, User, true, nullptr, false) && User.Attribute == Type_;
}

// Returns the number of records in the domain, not a success flag. An Index outside 0 to count - 1
// just asks for the count and leaves User alone, so in a file domain of 5 accounts Index 4 reads
// the last one and Index -1 reads none.
int32_t GetAccount(std::string_view DomainStr, TUserSetting& User, int32_t Index) {
  int32_t Result = 0;
  if (FileModeStore()) {
    rtl::TFileRec F;
    if (!OpenAccountFile(F, GetAccountFileName(DomainStr), rtl::fmOpenRead)) return 0;
    try {
      const int64_t Size = rtl::FileSize(F);
      if (rtl::IOResult() != 0 || Size < 0) throw rtl::EInOutError("Cannot size account file");
      Result = static_cast<int32_t>(Size);
      if (Result > 0 && Index >= 0 && Index < Result) {
        rtl::Seek(F, Index);
        TUserSetting U;
        int64_t Got = 0;
        rtl::BlockRead(F, &U, 1, Got);
        if (rtl::IOResult() != 0 || Got != 1) throw rtl::EInOutError("Read error in account file");
        // The record is read and decoded in a local variable and copied out at the end, so a read
        // error never leaves User half filled or still scrambled.
        DecodeRecord(U);
        User = U;
      }
    } catch (const std::exception& E) {
      LogStoreError(E);
    }
    rtl::CloseFile(F);
    rtl::IOResult();
  } else if (DBModeStore()) {
    if (CommandUnit::DBInit(false) && DBUnit::DBGetUsers) {
      try {
        TDBLockGuard Lock;
        Result = DBUnit::DBGetUsers(DomainStr, User, Index);
      } catch (const std::exception& E) {
        LogStoreError(E);
      }
    }
  }
  return Result;
}

int32_t GetAccountReal(std::string_view DomainStr, TUserSetting& User, int32_t Index) {
  if (!DBModeStore()) return GetAccount(DomainStr, User, Index);
  // Database mode starts from -1, so a failure can be told apart from a domain with no accounts,
  // which GetAccount cannot express with its 0.
  int32_t Result = -1;
  if (CommandUnit::DBInit(false) && DBUnit::DBGetUsersReal) {
    try {
      TDBLockGuard Lock;
      Result = DBUnit::DBGetUsersReal(DomainStr, User, Index);
    } catch (const std::exception& E) {
      LogStoreError(E);
    }
  }
  return Result;
}

// Returns -1 both for "not found" and for a failed lookup. SaveAccount takes a negative index as a
// request to add a record, so a caller that only wants to update must test for 0 or more first, as
// AuthenticateUser does.
int32_t GetAccountIndex(std::string_view DomainStr, std::string_view FAlias) {
  if (FileModeStore()) {
    int32_t Pos = -1;
    const bool Found = ScanAccountFile(DomainStr, [&](TUserSetting& U, int32_t P) {
      if (!CommandUnit::CompareColumnItems(FAlias, U.Alias.View(), true, false)) return false;
      Pos = P;
      return true;
    });
    return Found ? Pos : -1;
  }
  if (DBModeStore() && CommandUnit::DBInit(false) && DBUnit::DBGetUsersIndex) {
    try {
      TDBLockGuard Lock;
      return DBUnit::DBGetUsersIndex(DomainStr, FAlias);
    } catch (const std::exception& E) {
      LogStoreError(E);
    }
  }
  return -1;
}

// ==== Account enumeration ======================================================================

int32_t DeliveredCount(const TUserInfo& FInfo) { return GetIndexPtr(FInfo); }

// Starts a walk. True means that the walk can go on, not that there are accounts: an empty domain
// also gives true, and the first NextAccount then reports the end. FPosition skips that many
// records and FMaxCount limits how many are delivered after them.
bool InitAccounts(std::string_view FDomain, TUserInfo& FInfo, std::string_view FQuery, int32_t FPosition, bool FShort,
                  int32_t FMaxCount, bool Cache) {
  ResetUserInfo(FInfo);
  FInfo.Short = FShort;
  FInfo.Query.Assign(FQuery);
  FInfo.MaxCount = FMaxCount;
  // The index names the record delivered last, so -1 stands for "before the first one".
  FInfo.Index = -1;
  // The account list cache serves the walk when it holds the domain (even
  // one without accounts).
  if (Cache && !MailServer.DisableAccountCache && AccountCache) {
    // First can return false for a domain without accounts and still set IsCache. That counts as a
    // started walk too, because falling through would read the store for a domain the cache has
    // already answered.
    if (AccountCache->First(Lower(FDomain), FInfo, FPosition) || FInfo.IsCache) return true;
  }
  if (FileModeStore())
    return InitAccountsFile(GetAccountFileName(Lower(FDomain)), Lower(FDomain), FInfo, FPosition);
  if (DBModeStore()) {
    if (!CommandUnit::DBInit(false) || !DBUnit::DBInitUsers) return false;
    try {
      TDBLockGuard Lock;
      FInfo.Domain.Assign(FDomain);
      const bool R = DBUnit::DBInitUsers(FInfo.Domain.View(), FInfo, -1, FPosition);
      if (R) {
        FInfo.DB = true;
        FInfo.Open = true;
      }
      return R;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

bool InitAccountsFile(std::string_view FileName, std::string_view FDomain, TUserInfo& FInfo, int32_t FPosition) {
  // A domain without an account file is an empty domain and not an error. Open stays false, so
  // NextAccount reports the end on its first call.
  if (!FileUnit::FileExistsUTF8(FileName, true)) {
    FInfo.Open = false;
    return true;
  }
  if (!OpenAccountFile(FInfo.F, FileName, rtl::fmOpenRead)) return false;
  const int64_t Size = rtl::FileSize(FInfo.F);
  if (rtl::IOResult() != 0 || Size < 0) {
    rtl::CloseFile(FInfo.F);
    rtl::IOResult();
    return false;
  }
  FInfo.Count = static_cast<int32_t>(Size);
  // Open has to be set before the skip below, as NextAccount reports the end at once for a walk
  // that is not open.
  FInfo.Open = true;
  FInfo.Domain.Assign(FDomain);
  FInfo.DB = false;
  if (FPosition > 0) NextAccountPosition(FInfo, FPosition);
  return true;
}

void NextAccountPosition(TUserInfo& FInfo, int32_t FPosition) {
  try {
    if (FPosition > FInfo.Count) FPosition = FInfo.Count;
    const int32_t SavedMax = FInfo.MaxCount;
    // The limit is lifted while skipping, since it counts delivered records and would end the skip
    // early. With a query set, NextAccount passes over records that do not match, so a position
    // counts matching records.
    FInfo.MaxCount = 0;
    for (int32_t i = 0; i < FPosition; ++i)
      if (NextAccount(FInfo, false)) break;
    FInfo.MaxCount = SavedMax;
    // Skipped records must not use up the caller's limit, so the count starts again. With position
    // 20 and a maximum of 10, records 0 to 19 are passed over and 20 to 29 are delivered, provided
    // no query is set.
    SetIndexPtr(FInfo, 0);
  } catch (...) {
  }
}

// The result is true at the end of the walk and false when FInfo.User holds a new record, so a
// loop runs while this returns false. A read error also ends the walk with true.
bool NextAccount(TUserInfo& FInfo, bool AlreadyDecoded) {
  bool Result = true;
  if (!FInfo.Open) return true;
  if (FInfo.IsCache) return AccountCache ? AccountCache->Next(FInfo) : true;
  if (!FInfo.DB) {
    for (;;) {
      if (FInfo.Index + 1 >= FInfo.Count) break;
      // A MaxCount of 0 means no limit.
      if (FInfo.MaxCount > 0 && GetIndexPtr(FInfo) >= FInfo.MaxCount) break;
      int64_t Got = 0;
      rtl::BlockRead(FInfo.F, &FInfo.User, 1, Got);
      if (rtl::IOResult() != 0 || Got != 1) {
        FInfo.Count = FInfo.Index + 1;  // a read error ends the walk
        break;
      }
      // With AlreadyDecoded set, the record is handed out just as it was read from the file, and
      // neither the scrambling nor the password cipher is undone.
      if (!AlreadyDecoded) DecodeRecord(FInfo.User);
      ++FInfo.Index;
      // Index has already moved when the filter looks at the record, so it follows the file, while
      // the delivered count below moves only for accepted records. If a query matches records 1
      // and 4, Index is 1 and then 4, while the count is 1 and then 2.
      if (!FInfo.Query.Empty() && CommandUnit::SearchQueryUser &&
          !CommandUnit::SearchQueryUser(FInfo.Query.View(), FInfo))
        continue;
      SetIndexPtr(FInfo, GetIndexPtr(FInfo) + 1);
      Result = false;
      break;
    }
  } else {
    if (CommandUnit::DBInit(false) && DBUnit::DBNextUser) {
      try {
        TDBLockGuard Lock;
        Result = DBUnit::DBNextUser(FInfo);
      } catch (...) {
        Result = true;
      }
    }
  }
  // Reached by file and database walks only, because a cached walk has returned further up. The
  // position is looked up anew for each record delivered.
  if (!Result) FInfo.User.TrueDomainIndex = DomainPosition(FInfo.Domain.View()) + 1;
  return Result;
}

// Ends the walk through whichever source opened it: cache, database or file. It has to be called
// after a walk that was broken off early as well, as otherwise the file stays open until the
// TUserInfo is used again.
void DoneAccounts(TUserInfo& FInfo) {
  if (FInfo.Open) {
    if (FInfo.IsCache) {
      if (AccountCache) AccountCache->Done(FInfo);
    } else if (FInfo.DB) {
      try {
        if (CommandUnit::DBInit(false) && DBUnit::DBDoneUsers) {
          TDBLockGuard Lock;
          DBUnit::DBDoneUsers(FInfo);
        }
      } catch (...) {
      }
    } else if (!FInfo.IsCache && FInfo.F.Mode != rtl::fmClosed) {
      rtl::CloseFile(FInfo.F);
      rtl::IOResult();
    }
  }
  // With Open cleared, a second call does nothing and NextAccount reports the end.
  FInfo.Open = false;
}

// ==== Mailbox paths, limits and quotas ===========================================================

std::string GetUserMailboxPath(std::string_view MailboxPath, bool IMAP, std::string_view IMAPBox) {
  // A full path stands on its own, and a relative one goes below the mail root. With root "/mail/"
  // and path "d/joe", the result is "/mail/d/joe/" without a box, "/mail/d/joe/inbox/" with IMAP
  // set, and "/mail/d/joe/Sent/" for the box "Sent", whatever IMAP says.
  std::string P(MailboxPath);
  CommandUnit::CheckPlatformPath(P);
  std::string Result = SystemUnit::IsFullPath(P) ? std::string() : MailRoot();
  if (!P.empty()) Result += WithSlash(P);
  const std::string Box = TrimS(GetMainAlias(IMAPBox));
  if (!Box.empty())
    Result += Box + "/";
  else if (IMAP)
    Result += "inbox/";
  return Result;
}

// Builds the relative form "domain/alias" without looking up the account. The domain is first
// resolved within its cluster, and an address without a domain falls back to the first domain of
// the server.
std::string GetAccountMailboxPath(std::string_view Account, bool LastBackSlash) {
  const size_t At = Account.find('@');
  std::string Alias(At == std::string_view::npos ? Account : Account.substr(0, At));
  std::string Domain = At == std::string_view::npos ? std::string() : Lower(Account.substr(At + 1));
  if (!Domain.empty()) Domain = DomainUnit::GetTrueDomainFromCluster(Domain, Account);
  if (Domain.empty()) Domain = DomainUnit::MailServerDomain(0);
  StringUnit::ReplaceReservedName(Alias);
  std::string Result = Domain + "/" + Alias;
  if (LastBackSlash) Result += "/";
  return Result;
}

// Only user accounts store a mailbox path. For other kinds the folder is derived from main alias
// and domain, which is why renaming such an account changes its folder without any path field
// being edited.
std::string GetAccountFullPath(const TUserSetting& User, std::string_view Account) {
  if (User.Attribute == aaUser) return GetUserMailboxPath(User.MailBoxPath.View(), false, {});
  const int32_t TDI = User.TrueDomainIndex;
  std::string Domain = TDI > 0 ? DomainUnit::MailServerDomain(TDI - 1) : std::string();
  // If the record carries no usable domain position, the domain part of the address given by the
  // caller is used instead.
  if (Domain.empty()) Domain = MimeUnit::ExtractDomain(Account);
  const std::string Path = GetAccountMailboxPath(TrimS(GetMainAlias(User.Alias.View())) + "@" + Domain, true);
  return GetUserMailboxPath(Path, false, {});
}

// The result is empty when the address does not resolve, and also when MailboxPathOnly is set for
// an account that is not a user. Without that flag the full folder is returned for each kind.
std::string GetEmailMailboxPath(std::string_view Account, bool MailboxPathOnly) {
  TUserSetting User;
  if (!GetLocalAccount(Account, User, true, nullptr, false)) return {};
  if (MailboxPathOnly) return User.Attribute == aaUser ? User.MailBoxPath.Str() : std::string();
  return GetAccountFullPath(User, Account);
}

bool GetPathLimit(std::string_view Path, TUserLimit& Limit, TDateTime FDate) {
  // The date is cleared first, so a failed read falls into the reset below and leftovers in the
  // caller's record are not taken for figures of the day.
  Limit.Date = 0;
  bool Read = false;
  try {
    Read = ReadLimitFile(std::string(Path) + std::string(LimitsFileName), Limit);
  } catch (...) {
    Read = false;
  }
  // Counters of another day are dropped, which is how the daily figures start again at zero
  // without any clean-up job. The return value only says whether the file could be read, so it can
  // be true together with zeroed counters.
  if (Limit.Date != FDate) Limit = TUserLimit{};
  return Read;
}

// Errors are swallowed here, so that failing statistics do not disturb the caller's own work.
void UpdateUserLimits(const TUserSetting& User, std::string_view Domain, int32_t Count, int32_t Volume) {
  try {
    const TDateTime FDate = rtl::Date();
    AddToLimit(MailboxRoot(User), FDate, Count, Volume);
    // The domain totals use the same file format as a mailbox, kept in the domain's own folder
    // directly below the mail root.
    if (MailServer.DomainLimits && !Domain.empty()) AddToLimit(MailRoot() + std::string(Domain) + "/", FDate, Count, Volume);
  } catch (...) {
  }
}

bool AvailMailBoxSize(const TUserSetting& User, int64_t Size, std::string_view Recipient, std::string DomainStr,
                      bool DontWarn) {
  bool Result = true;
  try {
    const int32_t TDI = User.TrueDomainIndex;
    // The domain in which the record was found takes precedence over the one the caller passed, so
    // that an address in an alias domain is measured against the account's real domain.
    if (TDI > 0) DomainStr = DomainUnit::MailServerDomain(TDI - 1);
    const bool MaxBox = User.Properties.MaxBox;
    const bool DiskQuota = MailServer.Config.System.DiskQuota;
    const bool DomainUserLimits = MailServer.Config.Delivery.DomainUserLimits;
    if (!MaxBox && !DiskQuota && !DomainUserLimits) return true;
    TDomainConfig Cfg;
    std::memset(static_cast<void*>(&Cfg), 0, sizeof Cfg);
    // The domain's configuration is read once per check: a domain without
    // one is not looked for again (here or by the disk quota below).
    bool HaveCfg = false, TriedCfg = false;
    auto LoadCfg = [&]() {
      if (TriedCfg) return;
      TriedCfg = true;
      HaveCfg = DomainUnit::LoadDomain(Cfg, DomainUnit::GetLocalDomain(DomainStr, false, false));
      if (!HaveCfg) std::memset(static_cast<void*>(&Cfg), 0, sizeof Cfg);
    };
    if (DomainUserLimits || DiskQuota) LoadCfg();
    uint32_t Percentage = 0;
    if (!User.MailBoxPath.Empty()) {
      int64_t Limit = 0;
      // The account's own limit replaces the domain's default and is not combined with it. With
      // MaxBox set and a size of 0, Limit stays 0 and the mailbox size is not checked.
      if (MaxBox)
        Limit = User.Properties.MaxBoxSize;
      else if (DomainUserLimits) {
        LoadCfg();
        if (HaveCfg) Limit = Cfg.Administrator.UserMailbox;
      }
      if (Limit != 0) {
        int64_t Used = 0, Files = 0;
        DirectoryCacheUnit::GlobalDirectoryCache().GetDirectoryStats(MailboxRoot(User), Used, Files);
        // Sizes are in bytes and the limit is in KB, with the quotient rounded down. For a limit
        // of 1024, a total of 1048600 bytes gives 1024 and still fits; refusal begins at 1049600
        // bytes, where the quotient is 1025.
        if ((Used + Size) / 1024 > Limit) Result = false;
        // Worked out in floating point and rounded down: 900 KB of a 1000 KB limit gives 90. It
        // includes the message that is about to be stored, so the warning can go out with the
        // delivery that crosses the threshold.
        if (MailServer.WarnMailboxSize != 0 && Limit > 0)
          Percentage = static_cast<uint32_t>(std::floor(static_cast<double>(Used + Size) / 1024.0 * 100.0 /
                                                        static_cast<double>(Limit)));
      }
    }
    if (Result && DiskQuota) Result = DomainUnit::DiskDomainQuota(DomainStr, TriedCfg ? &Cfg : nullptr, nullptr);
    // No warning is sent for a message that is refused. Percentage remains 0 without a limit, so
    // accounts without one never reach the warning.
    if (!DontWarn && Result && MailServer.WarnMailboxSize != 0 && Percentage != 0)
      CheckWarnMailboxSize(User, MailServer.WarnMailboxSize, Percentage, Recipient);
  } catch (...) {
    // Never raises: what was established stays.
  }
  return Result;
}

// A limit of 0 means no limit. Only regular files directly in the inbox folder count, not those in
// its subfolders.
bool AvailInboxCount(const TUserSetting& User) {
  const uint16_t Limit = User.InboxCountLimit;
  if (Limit == 0) return true;
  return DirectoryFileCount(MailboxRoot(User) + "inbox/") <= Limit;
}

void CheckWarnMailboxSize(const TUserSetting& FUser, uint32_t FLimit, uint32_t FMailboxSize,
                          std::string_view Recipient) {
  if (FUser.MailBoxPath.Empty()) return;
  // FMailboxSize is a percentage of the limit and not a size. A threshold set above 100 is treated
  // as 100, so that a full mailbox still leads to a warning.
  if (FLimit > 100) FLimit = 100;
  const bool Exceeded = FLimit <= FMailboxSize;
  const std::string Stamp = MailboxRoot(FUser) + std::string(QuotaWarningStampName);
  const double Last = SMTPUnit::GetDateTimeStampFromFile(Stamp);
  if (Exceeded) {
    // Date values count days, hence the factor 24. Without a stamp Last is 0 and the difference
    // becomes huge, so with a repeat interval set the first warning goes out at once.
    const double Hours = (rtl::Now() - Last) * 24.0;
    const int32_t Repeat = MailServer.UserQuotaWrnMsgRepeat;
    // A repeat of 0 sends one warning and then none as long as the stamp is there. A repeat of 24
    // sends another one when more than 24 hours have passed since the stamp.
    if ((Repeat == 0 && Last == 0) || (Repeat > 0 && Hours > Repeat)) {
      std::string To(Recipient);
      if (!FUser.AlternateEmail.Empty()) To += ";" + FUser.AlternateEmail.Str();
      // The stamp is written before the message is sent, so a failure while sending does not cause
      // a new attempt with each further delivery.
      SMTPUnit::SetDateTimeStampToFile(Stamp, false);
      SMTPUnit::WarnMailboxSpace(nullptr, To, Recipient);
    }
  } else if (Last != 0) {
    SMTPUnit::SetDateTimeStampToFile(Stamp, true);
  }
}

// ==== Login and service checks ===================================================================

std::string GetCheckAccountTypeName(TCheckAccountType AccountType) {
  // Kinds without an entry give an empty name, and CheckAccount then leaves the service out of its
  // log text.
  switch (AccountType) {
    case catSMTP: return "SMTP";
    case catPOP3: return "POP3";
    case catIMAP: return "IMAP";
    case catIM: return "IM";
    case catWebClient: return "WebMail";
    case catGW: return "GroupWare";
    case catControl: return "Control";
    case catFTP: return "FTP";
    case catSIP: return "VoIP";
    case catSyncML: return "SyncML";
    case catAV: return "AntiVirus";
    case catActiveSync: return "ActiveSync";
    case catWebDAV: return "WebDAV";
    case catSMS: return "SMS";
    case catMeeting: return "Conferencing";
    default: return {};
  }
}

bool CheckAccount(const TUserSetting& User, TCheckAccountType CheckType, std::string_view DomainStr,
                  std::string_view RemoteAddress) {
  // The checks below apply to user accounts only; the other kinds pass without being tested.
  if (User.Attribute != aaUser) return true;
  // Logs the reason and returns false, so each check can refuse in one statement. The first check
  // that fails decides, and only its reason reaches the log.
  auto Refuse = [&](std::string_view Reason) {
    DoLog(CommandUnit::ltMaintenance, RemoteAddress, GetPrimaryEmail(User, {}) + std::string(Reason), ltDebug);
    return false;
  };
  const std::string MainAddr = TrimS(GetMainAlias(User.Alias.View())) + "@" + std::string(DomainStr);
  if (MailServer.IPLogin && !CommandUnit::CheckIPRestriction(RemoteAddress, MainAddr))
    return Refuse(" could not login because of IP Restriction");
  if (User.AccountDisabled != usNone) return Refuse(" could not login because account is disabled");
  std::string Reason;
  if (!CheckAccountValidity(User, Reason)) return Refuse(" could not login because account expired (" + Reason + ")");

  StructureUnit::TAccessType Access = StructureUnit::atLastLogin;
  // A set bit in ServicesAccess denies the service: 2 stands for SMTP, 4 for POP3 and IMAP
  // together, and 16 for the web client. A value of 0 therefore leaves all three open.
  const uint8_t SA = User.Properties.ServicesAccess;
  switch (CheckType) {
    case catSMTP:
      if (SA & 2) return Refuse(" could not login because of SMTP access mode");
      break;
    case catPOP3:
    case catIMAP:
      if (SA & 4) return Refuse(" could not login because of POP/IMAP access mode");
      if (CheckType == catPOP3 && User.AccountType == atIMAP)
        return Refuse(" could not login because account is IMAP only");
      if (CheckType == catIMAP && User.AccountType == atPOP3)
        return Refuse(" could not login because account is POP3 only");
      // The kind of access decides what SetUserAccess records later. Only this kind leads on to
      // the POP-before-SMTP handling, so a login by POP3 or IMAP must not be recorded as a plain
      // one.
      Access = StructureUnit::atLastPOPIMAPLogin;
      break;
    case catWebClient:
      if (SA & 16) return Refuse(" could not login because account has not access rights to Webclient");
      break;
    case catIM: case catGW: case catFTP: case catSIP: case catSyncML: case catActiveSync: case catWebDAV:
    case catSMS: case catMeeting:
      // These services also depend on a switch of the domain and on an access group, so the
      // decision is left to CheckDomainServiceAccess.
      if (!CheckDomainServiceAccess(&User, DomainStr, CheckType, nullptr)) {
        std::string Text = " could not login";
        const std::string Name = GetCheckAccountTypeName(CheckType);
        if (!Name.empty()) Text += " to " + Name;
        return Refuse(Text + " because of access mode");
      }
      break;
    default:
      break;
  }
  if (MailServer.DomainLimits && !DomainStr.empty() && !DomainUnit::CheckDomainLogin(DomainStr))
    return Refuse(" could not login because login to this domain is disabled");
  if (MailServer.UseDomainExpiration && !DomainUnit::CheckDomainExpiration(DomainStr))
    return Refuse(" could not login because domain expired");
  const std::string Root = MailboxRoot(User);
  // The mailbox folder is created at the first login that passes all the checks, so an account
  // that was never used needs no folder.
  if (!IMAPShared::CleverDirectoryExists(Root)) CommandUnit::CheckDirWithUpdate(Root);
  if (MailServer.Config.EventLog.UserStat || MailServer.Config.Delivery.POPBeforeSMTP)
    SetUserAccess(User, Access, RemoteAddress);
  return true;
}

// Access needs both the domain's and the account's permission, but membership in the access group
// set for the service overrides a refusal by either. pUser may be null to ask about the domain
// alone; then neither the account's switches nor the group apply.
bool CheckDomainServiceAccess(const TUserSetting* pUser, std::string_view Domain, TCheckAccountType CheckType,
                              const StructureUnit::TDomainConfig* DomainConfig) {
  const auto Start = std::chrono::steady_clock::now();
  // 2. The account's own switch.
  bool AccountOk = true;
  std::string Group;
  if (pUser) {
    // In these fields a set bit denies, except for catAV, where bit 1 has to be set to allow. An
    // OtherAccess of 10, which is 8 + 2, refuses ActiveSync and SIP, and also AV because bit 1 is
    // clear.
    const uint8_t SA = pUser->Properties.ServicesAccess;
    const uint8_t OA = pUser->OtherAccess;
    const uint16_t UF = pUser->UserFlags;
    switch (CheckType) {
      case catIM: AccountOk = !(SA & 8); break;
      case catGW: AccountOk = !(SA & 64); break;
      case catSIP: AccountOk = !(OA & 2); break;
      case catSyncML: AccountOk = !(OA & 4); break;
      case catActiveSync: AccountOk = !(OA & 8); break;
      case catSMS: AccountOk = !(OA & 16); break;
      case catFTP: AccountOk = !(OA & 32); break;
      case catWebDAV: AccountOk = !(OA & 64); break;
      case catArchive: AccountOk = !(OA & 128); break;
      case catAV: AccountOk = (OA & 1) != 0; break;
      case catMeeting: AccountOk = !(UF & 4); break;
      default: break;
    }
    // An account limited to POP3 is refused for these kinds whatever its bits say, unless the
    // access group check further down lets it in.
    if (pUser->AccountType == atPOP3 &&
        (CheckType == catSyncML || CheckType == catActiveSync || CheckType == catOutlookConnector ||
         CheckType == catDesktop))
      AccountOk = false;
  }
  switch (CheckType) {
    case catIM: Group = MailServer.IMAccessGroup.Str(); break;
    case catGW: Group = MailServer.GWAccessGroup.Str(); break;
    case catSIP: Group = MailServer.SIPAccessGroup.Str(); break;
    case catSyncML: Group = MailServer.SyncMLAccessGroup.Str(); break;
    case catActiveSync: Group = MailServer.ActiveSyncAccessGroup.Str(); break;
    case catSMS: Group = MailServer.SMSAccessGroup.Str(); break;
    case catFTP: Group = MailServer.FTPAccessGroup.Str(); break;
    case catWebDAV: Group = MailServer.WebDAVAccessGroup.Str(); break;
    case catArchive: Group = MailServer.ArchiveAccessGroup.Str(); break;
    case catAV: Group = MailServer.AVAccessGroup.Str(); break;
    case catMeeting: Group = MailServer.MeetingAccessGroup.Str(); break;
    default: break;
  }

  // 3. The domain record.
  TDomainConfig Loaded;
  std::memset(static_cast<void*>(&Loaded), 0, sizeof Loaded);
  // A configuration passed by the caller is used as it is, which saves loading the domain again.
  const TDomainConfig* Cfg = DomainConfig;
  if (!Cfg) {
    try {
      bool Ok = false;
      // Without a domain name, the domain is taken from the account's position, which is stored
      // one higher than the zero-based index.
      if (!Domain.empty())
        Ok = DomainUnit::LoadDomain(Loaded, DomainUnit::GetLocalDomain(Domain, false, false));
      else if (pUser && pUser->TrueDomainIndex > 0)
        Ok = DomainUnit::LoadDomain(Loaded, pUser->TrueDomainIndex - 1);
      if (Ok) Cfg = &Loaded;
    } catch (...) {
    }
  }

  bool Result;
  if (!Cfg) {
    // Without a domain record the domain's switches are unknown; the
    // account's own switch still holds.
    Result = AccountOk;
  } else {
    bool DomainOk = false;
    // The meaning is reversed against the account: in the domain's OtherAccess a set bit allows,
    // using the same bit values, while in Flags a set bit denies. So bit 8 means "ActiveSync
    // allowed" here and "ActiveSync refused" in the account. Kinds not listed are refused by the
    // domain.
    const uint8_t DOA = Cfg->OtherAccess;
    const uint16_t DF = Cfg->Flags;
    switch (CheckType) {
      case catIM: DomainOk = Cfg->Administrator.IM != 0; break;
      case catGW: DomainOk = Cfg->Administrator.GW != 0; break;
      case catAV: DomainOk = (DOA & 1) != 0; break;
      case catSIP: DomainOk = (DOA & 2) != 0; break;
      case catSyncML: DomainOk = (DOA & 4) != 0; break;
      case catActiveSync: DomainOk = (DOA & 8) != 0; break;
      case catSMS: DomainOk = (DOA & 16) != 0; break;
      case catFTP: DomainOk = (DOA & 32) != 0; break;
      case catWebDAV: DomainOk = (DOA & 64) != 0; break;
      case catArchive: DomainOk = (DOA & 128) != 0; break;
      case catOutlookConnector: DomainOk = !(DF & 1); break;
      case catDesktop: DomainOk = !(DF & 2); break;
      case catMeeting: DomainOk = !(DF & 4); break;
      default: DomainOk = false; break;
    }
    Result = DomainOk && AccountOk;
  }
  // The group is consulted only after a refusal, so the membership lookup is saved for accounts
  // that are allowed anyway.
  if (!Result && !TrimS(Group).empty() && pUser) {
    const std::string Addr = TrimS(GetMainAlias(pUser->Alias.View())) + "@" + std::string(Domain);
    if (UserGroupsUnit::IsGroupListMember(Addr, Group)) Result = true;
  }
  if (MailServer.PerformanceLogging > 0) {
    const std::string Who =
        pUser ? TrimS(GetMainAlias(pUser->Alias.View())) + "@" + std::string(Domain) : std::string(Domain);
    PerformanceLine("CheckDomainServiceAccess " + Who, Start);
  }
  return Result;
}

bool CheckDomainServiceAccess(const TUserSetting& User, std::string_view Domain, TCheckAccountType CheckType,
                              const StructureUnit::TDomainConfig* DomainConfig) {
  return CheckDomainServiceAccess(&User, Domain, CheckType, DomainConfig);
}

// Tests the expiry date and the inactivity limit independently. When both fail, Reason holds both
// texts joined by a comma; when neither does, it is empty.
bool CheckAccountValidity(const TUserSetting& User, std::string& Reason) {
  Reason.clear();
  bool Result = true;
  try {
    const double Till = User.AccountValidTill;
    // Comparing whole days keeps the account usable through all of its last day: with a Till of
    // 45000.25 it still works at any hour of day 45000 and is expired from day 45001 on.
    if (User.AccountValid && Till > 0 && std::floor(rtl::Date()) > std::floor(Till)) {
      Result = false;
      Reason = "account expired on " + StringUnit::AnsiFormatDateTime("yyyy-mm-dd", Till);
    }
    // The inactivity limit is the upper half of this field. 0x001E0007 shifted right by 16 gives
    // 0x1E, a limit of 30 days. The unsigned cast keeps a set top bit from being copied down by
    // the shift.
    const int32_t Limit = static_cast<int32_t>(static_cast<uint32_t>(User.ValidityReportDays_InactiveFor) >> 16);
    if (Limit > 0 && !User.MailBoxPath.Empty()) {
      // The age is cut to whole days, so 29.9 days count as 29. A missing file gives 0, which the
      // test below takes as "no activity recorded yet" and not as inactive.
      const int32_t Age =
          static_cast<int32_t>(SetLastAccountDate(MailboxRoot(User) + std::string(ActiveFileName), false, nullptr));
      if (Age > 0 && Age >= Limit) {
        Result = false;
        if (!Reason.empty()) Reason += ", ";
        Reason += "account inactive for " + StringUnit::IntToStr(Age) + " days, limit " + StringUnit::IntToStr(Limit) +
                  " days";
      }
    }
  } catch (...) {
  }
  return Result;
}

// Does two jobs. With FSet it rewrites the file and returns 0; without it, the result is the age
// of the file in days, not a date, and 0 also stands for a missing file or an unreadable time.
TDateTime SetLastAccountDate(std::string_view FFile, bool FSet, const std::string* sContent) {
  try {
    const std::string Name(FFile);
    if (FSet) {
      RecreateFlagFile(Name, sContent ? std::string_view(*sContent) : std::string_view());
      return 0;
    }
    const int32_t FT = FileUnit::GetFileTime(Name, true);
    if (FT == -1) return 0;
    double When = 0;
    if (!rtl::FileDateToDateTime(FT, When)) return 0;
    return rtl::Now() - When;
  } catch (...) {
    return 0;
  }
}

void SetUserAccess(const TUserSetting& User, int32_t AccessType, std::string_view Val) {
  // The access times belong to a mailbox, so there is nothing to record for an account without
  // one.
  if (User.MailBoxPath.Empty()) return;
  const auto Start = std::chrono::steady_clock::now();
  TUserAccess& UA = TUserAccess::GetInstance();
  switch (AccessType) {
    case StructureUnit::atLastSent: UA.UpdateLastSent(User); break;
    case StructureUnit::atLastReceived: UA.UpdateLastReceived(User); break;
    case StructureUnit::atLastLogin: UA.UpdateLastLogin(User, Val); break;
    case StructureUnit::atLastPOPIMAPLogin:
      UA.UpdateLastIMAPPOPLogin(User, Val);
      // Only a POP3 or IMAP login opens the way for later SMTP use, and Val is then the client's
      // address. The other access kinds leave that alone.
      if (MailServer.Config.Delivery.POPBeforeSMTP && MailServer.POPBeforeSMTPGlobal)
        CommandUnit::ProcessPOPBeforeSMTP(Val, true);
      break;
    default: break;
  }
  if (MailServer.PerformanceLogging > 0)
    PerformanceLine("SetUserAccess " + User.MailBox.Str() + " " + StringUnit::IntToStr(AccessType), Start);
}

// ==== Authentication ==============================================================================

std::string StrMD5Hex(std::string_view Buffer) { return MD5Unit::StrMD5(Buffer, true); }

std::string SHA1Hex(std::string_view Buffer) { return MD5Unit::SHA1Digest(Buffer, true); }

std::string CramMD5(std::string_view Password, std::string_view Challenge) {
  return MD5Unit::CramMD5(Password, Challenge);
}

TAuthenticationType GetStringAuthMethod(std::string_view Method) {
  // The comparison ignores case. A name that matches none of the mechanisms is handled like PLAIN.
  const std::string M = rtl::UpperCase(Method);
  if (M == "PLAIN") return gmPASS;
  if (M == "MD5") return gmMD5;
  if (M == "CRAM-MD5") return gmCRAMMD5;
  if (M == "DIGEST-MD5") return gmDIGESTMD5;
  if (M == "SHA1") return gmSHA1;
  if (M == "SYNCML-MD5") return gmSYNCMLMD5;
  return gmPASS;
}

std::string ConvertAUTH(std::string_view Mailbox) {
  std::string S(Mailbox);
  // The substitutes are tried only while the name has no "@", and "%" comes before the other two.
  // "joe%dom", "joe&dom" and "joe/dom" all become "joe@dom", but "joe/a%dom" becomes "joe/a@dom",
  // because the slash is left alone once an "@" exists.
  if (S.find('@') == std::string::npos)
    for (char& C : S)
      if (C == '%') C = '@';
  if (S.find('@') == std::string::npos) {
    for (char& C : S)
      if (C == '&') C = '@';
    for (char& C : S)
      if (C == '/') C = '@';
  }
  return S;
}

namespace {
// A service number as a service kind; a number outside every kind's range
// names no kind (and so no service name).
ServicesFuncUnit::TServiceType ServiceKindOf(int32_t Service) {
  return static_cast<ServicesFuncUnit::TServiceType>(Service >= 0 && Service <= 255 ? Service : 255);
}
}  // namespace

void LogAuthenticationResult(bool Res, std::string_view ClientIP, const TUserSetting& User, std::string_view Mailbox,
                             int32_t RealService, TAuthenticationType Auth) {
  const TLoggingType Level = MailServer.AuthLogging;
  // ltNo logs nothing and ltSummary logs refused logins only; the other levels log both outcomes.
  if (Level == ltNo) return;
  if (Level == ltSummary && Res) return;
  // After a refusal the record has been zeroed, so the name the client sent is logged instead. It
  // is outside input and is therefore cut to a fixed length.
  std::string Name = Res ? GetTrueEmail(User) : std::string(Mailbox);
  if (Name.size() > MaxLoggedNameLength) Name.resize(MaxLoggedNameLength);
  // A RealService of -1 means that the caller gave no service, and the one currently running is
  // named.
  const std::string Service =
      ServicesFuncUnit::GetServiceName(RealService == -1 ? ServicesFuncUnit::CurrentServiceType
                                                         : ServiceKindOf(RealService));
  const std::string Text = "Authentication [" + Service + "] - Result=" + (Res ? "1" : "0") + ", User=" + Name +
                           ", Method=" + StringUnit::IntToStr(static_cast<int32_t>(Auth));
  DoLog(CommandUnit::ltAuth, ClientIP.empty() ? std::string_view("SYSTEM") : ClientIP, Text, ltSummary);
}

namespace {

/// The per-call state of one authentication.
struct TAuthState {
  TAuthenticationType Auth = gmPASS;
  std::string MailBox;      // login name after clean-up
  std::string GivenAlias;   // alias the client gave
  std::string GivenDomain;  // domain the client gave
  // Hash is the server's side of the exchange, such as the challenge or the seed, and Pass is the
  // client's answer or the clear-text password. LocalPass is Pass without the local-password
  // prefix and is empty when there was none.
  std::string Pass, Hash, LocalPass, LocalIP, RemoteIP;
  bool Super = false;
  // True when the login name is to be read as alias and domain; false when it is compared with the
  // mailbox name of the records.
  bool AddressLogin = false;
  int32_t RealService = -1;
  // Counted only while the login policy is on: Matched holds the candidates whose secret was right
  // and Failed those whose secret was wrong. One login can meet several candidates, and step 11 of
  // AuthenticateUser needs both numbers.
  int32_t Matched = 0, Failed = 0;
  TUserSetting LastFailed{};
  bool Blocked = false;
};

// Each mechanism works out the expected answer from the plain stored password and compares it with
// the client's. This is why stored passwords are enciphered and not hashed: the plain text must be
// recoverable.
bool MechanismMatches(const TAuthState& St, std::string_view Secret) {
  switch (St.Auth) {
    // The client's hexadecimal digest may come in upper case, so it is lowered before the
    // comparison with the computed one.
    case gmMD5: return SecretEquals(Lower(St.Pass), StrMD5Hex(St.Hash + std::string(Secret)));
    case gmSHA1: return SecretEquals(Lower(St.Pass), SHA1Hex(St.Hash + std::string(Secret)));
    case gmCRAMMD5: return SecretEquals(Lower(St.Pass), CramMD5(Secret, St.Hash));
    case gmNTLM: return AuthSchemeUnit::NTLM_CreateResponseHash(St.Pass, St.Hash, Secret);
    case gmDIGESTMD5: return AuthSchemeUnit::DigestMD5_CompareResponseHash(St.Pass, St.Hash, Secret);
    case gmOTP: {
      // For one-time passwords Hash holds two values separated by a space: the seed first and the
      // sequence number second.
      const std::string Seed = StringUnit::StrIndex(St.Hash, 0, ' ');
      const std::string Seq = StringUnit::StrIndex(St.Hash, 1, ' ');
      return OTPUnit::ValidateOTPPassword(St.Pass, Secret, Seed, Seq);
    }
    case gmSYNCMLMD5: {
      // The user name is part of this digest, so it has to be built from the alias the client gave
      // and the master domain of the cluster. The main alias of the record could give another
      // digest for the same password.
      const std::string Who = St.GivenAlias + "@" + DomainUnit::GetMasterDomainFromCluster(St.GivenDomain);
      return SecretEquals(St.Pass, MD5Unit::SyncMLMD5(Who, St.Hash, Secret, true));
    }
    default: return false;
  }
}

/// The record check of one candidate. Rec holds the plain password.
bool CheckAuthUser(TAuthState& St, TUserSetting& Rec, const std::string& RecDomain, int32_t RecPos,
                   bool AddressMatch, TUserSetting& User, std::string& Domain) {
  // 1. Login name.
  if (Rec.Attribute != aaUser) return false;
  // An address login may use any alias of the account but has to name the matching domain; a name
  // login compares the mailbox name and leaves the domain to the caller's choice of candidates.
  if (AddressMatch) {
    if (!CommandUnit::CompareColumnItems(St.GivenAlias, Rec.Alias.View(), true, false)) return false;
    if (Lower(RecDomain) != St.GivenDomain) return false;
  } else if (Lower(Rec.MailBox.View()) != St.MailBox) {
    return false;
  }
  // 2. The secret compared against: the super-user password for a
  // super-user login.
  TUserSetting Check = Rec;
  // The super-user password replaces the account's own in a copy. Rec is left as it was, so the
  // record returned after such a login still carries the account's password.
  if (St.Super) Check.Password.Assign(MailServer.SuperUserPassword.View());
  const std::string Secret = Check.Password.Str();
  // 3. The secret.
  bool Ok = false;
  const TAuthMode Mode = Rec.AuthMode;
  if (St.Auth == gmPASS && !IsUsablePassword(St.Pass)) {
    // A clear-text password is compared with its whole length in every
    // mode: an empty one proves nothing, and one holding a NUL byte would
    // be cut there on its way to a directory, a logon or a library.
    Ok = false;
  } else if (Mode == amAny) {
    Ok = true;
  } else if (St.Auth == gmPASS) {
    // Directory and library accounts have two ways in. A password typed with the local prefix is
    // compared with the stored one, without asking the outside service; anything else goes to
    // CheckAuthMode. With a prefix "loc:" and the input "loc:abc", the stored password has to be
    // "abc".
    if (Mode == amStandard)
      Ok = SecretEquals(St.Pass, Secret);
    else if ((Mode == amAD || Mode == amDLL) && !Secret.empty() && !St.LocalPass.empty())
      Ok = SecretEquals(St.LocalPass, Secret);
    else
      Ok = CheckAuthMode(Check, St.Pass, RecDomain);
  } else {
    Ok = MechanismMatches(St, Secret);
    // A matching answer only proves that the client knows the stored password, which may be
    // outdated, so that password is then confirmed through CheckAuthMode. If it does not match,
    // the client may have typed the local prefix as part of its password, and the answer is tried
    // again over prefix plus password.
    if (Mode == amAD || Mode == amDLL) {
      if (Ok)
        Ok = CheckAuthMode(Check, Secret, RecDomain);
      else
        Ok = MechanismMatches(St, MailServer.LocalUserPassPrefix.Str() + Secret);
    }
  }
  // Only this local copy is wiped; Rec still holds the password that the caller may need.
  OPENSSL_cleanse(Check.Password.Data, sizeof Check.Password.Data);
  // 4. Login policy.
  if (MailServer.LoginPolicy) {
    if (Ok) {
      bool Failure = false;
      if (CheckLoginPolicy(Rec, false, Failure, St.RemoteIP, St.RealService, false)) {
        St.Blocked = true;
        // The unblock call is one for a right password: it clears the count.
        bool Again = false;
        CheckLoginPolicy(Rec, false, Again, St.RemoteIP, St.RealService, true);
      }
      if (Failure) Ok = false;
      // Counted even when the policy turned the login down just above, because the secret was
      // right. Step 11 of AuthenticateUser then does not report a wrong password for it.
      ++St.Matched;
    } else {
      // The record is kept so that the failure can be reported against this account after all
      // candidates have been tried.
      St.LastFailed = Rec;
      ++St.Failed;
    }
  }
  if (!Ok) return false;
  // 5. A domain bound to addresses accepts name logins only on them.
  if (!St.AddressLogin && !MailServer.DisableDomainIPLogin) {
    const std::string IPs = DomainUnit::GetDomainIP(RecPos);
    if (!TrimS(IPs).empty() && !St.LocalIP.empty() &&
        !CommandUnit::CompareColumnItems(St.LocalIP, IPs, false, false))
      return false;
  }
  // The outputs are written only after all checks have passed, so a rejected candidate leaves
  // nothing behind for the next one.
  Domain = RecDomain;
  User = Rec;
  return true;
}

}  // namespace

// Collects the candidate records for a login name and lets CheckAuthUser decide on each; the first
// accepted one is returned in User, with its domain in Domain. Recurrence marks the outermost
// call: only that one logs, waits after a failure, and tries the primary domain and the cluster.
// The nested calls pass false, so they go no deeper.
bool AuthenticateUser(TAuthenticationType Auth, std::string_view MailBox, std::string_view Pass,
                      std::string_view Hash, TUserSetting& User, std::string& Domain, std::string_view LocalIP,
                      bool NoSleep, bool EmailLogin, bool Recurrence, bool* pLoginBlocked, int32_t RealService,
                      std::string_view RemoteIP) {
  TAuthState St;
  St.Auth = Auth;
  St.Pass = Pass;
  St.Hash = Hash;
  St.LocalIP = LocalIP;
  St.RemoteIP = RemoteIP;
  St.RealService = RealService;
  St.MailBox = MailBox;
  bool Result = false;
  uint32_t Delay = AuthFailureDelayMs;

  // The common exit: it clears User after a refusal, writes the log line of the outermost call and
  // wipes the password copies. Returning without it would skip all three.
  auto Finish = [&]() {
    if (!Result) ZeroUser(User);
    if (Recurrence) LogAuthenticationResult(Result, RemoteIP, User, St.MailBox, RealService, Auth);
    OPENSSL_cleanse(St.Pass.data(), St.Pass.size());
    OPENSSL_cleanse(St.LocalPass.data(), St.LocalPass.size());
    return Result;
  };

  // 1. Internal accounts: existence only.
  if (Auth == gm_Internal_Account) {
    Result = GetLocalAccount(St.MailBox, User, true, &Domain, false);
    return Finish();
  }
  try {
    // 2. Local password.
    const std::string Prefix = MailServer.LocalUserPassPrefix.Str();
    // Something has to follow the prefix; the prefix alone is not a local password. A non-empty
    // LocalPass can therefore serve as the mark for one in the later checks.
    if (St.Pass.size() > Prefix.size() && StartsWith(St.Pass, Prefix)) St.LocalPass = St.Pass.substr(Prefix.size());
    // 3. Super-user (only with a super-user password set).
    if (MailServer.SuperUser && !St.MailBox.empty() && St.MailBox[0] == '|') {
      St.MailBox.erase(0, 1);
      St.Super = true;
      if (MailServer.SuperUserPassword.Empty()) return Finish();
    }
    // A super-user login is treated as an address login, so it is aimed at one account and not at
    // each mailbox that happens to share a name.
    St.AddressLogin = MailServer.Config.EventLog.EmailLogin || EmailLogin || St.Super;
    // 4. Range and clean-up.
    if (pLoginBlocked) *pLoginBlocked = false;
    // First and Last count domains from 1, and the loops subtract 1 for the index. Passes is the
    // number of search rounds: the first covers First to Last, and a second one covers all
    // domains.
    int32_t First = 1, Last = DomainUnit::MailServerDomains(), Passes = 1;
    {
      ShortString Name;
      Name.Clear();
      Name.Assign(St.MailBox);
      SanitizeUserName(Name);
      St.MailBox = Name.Str();
    }
    if (MailServer.Config.EventLog.ConvertAuth) St.MailBox = ConvertAUTH(St.MailBox);
    // 5. The domain the client gave.
    if (St.MailBox.find('@') != std::string::npos || St.AddressLogin) {
      CommandUnit::ExtractAliasDomain(St.MailBox, St.GivenAlias, St.GivenDomain, false);
      St.GivenAlias = Lower(St.GivenAlias);
      // A login by bare name is completed with the domain that ExtractAliasDomain supplied, so the
      // lookup below gets a full address.
      if (St.MailBox.find('@') == std::string::npos) St.MailBox += "@" + St.GivenDomain;
      int32_t ClId = -1;
      bool IsMaster = false;
      // In a cluster, only the master domain may be logged in to directly. The test is skipped in
      // nested calls, because step 12 reaches the other members of the cluster through them.
      if (Recurrence && DomainUnit::DomainIsInCluster(St.GivenDomain, ClId, &IsMaster) && !IsMaster)
        return Finish();
      const int32_t Idx = DomainUnit::GetLocalDomain(St.GivenDomain, true, false);
      // A local domain in a name login is searched first and all domains after it. If the domain
      // is not local, Passes is 0 and the name search is left out, which leaves the address
      // fall-back of step 9 unless step 6 sets a new range.
      if (Idx >= 0) {
        First = Last = Idx + 1;
        Passes = St.AddressLogin ? 1 : 2;
      } else {
        Passes = 0;
      }
    }
    // 6. Domain by local address.
    int32_t IPIdx = -1;
    // A domain bound to the address the client connected to overrides the range chosen so far,
    // even an empty one, and is searched before the others.
    if (!St.AddressLogin && !MailServer.DisableDomainIPLogin && DomainUnit::IsVirtualDomainIP() &&
        DomainUnit::GetLocalIPDomain(LocalIP, IPIdx)) {
      First = Last = IPIdx + 1;
      Passes = 2;
    }
    if (St.AddressLogin) {
      // 7. Address login.
      TUserSetting Cand;
      if (GetLocalAccount(St.MailBox, Cand, true, nullptr, false)) {
        const int32_t Pos = Cand.TrueDomainIndex - 1;
        // The lookup may have followed an alias domain, so the domain given by the client is
        // passed for the comparison, and the domain that holds the account is put into Domain
        // afterwards.
        if (CheckAuthUser(St, Cand, St.GivenDomain, Pos, true, User, Domain)) {
          Domain = DomainUnit::MailServerDomain(Pos);
          Result = true;
        }
      }
    } else {
      // 8. Name login: the account caches, then the account files.
      const auto Start = std::chrono::steady_clock::now();
      const bool CacheOn = !MailServer.DisableAccountCache;
      for (int32_t P = 0; P < Passes && !Result; ++P) {
        // Marks the domains that the list cache has answered in full. Positions start at 1, so the
        // vector needs one entry more than Last, and max guards against a negative count.
        std::vector<char> Held(static_cast<size_t>(std::max(Last, 0)) + 1, 0);
        bool LeftToStore = true;
        if (CacheOn && AccountCache) {
          LeftToStore = false;
          for (int32_t Pos = First; Pos <= Last && !Result; ++Pos) {
            const std::string D = DomainUnit::MailServerDomain(Pos - 1);
            if (D.empty()) continue;
            // A domain the list cache does not hold is left to the simple cache and the files. If
            // it holds all the domains in range, LeftToStore stays false and neither of them is
            // touched.
            TAccountListDomain* Obj = AccountCache->GetDomainObject(Lower(D), false);
            if (!Obj || !Obj->IsCache) {
              LeftToStore = true;
              continue;
            }
            Held[static_cast<size_t>(Pos)] = 1;
            std::vector<TUserSetting> Arr;
            // Several accounts may share a mailbox name, so each one is checked and the password
            // decides which is meant.
            Obj->GetUserNameList(St.MailBox, Arr);
            for (TUserSetting& Cand : Arr)
              if (Cand.Attribute == aaUser && CheckAuthUser(St, Cand, D, Pos - 1, false, User, Domain)) {
                Result = true;
                break;
              }
          }
        }
        if (!Result && LeftToStore && CacheOn && SimpleAccountCache) {
          for (int32_t Pos = First; Pos <= Last && !Result; ++Pos) {
            const std::string D = DomainUnit::MailServerDomain(Pos - 1);
            if (D.empty() || Held[static_cast<size_t>(Pos)]) continue;
            TUserSetting Cand;
            if (SimpleAccountCache->GetAccountByUserName(St.MailBox, Lower(D), Cand) && Cand.Attribute == aaUser &&
                CheckAuthUser(St, Cand, D, Pos - 1, false, User, Domain))
              Result = true;
          }
        }
        for (int32_t Pos = First; Pos <= Last && !Result && LeftToStore && FileModeStore(); ++Pos) {
          const std::string D = DomainUnit::MailServerDomain(Pos - 1);
          if (D.empty() || Held[static_cast<size_t>(Pos)]) continue;
          // Returning false for a wrong password lets the scan go on, since a later record of the
          // same file may carry the same mailbox name.
          ScanAccountFile(D, [&](TUserSetting& U, int32_t) {
            if (U.Attribute != aaUser || Lower(U.MailBox.View()) != St.MailBox) return false;
            // The scan delivers records with the password still enciphered, while CheckAuthUser
            // expects it plain. Deciphering just the records whose name matches keeps a scan of a
            // large file cheap.
            TUserSetting Cand = U;
            CryptPass(Cand.Password, false);
            if (CheckAuthUser(St, Cand, D, Pos - 1, false, User, Domain)) {
              Result = true;
              return true;
            }
            return false;
          });
        }
        // The second round widens the search from the preferred domain to all of them. With a
        // single domain it would only repeat the first round.
        if (!Result && P + 1 < Passes) {
          if (DomainUnit::MailServerDomains() <= 1) break;
          First = 1;
          Last = DomainUnit::MailServerDomains();
        }
      }
      if (FileModeStore() && ErrorLogUnit::PerformanceLogEnabled(1))
        PerformanceLine("AuthenticateUser filesystem " + St.MailBox, Start);
    }
    // 9. Address fall-back.
    if (!Result && !St.AddressLogin && St.MailBox.find('@') != std::string::npos) {
      TUserSetting Cand;
      if (GetLocalAccount(St.MailBox, Cand, true, nullptr, false)) {
        const int32_t Pos = Cand.TrueDomainIndex - 1;
        if (CheckAuthUser(St, Cand, MimeUnit::ExtractDomain(St.MailBox), Pos, true, User, Domain)) {
          Domain = DomainUnit::MailServerDomain(Pos);
          Result = true;
        }
      }
    }
    if (Result) {
      // 10. Activity stamp, or the cached directory password.
      const uint32_t Inactive = static_cast<uint32_t>(User.ValidityReportDays_InactiveFor) >> 16;
      const TAuthMode Mode = User.AuthMode;
      // Accounts with an inactivity limit get their activity file renewed at each login.
      // CheckAccountValidity later reads the age of that file, so without this step an active
      // account would run into its limit.
      if (Inactive > 0) {
        SetLastAccountDate(MailboxRoot(User) + std::string(ActiveFileName), true, nullptr);
      } else if (Auth == gmPASS && !St.Super &&
                 (Mode == amNT || Mode == amAD || Mode == amStandardWideStringMD5 ||
                  Mode == amStandardCaseInsensitive || Mode == amADTemporary || Mode == amDLL) &&
                 User.Password.View() != St.Pass && St.LocalPass.empty()) {
        // The outside service has just accepted this clear-text password, so it is stored in the
        // account. MechanismMatches can then verify challenge logins, which never reveal the
        // password. Super-user logins and local passwords are left out, because what was typed
        // there is not the account's directory password.
        TUserSetting Save = User;
        Save.Password.Assign(St.Pass);
        // For these modes the outside form is needed only once: with the plain password now
        // stored, the account becomes a standard one and later logins are compared directly.
        if (Mode == amStandardWideStringMD5 || Mode == amStandardCaseInsensitive || Mode == amADTemporary) {
          Save.AuthMode = amStandard;
          Save.AuthModeValue.Clear();
        }
        // A negative index would make SaveAccount add a second record for the same account, so it
        // is ruled out before saving.
        int32_t Index = GetAccountIndex(Domain, TrimS(GetMainAlias(Save.Alias.View())));
        // The first flag keeps the password from being sent back to the directory that has just
        // confirmed it. The returned record changes only if the save worked, so it agrees with the
        // store.
        if (Index >= 0 && SaveAccount(Domain, Save, Index, "System/ADCache", true, false)) User = Save;
      }
      if (St.Blocked) {
        bool Failure = false;
        CheckLoginPolicy(User, true, Failure, RemoteIP, RealService, false);
      }
    } else {
      // 11. Login policy on failure.
      if (MailServer.LoginPolicy && St.Matched == 0 && St.Failed == 1) {
        // Reached only if exactly one candidate failed and none matched. With several accounts of
        // the same name, it would be unclear which of them the wrong password was meant for, so no
        // failure is reported.
        bool Failure = true;
        if (CheckLoginPolicy(St.LastFailed, false, Failure, RemoteIP, RealService, false)) {
          if (pLoginBlocked) *pLoginBlocked = true;
          if (!MailServer.LoginPolicyBlock) Delay = AuthBlockedDelayMs;
        }
      }
      // 12. Alias domain and cluster.
      if (St.AddressLogin && Recurrence && !St.GivenDomain.empty()) {
        // The nested calls get a null block flag, because each call clears that flag at its start
        // and would wipe out what step 11 has just set. The alias is tried in the primary domain
        // first and then in the rest of the cluster, until one accepts it.
        const std::string Primary = DomainUnit::GetPrimaryDomain(St.GivenDomain);
        if (!Primary.empty())
          Result = AuthenticateUser(Auth, St.GivenAlias + "@" + Primary, Pass, Hash, User, Domain, LocalIP, NoSleep,
                                    EmailLogin, false, nullptr, RealService, RemoteIP);
        if (!Result) {
          std::vector<int32_t> Cluster;
          DomainUnit::GetRestOfDomainCluster(St.GivenDomain, Cluster);
          for (int32_t Ind : Cluster) {
            const std::string D = DomainUnit::MailServerDomain(Ind);
            if (D.empty()) continue;
            if (AuthenticateUser(Auth, St.GivenAlias + "@" + D, Pass, Hash, User, Domain, LocalIP, NoSleep,
                                 EmailLogin, false, nullptr, RealService, RemoteIP)) {
              Result = true;
              break;
            }
          }
        }
      }
    }
  } catch (const std::exception& E) {
    LogStoreError(E);
    // An error on the way counts as a refusal, even if a candidate had already been accepted.
    Result = false;
  }
  // 13. Result record.
  if (Result) User.TrueDomainIndex = DomainPosition(Domain) + 1;
  // Slows down the guessing of passwords. Nested calls do not wait, so a refused login is delayed
  // once, however many domains were tried.
  if (!Result && Recurrence && !NoSleep) std::this_thread::sleep_for(std::chrono::milliseconds(Delay));
  return Finish();
}

// ==== Saving accounts ===============================================================================

bool ProcessPasswordExpiration(const TUserSetting& User, bool Get, int32_t* pDaysLeft, bool MakeExpired) {
  // The modification time of a marker file in the mailbox records when the password was last
  // changed. With Get the result tells whether the password has expired; without Get the marker is
  // renewed, and MakeExpired backdates it. Only accounts in standard mode take part, as other
  // modes have their password managed elsewhere.
  if (!MailServer.PassExpire || User.AuthMode != amStandard) return false;
  const std::string Root = MailboxRoot(User);
  const std::string Marker = Root + std::string(PassChangeFileName);
  constexpr int32_t ExpiredMark = 0x00210000;  // 1980-01-01 00:00
  if (!Get) {
    RecreateFlagFile(Marker);
    if (MakeExpired) FileUnit::SetFileTime(Marker, ExpiredMark, true);
    return true;
  }
  int32_t FT = FileUnit::GetFileTime(Marker, true);
  const int32_t Days = MailServer.PassExpireDays;
  // Without an expiry period no password runs out by age, but one that was deliberately marked as
  // expired still counts as such.
  if (Days <= 0) return FT == ExpiredMark;
  // An account without a marker gets one at its first check. It is dated from the mailbox folder
  // when that time can be read; otherwise the period starts now.
  if (FT == -1) {
    RecreateFlagFile(Marker);
    const int32_t RootTime = FileUnit::GetFileTime(Root + "*.*", true);
    if (RootTime != -1) FileUnit::SetFileTime(Marker, RootTime, true);
    FT = FileUnit::GetFileTime(Marker, true);
  }
  double When = 0;
  if (FT == -1 || !rtl::FileDateToDateTime(FT, When)) return false;
  const double Day = std::floor(When);
  const double Today = std::floor(rtl::Date());
  // With a change on day 45000 and a period of 30 days, day 45010 gives 20 days left. The password
  // is still valid on day 45030, where 0 are left, and expired from 45031 on, where the number
  // turns negative.
  if (pDaysLeft) *pDaysLeft = static_cast<int32_t>(Day + Days - Today);
  return Day + Days < Today;
}

bool RenameMemberInAllGroups(std::string_view FOldEmail, std::string_view FNewEmail) {
  const bool OldGroup = UserGroupsUnit::IsGroupName(FOldEmail);
  // A group and a plain address are listed as members under different kinds of names, so one
  // cannot be renamed into the other.
  if (OldGroup != UserGroupsUnit::IsGroupName(FNewEmail)) return false;
  // Two membership lists are joined with a line break, so the loop below can read them as one
  // text. A blank line in between is skipped there.
  const std::string All = UserGroupsUnit::GetUserGroups(FOldEmail, false, false) + "\r\n" +
                          UserGroupsUnit::GetUserGroups(FOldEmail, true, false);
  std::string OldM(FOldEmail), NewM(FNewEmail);
  if (OldGroup) {
    OldM = UserGroupsUnit::GetGroupName(FOldEmail);
    NewM = UserGroupsUnit::GetGroupName(FNewEmail);
  }
  bool Result = false;
  size_t Start = 0;
  while (Start < All.size()) {
    size_t End = All.find('\n', Start);
    if (End == std::string::npos) End = All.size();
    // Each line starts with the group's address, followed by ";" and further fields. Trimming also
    // removes the carriage return left at the end of a line.
    const std::string Entry = TrimS(StringUnit::StrIndex(All.substr(Start, End - Start), 0, ';'));
    // Moved on before the checks below, as continue would otherwise read the same line again
    // without end.
    Start = End + 1;
    if (Entry.empty()) continue;
    if (UserGroupsUnit::AddGroupMember(OldM, Entry, false, NewM, {})) Result = true;
  }
  return Result;
}

// Moves all that is stored under the old name: paths in the record, challenge-response entry,
// template file, mailbox folder, archive and group memberships. DestUser has its paths adjusted
// first, because the new folder is worked out from it. An error is logged and ends the remaining
// steps, but the result is true either way.
bool MoveAccountData(std::string_view SourceDomain, std::string_view DestDomain, const TUserSetting& SourceUser,
                     TUserSetting& DestUser) {
  try {
    const std::string OldMain = TrimS(GetMainAlias(SourceUser.Alias.View()));
    const std::string NewMain = TrimS(GetMainAlias(DestUser.Alias.View()));
    const std::string OldAddr = OldMain + "@" + std::string(SourceDomain);
    const std::string NewAddr = NewMain + "@" + std::string(DestDomain);
    // 1. Paths that name the old domain.
    DomainUnit::UpdateAccountDomainPath(DestUser, SourceDomain, DestDomain, true);
    // 2. Challenge-response entry, template file.
    if (DestUser.Attribute == aaUser) {
      SpamChallengeResponse::ChallengeResponseUpdate(OldAddr, NewAddr, false);
    } else if (DestUser.Attribute == aaGroup || DestUser.Attribute == aaResource) {
      const std::string OldT = CommandUnit::GetFilePath(std::string(SourceDomain) + "/" + OldMain + ".template.dat");
      const std::string NewT = CommandUnit::GetFilePath(std::string(DestDomain) + "/" + NewMain + ".template.dat");
      if (FileUnit::FileExistsUTF8(OldT, true)) FileUnit::MoveFileQuick(OldT, NewT, true);
    }
    // 3. The groupware owner is renamed by the groupware service (not
    // reachable from here).
    // 4. Mailbox folder.
    std::string OldFolder = GetAccountFullPath(SourceUser, OldAddr);
    std::string NewFolder = GetAccountFullPath(DestUser, NewAddr);
    // The folder stays where it is when old and new path agree, as for a user whose mailbox path
    // was not changed, or when there is no folder to move.
    if (OldFolder != NewFolder && FileUnit::DirectoryExists(OldFolder, true)) {
      // The trailing slash has to go first, or the search for the last slash would return the
      // folder itself. "/mail/d/new/" becomes "/mail/d/new" and its parent "/mail/d", which must
      // exist before the move.
      std::string Parent = NewFolder;
      while (!Parent.empty() && Parent.back() == '/') Parent.pop_back();
      const size_t Slash = Parent.find_last_of('/');
      if (Slash != std::string::npos) SystemUnit::CheckDir(Parent.substr(0, Slash), true);
      CommandUnit::MoveFileWithUpdate(OldFolder, NewFolder, true, true);
    }
    // 5. Archive.
    if (MailServer.Config.EventLog.AutoArchive) {
      const std::string Archive = WithSlash(CommandUnit::GetServerRootPath(MailServer.Config.EventLog.ArchivePath.Str()));
      const std::string OldA = Archive + GetAccountMailboxPath(OldAddr, false);
      const std::string NewA = Archive + GetAccountMailboxPath(NewAddr, false);
      if (FileUnit::DirectoryExists(OldA, true)) {
        const size_t Slash = NewA.find_last_of('/');
        if (Slash != std::string::npos) SystemUnit::CheckDir(NewA.substr(0, Slash), true);
        FileUnit::MoveFileQuick(OldA, NewA, true);
      }
    }
    // 6. Memberships.
    RenameMemberInAllGroups(OldAddr, NewAddr);
  } catch (const std::exception& E) {
    LogStoreError(E);
  }
  return true;
}

namespace {

/// Writes the record at Index of the domain's account file (appending when
/// Index is -1 or not below the number of records). True when written.
bool WriteAccountRecord(std::string_view DomainStr, const TUserSetting& User, int32_t& Index, bool& New) {
  // Counting the records and writing the new one have to happen under one lock. Two threads adding
  // accounts together would otherwise see the same count, and one record would overwrite the
  // other.
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "AccountUnit_2709");
  bool Result = false;
  const std::string FileName = GetAccountFileName(DomainStr);
  rtl::TFileRec F;
  try {
    if (!OpenAccountFile(F, FileName, rtl::fmOpenReadWrite)) {
      SystemUnit::CheckDir(WithSlash(CommandUnit::ConfigPath) + std::string(DomainStr), true);
      FileUnit::AssignFileUTF8(F, FileName, true);
      FileUnit::RewriteFileUTF8(F, UserSettingSize, true);
      if (rtl::IOResult() != 0) throw rtl::EInOutError("Cannot create " + FileName);
    }
    try {
      const int64_t Count = rtl::FileSize(F);
      if (rtl::IOResult() != 0 || Count < 0) throw rtl::EInOutError("Cannot size " + FileName);
      // A position outside the file appends, so that no gap of empty
      // records is ever written.
      if (New || Index < 0 || Index >= Count) {
        // Both values go back to the caller: Index is where the record ended up, and New makes
        // SaveAccount log an added account. In a file of 5 records, Index 9 is changed to 5.
        New = true;
        Index = static_cast<int32_t>(Count);
      }
      rtl::Seek(F, Index);
      // The password is enciphered and the record scrambled in a copy, so the caller goes on
      // working with the plain one. The password comes first, because DecodeRecord unscrambles the
      // whole record before it deciphers.
      TUserSetting Copy = User;
      if (Copy.Attribute == aaUser) CryptPass(Copy.Password, true);
      CryptData(&Copy, UserSettingSize, 0);
      int64_t Put = 0;
      rtl::BlockWrite(F, &Copy, 1, Put);
      Result = rtl::IOResult() == 0 && Put == 1;
    } catch (...) {
      Result = false;
    }
  } catch (const std::exception& E) {
    LogStoreError(E);
  }
  rtl::CloseFile(F);
  rtl::IOResult();
  return Result;
}

std::string FirstItem(std::string_view S) { return TrimS(GetMainAlias(S)); }

// For "a;b;c" this gives "b;c", and for text without a semicolon it gives an empty string.
// Together with FirstItem it allows the first entry to be replaced and the rest kept.
std::string RestAfterFirst(std::string_view S) {
  const size_t P = S.find(';');
  return P == std::string_view::npos ? std::string() : std::string(S.substr(P + 1));
}

}  // namespace

// Saves one account in three stages: compare it with the stored record and adjust dependent
// fields, write it, then move files, groups and directory entries. A negative Index adds a record.
// User and Index are updated, so the caller sees generated paths and the position of a new file
// record.
bool SaveAccount(std::string_view DomainStrIn, TUserSetting& User, int32_t& Index, std::string_view Who,
                 bool DoNotUpdateADPasswd, bool FailIfAdNotUpdated) {
  const std::string DomainStr = Lower(DomainStrIn);
  // 1. An alias list is required.
  if (TrimS(User.Alias.View()).empty()) {
    CommandUnit::MaintenanceErrorLog("Error saving account: User alias is empty");
    return false;
  }
  // 2. Default mailbox path.
  auto DefaultPath = [&]() {
    // The field for the path holds at most 127 characters, so a longer one is cut to that length.
    std::string P = CommandUnit::CreateMailboxPath(DomainStr, User.Alias.View(), DomainUnit::CheckDomainPath(DomainStr));
    if (P.size() > 127) P.resize(127);
    return P;
  };
  if (User.Attribute == aaUser && User.MailBoxPath.Empty()) User.MailBoxPath.Assign(DefaultPath());
  // 3. The stored record.
  bool New = Index < 0;
  TUserSetting Old;
  ZeroUser(Old);
  // The stored record is what the later steps compare against. For a new account it stays zeroed,
  // and the comparisons below are guarded by New, so an empty old alias is not taken for a rename.
  if (!New) {
    const int32_t Count = GetAccount(DomainStr, Old, Index);
    if (Index >= Count) New = true;
  }
  const std::string OldMain = FirstItem(Old.Alias.View());
  const std::string NewMain = FirstItem(User.Alias.View());
  // Case is ignored, so changing only the spelling of the main alias from "Joe" to "joe" does not
  // move any data.
  const bool MainChanged = !New && Lower(OldMain) != Lower(NewMain);
  const bool PasswordChanged = !New && Old.Attribute == aaUser && Old.Password.View() != User.Password.View();
  bool LayoutChanged = false, MoveMemberFile = false, MoveOrganizers = false;
  // 4. By kind.
  if (!New) {
    if (User.Attribute == aaUser) {
      // Only the step between POP3-only and the other types changes how the mailbox is laid out.
      // Switching between two types that both include IMAP needs no conversion.
      LayoutChanged = (Old.AccountType == atPOP3) != (User.AccountType == atPOP3);
      if (MainChanged) {
        CommandUnit::RememberAccountRename(OldMain, NewMain, DomainStr);
        // The path follows the new name only if the caller left it unchanged; a path that was
        // edited in the same save is respected.
        if (User.MailBoxPath.View() == Old.MailBoxPath.View()) User.MailBoxPath.Assign(DefaultPath());
      }
      // The directory is changed before the record is written, so with FailIfAdNotUpdated a
      // refusal there can stop the save while the old password is still the stored one. Without
      // that flag the refusal is only logged.
      if (PasswordChanged && !DoNotUpdateADPasswd && !MailServer.LDAPPassChangeDisable && User.AuthMode == amAD) {
        if (!LDAPSyncUnit::ADChangeUserPassword(DomainStr, NewMain + "@" + DomainStr, User.Password.View())) {
          CommandUnit::MaintenanceErrorLog(
              "Warning saving account: Can not change user password in AD, password reseted");
          if (FailIfAdNotUpdated) return false;
        }
      }
    } else if (User.Attribute == aaMailingList || User.Attribute == aaGroup) {
      // The member file is renamed along with the list, but only if the caller kept the old file
      // name and neither version of the account takes its members from ODBC.
      if (Old.SendAllLists != alODBC && User.SendAllLists != alODBC && MainChanged &&
          FirstItem(Old.MailingListFile.View()) == FirstItem(User.MailingListFile.View())) {
        // Only the first entry is replaced. If list "old" in domain "d" becomes "new",
        // "d/old.txt;x" turns into "d/new.txt;x" unless the cluster gives another domain.
        std::string F = GetAccountMailboxPath(NewMain + "@" + DomainStr, false) + ".txt";
        const std::string Rest = RestAfterFirst(User.MailingListFile.View());
        if (User.MailingListFile.View().find(';') != std::string_view::npos) F += ";" + Rest;
        User.MailingListFile.Assign(F);
        // The file itself is moved only after the record has been written. If the write fails, the
        // stored record still points to a file that exists.
        MoveMemberFile = true;
      }
    } else if (User.Attribute == aaResource) {
      if (MainChanged && Old.ResourceOrganizersFile.View() == User.ResourceOrganizersFile.View()) {
        User.ResourceOrganizersFile.Assign(DomainStr + "/" + NewMain + ".txt");
        MoveOrganizers = true;
      }
    }
  }
  // 5. Change kind and journal alias.
  using namespace AccountNotificationUnit;
  TAccountChangeType Change = accPropertyChanged;
  // The journal names the account as its readers know it so far: the old main alias for a change,
  // and the new one for an added account.
  std::string JournalAlias = OldMain;
  if (New) {
    Change = accAdded;
    JournalAlias = NewMain;
    User.TrueDomainIndex = DomainPosition(DomainStr) + 1;
  } else if (MainChanged) {
    Change = accPrimaryAliasChanged;
  } else if (Lower(Old.Alias.View()) != Lower(User.Alias.View())) {
    Change = accAliasChanged;
  }
  // 6. Write.
  bool Result = false;
  if (FileModeStore()) {
    Result = WriteAccountRecord(DomainStr, User, Index, New);
    if (!Result) CommandUnit::MaintenanceErrorLog("Error saving account: Can not write user " + User.Alias.Str() + " into file");
  } else if (DBModeStore()) {
    if (CommandUnit::DBInit(false) && DBUnit::DBSaveUsers) {
      try {
        TDBLockGuard Lock;
        Result = DBUnit::DBSaveUsers(DomainStr, User, Index);
      } catch (const std::exception& E) {
        LogStoreError(E);
      }
    }
    if (!Result)
      CommandUnit::MaintenanceErrorLog("Error saving account: Can not save user " + User.Alias.Str() + " into database");
  }
  // A failed write stops here, before folders, files and groups are moved to a name that the store
  // does not contain.
  if (!Result) return false;
  // 7. Journal and log.
  TAccountNotification::AccountChanged(DomainStr, JournalAlias, Change);
  CommandUnit::MaintenanceLog(Who, {}, MimeUnit::ValidateEmail(NewMain + "@" + DomainStr, true), New, ltSummary);
  try {
    // 8. A new main alias moves the account's data.
    if (MainChanged) {
      MoveAccountData(DomainStr, DomainStr, Old, User);
      RSSUnit::UserDomainAction(OldMain + "@" + DomainStr, NewMain + "@" + DomainStr, RSSUnit::rssRenameUser);
      LDAPSyncUnit::TADDomain AD;
      // The rename is sent through the control pipe only for a domain that has a directory
      // configured, as other domains have no entry in that cache.
      if (LDAPSyncUnit::ADFindDomain(DomainStr, AD) >= 0) {
        std::string Answer;
        PipeUnit::PipeControlData(Answer, "ldaprenameuserincache", OldMain + "@" + DomainStr, NewMain + "@" + DomainStr);
      }
    }
    // 9. By kind, after the write.
    if (User.Attribute == aaUser) {
      const std::string Root = MailboxRoot(User);
      // The welcome message goes to newly added accounts only, and not to those with the
      // RemoteAddress property set.
      if (MailServer.Config.System.UseWelcome && New && !User.Properties.RemoteAddress)
        SMTPUnit::SaveWelcome(WithSlash(CommandUnit::ConfigPath) + "messages.dat", DomainStr, User);
      const TResponder Respond = User.Properties.Respond;
      if (Respond == rNone || Respond == rAll) FileUnit::DeleteFileUTF8(Root + std::string(RespondFileName), true);
      const uint32_t Inactive = static_cast<uint32_t>(User.ValidityReportDays_InactiveFor) >> 16;
      // An account that has just received an inactivity limit gets its activity file here, so its
      // time starts with this save. An existing file is kept, or each save would count as a login.
      if (Inactive > 0 && !FileUnit::FileExistsUTF8(Root + std::string(ActiveFileName), true))
        SetLastAccountDate(Root + std::string(ActiveFileName), true, nullptr);
      // The last argument tells the converter what the mailbox looked like before: true when the
      // stored type included IMAP.
      if (LayoutChanged) UpdateMailbox(User, Old.AccountType != atPOP3);
      // Renews the marker file, so the expiry period starts again with the new password.
      if (PasswordChanged && MailServer.PassExpire) ProcessPasswordExpiration(User, false);
    } else if (User.Attribute == aaMailingList || User.Attribute == aaGroup) {
      if (MoveMemberFile) {
        // An empty result means that the name does not give a usable path, and the move is skipped
        // then. The record already holds the new name by this time.
        const std::string From = CommandUnit::GetContainedFilePath(FirstItem(Old.MailingListFile.View()));
        const std::string To = CommandUnit::GetContainedFilePath(FirstItem(User.MailingListFile.View()));
        if (!From.empty() && !To.empty() && FileUnit::FileExistsUTF8(From, true)) {
          const size_t Slash = To.find_last_of('/');
          if (Slash != std::string::npos) SystemUnit::CheckDir(To.substr(0, Slash), true);
          FileUnit::MoveFileQuick(From, To, true);
        }
      }
      // For groups and resources the final result is that of the groupware update, so false can be
      // returned although the record has already been stored.
      if (User.Attribute == aaGroup)
        Result = UpdateGroupGroupware(DomainStr, User, false, (Old.GroupwareFlags & 1) != 0, false);
    } else if (User.Attribute == aaResource) {
      if (MoveOrganizers) {
        const std::string From = CommandUnit::GetContainedFilePath(Old.ResourceOrganizersFile.Str());
        const std::string To = CommandUnit::GetContainedFilePath(User.ResourceOrganizersFile.Str());
        if (!From.empty() && !To.empty() && FileUnit::FileExistsUTF8(From, true))
          FileUnit::MoveFileQuick(From, To, true);
      }
      Result = UpdateGroupGroupware(DomainStr, User, false, false, New);
    }
    // 10. LDAP mirror.
    if (MailServer.LDAPShared) {
      // The old record is passed along so that the directory entry can be found under its former
      // name. A new account has none, so the same record serves as both.
      if (New)
        LDAPSyncUnit::LDAPSyncAccount(User, User, DomainStr, LDAPSyncUnit::lstAdd);
      else if (Old.Attribute == aaUser && User.Attribute != aaUser)
        // The user account is gone (its record now holds another kind):
        // so is its entry, which could otherwise still be used there.
        LDAPSyncUnit::LDAPSyncAccount(Old, User, DomainStr, LDAPSyncUnit::lstDelete);
      else
        LDAPSyncUnit::LDAPSyncAccount(Old, User, DomainStr, LDAPSyncUnit::lstModify);
    }
    // 11. Groupware counterparts of the account's groups.
    if ((New || MainChanged || MailServer.LDAPShared) && MailServer.GroupwareState != 1) {
      // The groups are looked up under the new address, which works after a rename because
      // MoveAccountData has already changed the memberships. This step therefore has to stay
      // behind step 8.
      const std::string Groups = UserGroupsUnit::GetUserGroups(NewMain + "@" + DomainStr, false, false);
      size_t Start = 0;
      while (Start < Groups.size()) {
        size_t End = Groups.find('\n', Start);
        if (End == std::string::npos) End = Groups.size();
        // Each line is the group's address, ";" and the member's rights.
        const std::string G = TrimS(StringUnit::StrIndex(Groups.substr(Start, End - Start), 0, ';'));
        Start = End + 1;
        if (G.empty()) continue;
        TUserSetting GroupRec;
        std::string GroupDomain;
        // A group may live in another domain than its member, so the update uses the domain in
        // which the group was found.
        if (GetLocalAccount(UserGroupsUnit::GetGroupName(G), GroupRec, true, &GroupDomain, false))
          UpdateGroupGroupware(GroupDomain, GroupRec, false, false, false);
      }
    }
  } catch (const std::exception& E) {
    LogStoreError(E);
  }
  return Result;
}

// Runs the folder conversion twice, with a different third argument. The second run starts only if
// the first succeeded, and it alone is not decisive: its result is not passed on.
bool UpdateMailbox(const TUserSetting& User, bool OriginalIMAP) {
  if (!SMTPUnit::MailboxConvertFolderMessages(User.MailBoxPath.View(), OriginalIMAP, true, true)) return false;
  SMTPUnit::MailboxConvertFolderMessages(User.MailBoxPath.View(), OriginalIMAP, false, true);
  return true;
}

bool SaveAccountEmail(std::string_view Email, TUserSetting& User, std::string_view Who) {
  std::string Alias, Domain;
  CommandUnit::ExtractAliasDomain(Email, Alias, Domain, false);
  // An address that is not found gives -1, and SaveAccount then adds the record, so this call can
  // create an account as well as update one.
  int32_t Index = GetAccountIndex(Domain, Alias);
  return SaveAccount(Domain, User, Index, Who, false, false);
}

}  // namespace AccountUnit
