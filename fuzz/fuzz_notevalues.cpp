// A note of a phone or a client into the events store, on arbitrary values:
// a vNote 1.1 (escaped text) or 1.0 (values as they stand, or quoted-
// printable UTF-8 where they hold bytes other than ASCII, a backslash or a
// line end, as older phones send them) of the text properties the input
// names is stored with AddvCalendar and read back; every value must come
// back in its field or its kept property. No value may be lost, cut, or
// moved into another property. The body and the description may hold line
// ends (a note's body is lines), which come back as LF or CR LF.
//
// Input: a byte choosing the form (even 1.1, odd 1.0) and the class (the
// byte / 2 % 4: none, PUBLIC, PRIVATE, CONFIDENTIAL), then records parted by
// 0x1F, each a byte naming the property, then its value. A value's bytes
// that are not UTF-8 must come back read in the system code page. Values
// of other control bytes, or with blanks or line ends around them, are not
// taken (the store trims those); each property is taken once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "fuzz/FuzzStore.h"
#include "fuzz/FuzzValues.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWVersitUnit.h"
#include "versit/VersitUnit.h"

namespace {

constexpr size_t kMaxInput = 4096;

// CATEGORIES a list, of one category here (the field joins a list with
// commas); X-CUSTOM is not modelled and is kept as it came.
constexpr const char* kProperties[] = {"SUMMARY", "BODY", "DESCRIPTION", "CATEGORIES", "X-CUSTOM"};
constexpr size_t kPropertyCount = sizeof(kProperties) / sizeof(kProperties[0]);
constexpr const char* kClasses[] = {"", "PUBLIC", "PRIVATE", "CONFIDENTIAL"};

bool Lines(std::string_view Name) { return Name == "BODY" || Name == "DESCRIPTION"; }

bool Usable(std::string_view V, std::string_view Name, bool V10) {
  if (V.empty() || V.front() == '\n' || V.back() == '\n') return false;
  std::string Flat(V);
  if (Lines(Name)) std::replace(Flat.begin(), Flat.end(), '\n', 'x');
  if (!FuzzPlainValue(Flat)) return false;
  // vNote 1.0: UTF-8 text (its quoted-printable form is labelled so); its
  // categories are parted by ';'.
  if (V10 && (!StringUnit::IsValidUTF8(V) || (Name == "CATEGORIES" && V.find(';') != std::string_view::npos)))
    return false;
  if (Name == "CATEGORIES" && V.find(',') != std::string_view::npos) return false;
  return true;
}

/// Got without the CR of its CR LF pairs.
std::string LF(const std::string& Got) {
  return StringUnit::StringReplaceEx(Got, "\r\n", "\n", StringUnit::rfReplaceAll);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fuzzstore::Store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3 || Size > kMaxInput) return 0;
  const bool V10 = Data[0] % 2 == 1;
  const std::string Class = kClasses[Data[0] / 2 % 4];
  const std::string_view In(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  std::vector<TFuzzValue> Values;
  const auto Takes = [&](std::string_view V, const std::string& Name) { return Usable(V, Name, V10); };
  if (!FuzzNamedValues(In, kProperties, kPropertyCount, Takes, Values)) return 0;

  std::string Text = "BEGIN:VNOTE\r\nVERSION:" + std::string(V10 ? "1.0" : "1.1") + "\r\n";
  if (!Class.empty()) Text += "CLASS:" + Class + "\r\n";
  for (const TFuzzValue& V : Values) {
    if (V10) {
      bool Quote = false;
      for (char C : V.Text) Quote = Quote || C == '\\' || C == '\n' || static_cast<unsigned char>(C) >= 128;
      if (Quote) {
        const std::string CRLF = StringUnit::StringReplaceEx(V.Text, "\n", "\r\n", StringUnit::rfReplaceAll);
        Text += V.Name + ";CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" + FuzzQuoted(CRLF, true, 76) + "\r\n";
      } else {
        Text += V.Name + ":" + V.Text + "\r\n";
      }
    } else {
      Text += V.Name + ":" +
              StringUnit::StringReplaceEx(FuzzEscaped(V.Text), "\n", "\\n", StringUnit::rfReplaceAll) + "\r\n";
    }
  }
  Text += "END:VNOTE\r\n";

  fuzzstore::TStore& St = fuzzstore::Store();
  fuzzstore::EmptyEvents(St);
  const std::string ID = GWAPIUnit::AddvCalendar(St.EventsSession, Text, "", "");
  if (ID.empty()) FuzzLostValue(Values.front(), Text, "(not stored)");
  const std::string Back = GWVersitUnit::GWTovCalendar(St.EventsSession, ID, "");
  VersitUnit::TvNote N;
  if (!N.SetVersit(Back)) FuzzLost("the note", Text, Back);
  for (const TFuzzValue& V : Values) {
    // (A value that is not all UTF-8 is read in the system code page, as a
    // whole or byte by byte: either keeps every byte.)
    auto Is = [&](const std::string& Got) { return FuzzReadAs(Lines(V.Name) ? LF(Got) : Got, V.Text); };
    bool Ok;
    if (V.Name == "SUMMARY") Ok = Is(N.Summary);
    else if (V.Name == "BODY") Ok = Is(N.Body);
    else if (V.Name == "DESCRIPTION") Ok = Is(N.Description);
    else if (V.Name == "CATEGORIES") Ok = Is(N.Categories);
    else {
      const VersitTypes::TVersitItem* Item = N.FindItem(V.Name);
      Ok = Item && Is(Item->Value);
    }
    if (!Ok) FuzzLostValue(V, Text, Back);
  }
  // The class comes back, or nothing for a public note.
  const std::string Want = Class == "PUBLIC" ? "" : Class;
  const std::string Got = N.Class_ == VersitTypes::vcPublic ? "" : VersitTypes::VClassType[N.Class_];
  if (Got != Want) FuzzLost("CLASS [" + Class + "]", Text, Back);
  fuzzstore::EmptyEvents(St);
  return 0;
}
