#pragma once
// VersitNoteXML: notes and file items of the groupware in synchronisation
// XML. A note (vNote text) travels in the ActiveSync form (Notes namespace,
// or, for clients that cannot store notes, as an all-day calendar event or
// a task, chosen by the EASP_NoteAsEvent and EASP_NoteAsTask flags) or in
// the SIF form ("note" element). A file of a Files folder travels as a
// "File" description carried by the same vNote object. `ParseXML` tells
// which kind of XML item a text is.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace VersitUnit {
class TvNote;
}

namespace VersitConvertUnit {

using AnsiString = std::string;

/// Days "Cal:Start" of a note written as an event lies after today with
/// EASP_DistantDate.
inline constexpr int32_t EAS_DayShift = 365;
/// Longest "Cal:UID" written without EASP_New.
inline constexpr std::size_t kEASNoteUIDLength = 64;

/// The vNote text of a new note whose body is Str.
AnsiString PlainTovNote(std::string_view Str);
/// The vNote text of the note in the XML (ActiveSync form when EAS, else
/// SIF), rebuilt from the fields. masterObj, when given, is the stored note
/// being updated (it stays the caller's and is changed); otherwise a new
/// note is used. Empty when the text holds no XML element. Flags of Params:
/// EASP_New (the body is read from the "Body" element), EASP_Out (an
/// update keeps the stored subject), EASP_NoteAsEvent ("Location" kept as
/// the X-EVENT-LOCATION property), EASP_NoteAsTask (a new note's subject
/// loses a leading "~").
AnsiString XMLTovNote(std::string_view Str, bool EAS, int32_t Params, VersitUnit::TvNote* masterObj = nullptr);
/// A note a SIF client sent back (New, read by XMLTovNote) made whole again,
/// as KeepUnseenContactFields makes a contact: each field the client sent
/// back as it was given (Seen: the SIF form of the stored note, read back)
/// is the stored one (Stored); what the form does not carry (a description,
/// attachments, extension properties) stays.
void KeepUnseenNoteFields(VersitUnit::TvNote& New, const VersitUnit::TvNote& Stored, const VersitUnit::TvNote& Seen);
/// The XML of the note, indented, without declaration: "ApplicationData"
/// (EAS) or "note" (SIF, passed through `XMLToSIF`). In the ActiveSync form
/// without EASP_Out the note is written with the Notes extras, or as an
/// all-day event (EASP_NoteAsEvent; today, or EAS_DayShift days on with
/// EASP_DistantDate) or a task (EASP_NoteAsTask). With EASP_New a non-empty
/// body is written as "AirSyncBase:Body".
AnsiString vNoteToXML(VersitUnit::TvNote& vNote, bool EAS, int32_t Params);
/// A new note (the caller's) filled from a "File" description: sensitivity,
/// name, created, modified, description, categories, contenttype (into
/// Temp) and body (Base64-decoded when enc="base64"). Returned also when the
/// text holds no element (then empty).
std::unique_ptr<VersitUnit::TvNote> FileTovNote(std::string_view Str);
/// The "File" description of the note, indented, without declaration; the
/// body Base64-encoded with enc="base64", or with EASP_Link the note's URL
/// with enc="webdav".
AnsiString vNoteToFile(VersitUnit::TvNote& vNote, int32_t Params);
/// Which XML item Item is. Tag := "" unless Item is non-empty and begins
/// with "<"; then the first "<![CDATA[" is removed from Item itself and the
/// text parsed. Without Attrib Tag := the tag name of the first element (as
/// written, prefix included). With Attrib Tag := the namespace of the first
/// child of that element that is not "AirSyncBase:" (the prefix with its
/// ":", or the child's xmlns attribute), or the last one met; "" for an
/// element without children.
void ParseXML(std::string& Item, std::string& Tag, bool Attrib);

}  // namespace VersitConvertUnit
