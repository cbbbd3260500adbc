// A calendar item sent back by a SIF client, merged into the stored item:
// `TakeClientCalendarChanges`.
//
// A SIF client holds only what the SIF form carries (no priority of an
// event, no role or status of an attendee, one reminder in minutes, no
// extension properties, no lines the store keeps beside its rows, ...) and
// sends the whole item back on every change. The stored item takes each
// field the client changed from what it was given; the rest of it stays.

#include <cmath>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "versit/VersitCalendar.h"
#include "versit/VersitCalendarXML.h"
#include "versit/VersitXMLKept.h"

namespace VersitConvertUnit {

using namespace VersitTypes;
using VersitUnit::TvCalendar;
using VersitUnit::TvCalendarObject;

namespace {

/// A field: changed by the client (New is not what it was given), the
/// stored one takes New's value.
template <class T>
void Take(T& Stored, const T& New, const T& Seen) {
  if (!(New == Seen)) Stored = New;
}

bool SameRule(const TvRecurrence& A, const TvRecurrence& B) {
  return A.Type_ == B.Type_ && A.DayRepeat == B.DayRepeat && A.Day == B.Day && A.WeekRepeat == B.WeekRepeat &&
         A.Week == B.Week && A.MonthRepeat == B.MonthRepeat && A.Month == B.Month && A.YearRepeat == B.YearRepeat &&
         A.Until_ == B.Until_ && A.Occurences == B.Occurences;
}

bool SameDates(const std::vector<VersitUnit::TvException>& A, const std::vector<VersitUnit::TvException>& B) {
  if (A.size() != B.size()) return false;
  for (std::size_t I = 0; I < A.size(); ++I)
    if (A[I].Date != B[I].Date) return false;
  return true;
}

/// The same moment, to the second (the form writes times to the second).
bool SameMoment(double A, double B) { return std::llround(A * 86400.0) == std::llround(B * 86400.0); }

bool IsBusyStatus(const TVersitAttribute& A) { return rtl::SameText(A.Name, kBusyStatusProperty); }

/// The value of the busy status in X ("" when there is none).
AnsiString BusyStatus(const TVersitAttributeList& X) {
  for (const TVersitAttribute& A : X)
    if (IsBusyStatus(A)) return A.Value;
  return {};
}

/// The entries of List not matched by one of Other, each entry of Other
/// matching one entry (a property may be kept twice with one value).
TVersitAttributeList Without(const TVersitAttributeList& List, const TVersitAttributeList& Other) {
  std::vector<bool> Taken(Other.size(), false);
  TVersitAttributeList Result;
  for (const TVersitAttribute& E : List) {
    if (IsBusyStatus(E)) continue;
    bool Matched = false;
    for (std::size_t I = 0; I < Other.size() && !Matched; ++I)
      if (!Taken[I] && SameKeptEntry(Other[I], E)) Taken[I] = Matched = true;
    if (!Matched) Result.push_back(E);
  }
  return Result;
}

/// Extension properties (and the elements of the form no field reads): the
/// stored ones stay, less those the client took away, with those it added.
/// The busy status goes with the transparency.
void TakeKept(TvCalendarObject& S, const TvCalendarObject& N, const TvCalendarObject& V) {
  const TVersitAttributeList Removed = Without(V.X, N.X), Added = Without(N.X, V.X);
  for (const TVersitAttribute& R : Removed)
    for (auto It = S.X.begin(); It != S.X.end(); ++It)
      if (SameKeptEntry(*It, R)) {
        S.X.erase(It);
        break;
      }
  S.X.insert(S.X.end(), Added.begin(), Added.end());
  const AnsiString NewBusy = BusyStatus(N.X);
  if (N.Transp == V.Transp && NewBusy == BusyStatus(V.X)) return;
  S.Transp = N.Transp;
  bool Found = false;
  for (auto It = S.X.begin(); It != S.X.end();) {
    if (!IsBusyStatus(*It)) {
      ++It;
    } else if (NewBusy.empty() || Found) {
      It = S.X.erase(It);
    } else {
      It->Value = NewBusy;
      Found = true;
      ++It;
    }
  }
  if (!Found && !NewBusy.empty()) S.X.emplace_back(kBusyStatusProperty, NewBusy, "", "", veNone);
}

const TvAttendee* ByAddress(const std::vector<TvAttendee>& List, const AnsiString& Address,
                            std::vector<bool>* Taken = nullptr) {
  for (std::size_t I = 0; I < List.size(); ++I)
    if ((!Taken || !(*Taken)[I]) && rtl::SameText(List[I].Value, Address)) {
      if (Taken) (*Taken)[I] = true;
      return &List[I];
    }
  return nullptr;
}

bool SameAttendee(const TvAttendee& A, const TvAttendee& B) {
  return A.Value == B.Value && A.Name == B.Name && A.Status == B.Status && A.Role == B.Role && A.RSVP == B.RSVP &&
         A.ID == B.ID;
}

/// Attendees by address: the client's list, where each attendee it was
/// given keeps what it did not change of the stored one (its role, status,
/// RSVP, ...); after it the stored attendees it was never given.
void TakeAttendees(TvCalendarObject& S, const TvCalendarObject& N, const TvCalendarObject& V) {
  std::vector<TvAttendee> Result;
  std::vector<bool> StoredTaken(S.Attendees.size(), false), SeenTaken(V.Attendees.size(), false);
  for (const TvAttendee& A : N.Attendees) {
    const TvAttendee* Given = ByAddress(V.Attendees, A.Value, &SeenTaken);
    const TvAttendee* Stored = Given ? ByAddress(S.Attendees, A.Value, &StoredTaken) : nullptr;
    if (!Stored) {
      // (An attendee given of no stored one, as the reader hands a modified
      // occurrence without attendees of its own those of the series, is
      // no attendee of the stored item while the client leaves it as it
      // was given.)
      if (!Given || !SameAttendee(A, *Given)) Result.push_back(A);
      continue;
    }
    TvAttendee M = *Stored;
    Take(M.Name, A.Name, Given->Name);
    Take(M.Status, A.Status, Given->Status);
    Take(M.Role, A.Role, Given->Role);
    Take(M.RSVP, A.RSVP, Given->RSVP);
    Take(M.ID, A.ID, Given->ID);
    Result.push_back(std::move(M));
  }
  // The stored attendees the client was given and took away are gone.
  std::vector<bool> GivenTaken(V.Attendees.size(), false);
  for (std::size_t I = 0; I < S.Attendees.size(); ++I) {
    if (StoredTaken[I]) continue;
    if (ByAddress(V.Attendees, S.Attendees[I].Value, &GivenTaken)) continue;
    Result.push_back(S.Attendees[I]);
  }
  S.Attendees = std::move(Result);
}

bool SameAlarm(const TvAlarm& A, const TvAlarm& B) {
  return A.Action == B.Action && A.Trigger == B.Trigger && A.LastAck == B.LastAck && A.Title == B.Title &&
         A.Value == B.Value;
}

/// Alarms: the form carries the first ones (a reminder), in their place.
/// A reminder sent back as it was given is the stored alarm; one the client
/// changed keeps what it did not change of it; the stored alarms never
/// given stay after them.
void TakeAlarms(TvCalendarObject& S, const TvCalendarObject& N, const TvCalendarObject& V) {
  const std::size_t Given = std::min(V.Alarms.size(), S.Alarms.size());
  std::vector<TvAlarm> Result;
  for (std::size_t I = 0; I < N.Alarms.size(); ++I) {
    if (I >= Given) {
      Result.push_back(N.Alarms[I]);
      continue;
    }
    TvAlarm M = S.Alarms[I];
    if (!SameAlarm(N.Alarms[I], V.Alarms[I])) {
      Take(M.Action, N.Alarms[I].Action, V.Alarms[I].Action);
      Take(M.Trigger, N.Alarms[I].Trigger, V.Alarms[I].Trigger);
      Take(M.LastAck, N.Alarms[I].LastAck, V.Alarms[I].LastAck);
      Take(M.Title, N.Alarms[I].Title, V.Alarms[I].Title);
      Take(M.Value, N.Alarms[I].Value, V.Alarms[I].Value);
    }
    Result.push_back(std::move(M));
  }
  for (std::size_t I = Given; I < S.Alarms.size(); ++I) Result.push_back(S.Alarms[I]);
  S.Alarms = std::move(Result);
}

/// One object (the item or one of its modified occurrences).
void TakeObject(TvCalendarObject& S, const TvCalendarObject& N, const TvCalendarObject& V) {
  const auto Before = FieldItemsOfReplacements(S);
  Take(S.Type_, N.Type_, V.Type_);
  Take(S.Sequence, N.Sequence, V.Sequence);
  Take(S.Class_, N.Class_, V.Class_);
  Take(S.Summary, N.Summary, V.Summary);
  // A changed description has no HTML form of the old one.
  if (N.Description != V.Description || N.AltDesc != V.AltDesc) {
    S.Description = N.Description;
    S.AltDesc = N.AltDesc;
  }
  Take(S.Categories, N.Categories, V.Categories);
  Take(S.Location, N.Location, V.Location);
  Take(S.Organizer, N.Organizer, V.Organizer);
  Take(S.Contact, N.Contact, V.Contact);
  Take(S.Geo, N.Geo, V.Geo);
  Take(S.URL, N.URL, V.URL);
  Take(S.Priority, N.Priority, V.Priority);
  Take(S.PercentComplete, N.PercentComplete, V.PercentComplete);
  Take(S.Status, N.Status, V.Status);
  // The times: the stored item keeps its time format and zone (the form
  // carries none); a changed moment is written in it.
  Take(S.DTStart, N.DTStart, V.DTStart);
  Take(S.DTEnd, N.DTEnd, V.DTEnd);
  Take(S.Due, N.Due, V.Due);
  Take(S.Completed, N.Completed, V.Completed);
  if (!SameRule(N.Recurrence, V.Recurrence)) S.Recurrence = N.Recurrence;
  if (!SameDates(N.Exceptions, V.Exceptions)) S.Exceptions = N.Exceptions;
  Take(S.Attachments, N.Attachments, V.Attachments);
  TakeAttendees(S, N, V);
  TakeAlarms(S, N, V);
  TakeKept(S, N, V);
  DropChangedReplacements(S, Before);
}

template <class List>
TvCalendarObject* Occurrence(const List& Objects, double RecurrenceID, std::vector<bool>& Taken) {
  for (std::size_t I = 1; I < Objects.size(); ++I)
    if (!Taken[I] && Objects[I] && SameMoment(Objects[I]->RecurrenceID, RecurrenceID)) {
      Taken[I] = true;
      return Objects[I].get();
    }
  return nullptr;
}

}  // namespace

void TakeClientCalendarChanges(TvCalendar& Stored, TvCalendar& New, const TvCalendar& Seen) {
  if (Stored.Objects.empty() || !Stored.Objects[0] || New.Objects.empty() || !New.Objects[0] ||
      Seen.Objects.empty() || !Seen.Objects[0])
    return;
  TvCalendarObject& Item = *Stored.Objects[0];
  TakeObject(Item, *New.Objects[0], *Seen.Objects[0]);
  // Modified occurrences, by their recurrence id: one sent back is merged
  // into the stored one it was given from, one the client added is taken
  // as it came, one it took away is gone, and those never given stay.
  std::vector<bool> SeenTaken(Seen.Objects.size(), false), StoredTaken(Stored.Objects.size(), false);
  std::vector<std::unique_ptr<TvCalendarObject>> Occurrences;
  for (std::size_t I = 1; I < New.Objects.size(); ++I) {
    if (!New.Objects[I]) continue;
    TvCalendarObject& N = *New.Objects[I];
    const TvCalendarObject* V = Occurrence(Seen.Objects, N.RecurrenceID, SeenTaken);
    TvCalendarObject* S = V ? Occurrence(Stored.Objects, V->RecurrenceID, StoredTaken) : nullptr;
    if (S) {
      TakeObject(*S, N, *V);
      for (std::size_t K = 1; K < Stored.Objects.size(); ++K)
        if (Stored.Objects[K].get() == S) Occurrences.push_back(std::move(Stored.Objects[K]));
      continue;
    }
    std::unique_ptr<TvCalendarObject> Added = std::move(New.Objects[I]);
    Added->ParentObject = &Stored;
    Added->UID = Item.UID;
    Added->TimeFormat = Item.TimeFormat;
    Added->TimeZoneIndex = Item.TimeZoneIndex;
    Occurrences.push_back(std::move(Added));
  }
  std::vector<bool> GivenTaken(Seen.Objects.size(), false);
  for (std::size_t K = 1; K < Stored.Objects.size(); ++K) {
    if (!Stored.Objects[K] || Occurrence(Seen.Objects, Stored.Objects[K]->RecurrenceID, GivenTaken)) continue;
    Occurrences.push_back(std::move(Stored.Objects[K]));
  }
  Stored.Objects.resize(1);
  for (auto& O : Occurrences) Stored.Objects.push_back(std::move(O));
}

}  // namespace VersitConvertUnit
