#pragma once
// DNSQueryUnit: the server's own stub resolver and its cache.
//
// `TDnsQuery` builds a query for one name and type, sends it to the
// configured DNS servers over UDP (over TCP after a truncated answer) and
// parses the answer section into typed arrays. `TDNSQueryCache`, the client
// the rest of the server uses, answers A queries from the hosts file first,
// then from a process-wide result cache, and only then asks the servers;
// a process-wide back-off stops network look-ups for a while when they keep
// failing. Cached and hosts answers are whole response messages, parsed
// again on use, so callers see the same arrays whatever answered.
//
// The back-off: when failed look-ups (no server gave a usable answer) keep
// coming for more than 15 seconds, cache misses fail at once, without
// network traffic, until 25 seconds after the first failure of the run;
// the next failure then starts a new run. Any successful look-up ends a
// run. Hosts and cache answers are given all the time.
//
// Answers from the network are taken only from the server asked (the UDP
// socket is connected to it, so the system drops datagrams of any other
// sender) and only when they carry the query's id and repeat its question
// (name, type and class). A datagram that fails these tests is dropped and
// the right answer still awaited until the time-out of the attempt. Every
// length and name
// read from a message is checked against what remains of it; compression
// pointers must point backwards, so a pointer loop cannot occur.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/IPv6Unit.h"
#include "core/SocketsUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"

namespace ErrorLogUnit {
class TPerformenceAnalyzer;
}
namespace ObjectCollection {
class TObjectCollection;
class THashObjectCollection;
}  // namespace ObjectCollection

