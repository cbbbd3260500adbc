#pragma once
// Shared set-up of the groupware interface tests: a temporary server root
// with two domains and accounts, a fresh SQLite groupware store inside it,
// and the groupware super-user configured.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/tests/AccountTestFixture.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/tests/gw_helper_fixture.h"

namespace gwapitest {

inline constexpr char kSuper[] = "gwadmin@example.com";
inline constexpr char kSuperPass[] = "Sup3r-Secret";

/// A result table read into its field index and value lines.
struct TTable {
  CalendarCore::TResultFields Fields;
  std::vector<std::string> Lines;
  bool Ok = false;

  explicit TTable(std::string Text) {
    Ok = CalendarCore::GetResultFieldsResultLines(Text, Fields, false);
    Lines = CalendarCore::ResultValueLines(Text);
  }
  std::string Value(size_t Row, const char* Field) const {
    return Row < Lines.size() ? CalendarCore::GetFieldResult(Lines[Row], Field, Fields) : std::string();
  }
  /// The first row whose field has the value; -1 when none.
  int Find(const char* Field, std::string_view V) const {
    for (size_t I = 0; I < Lines.size(); ++I)
      if (Value(I, Field) == V) return static_cast<int>(I);
    return -1;
  }
};

class GWAPITest : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    using StructureUnit::MailServer;
    MailServer.GWSuperuser.Assign(kSuper);
    MailServer.GWSuperpass.Assign(kSuperPass);
    MailServer.GroupwareState = 0;
    MailServer.CalendarLog = StructureUnit::ltSummary;
    Save("example.com", accounts_test::MakeUser("jane", "JanePass"));
    Save("example.com", accounts_test::MakeUser("bob", "BobPass"));
    gwtest::CloseGroupwareDatabase();
    ASSERT_TRUE(gwtest::OpenGroupwareDatabase(Root + "groupware.db;;;;;3", DBTypes::dbtSQLite))
        << CalendarDB::DBGetErrorString();
  }
  void TearDown() override {
    gwtest::CloseGroupwareDatabase();
    AccountTest::TearDown();
  }

  /// A super-user session acting for Email ("" on failure).
  std::string SessionFor(const std::string& Email) {
    const std::string SID = GWAPIUnit::LoginUser(kSuper, kSuperPass, "", "", nullptr);
    if (SID.empty() || !GWAPIUnit::SubstituteUser(SID, Email)) return {};
    return SID;
  }
  static GWHelperUnit::TGWSessionObject* Session(const std::string& ID) {
    return GWHelperUnit::GetGWSessionObject(ID, true);
  }
  /// The open group or folder session entry of the id.
  static const GWHelperUnit::TGroupSession* Entry(const std::string& ID) {
    GWHelperUnit::TGWSessionObject* S = nullptr;
    int Index = 0;
    if (!GWHelperUnit::GetGroupSession(ID, S, Index)) return nullptr;
    return &S->GroupSessions[Index];
  }
  static int Count(const char* Table, const std::string& Where = {}) { return gwtest::CountRows(Table, Where); }
  static bool Exec(const std::string& SQL) { return CalendarDB::DBDoQuery(SQL); }
};

}  // namespace gwapitest
