// X- properties and unmodelled properties of a group through the contact
// store: AddvCard, then GetvCard as vCard 4.0 and 3.0. Binary values come
// back byte for byte, the kind of an individual is kept in the spelling of
// the card's version, and a grouped property the contact does not model
// comes back with its group.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/tests/GWAPIContacts_fixture.h"
#include "versit/VersitTypes.h"

namespace {

using namespace contactstest;
using namespace VersitTypes;

/// Every item named Name (with its group, letter case ignored) of a card text.
std::vector<TVersitItem> Items(const std::string& Text, const std::string& Name) {
  TVersitParser P;
  P.SetVersit(Text, false, true);
  std::vector<TVersitItem> R;
  for (const TVersitItem& Item : P.Data.Items)
    if (rtl::SameText(Item.Name, Name)) R.push_back(Item);
  return R;
}

/// The bytes of a binary value: decoded by its encoding, by a bare
/// BASE64 parameter (2.1) the reader leaves to its caller, or from the
/// data: URI of 4.0; "" for text.
std::string Bytes(const TVersitItem& Item) {
  if (Item.Encoding == veBase64) return Item.Value;
  const size_t Comma = Item.Value.find(',');
  if (Item.Value.compare(0, 5, "data:") == 0 && Comma != std::string::npos &&
      Item.Value.compare(Comma - 7, 7, ";base64") == 0)
    return Base64::Base64Decode(Item.Value.substr(Comma + 1));
  for (const TVersitAttribute& A : Item.Attributes)
    if (A.Value.empty() && rtl::SameText(A.Name, "BASE64")) return Base64::Base64Decode(Item.Value);
  return {};
}

const std::string kBytes("\x00\x01\x02\xFF\x00 z\r\n", 9);

class ContactBinaryXTest : public ContactsTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool UseMariaDB() const override { return GetParam(); }
  std::string Store(const std::string& Version, const std::string& Lines) {
    return GWAPIUnit::AddvCard(FolderSession,
                               "BEGIN:VCARD\r\nVERSION:" + Version + "\r\nFN:Binary Kept\r\nN:Kept;Binary;;;\r\n" +
                                   Lines + "END:VCARD\r\n",
                               "", "");
  }
};

TEST_P(ContactBinaryXTest, BinaryXValuesComeBackByteForByte) {
  const std::string B64 = Base64::Base64Encode(kBytes);
  struct TCase {
    const char* Version;
    std::string Line;
  };
  const std::vector<TCase> Cases = {
      {"3.0", "X-FOO;ENCODING=b:" + B64},
      {"3.0", "X-FOO;TYPE=application/octet-stream;ENCODING=B:" + B64},
      {"2.1", "X-FOO;ENCODING=BASE64:" + B64 + "\r\n"},
      {"2.1", "X-FOO;BASE64:" + B64 + "\r\n"},
      {"4.0", "X-FOO;ENCODING=b:" + B64},
      {"3.0", "item3.X-FOO;ENCODING=b:" + B64},
      {"3.0", "KEY;ENCODING=b:" + B64},
      {"3.0", "SOURCE;ENCODING=b:" + B64},
  };
  for (const TCase& C : Cases) {
    const std::string ID = Store(C.Version, C.Line + "\r\nX-BAR:plain text\r\n");
    ASSERT_FALSE(ID.empty()) << C.Line;
    const std::string Name = C.Line.substr(0, C.Line.find(';'));
    for (const char* Options : {"", ";VERSION=3.0"}) {
      const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, Options);
      const std::vector<TVersitItem> Foo = Items(Out, Name);
      ASSERT_EQ(Foo.size(), 1u) << C.Line << " written with \"" << Options << "\"\n" << Out;
      EXPECT_EQ(Bytes(Foo[0]), kBytes) << C.Line << " written with \"" << Options << "\"\n" << Out;
      const std::vector<TVersitItem> Bar = Items(Out, "X-BAR");
      ASSERT_EQ(Bar.size(), 1u) << Out;
      EXPECT_EQ(Bar[0].Value, "plain text");
    }
  }
}

TEST_P(ContactBinaryXTest, DataURIOfAnXPropertyStaysAsWritten) {
  const std::string URI = "data:application/octet-stream;base64," + Base64::Base64Encode(kBytes);
  const std::string ID = Store("4.0", "X-FOO:" + URI + "\r\n");
  ASSERT_FALSE(ID.empty());
  for (const char* Options : {"", ";VERSION=3.0"}) {
    const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, Options);
    const std::vector<TVersitItem> Foo = Items(Out, "X-FOO");
    ASSERT_EQ(Foo.size(), 1u) << Out;
    EXPECT_EQ(Foo[0].Value, URI) << Out;
  }
}