namespace DNSQueryUnit {

// ---- Limits and record types --------------------------------------------------------

/// Server entries of `TDNSQueryProperties`.
inline constexpr int MaxDNSServers = 16;
/// Longest server text used (longer ones are cut).
inline constexpr size_t MaxServerTextLength = 255;
/// Most entries of the A, AAAA and MX arrays of one response.
inline constexpr int MaxAddressRecords = 51;
/// Most entries of the host name array (PTR, TXT and other types together).
inline constexpr int MaxHostnameRecords = 11;
/// Longest decoded name; the rest of a longer name is not read.
inline constexpr size_t MaxDNSNameLength = 1024;
/// Largest DNS message (the 16-bit length of the TCP frame).
inline constexpr size_t MaxDNSMessageSize = 65535;
/// Size of the message header.
inline constexpr size_t DNSHeaderSize = 12;
/// What a decoder returns when the record runs past the end of the message.
inline constexpr size_t DNSDecodeError = static_cast<size_t>(-1);

inline constexpr int32_t DNS_TYPE_A = 1;
inline constexpr int32_t DNS_TYPE_NS = 2;
inline constexpr int32_t DNS_TYPE_CNAME = 5;
inline constexpr int32_t DNS_TYPE_SOA = 6;
inline constexpr int32_t DNS_TYPE_PTR = 12;
inline constexpr int32_t DNS_TYPE_MX = 15;
inline constexpr int32_t DNS_TYPE_TXT = 16;
inline constexpr int32_t DNS_TYPE_AAAA = 28;
inline constexpr int32_t DNS_TYPE_SRV = 33;
inline constexpr int32_t DNS_TYPE_NAPTR = 35;
inline constexpr int32_t DNS_TYPE_ALL = 255;

/// The 12-byte message header (big-endian on the wire).
struct TDnsRequestHeader {
  uint16_t ID;
  uint16_t Flags;
  uint16_t QDCount;
  uint16_t ANCount;
  uint16_t NSCount;
  uint16_t ARCount;
};
static_assert(sizeof(TDnsRequestHeader) == 12);

// ---- Module hooks ---------------------------------------------------------------------

/// A log hook: one zero-terminated line; answers whether it took it.
using TLoggingProc = bool (*)(const char*);
/// Receives a line per look-up and the communication errors; none by default.
inline std::atomic<TLoggingProc> LoggingProc{nullptr};

/// The clock of the cache and the back-off (date-time, days); none means
/// `rtl::Now`. Tests put their own clock here.
using TNowProc = double (*)();
inline std::atomic<TNowProc> NowProc{nullptr};
/// The current time of the cache and back-off.
double DNSNow();

/// Hands msg to `LoggingProc`; its answer, false without one.
bool DNSLog(std::string_view msg);
/// "A", "NS", "CNAME", "SOA", "PTR", "MX", "TXT", "AAAA", "SRV", "NAPTR",
/// "ALL" for 1, 2, 5, 6, 12, 15, 16, 28, 33, 35, 255; empty for any other.
std::string TypeToString(int32_t Type_);

/// Path of the hosts file (set before the first A look-up, or call
/// `TDNSQueryCacheObject::Clear` after changing it).
extern std::string HostsFileName;
/// Entries of the result cache (built-in 128).
inline std::atomic<int32_t> Max_DNS_Query_Cache{128};

// ---- Message decoders -------------------------------------------------------------------
// Each takes the whole message (for compression pointers) and a 0-based
// position, and returns the position after what it read, or
// `DNSDecodeError` when the record runs past the end of the message.

/// Reads a name (labels joined by "."). A zero byte ends it; a byte with
/// both top bits set is a compression pointer (not in CharacterString
/// mode), which must point before the labels that led to it (so no loop
/// can occur; any other pointer makes the name unreadable:
/// `DNSDecodeError`); reading resumes 2 bytes after the first pointer. With
/// Part only one length-prefixed string is read; with CharacterString
/// strings are joined without ".". A label that would run past the message
/// ends the name with what was read (the position is then the end of the
/// message). Names longer than `MaxDNSNameLength` end at the label that
/// would pass it.
size_t ExtractName(std::string_view Msg, size_t From, std::string& Name, bool Part = false,
                   bool CharacterString = false);
size_t DecodeQuestion(std::string_view Msg, size_t From, std::string& Name, int32_t& QType, int32_t& QClass);
/// Name, type, class, TTL, then the data's position and length; the data
/// must lie inside the message.
size_t DecodeAnswer(std::string_view Msg, size_t From, std::string& Name, int32_t& Type_, int32_t& Class_,
                    uint32_t& TTL, size_t& DataPos, size_t& DataLen);
size_t DecodeMXData(std::string_view Msg, size_t From, int32_t& Preference, std::string& Exchange);
size_t DecodePTRData(std::string_view Msg, size_t From, std::string& Name);
size_t DecodeSRVData(std::string_view Msg, size_t From, int32_t& Priority, int32_t& Weight, int32_t& Port,
                     std::string& Target);
size_t DecodeNAPTRData(std::string_view Msg, size_t From, int32_t& Order, int32_t& Preference,
                       std::string& Flags, std::string& Service, std::string& RegExp, std::string& Replacement);
/// The length-prefixed strings of Len bytes of data, joined without
/// separator.
size_t DecodeTXTData(std::string_view Msg, size_t From, size_t Len, std::string& Text);
size_t DecodeAData(std::string_view Msg, size_t From, uint32_t& Address);
size_t DecodeAAAAData(std::string_view Msg, size_t From, IPv6Unit::TInAddr6& Address);
/// Each "."-separated label with its length byte, then a zero byte. Labels
/// longer than 63 bytes are cut to 63.
std::string EncodeName(std::string_view Name);
/// Whether Response answers the question of Query (both whole messages):
/// Response holds exactly one question, and its name (uncompressed, letter
/// case aside), type and class are those of Query's first question. An
/// answer to another question is no answer to this one, whatever its id.
bool SameQuestion(std::string_view Query, std::string_view Response);

class TDNSQueryCacheObject;

// ---- Shared settings ---------------------------------------------------------------------

/// The shared resolver settings.
class TDNSQueryProperties : public rtl::TObject {
 public:
  /// Everything zero, no cache object.
  TDNSQueryProperties() = default;
  /// Frees the cache object.
  ~TDNSQueryProperties() override;
  TDNSQueryProperties(const TDNSQueryProperties&) = delete;
  TDNSQueryProperties& operator=(const TDNSQueryProperties&) = delete;
  /// Clears the cache object (result cache and hosts items).
  void Clear();

  /// Hosts entries and result cache; owned.
  TDNSQueryCacheObject* CacheObject = nullptr;
  bool UseCache = false;
  /// Attempts per server.
  int32_t Retry = 0;
  /// Wait per attempt, seconds.
  int32_t Timeout = 0;
  /// Server addresses, host names or "host:port" texts.
  std::array<std::string, MaxDNSServers> Server;
  int32_t ServerCount = 0;
  /// Index of the server that answered last.
  std::atomic<int32_t> Last{0};
};

/// The settings the hosting program publishes (owned by the module, freed by
/// `DoneDNSQueryUnit`); none until then.
extern TDNSQueryProperties* GlobalDNSProperties;
/// Close-down: frees `GlobalDNSProperties` and resets the back-off.
void DoneDNSQueryUnit();

// ---- The client ------------------------------------------------------------------------

/// One DNS client; used by one thread, each look-up overwriting the last.
class TDnsQuery : public rtl::TObject {
 public:
  /// Time-out 3 s, 1 attempt, port 53, no server, UDP.
  TDnsQuery();
  ~TDnsQuery() override;
  TDnsQuery(const TDnsQuery&) = delete;
  TDnsQuery& operator=(const TDnsQuery&) = delete;

