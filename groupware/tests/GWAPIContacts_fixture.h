#pragma once
// A groupware store for the contact, tag and attachment tests: a fresh
// SQLite file in a temporary folder (or the MariaDB test server), an owner with its primary group, a
// session whose first group session is that group and whose second is its
// "Contacts" folder, a second owner, and an attachment root of its own.
// Small image makers (libjpeg, libpng) for the photo cases.

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "core/StructureUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/tests/gw_helper_fixture.h"
#include "testsupport/MariaDBTestServer.h"

namespace contactstest {

namespace fs = std::filesystem;

/// Rights presets of a folder session.
inline constexpr uint32_t kAllRights = 0x800001FFu;
inline constexpr uint32_t kReadOnly = 0x80000060u;  // folder lookup and read

class ContactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int Counter = 0;
    Root = fs::temp_directory_path() / ("gwapicontacts-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter));
    fs::remove_all(Root);
    fs::create_directories(Root / "attachments");
    fs::create_directories(Root / "tmp");
    using StructureUnit::MailServer;
    MailServer.GroupwareState = 0;
    MailServer.MaxvCardPhotoSize = 131072;
    MailServer.CalendarAttachmentsMailboxPath = 0;
    MailServer.GroupwareKeepDeletedItems = 0;
    MailServer.NotificationMessages = 0;
    CalendarCore::FullCalendarAttachmentsPath = (Root / "attachments").string() + "/";
    gwtest::CloseGroupwareDatabase();
    if (UseMariaDB()) {
      bool Skip = false;
      const std::string Why = testsupport::MariaDBTestServer::Ensure(Skip);
      if (Skip) GTEST_SKIP() << Why;
      ASSERT_EQ(Why, "");
      // A fresh schema on the shared test database.
      ASSERT_TRUE(gwtest::OpenGroupwareDatabase(testsupport::MariaDBTestServer::ConnectionString(), DBTypes::dbtMySQL))
          << CalendarDB::DBGetErrorString();
      for (const std::string& Drop : CalendarCore::SQLDropTable) CalendarDB::DBDoQuery(Drop);
      ASSERT_TRUE(CalendarCore::CreateGroupwareTables()) << CalendarDB::DBGetErrorString();
    } else {
      ASSERT_TRUE(gwtest::OpenGroupwareDatabase((Root / "groupware.db").string() + ";;;;;3", DBTypes::dbtSQLite))
          << CalendarDB::DBGetErrorString();
    }
    S = GWHelperUnit::CreateGWSessionObject(false);
    ASSERT_NE(S, nullptr);
    ASSERT_TRUE(GWHelperUnit::AccountOwnerIDCreate(Email, S, OwnerID, 0));
    GroupID = GWHelperUnit::GetPrimaryGroup(Email, OwnerID);
    ASSERT_FALSE(GroupID.empty());
    ASSERT_TRUE(GWHelperUnit::AccountOwnerIDCreate(OtherEmail, nullptr, OtherOwnerID, 0));
    GWHelperUnit::TOwnerParams P;
    GWHelperUnit::SetSessionInfo(*S, OwnerID, Email, StructureUnit::TUserSetting{}, P);
    CalendarCore::TGroupRights R;
    CalendarCore::ParseRights(R, kAllRights, true);
    GWHelperUnit::AddBlankGroup(*S, GroupID, OwnerID, R);
    S->GroupSessions.back().GroupType = GWHelperUnit::gtPrimary;
    FolderSession = AddFolderSession("Contacts", "C", kAllRights, true);
    CalendarDB::DBDoQuery("INSERT INTO Folders (FDRGRP_ID, FDR_ID, FDR_PARENT, FdrType, Fdr_Default) VALUES ('" +
                          GroupID + "', 'Contacts', '', 'C', 1)");
  }
  /// Whether the store is the MariaDB test server instead of SQLite.
  virtual bool UseMariaDB() const { return false; }

  void TearDown() override {
    gwtest::CloseGroupwareDatabase();
    CalendarCore::FullCalendarAttachmentsPath.clear();
    std::error_code EC;
    fs::remove_all(Root, EC);
  }

