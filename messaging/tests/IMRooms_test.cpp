// Rooms and participants to XML and back: "rooms.xml" as the library writes
// it, read back by Python's xml.etree and by our own reader; values that
// need escaping; passwords never in the clear.

#include <gtest/gtest.h>

#include <string>

#include "Components/Lib/XMLUnit.h"
#include "IMTestFixture.h"
#include "messaging/IMRoomUnit.h"
#include "messaging/IMUnit.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/RunTool.h"

namespace {

using namespace IMUnit;

// Fills rooms in memory, exports them and compares the result with what two independent readers
// return, so a mistake made alike by our writer and reader still shows. StartWith must come first,
// because a room's ServiceNode is looked up again on import among the services the host has
// loaded. Hand-written XML covers input the export would not produce, such as a role above 255 or
// a clear password. MakeRoom's strings hold quotes, angle brackets, ampersands and a line break,
// so missing escaping breaks the round trip.
std::unique_ptr<TRoomObject> MakeRoom(const std::string& JID, bool Persistent) {
  auto R = std::make_unique<TRoomObject>();
  R->Data.JID = JID;
  R->Data.Name = "Caf\xc3\xa9 \"Talk\" <&>";
  R->Data.Desc = "tea & cake";
  R->Data.ServiceNode.Name = "conference.example.com";
  R->Data.ServiceNode.FType = "public";
  R->Data.History = "history/lobby/";
  R->Data.SendJoin = true;
  R->Data.Subject = "line1\nline2 'quoted'";
  R->Data.X = "<x xmlns=\"jabber:x:data\"/>";
  R->Data.Attrib.Persistent = Persistent;
  R->Data.Attrib.Moderated = true;
  R->Data.Attrib.PasswordProtected = true;
  R->Data.Attrib.Pasword = "s3cret";
  // Participants is an optional collection, so it has to be created before anything is pushed into
  // it.
  R->Data.Participants.emplace();
  TParticipant P;
  P.JID = "ann@example.com/home";
  P.Nick = "Ann <the> \"first\"";
  P.Status = "away";
  P.Role = prParticipant;
  P.Affiliation = paAdmin;
  R->Data.Participants->push_back(P);
  P.JID = "bob@example.com";
  P.Nick = "bob";
  // P is reused, so ann's "away" has to be cleared. The empty status is then left out of the XML,
  // which is why Python prints None for bob.
  P.Status.clear();
  P.Role = prModerator;
  P.Affiliation = paOwner;
  R->Data.Participants->push_back(P);
  return R;
}

// repr() keeps the line break in Subject on one output line. The password is cut to 15 characters,
// just the "$pbkdf2-sha256$" prefix, so the comparison does not depend on the rest of the hash.
constexpr const char* ReadRoomsPy = R"PY(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
print("root", root.tag, len(root))
for r in root:
    print("room", r.get("JID"), "|", r.get("Name"), "|", r.get("Desc"), "|", repr(r.get("Subject")), "|", r.get("X"))
    print("order", ",".join(c.tag for c in r))
    for p in r.find("Participants"):
        print("part", p.get("JID"), "|", p.get("Nick"), "|", p.get("Role"), p.get("Affiliation"), p.get("NotPresent"), p.get("Status"))
    a = r.find("RoomAttrib")
    print("attrib", a.get("Persistent"), a.get("Moderated"), a.get("PasswordProtected"), a.get("Pasword")[:15])
)PY";

