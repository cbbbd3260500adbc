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
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "versit/VersitTypes.h"

namespace VersitUnit {
class TXVersitParser;
class TvCard;
}
namespace AnsiStringsUnit {
class TAnsiStringList;
}
namespace GWHelperUnit {
class TGWSessionObject;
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


// ============================================================================
// Contacts: vCard text to rows and back; attachments of versit objects
// ============================================================================

/// Stores the contact text Item (one or more vCards; SIF or ActiveSync
/// contacts XML and LDIF as the options Type_ name them) in the folder that
/// the folder session GroupSessionID has open: per card one `ContactItem`
/// row (a new one when ContactID is empty, else an update of ContactID),
/// its `ContactLocation` rows, attribute rows, attachments (the photo
/// among them) and tag links, all in one groupware transaction. The caller
/// has checked the folder rights. Options: ";MATCHUID", ";SETUID[=uid]",
/// ";VERIFY", ";EXRESULT", ";PARAMS=" (see the options text above).
/// Returns the `ITM_ID` of the card stored last (with ";VERIFY" and a
/// duplicate: the existing contact's id, nothing written); with ";EXRESULT"
/// the table "ITM_ID&ItemModified&" CR LF, id "&" 1/0 "&" CR LF. Empty when
/// the session is unknown, no card could be stored, or the commit failed
/// (the session's `LastError` is then 10, and the attachment files written
/// by this call are removed again). Never raises.
AnsiString vCardToGW(std::string_view GroupSessionID, std::string_view ContactID, std::string_view Item,
                     std::string_view Type_);

/// The UID rule shared by the versit importers: ";SETUID=" replaces UID;
/// with ";MATCHUID" the folder's item of that UID (column SField + "UID")
/// becomes ItemID (PField + "_ID" of the first match); with ";MATCHUID",
/// ";SETUID" or ";EAS=" (looked up in ";" + Type_) SField + "UID" = UID is
/// appended to Parameters. Evn selects events ("EVN"/"Evn") or contacts
/// ("ITM"/"Itm").
void HandleItemUID(bool Evn, std::string_view PField, std::string_view SField, std::string_view GroupSessionID,
                   AnsiString UID, std::string_view Type_, AnsiString& ItemID, AnsiString& Parameters);

/// The stored contact ContactID (with ";MATCHUID": its UID) of the folder
/// or group session as vCard text (";VERSION=", ";FILTER=", ";EMBEDATT"
/// apply), or SIF/ActiveSync XML, LDIF or the XML form as Type_ names.
/// pObject, when given, is the caller's card that receives the built card
/// (it is cleared first); it is left untouched when the answer is empty.
/// Empty when the session is unknown or the contact has no row (and for
/// the XML and LDIF forms until their converters exist). Never raises.
AnsiString GWTovCard(std::string_view GroupSessionID, std::string_view ContactID, std::string_view Type_,
                     VersitUnit::TvCard* pObject = nullptr);

/// Text lower-cased with every space removed (phone comparison).
AnsiString CanonicalizePhone(std::string_view Text);

/// Whether the stored group card UID of FolderSession holds exactly the
/// member addresses of List (compared sorted, each stored address
/// normalised without angle brackets). Name is not used. fvCard, when
/// given, receives the parsed stored card (a card is made there when it
/// is empty); it stays with the caller. False when the card is not found.
bool ComparevCardMembers(const AnsiStringsUnit::TAnsiStringList& List, std::string_view Name,
                         std::string_view FolderSession, std::string_view UID,
                         std::unique_ptr<VersitUnit::TvCard>* fvCard = nullptr);

/// Moves the attachments of a stored versit object into the item's
/// attachment store (called after the item's row is queued): links to
/// this account's WebDAV attachments are kept (or copied from another
/// item), "cid:" links are resolved from the ";CIDFILE=" message, stored
/// attachments the list no longer names are deleted, the card's photo (Card
/// may be nullptr) becomes "ContactPicture.jpg" of type "P", and inline
/// data and other links are stored as files ("F") and links ("U").
/// Modified := true when what was stored differs from what the text sent.
/// Names and ids that would leave the item's folder ("/", "\", "..", NUL)
/// are refused: such an attachment is dropped. NewItem: ItemID was drawn
/// for an item this call creates, which has no stored attachments to
/// delete. Never raises.
void SetAttachments(GWHelperUnit::TGWSessionObject& O, int GroupIndex, std::string_view ItemID,
                    std::string_view Type_, VersitUnit::TvCard* Card, bool& Modified,
                    std::vector<VersitTypes::TvAttachment>& Attachments, bool NewItem = false);
/// Appends the item's stored attachments to Attachments (inline with
/// EmbedAtt for files, else as links) and, for a card, fills its photo
/// (reduced to 300 x 300 JPEG when larger than `MaxvCardPhotoSize`).
/// Never raises.
void ProcessAttachments(GWHelperUnit::TGWSessionObject& O, int GroupIndex, std::string_view ItemID,
                        std::vector<VersitTypes::TvAttachment>& Attachments, VersitUnit::TvCard* Card,
                        bool EmbedAtt);
/// Splits a WebDAV attachment URL: AttName := the URL-decoded text after
/// the last "/" (up to "?"); ObjectID (optional) := the segment before it;
/// Folder (optional) := the path between the account's WebDAV attachment
/// URL (AccountURL) and the item id, with "/" as "\".
void GetURLComponents(std::string_view URL, AnsiString& AttName, AnsiString* ObjectID = nullptr,
                      AnsiString* Folder = nullptr, std::string_view AccountURL = {});

}  // namespace GWVersitUnit

