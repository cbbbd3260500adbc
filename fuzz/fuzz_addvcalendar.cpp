// AddvCalendar on a SQLite store: any text is stored or refused without a
// crash; an event it stores reads back as calendar text, and that text
// copied into the emptied folder twice reads back the same both times (an
// event does not change each time a client saves it back), and a SIF
// client's unchanged update of the copy leaves it as it was (an ActiveSync
// one is stored). The store is emptied after each input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "fuzz/FuzzSortedLines.h"
#include "fuzz/FuzzStore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWVersitUnit.h"

namespace {

constexpr size_t kMaxInput = 16 * 1024;

/// Back to an empty folder: the tables its events fill emptied.
void Empty(fuzzstore::TStore& St) {
  fuzzstore::EmptyEvents(St);
}

/// Whether every object of Text has one start and at most one rule, and its
/// start, end and due time are of a form the store writes: a date
/// (yyyymmdd) or a date-time (yyyymmddThhmmss, perhaps with Z) of a real
/// month and day. (The starts of a zone's rules are not the objects'. Of
/// two rules the store models one, and the end it writes follows that one.)
bool OwnTimes(std::string_view Text) {
  int Starts = -1;  // of the object being read; -1 outside one
  int Rules = 0;
  for (const std::string& Line : FuzzLines(Text)) {
    const std::string_view L(Line);
    if (L == "BEGIN:VEVENT" || L == "BEGIN:VTODO" || L == "BEGIN:VJOURNAL") Starts = Rules = 0;
    if (Starts >= 0 && FuzzPropertyName(L) == "RRULE" && ++Rules > 1) return false;
    if (L == "END:VEVENT" || L == "END:VTODO" || L == "END:VJOURNAL") {
      if (Starts != 1) return false;
      Starts = -1;
    }
    const std::string_view Name = FuzzPropertyName(L);
    if (Starts < 0 || (Name != "DTSTART" && Name != "DTEND" && Name != "DUE")) continue;
    if (Name == "DTSTART") ++Starts;
    const std::string_view V = L.substr(L.find(':') + 1);
    const bool Date = V.size() == 8, Time = (V.size() == 15 || (V.size() == 16 && V[15] == 'Z')) && V[8] == 'T';
    if (!Date && !Time) return false;
    for (size_t I = 0; I < V.size(); ++I)
      if (I != 8 && I != 15 && (V[I] < '0' || V[I] > '9')) return false;
    const int Month = (V[4] - '0') * 10 + (V[5] - '0'), Day = (V[6] - '0') * 10 + (V[7] - '0');
    if (Month < 1 || Month > 12 || Day < 1 || Day > 31) return false;
  }
  return true;
}

/// Text stored alone in the emptied folder and read back (its id in ID).
std::string Copy(fuzzstore::TStore& St, const std::string& Text, std::string* ID = nullptr) {
  Empty(St);
  const std::string New = GWAPIUnit::AddvCalendar(St.EventsSession, Text, "", "");
  if (New.empty()) std::abort();  // a calendar the store wrote is stored again
  if (ID) *ID = New;
  return GWVersitUnit::GWTovCalendar(St.EventsSession, New, "");
}

/// The item ID updated by a client of the synchronisation Form that sends
/// back unchanged what it was given; false when the form gives no text.
bool SyncUnchanged(fuzzstore::TStore& St, const std::string& ID, const char* Form) {
  const std::string XML = GWVersitUnit::GWTovCalendar(St.EventsSession, ID, Form);
  if (XML.empty()) return false;
  if (GWAPIUnit::AddvCalendar(St.EventsSession, XML, ID, Form) != ID) {
    fprintf(stderr, "%s update refused\n%s\n", Form, XML.c_str());
    std::abort();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fuzzstore::Store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  fuzzstore::TStore& St = fuzzstore::Store();
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  const std::string ID = GWAPIUnit::AddvCalendar(St.EventsSession, Text, "", "");
  if (!ID.empty()) {
    const std::string Out = GWVersitUnit::GWTovCalendar(St.EventsSession, ID, "");
    if (!Out.empty()) {
      // (The first copy may put a text into the store's own form once.)
      const std::string Out2 = Copy(St, Out);
      std::string ID3;
      const std::string Out3 = Copy(St, Out2, &ID3);
      // Left out of the comparison:
      // - the store's own id for the copy and the times it made, changed and
      //   wrote it, by the names of 2.0 and 1.0;
      // - a property an object holds twice, such as two start times: the
      //   store models one and keeps the other as it came, which the next
      //   copy may model;
      // - an item without a start, end or due time of the store's own form:
      //   the store makes a start from the end, and a time it cannot read is
      //   kept as it came.
      // - a note's UID, which is the store's own id (the store keeps no UID
      //   of a note but under its UID options).
      static constexpr std::initializer_list<std::string_view> ItemOwn = {"DTSTAMP:", "CREATED:", "DCREATED:",
                                                                          "LAST-MODIFIED:", "X-SERVER-UID:"};
      static constexpr std::initializer_list<std::string_view> NoteOwn = {
          "DTSTAMP:", "CREATED:", "DCREATED:", "LAST-MODIFIED:", "X-SERVER-UID:", "UID:"};
      const std::initializer_list<std::string_view> Own = Out.rfind("BEGIN:VNOTE", 0) == 0 ? NoteOwn : ItemOwn;
      // (Looked at in the first text too: a time kept as it came there may
      // be gone from the copy, whose end the store then makes once.)
      if (OwnTimes(Out) && OwnTimes(Out2) && FuzzSortedLines(Out3, Own, true) != FuzzSortedLines(Out2, Own, true)) {
        fprintf(stderr, "OUT1[%s]\nOUT2[%s]\n", Out2.c_str(), Out3.c_str());
        std::abort();
      }
      // A SIF client that sends back what it was given leaves the item as
      // it was, what the SIF form does not carry too.
      if (SyncUnchanged(St, ID3, "sif") && OwnTimes(Out2)) {
        const std::string Out4 = GWVersitUnit::GWTovCalendar(St.EventsSession, ID3, "");
        if (FuzzSortedLines(Out4, Own, true) != FuzzSortedLines(Out3, Own, true)) {
          fprintf(stderr, "BEFORE[%s]\nAFTER SIF[%s]\n", Out3.c_str(), Out4.c_str());
          std::abort();
        }
      }
      (void)SyncUnchanged(St, ID3, "eas");
    }
  }
  Empty(St);
  return 0;
}
