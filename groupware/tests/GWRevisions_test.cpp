// Revisions of Files documents: kept automatically before a changed
// document is stored (none for an unchanged one), one record per WebDAV
// editing session, listed (with owner addresses), restored from their
// copies, edited and deleted; revision ids never leave the item directory.

#include "groupware/GWRevisions.h"

#include <gtest/gtest.h>

#include "Components/Lib/SystemUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/tests/GWAPIContacts_fixture.h"

namespace {

using namespace contactstest;
using GWRevisions::TRevisionInfo;

class RevisionsTest : public ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    if (HasFatalFailure()) return;
    Files = AddFolderSession("Files", "F", kAllRights, true);
    FI = IndexOf(Files);
    ASSERT_TRUE(CalendarDB::DBDoQuery("INSERT INTO Event (EVN_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass) VALUES "
                                      "('doc1', '" + GroupID + "', '" + OwnerID + "', 'Files', 'F')"));
    S->OwnerParams.AutoRevisionMode = 1;
    Dir = GWAttachments::GetUltimateAttachmentItemPath(S, FI, "doc1");
    ASSERT_EQ(Dir, ItemDir("doc1"));
  }
  void Store(const std::string& Content) {
    std::string V = Content;
    ASSERT_EQ(GWAttachments::AddAttachmentObject(Entry(Files), GroupID, "doc1",
                                                 "AttName=report.txt&AttType=F&AttTime=1700000000&", V),
              "report.txt");
  }
  std::string Current() { return GWAttachments::GetAttachmentObject(Entry(Files), GroupID, "doc1", "", "report.txt"); }
  std::vector<TRevisionInfo> Records() {
    std::vector<TRevisionInfo> R;
    const std::string L = GWRevisions::GetRevisionList(Dir, false, false, false, S);
    size_t P = 0;
    while (P < L.size()) {
      const size_t E = L.find("\r\n", P);
      R.push_back(GWRevisions::StringToRevision(L.substr(P, E - P)));
      P = E + 2;
    }
    return R;
  }
  std::string Files, Dir;
  int FI = 0;
};

TEST_F(RevisionsTest, KeptListedAndRestored) {
  // Nothing stored yet: nothing to keep.
  EXPECT_EQ(GWRevisions::ProcessRevisionAutoCreation(*S, FI, "doc1", false, ""), "");
  Store("first draft");
  const std::string R1 = GWRevisions::ProcessRevisionAutoCreation(*S, FI, "doc1", false, "before edit");
  ASSERT_NE(R1, "");
  EXPECT_EQ(GWRevisions::ProcessRevisionAutoCreation(*S, FI, "doc1", false, ""), "");  // same content
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(SystemUnit::LoadFileToString(GWRevisions::GetRevisionPath(Dir, R1) + "report.txt"), "first draft");
  EXPECT_TRUE(fs::exists(GWRevisions::GetRevisionPath(Dir, R1) + "~index.dat"));

  Store("second draft");
  EXPECT_TRUE(GWRevisions::CurrentVersionNotRevisioned(Dir));
  const std::string R2 = GWRevisions::ProcessRevisionAutoCreation(*S, FI, "doc1", false, "");
  ASSERT_NE(R2, "");
  ASSERT_NE(R2, R1);
  const auto Recs = Records();
  ASSERT_EQ(Recs.size(), 2u);
  EXPECT_EQ(Recs[0].ID, R2);  // newest first
  EXPECT_EQ(Recs[1].ID, R1);
  EXPECT_EQ(Recs[1].Comment, "before edit");
  EXPECT_EQ(Recs[1].Owner, OwnerID);
  EXPECT_EQ(Recs[0].Hash.size(), 32u);
  EXPECT_NE(Recs[0].Hash, Recs[1].Hash);
  EXPECT_GT(Recs[0].TimeStamp, 1600000000);

  // The list with its header, the newest only, and with owner addresses.
  const std::string Full = GWRevisions::GetRevisionList(Dir, false, true, false, S);
  EXPECT_EQ(Full.rfind("RevID&RevHash&RevTimeStamp&RevOwner&RevComment&\r\n", 0), 0u);
  const std::string Newest = GWRevisions::GetRevisionList(Dir, true, true, true, nullptr);
  EXPECT_EQ(Newest.rfind("RevID&RevHash&RevTimeStamp&RevOwner&RevComment&RevEmail&\r\n" +
                             GWRevisions::RevisionToString(Recs[0]) + MimeUnit::URLEncode(Email) + "&\r\n",
                         0),
            0u)
      << Newest;
  TRevisionInfo Last;
  ASSERT_TRUE(GWRevisions::GetLastRevision(Dir, Last));
  EXPECT_EQ(Last.ID, R2);

  // Restoring the first revision: its copy is read back through the
  // attachment store and stored again; the item then has the first hash.
  EXPECT_EQ(GWAttachments::GetAttachmentObject(Entry(Files), GroupID, "doc1", R1, "report.txt"), "first draft");
  Store(GWAttachments::GetAttachmentObject(Entry(Files), GroupID, "doc1", R1, "report.txt"));
  EXPECT_EQ(Current(), "first draft");
  EXPECT_EQ(GWRevisions::GetRevisionHash(Dir), Recs[1].Hash);
  // The restored state differs from the newest record: it is kept too.
  EXPECT_NE(GWRevisions::ProcessRevisionAutoCreation(*S, FI, "doc1", false, ""), "");
  EXPECT_EQ(Records().size(), 3u);

  // Deleting a record removes its line only; its files stay.
  ASSERT_TRUE(GWRevisions::EditRevisionInfo(Dir, R1, {}, 0, false, true));
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_TRUE(fs::exists(GWRevisions::GetRevisionPath(Dir, R1) + "report.txt"));
}