  /// One attempt on the open socket: sends the query, waits up to the
  /// time-out for a response with the query's id and question (over UDP
  /// other datagrams are dropped and the wait goes on) and parses it. False
  /// with ErrorStr on failure.
  virtual bool SocketDataAvailable(std::string& ErrorStr);
  /// One complete look-up of Value with type QType. True when a usable
  /// answer message was received from one of the servers; the arrays and
  /// counts describe it. False at once for a name that cannot be encoded
  /// (a label above 63 bytes, above 255 bytes in all). Never raises.
  virtual bool DNSLookup(const std::string& Value, int32_t QType, bool SkipPerfLog = false);
  virtual bool MXLookup(const std::string& Domain);
  virtual bool ALookup(const std::string& Host);
  virtual bool AAAALookup(const std::string& Host);
  /// With ReverseIP_: the reversed address in the IPv4 ("in-addr.arpa") or
  /// IPv6 ("ip6.arpa") reverse zone; without: IP as it stands. Type 12.
  virtual bool PTRLookup(const std::string& IP, bool ReverseIP_);
  virtual bool TXTLookup(const std::string& Host);
  /// The 12 header bytes.
  virtual std::string BuildRequestHeader(uint16_t ID, int32_t OPCode, bool Recursion, uint16_t QDCount,
                                         uint16_t ANCount, uint16_t NSCount, uint16_t ARCount);
  /// The encoded name, type and class.
  virtual std::string BuildQuestionSection(const std::string& QName, uint16_t QType, uint16_t QClass);
  /// One resource record with Data.
  virtual std::string BuildAnswer(const std::string& Name, uint16_t QType, uint16_t QClass, uint32_t TTL,
                                  std::string_view Data);

  /// Parses `FResponseBufStr`. False when it is shorter than a header, is
  /// not a response or (unless IDIgnore) carries another id; true otherwise.
  bool ProcessResponse(bool IDIgnore);
  /// A new performance analyzer named Desc (the old one is freed).
  void InitPerformanceMeassure(std::string_view Desc);
  /// Stops the analyzer and returns its report; empty without one.
  std::string GetPerformanceReport();

  // -- Accessors: the entry, or 0 / empty / 16 zero bytes outside the range
  std::string GetAnswerName(int Index) const;
  int32_t GetAnswerType(int Index) const;
  int32_t GetAnswerClass(int Index) const;
  int32_t GetAnswerTTL(int Index) const;
  int32_t GetAnswerTag(int Index) const;
  int32_t GetMXPreference(int Index) const;
  std::string GetMXExchange(int Index) const;
  /// IPv4 address in network byte order.
  uint32_t GetAddress(int Index) const;
  IPv6Unit::TInAddr6 GetIPv6Address(int Index) const;
  std::string GetHostname(int Index) const;

  int32_t ResponseID() const { return FResponseID; }
  int32_t ResponseCode() const { return FResponseCode; }
  int32_t ResponseOpCode() const { return FResponseOpCode; }
  bool ResponseAuthoritative() const { return FResponseAuthoritative; }
  bool ResponseTruncation() const { return FResponseTruncation; }
  bool ResponseRecursionAvailable() const { return FResponseRecursionAvailable; }
  int32_t ResponseQDCount() const { return FResponseQDCount; }
  int32_t ResponseANCount() const { return FResponseANCount; }
  int32_t ResponseNSCount() const { return FResponseNSCount; }
  int32_t ResponseARCount() const { return FResponseARCount; }
  int32_t QuestionType() const { return FQuestionType; }
  int32_t QuestionClass() const { return FQuestionClass; }
  const std::string& QuestionName() const { return FQuestionName; }
  int32_t MXRecordCount() const { return FMXRecordCount; }
  int32_t ARecordCount() const { return FARecordCount; }
  int32_t PTRRecordCount() const { return FPTRRecordCount; }
  int32_t AAAARecordCount() const { return FAAAARecordCount; }
  /// The last response message as received (or loaded from the cache).
  const std::string& ResponseBuffer() const { return FResponseBufStr; }
  void SetResponseBuffer(std::string_view Value) { FResponseBufStr = Value; }
  /// The id of the last query sent.
  uint16_t QueryID() const { return FIDCount; }

