// Calendar synchronisation XML from arbitrary text: the item reader in both
// modes, new and merged into a stored series; the shared field readers
// (categories, dates, bodies) and the vocabulary readers (recurrence,
// attachments, task-as-event code, status words) on every element of the
// parsed text; and calendar text from outside written as synchronisation
// XML in both modes with a flag word from the input. An item read and
// written as XML writes the same XML once more.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCalendar.h"
#include "versit/VersitCalendarXML.h"
#include "versit/VersitConvert.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;
/// Elements of one input that the readers are run on.
constexpr size_t kMaxElements = 2000;

const char* const kStored =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:s\r\nDTSTART:20130501T100000Z\r\n"
    "RRULE:FREQ=WEEKLY\r\nATTENDEE:mailto:a@x\r\nBEGIN:VALARM\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"
    "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-ID:20130508T100000Z\r\nDTSTART:20130508T120000Z\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

/// Text (calendar text, or with FromXML an item in XML) read as a calendar
/// and written as XML.
std::string AsXML(const std::string& Text, bool EAS, int32_t Params, bool Private, bool FromXML = false) {
  using namespace VersitConvertUnit;
  VersitUnit::TvCalendar C;
  C.SetVersit(FromXML ? XMLTovCalendar(Text, EAS, Params, nullptr, Private, nullptr, {}) : Text);
  return vCalendarToXML(C, EAS, Params);
}

/// The item reader on Text, new and merged; the result must be versit text.
void ReadItem(std::string_view Text, bool EAS, int32_t Params, bool Private) {
  using namespace VersitConvertUnit;
  try {
    const std::string New = XMLTovCalendar(Text, EAS, Params, nullptr, Private, nullptr, {});
    if (!New.empty() && New.rfind("BEGIN:VCALENDAR", 0) != 0) std::abort();
    if (!New.empty()) {
      // The item written as XML and read back stays the same from then on
      // (an event a device syncs back does not change; the first writing
      // may put it into the writer's own form once, a UTC time into the
      // time of the zone the item came with).
      const std::string XML = AsXML(New, EAS, Params, Private);
      if (!XML.empty()) {
        const std::string XML2 = AsXML(XML, EAS, Params, Private, true);
        if (XML2 != AsXML(XML2, EAS, Params, Private, true)) std::abort();
      }
    }
    VersitUnit::TvCalendar Stored;
    Stored.SetVersit(kStored);
    (void)XMLTovCalendar(Text, EAS, Params, &Stored, Private, nullptr, {});
    (void)vCalendarToXML(Stored, EAS, Params);
  } catch (const rtl::EConvertError&) {
    // an unreadable time-zone blob
  }
}

double NextStart(VersitConvertUnit::TReminderCallbackData*) { return 41400.5; }

void ReadElement(const XMLUnit::TXMLObject& E) {
  using namespace VersitConvertUnit;
  using namespace VersitTypes;
  (void)XMLGetCategories(&E, "Categories", true);
  (void)XMLGetCategories(&E, "Categories", false);
  (void)GetXMLBody(&E);
  const std::string Value = E.Value();
  for (bool EAS : {false, true}) {
    (void)XMLSetDateISO(Value, EAS);
    TvTimeFormat Format = tfUTC;
    for (bool ToDo : {false, true}) {
      const double D = XMLSetDateTime(Value, EAS, &Format, nullptr, ToDo, false);
      (void)XMLGetDateTime(D, EAS, Format, nullptr, ToDo, false);
      (void)XMLGetDateISO(D, EAS);
    }
  }
  TvRecurrence R;
  if (SetXMLRecurrence(&E, R)) {
    if (R.DayRepeat < 1 && R.WeekRepeat < 1 && R.MonthRepeat < 1 && R.YearRepeat < 1) std::abort();
    XMLUnit::TXMLObject Out;
    AddXMLRecurrence(&Out, R, 41400);
  }
  (void)ReadXMLAttachment(&E);
  int32_t Percent, Priority;
  TVersitStatus Status = vsNone;
  std::string Location;
  SetTaskAsEventLocation(Value, Percent, Status, Priority, Location);
  if (Percent < 0 || Percent > 100 || Location.size() > Value.size()) std::abort();
  SetXMLTaskStatus(Value, Status);
  (void)SetXMLImportance(Value);
  TVersitTransp Transp = vtOPAQUE;
  TVersitAttributeList X;
  SetXMLBusyStatus(E.AsInteger(), Transp, X);
  if (X.size() != 1) std::abort();
  SetXMLMeetingStatus(E.AsInteger(), Status);
  (void)SetXMLSensitivity(vcPrivate, E.AsInteger());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3 || Size > kMaxInput) return 0;
  const int32_t Params = Data[0] | (Data[1] << 8);
  const bool Calendar = Data[2] & 1;
  const std::string_view Text(reinterpret_cast<const char*>(Data) + 3, Size - 3);

  if (Calendar) {
    for (bool EAS : {false, true}) {
      VersitUnit::TvCalendar C;
      C.SetVersit(Text);
      VersitConvertUnit::TReminderCallbackData CB;
      CB.IsPrivate = Data[2] & 2;
      const std::string Out = VersitConvertUnit::vCalendarToXML(C, EAS, Params, NextStart, &CB);
      XMLUnit::TXMLObject Doc;
      Doc.ParseXML(Out);
      if (!Out.empty() && Doc.Children.empty()) std::abort();
    }
    return 0;
  }

  for (bool EAS : {false, true}) ReadItem(Text, EAS, Params, Data[2] & 2);

  XMLUnit::TXMLObject Doc;
  Doc.ParseXML(Text);
  std::vector<const XMLUnit::TXMLObject*> Work{&Doc};
  size_t Seen = 0;
  while (!Work.empty() && Seen < kMaxElements) {
    const XMLUnit::TXMLObject* E = Work.back();
    Work.pop_back();
    ++Seen;
    ReadElement(*E);
    for (const auto& C : E->Children) Work.push_back(C.get());
  }
  return 0;
}