TEST_F(IMTest, RoomsFileIsReadByPythonAndByUsAsWritten) {
  StartWith("[conference.example.com]\ncategory=conference\ntype=public\n");
  Rooms.Items.push_back(MakeRoom("lobby@conference.example.com", true));
  Rooms.Items.push_back(MakeRoom("temp@conference.example.com", false));  // not persistent: left out
  ASSERT_TRUE(IMRoomUnit::ExportAllRooms(false));
  const std::string File = Host->ConfigPath() + "rooms.xml";

  std::string Out;
  ASSERT_EQ(testsupport::RunTool({testsupport::SystemPython(), "-c", ReadRoomsPy, File}, &Out), 0) << Out;
  // Roles and affiliations are written as numbers: prParticipant is 2 and paAdmin 3, prModerator
  // is 3 and paOwner 4. The subject's line break must be written as a character reference, because
  // an XML parser turns a raw one in an attribute into a space.
  EXPECT_EQ(Out,
            "root Rooms 1\n"
            "room lobby@conference.example.com | Caf\xc3\xa9 \"Talk\" <&> | tea & cake | \"line1\\nline2 'quoted'\" | "
            "<x xmlns=\"jabber:x:data\"/>\n"
            "order Participants,RoomAttrib\n"
            "part ann@example.com/home | Ann <the> \"first\" | 2 3 0 away\n"
            "part bob@example.com | bob | 3 4 0 None\n"
            "attrib 1 1 1 $pbkdf2-sha256$\n");
  EXPECT_EQ(testsupport::ReadFileBytes(File).find("s3cret"), std::string::npos);

  // Our reader: participants come back not present; the password hash is
  // kept and still checks.
  TRooms Back;
  // Back is a table of its own, so the checks below see only what came from the file.
  ASSERT_TRUE(Host->ReadRooms(Back));
  ASSERT_EQ(Back.Count(), 1u);
  const TRoomData& D = Back.Items[0]->Data;
  EXPECT_EQ(D.Name, "Caf\xc3\xa9 \"Talk\" <&>");
  EXPECT_EQ(D.Subject, "line1\nline2 'quoted'");
  EXPECT_EQ(D.X, "<x xmlns=\"jabber:x:data\"/>");
  EXPECT_TRUE(D.SendJoin);
  EXPECT_EQ(D.History, "history/lobby/");
  // The room's public conference service is found again by name and type.
  EXPECT_EQ(D.ServiceNode.Name, "conference.example.com");
  // MakeRoom set no category, so this value has to come from the loaded service.
  EXPECT_EQ(D.ServiceNode.Category, "conference");
  ASSERT_TRUE(D.Participants.has_value());
  ASSERT_EQ(D.Participants->size(), 2u);
  EXPECT_EQ((*D.Participants)[0].Nick, "Ann <the> \"first\"");
  EXPECT_EQ((*D.Participants)[0].Role, prParticipant);
  EXPECT_EQ((*D.Participants)[0].Affiliation, paAdmin);
  // The file holds NotPresent="0", as Python printed; the import sets the flag regardless.
  EXPECT_TRUE((*D.Participants)[0].NotPresent);
  EXPECT_TRUE(D.Attrib.Persistent && D.Attrib.Moderated && D.Attrib.PasswordProtected);
  EXPECT_TRUE(IsRoomPasswordHash(D.Attrib.Pasword));
  EXPECT_TRUE(CheckRoomPassword(D.Attrib.Pasword, "s3cret"));
  EXPECT_FALSE(CheckRoomPassword(D.Attrib.Pasword, "s3cret "));
}

