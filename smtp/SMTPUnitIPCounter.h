#pragma once
// IPConnectionCounterUnit: the open connections of every remote IP address,
// and whether one more connection from an address is within its limit.
// Limits come from a default given with each request and from a bypass list
// of addresses and IPv4 ranges with limits of their own ("address;limit"
// lines of a text file). A limit of 0 means unlimited, a negative limit
// refuses every connection.
//
// Addresses are counted in one form: an IPv4-mapped IPv6 address
// ("::ffff:127.0.0.1") counts as its IPv4 address (and so matches the IPv4
// ranges), and an IPv6 address counts in its canonical text form, one entry
// per address (ranges are IPv4 only). An address entry that the bypass file
// did not make goes when its last connection is released; the next
// connection makes it again with the limit in force then.
//
// `SMTPServer::gIPConnectionCounter` is the server's one instance.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Components/Lib/ObjectCollection.h"
#include "platform/rtl/SyncObjs.h"

namespace IPConnectionCounterUnit {

/// Multipliers of the four octets of a dotted address.
inline constexpr int64_t OctetMultiplicator[4] = {16777216, 65536, 256, 1};
/// Longest line of the bypass file that is read; the rest of a longer line
/// is skipped.
inline constexpr std::size_t MaxBypassLineLength = 1024;
/// Most entries the bypass file adds.
inline constexpr int MaxBypassEntries = 100000;

/// Dotted decimal text to a number (first octet × 16,777,216, then 65,536,
/// 256, 1). True when the text has one to four octets, each a decimal
/// number 0-255; missing low octets count as 0. False for any other text
/// (IP64 then 0).
bool IPToInt64(std::string_view IP, int64_t& IP64);
/// Whether the IPv4 address IP lies in IPRange: "address/prefix" (missing
/// octets 0), "address/mask" (a dotted mask, "*" as 0), a wildcard with "*"
/// for whole octets, or "from-to" (inclusive). False when a part cannot be
/// converted or the range has none of these forms.
bool IPBelongsToRange(std::string_view IP, std::string_view IPRange);
/// The form an address is counted in: "::ffff:a.b.c.d" (any case, also the
/// "::ffff:0:" form) becomes "a.b.c.d"; another IPv6 address its canonical
/// text; anything else unchanged.
std::string NormalizeIP(std::string_view IP);

/// The count of one address (or the limit of one range).
class TCountInfo : public rtl::TObject {
 public:
  TCountInfo(std::string_view IP, int32_t Limit, bool Bypass = false) : FIP(IP), FLimit(Limit), FBypass(Bypass) {}
  const std::string& GetIP() const { return FIP; }
  int32_t GetLimit() const { return FLimit; }
  int32_t GetCount() const { return FCount; }
  /// Made from the bypass file (kept when its count is 0).
  bool GetBypass() const { return FBypass; }
  void IncreaseCount() { ++FCount; }
  /// Count − 1 when above 0; true when it went down.
  bool DecreaseCount() {
    if (FCount <= 0) return false;
    --FCount;
    return true;
  }

 private:
  std::string FIP;
  int32_t FLimit;
  int32_t FCount = 0;
  bool FBypass;
};

/// The counter. `RequireConnection`, `ReleaseConnection` and the readers
/// are safe from several threads at once; `LoadBypassFile` and the `Add`
/// routines are called before the first connection is counted.
class TIPConnectionCounter {
 public:
  TIPConnectionCounter();
  ~TIPConnectionCounter();
  TIPConnectionCounter(const TIPConnectionCounter&) = delete;
  TIPConnectionCounter& operator=(const TIPConnectionCounter&) = delete;

  /// A new address / range entry with count 0 (owned by the counter);
  /// Bypass marks an entry of the bypass file.
  TCountInfo* AddIP(std::string_view IP, int32_t Limit, bool Bypass = false);
  TCountInfo* AddIPRange(std::string_view IPRange, int32_t Limit);
  /// Under the lock: whether the address (in its counted form) has an
  /// entry; when it has, Limit and Count receive its values.
  bool GetCountInfo(std::string_view IP, int32_t& Limit, int32_t& Count);
  /// The first range (in collection order) that holds the IPv4 address, its
  /// limit in Limit; none when no range matches. The caller holds the lock
  /// or calls before connections are counted.
  TCountInfo* GetIPRangeInfo(std::string_view IP, int32_t& Limit);
  /// Strict address syntax (`SocketsUnit::IsValidIP`).
  static bool IsValidIP(std::string_view IP);
  /// Always true: any text is taken as a range.
  static bool IsValidIPRange(std::string_view IPRange);
  /// Reads "address-or-range;limit" lines (limit by `StrToLongint`; parts
  /// not trimmed; lines without ";" ignored): a valid address without an
  /// entry becomes an address entry, anything else a range entry unless it
  /// has one. A missing file adds nothing.
  void LoadBypassFile(std::string_view FN);
  /// Counts the new connection and says whether it is within its limit:
  /// true for limit 0, else when the limit is at least 1 and the count
  /// before this connection is below it. The limit of an address is taken
  /// from its entry, else from the first matching range, else DefaultLimit,
  /// and kept in the entry made for it.
  bool RequireConnection(std::string_view IP, int32_t DefaultLimit);
  /// Counts one connection of the address as closed (never below 0); an
  /// entry not from the bypass file goes when its count reaches 0. An
  /// address without an entry is ignored.
  void ReleaseConnection(std::string_view IP);
  void DecreaseCount(std::string_view IP) { ReleaseConnection(IP); }
  /// Address entries held now.
  int32_t AddressCount();

 private:
  TCountInfo* RangeOf(const std::string& IP, int32_t& Limit);
  rtl::TCriticalSection FCS;
  std::unique_ptr<ObjectCollection::THashObjectCollection> FIPCounts;  // owns
  std::unique_ptr<ObjectCollection::THashObjectCollection> FIPRanges;  // owns
};

}  // namespace IPConnectionCounterUnit

namespace SMTPServer {
/// The server's counter; none until `InitIPConnectionCounter`.
extern IPConnectionCounterUnit::TIPConnectionCounter* gIPConnectionCounter;
/// Makes the instance when there is none.
void InitIPConnectionCounter();
/// Frees it and clears the reference.
void FinalizeIPConnectionCounter();
}  // namespace SMTPServer
