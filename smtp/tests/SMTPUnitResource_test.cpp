// Resource accounts: invitations handed to a resource through the local
// hand-off, decided against a groupware service of the test on the
// groupware pipe. That service keeps the bookings, answers free/busy
// queries from them and makes its iTIP replies with python3-icalendar,
// which so reads every calendar text the engine sends; every reply the
// engine hands back for sending is read by python3-icalendar again.
#include "smtp/SMTPUnitResource.h"

#include <map>
#include <mutex>

#include "core/CommandUnitConfig.h"
#include "groupware/CalendarCore.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "smtp/tests/SMTPTestFixture.h"
#include "testsupport/Files.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/RunTool.h"

namespace smtp_test {
namespace {

using namespace SMTPUnit;
using StructureUnit::MailServer;
using testsupport::ReadFileBytes;

// The Python script does the iCalendar work in three modes used below: "check" reads a text,
// "period" extracts UID, start and end, and "reply" writes an iTIP answer to a file.
std::string Tool() { return std::string(TEST_DATA_DIR) + "/accountkinds/itip_tool.py"; }

/// The groupware as the resource handler meets it: one calendar of
/// bookings (server id -> iCalendar UID, start, end in UTC).
class TTestGroupware {
 public:
  // The handler captures this, so the object has to stay where it was constructed. Service is
  // declared as the last member and so is destroyed first, while the mutex, the bookings and the
  // folder name still exist.
  explicit TTestGroupware(const std::string& Root) : Folder(Root + "gw/"), Service(Root, ServicesFuncUnit::stCalendar) {
    std::filesystem::create_directories(Folder);
    Service.Service.SetHandler([this](const auto& F, std::string& Reply) { return Answer(F, Reply); });
  }
  bool Ready() const { return Service.Ready(); }
  struct TBooking {
    std::string UID, Start, End;
  };
  // Hands out a copy taken under the lock, so a test can look through it while the handler changes
  // the map.
  std::map<std::string, TBooking> Bookings() {
    std::lock_guard<std::mutex> L(CS);
    return Booked;
  }
  /// The replies handed back with "SEND_ITIP", read by python3-icalendar:
  /// "METHOD alarms attendee PARTSTAT" each.
  std::vector<std::string> SentReplies() {
    std::lock_guard<std::mutex> L(CS);
    return Sent;
  }
  std::vector<std::string> Calls() { return Service.Service.Calls(); }
  size_t CountOf(const std::string& Name) { return Service.Service.CountOf(Name); }
  // One row per folder under a header row, with fields separated by "&". The engine has to pick
  // the row of type E marked as default, here Calendar. The Tasks row is a default too, but of
  // another type.
  std::string DefaultFolderList = "FDR_ID&FdrType&Fdr_Default&\r\nTasks&T&1&\r\nCalendar&E&1&\r\n";
  // An empty answer stands for a refused login. The handler reads this string on each LoginUser
  // call, so a test can change it between two messages.
  std::string LoginAnswer = "sid1";
  /// The readings of the calendar texts that "ProcessvCalendar" got.
  std::vector<std::string> Received;

