#pragma once
// Shared pieces of the fuzz targets that write a card or an event of values
// the input names and check that each value comes back: the input's
// records, the escapes of versit text, which values are taken, how a value
// that is not UTF-8 may come back, and the report of a lost value.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "platform/rtl/CodePage.h"

/// The pieces of V parted by Sep, empty ones kept (at least one).
inline std::vector<std::string_view> FuzzSplit(std::string_view V, char Sep) {
  std::vector<std::string_view> R;
  size_t From = 0;
  while (true) {
    const size_t To = V.find(Sep, From);
    if (To == std::string_view::npos) break;
    R.push_back(V.substr(From, To - From));
    From = To + 1;
  }
  R.push_back(V.substr(From));
  return R;
}

/// The input's records, parted by 0x1F (none after a last 0x1F).
inline std::vector<std::string_view> FuzzRecords(std::string_view In) {
  std::vector<std::string_view> R = FuzzSplit(In, '\x1F');
  if (R.back().empty()) R.pop_back();
  return R;
}

/// The parts of a structured value, parted by 0x1E.
inline std::vector<std::string_view> FuzzParts(std::string_view V) { return FuzzSplit(V, '\x1E'); }

/// V with a backslash before each byte of Specials (vCard 3.0, 4.0 and
/// iCalendar escape "\\,;" in text; vCard 2.1 the ';' of a structured part).
inline std::string FuzzEscaped(std::string_view V, std::string_view Specials = "\\,;") {
  std::string Out;
  for (char C : V) {
    if (Specials.find(C) != std::string_view::npos) Out += '\\';
    Out += C;
  }
  return Out;
}

/// A content line folded as vCard 3.0 and iCalendar writers fold it: 75
/// bytes to a line, each further line after a line break and a blank,
/// wherever that falls (in a UTF-8 character or an escape too).
inline std::string FuzzFolded(std::string_view Line) {
  std::string Out(Line.substr(0, 75));
  for (std::size_t P = 75; P < Line.size(); P += 74) {
    Out += "\r\n ";
    Out.append(Line.substr(P, 74));
  }
  return Out;
}

/// Quoted-printable of a value: every byte but printable ASCII other than
/// '=' as =XX, and a backslash too with HideBackslash (the readers of the
/// older versit forms take a backslash for an escape before they decode);
/// a blank as it stands but at the end, as encoders write it (so that a
/// line after a soft break may begin with one); on one line, or with soft
/// breaks that keep lines within Width bytes.
inline std::string FuzzQuoted(std::string_view V, bool HideBackslash = false, std::size_t Width = 0) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string Out;
  std::size_t Column = 0;
  for (std::size_t I = 0; I < V.size(); ++I) {
    const char C = V[I];
    const unsigned char B = static_cast<unsigned char>(C);
    const bool Plain = ((B >= 33 && B <= 126) || (B == ' ' && I + 1 < V.size())) && B != '=' &&
                       (B != '\\' || !HideBackslash);
    if (Width > 0 && Column + (Plain ? 1 : 3) > Width - 1) {
      Out += "=\r\n";
      Column = 0;
    }
    if (Plain) {
      Out += C;
      ++Column;
    } else {
      Out += '=';
      Out += kHex[B >> 4];
      Out += kHex[B & 15];
      Column += 3;
    }
  }
  return Out;
}

/// Taken as a value: not empty, without blanks around it (the stores trim
/// those by design) and without control bytes.
inline bool FuzzPlainValue(std::string_view V) {
  if (V.empty() || V.front() == ' ' || V.back() == ' ') return false;
  for (char C : V)
    if (static_cast<unsigned char>(C) < 32 || C == 127) return false;
  return true;
}

/// Whether Got is Raw as a reader may give it back: a text that is not all
/// UTF-8 is read in the system code page, as a whole or byte by byte
/// (either keeps every byte).
inline bool FuzzReadAs(const std::string& Got, std::string_view Raw) {
  std::string ByByte(Raw);
  StringUnit::UTF8BadAnsiProc(ByByte);
  return Got == ByByte || Got == rtl::AnsiToUTF8(Raw);
}

/// Reports What as lost from Text (what was stored) in Back (what came
/// back), written whole (a value may hold a zero byte), and stops.
[[noreturn]] inline void FuzzLost(const std::string& What, const std::string& Text, const std::string& Back) {
  const std::string Out = What + " lost\nTEXT[" + Text + "]\nBACK[" + Back + "]\n";
  std::fwrite(Out.data(), 1, Out.size(), stderr);
  std::abort();
}

/// A value of the input and the property it is written in.
struct TFuzzValue {
  std::string Name, Text;
};

/// The input's records as values: each record a byte naming one of the
/// Count Properties, then the value. False (Values incomplete) when a
/// record is shorter than two bytes, a value is not Usable(Value, Name), or
/// a property is named twice.
template <class TUsable>
bool FuzzNamedValues(std::string_view In, const char* const* Properties, std::size_t Count, TUsable Usable,
                     std::vector<TFuzzValue>& Values) {
  std::vector<std::string> Names;
  for (const std::string_view Rec : FuzzRecords(In)) {
    if (Rec.size() < 2) return false;
    const std::string Name = Properties[static_cast<unsigned char>(Rec[0]) % Count];
    for (const std::string& N : Names)
      if (N == Name) return false;
    if (!Usable(Rec.substr(1), Name)) return false;
    Names.push_back(Name);
    Values.push_back({Name, std::string(Rec.substr(1))});
  }
  return true;
}

/// FuzzLost of the value V.
[[noreturn]] inline void FuzzLostValue(const TFuzzValue& V, const std::string& Text, const std::string& Back) {
  FuzzLost(V.Name + " [" + V.Text + "]", Text, Back);
}
