// Notes and file items in synchronisation XML: the note, event and task
// forms of the ActiveSync XML, the SIF form, file descriptions, and the
// probe that tells XML items apart.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Components/Lib/Base64.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/rtl/DateUtils.h"
#include "versit/VersitCalendarXML.h"
#include "versit/VersitConvert.h"
#include "versit/VersitNoteXML.h"
#include "versit/VersitUnit.h"

namespace {

using namespace VersitConvertUnit;
using VersitUnit::TvNote;
using XMLUnit::TXMLObject;

/// The first element of the text, parsed.
struct Parsed {
  // Owns the parsed tree. Root points into it, so Root is valid only as long as this object lives.
  TXMLObject Doc;
  // Stays null when the text holds no named element. Names() dereferences it without a check.
  TXMLObject* Root = nullptr;
  explicit Parsed(const std::string& Text) {
    EXPECT_TRUE(Doc.ParseXML(Text)) << Text;
    for (auto& C : Doc.Children)
      if (!C->XMLTagName.empty()) {
        Root = C.get();
        break;
      }
  }
  std::string Get(const std::string& Tag) const { return XMLUnit::GetXMLValue(Root, Tag); }
  /// The element names in order, joined by ",".
  std::string Names() const {
    std::string R;
    // A comma follows the last name too, so the expected lists in the tests end with ",". Prefixes
    // are kept, as in "Notes:Subject".
    for (auto& C : Root->Children) R += C->XMLTagName + ",";
    return R;
  }
};

// XMLTovNote returns versit text rather than a note, so the tests read its result through this. A
// failed parse is reported but still gives a non-null note, and the test goes on.
std::unique_ptr<TvNote> Note(const std::string& Text) {
  auto N = std::make_unique<TvNote>();
  EXPECT_TRUE(N->SetVersit(Text)) << Text;
  return N;
}

TEST(VersitNoteXML, ActiveSyncNoteBothWays) {
  TvNote N;
  N.Summary = "Shopping";
  // The markup characters and the line break check that escaping is undone exactly on the way
  // back.
  N.Body = "milk & <eggs>\r\nbread";
  N.Categories = "Home,Errands";
  N.Class_ = VersitTypes::vcPrivate;
  N.Modified = 46000.5;
  // The second argument picks the form, true for ActiveSync and false for SIF. The third takes the
  // EASP_ flags, which vary the elements written.
  const std::string XML = vNoteToXML(N, true, 0);
  Parsed P(XML);
  ASSERT_NE(P.Root, nullptr);
  EXPECT_EQ(P.Root->XMLTagName, "ApplicationData");
  EXPECT_EQ(P.Names(), "Notes:MessageClass,Notes:LastModifiedDate,Notes:Body,Notes:Categories,Notes:Subject,");
  EXPECT_EQ(P.Get("Notes:MessageClass"), "IPM.StickyNote");
  // The expected text comes from XMLGetDateTime itself, so this checks which moment and which date
  // form are used, not the formatting.
  EXPECT_EQ(P.Get("Notes:LastModifiedDate"), XMLGetDateTime(46000.5, true, VersitTypes::tfUTC, nullptr, false, true));
  EXPECT_EQ(P.Get("Notes:Body"), N.Body);

  // Read back: the fields come back (the Notes form carries no sensitivity).
  auto Back = Note(XMLTovNote(XML, true, 0));
  EXPECT_EQ(Back->Summary, "Shopping");
  EXPECT_EQ(Back->Body, N.Body);
  EXPECT_EQ(Back->Categories, "Home,Errands");
  // N was private. With nothing about it in the XML, the note read back ends up public.
  EXPECT_EQ(Back->Class_, VersitTypes::vcPublic);

  // EASP_New: the body as AirSyncBase:Body; reading with EASP_New takes it
  // from there.
  const std::string New = vNoteToXML(N, true, EASP_New);
  Parsed PN(New);
  EXPECT_EQ(PN.Names(),
            "Notes:MessageClass,Notes:LastModifiedDate,AirSyncBase:Body,AirSyncBase:NativeBodyType,Notes:Categories,"
            "Notes:Subject,");
  // Child() is given the name without its prefix and finds AirSyncBase:Body.
  EXPECT_EQ(XMLUnit::GetXMLValue(PN.Root->Child("Body"), "Type"), "1");
  EXPECT_EQ(Note(XMLTovNote(New, true, EASP_New))->Body, N.Body);

  // EASP_Out: plain elements without the note extras, but a sensitivity.
  Parsed PO(vNoteToXML(N, true, EASP_Out));
  EXPECT_EQ(PO.Names(), "Body,Categories,Sensitivity,Subject,");
  EXPECT_EQ(PO.Get("Sensitivity"), "2");

  // Updating a stored note with EASP_Out keeps its subject.
  TvNote Master;
  Master.Summary = "Stored";
  Master.UID = "uid-1";
  // The stored note is passed as the last argument. It takes the new body, keeps its own subject
  // and UID, and the returned text describes the merged result.
  auto Updated = Note(XMLTovNote(
      "<ApplicationData><Notes:Subject>New</Notes:Subject><Notes:Body>b</Notes:Body></ApplicationData>", true,
      EASP_Out, &Master));
  EXPECT_EQ(Updated->Summary, "Stored");
  EXPECT_EQ(Updated->Body, "b");
  EXPECT_EQ(Updated->UID, "uid-1");
  EXPECT_EQ(Master.Body, "b");  // the caller's note is the one changed

  // Text without an element gives an empty string in either form.
  EXPECT_EQ(XMLTovNote("no xml here", true, 0), "");
  EXPECT_EQ(XMLTovNote("", false, 0), "");
}

TEST(VersitNoteXML, NoteAsEventAndAsTask) {
  TvNote N;
  N.Summary = "Idea";
  N.Body = "b";
  // Longer than the 64 characters that the event form keeps without EASP_New, so both the cut and
  // the full UID can be seen below.
  N.UID = std::string(70, 'u');
  // N has no date of its own, so the event is expected on the current day.
  const double Today = rtl::Date();
  auto UTC = [](double D) { return XMLGetDateTime(D, true, VersitTypes::tfUTC, nullptr, false, true); };

  Parsed E(vNoteToXML(N, true, EASP_NoteAsEvent | EASP_DistantDate));
  EXPECT_EQ(E.Names(),
            "Cal:AllDayEvent,Cal:BusyStatus,Cal:Start,Cal:End,Cal:Location,Cal:MeetingStatus,Cal:UID,Cal:Body,"
            "Cal:Categories,Cal:Sensitivity,Cal:Subject,");
  // EASP_DistantDate moves the event by EAS_DayShift days; without the flag it starts today. The
  // end is one day after the start either way the shift falls, as an all-day event needs.
  EXPECT_EQ(E.Get("Cal:Start"), UTC(Today + EAS_DayShift));
  EXPECT_EQ(E.Get("Cal:End"), UTC(Today + EAS_DayShift + 1));
  EXPECT_EQ(E.Get("Cal:Location"), "~");
  EXPECT_EQ(E.Get("Cal:UID"), std::string(64, 'u'));
  EXPECT_EQ(Parsed(vNoteToXML(N, true, EASP_NoteAsEvent | EASP_New)).Get("Cal:UID"), N.UID);
  EXPECT_EQ(Parsed(vNoteToXML(N, true, EASP_NoteAsEvent)).Get("Cal:Start"), UTC(Today));

  // A bare "~" location stores none; a real one is kept as a property and
  // written back after the "~".
  auto NoLoc = Note(XMLTovNote(E.Doc.XML(), true, EASP_NoteAsEvent));
  EXPECT_EQ(NoLoc->FindX("X-EVENT-LOCATION"), -1);
  const std::string WithLoc =
      "<ApplicationData><Cal:Subject>S</Cal:Subject><Cal:Location>~Room 1</Cal:Location></ApplicationData>";
  auto L = Note(XMLTovNote(WithLoc, true, EASP_NoteAsEvent));
  // Must stop the test on failure, because the next line uses the index and FindX gives -1 when
  // the property is absent.
  ASSERT_GE(L->FindX("X-EVENT-LOCATION"), 0);
  EXPECT_EQ(L->X[L->FindX("X-EVENT-LOCATION")].Value, "Room 1");
  EXPECT_EQ(Parsed(vNoteToXML(*L, true, EASP_NoteAsEvent)).Get("Cal:Location"), "~Room 1");
  // An update replaces the kept location rather than adding a second one.
  auto L2 = Note(XMLTovNote(
      "<ApplicationData><Cal:Location>Room 2</Cal:Location></ApplicationData>", true, EASP_NoteAsEvent, L.get()));
  EXPECT_EQ(L2->X[L2->FindX("X-EVENT-LOCATION")].Value, "Room 2");
  // L was passed as the stored note, so it is changed in place and must still hold a single
  // property.
  EXPECT_EQ(L->X.size(), 1u);

  Parsed T(vNoteToXML(N, true, EASP_NoteAsTask));
  EXPECT_EQ(T.Names(),
            "Tasks:Complete,Tasks:Importance,Tasks:ReminderSet,Tasks:Body,Tasks:Categories,Tasks:Sensitivity,"
            "Tasks:Subject,");
  // The leading "~" is dropped only with EASP_NoteAsTask. With no flags the same Tasks: element is
  // still read, but its text stays "~Task".
  const std::string Tilde = "<ApplicationData><Tasks:Subject>~Task</Tasks:Subject></ApplicationData>";
  EXPECT_EQ(Note(XMLTovNote(Tilde, true, EASP_NoteAsTask))->Summary, "Task");
  EXPECT_EQ(Note(XMLTovNote(Tilde, true, 0))->Summary, "~Task");
}

TEST(VersitNoteXML, SIFNoteBothWays) {
  TvNote N;
  N.Summary = "It's \"quoted\"";
  N.Body = "line1\r\nline2";
  N.Class_ = VersitTypes::vcConfidential;
  const std::string SIF = vNoteToXML(N, false, 0);
  // The apostrophe in the summary must be written as it is, not as an entity.
  EXPECT_EQ(SIF.find("&apos;"), std::string::npos) << SIF;
  Parsed P(SIF);
  ASSERT_NE(P.Root, nullptr);
  EXPECT_EQ(P.Root->XMLTagName, "note");
  EXPECT_EQ(P.Names(), "Body,Categories,Sensitivity,Subject,");
  auto Back = Note(XMLTovNote(SIF, false, 0));
  EXPECT_EQ(Back->Summary, N.Summary);
  EXPECT_EQ(Back->Body, N.Body);
  // Unlike the Notes form, SIF carries the sensitivity, so the class survives the round trip.
  EXPECT_EQ(Back->Class_, VersitTypes::vcConfidential);
  EXPECT_EQ(Note(PlainTovNote("just text"))->Body, "just text");
}

// A sticky note's colour and place (elements no field reads) come back in
// the form the client sent them in, not in a note that travels as a task.
TEST(VersitNoteXML, ElementsNoFieldReadsComeBack) {
  const std::string SIF =
      "<note><SIFVersion>1.1</SIFVersion><Subject>Milk</Subject><Body>Buy milk</Body><Color>2</Color>"
      "<Height>120</Height><Width>200</Width><Left>40</Left><Top>60</Top></note>";
  auto Back = Note(XMLTovNote(SIF, false, 0));
  Parsed P(vNoteToXML(*Back, false, 0));
  ASSERT_NE(P.Root, nullptr);
  // The known fields come first, then the unread elements in the order they arrived. SIFVersion is
  // not among those returned.
  EXPECT_EQ(P.Names(), "Body,Categories,Sensitivity,Subject,Color,Height,Width,Left,Top,");
  EXPECT_EQ(XMLUnit::GetXMLValue(P.Root, "Width"), "200");
  // Searching for the bare word also catches the element under any prefix.
  EXPECT_EQ(vNoteToXML(*Back, true, EASP_NoteAsTask).find("Width"), std::string::npos);
  auto EAS = Note(XMLTovNote("<ApplicationData><Notes:Subject>s</Notes:Subject><Notes:Color>3</Notes:Color>"
                             "</ApplicationData>",
                             true, 0));
  EXPECT_NE(vNoteToXML(*EAS, true, 0).find("<Notes:Color>3</Notes:Color>"), std::string::npos);
}

TEST(VersitNoteXML, FileItemsBothWays) {
  TvNote N;
  N.Summary = "report.bin";
  // The explicit length is needed because the text contains a zero byte; without it the body would
  // end after "0123". The bytes are 4 digits, 00, ff, CR, LF and 2 digits, 10 in all.
  N.Body = std::string("0123\x00\xff\r\n89", 10);
  N.Description = "Q3 & Q4";
  N.Categories = "Work";
  // Temp holds the content type of a file item and is written as contenttype.
  N.Temp = "application/octet-stream";
  N.URL = "https://dav.example/files/report.bin";
  N.Created = 46000.25;
  N.Modified = 46001.75;
  const std::string XML = vNoteToFile(N, 0);
  Parsed P(XML);
  ASSERT_NE(P.Root, nullptr);
  EXPECT_EQ(P.Root->XMLTagName, "File");
  EXPECT_EQ(P.Names(), "sensitivity,name,created,modified,size,description,categories,contenttype,body,");
  // The size counts the raw bytes of the body, not the 16 characters of its base64 form.
  EXPECT_EQ(P.Get("size"), "10");
  EXPECT_EQ(P.Root->Child("body")->Attribute("enc"), "base64");
  EXPECT_EQ(P.Get("body"), Base64::Base64Encode(N.Body));
  EXPECT_EQ(P.Get("created"), VersitTypes::VGetDate(N.Created, VersitTypes::vdtDateTime, VersitTypes::tfUTC));

  std::unique_ptr<TvNote> Back = FileTovNote(XML);
  ASSERT_TRUE(Back);
  EXPECT_EQ(Back->Summary, N.Summary);
  EXPECT_EQ(Back->Body, N.Body);
  EXPECT_EQ(Back->Description, N.Description);
  EXPECT_EQ(Back->Categories, "Work");
  EXPECT_EQ(Back->Temp, N.Temp);
  // The tolerance is in days: 1e-5 is about 0.86 seconds, which allows for fractions of a second
  // lost in the text.
  EXPECT_NEAR(Back->Created, N.Created, 1e-5);
  EXPECT_NEAR(Back->Modified, N.Modified, 1e-5);

  // With EASP_Link the body element carries the note's URL in place of the content.
  Parsed L(vNoteToFile(N, EASP_Link));
  EXPECT_EQ(L.Root->Child("body")->Attribute("enc"), "webdav");
  EXPECT_EQ(L.Get("body"), N.URL);
  EXPECT_EQ(FileTovNote(L.Doc.XML())->Body, N.URL);  // any other enc is taken as text

  TvNote Empty;
  // Only contenttype is left out when empty; the other elements are written even without a value.
  EXPECT_EQ(Parsed(vNoteToFile(Empty, 0)).Names(),
            "sensitivity,name,created,modified,size,description,categories,body,");
  std::unique_ptr<TvNote> None = FileTovNote("not xml");
  // Unreadable text gives an empty note, not a null pointer.
  ASSERT_TRUE(None);
  EXPECT_EQ(None->Summary, "");
}

TEST(VersitNoteXML, ParseXMLProbe) {
  struct Case {
    const char* Item;
    // False asks for the name of the root element, true for the namespace prefix used by its
    // children. AirSyncBase: is returned only when no other prefix is found, so a Body ahead of
    // Notes:Subject still gives "Notes:".
    bool Attrib;
    const char* Tag;
  } Cases[] = {
      {"<ApplicationData><Notes:Subject>x</Notes:Subject></ApplicationData>", false, "ApplicationData"},
      {"<?xml version=\"1.0\"?><note><Body/></note>", false, "note"},
      {"BEGIN:VNOTE", false, ""},
      {"", true, ""},
      {"<ApplicationData><AirSyncBase:Body><Type>1</Type></AirSyncBase:Body><Notes:Subject>s</Notes:Subject>"
       "</ApplicationData>",
       true, "Notes:"},
      {"<ApplicationData><Subject xmlns=\"Tasks:\">s</Subject></ApplicationData>", true, "Tasks:"},
      {"<ApplicationData><AirSyncBase:Body/></ApplicationData>", true, "AirSyncBase:"},
      {"<ApplicationData/>", true, ""},
      {"<a:b/>", false, "a:b"},
  };
  for (const Case& C : Cases) {
    // Tag starts with a leftover value to show that it is cleared when nothing is found.
    std::string Item = C.Item, Tag = "old";
    ParseXML(Item, Tag, C.Attrib);
    EXPECT_EQ(Tag, C.Tag) << C.Item;
    EXPECT_EQ(Item, C.Item);
  }
  // The CDATA opening is removed from the caller's text.
  std::string Item = "<![CDATA[<ApplicationData><Notes:Body>b</Notes:Body></ApplicationData>]]>", Tag;
  ParseXML(Item, Tag, false);
  EXPECT_EQ(Tag, "ApplicationData");
  // Only the opening is cut; the closing "]]>" stays in the text and does not stop the root from
  // being found.
  EXPECT_EQ(Item, "<ApplicationData><Notes:Body>b</Notes:Body></ApplicationData>]]>");
}

}  // namespace
