#pragma once
// The calendar objects: `TvCalendar` is a VCALENDAR container of version 1.0
// (vCalendar, written in the 7-bit form) or 2.0 (iCalendar) holding the
// VTIMEZONE definitions and a list of `TvCalendarObject`s; each object is one
// event, to-do, journal entry or free/busy block with its dates, people,
// recurrence, exceptions, alarms, attachments and free/busy periods. Both
// derive from `TXVersitParser`, so X- properties survive a read and a
// rebuild.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "versit/VersitTypes.h"
#include "versit/VersitUnit.h"

namespace VersitUnit {

class TvCalendar;

/// One exception date of a recurring object.
struct TvException {
  double Date = 0;
};

/// One VEVENT, VTODO, VJOURNAL or VFREEBUSY block.
class TvCalendarObject : public TXVersitParser {
 public:
  /// Parent is the container whose time zones the object uses (not owned);
  /// the object takes its format.
  explicit TvCalendarObject(TvCalendar* Parent);

  /// The inherited clearing; unless DataOnly every field except
  /// ParentObject and Type_ is emptied (TimeFormat tfUTC, TimeZoneIndex 0).
  void ClearVersit(bool DataOnly) override;
  /// Parses one block (nested VALARM blocks kept as items) into the fields.
  bool SetVersit(std::string_view Obj, bool Embedded = false, bool SetPlain = false) override;
  /// ClearVersit(true) only when Recreate, then GetItems, then the
  /// inherited writing.
  AnsiString GetVersit(bool Recreate = false) override;
  /// Fields to items.
  virtual void GetItems();
  /// The object's recurrence set as written (DTSTART, every RRULE with its
  /// lists expanded as RFC 5545 says, every RDATE, less every EXDATE), each
  /// date-time read in the zone its own TZID names, in machine local time
  /// (floating times and dates as they stand), ascending, from From (0: the
  /// first) up to Until (0: none), at most Max of them. Empty when the
  /// object has no DTSTART.
  std::vector<double> Occurrences(double Until, size_t Max = 10000, double From = 0);
  /// Writes DT in the object's TimeFormat (in zone pTimeZone when given) as
  /// an item named Name, with a TZID parameter when a zone is given; the
  /// item, or nullptr when nothing was written.
  VersitTypes::TVersitItem* AddTimeItem(std::string_view Name, double DT,
                                        const VersitTypes::TvTimeZone* pTimeZone);

  TvCalendar* ParentObject = nullptr;
  VersitTypes::TVersitCalendarType Type_ = VersitTypes::vctEvent;
  AnsiString UID;
  int32_t Sequence = 0;
  VersitTypes::TVersitClass Class_ = VersitTypes::vcPublic;
  bool Undisclosed = false;  ///< carried for the groupware; not read or written here
  VersitTypes::TvTimeFormat TimeFormat = VersitTypes::tfUTC;
  /// Index into the parent's TimeZones of the zone used for writing in zone
  /// form; set by the caller (never by a read).
  int32_t TimeZoneIndex = 0;
  AnsiString Geo, Categories, Description, AltDesc, Location, Summary;
  std::vector<AnsiString> URL;
  /// The organiser in header form: "Name" <address>, or the bare address.
  AnsiString Organizer;
  AnsiString Contact;
  /// Machine local time; 0 not set; a negative DTStart, DTEnd or Due is an
  /// all-day date.
  double DTStart = 0, DTEnd = 0, Completed = 0, Due = 0, Created = 0, Modified = 0, DTStamp = 0;
  int32_t Priority = 0;
  int32_t PercentComplete = 0;
  VersitTypes::TVersitStatus Status = VersitTypes::vsNone;
  VersitTypes::TVersitTransp Transp = VersitTypes::vtOPAQUE;
  double RecurrenceID = 0;
  VersitTypes::TvRecurrence Recurrence;
  std::vector<TvException> Exceptions;
  std::vector<VersitTypes::TvAttachment> Attachments;
  std::vector<VersitTypes::TvAttendee> Attendees;
  std::vector<VersitTypes::TvAlarm> Alarms;
  std::vector<VersitTypes::TvFreeBusy> FreeBusy;
  /// The server's online-meeting data (X-ZANDREL-MEETING).
  AnsiString MeetingId;
  /// Items written in place of those the fields give: each removes the
  /// items of its name (without group) that GetItems wrote, then is
  /// written as it stands. Kept until ClearVersit(false).
  std::vector<VersitTypes::TVersitItem> Replacements;

 protected:
  /// The single fields (SUMMARY, DESCRIPTION, DTSTART, CREATED for DCREATED
  /// too, ...): each is read from the last item of its names.
  std::string_view SingleField(std::string_view Bare) const override;

 private:
  /// The zone of a date-time item by its TZID parameter (see
  /// `TvCalendar::FindTimeZone`); nullptr for a time without TZID.
  const VersitTypes::TvTimeZone* ZoneOf(const VersitTypes::TVersitItem& Item);
};

/// A VCALENDAR container.
class TvCalendar : public TXVersitParser {
 public:
  /// DefaultFormatVersion "2.0" (a parsed VERSION below it switches to the
  /// 7-bit form), empty lists.
  TvCalendar();
  ~TvCalendar() override;

  /// Frees every object.
  void ClearObjects();
  /// The inherited clearing; unless DataOnly the objects and time zones too.
  void ClearVersit(bool DataOnly) override;
  /// Parses a VCALENDAR: its time zones (8-bit form only) and calendar
  /// objects; other plain properties of the container are dropped, X-
  /// properties kept. The result is the parse's.
  bool SetVersit(std::string_view Obj, bool Embedded = false, bool SetPlain = false) override;
  /// ClearVersit(true) only when Recreate, then GetItems, then the
  /// inherited writing.
  AnsiString GetVersit(bool Recreate = false) override;
  /// Header, time zones and objects into the text to write.
  virtual void GetItems();

  /// The index in TimeZones of the zone named TZID (exact): a zone of the
  /// text, else one that ZoneResolver gives (it is appended), else -1.
  int FindTimeZone(std::string_view TZID);

  std::vector<std::unique_ptr<TvCalendarObject>> Objects;
  std::vector<VersitTypes::TvTimeZone> TimeZones;
  /// Gives the zone of a TZID that no VTIMEZONE of the text defines (an
  /// IANA or Windows zone name); false when it knows none. Set by the
  /// caller before SetVersit; none by default.
  std::function<bool(std::string_view TZID, VersitTypes::TvTimeZone& Zone)> ZoneResolver;

 private:
  bool Recreating = false;
};

}  // namespace VersitUnit
