#pragma once
// UserStatisticsUnit: per-account daily traffic statistics.
//
// "userstat.dat" in the account's folder holds one 32-byte record per day
// of the current year, oldest first (`TUserStat`, little-endian). The first
// write of a new year moves the old year's file to "~stat/<year>.dat" in
// the same folder and starts a new one. All writers are serialised by the
// named lock `tlFile`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"

namespace UserStatisticsUnit {

using TDateTime = double;

#pragma pack(push, 1)
/// One day of an account's traffic: the stored record.
struct TUserStat {
  double Date;              ///< the day (no time part)
  uint32_t Received;        ///< messages received
  uint32_t Sent;            ///< messages sent
  uint32_t SentOut;         ///< messages sent to remote recipients
  uint32_t AmountReceived;  ///< bytes received
  uint32_t AmountSent;      ///< bytes sent
  uint32_t AmountSentOut;   ///< bytes sent to remote recipients
};
#pragma pack(pop)
static_assert(sizeof(TUserStat) == 32);
static_assert(offsetof(TUserStat, Received) == 8);
static_assert(offsetof(TUserStat, AmountSentOut) == 28);

/// Name of the statistics file in an account's folder.
inline constexpr std::string_view UserStatFileName = "userstat.dat";
/// Sub-folder of the finished years' files.
inline constexpr std::string_view UserStatArchiveFolder = "~stat/";

/// Adds Stat's six counters (its `Date` is not used) to today's record of
/// the account's "userstat.dat" (`GetAccountFullPath(User, Email)`),
/// appending a record for a new day and moving last year's file away first
/// when the year changed. Counters stop at 4,294,967,295 instead of
/// wrapping. Nothing is done for an account that is not a user account when
/// Email is empty, when the file cannot be opened or created (its folder is
/// created once when missing), or when last year's file cannot be moved (the
/// old file stays, so the next call tries again; the failure is logged).
/// Tells the storage cache of the size change. Never raises.
void AddUserStat(std::string_view Email, const StructureUnit::TUserSetting& User, const TUserStat& Stat);

/// The whole records of a statistics file's bytes, in order (a torn last
/// record is left out). Never raises.
std::vector<TUserStat> ReadUserStats(std::string_view Data);

}  // namespace UserStatisticsUnit
