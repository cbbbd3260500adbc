// Daily traffic statistics: "userstat.dat" written under the account's
// folder and read back by Python's struct module.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "smtp/UserStatisticsUnit.h"
#include "smtp/tests/SMTPTestFixture.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

namespace fs = std::filesystem;
using namespace UserStatisticsUnit;

/// Noon UTC of a day (local dates equal UTC dates around noon in any zone
/// the tests run in but the far ones).
double Noon(int Y, int M, int D) { return rtl::EncodeDate(Y, M, D) + 0.5; }

/// The records as python3 reads them, one "date\tcounters" line each.
std::vector<std::string> ReadByPython(const std::string& File) {
  // Both paths go to the shell inside single quotes, so neither may contain a single quote itself.
  const std::string Cmd = "python3 '" + std::string(TEST_DATA_DIR) + "/read_userstat.py' '" + File + "'";
  std::vector<std::string> Lines;
  if (FILE* P = ::popen(Cmd.c_str(), "r")) {
    char Buf[512];
    while (std::fgets(Buf, sizeof Buf, P)) {
      // fgets returns at most 511 characters at a time, so a longer output line would end up as
      // several entries. Record lines are far shorter than that.
      std::string L(Buf);
      while (!L.empty() && (L.back() == '\n' || L.back() == '\r')) L.pop_back();
      Lines.push_back(L);
    }
    ::pclose(P);
  }
  // If the pipe cannot be opened or the script prints nothing, the list is empty, and a comparison
  // with expected records fails instead of passing unnoticed.
  return Lines;
}

class UserStatTest : public SMTPTest {
 protected:
  void SetUp() override {
    SMTPTest::SetUp();
    User = accounts_test::MakeUser("alice");
    // The account stores its folder relative and with backslashes; Folder names the same place on
    // disk, below Root + "mail/".
    User.MailBoxPath.Assign("example.com\\alice\\");
    Folder = Root + "mail/example.com/alice/";
  }
  // The arguments follow the column order of the printed records: three counts, then the three
  // amounts.
  static TUserStat Stat(uint32_t Received, uint32_t Sent, uint32_t SentOut, uint32_t AR, uint32_t AS, uint32_t ASO) {
    TUserStat S{};
    // The expected records carry the day of the test clock, so a date copied from here would show
    // up in the comparisons.
    S.Date = 12345;  // not used
    S.Received = Received;
    S.Sent = Sent;
    S.SentOut = SentOut;
    S.AmountReceived = AR;
    S.AmountSent = AS;
    S.AmountSentOut = ASO;
    return S;
  }
  StructureUnit::TUserSetting User;
  std::string Folder;
};

TEST_F(UserStatTest, ADaysCallsAddUpInOneRecordAndANewDayAppends) {
  TTestClock Clock(Noon(2013, 12, 30));
  ASSERT_FALSE(fs::exists(Folder));  // made on the first write
  AddUserStat("alice@example.com", User, Stat(1, 0, 0, 100, 0, 0));
  // Same day, so each field is added to the first record: Received 1 + 2 = 3, AmountReceived 100 +
  // 200 = 300, and no second line appears.
  AddUserStat("alice@example.com", User, Stat(2, 3, 4, 200, 300, 400));
  EXPECT_EQ(ReadByPython(Folder + "userstat.dat"),
            (std::vector<std::string>{"2013-12-30\t3\t3\t4\t300\t300\t400"}));
  Clock.Set(Noon(2013, 12, 31));
  AddUserStat("alice@example.com", User, Stat(0, 1, 0, 0, 10, 0));
  EXPECT_EQ(ReadByPython(Folder + "userstat.dat"),
            (std::vector<std::string>{"2013-12-30\t3\t3\t4\t300\t300\t400", "2013-12-31\t0\t1\t0\t0\t10\t0"}));

  // New year: last year's file moves to ~stat/2013.dat.
  Clock.Set(Noon(2014, 1, 1));
  // The first write of 2014 finds a file holding 2013 records. These must move away before the new
  // record is stored, so the current file then holds one line only.
  AddUserStat("alice@example.com", User, Stat(5, 0, 0, 50, 0, 0));
  EXPECT_EQ(ReadByPython(Folder + "userstat.dat"), (std::vector<std::string>{"2014-01-01\t5\t0\t0\t50\t0\t0"}));
  // The two records are those of 30 and 31 December.
  EXPECT_EQ(ReadByPython(Folder + "~stat/2013.dat").size(), 2u);
}

