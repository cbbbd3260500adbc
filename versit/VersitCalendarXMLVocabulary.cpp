// The vocabulary of calendar items in synchronisation XML: roots and
// prefixes, and the value mappings that the writer and the reader share.

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "Components/Lib/Base64.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCalendarXML.h"
#include "versit/VersitConvert.h"

namespace VersitConvertUnit {

using namespace VersitTypes;
using XMLUnit::TXMLObject;

namespace {

/// The busy-status words in the order of their numbers.
constexpr const char* kBusyStatusWords[4] = {"free", "tentative", "busy", "oof"};

void AddNumber(TXMLObject* Parent, std::string_view Tag, int32_t Value) {
  Parent->AddChild(Tag, std::to_string(Value));
}

int32_t ChildNumber(const TXMLObject* Parent, std::string_view Tag) {
  return Numbers::StrToNum(XMLUnit::GetXMLValue(Parent, Tag));
}

}  // namespace

// The flags pick the vocabulary in a fixed order: without EAS only a bare root is set, and Prefix
// and Namespaces are left as constructed. With EAS, the invitation flag is tested before the item
// type, so it overrides it. A type that has no case keeps whatever was set up to that point.
TCalendarXMLRoot GetCalendarXMLRoot(TVersitCalendarType Type_, bool EAS, int32_t Params) {
  TCalendarXMLRoot R;
  if (!EAS) {
    switch (Type_) {
      case vctEvent: R.Root = "appointment"; break;
      case vctToDo: R.Root = "task"; break;
      case vctJournal: R.Root = "journal"; break;
      default: break;
    }
    return R;
  }
  if (Params & EASP_Inv) {
    // Prefix has to be set before Root, which is built from it as "Email:MeetingRequest". The
    // early return leaves Namespaces untouched.
    R.Prefix = "Email:";
    R.Root = R.Prefix + "MeetingRequest";
    return R;
  }
  R.Root = "ApplicationData";
  switch (Type_) {
    case vctEvent:
      R.Prefix = "Cal:";
      R.Namespaces = {{"xmlns:Cal", "urn:Cal"}, {"xmlns:AirSyncBase", "urn:AirSyncBase"}};
      break;
    case vctToDo:
      // With EASP_Task a to-do borrows the "Cal:" prefix of events, and no namespaces are set for
      // it here. Otherwise it gets "Tasks:" and declares Cal as well.
      R.Prefix = (Params & EASP_Task) ? "Cal:" : "Tasks:";
      if (!(Params & EASP_Task))
        R.Namespaces = {{"xmlns:Tasks", "urn:Tasks"}, {"xmlns:AirSyncBase", "urn:AirSyncBase"}, {"xmlns:Cal", "urn:Cal"}};
      break;
    case vctJournal:
      R.Prefix = "Journal:";
      R.Namespaces = {{"xmlns:Journal", "urn:Journal"}, {"xmlns:AirSyncBase", "urn:AirSyncBase"}};
      break;
    default: break;
  }
  return R;
}

// For EAS output the level is reduced to two values: 0 and 1 become 0, while 2 and above become 2.
// In every other case the number from SetXMLClass passes unchanged.
int32_t GetXMLSensitivity(TVersitClass Class_, bool EAS, int32_t Params) {
  const int32_t L = SetXMLClass(Class_);
  if (EAS && (Params & EASP_Out)) return L >= 2 ? 2 : 0;
  return L;
}

// Changes the stored class only when Value lies on the other side of the threshold 2. This
// preserves detail that GetXMLSensitivity drops: a stored level 3 goes out as 2, and when 2 comes
// back the stored class is kept instead of being lowered.
TVersitClass SetXMLSensitivity(TVersitClass Stored, int32_t Value) {
  const int32_t Current = SetXMLClass(Stored);
  if (Value < 2 && Current >= 2) return vcPublic;
  if (Value >= 2 && Current < 2) return GetXMLClass(Value);
  return Stored;
}

// The stored busy-status property takes precedence, because it can tell four states apart where
// Transp is only checked for transparent or not. Transp decides when the property is absent or its
// word is not in the table.
int32_t GetXMLBusyStatus(TVersitTransp Transp, const TVersitAttributeList& X) {
  for (const TVersitAttribute& A : X) {
    if (A.Name != kBusyStatusProperty) continue;
    for (int32_t i = 0; i < 4; ++i)
      if (A.Value == kBusyStatusWords[i]) return i;
    // Only the first property of this name counts, which is also the one that SetXMLBusyStatus
    // updates.
    break;
  }
  return Transp == vtTRANSPARENT ? 0 : 1;
}

// Stores the number twice: roughly in Transp, and exactly as a word in the property. For example,
// 3 gives vtOPAQUE and "oof", which GetXMLBusyStatus turns back into 3. A number outside 0 to 3
// leaves Transp alone and blanks the word, so a later read falls back on Transp.
void SetXMLBusyStatus(int32_t BusyStatus, TVersitTransp& Transp, TVersitAttributeList& X) {
  AnsiString Word;
  if (BusyStatus >= 0 && BusyStatus <= 3) {
    Transp = BusyStatus == 0 ? vtTRANSPARENT : vtOPAQUE;
    Word = kBusyStatusWords[BusyStatus];
  }
  // An existing property is overwritten in place, so repeated calls don't pile up duplicates.
  for (TVersitAttribute& A : X) {
    if (A.Name == kBusyStatusProperty) {
      A.Value = Word;
      return;
    }
  }
  AddXAttribute(X, kBusyStatusProperty, Word, {}, {});
}

int32_t GetXMLMeetingStatus(TVersitStatus Status) {
  switch (Status) {
    case vsTENTATIVE: return 1;
    case vsCONFIRMED: return 3;
    case vsCANCELLED: return 5;
    default: return 0;
  }
}

void SetXMLMeetingStatus(int32_t MeetingStatus, TVersitStatus& Status) {
  switch (MeetingStatus) {
    case 0: Status = vsNone; break;
    case 1: Status = vsTENTATIVE; break;
    case 3: Status = vsCONFIRMED; break;
    case 5: Status = vsCANCELLED; break;
    // Numbers without a counterpart, such as 2 or 4, keep the status the item already had; only 0
    // clears it.
    default: break;
  }
}

// Folds the priorities into three levels: 1 to 3 give "2", 7 to 9 give "0", and everything else,
// including an unset 0, gives "1". SetXMLImportance returns one representative per level, so a
// priority of 3 goes out as "2" and comes back as 1.
AnsiString GetXMLImportance(int32_t Priority) {
  if (Priority >= 1 && Priority <= 3) return "2";
  if (Priority >= 7 && Priority <= 9) return "0";
  return "1";
}

int32_t SetXMLImportance(std::string_view Importance) {
  if (Importance == "2") return 1;
  if (Importance == "1") return 5;
  if (Importance == "0") return 9;
  return 0;
}

AnsiString GetXMLComplete(TVersitStatus Status) { return Status == vsCOMPLETED ? "1" : "0"; }

// Merged tells whether Status already holds a value worth keeping. If so, an incomplete task only
// loses vsCOMPLETED, which becomes vsINPROCESS, and states such as vsCANCELLED survive. If not, it
// starts as vsNEEDSACTION. PercentComplete is written only on completion.
void SetXMLComplete(std::string_view Complete, bool Merged, TVersitStatus& Status, int32_t& PercentComplete) {
  if (Complete == "1") {
    Status = vsCOMPLETED;
    PercentComplete = 100;
  } else if (!Merged) {
    Status = vsNEEDSACTION;
  } else if (Status == vsCOMPLETED) {
    Status = vsINPROCESS;
  }
}

AnsiString GetXMLTaskStatus(TVersitStatus Status) {
  switch (Status) {
    case vsINPROCESS: return "1";
    case vsCOMPLETED: return "2";
    case vsNone: return "3";
    case vsCANCELLED: return "4";
    default: return "0";
  }
}

// Only the first character is looked at. Empty text returns false and leaves Status as it was; any
// character other than 1 to 4 yields vsNEEDSACTION, matching the "0" that GetXMLTaskStatus writes
// for it.
bool SetXMLTaskStatus(std::string_view Text, TVersitStatus& Status) {
  if (Text.empty()) return false;
  switch (Text[0]) {
    case '1': Status = vsINPROCESS; break;
    case '2': Status = vsCOMPLETED; break;
    case '3': Status = vsNone; break;
    case '4': Status = vsCANCELLED; break;
    default: Status = vsNEEDSACTION; break;
  }
  return true;
}

// Roles other than the two named ones share number 1, so they come back from SetXMLAttendeeType as
// "REQ-PARTICIPANT".
int32_t GetXMLAttendeeType(std::string_view Role) {
  if (Role == "OPT-PARTICIPANT") return 2;
  if (Role == "NON-PARTICIPANT") return 3;
  return 1;
}

AnsiString SetXMLAttendeeType(int32_t AttendeeType) {
  if (AttendeeType == 2) return "OPT-PARTICIPANT";
  if (AttendeeType == 3) return "NON-PARTICIPANT";
  return "REQ-PARTICIPANT";
}

// Anything but accepted or declined is sent as 5 and read back as vsNEEDSACTION, so a tentative
// answer does not survive the round trip.
int32_t GetXMLAttendeeStatus(TVersitStatus Status) {
  if (Status == vsACCEPTED) return 3;
  if (Status == vsDECLINED) return 4;
  return 5;
}

TVersitStatus SetXMLAttendeeStatus(int32_t AttendeeStatus) {
  if (AttendeeStatus == 3) return vsACCEPTED;
  if (AttendeeStatus == 4) return vsDECLINED;
  return vsNEEDSACTION;
}

// The numbers skip 4, and SetXMLRecurrence expects the same set. The -1 marks a type that can't be
// expressed, on which AddXMLRecurrence writes nothing.
int32_t GetXMLRecurrenceType(TRecurrenceType Type_) {
  switch (Type_) {
    case rtDaily: return 0;
    case rtWeekly: return 1;
    case rtMonthPosition: return 2;
    case rtMonthDaily: return 3;
    case rtYearMonthly: return 5;
    case rtYearDaily: return 6;
    default: return -1;
  }
}

// The field holding the interval depends on the type. For rtMonthPosition it must be MonthRepeat,
// because DayRepeat carries the day of the month there.
int32_t GetXMLRecurrenceInterval(const TvRecurrence& R) {
  switch (R.Type_) {
    case rtDaily: return R.DayRepeat;
    case rtWeekly: return R.WeekRepeat;
    case rtMonthPosition:
    case rtMonthDaily: return R.MonthRepeat;
    case rtYearMonthly:
    case rtYearDaily: return R.YearRepeat;
    default: return 0;
  }
}

// Fills gaps in the rule from the start date and stores them back into R, so the caller's
// recurrence may change along with the XML. With rtMonthPosition, DayRepeat 0 and a start on the
// 17th, both DayRepeat and DayOfMonth become 17.
void AddXMLRecurrence(TXMLObject* Pattern, TvRecurrence& R, double Start) {
  const int32_t Type = GetXMLRecurrenceType(R.Type_);
  // This check comes before any child is added, so an unsupported type leaves Pattern without a
  // partial rule.
  if (!Pattern || Type < 0) return;
  const TVStartParts S = VSplitStart(Start);
  AddNumber(Pattern, "RecurrenceType", Type);
  if (R.Occurences > 0) AddNumber(Pattern, "Occurrences", R.Occurences);
  AddNumber(Pattern, "Interval", GetXMLRecurrenceInterval(R));
  switch (R.Type_) {
    case rtDaily:
      // A daily rule needs no weekday, so a zero mask is left out here, whereas a weekly rule
      // takes the weekday of the start.
      if (R.Day != 0) AddNumber(Pattern, "DayOfWeekMask", R.Day);
      break;
    case rtWeekly:
      if (R.Day == 0) R.Day = S.WeekdayBit;
      AddNumber(Pattern, "DayOfWeekMask", R.Day);
      break;
    case rtMonthPosition:
      if (R.DayRepeat == 0) R.DayRepeat = S.Day;
      AddNumber(Pattern, "DayOfMonth", R.DayRepeat);
      break;
    case rtMonthDaily:
      if (R.Week == 0) R.Week = S.Week;
      AddNumber(Pattern, "Instance", R.Week);
      if (R.Day == 0) R.Day = S.WeekdayBit;
      AddNumber(Pattern, "DayOfWeekMask", R.Day);
      break;
    case rtYearMonthly:
      // Day and month come straight from the start date, and R is neither consulted nor filled.
      // SetXMLRecurrence accordingly reads only the interval for this type.
      AddNumber(Pattern, "DayOfMonth", S.Day);
      AddNumber(Pattern, "MonthOfYear", S.Month);
      break;
    case rtYearDaily:
      if (R.Month == 0) R.Month = S.Month;
      AddNumber(Pattern, "MonthOfYear", R.Month);
      if (R.Day == 0) R.Day = S.WeekdayBit;
      AddNumber(Pattern, "DayOfWeekMask", R.Day);
      if (R.Week == 0) R.Week = S.Week;
      AddNumber(Pattern, "Instance", R.Week);
      break;
    default: break;
  }
}

// Sets only the fields that the given type uses and leaves the others as they were, including
// Occurences, which is not read here. A false result means that R was not touched.
bool SetXMLRecurrence(const TXMLObject* Pattern, TvRecurrence& R) {
  if (!Pattern) return false;
  // The clamp keeps the repeat step at 1 or more, so an interval of 0 or below cannot produce a
  // rule that never advances.
  const int32_t Interval = std::clamp<int32_t>(ChildNumber(Pattern, "Interval"), 1, kMaxXMLInterval);
  switch (ChildNumber(Pattern, "RecurrenceType")) {
    case 0:
      R.Type_ = rtDaily;
      R.DayRepeat = Interval;
      R.Day = ChildNumber(Pattern, "DayOfWeekMask");
      return true;
    case 1:
      R.Type_ = rtWeekly;
      R.WeekRepeat = Interval;
      R.Day = ChildNumber(Pattern, "DayOfWeekMask");
      return true;
    case 2:
      R.Type_ = rtMonthPosition;
      R.MonthRepeat = Interval;
      R.DayRepeat = ChildNumber(Pattern, "DayOfMonth");
      return true;
    case 3:
      R.Type_ = rtMonthDaily;
      R.MonthRepeat = Interval;
      R.Week = ChildNumber(Pattern, "Instance");
      R.Day = ChildNumber(Pattern, "DayOfWeekMask");
      return true;
    case 5:
      R.Type_ = rtYearMonthly;
      R.YearRepeat = Interval;
      return true;
    case 6:
      R.Type_ = rtYearDaily;
      R.YearRepeat = Interval;
      R.Month = ChildNumber(Pattern, "MonthOfYear");
      R.Day = ChildNumber(Pattern, "DayOfWeekMask");
      R.Week = ChildNumber(Pattern, "Instance");
      return true;
    default: return false;
  }
}

// A relative trigger is a fraction of a day, and a day has 1440 minutes. Rounding is needed
// because a value like -15/1440 is not exact in binary; truncation could yield 14. The sign is
// dropped, and an absolute trigger gives 0.
int32_t GetXMLReminderMinutes(double Trigger) {
  if (!IsDateTimeRelative(Trigger)) return 0;
  return static_cast<int32_t>(std::llround(std::fabs(Trigger) * 1440.0));
}

// The result is negative for positive minutes, meaning a time before the reference point: 30
// minutes become about -0.0208 days.
double SetXMLReminderMinutes(int32_t Minutes) { return -static_cast<double>(Minutes) / 1440.0; }

AnsiString GetXMLReminderOptions(TAlarmAction Action) { return Action == aaAudio ? "8" : "4"; }

// Tests the bit rather than the whole number, so other options may be set beside 8 without hiding
// the sound.
TAlarmAction SetXMLReminderOptions(int32_t Options) { return (Options & 8) ? aaAudio : aaDisplay; }

void AddXMLAttachment(TXMLObject* Parent, const TvAttachment& A) {
  if (!Parent) return;
  TXMLObject* E = Parent->AddChild("Attachment");
  const bool Binary = A.ValueType == vtBinary;
  E->AddChild("Type", Binary ? "1" : "0");
  E->AddChild("Value", Binary ? Base64::Base64Encode(A.Value) : A.Value);
  E->AddChild("Name", A.Name);
}

TvAttachment ReadXMLAttachment(const TXMLObject* Attachment) {
  TvAttachment A;
  if (!Attachment) return A;
  A.Name = XMLUnit::GetXMLValue(Attachment, "Name");
  // The type must be known before the value is handled, since it decides on decoding. Anything but
  // "1", including a missing Type, is taken as a URL.
  A.ValueType = XMLUnit::GetXMLValue(Attachment, "Type") == "1" ? vtBinary : vtURL;
  // A URL travels as it is (the writer never encodes it); only a binary
  // value is Base64 text.
  const AnsiString Value = XMLUnit::GetXMLValue(Attachment, "Value");
  A.Value = A.ValueType == vtBinary ? Base64::Base64Decode(Value) : Value;
  return A;
}

// Packs the task state in front of the location so that SetTaskAsEventLocation can recover it. For
// example, 50 percent, vsNone, priority 2 and "Office" give "50%W High Office". Reading that
// returns 50, vsNone and "Office", but priority 1, since only the level is kept.
AnsiString GetTaskAsEventLocation(int32_t PercentComplete, TVersitStatus Status, int32_t Priority,
                                  std::string_view Location) {
  AnsiString Code = PercentComplete >= 100 ? "100%"
                    : PercentComplete <= 0 ? "0%"
                                           : std::to_string(PercentComplete) + "%";
  switch (Status) {
    case vsNone: Code += "W "; break;
    case vsCANCELLED: Code += "D "; break;
    // These two states replace the percentage instead of extending it, so the text can't
    // contradict the status: vsCOMPLETED at 80 percent still gives "100% ".
    case vsNEEDSACTION: Code = "0% "; break;
    case vsCOMPLETED: Code = "100% "; break;
    default: Code += " "; break;
  }
  if (Priority >= 1 && Priority <= 3)
    Code += "High ";
  else if (Priority >= 7 && Priority <= 9)
    Code += "Low ";
  else
    Code += "Medium ";
  Code += Location;
  return Code;
}

// Reverses GetTaskAsEventLocation on text that a user may have edited, so each part is optional
// and has a default. Text must not be a view into Location, which is cleared before the text is
// parsed.
void SetTaskAsEventLocation(std::string_view Text, int32_t& PercentComplete, TVersitStatus& Status,
                            int32_t& Priority, AnsiString& Location) {
  PercentComplete = 0;
  Status = vsNEEDSACTION;
  Priority = 0;
  Location.clear();
  // The first two words (split at blanks, trimmed, empty ones dropped).
  std::string_view Words[2];
  int Count = 0;
  std::size_t Pos = 0;
  while (Count < 2 && Pos <= Text.size()) {
    std::size_t End = Text.find(' ', Pos);
    if (End == std::string_view::npos) End = Text.size();
    const AnsiString Word = rtl::Trim(Text.substr(Pos, End - Pos));
    if (!Word.empty()) {
      // Keeps a view into Text, not into Word, because Word is destroyed at the end of each pass.
      Words[Count++] = Text.substr(Pos, End - Pos);
      // The location is everything after the blank that ends the second word, with its inner
      // blanks intact. The size check is required: when the word reaches the end of the text, End
      // + 1 lies past it and substr would throw.
      if (Count == 2 && End < Text.size()) Location = AnsiString(Text.substr(End + 1));
    }
    Pos = End + 1;
  }
  if (Count >= 1) {
    const AnsiString First = rtl::Trim(Words[0]);
    const std::size_t Percent = First.find('%');
    std::size_t Look = 0;
    if (Percent != AnsiString::npos && Percent >= 1) {
      PercentComplete = std::clamp<int32_t>(Numbers::StrToNum(std::string_view(First).substr(0, Percent)), 0, 100);
      // The status first follows from the percentage alone; the letter after the sign may then
      // replace it. In "50%D" it goes from vsINPROCESS to vsCANCELLED.
      Status = PercentComplete == 100 ? vsCOMPLETED : PercentComplete == 0 ? vsNEEDSACTION : vsINPROCESS;
    }
    if (Percent != AnsiString::npos) Look = Percent + 1;
    // At 100 percent the letter is ignored, so completion wins. Without a percent sign Look stays
    // 0, and the letter is taken from the start of the word.
    if (PercentComplete != 100 && Look < First.size()) {
      const char C = First[Look];
      if (C == 'D' || C == 'd') Status = vsCANCELLED;
      if (C == 'W' || C == 'w') Status = vsNone;
    }
  }
  if (Count >= 2) {
    const AnsiString Second = rtl::Trim(Words[1]);
    // Indexing is valid because only words that are non-empty after trimming were counted. Just
    // the first letter matters, in either case, and each level maps to the same number as in
    // SetXMLImportance: 1, 5 or 9.
    switch (Second[0]) {
      case 'H': case 'h': Priority = 1; break;
      case 'M': case 'm': Priority = 5; break;
      case 'L': case 'l': Priority = 9; break;
      default: break;
    }
  }
}

}  // namespace VersitConvertUnit
