/*
 * Decides meeting invitations sent to a resource account and carries the outcome into its
 * groupware calendar. HandleResource takes the calendar text out of the message, checks organiser
 * against envelope sender, then opens a chain of groupware handles: session, group, folder. For a
 * request it picks a reply action. The free test works by booking first: CheckCollision stores the
 * item, GetFreeBusyList parses the free/busy answer that follows, and FindCollision looks for the
 * stored item's id in it. A collision therefore has to be undone by deleting that item before the
 * decline goes out.
 */
#include "smtp/SMTPUnitResource.h"

#include <cmath>
#include <memory>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/PipeUnit.h"
#include "groupware/CalendarCore.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitRecord.h"
#include "versit/VersitCalendar.h"
#include "versit/VersitTypes.h"

namespace SMTPUnit {

namespace {

using StructureUnit::MailServer;

std::string Call(std::string_view Name, std::string_view P1 = {}, std::string_view P2 = {}, std::string_view P3 = {},
                 std::string_view P4 = {}) {
  std::string R;
  PipeUnit::PipeCalendarData(R, Name, P1, P2, P3, P4);
  return R;
}

void LogSystem(std::string_view Text) {
  CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", Text, StructureUnit::ltDebug);
}

// Both sides of the organiser and sender comparison pass through here, so letter case and outer
// blanks do not matter. Line breaks become spaces because the result is also written into a log
// line.
std::string Normalised(std::string_view Address) {
  std::string R = rtl::LowerCase(rtl::Trim(MimeUnit::ValidateEmail(Address, true)));
  for (char& c : R)
    if (c == '\r' || c == '\n') c = ' ';
  return R;
}

/// The super-user session of the groupware, logged out when it goes.
struct TGroupwareSession {
  std::string ID;
  // An empty ID means the login failed, so there is no session to end.
  ~TGroupwareSession() {
    if (!ID.empty()) Call("LogoutUser", ID);
  }
};

/// A member of the resource's organizers file or of its managers.
bool IsAllowedOrganizer(StructureUnit::TUserSetting& FUser, const std::string& Address) {
  // An event without an organiser is never allowed, so a request lacking one ends up declined.
  if (Address.empty()) return false;
  const std::string File = rtl::Trim(FUser.ResourceOrganizersFile.View());
  if (!File.empty() &&
      UserGroupsUnit::GetGroupMembers(CommandUnit::GetFilePath(File), nullptr, Address, true, true, nullptr, 0, {},
                                      false, nullptr, false, {}, 0, true))
    return true;
  const std::string Managers = rtl::Trim(FUser.ResourceManagers.View());
  return !Managers.empty() && UserGroupsUnit::GetGroupListMembers(Managers, nullptr, Address, false, 0, false, 0);
}

std::string UTCDate(double D) { return VersitTypes::VGetDate(D, VersitTypes::vdtDateTime, VersitTypes::tfUTC); }

/// Stores the invitation as accepted, asks the group's free/busy data for
/// a year from its start and looks for an overlap with the new item.
/// StoredUID gets the stored item's id (empty when nothing was stored).
bool CheckCollision(const std::string& Group, const std::string& Folder, const VersitUnit::TvCalendarObject& Event,
                    const std::string& Text, std::string& StoredUID, std::string& Collision) {
  // Only the magnitude of DTStart is used, so a negative value gives the same window as its
  // positive one. The window is passed on as two day numbers, 365 days apart.
  const double Start = std::fabs(Event.DTStart);
  const int32_t From = SystemUnit::GregorianToJD(Start), To = SystemUnit::GregorianToJD(Start + 365);
  // Storing must come before the free/busy query: the new item has to appear in the answer under
  // its own id, or FindCollision has nothing to compare with the other periods.
  StoredUID = rtl::Trim(Call("ProcessvCalendar", Folder, "REPLY=ACCEPTED&ReturnUID=1", Text));
  const std::string Answer =
      Call("GetGroupVFreeBusy", Group, "XML;FBUID", std::to_string(From) + "-" + std::to_string(To));
  std::vector<TFreeBusyEntry> List;
  GetFreeBusyList(Answer, List);
  // The empty test comes first because entries lacking an id attribute could otherwise be taken
  // for the new item.
  return !StoredUID.empty() && FindCollision(List, StoredUID, Collision);
}

}  // namespace

bool GetFreeBusyList(std::string_view SXML, std::vector<TFreeBusyEntry>& List) {
  List.clear();
  XMLUnit::TXMLObject Root;
  if (!Root.ParseXML(SXML)) return false;
  XMLUnit::TXMLObject* Node = nullptr;
  Root.XPath("VCALENDAR/VFREEBUSY", XMLUnit::xetXML, &Node);
  if (!Node) return false;
  for (const auto& Child : Node->Children) {
    if (!Child || Child->XMLTagName != "FREEBUSY") continue;
    // Reaching the limit is not an error: the entries read so far are kept and the result is still
    // true.
    if (List.size() >= ResourceFreeBusyMax) break;
    const std::string Value = Child->Value();
    const std::size_t Slash = Value.find('/');
    TFreeBusyEntry E;
    // Without a slash the whole value is the start and End stays 0. Such an entry spans no time
    // itself, but it still collides when its start falls inside another period.
    E.Start = VersitTypes::VSetDate(rtl::Trim(std::string_view(Value).substr(0, Slash)), VersitTypes::vdtDateTime);
    E.End = Slash == std::string::npos
                ? 0
                : VersitTypes::VSetDate(rtl::Trim(std::string_view(Value).substr(Slash + 1)), VersitTypes::vdtDateTime);
    E.UID = Child->Attribute("X-SERVER-UID");
    List.push_back(std::move(E));
  }
  return true;
}

bool FindCollision(const std::vector<TFreeBusyEntry>& List, std::string_view NewUID, std::string& Collision) {
  for (std::size_t I = 0; I < List.size(); ++I)
    for (std::size_t J = 0; J < List.size(); ++J) {
      if (I == J) continue;
      const TFreeBusyEntry &A = List[I], &B = List[J];
      // With A from 10 to 12, a B from 11 to 13 meets the first half and a B from 9 to 11 the
      // second. A B from 12 to 13 meets neither, since 12 is not before A's end.
      const bool Overlap = (B.Start >= A.Start && B.Start < A.End) || (B.Start <= A.Start && B.End > A.Start);
      if (!Overlap) continue;
      const TFreeBusyEntry* Other = nullptr;
      // Exactly one side must be the new item. Several periods of the new item never collide with
      // each other, and overlaps between two older bookings are ignored.
      if (A.UID == NewUID && B.UID != NewUID) Other = &B;
      else if (B.UID == NewUID && A.UID != NewUID) Other = &A;
      if (!Other) continue;
      Collision = UTCDate(Other->Start) + "/" + UTCDate(Other->End);
      return true;
    }
  return false;
}

std::string GetResourceCalendar(TSMTPConnection& SMTPConnection) {
  std::string Text;
  int Lines = 0;
  MimeUnit::GetBodyString(SMTPConnection.FileName.View(), Text, ResourceCalendarMax, Lines, "text/calendar");
  return Text;
}

bool HandleResource(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string_view Recipient) {
  TSMTPConnection& C = SMTPConnection;
  if (MailServer.GroupwareState == 1) return false;
  // State 0 allows booking. A state other than 0 and 1 still gets through, but its requests are
  // declined.
  const bool Booking = MailServer.GroupwareState == 0;

  const std::string Text = GetResourceCalendar(C);
  if (Text.empty()) return false;
  VersitUnit::TvCalendar Calendar;
  Calendar.SetVersit(Text);
  const std::string Method = rtl::UpperCase(rtl::Trim(Calendar.Data.Method));
  if (Method.empty() || Calendar.Objects.empty() || !Calendar.Objects.front()) return false;
  VersitUnit::TvCalendarObject& Event = *Calendar.Objects.front();
  // PUBLISH is decided like REQUEST. Other methods keep an empty Action and go to the calendar
  // without a decision here.
  const bool Request = Method == "REQUEST" || Method == "PUBLISH";

  // Anyone can write ORGANIZER: it counts only when it is the envelope
  // sender, or when the sender may book for others.
  const std::string Organizer = Normalised(Event.Organizer);
  const std::string Sender = Normalised(C.From.View());
  const bool OrganizerAllowed = IsAllowedOrganizer(FUser, Organizer);
  // Passing this test does not yet permit a booking: an organiser who is the sender but no member
  // is declined further down, with a reply.
  if (!Organizer.empty() && Organizer != Sender && !IsAllowedOrganizer(FUser, Sender)) {
    LogSystem("Resource " + std::string(Recipient.substr(0, 255)) + ": organizer " + Organizer.substr(0, 255) +
              " is not the sender " + Sender.substr(0, 255) + ", refused");
    return false;
  }

  // Declared before the login so that each later return, early or not, logs the session out.
  TGroupwareSession Session;
  Session.ID = rtl::Trim(Call("LoginUser", MailServer.GWSuperuser.View(), MailServer.GWSuperpass.View()));
  if (Session.ID.empty()) return false;
  std::string Alias, Domain;
  CommandUnit::ExtractAliasDomain(MimeUnit::ValidateEmail(Recipient, true), Alias, Domain);
  const std::string Resource =
      rtl::LowerCase(rtl::Trim(StructureUnit::GetMainAlias(FUser.Alias.View())) + "@" + Domain);
  // A failed substitution would leave the super-user's own calendar.
  if (rtl::Trim(Call("SubstituteUser", Session.ID, Resource)) == "0") return false;
  const std::string Group = rtl::Trim(Call("OpenGroup", Session.ID, "*"));
  if (Group.empty()) return false;
  std::string List = Call("GetFolderList", Group);
  CalendarCore::TResultFields Fields;
  CalendarCore::GetResultFields(List, Fields);
  CalendarCore::GetResultLines(List, false);
  const std::vector<std::string> Lines = CalendarCore::ResultValueLines(List);
  std::string FolderID;
  CalendarCore::GetDefaultFolder(Lines, Fields, CalendarCore::EventClassEvent, FolderID);
  if (FolderID.empty()) return false;
  const std::string Folder = rtl::Trim(Call("OpenFolder", Group, FolderID));
  if (Folder.empty()) return false;

  // Alarms must go before the event is turned back into text, because Body is what gets stored and
  // answered.
  Event.Alarms.clear();
  const std::string Body = Calendar.GetVersit(true);
  std::string Action;
  if (Request) {
    const std::string Decline = "REPLY=DECLINED";
    const std::string Full = std::string("&") + "FullDecline" + "=" + "1";
    // This decline carries no reason, unlike the ones below. An unavailable resource, for
    // instance, yields "REPLY=DECLINED&DeclineReason=resource-unavailable&FullDecline=1".
    if (!Booking || !OrganizerAllowed) {
      Action = Decline + Full;
    } else if (FUser.ResourceUnavailable) {
      Action = Decline + "&DeclineReason=resource-unavailable" + Full;
    } else if (Event.Transp == VersitTypes::vtTRANSPARENT) {
      Action = Decline + "&DeclineReason=resource-transparent" + Full;
    } else {
      std::string StoredUID, Collision;
      // CheckCollision has to stay the first operand: it also makes the booking, which is needed
      // even when conflicts are allowed.
      if (CheckCollision(Group, Folder, Event, Body, StoredUID, Collision) && !FUser.ResourceAllowConflicts) {
        // The check stored the booking as accepted: it is taken back.
        Call("DeleteEvent", Folder, StoredUID, "0", ";NORECOVERY");
        // The period is encoded because it becomes part of a parameter string whose items are
        // separated by "&".
        Action = Decline + "&DeclineReason=resource-collision" + MimeUnit::URLEncode(";" + Collision) + Full;
      } else {
        Action = "REPLY=ACCEPTED";
      }
    }
  }
  // An accepted request passes through this call a second time, after CheckCollision stored it;
  // here the answer is kept as the reply to send.
  const std::string Reply = Call("ProcessvCalendar", Folder, Action, Body);
  // Answers of four characters or fewer are not sent on.
  if (Reply.size() > 4) {
    std::string Send = "SEND_ITIP";
    if (FUser.ResourceNotificationToManager) Send += "=" + FUser.ResourceManagers.Str();
    Call("ProcessvCalendar", Folder, Send, Reply);
  }
  // The action is cut at its first "&", so a decline is logged as "REPLY=DECLINED" without its
  // reason.
  LogSystem("Resource " + std::string(Recipient.substr(0, 255)) + ": " + Method + " processed" +
            (Action.empty() ? std::string() : " (" + Action.substr(0, Action.find('&')) + ")"));
  // Declined requests count as processed too, and the outcome of sending the reply does not change
  // the result.
  return true;
}

}  // namespace SMTPUnit
