// The groupware's result tables ("&"-separated, URL-encoded lines under a
// header line) and parameter texts (URL-query pairs): reading them from
// arbitrary text, and writing a value into a line and a parameter text and
// reading the same value back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/CalendarCore.h"

namespace {

constexpr size_t kMaxInput = 16 * 1024;
/// Fields of one table that are written back and read again.
constexpr size_t kMaxCheckedFields = 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  const std::string_view S(reinterpret_cast<const char*>(Data), Size);
  using namespace CalendarCore;

  CalendarCore::TResultFields Fields;
  std::string Table(S);
  GetResultFieldsResultLines(Table, Fields, false);
  (void)IsZeroRecords(S);
  std::string Params;
  GetListParameters(S, Params);
  const std::vector<std::string> Lines = ResultValueLines(Table);
  // The value written into a line is the value read from it.
  const std::string Value(S.substr(0, std::min<size_t>(S.size(), 64)));
  for (size_t L = 0; L < Lines.size() && L < 4; ++L) {
    for (size_t F = 0; F < Fields.size() && F < kMaxCheckedFields; ++F) {
      std::string Line = Lines[L];
      (void)GetFieldResult(Line, Fields[F].Header, Fields);
      if (!SetFieldResult(Line, Fields[F].Header, Value, Fields)) std::abort();
      if (GetFieldResult(Line, Fields[F].Header, Fields) != Value) std::abort();
      std::string Indexed = Lines[L];
      SetFieldIndexResult(Indexed, static_cast<int>(F), Value);
    }
  }

  // Parameter texts: arbitrary ones are read; a written pair reads back.
  TParamList List;
  ParseParameters(S, List, true, true, true);
  ParseParameters(S, List, false, false, false);
  for (const TParamItem& Item : List) (void)GetParamField(List, Item.Field);
  std::string Written;
  AddParamItem(Written, "fuzzvalue", S);
  AddParamItem(Written, "other", Value);
  TParamList Back;
  ParseParameters(Written, Back, true, true, true);
  if (Back.size() != 2 || Back[0].Value != std::string(S) || GetParamField(Back, "other") != Value) std::abort();
  return 0;
}