  /// A further folder session on the group with the given rights.
  std::string AddFolderSession(const std::string& Folder, const std::string& Type, uint32_t Rights, bool Owner) {
    CalendarCore::TGroupRights R;
    CalendarCore::ParseRights(R, Rights, Owner);
    GWHelperUnit::AddBlankGroup(*S, GroupID, OwnerID, R);
    GWHelperUnit::TGroupSession& F = S->GroupSessions.back();
    F.GroupType = GWHelperUnit::gtFolder;
    F.GroupFolder = Folder;
    F.FolderType = Type;
    return F.GroupSessionID;
  }
  GWHelperUnit::TGroupSession& Entry(const std::string& ID) {
    int Index = 0;
    S->FindGroup(ID, Index);
    return S->GroupSessions[static_cast<size_t>(Index)];
  }
  int IndexOf(const std::string& ID) {
    int Index = 0;
    S->FindGroup(ID, Index);
    return Index;
  }
  static int Count(const std::string& Table, const std::string& Where = {}) { return gwtest::CountRows(Table, Where); }
  static std::string Value(const std::string& SQL) { return gwtest::ScalarQuery(SQL); }
  std::string ItemDir(const std::string& ItemID) const {
    return (Root / "attachments" / GroupID / ItemID).string() + "/";
  }
  /// Every regular file below the root's attachment folder.
  std::vector<std::string> AttachmentFiles() const {
    std::vector<std::string> R;
    for (auto& E : fs::recursive_directory_iterator(Root / "attachments"))
      if (E.is_regular_file()) R.push_back(E.path().string());
    return R;
  }

  fs::path Root;
  GWHelperUnit::TGWSessionObject* S = nullptr;
  std::string Email = "jane@example.com", OtherEmail = "bob@example.com";
  std::string OwnerID, OtherOwnerID, GroupID, FolderSession;
};

/// A JPEG of Width x Height (noise when Noisy, else a smooth gradient).
inline std::string MakeJPEG(int Width, int Height, bool Noisy, int Quality = 90) {
  jpeg_compress_struct C;
  jpeg_error_mgr E;
  C.err = jpeg_std_error(&E);
  jpeg_create_compress(&C);
  unsigned char* Buf = nullptr;
  unsigned long Size = 0;
  jpeg_mem_dest(&C, &Buf, &Size);
  C.image_width = static_cast<JDIMENSION>(Width);
  C.image_height = static_cast<JDIMENSION>(Height);
  C.input_components = 3;
  C.in_color_space = JCS_RGB;
  jpeg_set_defaults(&C);
  jpeg_set_quality(&C, Quality, TRUE);
  jpeg_start_compress(&C, TRUE);
  std::mt19937 Rng(7);
  std::vector<unsigned char> Row(static_cast<size_t>(Width) * 3);
  while (C.next_scanline < C.image_height) {
    for (int X = 0; X < Width; ++X)
      for (int K = 0; K < 3; ++K)
        Row[X * 3 + K] = Noisy ? static_cast<unsigned char>(Rng()) : static_cast<unsigned char>((X + C.next_scanline) * (K + 1));
    JSAMPROW P = Row.data();
    jpeg_write_scanlines(&C, &P, 1);
  }
  jpeg_finish_compress(&C);
  jpeg_destroy_compress(&C);
  std::string R(reinterpret_cast<char*>(Buf), Size);
  std::free(Buf);
  return R;
}

/// A PNG of Width x Height with an alpha channel.
inline std::string MakePNG(int Width, int Height) {
  png_image I;
  std::memset(&I, 0, sizeof(I));
  I.version = PNG_IMAGE_VERSION;
  I.width = static_cast<png_uint_32>(Width);
  I.height = static_cast<png_uint_32>(Height);
  I.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> Pixels(static_cast<size_t>(Width) * Height * 4);
  for (size_t K = 0; K < Pixels.size(); ++K) Pixels[K] = static_cast<unsigned char>(K * 31);
  png_alloc_size_t Size = 0;
  png_image_write_to_memory(&I, nullptr, &Size, 0, Pixels.data(), 0, nullptr);
  std::string R(Size, '\0');
  png_image_write_to_memory(&I, R.data(), &Size, 0, Pixels.data(), 0, nullptr);
  R.resize(Size);
  return R;
}

/// Width and height of JPEG data; false when it does not decode.
inline bool JPEGSize(const std::string& Data, int& Width, int& Height) {
  if (Data.size() < 3 || static_cast<unsigned char>(Data[0]) != 0xFF || static_cast<unsigned char>(Data[1]) != 0xD8)
    return false;
  jpeg_decompress_struct D;
  jpeg_error_mgr E;
  D.err = jpeg_std_error(&E);
  jpeg_create_decompress(&D);
  jpeg_mem_src(&D, reinterpret_cast<const unsigned char*>(Data.data()), static_cast<unsigned long>(Data.size()));
  const bool Ok = jpeg_read_header(&D, TRUE) == JPEG_HEADER_OK;
  Width = static_cast<int>(D.image_width);
  Height = static_cast<int>(D.image_height);
  jpeg_destroy_decompress(&D);
  return Ok;
}

}  // namespace contactstest
