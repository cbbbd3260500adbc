// Row ids of the groupware store: ids reserved through the server root's
// reservation file, and a contact whose new row id is already taken in the
// store (another server on the same store, a clock set back) stored again
// with fresh ids instead of being lost.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/SystemSyncObjects.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/tests/GWAPIContacts_fixture.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"

namespace {

using namespace contactstest;

std::string Hex(uint32_t V) {
  std::ostringstream S;
  S << std::hex << V;
  return S.str();
}

/// The contact store with the ids of the next GetUniqueID calls known: the
/// server's reservation file says that a step a day ahead is in use up to
/// counter 2000, so ids come from that step on from there in order.
class RowIDsTest : public ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Step = static_cast<uint32_t>(rtl::DateTimeToFileDate(rtl::Now() + 1.0));
    SystemSyncObjects::MutexFolder = (Root / "locks").string() + "/";
    fs::create_directories(Root / "locks");
    std::ofstream(Root / "locks" / "groupware_ids") << Hex(Step) << " 2000\n";
  }
  void TearDown() override {
    SystemSyncObjects::MutexFolder.clear();
    ContactsTest::TearDown();
  }
  /// The I-th id handed out from the reservation (0 = the next one).
  std::string ID(int I) const { return Hex(Step) + Hex(0x2000 + I); }

  uint32_t Step = 0;
};

TEST_F(RowIDsTest, IdsComeFromTheReservationFileInOrderAndAreReservedThere) {
  std::set<std::string> Seen;
  for (int I = 0; I < 200; ++I) {
    const std::string Got = CalendarCore::GetUniqueID();
    ASSERT_EQ(Got, ID(I));
    Seen.insert(Got);
  }
  EXPECT_EQ(Seen.size(), 200u);
  // The file holds the end of the blocks this process took (64 + 128).
  std::ifstream In(Root / "locks" / "groupware_ids");
  std::string FileStep, Next;
  In >> FileStep >> Next;
  EXPECT_EQ(FileStep, Hex(Step));
  EXPECT_EQ(std::stoul(Next, nullptr, 16), 0x2000u + 64 + 128 + 256);
}

// The ids a card needs are drawn in this order: its contact row, its
// location row (a home location is always made), its attribute rows.
struct TClashCase {
  const char* Name;
  int Taken;  // which of the card's ids is already in the store
  const char* Occupy;
};

class RowIDClashTest : public RowIDsTest, public ::testing::WithParamInterface<TClashCase> {
 protected:
  void AddContactOverTakenId();
};

void RowIDClashTest::AddContactOverTakenId() {
  const TClashCase& C = GetParam();
  const std::string Taken = ID(C.Taken);
  const std::string Occupy = C.Occupy;
  ASSERT_TRUE(CalendarDB::DBDoQuery(
      Occupy == "item"
          ? "INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ItmFolder, ItmClassifyAs) VALUES ('" + Taken + "', '" +
                GroupID + "', 'Contacts', 'Already here')"
      : Occupy == "location"
          ? "INSERT INTO ContactLocation (LCT_ID, LCTITM_ID, LctType) VALUES ('" + Taken + "', 'elsewhere', 'H')"
          : "INSERT INTO ItemAttributes (ATR_ID, ATRITM_ID, AtrType) VALUES ('" + Taken + "', 'elsewhere', 'X')"))
      << CalendarDB::DBGetErrorString();

  const std::string Card =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Clash\r\nN:Clash;Ann;;;\r\nEMAIL;TYPE=INTERNET:ann@example.org\r\n"
      "X-CUSTOM-NOTE:kept\r\nEND:VCARD\r\n";
  const std::string Stored = GWAPIUnit::AddvCard(FolderSession, Card, "", "");
  ASSERT_FALSE(Stored.empty()) << "LastError " << S->LastError;
  EXPECT_NE(Stored, Taken);
  // The contact once, whole, under its new id; the row that held the id is
  // untouched.
  EXPECT_EQ(Count("ContactItem", "ItmClassifyAs = 'Ann Clash'"), 1);
  EXPECT_EQ(Value("SELECT ITM_ID FROM ContactItem WHERE ItmClassifyAs = 'Ann Clash'"), Stored);
  EXPECT_EQ(Count("ContactLocation", "LCTITM_ID = '" + Stored + "' AND LctEmail1 = 'ann@example.org'"), 1);
  const int StoredAttributes = Count("ItemAttributes", "ATRITM_ID = '" + Stored + "'");
  EXPECT_GE(StoredAttributes, 1);
  EXPECT_EQ(Count(Occupy == "item" ? "ContactItem" : Occupy == "location" ? "ContactLocation" : "ItemAttributes",
                  std::string(Occupy == "item" ? "ITM_ID" : Occupy == "location" ? "LCT_ID" : "ATR_ID") + " = '" +
                      Taken + "'"),
            1);
  if (Occupy == "item") {
    EXPECT_EQ(Value("SELECT ItmClassifyAs FROM ContactItem WHERE ITM_ID = '" + Taken + "'"), "Already here");
  }
  // Every attribute row the card makes without a clash is there.
  const std::string Again = GWAPIUnit::AddvCard(FolderSession, Card, "", "");
  ASSERT_FALSE(Again.empty()) << "LastError " << S->LastError;
  EXPECT_EQ(StoredAttributes, Count("ItemAttributes", "ATRITM_ID = '" + Again + "'"));
}

TEST_P(RowIDClashTest, ContactWhoseRowIdIsTakenIsStoredWithFreshIds) { AddContactOverTakenId(); }

INSTANTIATE_TEST_SUITE_P(Rows, RowIDClashTest,
                         ::testing::Values(TClashCase{"ContactItem", 0, "item"},
                                           TClashCase{"ContactLocation", 1, "location"},
                                           TClashCase{"ItemAttributes", 2, "attribute"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The same on the MySQL back end, whose duplicate key is error 1062.
class RowIDClashMariaDBTest : public RowIDClashTest {
 protected:
  bool UseMariaDB() const override { return true; }
};
TEST_P(RowIDClashMariaDBTest, ContactWhoseRowIdIsTakenIsStoredWithFreshIds) { AddContactOverTakenId(); }
INSTANTIATE_TEST_SUITE_P(Rows, RowIDClashMariaDBTest,
                         ::testing::Values(TClashCase{"ContactItem", 0, "item"},
                                           TClashCase{"ContactLocation", 1, "location"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
