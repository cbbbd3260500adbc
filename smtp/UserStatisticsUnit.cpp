/*
 * Keeps daily traffic counters in a file of fixed-size records by reading the last record and
 * choosing one of three paths. A record of today is overwritten with the sums, a record of another
 * year sends the whole file to the archive, and otherwise a new record is appended. Opening,
 * reading, moving and writing happen under one named lock, and the storage cache hears of the size
 * change after it is released. ReadUserStats works on bytes already loaded and takes no lock.
 */
#include "smtp/UserStatisticsUnit.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnit.h"
#include "db/DirectoryCacheUnit.h"
#include "platform/rtl/DateUtils.h"

namespace UserStatisticsUnit {

namespace {

constexpr long RecordSize = static_cast<long>(sizeof(TUserStat));
/// Dates a record may hold (0001-01-01 to 9999-12-31).
constexpr double MinStatDate = -693593.0;
constexpr double MaxStatDate = 2958465.0;

/// A + B, stopping at the largest 32-bit value.
uint32_t AddSaturated(uint32_t A, uint32_t B) {
  // Subtracting from the maximum keeps the test itself from overflowing: for A = 4,294,967,290 and
  // B = 10 the limit is 4,294,967,285, so the result is the maximum.
  return A > std::numeric_limits<uint32_t>::max() - B ? std::numeric_limits<uint32_t>::max() : A + B;
}

struct TFileCloser {
  void operator()(std::FILE* F) const { std::fclose(F); }
};
using TFilePtr = std::unique_ptr<std::FILE, TFileCloser>;

TFilePtr OpenOrCreate(const std::string& FileName, bool& Existed) {
  // "r+b" comes first because it keeps the existing records, while "w+b" starts with an empty
  // file.
  TFilePtr F(std::fopen(FileName.c_str(), "r+b"));
  Existed = F != nullptr;
  if (F) return F;
  F.reset(std::fopen(FileName.c_str(), "w+b"));
  if (!F) {
    SystemUnit::CheckDir(FileName.substr(0, FileName.rfind('/') + 1));
    F.reset(std::fopen(FileName.c_str(), "w+b"));
  }
  return F;
}

long RecordCount(std::FILE* F) {
  if (std::fseek(F, 0, SEEK_END) != 0) return 0;
  const long Size = std::ftell(F);
  // Division drops a torn tail: 70 bytes count as 2 records, and the next append at offset 64
  // writes over the remainder. The file position is left at the end, so callers must seek before
  // reading or writing.
  return Size > 0 ? Size / RecordSize : 0;
}

int YearOf(double D) {
  int Y, M, Dd;
  rtl::DecodeDate(D, Y, M, Dd);
  return Y;
}

}  // namespace

void AddUserStat(std::string_view Email, const StructureUnit::TUserSetting& User, const TUserStat& Stat) {
  if (User.Attribute != StructureUnit::aaUser && Email.empty()) return;
  int64_t SizeChange = 0;
  bool Existed = false;
  std::string FileName;
  try {
    FileName = AccountUnit::GetAccountFullPath(User, Email) + std::string(UserStatFileName);
    const double Today = std::floor(rtl::Now());
    // Declared before F, so an early return closes the file before the lock is released.
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "UserStatisticsUnit_61");
    TFilePtr F = OpenOrCreate(FileName, Existed);
    if (!F) return;
    const long OldRecords = Existed ? RecordCount(F.get()) : 0;
    long Position = OldRecords;  // the record written: appended unless it is today's
    TUserStat Record{};
    bool NewFile = !Existed;
    if (OldRecords > 0) {
      TUserStat Last{};
      if (std::fseek(F.get(), (OldRecords - 1) * RecordSize, SEEK_SET) == 0 &&
          std::fread(&Last, sizeof Last, 1, F.get()) == 1) {
        // Checked before the date is decoded; a record with an unusable date is left in place and
        // a new one appended after it.
        const bool Valid = std::isfinite(Last.Date) && Last.Date >= MinStatDate && Last.Date <= MaxStatDate;
        if (Valid && std::floor(Last.Date) == Today) {
          Record = Last;
          Position = OldRecords - 1;
        } else if (Valid && YearOf(Last.Date) != YearOf(Today)) {
          // The file must be closed before it is moved, since some platforms refuse to rename an
          // open one.
          F.reset();
          const std::string Folder = FileName.substr(0, FileName.rfind('/') + 1) + std::string(UserStatArchiveFolder);
          SystemUnit::CheckDir(Folder);
          // The year comes from the last record: a file last written in 2021 becomes "2021.dat"
          // even if the next write is in 2023.
          const std::string YearFile = Folder + std::to_string(YearOf(Last.Date)) + ".dat";
          if (!FileUnit::MoveFileQuick(FileName, YearFile, true)) {
            ErrorLogUnit::ErrorLog("Statistics: could not move " + FileName + " to " + YearFile +
                                   "; this call's amounts are not counted");
            return;
          }
          F.reset(std::fopen(FileName.c_str(), "w+b"));
          if (!F) return;
          Position = 0;
          NewFile = true;
        }
      }
    }
    Record.Date = Today;
    Record.Received = AddSaturated(Record.Received, Stat.Received);
    Record.Sent = AddSaturated(Record.Sent, Stat.Sent);
    Record.SentOut = AddSaturated(Record.SentOut, Stat.SentOut);
    Record.AmountReceived = AddSaturated(Record.AmountReceived, Stat.AmountReceived);
    Record.AmountSent = AddSaturated(Record.AmountSent, Stat.AmountSent);
    Record.AmountSentOut = AddSaturated(Record.AmountSentOut, Stat.AmountSentOut);
    // The seek is also what C requires between a read and a write on the same stream. The flush
    // brings a delayed write error to light before the cache is told anything.
    if (std::fseek(F.get(), Position * RecordSize, SEEK_SET) != 0 ||
        std::fwrite(&Record, sizeof Record, 1, F.get()) != 1 || std::fflush(F.get()) != 0)
      return;
    const long NewRecords = RecordCount(F.get());
    F.reset();
    Existed = !NewFile;
    // An update of today's record gives 0, an appended record 32, and a file started in this call
    // its full 32 bytes.
    SizeChange = (NewFile ? NewRecords : NewRecords - OldRecords) * RecordSize;
  } catch (const std::exception& E) {
    ErrorLogUnit::ErrorLog(std::string("Statistics: ") + E.what());
    return;
  }
  DirectoryCacheUnit::GlobalDirectoryCache().AddFile(FileName, SizeChange, Existed);
}

std::vector<TUserStat> ReadUserStats(std::string_view Data) {
  // 100 bytes give 3 records and leave 4 bytes out. The bytes are copied, not cast, because Data
  // need not be aligned for a double.
  std::vector<TUserStat> R(Data.size() / sizeof(TUserStat));
  if (!R.empty()) std::memcpy(R.data(), Data.data(), R.size() * sizeof(TUserStat));
  return R;
}

}  // namespace UserStatisticsUnit