TEST_F(IMTest, RoomImportEdgeCases) {
  // The services file gives the room's conference service.
  StartWith("[conference.example.com]\ncategory=conference\ntype=public\nname=Rooms\n");
  // ServiceNodeName differs in letter case from the loaded service, and ServiceNodeFType holds its
  // category, not its type "public"; the service must be found all the same.
  const std::string Doc =
      "<Rooms>"
      "<RoomObject JID=\"a@conference.example.com\" ServiceNodeName=\"Conference.Example.com\" "
      "ServiceNodeFType=\"conference\">"
      "<Participants><Participant JID=\"x@y\" Role=\"770\" Affiliation=\"259\" NotPresent=\"0\"/>"
      "<Other JID=\"skipped@y\"/></Participants>"
      "<RoomAttrib Persistent=\"1\" Pasword=\"plain-old\"/>"
      "</RoomObject>"
      "<RoomObject JID=\"b@conference.example.com\" ServiceNodeName=\"none.example.com\"/>"
      "<NotARoom/>"
      "</Rooms>";
  XMLUnit::TXMLObject Tree;
  ASSERT_TRUE(ParseXMLText(Doc, Tree));
  TRooms R;
  ASSERT_TRUE(R.XMLConvert(Tree.Children.front(), false));
  // NotARoom is skipped, while b counts although its service is unknown.
  ASSERT_EQ(R.Count(), 2u);
  const TRoomData& A = R.Items[0]->Data;
  ASSERT_TRUE(A.Participants.has_value());
  ASSERT_EQ(A.Participants->size(), 1u);
  EXPECT_EQ((*A.Participants)[0].Role, prParticipant);  // 770 & 0xFF
  EXPECT_EQ((*A.Participants)[0].Affiliation, paAdmin);  // 259 & 0xFF
  EXPECT_TRUE((*A.Participants)[0].NotPresent);
  EXPECT_EQ(A.ServiceNode.Name, "conference.example.com");  // the node copied whole
  EXPECT_EQ(A.ServiceNode.Description, "Rooms");
  const TRoomData& B = R.Items[1]->Data;
  EXPECT_FALSE(B.Participants.has_value());  // no "Participants": no collection
  EXPECT_TRUE(B.ServiceNode.Name.empty());

  // A clear password of an older file is hashed when next written.
  EXPECT_EQ(A.Attrib.Pasword, "plain-old");
  EXPECT_TRUE(CheckRoomPassword(A.Attrib.Pasword, "plain-old"));
  // Exporting also changes R: the clear password in the room is replaced by its hash, so the
  // checks on "plain-old" as stored must come before this call.
  const std::string Written = R.ExportToXML()->XML();
  EXPECT_EQ(Written.find("plain-old"), std::string::npos);
  EXPECT_TRUE(IsRoomPasswordHash(R.Items[0]->Data.Attrib.Pasword));
  EXPECT_TRUE(CheckRoomPassword(R.Items[0]->Data.Attrib.Pasword, "plain-old"));
  // An empty password stays empty and is not written.
  EXPECT_EQ(Written.find("b@conference.example.com"), std::string::npos);  // b is not persistent
  EXPECT_TRUE(HashRoomPassword("").empty());
  EXPECT_TRUE(CheckRoomPassword("", ""));
  EXPECT_FALSE(CheckRoomPassword("", "x"));

  // Wrong elements are refused.
  TParticipant P;
  // The tag is one letter longer than "Participant", so a match on the beginning of the name would
  // let it through.
  XMLUnit::TXMLObject Wrong;
  Wrong.XMLTagName = "Participants";
  EXPECT_FALSE(P.ImportFromXML(Wrong));
  TRoomObject Room;
  EXPECT_FALSE(Room.ImportFromXML(Wrong));
  TRoomAttrib At;
  EXPECT_FALSE(XMLToRoomAttrib(Wrong, At));
}

TEST(IMRoomXML, ParticipantAttributesInOrder) {
  TParticipant P;
  P.JID = "ann@example.com";
  P.Nick = "a&b";
  P.Role = prParticipant;
  P.Affiliation = paAdmin;
  // Comparing the whole string fixes the attribute order as well; the empty Status is left out.
  EXPECT_EQ(P.ExportToXML()->XML(),
            "<Participant JID=\"ann@example.com\" Nick=\"a&amp;b\" NotPresent=\"0\" Role=\"2\" Affiliation=\"3\"/>");
}

TEST(IMXMLReader, RefusesWhatIsNotWellFormed) {
  // The DOCTYPE sample is well-formed by the XML standard; this reader refuses it anyway.
  const char* Bad[] = {
      "",
      "<a>",
      "<a></b>",
      "<a x='1' x='2'/>",
      "<a/><b/>",
      "text",
      "<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>",
      "<a>&undefined;</a>",
  };
  for (const char* T : Bad) {
    SCOPED_TRACE(T);
    XMLUnit::TXMLObject Root;
    std::string Error;
    EXPECT_FALSE(ParseXMLText(T, Root, &Error));
    EXPECT_FALSE(Error.empty());
    // A failed parse leaves no partial tree behind.
    EXPECT_TRUE(Root.Children.empty());
  }
  std::string Deep;
  // The tags balance, so nesting one level past IMXMLMaxDepth is the only reason to refuse.
  for (int i = 0; i < IMXMLMaxDepth + 1; ++i) Deep += "<a>";
  for (int i = 0; i < IMXMLMaxDepth + 1; ++i) Deep += "</a>";
  XMLUnit::TXMLObject Root;
  EXPECT_FALSE(ParseXMLText(Deep, Root));

  // Mixed content keeps its text; values read back unescaped.
  ASSERT_TRUE(ParseXMLText("<?xml version='1.0'?><m a='&lt;1&gt;'>x &amp; y<b>z</b>tail</m>", Root));
  const XMLUnit::TXMLObject& M = *Root.Children.front();
  EXPECT_EQ(M.Attribute("a"), "<1>");
  // Text runs are children too: "x & y", the b element and "tail" make three.
  ASSERT_EQ(M.Children.size(), 3u);
  EXPECT_EQ(M.Children[0]->Value(), "x & y");
  EXPECT_EQ(M.Child("b")->Value(), "z");
}

}  // namespace
