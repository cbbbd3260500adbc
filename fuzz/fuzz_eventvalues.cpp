// An event or a task of a client's calendar into the events store, on
// arbitrary values: an iCalendar 2.0 or vCalendar 1.0 event or task of the
// text properties, the attendee's and the organizer's names the input names
// is stored with AddvCalendar and read back, and every value must come back
// in its field or its kept property. No value may be lost, cut, or moved
// into another property.
//
// Input: a byte choosing the form (0 an iCalendar event, 1 an iCalendar
// task, 2 a vCalendar 1.0 event, 3 a vCalendar 1.0 task), then records
// parted by 0x1F, each a byte naming the property, then its value. iCalendar
// values are escaped as iCalendar escapes text, and their lines folded at
// 75 bytes; vCalendar 1.0 ones are
// written as they stand, or in quoted-printable UTF-8 where they hold bytes
// other than ASCII or a backslash (as older clients export them), an
// attendee as its name before the address ("Name <ann@example.org>"). A value's
// bytes that are not UTF-8 must come back read in the system code page.
// Values of control bytes, or with blanks around them, are not taken (the
// store trims those); each property is taken once.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "fuzz/FuzzStore.h"
#include "fuzz/FuzzValues.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWVersitUnit.h"
#include "versit/VersitCalendar.h"

namespace {

constexpr size_t kMaxInput = 4096;

// URL is a URI (written as it stands); CATEGORIES a list, of one category
// here (the field joins a list with commas); COMMENT and X-CUSTOM are not
// modelled and are kept as they came.
constexpr const char* kProperties[] = {"SUMMARY", "DESCRIPTION", "LOCATION", "CONTACT",  "URL",
                                       "CATEGORIES", "COMMENT",  "X-CUSTOM", "ATTENDEE", "ORGANIZER"};
constexpr size_t kPropertyCount = sizeof(kProperties) / sizeof(kProperties[0]);

bool Usable(std::string_view V, std::string_view Name, bool V10) {
  if (!FuzzPlainValue(V)) return false;
  // vCalendar 1.0: UTF-8 text (its quoted-printable form is labelled so);
  // its categories are parted by ';'; it has no organizer.
  if (V10 && (!StringUnit::IsValidUTF8(V) || Name == "ORGANIZER" ||
              (Name == "CATEGORIES" && V.find(';') != std::string_view::npos)))
    return false;
  if (Name == "URL" && (!StringUnit::IsValidUTF8(V) || V.find_first_of("\\,;") != std::string_view::npos))
    return false;
  if (Name == "CATEGORIES" && V.find(',') != std::string_view::npos) return false;
  // The name of an attendee or the organizer is a quoted parameter value,
  // which cannot hold a quote, and whose backslashes the reader takes for
  // escapes; a name that reads as an address is not one the check can tell
  // apart.
  if ((Name == "ATTENDEE" || Name == "ORGANIZER") &&
      (!StringUnit::IsValidUTF8(V) || V.find_first_of("\"<>@\\") != std::string_view::npos))
    return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fuzzstore::Store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3 || Size > kMaxInput) return 0;
  const bool ToDo = Data[0] % 2 == 1, V10 = Data[0] % 4 >= 2;
  const std::string_view In(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  std::vector<TFuzzValue> Values;
  const auto Takes = [&](std::string_view V, const std::string& Name) { return Usable(V, Name, V10); };
  if (!FuzzNamedValues(In, kProperties, kPropertyCount, Takes, Values)) return 0;

  const std::string Kind = ToDo ? "VTODO" : "VEVENT";
  std::string Text = "BEGIN:VCALENDAR\r\nVERSION:" + std::string(V10 ? "1.0" : "2.0") +
                     "\r\nPRODID:-//fuzz//EN\r\nBEGIN:" + Kind + "\r\nUID:fuzz-1\r\nDTSTART:20261221T100000Z\r\n" +
                     (ToDo ? "DUE" : "DTEND") + ":20261221T110000Z\r\n";
  for (const TFuzzValue& V : Values) {
    if (V10) {
      // (An attendee of 1.0 is its name before the address.)
      const std::string Value = V.Name == "ATTENDEE" ? V.Text + " <ann@example.org>" : V.Text;
      const std::string Name = V.Name == "ATTENDEE" ? "ATTENDEE;STATUS=ACCEPTED" : V.Name;
      bool Quote = false;
      for (char C : Value) Quote = Quote || C == '\\' || static_cast<unsigned char>(C) >= 128;
      if (Quote && V.Name != "URL")
        Text += Name + ";CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" + FuzzQuoted(Value, true, 76) + "\r\n";
      else
        Text += Name + ":" + Value + "\r\n";
    } else if (V.Name == "ATTENDEE")
      Text += FuzzFolded("ATTENDEE;CN=\"" + V.Text + "\";PARTSTAT=ACCEPTED:mailto:ann@example.org") + "\r\n";
    else if (V.Name == "ORGANIZER")
      Text += FuzzFolded("ORGANIZER;CN=\"" + V.Text + "\":mailto:bo@example.org") + "\r\n";
    else
      Text += FuzzFolded(V.Name + ":" + (V.Name == "URL" ? V.Text : FuzzEscaped(V.Text))) + "\r\n";
  }
  Text += "END:" + Kind + "\r\nEND:VCALENDAR\r\n";

  fuzzstore::TStore& St = fuzzstore::Store();
  fuzzstore::EmptyEvents(St);
  const std::string ID = GWAPIUnit::AddvCalendar(St.EventsSession, Text, "", "");
  if (ID.empty()) FuzzLostValue(Values.front(), Text, "(not stored)");
  const std::string Back = GWVersitUnit::GWTovCalendar(St.EventsSession, ID, "");
  VersitUnit::TvCalendar Cal;
  if (!Cal.SetVersit(Back) || Cal.Objects.empty()) FuzzLostValue(Values.front(), Text, Back);
  VersitUnit::TvCalendarObject& E = *Cal.Objects.front();
  for (const TFuzzValue& V : Values) {
    // (A value that is not all UTF-8 is read in the system code page, as a
    // whole or byte by byte: either keeps every byte.)
    auto Is = [&](const std::string& Got) { return FuzzReadAs(Got, V.Text); };
    bool Ok;
    if (V.Name == "SUMMARY") Ok = Is(E.Summary);
    else if (V.Name == "DESCRIPTION") Ok = Is(E.Description);
    else if (V.Name == "LOCATION") Ok = Is(E.Location);
    else if (V.Name == "CONTACT") Ok = Is(E.Contact);
    else if (V.Name == "CATEGORIES") Ok = Is(E.Categories);
    else if (V.Name == "ATTENDEE") {
      Ok = false;
      for (const auto& A : E.Attendees)
        Ok = Ok || (A.Name == V.Text && A.Value.find("ann@example.org") != std::string::npos);
    } else if (V.Name == "ORGANIZER") {
      Ok = E.Organizer == "\"" + V.Text + "\" <bo@example.org>";
    } else if (V.Name == "URL") {
      // (A blank inside a URL is stored in its URI form.)
      Ok = E.URL.size() == 1 &&
           E.URL.front() == StringUnit::StringReplaceEx(V.Text, " ", "%20", StringUnit::rfReplaceAll);
    }
    else {
      const VersitTypes::TVersitItem* Item = E.FindItem(V.Name);
      Ok = Item && Is(Item->Value);
    }
    if (!Ok) FuzzLostValue(V, Text, Back);
  }
  fuzzstore::EmptyEvents(St);
  return 0;
}
