#pragma once
// A groupware store for the contact conversion tests: a fresh SQLite file,
// an owner with its primary group, a session with a folder session on the
// owner's "Contacts" folder, and an attachment root of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "gw_helper_fixture.h"

namespace gwtest {

class ContactStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Root = std::filesystem::temp_directory_path() /
           ("gwcontacts-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter));
    std::filesystem::remove_all(Root);
    std::filesystem::create_directories(Root / "attachments");
    StructureUnit::MailServer.GroupwareState = 0;
    StructureUnit::MailServer.GroupwareEnforceUTF8Versit = 1;
    StructureUnit::MailServer.MaxvCardPhotoSize = 131072;
    StructureUnit::MailServer.CalendarAttachmentsMailboxPath = 0;
    CalendarCore::FullCalendarAttachmentsPath = (Root / "attachments").string() + "/";
    CloseGroupwareDatabase();
    ASSERT_TRUE(OpenGroupwareDatabase((Root / "groupware.db").string() + ";;;;;3", DBTypes::dbtSQLite))
        << CalendarDB::DBGetErrorString();
    Session = GWHelperUnit::CreateGWSessionObject(false);
    ASSERT_NE(Session, nullptr);
    ASSERT_TRUE(GWHelperUnit::AccountOwnerIDCreate(Email, Session, OwnerID, 0));
    GroupID = GWHelperUnit::GetPrimaryGroup(Email, OwnerID);
    ASSERT_FALSE(GroupID.empty());
    GWHelperUnit::TOwnerParams P;
    GWHelperUnit::SetSessionInfo(*Session, OwnerID, Email, StructureUnit::TUserSetting{}, P);
    CalendarCore::TGroupRights R;
    CalendarCore::ParseRights(R, 0x800001FFu, true);
    GWHelperUnit::AddBlankGroup(*Session, GroupID, OwnerID, R);
    Session->GroupSessions.back().GroupType = GWHelperUnit::gtPrimary;
    GWHelperUnit::AddBlankGroup(*Session, GroupID, OwnerID, R);
    GWHelperUnit::TGroupSession& F = Session->GroupSessions.back();
    F.GroupType = GWHelperUnit::gtFolder;
    F.GroupFolder = "Contacts";
    F.FolderType = "C";
    FolderSession = F.GroupSessionID;
    CalendarDB::DBDoQuery("INSERT INTO Folders (FDRGRP_ID, FDR_ID, FDR_PARENT, FdrType, Fdr_Default) VALUES ('" +
                          GroupID + "', 'Contacts', '', 'C', 1)");
  }
  void TearDown() override {
    CloseGroupwareDatabase();
    CalendarCore::FullCalendarAttachmentsPath.clear();
    std::error_code EC;
    std::filesystem::remove_all(Root, EC);
  }

  /// One column of the first row of a query; "" when none.
  static std::string Value(const std::string& SQL) { return ScalarQuery(SQL); }
  /// A column of the contact row ITM_ID = ID.
  static std::string Item(const std::string& ID, const std::string& Column) {
    return Value("SELECT " + Column + " FROM ContactItem WHERE ITM_ID = '" + ID + "'");
  }
  /// A column of the location row of the contact with that type (first by id).
  static std::string Location(const std::string& ID, const std::string& Type, const std::string& Column) {
    return Value("SELECT " + Column + " FROM ContactLocation WHERE LCTITM_ID = '" + ID + "' AND LctType = '" + Type +
                 "' ORDER BY LCT_ID");
  }
  /// Every file below the test root outside the database, relative paths.
  std::vector<std::string> Files() const {
    std::vector<std::string> R;
    for (const auto& E : std::filesystem::recursive_directory_iterator(Root))
      if (E.is_regular_file() && E.path().filename().string().rfind("groupware.db", 0) != 0)
        R.push_back(std::filesystem::relative(E.path(), Root).string());
    return R;
  }
  static std::string ReadData(const std::string& Name) {
    std::ifstream In(std::string(TEST_DATA_DIR) + "/" + Name, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
  }

  std::filesystem::path Root;
  GWHelperUnit::TGWSessionObject* Session = nullptr;
  std::string Email = "owner@example.org", OwnerID, GroupID, FolderSession;
  static inline int Counter = 0;
};

}  // namespace gwtest