 private:
  // Runs the script and returns its output. A non-zero exit fails the test but does not stop it,
  // and whatever was printed is still returned.
  std::string Python(const std::vector<std::string>& Args) {
    std::vector<std::string> Argv = {testsupport::SystemPython(), Tool()};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    std::string Out;
    EXPECT_EQ(testsupport::RunTool(Argv, &Out), 0) << Out;
    return Out;
  }
  // F[0] is the function's name and the parameters follow, so in "OpenFolder(sid1-g|Calendar)"
  // F[1] is the group session and F[2] the folder. Names without a branch, such as SubstituteUser
  // and LogoutUser, return false, yet Calls() lists them all the same.
  bool Answer(const std::array<std::string, PipeUnit::PipeParameterFields>& F, std::string& Reply) {
    const std::string& Name = F[0];
    if (Name == "LoginUser") Reply = LoginAnswer;
    else if (Name == "OpenGroup") Reply = "sid1-g";
    else if (Name == "GetFolderList") Reply = DefaultFolderList;
    else if (Name == "OpenFolder") Reply = F[2] == "Calendar" ? "sid1-f" : "";
    else if (Name == "DeleteEvent") {
      std::lock_guard<std::mutex> L(CS);
      // F[2] is the server id, the key of the map, and not the iCalendar UID. The answer is "1" if
      // a booking was removed and "0" if the id was unknown.
      Reply = Booked.erase(F[2]) ? "1" : "0";
    } else if (Name == "GetGroupVFreeBusy") {
      std::lock_guard<std::mutex> L(CS);
      Reply = "<VCALENDAR><VFREEBUSY>";
      // Lists every booking whatever period was asked for, including the one just made for the new
      // invitation. The server id in X-SERVER-UID lets the caller tell that entry from the others.
      for (const auto& [Id, B] : Booked)
        Reply += "<FREEBUSY X-SERVER-UID=\"" + Id + "\">" + B.Start + "/" + B.End + "</FREEBUSY>";
      Reply += "</VFREEBUSY></VCALENDAR>";
    } else if (Name == "ProcessvCalendar") {
      // Called without holding CS, because Process locks it itself and std::mutex cannot be locked
      // twice by one thread.
      Reply = Process(F[2], F[3]);
    } else {
      return false;
    }
    return true;
  }
  // Plays the groupware's part for one calendar text. The action decides: SEND_ITIP records a
  // reply, an empty action cancels, REPLY=ACCEPTED books, and anything else only produces a
  // DECLINED reply. Each call overwrites the same two files.
  std::string Process(const std::string& Action, const std::string& Text) {
    const std::string In = Folder + "in.ics", Out = Folder + "out.ics";
    testsupport::WriteFileBytes(In, Text);
    if (Action.rfind("SEND_ITIP", 0) == 0) {
      const std::string Check = Python({"check", In});
      std::lock_guard<std::mutex> L(CS);
      Sent.push_back(Action + "\n" + Check);
      return "1";
    }
    const std::string Reading = Python({"check", In});
    // The script prints UID, start and end separated by tabs. The line end has to go first, or it
    // would become part of the end time and show up in the free/busy answer.
    std::string Period = Python({"period", In});
    while (!Period.empty() && (Period.back() == '\n' || Period.back() == '\r')) Period.pop_back();
    const auto Tab1 = Period.find('\t'), Tab2 = Period.find('\t', Tab1 + 1);
    const TBooking B{Period.substr(0, Tab1), Period.substr(Tab1 + 1, Tab2 - Tab1 - 1), Period.substr(Tab2 + 1)};
    std::lock_guard<std::mutex> L(CS);
    Received.push_back(Reading);
    if (Action.empty()) {  // a cancel: the booking goes
      // Cancelling goes by the iCalendar UID, as the sender of a cancel does not know the server
      // id. erase returns the next iterator, which keeps the loop valid after a removal.
      for (auto It = Booked.begin(); It != Booked.end();)
        It = It->second.UID == B.UID ? Booked.erase(It) : std::next(It);
      return "";
    }
    const bool Accept = Action.rfind("REPLY=ACCEPTED", 0) == 0;
    if (Accept) {
      std::string Id;
      // An invitation is accepted in two calls, first with ReturnUID=1 and then without. Looking
      // up the UID makes the second call overwrite the first booking under the same id; otherwise
      // each accepted event would be booked twice.
      for (const auto& [K, V] : Booked)
        if (V.UID == B.UID) Id = K;
      if (Id.empty()) Id = "srv" + std::to_string(++Counter);
      Booked[Id] = B;
      // The trial booking answers with the bare server id, for example "srv1", instead of an iTIP
      // reply.
      if (Action.find("ReturnUID=1") != std::string::npos) return Id;
    }
    // A decline leaves Booked alone. A trial booking therefore stays until the engine removes it
    // with DeleteEvent.
    Python({"reply", Accept ? "ACCEPTED" : "DECLINED", "room1@example.com", In, Out});
    return ReadFileBytes(Out);
  }