TEST_P(ContactBinaryXTest, AnXPropertyRowOfAnEarlierStoreReadsBackAsText) {
  const std::string ID = Store("3.0", "");
  ASSERT_FALSE(ID.empty());
  GWAPIUnit::AddItemAttribute(FolderSession, ID, "older value", "AtrType=x&AtrParam=X-OLD");
  const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, ";VERSION=3.0");
  const std::vector<TVersitItem> Old = Items(Out, "X-OLD");
  ASSERT_EQ(Old.size(), 1u) << Out;
  EXPECT_EQ(Old[0].Value, "older value");
  EXPECT_NE(Old[0].Encoding, veBase64);
}

TEST_P(ContactBinaryXTest, KindOfAnIndividualIsKept) {
  // The 3.0 spelling of the kind: only a list is the contact's class.
  struct TCase {
    const char *Version, *Line, *Name, *Value;
  };
  for (const TCase& C : {TCase{"3.0", "X-KIND:individual", "X-KIND", "individual"},
                         TCase{"3.0", "X-KIND:org", "X-KIND", "org"},
                         TCase{"3.0", "X-KIND:location", "X-KIND", "location"},
                         TCase{"4.0", "KIND:individual", "KIND", "individual"},  // X-KIND in 3.0
                         TCase{"4.0", "X-KIND:individual", "X-KIND", "individual"}}) {
    const std::string ID = Store(C.Version, std::string(C.Line) + "\r\n");
    ASSERT_FALSE(ID.empty()) << C.Line;
    for (const char* Options : {"", ";VERSION=3.0"}) {
      const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, Options);
      const bool V3 = *Options && std::string(C.Name) == "KIND";
      const std::vector<TVersitItem> Kind = Items(Out, V3 ? "X-KIND" : C.Name);
      ASSERT_EQ(Kind.size(), 1u) << C.Line << " written with \"" << Options << "\"\n" << Out;
      EXPECT_EQ(Kind[0].Value, C.Value);
    }
  }
  // A list keeps its kind in its class, and it is written once.
  const std::string List = Store("3.0", "X-KIND:group\r\nX-MEMBER:mailto:a@example.org\r\n");
  ASSERT_FALSE(List.empty());
  const std::string Out = GWAPIUnit::GetvCard(FolderSession, List, ";VERSION=3.0");
  EXPECT_EQ(Items(Out, "X-KIND").size(), 1u) << Out;
  EXPECT_EQ(Items(Out, "X-MEMBER").size(), 1u) << Out;
}

TEST_P(ContactBinaryXTest, XPropertiesOfEventsAndSecondCopiesAreKept) {
  // Names the event store skips, and copies beside the one a field holds,
  // have no home on a contact but their rows.
  const std::string ID = Store("3.0",
                               "X-ALT-DESC;FMTTYPE=text/html:<b>desc</b>\r\n"
                               "X-OUTLOOK-TYPE:card\r\n"
                               "X-ZANDREL-MEETING:room 7\r\n"
                               "X-MEMBER:mailto:a@example.org\r\n"
                               "X-MS-MANAGER:First Manager\r\n"
                               "X-MS-MANAGER:Second Manager\r\n"
                               "X-SERVER-UID:old-id\r\n");
  ASSERT_FALSE(ID.empty());
  const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, ";VERSION=3.0");
  for (const char* Name : {"X-ALT-DESC", "X-OUTLOOK-TYPE", "X-ZANDREL-MEETING", "X-MEMBER"})
    EXPECT_EQ(Items(Out, Name).size(), 1u) << Name << "\n" << Out;
  EXPECT_EQ(Items(Out, "X-MS-MANAGER").size(), 2u) << Out;
  // The server's id of an earlier export is not the stored contact's.
  EXPECT_EQ(Out.find("old-id"), std::string::npos) << Out;
}

TEST_P(ContactBinaryXTest, UnmodelledPropertyInAGroupComesBack) {
  const std::string Sound = Base64::Base64Encode(kBytes);
  for (const std::string Name : {"X-A.SOUND", "item2.SOUND", "X-A.GEO"}) {
    const bool Binary = Name.find("SOUND") != std::string::npos;
    const std::string ID =
        Store("3.0", Name + (Binary ? ";TYPE=OGG;ENCODING=b:" + Sound : std::string(":37.386013;-122.082932")) + "\r\n");
    ASSERT_FALSE(ID.empty()) << Name;
    for (const char* Options : {"", ";VERSION=3.0"}) {
      const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, Options);
      const std::vector<TVersitItem> Got = Items(Out, Name);
      ASSERT_EQ(Got.size(), 1u) << Name << " written with \"" << Options << "\"\n" << Out;
      if (Binary)
        EXPECT_EQ(Bytes(Got[0]), kBytes) << Out;
      else
        EXPECT_EQ(Got[0].PlainText(), *Options ? "37.386013;-122.082932" : "geo:37.386013,-122.082932") << Out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ContactBinaryXTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "MariaDB" : "SQLite"; });

}  // namespace
