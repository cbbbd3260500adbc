// A zero byte inside a value (a quoted-printable "=00") reaches the SQL text
// builders: it must neither cut a statement short nor lose the card.

#include <gtest/gtest.h>

#include <string>

#include "db/CalendarDB.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/tests/GWAPIContacts_fixture.h"

namespace {

using namespace contactstest;

std::string QPCard(const std::string& FN, const std::string& QPNote) {
  return "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;ENCODING=QUOTED-PRINTABLE:" + FN + "\r\nN:" + FN +
         ";Jo;;;\r\nNOTE;ENCODING=QUOTED-PRINTABLE:" + QPNote + "\r\nEND:VCARD\r\n";
}

TEST_F(ContactsTest, ZeroBytesInValuesDoNotCutTheStatements) {
  const std::string ID = GWAPIUnit::AddvCard(FolderSession, QPCard("Ann=00Lee", "one=00two"), "", "");
  ASSERT_FALSE(ID.empty()) << CalendarDB::DBGetErrorString();
  EXPECT_EQ(gwtest::CountRows("ContactItem"), 1);
  const std::string FN = gwtest::ScalarQuery("SELECT ItmClassifyAs FROM ContactItem WHERE ITM_ID = '" + ID + "'");
  EXPECT_EQ(FN.find('\0'), std::string::npos);
  EXPECT_NE(FN.find("Ann"), std::string::npos);
  EXPECT_NE(FN.find("Lee"), std::string::npos);
  const std::string Note = gwtest::ScalarQuery("SELECT ItmDescription FROM ContactItem WHERE ITM_ID = '" + ID + "'");
  EXPECT_NE(Note.find("two"), std::string::npos);

  // Three cards in one text, the middle one with a zero byte: all three stored.
  const std::string Three = QPCard("Bea", "x") + QPCard("Cy=00d", "y=00") + QPCard("Dee", "z");
  EXPECT_FALSE(GWAPIUnit::AddvCard(FolderSession, Three, "", "").empty());
  EXPECT_EQ(gwtest::CountRows("ContactItem"), 4);
  EXPECT_EQ(gwtest::CountRows("ContactItem", "ItmClassifyAs LIKE 'Cy%d'"), 1);
}

}  // namespace