  std::mutex CS;
  std::map<std::string, TBooking> Booked;
  std::vector<std::string> Sent;
  int Counter = 0;
  std::string Folder;
  TRunningService Service;
};

/// An invitation as a calendar client sends it: a plain-text part and the
/// calendar part, with an alarm.
std::string Invitation(const std::string& UID, const std::string& Start, const std::string& End,
                       const std::string& Organizer = "anna.berg@other.org", const std::string& Method = "REQUEST",
                       const std::string& Transp = "OPAQUE") {
  // The method appears both in the Content-Type and in the calendar text, and both come from the
  // same argument. An empty Organizer leaves out the ORGANIZER line altogether, which gives the
  // case of an invitation without one.
  return "From: Anna Berg <anna.berg@other.org>\r\n"
         "To: room1@example.com\r\n"
         "Subject: Invitation: Planning\r\n"
         "Message-ID: <" + UID + "@other.org>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
         "\r\n"
         "--b1\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n"
         "You are invited.\r\n"
         "--b1\r\n"
         "Content-Type: text/calendar; charset=utf-8; method=" + Method + "\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n"
         "BEGIN:VCALENDAR\r\n"
         "PRODID:-//Mozilla.org/NONSGML Mozilla Calendar V1.1//EN\r\n"
         "VERSION:2.0\r\n"
         "METHOD:" + Method + "\r\n"
         "BEGIN:VEVENT\r\n"
         "CREATED:20260620T080000Z\r\n"
         "DTSTAMP:20260620T080000Z\r\n"
         "UID:" + UID + "\r\n"
         "SUMMARY:Planning\r\n" +
         (Organizer.empty() ? std::string() : "ORGANIZER;CN=Anna Berg:mailto:" + Organizer + "\r\n") +
         "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CUTYPE=ROOM:mailto:room1@example.com\r\n"
         "DTSTART:" + Start + "\r\n"
         "DTEND:" + End + "\r\n"
         "TRANSP:" + Transp + "\r\n"
         "BEGIN:VALARM\r\n"
         "ACTION:DISPLAY\r\n"
         "TRIGGER;VALUE=DURATION:-PT15M\r\n"
         "DESCRIPTION:Reminder\r\n"
         "END:VALARM\r\n"
         "END:VEVENT\r\n"
         "END:VCALENDAR\r\n"
         "--b1--\r\n";
}

// Sets up the resource account room1 with one allowed organizer and one manager, and hands it
// invitations through HandleLocalMail. Each test creates its own TTestGroupware on the same Root,
// before the first Send.
class ResourceTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    // State 0 is the one in which invitations are really decided; the tests below also try 1 (off)
    // and 2 (every request declined).
    MailServer.GroupwareState = 0;
    MailServer.GWSuperuser.Assign("super@example.com");
    MailServer.GWSuperpass.Assign("pw");
    Room = accounts_test::MakeUser("room1", "", StructureUnit::aaResource);
    // The list of allowed organizers lies in the configuration folder, and the account refers to
    // it by its bare name. The manager is not in this list.
    testsupport::WriteFileBytes(CommandUnit::ConfigPath + "room1-organizers.txt", "anna.berg@other.org\r\n");
    Room.ResourceOrganizersFile.Assign("room1-organizers.txt");
    Room.ResourceManagers.Assign("boss@example.com");
  }
  bool Send(const std::string& Mail, const std::string& Sender = "<anna.berg@other.org>") {
    // Spooled supplies the connection and its file; the file's content is then replaced by the
    // invitation. Sender is the envelope sender, which may differ from the ORGANIZER in the
    // calendar part.
    auto C = Spooled("<room1@example.com>", 1);
    testsupport::WriteFileBytes(C->FileName.Str(), Mail);
    C->From.Assign(Sender);
    std::string To = "room1@example.com";
    return HandleLocalMail(*C, Room, To, 0);
  }
  /// The actions of the "ProcessvCalendar" calls, in order.
  static std::vector<std::string> Actions(TTestGroupware& GW) {
    // A recorded call looks like "ProcessvCalendar(session|REPLY=ACCEPTED|text", so the action is
    // what stands between the first two bars. A cancel has nothing between them and yields an
    // empty string.
    std::vector<std::string> R;
    for (const auto& C : GW.Calls())
      if (C.rfind("ProcessvCalendar(", 0) == 0) {
        const auto P1 = C.find('|'), P2 = C.find('|', P1 + 1);
        R.push_back(C.substr(P1 + 1, P2 == std::string::npos ? std::string::npos : P2 - P1 - 1));
      }
    return R;
  }
  StructureUnit::TUserSetting Room;
};