TEST_F(UserStatTest, CountersStopAtTheLargest32BitValue) {
  TTestClock Clock(Noon(2014, 3, 3));
  // Plain 32-bit sums would wrap here: 0xFFFFFFF0 + 0x20 would give 0x10, and 0xFFFFFFFF + 1 would
  // give 0. AmountSent (7 + 7 = 14) shows that the other fields still add normally.
  AddUserStat("alice@example.com", User, Stat(0xFFFFFFF0u, 0, 0, 0xFFFFFFFFu, 7, 0));
  AddUserStat("alice@example.com", User, Stat(0x20, 1, 0, 1, 7, 0));
  const auto R = ReadUserStats(testsupport::ReadFileBytes(Folder + "userstat.dat"));
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Received, 0xFFFFFFFFu);
  EXPECT_EQ(R[0].AmountReceived, 0xFFFFFFFFu);
  EXPECT_EQ(R[0].AmountSent, 14u);
  EXPECT_EQ(R[0].Sent, 1u);
}

TEST_F(UserStatTest, AFailedYearMoveKeepsTheOldFile) {
  TTestClock Clock(Noon(2013, 6, 1));
  AddUserStat("alice@example.com", User, Stat(1, 0, 0, 0, 0, 0));
  const std::string Before = testsupport::ReadFileBytes(Folder + "userstat.dat");
  // A regular file with the folder's name keeps "~stat/2013.dat" from being created, so the move
  // has to fail.
  testsupport::WriteFileBytes(Folder + "~stat", "a file where the folder should be");
  Clock.Set(Noon(2014, 1, 1));
  AddUserStat("alice@example.com", User, Stat(9, 0, 0, 0, 0, 0));
  // The bytes are unchanged, so the 2014 figures were not appended to the 2013 file either. They
  // are dropped: the record below shows 9, not 18.
  EXPECT_EQ(testsupport::ReadFileBytes(Folder + "userstat.dat"), Before);
  fs::remove(Folder + "~stat");
  AddUserStat("alice@example.com", User, Stat(9, 0, 0, 0, 0, 0));  // the next call moves it
  EXPECT_EQ(ReadByPython(Folder + "userstat.dat"), (std::vector<std::string>{"2014-01-01\t9\t0\t0\t0\t0\t0"}));
  EXPECT_EQ(testsupport::ReadFileBytes(Folder + "~stat/2013.dat"), Before);
}

TEST_F(UserStatTest, OtherAccountsNeedAnAddressAndTornRecordsAreOverwritten) {
  TTestClock Clock(Noon(2014, 2, 2));
  auto List = accounts_test::MakeUser("list", "", StructureUnit::aaMailingList);
  // The list has no mailbox path set, so without an address there is no folder to choose and not
  // even "mail" is created.
  AddUserStat("", List, Stat(1, 1, 1, 1, 1, 1));
  EXPECT_FALSE(fs::exists(Root + "mail"));
  AddUserStat("list@example.com", List, Stat(1, 0, 0, 0, 0, 0));
  EXPECT_EQ(ReadByPython(Root + "mail/example.com/list/userstat.dat").size(), 1u);

  // A torn last record (a write cut short) is replaced by the next one.
  TUserStat Yesterday{};
  Yesterday.Date = rtl::EncodeDate(2014, 2, 1);
  Yesterday.Sent = 4;
  // The struct's bytes are written as they stand, since the file is a plain row of such records.
  // The four extra bytes make its size no multiple of the record size.
  testsupport::WriteFileBytes(Folder + "userstat.dat",
                              std::string(reinterpret_cast<const char*>(&Yesterday), sizeof Yesterday) + "torn");
  // The new record has to start right behind yesterday's whole one. Appending after "torn" would
  // shift it by four bytes and garble its fields.
  AddUserStat("alice@example.com", User, Stat(2, 0, 0, 0, 0, 0));
  EXPECT_EQ(ReadByPython(Folder + "userstat.dat"),
            (std::vector<std::string>{"2014-02-01\t0\t4\t0\t0\t0\t0", "2014-02-02\t2\t0\t0\t0\t0\t0"}));
}

}  // namespace
}  // namespace smtp_test