  SocketsUnit::TSocketType SocketType() const { return FSocketType; }
  void SetSocketType(SocketsUnit::TSocketType Value) { FSocketType = Value; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t Value) { FPort = Value; }
  const std::string& Server() const { return FServer; }
  void SetServer(std::string_view Value) { FServer = Value; }
  int32_t TimeOut() const { return FTimeOut; }
  void SetTimeOut(int32_t Value) { FTimeOut = Value; }
  int32_t RetryCount() const { return FRetry; }
  void SetRetryCount(int32_t Value) { FRetry = Value; }

  /// Optional, owned.
  std::unique_ptr<ErrorLogUnit::TPerformenceAnalyzer> PerformanceAnalyzer;
  /// Shared settings; not owned, optional.
  TDNSQueryProperties* Properties = nullptr;

 protected:
  /// Runs the exchange with the servers: those of `Properties` (the last
  /// one that answered first) or `FServer`.
  bool SendQuery(int32_t QType);
  /// Index into `Properties.Server`, or -1 for `FServer`.
  bool QueryServer(int Index);
  /// Resets the response fields and arrays.
  void ClearResponse();
  void PerfStart(std::string_view Step);

  int32_t FTimeOut = 3;
  int32_t FRetry = 1;
  std::unique_ptr<SocketsUnit::TCustomWinSocket> FSocket;
  uint16_t FPort = 53;
  std::string FServer;
  uint16_t FIDCount = 0;
  SocketsUnit::TSocketType FSocketType = SocketsUnit::stUDP;
  std::string FQueryBuf;
  std::string FResponseBufStr;
  int32_t FQueryType = 0;
  bool FNeedTCP = false;
  int32_t FResponseID = 0;
  int32_t FResponseCode = 0;
  int32_t FResponseOpCode = 0;
  bool FResponseAuthoritative = false;
  bool FResponseTruncation = false;
  bool FResponseRecursionAvailable = false;
  int32_t FResponseQDCount = 0;
  int32_t FResponseANCount = 0;
  int32_t FResponseNSCount = 0;
  int32_t FResponseARCount = 0;
  int32_t FQuestionType = 0;
  int32_t FQuestionClass = 0;
  std::string FQuestionName;
  int32_t FMXRecordCount = 0;
  int32_t FARecordCount = 0;
  int32_t FPTRRecordCount = 0;
  int32_t FAAAARecordCount = 0;
  std::vector<std::string> FAnswerNameArray;
  std::vector<int32_t> FAnswerTypeArray;
  std::vector<int32_t> FAnswerClassArray;
  std::vector<int32_t> FAnswerTTLArray;
  std::vector<int32_t> FAnswerTagArray;
  std::vector<int32_t> FMXPreferenceArray;
  std::vector<std::string> FMXExchangeArray;
  std::vector<uint32_t> FAddressArray;
  std::vector<IPv6Unit::TInAddr6> FIPv6AddressArray;
  std::vector<std::string> FHostnameArray;
};

// ---- The cache ------------------------------------------------------------------------

/// One cached answer.
class TDNSQueryCacheItem : public rtl::TObject {
 public:
  /// The name asked; empty marks an invalidated item.
  std::string Query;
  int32_t QueryType = 0;
  /// Lifetime from `TimeStamp`, days.
  double TTL = 0;
  double TimeStamp = 0;
  /// The complete response message.
  std::string Response;

  void Assign(const TDNSQueryCacheItem& Source);
  std::unique_ptr<TDNSQueryCacheItem> Duplicate() const;
  double GetExpiration() const { return TimeStamp + TTL; }
  /// True when `TimeStamp` + `TTL` < FNow (0: the current time).
  bool IsExpired(double FNow) const;
  void Invalidate();
  bool IsValid() const { return !Query.empty(); }
};

/// The result cache: at most `Max_DNS_Query_Cache` live entries, the oldest
/// pushed out first. Thread-safe.
class TDNSCleverCache : public rtl::TObject {
 public:
  TDNSCleverCache();
  ~TDNSCleverCache() override;
  TDNSCleverCache(const TDNSCleverCache&) = delete;
  TDNSCleverCache& operator=(const TDNSCleverCache&) = delete;