TEST_F(ResourceTest, FreeSlotAcceptedCollisionDeclinedConflictsAllowed) {
  TTestGroupware GW(Root);
  ASSERT_TRUE(GW.Ready());
  ASSERT_TRUE(Send(Invitation("ev1", "20260701T100000Z", "20260701T110000Z")));
  // The order matters: a trial booking that returns its server id, then the final acceptance that
  // yields the reply, then the sending of that reply. The free/busy query needs the id to
  // recognise the new event.
  EXPECT_EQ(Actions(GW), (std::vector<std::string>{"REPLY=ACCEPTED&ReturnUID=1", "REPLY=ACCEPTED", "SEND_ITIP"}));
  EXPECT_EQ(GW.Bookings().size(), 1u);
  const auto Calls = GW.Calls();
  // Guards the fixed indexes below, which would otherwise read past the end if the session stopped
  // early.
  ASSERT_GE(Calls.size(), 6u);
  EXPECT_EQ(Calls[0], "LoginUser(super@example.com|pw)");
  EXPECT_EQ(Calls[1], "SubstituteUser(sid1|room1@example.com)");
  EXPECT_EQ(Calls[2], "OpenGroup(sid1|*)");
  EXPECT_EQ(Calls[4], "OpenFolder(sid1-g|Calendar)");
  EXPECT_EQ(Calls.back(), "LogoutUser(sid1)");
  bool AskedFreeBusy = false;
  for (const auto& C : Calls) AskedFreeBusy |= C.rfind("GetGroupVFreeBusy(sid1-g|XML;FBUID|", 0) == 0;
  EXPECT_TRUE(AskedFreeBusy);

  // Overlapping: declined with the other period, and not left booked.
  ASSERT_TRUE(Send(Invitation("ev2", "20260701T103000Z", "20260701T113000Z")));
  auto A = Actions(GW);
  // Three actions per message: A[3] is the trial booking of ev2, A[4] the decision and A[5] the
  // sending.
  ASSERT_EQ(A.size(), 6u);
  // The reason and the colliding period are joined by an encoded semicolon, "%3B". The period is
  // that of ev1, 10:00 to 11:00, and not that of the declined event.
  EXPECT_EQ(A[4], "REPLY=DECLINED&DeclineReason=resource-collision%3B20260701T100000Z/20260701T110000Z&FullDecline=1");
  EXPECT_EQ(GW.Bookings().size(), 1u);
  EXPECT_EQ(GW.Bookings().begin()->second.UID, "ev1");

  // Touching is no collision.
  ASSERT_TRUE(Send(Invitation("ev3", "20260701T110000Z", "20260701T120000Z")));
  EXPECT_EQ(Actions(GW).back(), "SEND_ITIP");
  EXPECT_EQ(GW.Bookings().size(), 2u);

  // With conflicts allowed an overlap is accepted.
  Room.ResourceAllowConflicts = true;
  ASSERT_TRUE(Send(Invitation("ev4", "20260701T101500Z", "20260701T104500Z")));
  // The last action is the sending of the reply, so the decision is the one before it. ev4, 10:15
  // to 10:45, lies wholly inside ev1.
  EXPECT_EQ(Actions(GW)[Actions(GW).size() - 2], "REPLY=ACCEPTED");
  EXPECT_EQ(GW.Bookings().size(), 3u);

  const auto Sent = GW.SentReplies();
  ASSERT_EQ(Sent.size(), 4u);
  // The second line is the method, the third the number of alarms and the fourth the attendee with
  // his answer.
  EXPECT_EQ(Sent[0], "SEND_ITIP\nREPLY\n0\nroom1@example.com ACCEPTED\n");
  EXPECT_EQ(Sent[1], "SEND_ITIP\nREPLY\n0\nroom1@example.com DECLINED\n");
  EXPECT_EQ(Sent[2], "SEND_ITIP\nREPLY\n0\nroom1@example.com ACCEPTED\n");
  EXPECT_EQ(Sent[3], "SEND_ITIP\nREPLY\n0\nroom1@example.com ACCEPTED\n");
  // The calendar text sent to the groupware has no alarm left.
  for (const auto& R : GW.Received) EXPECT_EQ(R.rfind("REQUEST\n0\n", 0), 0u) << R;
  EXPECT_EQ(GW.CountOf("LoginUser"), GW.CountOf("LogoutUser"));
}