// ============================================================================
// Events, tasks, journal entries and notes: calendar text to rows and back
// ============================================================================

namespace VersitUnit {
class TvCalendar;
}

namespace GWVersitUnit {

/// Stores calendar text Item (an iCalendar or vCalendar with events,
/// to-dos and journal entries; a vNote; plain text, with the options type
/// "text/plain", as a note) in the folder or group session GroupSessionID:
/// per object one `Event` row (a new one when EventID is empty, else an
/// update of EventID) with its recurrence, exception, attendee, reminder,
/// attribute, attachment and tag rows, all in one groupware transaction. A
/// changed instance of a series (same UID, RECURRENCE-ID) is stored as an
/// event of class "O" of its own, linked to the series by an exception row;
/// objects with a RECURRENCE-ID are otherwise skipped unless
/// AllowOcurrence. Options: ";MATCHUID", ";SETUID[=uid]", ";VERIFY",
/// ";EXRESULT", ";PARAMS=", ";NOEDITTAGS", ";RCRID=". Returns the `EVN_ID`
/// of the object stored last (";VERIFY" with a duplicate: the stored id);
/// with ";EXRESULT" the table "EVN_ID&ItemModified&" CR LF, id "&" 1/0 "&"
/// CR LF. Empty when the session is unknown, nothing was stored or the
/// commit failed (the session's `LastError` is then 10). Calendar items,
/// notes and file items in SIF or ActiveSync XML are read too (ActiveSync
/// merged into the stored item EventID). Never raises.
AnsiString vCalendarToGW(std::string_view GroupSessionID, std::string_view EventID, std::string_view Item,
                         std::string_view Type_, bool AllowOcurrence);

/// The stored event, task, journal entry, note or file item EventID (with
/// ";MATCHUID": its UID) as iCalendar or vNote text (";FILTER=",
/// ";EMBEDATT" apply; "text/plain" gives a note's plain body; "sif"/"eas"
/// give calendar items, notes and file items as synchronisation XML). A private
/// item of another owner read without the Admin right is written reduced
/// (times, recurrence, class; no summary, location, description, people,
/// reminders, attachments or busy status); a confidential one gives an
/// empty answer. pObject, when given, receives the built calendar (or, for
/// a note, nothing) and owns it then. ParentClass is the class of the series
/// when an occurrence is built. Empty when the session is unknown or there
/// is no such row. Never raises.
AnsiString GWTovCalendar(std::string_view GroupSessionID, std::string_view EventID, std::string_view Type_,
                         std::unique_ptr<VersitUnit::TvCalendar>* pObject = nullptr,
                         std::string_view ParentClass = {});

/// An event row as the interval list reads it (see KeptRecurrenceTimes).
struct TEventRowTimes {
  AnsiString EventID, RecurrenceID, Class, TimeFormat;
  int32_t StartDate = 0, StartTime = -1, EndDate = 0, EndTime = -1;
  /// The columns of the event's recurrence row by name ("RcrEndDate" ..
  /// "RcrYearRepetition"); empty for an event without one.
  std::function<int32_t(std::string_view)> RecurrenceField;
};

/// For a stored event whose item properties keep a recurrence its rows
/// cannot hold (a rule with lists or of another frequency, RDATEs), its
/// occurrences as the text GWTovCalendar writes for it gives them: the
/// row's start and end of each (server local time; floating times as they
/// stand; dates negative) whose start lies from From to Until, at most Max,
/// ascending. Changed occurrences (rows of their own) are left out. False,
/// with Times empty, when no kept rule or RDATE takes part: the rows'
/// recurrence is then the event's whole recurrence. Never raises.
bool KeptRecurrenceTimes(const TEventRowTimes& Row, double From, double Until, size_t Max,
                         std::vector<std::pair<double, double>>& Times);

}  // namespace GWVersitUnit
