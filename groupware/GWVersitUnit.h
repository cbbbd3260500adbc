#pragma once
// GWVersitUnit: the mapping between versit text (vCard, vCalendar, vNote)
// and groupware rows. This header holds the small conversions that every
// direction shares: the options text of a groupware call and the content
// type it names, the one-letter codes of the groupware tables for share
// classes, statuses, time formats and object kinds, the X- properties that
// are never stored as attributes, the date and time numbers of the tables,
// and the reading of an event's attendee rows.
//
// Options text: at most `kMaxOptionsLength` characters (longer text is
// cut): an optional content type, then options ";NAME" or ";NAME=value";
// names match without regard to case, values keep their case and run to
// the next ";".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "versit/VersitTypes.h"

namespace VersitUnit {
class TXVersitParser;
}

namespace GWVersitUnit {

using AnsiString = std::string;

/// Longest options text read; the rest is ignored.
inline constexpr size_t kMaxOptionsLength = 255;

/// Content types named by an options text.
enum VersitConvertType : uint8_t {
  vctVersit = 0, vctSIF = 1, vctEAS = 2, vctLDIF = 3, vctXML = 4, vctTextPlain = 5
};

/// Position (from 1) of Param in the upper-cased options (cut to 255); 0
/// when the options are empty or Param is absent. Param is given upper-case.
int VersitCheckParamType(std::string_view Type_, std::string_view Param);
/// The value of the option Param (e.g. ";SETUID="): the text after it up to
/// the next ";" (or the end), URL-decoded when asked and not empty; empty
/// when absent.
AnsiString GetParamTypeValue(std::string_view Type_, std::string_view Param, bool bURLDecode);
/// ";VERIFY" present.
bool CheckVERIFY(std::string_view Type_);
/// The content type of the options (or, for empty options, of Item: an XML
/// text whose first element is "ApplicationData" is ActiveSync, other XML
/// SIF, anything else versit). FP := the number after "=" of the type part
/// (0 when none or not a number).
VersitConvertType GetVersitParamType(std::string_view Type_, int32_t& FP, std::string_view Item);

/// Share letters: vcPublic "U", vcPrivate "P", vcConfidential "C"; reading
/// "C" and "P" gives those, anything else vcPublic.
AnsiString SetVersitClass(VersitTypes::TVersitClass Class_);
VersitTypes::TVersitClass GetVersitClass(std::string_view Letter);
/// Time format letters: tfFloating "F", tfTZ "Z", others "L"; reading "F",
/// "Z", anything else tfUTC.
AnsiString GWSetTimeFormat(VersitTypes::TvTimeFormat Format);
VersitTypes::TvTimeFormat GWGetTimeFormat(std::string_view Letter);
/// Status letters (vsNone "N" ... vsDELEGATED "E"); unknown letters read as
/// vsNone.
AnsiString GWSetStatus(VersitTypes::TVersitStatus Status);
VersitTypes::TVersitStatus GWGetStatus(std::string_view Letter);
/// Attendee role letters to ROLE texts: "G" CHAIR, "Q" REQ-PARTICIPANT,
/// "T" OPT-PARTICIPANT, "S" NON-PARTICIPANT; unknown letters give empty.
AnsiString GWGetRole(std::string_view Letter);

/// The object kind of a class letter: "E" event, "T" to-do, "J" journal;
/// any other letter leaves Type_ as it is.
void SetObjTypeFromEvnClassType(VersitTypes::TVersitCalendarType& Type_, std::string_view EvnClass);
/// The same on a calendar object (any object with a `Type_` field).
template <class TCalendarObject>
void SetObjTypeFromEvnClass(TCalendarObject& Obj, std::string_view EvnClass) {
  SetObjTypeFromEvnClassType(Obj.Type_, EvnClass);
}
/// The busy-status bits of the event flags column from the object's kept
/// X-MICROSOFT-CDO-INTENDEDSTATUS (else -BUSYSTATUS) property: "busy" 0,
/// "free" 4, "tentative" 8, "oof" 16, other 0; a TRANSP property with a
/// transparent object gives 4. Without the property: 4 when transparent.
int32_t GetEventVersitFlagsCore(VersitUnit::TXVersitParser& Obj, VersitTypes::TVersitTransp Transp);
/// The same on a calendar object (any object with a `Transp` field).
template <class TCalendarObject>
int32_t GetEventVersitFlags(TCalendarObject& Obj) {
  return GetEventVersitFlagsCore(Obj, Obj.Transp);
}

/// Whether the X- property is never stored as an attribute (exact names).
bool SkipXAttribute(std::string_view Name);
/// Appends "X-SERVER-UID" with the value ID to X, then ID := UID.
void ProcessServerUID(AnsiString& ID, std::string_view UID, VersitTypes::TVersitAttributeList& X);

/// Unix time to date-time and back; 0 gives 0.
double GetUnixTime(uint32_t UnixTime);
uint32_t SetUnixTime(double DateTime);
/// The date-time of a Julian day and minutes: minutes below 0 give the
/// negated date (date-only); else the date + minutes / 1440.
double GetDateTime(int32_t JulianDay, int32_t Minutes);
/// Day := the Julian day of |DateTime|; Minutes := -1 for a negative value,
/// else hour * 60 + minute of its time.
void SetDateTime(double DateTime, int32_t& JulianDay, int32_t& Minutes);

/// Appends to Attendees one record per attendee row of the event
/// (`GWAPIUnit::GetEventContacts`); an empty table leaves it untouched.
void GWGetAttendees(std::string_view GroupSessionID, std::string_view EventID,
                    std::vector<VersitTypes::TvAttendee>& Attendees);

}  // namespace GWVersitUnit
