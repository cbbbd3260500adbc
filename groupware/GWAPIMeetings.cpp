// The groupware functions that attach an online meeting to an event and
// remove it again: the meeting is kept in the conference file and described
// to the caller in its parameter form.

#include <exception>
#include <memory>
#include <string>

#include "Components/Lib/MimeUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/MeetingAPI.h"

namespace GWAPIUnit {

using MeetingAPI::TMeetingItem;
using MeetingAPI::TMeetingRequest;

namespace {

/// The meeting error of the running meeting call, kept per thread.
thread_local int32_t MeetingError = 0;

/// Copies a non-zero meeting error into the session's `LastError`.
void KeepError(GWHelperUnit::TGWSessionObject* Session) {
  // Zero is not copied, so a meeting call that succeeds leaves an earlier `LastError` of the
  // session as it was.
  if (Session && MeetingError != 0) Session->LastError = MeetingError;
}

/// The stored meeting of MeetingID, ID := its id without the domain; none
/// (with the meeting error `merInvalidID`) when it cannot be read.
std::unique_ptr<TMeetingItem> LoadMeeting(std::string_view MeetingID, std::string& ID) {
  std::string Domain;
  // ID is set before anything can fail, and the caller reuses it as the key when it writes back or
  // deletes; the domain that SplitId takes off is dropped.
  ID = std::string(MeetingID);
  TMeetingItem::SplitId(ID, Domain);
  std::unique_ptr<TMeetingItem> Item;
  // Both tests are needed: the call may report success and still hand back no item, and callers
  // dereference whatever is returned here.
  if (!TMeetingRequest::ConferenceXML(ID, MeetingAPI::xaGet, &Item, nullptr) || !Item) {
    MeetingError = MeetingAPI::merInvalidID;
    return nullptr;
  }
  return Item;
}

}  // namespace

// Must be asked on the thread that ran the meeting call, and before the next one, because
// AddMeetingInfo and DeleteMeeting both start by setting the value back to 0.
int32_t LastMeetingError() { return MeetingError; }

// Creates a meeting when MeetingID is empty and changes the stored one otherwise. Returns the
// meeting as parameter text, or an empty string with the reason in the meeting error.
std::string AddMeetingInfo(std::string_view SessionID, std::string_view Parameters, std::string_view MeetingID) {
  MeetingError = 0;
  GWHelperUnit::TGWSessionObject* Session = GWHelperUnit::GetGWSessionObject(SessionID, true);
  if (!Session) {
    // Without a session there is no `LastError` to fill, so this reason can only be read through
    // LastMeetingError.
    MeetingError = MeetingAPI::merNotAuthenticated;
    return {};
  }
  std::string Result;
  try {
    // The steps run in a lambda called on the spot, so that each early return ends only the steps
    // and still passes through KeepError below.
    [&] {
      int32_t Err = 0;
      // A create has no id yet, hence the flag that accepts an empty one; DeleteMeeting passes 0
      // instead.
      if (!Session->AuthenticateMeeting(MeetingID, Err, GWHelperUnit::mamAllowEmptyID)) {
        MeetingError = Err;
        return;
      }
      // Parsed ahead of the branch because both ways use it: a create stores New itself, an update
      // only reads the changes from it.
      std::unique_ptr<TMeetingItem> New = TMeetingItem::ImportFromParams(Parameters);
      if (!New) {
        MeetingError = MeetingAPI::merInvalidInfo;
        return;
      }
      if (MeetingID.empty()) {
        if (!New->CreateMeeting(Session->Email, Err)) {
          MeetingError = Err;
          return;
        }
        // Runs after CreateMeeting has accepted the item, since New->ID is the key it is stored
        // under.
        if (!TMeetingRequest::ConferenceXML(New->ID, MeetingAPI::xaAdd, nullptr, New.get())) {
          MeetingError = MeetingAPI::merSaveError;
          return;
        }
        Result = New->ExportAsParams(Session->Email, false);
        return;
      }
      std::string ID;
      const std::unique_ptr<TMeetingItem> Item = LoadMeeting(MeetingID, ID);
      if (!Item) return;
      // The changes are merged into the loaded item, and that item is written back, so New never
      // replaces the stored meeting as a whole.
      if (!Item->ModifyMeeting(Session->Email, *New, Err)) {
        MeetingError = Err;
        return;
      }
      if (!TMeetingRequest::ConferenceXML(ID, MeetingAPI::xaUpdate, nullptr, Item.get())) {
        MeetingError = MeetingAPI::merSaveError;
        return;
      }
      Result = Item->ExportAsParams(Session->Email, false);
    }();
  } catch (const std::exception&) {
    Result.clear();
    // A more exact reason set before the exception is kept; the save error only fills the gap.
    if (MeetingError == 0) MeetingError = MeetingAPI::merSaveError;
  }
  KeepError(Session);
  return Result;
}

// Takes the meeting out of the conference file; true only when every step, including the final
// write, went through.
bool DeleteMeeting(std::string_view SessionID, std::string_view MeetingID) {
  MeetingError = 0;
  GWHelperUnit::TGWSessionObject* Session = GWHelperUnit::GetGWSessionObject(SessionID, true);
  if (!Session) {
    MeetingError = MeetingAPI::merNotAuthenticated;
    return false;
  }
  bool Result = false;
  try {
    [&] {
      int32_t Err = 0;
      if (!Session->AuthenticateMeeting(MeetingID, Err, 0)) {
        MeetingError = Err;
        return;
      }
      std::string ID;
      const std::unique_ptr<TMeetingItem> Item = LoadMeeting(MeetingID, ID);
      if (!Item) return;
      // A session with Super set may delete a meeting organized by someone else; for others the
      // stored item decides, which is why it is loaded first.
      if (!Session->Super && !Item->IsOrganizer(Session->Email)) {
        MeetingError = MeetingAPI::merOnlyOrganizer;
        return;
      }
      // Comes before the removal from the conference file, so a refusal here leaves the stored
      // entry in place.
      if (!Item->DeleteMeeting(Session->Email, Err)) {
        MeetingError = Err;
        return;
      }
      if (!TMeetingRequest::ConferenceXML(ID, MeetingAPI::xaDelete, nullptr, nullptr)) {
        MeetingError = MeetingAPI::merSaveError;
        return;
      }
      Result = true;
    }();
  } catch (const std::exception&) {
    Result = false;
    if (MeetingError == 0) MeetingError = MeetingAPI::merSaveError;
  }
  KeepError(Session);
  return Result;
}

// ---- The meeting step of an event write ----------------------------------------

namespace {

/// The value of Name in the URL-query text (names compared
/// case-insensitively); Found tells whether it is there.
std::string QueryParam(std::string_view Query, std::string_view Name, bool* Found = nullptr) {
  CalendarCore::TParamList List;
  CalendarCore::ParseParameters(Query, List, true, true, true);
  return CalendarCore::GetParamField(List, Name, Found);
}

/// Replaces the first occurrence of Placeholder in Text (ASCII case
/// ignored) by Value; false when there is none.
bool ReplacePlaceholder(std::string& Text, std::string_view Placeholder, std::string_view Value) {
  // The search runs on lower-case copies, but the position is applied to the original, which works
  // because ASCII lowering keeps lengths. In "Join: %Meeting.Desc%" the match is at 6 and 14
  // characters are replaced.
  const std::string Lower = rtl::LowerCase(Text);
  const size_t At = Lower.find(rtl::LowerCase(Placeholder));
  if (At == std::string::npos) return false;
  Text.replace(At, Placeholder.size(), Value);
  return true;
}

/// Sets (or adds) the parameter Name of the URL-query text.
void SetQueryParam(std::string& Query, std::string_view Name, std::string_view Value) {
  std::string Out;
  size_t Pos = 0;
  bool Done = false;
  // Rebuilds the text pair by pair. With Name "b" and Value "9", "a=1&b=2&&B=3" becomes
  // "a=1&b=9&": the first match gets the new value, later matches and empty pairs are dropped, and
  // each pair kept ends in "&".
  while (Pos <= Query.size()) {
    size_t End = Query.find('&', Pos);
    if (End == std::string::npos) End = Query.size();
    const std::string Pair = Query.substr(Pos, End - Pos);
    if (!Pair.empty()) {
      if (rtl::SameText(rtl::Trim(Pair.substr(0, Pair.find('='))), Name)) {
        if (!Done) Out += std::string(Name) + "=" + MimeUnit::URLEncode(Value) + "&";
        Done = true;
      } else {
        Out += Pair + "&";
      }
    }
    Pos = End + 1;
  }
  if (!Done) Out += std::string(Name) + "=" + MimeUnit::URLEncode(Value) + "&";
  Query = Out;
}

}  // namespace

// Returns true on every path, so the outcome shows only in the reference arguments: a new EventID,
// the changed note in Parameters and the meeting id in XParams.
bool HandleMeeting(GWHelperUnit::TGWSessionObject& Session, int32_t GroupIndex, std::string& EventID, std::string_view MeetingAction,
                   std::string& Parameters, std::string& XParams) {
  if (GroupIndex < 0 || GroupIndex >= static_cast<int32_t>(Session.GroupSessions.size())) return true;
  const std::string GroupSessionID = Session.GroupSessions[static_cast<size_t>(GroupIndex)].GroupSessionID;
  // The meeting data: the parameters first, then the stored event.
  bool Exists = false;
  std::string Organizer, Note, MeetingID;
  std::string Row;
  CalendarCore::TResultFields Fields;
  if (!EventID.empty()) {
    std::string R = GetEventInfo(GroupSessionID, EventID, {}, true);
    if (CalendarCore::GetResultFieldsResultLines(R, Fields, false)) {
      const std::vector<std::string> Lines = CalendarCore::ResultValueLines(R);
      if (!Lines.empty()) Row = Lines[0];
    }
    // The row counts only if it carries the very id asked for; otherwise the event is treated as
    // not stored.
    Exists = !Row.empty() && rtl::Trim(CalendarCore::GetFieldResult(Row, "EVN_ID", Fields)) == EventID;
  }
  auto Value = [&](std::string_view Name) {
    bool Found = false;
    std::string V = QueryParam(Parameters, Name, &Found);
    // The stored value is used only when the parameter is absent. A parameter given with an empty
    // value counts as found and hides the stored one.
    if (!Found && Exists) V = CalendarCore::GetFieldResult(Row, Name, Fields);
    return V;
  };
  Organizer = Value("EvnOrganizer");
  if (Organizer.empty()) Organizer = Session.Email;
  Note = Value("EvnNote");
  MeetingID = rtl::Trim(Value("EvnMeetingId"));

  const std::string Action = rtl::LowerCase(MeetingAction);
  if (Action == "create" || Action == "1") {
    const bool New = EventID.empty();
    // An event with an id gets a meeting only if its row was read and no meeting id is known, so a
    // repeated create does not attach a second one.
    if (!New && !(Exists && MeetingID.empty())) return true;
    // Made before the meeting, because the meeting's description carries the event id; the caller
    // receives it through the reference.
    if (New) EventID = CalendarCore::GetUniqueID();
    const std::string Text = "type=conference&organizer=" + MimeUnit::URLEncode(Organizer) +
                             "&summary=" + MimeUnit::URLEncode(Note) + "&eventid=" + MimeUnit::URLEncode(EventID);
    const std::string Answer = AddMeetingInfo(Session.SessionID, Text, {});
    const std::string NewMeeting = QueryParam(Answer, "id");
    // An empty answer means that no meeting was made; XParams and Parameters then stay unchanged.
    if (NewMeeting.empty()) return true;
    XParams += "&EvnMeetingId=" + MimeUnit::URLEncode(NewMeeting);
    if (New) {
      const std::string Body = QueryParam(Answer, "information_body");
      if (Note.empty()) {
        Parameters += "&EvnNote=" + MimeUnit::URLEncode(Body);
      } else {
        // A note "Agenda %meeting.desc%" gets the body in place of the mark; a note without the
        // mark gets it on a new line at the end.
        if (!ReplacePlaceholder(Note, "%meeting.desc%", Body)) Note += "\r\n" + Body;
        SetQueryParam(Parameters, "EvnNote", Note);
      }
    }
  } else if (Action == "delete" || Action == "0") {
    if (!MeetingID.empty()) {
      DeleteMeeting(Session.SessionID, MeetingID);
      // The empty value is handed back whether or not DeleteMeeting succeeded.
      XParams += "&EvnMeetingId=";
    }
  }
  return true;
}


}  // namespace GWAPIUnit