  /// A copy of the live, unexpired entry of the key; none otherwise.
  std::unique_ptr<TDNSQueryCacheItem> GetItem(int32_t QueryType, std::string_view Query);
  /// Takes NewItem; an invalid one is freed at once. Replaces the entry of
  /// the same key, else pushes out the oldest when the cache is full.
  void SetItem(std::unique_ptr<TDNSQueryCacheItem> NewItem);
  void Clear();
  /// The query type in decimal, ";", the name in lower case.
  static std::string GetKey(int32_t QueryType, std::string_view Query);
  /// Live entries.
  int32_t Count();

 private:
  bool DeleteOldest();
  void DoHouseKeeping();

  rtl::TCriticalSection CS;
  std::unique_ptr<ObjectCollection::THashObjectCollection> ResponseHash;  // not owning
  std::unique_ptr<ObjectCollection::TObjectCollection> AllList;           // owning
};

class TDnsQuery;

/// Hosts entries and the result cache; the `CacheObject` of the settings.
class TDNSQueryCacheObject : public rtl::TObject {
 public:
  TDNSQueryCacheObject();
  ~TDNSQueryCacheObject() override;
  TDNSQueryCacheObject(const TDNSQueryCacheObject&) = delete;
  TDNSQueryCacheObject& operator=(const TDNSQueryCacheObject&) = delete;

  /// Empties the cache and the hosts items; the hosts file is read again on
  /// the next A look-up. Waits for look-ups reading the hosts items.
  void Clear();
  /// Loads the hosts file on first use; loads the first hosts item named
  /// exactly Name (case-sensitive) into DNSQuery. True when found.
  bool GetHostsItem(const std::string& Name, TDnsQuery& DNSQuery);
  /// Moves the first token of S (up to the first character below 33) into
  /// Item; with no such character Item is empty and S unchanged.
  static void GetStringPair(std::string& S, std::string& Item);
  TDNSCleverCache& Cache() { return *FCache; }

 private:
  /// Reads `HostsFileName` into FHosts (with the line "127.0.0.1
  /// localhost" appended). Called with FHostsLock held for writing.
  void LoadHosts(TDnsQuery& DNSQuery);

  std::atomic<bool> FHostsLoaded{false};
  std::shared_mutex FHostsLock;
  std::vector<std::unique_ptr<TDNSQueryCacheItem>> FHosts;
  std::unordered_map<std::string, size_t> FHostsIndex;  // first item of a name
  std::unique_ptr<TDNSCleverCache> FCache;
};

/// The DNS client with hosts file, cache and back-off.
class TDNSQueryCache : public TDnsQuery {
 public:
  /// FCacheObject := CacheObj when UseCache, else none.
  TDNSQueryCache(TDNSQueryCacheObject* CacheObj, bool UseCache);
  void SetCacheObject(TDNSQueryCacheObject* Value) { FCacheObject = Value; }
  TDNSQueryCacheObject* CacheObject() const { return FCacheObject; }

  /// Hosts file (A only), cache, then network; see the module comment.
  bool DNSLookup(const std::string& Value, int32_t QType, bool SkipPerfLog = false) override;
  bool LookupCacheItem(const std::string& Item, int32_t QType);
  /// With FGet: loads a live cached answer; true when one was found.
  /// Without: stores the current response. False without a cache object.
  bool CacheItem(const std::string& Query, int32_t QueryType, bool FGet);
  /// Fills FItem from the last response (TTL of the first answer, or 60
  /// seconds without answers).
  void SetItems(TDNSQueryCacheItem& FItem, const std::string& Query, double FNow, int32_t QueryType);
  /// Loads FItem's response and lowers every TTL by the whole seconds since
  /// its time stamp (not below 0); FNow 0 leaves the TTLs as stored.
  /// False when the stored message does not parse.
  bool GetItems(const TDNSQueryCacheItem& FItem, double FNow);

 private:
  TDNSQueryCacheObject* FCacheObject = nullptr;
};

/// The failure back-off: Reset ends a run; a failure starts or continues
/// one (see the module comment). Process-wide.
void ProcessTimeOut(bool Reset);
/// True unless network look-ups are being skipped.
bool CheckTimeOut();

/// The module lock that serialises reading hosts files (re-entrant).
void DNSCacheThreadLock();
void DNSCacheThreadUnlock();
/// Readies the socket layer (`SocketsUnit::Startup`); returns its result.
int Startup();
/// Nothing to release on this system; returns 0.
int Cleanup();

}  // namespace DNSQueryUnit
