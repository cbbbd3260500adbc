// Alarms (VALARM blocks and the AALARM/DALARM properties of vCalendar 1.0),
// attendees, attachments and free/busy periods of the versit module: each
// record written as versit properties and read back.
#include "versit/VersitTypes.h"

#include <cmath>

#include "platform/rtl/SysUtils.h"

namespace VersitTypes {

namespace {

/// Index of Name in a type table of High + 1 entries; Default when Name is
/// empty or not in the table.
int TableIndex(const char* const* Table, int High, std::string_view Name, int Default) {
  if (Name.empty()) return Default;
  bool Found = false;
  const int I = VTypeStringIndex(Table, High, Name, Found);
  return Found ? I : Default;
}

bool IsRelatedToEnd(const TVersitItem& Trigger) {
  return rtl::SameText(VGetAttribute(Trigger, "RELATED"), "END");
}

}  // namespace

// ---- Alarms --------------------------------------------------------------------

AnsiString VGetAlarm(double EventDate, TvAlarm& A, TVersitFormat Format, std::string_view Obj,
                     bool ToDo) {
  (void)Obj;
  if (Format == vf7bit) {
    // The alarm moment itself; an absolute trigger already is one.
    const double Moment =
        IsDateTimeRelative(A.Trigger) ? std::fabs(EventDate) + A.Trigger : A.Trigger;
    return VGetDate(Moment, vdtDateTime, tfUTC);
  }
  TVersitParser P;
  P.Data.ObjectType = "VALARM";
  P.AddItem("DESCRIPTION", A.Title);
  if (A.Action != aaNone && A.Action <= aaProcedure) P.AddItem("ACTION", VAlarmAction[A.Action]);
  TVersitItem* Trigger = nullptr;
  VGetDate(A.Trigger, vdtDuration, tfUTC, nullptr, "TRIGGER", &P, &Trigger);
  if (Trigger && ToDo && IsDateTimeRelative(A.Trigger)) P.AddAttribute(*Trigger, "RELATED", "END");
  if (A.LastAck != 0) VGetDate(A.LastAck, vdtDateTime, tfUTC, nullptr, "X-MOZ-LASTACK", &P);
  switch (A.Action) {
    case aaAudio:
    case aaProcedure: P.AddItem("ATTACH", A.Value); break;
    case aaEmail:
      if (!A.Value.empty()) P.AddItem("ATTENDEE", "mailto:" + A.Value);
      break;
    default: break;
  }
  const AnsiString Text = rtl::Trim(P.GetVersit());
  return Text.size() > 6 ? Text.substr(6) : AnsiString();
}

AnsiString VSevenBitAlarmField(std::string_view Text) {
  AnsiString R;
  R.reserve(Text.size());
  for (const char C : Text) {
    if (C == ';' || C == '\\') R += '\\';
    if (C == '\r') continue;
    R += C == '\n' ? ' ' : C;
  }
  return R;
}

TvAlarm VSetAlarm(double EventDate, double EventEndDate, std::string_view Str,
                  TVersitFormat Format, std::string_view Obj, bool ToDo) {
  TvAlarm A;
  if (Format == vf7bit) {
    A.Action = Obj == "AALARM" ? aaAudio : Obj == "DALARM" ? aaDisplay : aaNone;
    const std::size_t Semi = Str.find(';');
    const double Moment =
        std::fabs(VSetDate(rtl::Trim(Str.substr(0, Semi)), vdtDateTime));
    // No readable moment: the alarm goes off at the start. A moment too far
    // from the event for an offset (more than ten years) is kept as the
    // moment itself, as an absolute trigger is.
    A.Trigger = Moment == 0 ? 0 : Moment - std::fabs(EventDate);
    if (!IsDateTimeRelative(A.Trigger)) A.Trigger = Moment;
    // The fourth field and all after it: the text a display alarm shows,
    // the sound an audio alarm plays (run time; snooze time; repeat count;
    // then that).
    std::size_t Field = Semi;
    for (int I = 0; I < 2 && Field != std::string_view::npos; ++I) Field = Str.find(';', Field + 1);
    if (Field != std::string_view::npos) {
      const AnsiString Shown = rtl::Trim(Str.substr(Field + 1));
      if (A.Action == aaDisplay) A.Title = Shown;
      else if (A.Action == aaAudio) A.Value = Shown;
    }
    return A;
  }
  TVersitParser P;
  P.SetVersit(Str);
  A.Title = P.GetItemValue("DESCRIPTION");
  A.Action = static_cast<TAlarmAction>(
      TableIndex(VAlarmAction, aaProcedure, P.GetItemValue("ACTION"), aaAudio));
  TVersitItem* Trigger = nullptr;
  A.Trigger = VSetDate(P.GetItemValue("TRIGGER", false, &Trigger), vdtDuration);
  if (Trigger && IsDateTimeRelative(A.Trigger) && EventDate != 0 && EventEndDate != 0) {
    // Event: a trigger relative to the end counts from the start instead.
    // To-do: a trigger relative to the start counts from the due date.
    // All-day dates are negative: their lengths come from the absolute values.
    const bool ToEnd = IsRelatedToEnd(*Trigger);
    if (ToDo ? !ToEnd : ToEnd) A.Trigger += std::fabs(EventEndDate) - std::fabs(EventDate);
  }
  A.LastAck = VSetDate(P.GetItemValue("X-MOZ-LASTACK"), vdtDateTime);
  if (A.LastAck > MaxUnixDateTime) A.LastAck = MaxUnixDateTime;
  switch (A.Action) {
    case aaAudio:
    case aaProcedure: A.Value = P.GetItemValue("ATTACH"); break;
    case aaEmail: A.Value = VFilterMailTo(P.GetItemValue("ATTENDEE")); break;
    default: break;
  }
  return A;
}

// ---- Attendees -------------------------------------------------------------------

void VGetAttendee(TVersitParser* Versit, TvAttendee& A) {
  if (!Versit) return;
  TVersitItem* Item = Versit->AddItem("ATTENDEE", "mailto:" + A.Value);
  if (!Item) return;
  if (!A.Name.empty()) Versit->AddAttribute(*Item, "CN", A.Name);
  if (!A.Role.empty()) Versit->AddAttribute(*Item, "ROLE", A.Role);
  if (A.RSVP) Versit->AddAttribute(*Item, "RSVP", "TRUE");
  if (A.Status <= vsDELEGATED && VStatusType[A.Status][0] != '\0')
    Versit->AddAttribute(*Item, "PARTSTAT", VStatusType[A.Status]);
}

TvAttendee VSetAttendee(TVersitItem& Item) {
  TvAttendee A;
  A.Value = VFilterMailTo(Item.Value);
  for (char C : VGetAttribute(Item, "CN"))
    if (C != '"') A.Name += C;
  // vCalendar 1.0 writes the attendee as an address with its name before
  // it ("John Doe <jdoe@example.com>"): read whole, the name would stand in
  // the address, lower-cased.
  const std::string_view V = VTrimView(Item.Value);
  const std::size_t Lt = V.rfind('<');
  if (!V.empty() && V.back() == '>' && Lt != std::string_view::npos) {
    const std::string_view Address = VTrimView(V.substr(Lt + 1, V.size() - Lt - 2));
    if (Address.find('@') != std::string_view::npos && Address.find('<') == std::string_view::npos) {
      A.Value = VFilterMailTo(Address);
      if (A.Name.empty())
        for (char C : VTrimView(V.substr(0, Lt)))
          if (C != '"') A.Name += C;
    }
  }
  A.Role = VGetAttribute(Item, "ROLE");
  const AnsiString PartStat = VGetAttribute(Item, "PARTSTAT");
  if (!PartStat.empty()) {
    A.Status = static_cast<TVersitStatus>(TableIndex(VStatusType, vsDELEGATED, PartStat, vsNone));
  } else {
    // vCalendar 1.0 names the status STATUS, with words of its own: an
    // invitation SENT waits for an answer, CONFIRMED is an acceptance.
    const AnsiString Status = VGetAttribute(Item, "STATUS");
    A.Status = rtl::SameText(Status, "SENT")        ? vsNEEDSACTION
               : rtl::SameText(Status, "CONFIRMED") ? vsACCEPTED
                                                    : VStatusOf(Status);
  }
  const AnsiString RSVP = VGetAttribute(Item, "RSVP");
  A.RSVP = RSVP == "TRUE" || rtl::SameText(RSVP, "YES");  // (YES: vCalendar 1.0)
  return A;
}

// ---- Attachments -----------------------------------------------------------------

void VGetAttachment(TVersitParser* Versit, TvAttachment& A) {
  if (!Versit || A.Value.empty()) return;
  TVersitItem* Item = Versit->AddItem("ATTACH", A.Value, A.ValueType == vtBinary ? veBase64 : veNone);
  if (!Item) return;
  if (!A.Name.empty()) Versit->AddAttribute(*Item, "X-ORACLE-FILENAME", A.Name);
  if (!A.Type_.empty()) Versit->AddAttribute(*Item, "FMTTYPE", A.Type_);
}

void VSetAttachment(TVersitItem& Item, TvAttachment& Attachment) {
  Attachment.ValueType = Item.Encoding == veBase64 ? vtBinary : vtURL;
  Attachment.Type_ = VGetAttribute(Item, "FMTTYPE");
  Attachment.Name = VGetAttribute(Item, "X-ORACLE-FILENAME");
  // Other writers name the file in parameters of their own: CalDAV managed
  // attachments in FILENAME, Outlook and Exchange in X-FILENAME. (Left
  // unread, the name would be lost: the store names a file without one.)
  if (Attachment.Name.empty()) Attachment.Name = VGetAttribute(Item, "FILENAME");
  if (Attachment.Name.empty()) Attachment.Name = VGetAttribute(Item, "X-FILENAME");
  Attachment.Value = Item.Value;
}

// ---- Free/busy -------------------------------------------------------------------

AnsiString VGetFreeBusy(TvFreeBusy& F) {
  return VGetDate(F.Start_, vdtDateTime, tfUTC) + "/" + VGetDate(F.End_, vdtDateTime, tfUTC);
}

TvFreeBusy VSetFreeBusy(std::string_view Str) {
  TvFreeBusy F;
  const std::string_view Period = Str.substr(0, Str.find(','));
  const std::size_t Slash = Period.find('/');
  F.Start_ = VSetDate(rtl::Trim(Period.substr(0, Slash)), vdtDateTime);
  if (Slash != std::string_view::npos) {
    const AnsiString End = rtl::Trim(Period.substr(Slash + 1));
    // start/duration: no end moment
    if (!End.empty() && End[0] != 'P' && End[0] != '+' && End[0] != '-')
      F.End_ = VSetDate(End, vdtDateTime);
  }
  return F;
}

TVersitStatus VStatusOf(std::string_view Word) {
  if (rtl::SameText(VTrimView(Word), "NEEDS ACTION")) return vsNEEDSACTION;
  return static_cast<TVersitStatus>(TableIndex(VStatusType, vsDELEGATED, Word, vsNone));
}

AnsiString VFilterMailTo(std::string_view Str) {
  AnsiString S = rtl::LowerCase(Str);
  if (S.compare(0, 7, "mailto:") == 0) S.erase(0, 7);
  return S;
}

}  // namespace VersitTypes