TEST_F(ResourceTest, DeclineReasonsManagersAndCancel) {
  TTestGroupware GW(Root);
  ASSERT_TRUE(GW.Ready());
  Room.ResourceNotificationToManager = true;
  ASSERT_TRUE(Send(Invitation("ev1", "20260702T090000Z", "20260702T100000Z")));
  // With the notification on, the managers' address is appended to the sending action; the
  // decision itself is not affected.
  EXPECT_EQ(Actions(GW).back(), "SEND_ITIP=boss@example.com");
  ASSERT_EQ(GW.Bookings().size(), 1u);
  Room.ResourceNotificationToManager = false;

  struct {
    const char* Name;
    std::string Mail;
    bool Unavailable;
    std::string Action;
  } Cases[] = {
      {"unavailable", Invitation("u1", "20260703T090000Z", "20260703T100000Z"), true,
       "REPLY=DECLINED&DeclineReason=resource-unavailable&FullDecline=1"},
      {"transparent", Invitation("t1", "20260703T090000Z", "20260703T100000Z", "anna.berg@other.org", "REQUEST",
                                 "TRANSPARENT"),
       false, "REPLY=DECLINED&DeclineReason=resource-transparent&FullDecline=1"},
      {"no organizer", Invitation("n1", "20260703T090000Z", "20260703T100000Z", ""), false,
       "REPLY=DECLINED&FullDecline=1"},
  };
  // Each case must leave only ev1 booked. The July 3 slot is free throughout, so no decline here
  // can come from a collision.
  for (const auto& Case : Cases) {
    Room.ResourceUnavailable = Case.Unavailable;
    ASSERT_TRUE(Send(Case.Mail)) << Case.Name;
    const auto A = Actions(GW);
    EXPECT_EQ(A[A.size() - 2], Case.Action) << Case.Name;
    EXPECT_EQ(GW.Bookings().size(), 1u) << Case.Name;
    EXPECT_EQ(GW.SentReplies().back(), "SEND_ITIP\nREPLY\n0\nroom1@example.com DECLINED\n") << Case.Name;
  }
  Room.ResourceUnavailable = false;

  // An organizer who may not book, writing as himself, is declined.
  ASSERT_TRUE(Send(Invitation("o1", "20260704T090000Z", "20260704T100000Z", "carl@remote.test"),
                   "<carl@remote.test>"));
  // The envelope sender matches the organizer, so the message is processed, but carl is not in the
  // organizers file. He gets a decline without a reason.
  EXPECT_EQ(Actions(GW)[Actions(GW).size() - 2], "REPLY=DECLINED&FullDecline=1");

  // A cancel is processed without a decision.
  ASSERT_TRUE(Send(Invitation("ev1", "20260702T090000Z", "20260702T100000Z", "anna.berg@other.org", "CANCEL")));
  // The empty action is the last one, so no reply is sent after a cancel.
  EXPECT_EQ(Actions(GW).back(), "");
  EXPECT_TRUE(GW.Bookings().empty());
  EXPECT_EQ(GW.CountOf("LoginUser"), GW.CountOf("LogoutUser"));
}

TEST_F(ResourceTest, ForgedOrganizerIsRefusedAndDelegatesMayBook) {
  TTestGroupware GW(Root);
  ASSERT_TRUE(GW.Ready());
  // Anyone can write an allowed organizer into the calendar part.
  EXPECT_FALSE(Send(Invitation("f1", "20260705T090000Z", "20260705T100000Z", "boss@example.com"),
                    "<mallory@evil.test>"));
  // The refusal comes before any groupware session is opened: the organizer named is a manager,
  // but the envelope sender is neither that address nor a manager's.
  EXPECT_TRUE(GW.Calls().empty());
  EXPECT_TRUE(GW.Bookings().empty());

  // A manager may send the invitation of an allowed organizer.
  EXPECT_TRUE(Send(Invitation("d1", "20260705T090000Z", "20260705T100000Z"), "<boss@example.com>"));
  EXPECT_EQ(GW.Bookings().size(), 1u);
}