TEST_F(RevisionsTest, OffWithoutAutoRevisionsButForced) {
  Store("text");
  S->OwnerParams.AutoRevisionMode = 0;
  EXPECT_FALSE(GWRevisions::IsAutoRevisionEnabled(*S, FI));
  EXPECT_EQ(GWRevisions::ProcessRevisionAutoCreation(*S, FI, "doc1", false, ""), "");
  EXPECT_NE(GWRevisions::ProcessRevisionAutoCreation(*S, FI, "doc1", true, "by hand"), "");
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].Comment, "by hand");
  EXPECT_TRUE(GWRevisions::IsRevisionEnabled(*S, FI));
  EXPECT_FALSE(GWRevisions::IsRevisionEnabled(*S, IndexOf(FolderSession)));
}

TEST_F(RevisionsTest, OneRecordPerWebDAVEditingSession) {
  Store("v1");
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE Event SET EvnLockOWN_ID = '" + OtherOwnerID +
                                    "', EvnLockAppMask = 2, EvnLockHash = 'opaquelocktoken-77' WHERE EVN_ID = 'doc1'"));
  EXPECT_EQ(GWRevisions::ProcessRevisionAutoCreation(*S, FI, "doc1", false, ""), "opaquelocktoken-77");
  const TRevisionInfo First = Records().at(0);
  Store("v2, longer");
  EXPECT_EQ(GWRevisions::ProcessRevisionAutoCreation(*S, FI, "doc1", false, ""), "opaquelocktoken-77");
  const auto Recs = Records();
  ASSERT_EQ(Recs.size(), 1u);
  EXPECT_EQ(Recs[0].ID, "opaquelocktoken-77");
  EXPECT_EQ(Recs[0].Owner, OtherOwnerID);  // the lock holder
  EXPECT_NE(Recs[0].Hash, First.Hash);
  EXPECT_EQ(SystemUnit::LoadFileToString(GWRevisions::GetRevisionPath(Dir, "opaquelocktoken-77") + "report.txt"), "v2, longer");

  // A lock token that is no safe path element is not used as a folder name:
  // the state is still kept, under a new id, inside the item directory.
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE Event SET EvnLockHash = '../../escape' WHERE EVN_ID = 'doc1'"));
  Store("v3, longer still");
  const std::string R = GWRevisions::ProcessRevisionAutoCreation(*S, FI, "doc1", false, "");
  ASSERT_NE(R, "");
  EXPECT_NE(R, "../../escape");
  EXPECT_FALSE(fs::exists(Root / "attachments" / "escape"));
  EXPECT_EQ(Records().size(), 2u);
}

TEST_F(RevisionsTest, RecordsEditedOnlyWhereAsked) {
  TRevisionInfo N{"r9", "0123456789abcdef0123456789abcdef", 5, OwnerID, "note"};
  // An id not in the index is made only with CreateIfNotFound.
  EXPECT_FALSE(GWRevisions::EditRevisionInfo(Dir, "r9", N, GWRevisions::RevisionUpdateFlags, false, false));
  EXPECT_TRUE(Records().empty());
  ASSERT_TRUE(GWRevisions::EditRevisionInfo(Dir, "r9", N, GWRevisions::RevisionUpdateFlags, true, false));
  TRevisionInfo Change{"other", "ffffffffffffffffffffffffffffffff", 9, "someone", "changed"};
  ASSERT_TRUE(GWRevisions::EditRevisionInfo(Dir, "r9", Change, GWRevisions::RevisionUpdateFlags, false, false));
  const auto Recs = Records();
  ASSERT_EQ(Recs.size(), 1u);
  EXPECT_EQ(Recs[0].ID, "r9");            // not selected
  EXPECT_EQ(Recs[0].Owner, OwnerID);      // not selected
  EXPECT_EQ(Recs[0].Hash, Change.Hash);
  EXPECT_EQ(Recs[0].TimeStamp, 9);
  EXPECT_EQ(Recs[0].Comment, "changed");

  // Index lines: fields encoded, read back by position.
  TRevisionInfo Odd{"a&b", "h", -3, "o=1", "line\r\nbreak & more"};
  EXPECT_EQ(GWRevisions::RevisionToString(Odd), "a%26b&h&-3&o%3D1&line%0D%0Abreak%20%26%20more&");
  const TRevisionInfo Back = GWRevisions::StringToRevision(GWRevisions::RevisionToString(Odd));
  EXPECT_EQ(Back.ID, Odd.ID);
  EXPECT_EQ(Back.TimeStamp, -3);
  EXPECT_EQ(Back.Comment, Odd.Comment);
  EXPECT_EQ(GWRevisions::StringToRevision("only&").Hash, "");

  // Revision ids that would leave the item directory are refused.
  for (const char* Bad : {"..", ".", "a/b", "a\\b", "~x/../.."})
    EXPECT_EQ(GWRevisions::GetRevisionPath(Dir, Bad), "") << Bad;
  EXPECT_EQ(GWRevisions::CreateRevision(Dir, OwnerID, "", ".."), "");
  EXPECT_EQ(GWRevisions::GetRevisionPath(Dir, "r1"), Dir + "~rev/r1/");
  EXPECT_EQ(GWRevisions::GetRevisionPath("", "r1"), "");
  // Item ids are checked as the attachment store checks them.
  for (const char* Bad : {"..", "../doc1", "a/b"})
    EXPECT_EQ(GWRevisions::ProcessRevisionAutoCreation(*S, FI, Bad, true, "x"), "") << Bad;
  EXPECT_FALSE(fs::exists(Root / "attachments" / "~rev"));
}

}  // namespace
