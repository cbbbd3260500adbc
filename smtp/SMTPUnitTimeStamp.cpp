#include "smtp/SMTPUnitTimeStamp.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "platform/rtl/DateUtils.h"

namespace SMTPUnit {

namespace {

/// Seconds from 1970-01-01 to 10000-01-01, and back to 0001-01-01: a count
/// beyond cannot stand for a date.
constexpr int64_t MaxStampSeconds = 253402300800LL;
constexpr int64_t MaxStampSecondsBefore = 62135596800LL;

constexpr std::string_view StampLockSite = "SMTPUnit_2557";

}  // namespace

TDateTime DateTimeStampFromText(std::string_view Text) {
  std::size_t I = 0, N = Text.size();
  auto Blank = [](char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; };
  while (I < N && Blank(Text[I])) ++I;
  while (N > I && Blank(Text[N - 1])) --N;
  bool Negative = false;
  if (I < N && (Text[I] == '-' || Text[I] == '+')) Negative = Text[I++] == '-';
  if (I == N) return 0;
  int64_t Seconds = 0;
  for (; I < N; ++I) {
    const char C = Text[I];
    if (C < '0' || C > '9') return 0;
    Seconds = Seconds * 10 + (C - '0');
    if (Seconds > MaxStampSeconds) return 0;
  }
  if (Seconds == 0 || (Negative && Seconds > MaxStampSecondsBefore)) return 0;
  const double MSecs = static_cast<double>(Negative ? -Seconds : Seconds) * 1000.0;
  return rtl::UnixDateDelta + MSecs / rtl::MSecsPerDay;
}

void SetDateTimeStampToFile(std::string_view FPath, bool Reset) {
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, StampLockSite);
  try {
    int64_t Seconds = 0;
    if (!Reset) {
      // Whole seconds between now and 1970-01-01, counted from the
      // milliseconds so that a time just on a second is not cut below it.
      const double Span = rtl::Now() - rtl::UnixDateDelta;
      const int64_t MSecs = std::llround(std::fabs(Span) * rtl::MSecsPerDay);
      Seconds = MSecs / 1000;
      if (Span < 0) Seconds = -Seconds;
    }
    // Written beside and moved into place: a write that fails leaves the
    // old stamp.
    SystemUnit::SaveStringToFile(std::to_string(Seconds), FPath, false, false, false, true);
  } catch (...) {
    // the file stays as it was
  }
}

TDateTime GetDateTimeStampFromFile(std::string_view FPath) {
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, StampLockSite);
  try {
    bool Error = false;
    const std::string Text = SystemUnit::LoadFileToString(FPath, false, false, false, &Error);
    if (Error) return 0;
    return DateTimeStampFromText(Text);
  } catch (...) {
    return 0;
  }
}

}  // namespace SMTPUnit
