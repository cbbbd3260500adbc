// The groupware functions that attach an online meeting to an event and
// remove it again: the meeting is kept in the conference file and described
// to the caller in its parameter form.

#include <exception>
#include <memory>
#include <string>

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
  if (Session && MeetingError != 0) Session->LastError = MeetingError;
}

}  // namespace

int32_t LastMeetingError() { return MeetingError; }

std::string AddMeetingInfo(std::string_view SessionID, std::string_view Parameters, std::string_view MeetingID) {
  MeetingError = 0;
  GWHelperUnit::TGWSessionObject* Session = GWHelperUnit::GetGWSessionObject(SessionID, true);
  if (!Session) {
    MeetingError = MeetingAPI::merNotAuthenticated;
    return {};
  }
  std::string Result;
  try {
    [&] {
      int32_t Err = 0;
      if (!Session->AuthenticateMeeting(MeetingID, Err, GWHelperUnit::mamAllowEmptyID)) {
        MeetingError = Err;
        return;
      }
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
        if (!TMeetingRequest::ConferenceXML(New->ID, MeetingAPI::xaAdd, nullptr, New.get())) {
          MeetingError = MeetingAPI::merSaveError;
          return;
        }
        Result = New->ExportAsParams(Session->Email, false);
        return;
      }
      std::string ID(MeetingID), Domain;
      TMeetingItem::SplitId(ID, Domain);
      std::unique_ptr<TMeetingItem> Item;
      if (!TMeetingRequest::ConferenceXML(ID, MeetingAPI::xaGet, &Item, nullptr) || !Item) {
        MeetingError = MeetingAPI::merInvalidID;
        return;
      }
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
    if (MeetingError == 0) MeetingError = MeetingAPI::merSaveError;
  }
  KeepError(Session);
  return Result;
}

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
      std::string ID(MeetingID), Domain;
      TMeetingItem::SplitId(ID, Domain);
      std::unique_ptr<TMeetingItem> Item;
      if (!TMeetingRequest::ConferenceXML(ID, MeetingAPI::xaGet, &Item, nullptr) || !Item) {
        MeetingError = MeetingAPI::merInvalidID;
        return;
      }
      if (!Session->Super && !Item->IsOrganizer(Session->Email)) {
        MeetingError = MeetingAPI::merOnlyOrganizer;
        return;
      }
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

}  // namespace GWAPIUnit
