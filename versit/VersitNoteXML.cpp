// Notes and file items in synchronisation XML.

#include "versit/VersitNoteXML.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "Components/Lib/Base64.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCalendarXML.h"
#include "versit/VersitConvert.h"
#include "versit/VersitTypes.h"
#include "versit/VersitUnit.h"
#include "versit/VersitXMLKept.h"

namespace VersitConvertUnit {

using namespace VersitTypes;
using VersitUnit::TvNote;
using XMLUnit::TXMLObject;

namespace {

// Converts notes and file items between TvNote objects and XML text. The readers parse the text
// into an element tree, take its first named element and copy child values into note fields; the
// writers build such a tree from the fields and return its text. The Params flags choose the shape
// of a note, and both directions must agree on it. Elements outside the note's fields travel
// through the note's X list, but just for a note in its own form. The event location has no field
// of its own, so it lives in that list too, under the name below.
constexpr std::string_view kEventLocation = "X-EVENT-LOCATION";

/// The first element of a parsed document; nullptr when there is none.
TXMLObject* FirstElement(const TXMLObject& Doc) {
  // A child may be null or have no tag name; both are passed over, so the callers get a named
  // element or nullptr.
  for (const auto& C : Doc.Children)
    if (C && !C->XMLTagName.empty()) return C.get();
  return nullptr;
}

/// A date-time of the ActiveSync form in true UTC.
AnsiString EASDateTime(double DT) { return XMLGetDateTime(DT, true, tfUTC, nullptr, false, true); }

/// Whether a note element of this local name is read or written by the
/// note's fields (a SIF client's Color or Width is not: it is kept).
bool NoteReadByFields(std::string_view Local) {
  // The set is built once, and its views point at string literals, which live as long as the
  // program. An element newly read or written through a field belongs here as well, or the keeping
  // of unread elements would handle it a second time.
  static const std::unordered_set<std::string_view> Names = {
      "Body", "CompressedRTF", "NativeBodyType", "Categories", "Sensitivity", "Subject", "Location",
      "MessageClass", "LastModifiedDate", "SIFVersion"};
  return Names.count(Local) > 0;
}

/// Whether the item is a note in its own form (not an event or a task that
/// carries it, whose elements are those of its stand-in).
bool OwnForm(bool EAS, int32_t Params) { return !(EAS && (Params & (EASP_NoteAsEvent | EASP_NoteAsTask))); }

}  // namespace

AnsiString PlainTovNote(std::string_view Str) {
  TvNote Note;
  Note.Body = AnsiString(Str);
  return Note.GetVersit(true);
}

AnsiString XMLTovNote(std::string_view Str, bool EAS, int32_t Params, TvNote* masterObj) {
  TXMLObject Doc;
  Doc.ParseXML(Str);
  const TXMLObject* Item = FirstElement(Doc);
  if (!Item) return {};
  std::unique_ptr<TvNote> Own;
  TvNote* Note = masterObj;
  if (!Note) {
    Own = std::make_unique<TvNote>();
    Note = Own.get();
  }
  const bool Update = masterObj != nullptr;
  // The stored body is replaced only when the text brings a body element, so an update that leaves
  // the body out does not empty the note.
  if (Item->Child("Body") || Item->Child("CompressedRTF")) {
    if (EAS && (Params & EASP_New))
      Note->Body = GetXMLBody(Item->Child("Body"));
    else
      Note->Body = GetXMLBody(Item);
  }
  Note->Categories = XMLGetCategories(Item, "Categories", EAS);
  // Text that is not a number counts as 0 here, so an odd value does not stop the reading.
  Note->Class_ = GetXMLClass(static_cast<int32_t>(rtl::StrToIntDef(rtl::Trim(XMLUnit::GetXMLValue(Item, "Sensitivity")), 0)));
  if (!(Update && (Params & EASP_Out))) Note->Summary = XMLUnit::GetXMLValue(Item, "Subject");
  // One "~" goes, not a run of them: "~~Milk" becomes "~Milk". An update keeps the mark in the
  // subject.
  if (EAS && (Params & EASP_NoteAsTask) && !Update && !Note->Summary.empty() && Note->Summary[0] == '~')
    Note->Summary.erase(0, 1);
  if (EAS && (Params & EASP_NoteAsEvent)) {
    AnsiString Location = XMLUnit::GetXMLValue(Item, "Location");
    // Undoes the "~" that vNoteToXML puts before the location: "~Room 4" is stored as "Room 4". A
    // bare "~", written for a note without a location, becomes empty and leaves the X list as it
    // was.
    if (!Location.empty() && Location[0] == '~') Location.erase(0, 1);
    if (!Location.empty()) {
      // FindX gives a negative index when the property is absent. An existing one is overwritten
      // in place, so repeated updates do not pile up copies.
      const int Idx = Note->FindX(kEventLocation);
      if (Idx >= 0)
        Note->X[static_cast<std::size_t>(Idx)].Value = Location;
      else
        AddXAttribute(Note->X, kEventLocation, Location, "", "");
    }
  }
  if (OwnForm(EAS, Params)) ReadKeptElements(Item, Note->X, EAS, NoteReadByFields);
  return Note->GetVersit(true);
}

AnsiString vNoteToXML(TvNote& vNote, bool EAS, int32_t Params) {
  TXMLObject Doc;
  TXMLObject* Item = Doc.AddChild(EAS ? "ApplicationData" : "note");
  // N is the namespace prefix for the elements written after the branches. It stays empty for the
  // SIF form and for ActiveSync with EASP_Out, which gives plain names such as "Body".
  AnsiString N;
  if (EAS && !(Params & EASP_Out)) {
    if (Params & EASP_NoteAsEvent) {
      Item->AddChild("Cal:AllDayEvent", "1");
      Item->AddChild("Cal:BusyStatus", "1");
      XMLUnit::AddXMLValue(Item, "Cal:DTStamp", EASDateTime(vNote.Modified));
      // Date() is a whole day number, so adding days keeps the start at midnight, and the end one
      // day later makes the event last exactly one day.
      const double Start = static_cast<double>(rtl::Date()) + ((Params & EASP_DistantDate) ? EAS_DayShift : 0);
      Item->AddChild("Cal:Start", EASDateTime(Start));
      Item->AddChild("Cal:End", EASDateTime(Start + 1));
      const int Idx = vNote.FindX(kEventLocation);
      Item->AddChild("Cal:Location", "~" + (Idx >= 0 ? vNote.X[static_cast<std::size_t>(Idx)].Value : AnsiString()));
      Item->AddChild("Cal:MeetingStatus", "0");
      AnsiString UID = vNote.UID;
      // The size test matters because resize would also lengthen a short UID, filling it with NUL
      // characters.
      if (UID.size() > kEASNoteUIDLength && !(Params & EASP_New)) UID.resize(kEASNoteUIDLength);
      XMLUnit::AddXMLValue(Item, "Cal:UID", UID);
      N = "Cal:";
    } else if (Params & EASP_NoteAsTask) {
      Item->AddChild("Tasks:Complete", "0");
      Item->AddChild("Tasks:Importance", "1");
      Item->AddChild("Tasks:ReminderSet", "0");
      N = "Tasks:";
    } else {
      N = "Notes:";
      Item->AddChild("Notes:MessageClass", "IPM.StickyNote");
      XMLUnit::AddXMLValue(Item, "Notes:LastModifiedDate", EASDateTime(vNote.Modified));
    }
  }
  // Without EASP_New the body element is written even when empty; with it an empty body is left
  // out.
  if (!(Params & EASP_New)) {
    Item->AddChild(N + "Body", vNote.Body);
  } else if (!vNote.Body.empty()) {
    TXMLObject* Body = Item->AddChild("AirSyncBase:Body");
    Body->AddChild("Type", "1");
    Body->AddChild("Data", vNote.Body);
    Item->AddChild("AirSyncBase:NativeBodyType", "1");
  }
  XMLSetCategories(Item, N + "Categories", vNote.Categories, EAS);
  // Of the forms written here, just the plain Notes one goes without a sensitivity; there N is
  // "Notes:".
  if (N != "Notes:") Item->AddChild(N + "Sensitivity", SetXMLClass(vNote.Class_));
  XMLUnit::AddXMLValue(Item, N + "Subject", vNote.Summary);
  if (OwnForm(EAS, Params)) WriteKeptElements(Item, vNote.X, EAS, NoteReadByFields);
  const AnsiString Text = Doc.XML(true);
  return EAS ? Text : XMLToSIF(Text);
}

std::unique_ptr<TvNote> FileTovNote(std::string_view Str) {
  auto Note = std::make_unique<TvNote>();
  TXMLObject Doc;
  Doc.ParseXML(Str);
  const TXMLObject* File = FirstElement(Doc);
  if (!File) return Note;
  using XMLUnit::GetXMLValue;
  Note->Class_ = GetXMLClass(static_cast<int32_t>(rtl::StrToIntDef(rtl::Trim(GetXMLValue(File, "sensitivity")), 0)));
  Note->Summary = GetXMLValue(File, "name");
  Note->Created = VSetDate(rtl::Trim(GetXMLValue(File, "created")), vdtDateTime);
  Note->Modified = VSetDate(rtl::Trim(GetXMLValue(File, "modified")), vdtDateTime);
  Note->Description = GetXMLValue(File, "description");
  Note->Categories = GetXMLValue(File, "categories");
  Note->Temp = GetXMLValue(File, "contenttype");
  if (const TXMLObject* Body = File->Child("body")) {
    // The value of enc is compared without regard to case. Other values, or none, leave the text
    // undecoded.
    if (rtl::LowerCase(Body->Attribute("enc")) == "base64")
      Note->Body = Base64::Base64Decode(Body->Value());
    else
      Note->Body = Body->Value();
  }
  return Note;
}

AnsiString vNoteToFile(TvNote& vNote, int32_t Params) {
  TXMLObject Doc;
  TXMLObject* File = Doc.AddChild("File");
  File->AddChild("sensitivity", SetXMLClass(vNote.Class_));
  File->AddChild("name", vNote.Summary);
  File->AddChild("created", VGetDate(vNote.Created, vdtDateTime, tfUTC));
  File->AddChild("modified", VGetDate(vNote.Modified, vdtDateTime, tfUTC));
  // Counts the bytes of the body before Base64 encoding, so it is smaller than the length of a
  // non-empty encoded text below.
  File->AddChild("size", static_cast<int64_t>(vNote.Body.size()));
  File->AddChild("description", vNote.Description);
  File->AddChild("categories", vNote.Categories);
  XMLUnit::AddXMLValue(File, "contenttype", vNote.Temp);
  if (Params & EASP_Link) {
    File->AddChild("body", vNote.URL)->AddAttribute("enc", "webdav");
  } else {
    File->AddChild("body", Base64::Base64Encode(vNote.Body))->AddAttribute("enc", "base64");
  }
  return Doc.XML(true);
}

void ParseXML(std::string& Item, std::string& Tag, bool Attrib) {
  Tag.clear();
  if (Item.empty() || Item[0] != '<') return;
  static constexpr std::string_view CData = "<![CDATA[";
  // With the opening mark gone, the XML wrapped in the CDATA section is parsed as elements instead
  // of plain text. The caller's string is changed by this.
  const std::size_t At = Item.find(CData);
  if (At != std::string::npos) Item.erase(At, CData.size());
  TXMLObject Doc;
  Doc.ParseXML(Item);
  const TXMLObject* First = FirstElement(Doc);
  if (!First) return;
  if (!Attrib) {
    Tag = First->XMLTagName;
    return;
  }
  for (const auto& C : First->Children) {
    if (!C || C->XMLTagName.empty()) continue;
    const std::size_t Colon = C->XMLTagName.find(':');
    // "Cal:Subject" gives "Cal:" with the colon kept, the form in which the test below compares
    // it.
    Tag = Colon != std::string::npos ? C->XMLTagName.substr(0, Colon + 1) : C->Attribute("xmlns");
    // An "AirSyncBase:" child can occur in several kinds of item and does not settle the kind, so
    // the search goes on: "AirSyncBase:Body" followed by "Notes:Subject" gives "Notes:".
    if (Tag != "AirSyncBase:") break;
  }
}

}  // namespace VersitConvertUnit
