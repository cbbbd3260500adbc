// Fuzzes the time-zone conversion of event rows and of clients' parameter
// texts: a client's parameter text (writing direction) and a result row
// (reading direction, with extra columns and occurrence days) against a
// session in Berlin, and the occurrence correction with arbitrary days and
// minutes. Each must answer without a crash; the header line only ever
// grows by the extra columns.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Components/Lib/AnsiStringsUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWHelperUnit.h"
#include "versit/VersitTypes.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 4096;
constexpr char kBerlin[] =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "END:STANDARD\r\nEND:VTIMEZONE\r\n";
constexpr char kHeader[] = "EVN_ID&EvnStartDate&EvnStartTime&EvnEndDate&EvnEndTime&";

int32_t Int(const uint8_t* P) {
  int32_t V = 0;
  std::memcpy(&V, P, sizeof V);
  return V;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 17) return 0;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  static GWHelperUnit::TGWSessionObject* S = [] {
    auto* O = new GWHelperUnit::TGWSessionObject;
    O->IsTZ = true;
    VersitTypes::VSetTimeZone(kBerlin, O->TZ, VersitTypes::vf8bit);
    return O;
  }();
  static VersitTypes::TvTimeZone Utc = [] {
    VersitTypes::TvTimeZone Z;
    Z.TZID = "UTC";
    return Z;
  }();
  const uint8_t Mode = Data[0];
  const int32_t A = Int(Data + 1), B = Int(Data + 5), C = Int(Data + 9), D = Int(Data + 13);
  const std::string Text(reinterpret_cast<const char*>(Data + 17), Size - 17);
  const char* Format = (Mode & 3) == 0 ? "L" : (Mode & 3) == 1 ? "F" : "";

  std::string Params = Text;
  CalendarCore::TResultFields None;
  GWHelperUnit::ConvertEventTimeToTZID(true, "", Format, nullptr, 0, Params, None, nullptr, S, false, 0);

  AnsiStringsUnit::TAnsiStringList List;
  List.Add(kHeader);
  List.Add(Text);
  CalendarCore::TResultFields Fields;
  CalendarCore::GetResultFields(List.Get(0), Fields);
  std::string Line = Text;
  GWHelperUnit::ConvertEventTimeToTZID(false, "", Format, &List, 1, Line, Fields, nullptr, S, Mode & 4,
                                       (Mode & 8) ? A : 0);
  if (List.Get(0).rfind(kHeader, 0) != 0) std::abort();

  int32_t Day = C, Minutes = D;
  GWHelperUnit::ConvertOccurrenceTime(A, B, Day, Minutes, Utc, S->TZ);
  return 0;
}
