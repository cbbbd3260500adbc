// DNSQueryUnit: the hosts file, the result cache and the failure back-off.

#include "core/DNSQueryUnit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/ObjectCollection.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Ticks.h"

namespace DNSQueryUnit {

// Answers look-ups from local data where it can and limits the cost of dead servers. A look-up
// tries the hosts items, then the result cache, then the network, and a network answer is stored
// for the next caller. Hosts lines and cached answers are both kept as whole response messages and
// replayed through `ProcessResponse`, so one parser fills the arrays. The settings share one cache
// object among clients: hosts items sit under a reader/writer lock, cached results under a
// critical section, and the failure run in two process-wide atomics.
std::string HostsFileName = "/etc/hosts";

namespace {

// The clock counts days, so TTLs are multiplied by this and time differences divided by it to get
// seconds.
constexpr double SecondsToDays = 1.0 / 86400.0;
/// Lifetime of a cached answer that has no records.
constexpr uint32_t EmptyAnswerTTL = 60;
/// TTL of the answers made from the hosts file.
constexpr uint32_t HostsTTL = 60;
/// A failure run longer than this starts skipping network look-ups ...
constexpr double BackOffStartSeconds = 15;
/// ... until this long after its first failure.
constexpr double BackOffEndSeconds = 25;

// Time of the first failure of the current run; 0 means that no run is open.
std::atomic<double> FTimeOutStamp{0};
std::atomic<bool> FTimeOutSkip{false};

/// Hosts files larger than this are read only up to it.
constexpr size_t MaxHostsFileSize = 64 * 1024 * 1024;

/// Holds a critical section for its lifetime.
struct TLock {
  // Leaves the section on early returns and exceptions too. Copying is deleted because a second
  // destructor would leave the section twice.
  explicit TLock(rtl::TCriticalSection& S) : FSection(S) { FSection.Enter(); }
  ~TLock() { FSection.Leave(); }
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;
  rtl::TCriticalSection& FSection;
};

// A missing or empty file gives an empty string, so the caller goes on with its built-in line
// alone.
std::string ReadHostsFile() {
  std::ifstream F(HostsFileName, std::ios::binary);
  if (!F) return {};
  F.seekg(0, std::ios::end);
  const std::streamoff Size = F.tellg();
  F.seekg(0, std::ios::beg);
  if (Size <= 0) return {};
  std::string Data;
  Data.resize(std::min<size_t>(static_cast<size_t>(Size), MaxHostsFileSize));
  F.read(Data.data(), static_cast<std::streamsize>(Data.size()));
  // Cuts the buffer to the bytes really read, or a short read would leave zero bytes at the end.
  Data.resize(static_cast<size_t>(F.gcount()));
  return Data;
}

}  // namespace

// ---- Back-off ----------------------------------------------------------------------

void ProcessTimeOut(bool Reset) {
  // With a first failure at second 0, a failure at second 16 turns skipping on. A look-up at
  // second 26 is still refused, but its own call here clears both values, so the one after it
  // reaches the network. Refused look-ups must therefore report here as well, since no timer ends
  // the skipping.
  if (Reset) {
    FTimeOutStamp.store(0);
    FTimeOutSkip.store(false);
    return;
  }
  const double Now = DNSNow();
  double Stamp = FTimeOutStamp.load();
  if (Stamp == 0) {
    FTimeOutStamp.store(Now);
    Stamp = Now;
  }
  const double Elapsed = (Now - Stamp) / SecondsToDays;
  if (Elapsed > BackOffStartSeconds) {
    if (Elapsed > BackOffEndSeconds) {
      FTimeOutSkip.store(false);
      FTimeOutStamp.store(0);
    } else {
      FTimeOutSkip.store(true);
    }
  }
}

bool CheckTimeOut() { return !FTimeOutSkip.load(); }

namespace {
// Built on first use, so code running during static initialisation can lock it already.
rtl::TCriticalSection& FCriticalSections() {
  static rtl::TCriticalSection Section;
  return Section;
}
}  // namespace

// Takes the same section that guards `LoadHosts`, so a holder keeps other threads from reading the
// hosts file.
void DNSCacheThreadLock() { FCriticalSections().Enter(); }
void DNSCacheThreadUnlock() { FCriticalSections().Leave(); }
int Startup() { return SocketsUnit::Startup(); }
int Cleanup() { return 0; }

// ---- Settings ----------------------------------------------------------------------

TDNSQueryProperties::~TDNSQueryProperties() { delete CacheObject; }

void TDNSQueryProperties::Clear() {
  if (CacheObject) CacheObject->Clear();
}

// ---- Cache items --------------------------------------------------------------------

void TDNSQueryCacheItem::Assign(const TDNSQueryCacheItem& Source) {
  Query = Source.Query;
  QueryType = Source.QueryType;
  TTL = Source.TTL;
  TimeStamp = Source.TimeStamp;
  Response = Source.Response;
}

std::unique_ptr<TDNSQueryCacheItem> TDNSQueryCacheItem::Duplicate() const {
  auto Copy = std::make_unique<TDNSQueryCacheItem>();
  Copy->Assign(*this);
  return Copy;
}

// The comparison is strict: an item with TTL 0 is still live at the exact moment of its time
// stamp.
bool TDNSQueryCacheItem::IsExpired(double FNow) const {
  if (FNow == 0) FNow = DNSNow();
  return TimeStamp + TTL < FNow;
}

// The empty name is the mark `IsValid` tests; the object itself stays allocated until the list
// that owns it is swept.
void TDNSQueryCacheItem::Invalidate() {
  Query.clear();
  Response.clear();
}

// ---- Result cache -------------------------------------------------------------------

TDNSCleverCache::TDNSCleverCache()
    : ResponseHash(std::make_unique<ObjectCollection::THashObjectCollection>()),
      AllList(std::make_unique<ObjectCollection::TObjectCollection>()) {}

TDNSCleverCache::~TDNSCleverCache() { AllList->ClearAndFree(); }

// Type 1 and "Example.COM" give "1;example.com". The separator keeps type 1 with "2x" apart from
// type 12 with "x".
std::string TDNSCleverCache::GetKey(int32_t QueryType, std::string_view Query) {
  return std::to_string(QueryType) + ";" + rtl::LowerCase(Query);
}

// Hands out a copy because another thread may free the entry once the lock is released. An expired
// entry is only ignored here; it keeps its place until replaced, pushed out or cleared.
std::unique_ptr<TDNSQueryCacheItem> TDNSCleverCache::GetItem(int32_t QueryType, std::string_view Query) {
  TLock Guard(CS);
  auto* Item = static_cast<TDNSQueryCacheItem*>(ResponseHash->Get(GetKey(QueryType, Query)));
  if (!Item || !Item->IsValid() || Item->IsExpired(0)) return nullptr;
  return Item->Duplicate();
}

void TDNSCleverCache::SetItem(std::unique_ptr<TDNSQueryCacheItem> NewItem) {
  if (!NewItem || !NewItem->IsValid()) return;
  TLock Guard(CS);
  const std::string Key = GetKey(NewItem->QueryType, NewItem->Query);
  // Replacing leaves the number of live entries unchanged, so nothing is pushed out. The old
  // object is only marked, which saves searching `AllList` for it.
  if (auto* Old = static_cast<TDNSQueryCacheItem*>(ResponseHash->Get(Key))) {
    Old->Invalidate();  // stays in AllList until the next clean-up
    ResponseHash->Delete(Key);
  } else if (ResponseHash->Count() >= std::max(1, Max_DNS_Query_Cache.load())) {
    DeleteOldest();
  }
  TDNSQueryCacheItem* Item = NewItem.release();
  AllList->Add(Item);
  ResponseHash->Add(Key, Item);
  // Bounds the marked objects left by replacements: with 128 live entries the sweep runs once the
  // list holds more than 356.
  if (AllList->Count() > 2 * ResponseHash->Count() + 100) DoHouseKeeping();
}

// New items are appended, so index 0 is the oldest. Marked items met on the way are freed without
// counting, as they have already left the hash.
bool TDNSCleverCache::DeleteOldest() {
  while (AllList->Count() > 0) {
    auto* Item = static_cast<TDNSQueryCacheItem*>(AllList->GetObject(0));
    AllList->DeleteIndex(0);
    const bool Valid = Item->IsValid();
    // Must come before the delete, because the key is built from the item's own name and the hash
    // would otherwise keep a dangling pointer.
    if (Valid) ResponseHash->Delete(GetKey(Item->QueryType, Item->Query));
    delete Item;
    if (Valid) return true;
  }
  return false;
}

void TDNSCleverCache::DoHouseKeeping() {
  auto Fresh = std::make_unique<ObjectCollection::TObjectCollection>();
  // The sweep starts only when under half the items are live, so this is enough room: 357 items
  // give 179 slots for 128 live ones. Copying in order keeps the oldest at index 0.
  Fresh->SetCapacity(AllList->Count() / 2 + 1);
  for (int I = 0; I < AllList->Count(); ++I) {
    auto* Item = static_cast<TDNSQueryCacheItem*>(AllList->GetObject(I));
    if (Item->IsValid())
      Fresh->Add(Item);
    else
      delete Item;
  }
  AllList = std::move(Fresh);
}

void TDNSCleverCache::Clear() {
  TLock Guard(CS);
  // The hash only borrows its pointers, so it is emptied before the owning list frees the objects.
  ResponseHash->Clear();
  AllList->ClearAndFree();
}

int32_t TDNSCleverCache::Count() {
  TLock Guard(CS);
  return ResponseHash->Count();
}

// ---- Hosts file and cache object ---------------------------------------------------------

TDNSQueryCacheObject::TDNSQueryCacheObject() : FCache(std::make_unique<TDNSCleverCache>()) {}
TDNSQueryCacheObject::~TDNSQueryCacheObject() = default;

void TDNSQueryCacheObject::Clear() {
  FCache->Clear();
  std::unique_lock Guard(FHostsLock);
  FHosts.clear();
  FHostsIndex.clear();
  // Reset under the same exclusive hold as the items, so a reader that sees the flag set also
  // finds the items loaded.
  FHostsLoaded.store(false);
}

// The separator stays at the front of S, so callers trim before asking for the next token.
void TDNSQueryCacheObject::GetStringPair(std::string& S, std::string& Item) {
  const auto It = std::find_if(S.begin(), S.end(), [](char C) { return static_cast<uint8_t>(C) < 33; });
  if (It == S.end()) {
    Item.clear();
    return;
  }
  Item.assign(S.begin(), It);
  S.erase(S.begin(), It);
}

bool TDNSQueryCacheObject::GetHostsItem(const std::string& Name, TDnsQuery& DNSQuery) {
  auto Find = [&]() {
    const auto It = FHostsIndex.find(Name);
    if (It == FHostsIndex.end()) return false;
    DNSQuery.SetResponseBuffer(FHosts[It->second]->Response);
    // The id is ignored because hosts messages are built with id 0, not that of a query sent.
    return DNSQuery.ProcessResponse(true);
  };
  {
    std::shared_lock Guard(FHostsLock);
    if (FHostsLoaded.load()) return Find();
  }
  // Loaded and searched under one hold, so that a `Clear` in between
  // cannot empty the items.
  std::unique_lock Guard(FHostsLock);
  // Tested again because another thread may have loaded the file between the shared and the
  // exclusive hold.
  if (!FHostsLoaded.load()) {
    {
      TLock Module(FCriticalSections());
      LoadHosts(DNSQuery);
    }
    FHostsLoaded.store(true);
  }
  return Find();
}

void TDNSQueryCacheObject::LoadHosts(TDnsQuery& DNSQuery) {
  FHosts.clear();
  FHostsIndex.clear();
  std::string Data = ReadHostsFile();
  // The line break is needed when the file does not end in one. Coming last, this entry yields to
  // a localhost line in the file.
  Data += "\n127.0.0.1 localhost";
  std::istringstream Lines(Data);
  std::string Line;
  while (std::getline(Lines, Line)) {
    const size_t Hash = Line.find('#');
    if (Hash != std::string::npos) Line.erase(Hash);
    std::string S = rtl::Trim(Line);
    std::string Address;
    GetStringPair(S, Address);
    // Also skips a line holding an address and no name, since without a separator no token is
    // split off.
    if (Address.empty()) continue;
    const in_addr_t A = ::inet_addr(Address.c_str());
    // IPv6 lines such as "::1 localhost" end here, so the hosts items are IPv4 only.
    if (A == INADDR_NONE) continue;
    // `inet_addr` returns network byte order, so the four bytes in memory are already the data of
    // an A record.
    const std::string AddrBytes(reinterpret_cast<const char*>(&A), 4);
    while (true) {
      S = rtl::Trim(S);
      if (S.empty()) break;
      std::string Name;
      GetStringPair(S, Name);
      if (Name.empty()) {  // the last name
        Name = S;
        S.clear();
      }
      auto Item = std::make_unique<TDNSQueryCacheItem>();
      Item->Query = Name;
      Item->QueryType = DNS_TYPE_A;
      std::string Header = DNSQuery.BuildRequestHeader(0, 0, true, 1, 1, 0, 0);
      // Byte 2 is the high byte of the flags; `ProcessResponse` refuses a message without the
      // response bit.
      Header[2] = static_cast<char>(static_cast<uint8_t>(Header[2]) | 0x80);  // a response
      Item->Response = Header + DNSQuery.BuildQuestionSection(Name, DNS_TYPE_A, 1) +
                       DNSQuery.BuildAnswer(Name, DNS_TYPE_A, 1, HostsTTL, AddrBytes);
      // The size before the push is the index of the item about to be added. Later duplicates stay
      // in `FHosts` but are never found.
      FHostsIndex.emplace(Name, FHosts.size());  // the first line naming a host wins
      FHosts.push_back(std::move(Item));
    }
  }
}

// ---- The client with cache -------------------------------------------------------------

TDNSQueryCache::TDNSQueryCache(TDNSQueryCacheObject* CacheObj, bool UseCache)
    : FCacheObject(UseCache ? CacheObj : nullptr) {}

bool TDNSQueryCache::DNSLookup(const std::string& Value, int32_t QType, bool SkipPerfLog) {
  try {
    const bool PerfOn = ErrorLogUnit::PerformanceLogEnabled(0);
    const uint64_t StartTick = PerfOn ? rtl::GetTickCount64() : 0;
    if (!SkipPerfLog && PerfOn) InitPerformanceMeassure("initial cache");
    const bool Result = LookupCacheItem(Value, QType);
    if (!SkipPerfLog && PerfOn) {
      const int64_t Duration = static_cast<int64_t>(rtl::GetTickCount64() - StartTick);
      if (ErrorLogUnit::ShouldLogPerformance(Duration)) {
        const std::string Report = GetPerformanceReport();
        ErrorLogUnit::PerformanceLogging(
            Duration, "DNS - " + Value + "(" + TypeToString(QType) + ") [" + Report + "]", false);
      }
    }
    return Result;
  } catch (...) {
    return false;
  }
}

bool TDNSQueryCache::LookupCacheItem(const std::string& Item, int32_t QType) {
  PerfStart("cache_processing");
  // A hosts answer returns before the back-off code, so it neither ends nor prolongs a failure
  // run.
  if (QType == DNS_TYPE_A && Properties && Properties->CacheObject &&
      Properties->CacheObject->GetHostsItem(Item, *this))
    return true;
  if (Properties && Properties->UseCache) FCacheObject = Properties->CacheObject;
  bool Result = FCacheObject && CacheItem(Item, QType, true);
  if (!Result) {
    if (CheckTimeOut()) {
      // The qualified call avoids virtual dispatch, which would come back to this class and
      // recurse. The log is skipped because the outer `DNSLookup` writes it.
      Result = TDnsQuery::DNSLookup(Item, QType, true);
      if (Result && FCacheObject) CacheItem(Item, QType, false);
    }
    if (!Result) ProcessTimeOut(false);
  }
  // Reached by cache hits as well as network answers, so either ends the run.
  if (Result) ProcessTimeOut(true);
  return Result;
}

bool TDNSQueryCache::CacheItem(const std::string& Query, int32_t QueryType, bool FGet) {
  if (!FCacheObject) return false;
  if (FGet) {
    PerfStart("FCache getItem");
    const std::unique_ptr<TDNSQueryCacheItem> Found = FCacheObject->Cache().GetItem(QueryType, Query);
    return Found && GetItems(*Found, DNSNow());
  }
  PerfStart("FCache SetItem");
  auto Item = std::make_unique<TDNSQueryCacheItem>();
  // Reads the response fields as the last look-up left them, so it must run before another
  // response is loaded.
  SetItems(*Item, Query, DNSNow(), QueryType);
  FCacheObject->Cache().SetItem(std::move(Item));
  return true;
}

void TDNSQueryCache::SetItems(TDNSQueryCacheItem& FItem, const std::string& Query, double FNow,
                              int32_t QueryType) {
  FItem.Query = Query;
  FItem.QueryType = QueryType;
  FItem.TimeStamp = FNow;
  // The first record's TTL decides for the whole message; 300 seconds are stored as about 0.00347
  // days. A negative value counts as 0.
  const uint32_t Seconds = FResponseANCount > 0 ? static_cast<uint32_t>(std::max(0, GetAnswerTTL(0))) : EmptyAnswerTTL;
  FItem.TTL = Seconds * SecondsToDays;
  FItem.Response = FResponseBufStr;
}

bool TDNSQueryCache::GetItems(const TDNSQueryCacheItem& FItem, double FNow) {
  try {
    FResponseBufStr = FItem.Response;
    if (!ProcessResponse(true)) return false;
    if (FNow != 0) {
      // The small addend makes up for rounding in day fractions, where 10 seconds may come out
      // just below 10. With 12.7 seconds gone, a TTL of 300 becomes 288.
      const double Elapsed = std::trunc((FNow - FItem.TimeStamp) * 86400.0 + 1e-6);
      // Capped before the cast, as converting a double out of range is undefined. A clock set back
      // lowers nothing.
      const int64_t Lower = Elapsed > 0 ? static_cast<int64_t>(std::min(Elapsed, 2147483647.0)) : 0;
      // Only the parsed array is lowered; `FResponseBufStr` keeps the TTLs as received.
      for (int32_t& TTL : FAnswerTTLArray) TTL = static_cast<int32_t>(std::max<int64_t>(0, TTL - Lower));
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace DNSQueryUnit