TEST_F(ResourceTest, MissingPiecesProcessNothingAndAlwaysLogOut) {
  TTestGroupware GW(Root);
  ASSERT_TRUE(GW.Ready());
  // No calendar part.
  EXPECT_FALSE(Send(ReadFileBytes(DeliveryData("message.eml"))));
  EXPECT_TRUE(GW.Calls().empty());
  // The groupware switched off.
  MailServer.GroupwareState = 1;
  EXPECT_FALSE(Send(Invitation("g1", "20260706T090000Z", "20260706T100000Z")));
  EXPECT_TRUE(GW.Calls().empty());
  // Any other state declines every request.
  MailServer.GroupwareState = 2;
  EXPECT_TRUE(Send(Invitation("g2", "20260706T090000Z", "20260706T100000Z")));
  // Nothing has reached the groupware before, so the first action belongs to this message. It is
  // already the decline, with no trial booking ahead of it.
  EXPECT_EQ(Actions(GW).front(), "REPLY=DECLINED&FullDecline=1");
  MailServer.GroupwareState = 0;
  // No default event folder: nothing processed, the session still ended.
  GW.DefaultFolderList = "FDR_ID&FdrType&Fdr_Default&\r\nTasks&T&1&\r\n";
  const std::size_t Before = Actions(GW).size();
  EXPECT_FALSE(Send(Invitation("g3", "20260706T090000Z", "20260706T100000Z")));
  EXPECT_EQ(Actions(GW).size(), Before);
  // The session was open when the folder lookup failed, so it has to be closed on this path as
  // well.
  EXPECT_EQ(GW.Calls().back(), "LogoutUser(sid1)");
  // No session: nothing more.
  GW.LoginAnswer = "";
  EXPECT_FALSE(Send(Invitation("g4", "20260706T090000Z", "20260706T100000Z")));
  // The refused login is counted but has no session to end, hence exactly one login more than
  // logouts.
  EXPECT_EQ(GW.CountOf("LoginUser"), GW.CountOf("LogoutUser") + 1);
}

TEST(ResourceFreeBusy, OverlapsOfTheNewItem) {
  std::vector<TFreeBusyEntry> L;
  ASSERT_TRUE(GetFreeBusyList("<VCALENDAR><VFREEBUSY>"
                              "<FREEBUSY X-SERVER-UID=\"a\">20260701T100000Z/20260701T110000Z</FREEBUSY>"
                              "<FREEBUSY X-SERVER-UID=\"b\">20260701T110000Z/20260701T120000Z</FREEBUSY>"
                              "<OTHER>x</OTHER>"
                              "<FREEBUSY X-SERVER-UID=\"c\">20260701T080000Z/20260701T130000Z</FREEBUSY>"
                              "</VFREEBUSY></VCALENDAR>",
                              L));
  // The OTHER element is skipped and the entries keep their order in the document, on which the
  // collision results below depend.
  ASSERT_EQ(L.size(), 3u);
  EXPECT_EQ(L[1].UID, "b");
  std::string Collision;
  // a and b only touch; c contains both.
  std::vector<TFreeBusyEntry> AB(L.begin(), L.begin() + 2);
  // b begins at 11:00, the moment a ends, so the comparison has to be strict at both ends.
  EXPECT_FALSE(FindCollision(AB, "b", Collision));
  EXPECT_TRUE(FindCollision(L, "b", Collision));
  EXPECT_EQ(Collision, "20260701T080000Z/20260701T130000Z");
  EXPECT_TRUE(FindCollision(L, "c", Collision));
  // c overlaps both a and b; the first one in list order is reported.
  EXPECT_EQ(Collision, "20260701T100000Z/20260701T110000Z");
  EXPECT_FALSE(FindCollision(L, "zz", Collision));  // the new item is not among them
  EXPECT_FALSE(GetFreeBusyList("not xml <", L));
  EXPECT_FALSE(GetFreeBusyList("<VCALENDAR/>", L));
  // The list held three entries before the two failing calls, so a failure must not leave old
  // entries behind.
  EXPECT_TRUE(L.empty());
}

}  // namespace
}  // namespace smtp_test
