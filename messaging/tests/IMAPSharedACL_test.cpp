// Access lists of mailbox folders: rights letters, the "acl.dat" reader and
// writer, and the rights of an address on a folder over real mailboxes.

#include "messaging/IMAPSharedACL.h"

#include "IMAPSharedFixture.h"
#include "Components/Lib/MimeUnit.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "groupware/CalendarCore.h"
#include "testsupport/PipeTestService.h"

namespace messaging_test {
namespace {

using namespace IMAPShared;

// The low eleven bits of 2047 give eleven letters, without "c" and "d": UpdateVirtualRights adds
// those two from the letters present. The second argument of NumToRights appends the "8" that
// marks inherited rights.
TEST(ACLRights, LettersSetsAndVirtualRights) {
  EXPECT_EQ(NumToRights(2047, false), "lrswipktexa");
  EXPECT_EQ(NumToRights(2047, true), "lrswipktexa8");
  EXPECT_EQ(UpdateVirtualRights(NumToRights(2047, false)), "lrswipktexadc");
  EXPECT_EQ(RightsToNum("''"), 0u);
  // Characters that are no rights letter, here "8", "?" and "Z", are passed over and do not spoil
  // the rest.
  EXPECT_EQ(RightsToNum("lr8?Z"), iaclLookup | iaclRead);
  EXPECT_EQ(NumToRights(RightsToNum(AllACLRights), false), "lrswipktexacd");
  // Completion works in both directions: "d" brings "e" and "t", and "e" with "t" brings "d"; "c"
  // brings "k" and "x", and "k" with "x" brings "c". Sets without such letters, and the empty one,
  // come back unchanged.
  struct {
    const char* In;
    const char* Out;
  } Cases[] = {{"lrd", "lrdet"}, {"lrkx", "lrkxc"}, {"lret", "lretd"}, {"lrc", "lrckx"}, {"lr", "lr"}, {"", ""}};
  for (const auto& C : Cases) EXPECT_EQ(UpdateVirtualRights(C.In), C.Out) << C.In;
}

// Each case passes a single bit, so a wrong row shows up by itself. Bit 1 has no IMAP letter at
// all, while 2, 8 and 16 each give two.
TEST(ACLRights, GroupwareRightsMapAsTheTableGives) {
  struct {
    uint32_t GW;
    const char* IMAP;
  } Cases[] = {{1, ""},    {2, "ip"},  {4, "a"},   {8, "te"},   {16, "sw"},   {32, "l"},
               {64, "r"},  {128, "k"}, {256, "x"}, {512, "s"},  {1024, "p"},  {2048, "e"}};
  for (const auto& C : Cases) EXPECT_EQ(NumToRights(GWRightToIMAPRightLowLevel(C.GW), false), C.IMAP) << C.GW;
  // The preset a published group mailbox grants its members.
  EXPECT_EQ(NumToRights(GWRightToIMAPRightLowLevel(CalendarCore::RightsValue(0)), false), "lr");
}

TEST(ACLIdentifiers, ParseAndFormat) {
  struct {
    const char* Part;
    const char* User;
    const char* Name;
  } Cases[] = {
      {"\"John Doe\" <John.Doe@Example.COM>", "john.doe@example.com", "John Doe"},
      {"J%C3%BCrg%20M <JM@example.com>", "jm@example.com", "J\xC3\xBCrg M"},
      {"Team Lead@Example.com", "lead@example.com", "Team"},
      {"  ANYONE  ", "anyone", ""},
      {"[Team@Example.com]", "[team@example.com]", ""},
  };
  for (const auto& C : Cases) {
    std::string User, Name;
    ParseAClAuthString(C.Part, User, Name);
    EXPECT_EQ(User, C.User) << C.Part;
    EXPECT_EQ(Name, C.Name) << C.Part;
  }
  EXPECT_EQ(FormatACLAuthString("a@b.c", "", false), "a@b.c");
  // A name that is already percent-encoded goes through unchanged; with true as the last argument
  // the name follows a slash in Base64 instead, "AB" as "QUI=".
  EXPECT_EQ(FormatACLAuthString("a@b.c", "A%20B", false), "A%20B <a@b.c>");
  EXPECT_EQ(FormatACLAuthString("a@b.c", "AB", true), "a@b.c/QUI=");
}

TEST(ACLFile, SemicolonsCommasNamesAndRoundTrip) {
  const std::string WithCommas =
      "\"Viewer\" <Viewer@Example.com>,inbox=lrs,inbox%2FSent=lr,Caf&AOk-=lrswi\r\n"
      "anyone,.=l,inbox\\Old=''\r\n"
      "[team@example.com],*=lr\r\n";
  std::string WithSemicolons = WithCommas;
  // No name or folder in the text holds a comma, so this changes separators only and both tables
  // must come out alike.
  std::replace(WithSemicolons.begin(), WithSemicolons.end(), ',', ';');
  TACLTable A, B;
  TACLNames Names;
  ACLTextToHash(WithCommas, A, true, &Names);
  ACLTextToHash(WithSemicolons, B, true, nullptr);
  EXPECT_EQ(HashToACLText(A, true, nullptr), HashToACLText(B, true, nullptr));

  // Stored values are the rights plus 1, so that 0 can mean no entry and 1 an entry that grants
  // nothing. The lookups also show that folder names match in any letter case and that "%2F" and
  // the backslash were read as "/".
  EXPECT_EQ(HashOfHashGet(&A, "INBOX", "viewer@example.com"), RightsToNum("lrs") + 1);
  EXPECT_EQ(HashOfHashGet(&A, "inbox/sent", "viewer@example.com"), RightsToNum("lr") + 1);
  EXPECT_EQ(HashOfHashGet(&A, "Caf&AOk-", "viewer@example.com"), RightsToNum("lrswi") + 1);
  EXPECT_EQ(HashOfHashGet(&A, "inbox/Old", "anyone"), 1u);  // an entry without rights
  EXPECT_EQ(HashOfHashGet(&A, "inbox/Old", "viewer@example.com"), 0u);
  ASSERT_NE(Names.Get("viewer@example.com"), nullptr);
  EXPECT_EQ(*Names.Get("viewer@example.com"), "Viewer");

  // Written by identifier, virtual rights completed, names kept.
  const std::string Written = HashToACLText(A, true, &Names);
  // The writer percent-encodes "&" and "*" in folder names and writes an entry without rights as
  // nothing after the "=".
  EXPECT_EQ(Written,
            "Viewer <viewer@example.com>,inbox=lrs,inbox/Sent=lr,Caf%26AOk-=lrswi\r\n"
            "anyone,.=l,inbox/Old=\r\n"
            "[team@example.com],%2A=lr\r\n");
  TACLTable Again;
  TACLNames AgainNames;
  ACLTextToHash(Written, Again, true, &AgainNames);
  EXPECT_EQ(HashToACLText(Again, true, &AgainNames), Written);

  // Identifier-based reading sees the same entries the other way round.
  TACLTable ById;
  // With false the outer key is the identifier and the inner one the folder, so HashOfHashGet
  // takes its two names in the other order. RevertHashOfHash swaps them back, which allows the
  // comparison with A.
  ACLTextToHash(WithCommas, ById, false, nullptr);
  EXPECT_EQ(HashOfHashGet(&ById, "viewer@example.com", "inbox"), RightsToNum("lrs") + 1);
  EXPECT_EQ(HashToACLText(*RevertHashOfHash(ById), true, nullptr), HashToACLText(A, true, nullptr));
}

// The input is not compared with the first output, since writing normalises it; what must hold is
// that reading and writing once more changes nothing. The second text contains zero bytes, so its
// length of 39 is given explicitly, as the view would otherwise end at the first of them.
TEST(ACLFile, WrittenFormReadsBackToItself) {
  for (std::string_view Text :
       {std::string_view("\"John Doe\" <John@Example.COM>;inbox\\Old=lrswipkxtea;*=l\n[team@example.com],.=lr\n"),
        std::string_view("\001\004 <Jm\000 \000\000hn)Ee2.COM>;inhoea;\006\000m],.=lr\n", 39)}) {
    TACLTable A;
    TACLNames Names;
    ACLTextToHash(Text, A, true, &Names);
    const std::string Written = HashToACLText(A, true, &Names);
    TACLTable B;
    TACLNames NamesB;
    ACLTextToHash(Written, B, true, &NamesB);
    EXPECT_EQ(HashToACLText(B, true, &NamesB), Written) << Text;
  }
}

// The chain of parents ends at ".", whose own parent is empty, and a top folder such as "inbox"
// has "." as its parent. Current receives the last component, without a trailing slash.
TEST(ACLFile, ParentFolders) {
  std::string Current;
  EXPECT_EQ(ParentFolder(".", false, &Current), "");
  EXPECT_EQ(Current, ".");
  EXPECT_EQ(ParentFolder("inbox", false, &Current), ".");
  EXPECT_EQ(Current, "inbox");
  EXPECT_EQ(ParentFolder("inbox/a/b/", true, &Current), "inbox/a");
  EXPECT_EQ(Current, "b");
  // "INBOX" is folded only where it begins the resulting path; below a prefix such as "Public" it
  // keeps its case.
  EXPECT_EQ(GetACLFoldernameInternal("Public", "INBOX/x/"), "Public/INBOX/x");
  EXPECT_EQ(GetACLFoldernameInternal("", "INBOX/x/"), "inbox/x");
}

class ACLTest : public IMAPSharedTest {
 protected:
  /// A user share of owner@example.com's Folder, resolved by hand.
  TMailboxInfo UserShare(const std::string& Folder) {
    // General says who shares what, and Specific holds the paths worked out from it. "acl.dat" is
    // appended directly, so the mailbox path has to end in a separator. An empty Folder stands for
    // the root of the share.
    TMailboxInfo M;
    M.General.SharingType = IMAPUnit::UserSharing;
    M.General.OwnerEmail = "owner@example.com";
    M.General.Folder = Folder;
    M.Specific.SharingType = IMAPUnit::UserSharing;
    M.Specific.AClOwnerEmail = "owner@example.com";
    M.Specific.BaseMailboxPath = Mailbox("owner@example.com");
    M.Specific.ACLFile = M.Specific.BaseMailboxPath + "acl.dat";
    M.Specific.FullMailboxPath = M.Specific.BaseMailboxPath;
    M.Specific.FullFolderPath = M.Specific.BaseMailboxPath + (Folder.empty() ? "" : Folder + "/");
    return M;
  }
  // Expects the call to succeed even where the answer is no rights, so an empty string in the
  // tests means a refusal and not an error. EXPECT is used because a helper that returns a value
  // cannot use ASSERT.
  std::string Rights(const TMailboxInfo& M, const std::string& Email, bool Strip = false) {
    std::string R;
    EXPECT_TRUE(IMAPGetRightsString(M, R, Email, MimeUnit::ExtractDomain(Email), Strip));
    return R;
  }
  void WriteACL(std::string_view Text) { WriteAll(Mailbox("owner@example.com") + "acl.dat", Text); }
};

// The order of lines in this list matters: where an address belongs to several groups, the entry
// that comes first decides. The folders are chosen so that each step of the lookup, own entry,
// group, "anyone", parent and "*", is reached.
TEST_F(ACLTest, InheritanceGroupsAnyoneAndTheStarFolder) {
  WriteACL(
      "viewer@example.com,a=lrs\r\n"
      "[team@example.com],projects=lr\r\n"
      "[inner@example.com],projects=lrswi\r\n"
      "anyone,projects=l,public=lrip\r\n"
      "guest@other.org,*=lrk\r\n");
  auto Table = ACLToHash(Mailbox("owner@example.com") + "acl.dat", true, nullptr, false);
  bool Inherited = true;
  std::string Group;
  // A folder below "a" with no entry of its own: a's rights, inherited.
  EXPECT_EQ(NumToRights(GetACLRightFromHash(*Table, "a/b", "Viewer@Example.com", Inherited, false), Inherited),
            "lrs8");
  // deep@ is in inner, which is in team: team comes first in the file.
  EXPECT_EQ(GetACLRightFromHash(*Table, "projects", "deep@example.com", Inherited, false, &Group), RightsToNum("lr"));
  // "projects" has entries of its own, so nothing is inherited, and Group names the entry that
  // supplied the rights.
  EXPECT_FALSE(Inherited);
  EXPECT_EQ(Group, "[team@example.com]");
  // No group: "anyone"; exact match looks at nothing but the identifier.
  EXPECT_EQ(GetACLRightFromHash(*Table, "projects", "owner2@example.com", Inherited, false), RightsToNum("l"));
  EXPECT_EQ(GetACLRightFromHash(*Table, "projects", "deep@example.com", Inherited, true), 0u);
  // The nearest folder's "anyone" goes before the "*" folder, which applies
  // everywhere else.
  EXPECT_EQ(GetACLRightFromHash(*Table, "public/x", "guest@other.org", Inherited, false), RightsToNum("lrip"));
  // Neither this folder nor a parent has an entry, so the "*" folder answers with the guest's own
  // "lrk"; under "public" the same guest got "lrip" from "anyone".
  EXPECT_EQ(GetACLRightFromHash(*Table, "nothing", "guest@other.org", Inherited, false), RightsToNum("lrk"));

  // Through the mailbox: the spam folder and the root of a share.
  EXPECT_EQ(Rights(UserShare("a/b"), "viewer@example.com"), "lrs8");
  EXPECT_EQ(Rights(UserShare("public"), "nobody@other.org"), "lrip");
  EXPECT_EQ(Rights(UserShare(""), "viewer@example.com", false), "");
  WriteACL("viewer@example.com,.=lrswiptea\r\n");
  // Stripping reduces the root's rights to "l", "s" and "a". Without it the whole set comes back,
  // with "d" added because "t" and "e" are both there.
  EXPECT_EQ(Rights(UserShare(""), "viewer@example.com", true), "lsa");
  EXPECT_EQ(Rights(UserShare(""), "viewer@example.com", false), "lrswiptead");
}

// The first checks run without an "acl.dat", so the owner's rights come from ownership and not
// from a list. On the spam folder the owner lacks "k", "c" and "x".
TEST_F(ACLTest, OwnerSpamFolderArchiveAndMissingList) {
  // The owner (any letter case) holds every right; on its spam folder fewer.
  EXPECT_EQ(Rights(UserShare("inbox"), "Owner@Example.com"), "lrswipkcdexta");
  EXPECT_EQ(Rights(UserShare("~spam"), "owner@example.com"), "lrswipetad");
  TMailboxInfo Own = UserShare("inbox");
  // Without sharing, the address is not compared with the owner: even a foreign one gets the full
  // set.
  Own.General.SharingType = IMAPUnit::NoSharing;
  EXPECT_EQ(Rights(Own, "someone@else.org"), "lrswipkcdexta");
  TMailboxInfo Archive = UserShare("2024");
  // The folder type limits the owner as well, leaving only "l" and "r".
  Archive.General.SharingType = IMAPUnit::VirtualReadOnlyFolder;
  EXPECT_EQ(Rights(Archive, "owner@example.com"), "lr");
  // No "acl.dat": nobody else has a right ("8" below the root).
  EXPECT_EQ(Rights(UserShare("inbox"), "viewer@example.com"), "8");
  // Others lose x, c, d on the spam folder.
  WriteACL("viewer@example.com,~spam=lrxtek\r\n");
  // "x" is gone, and with it the "c" that "k" and "x" would give. "t" and "e" remain, and together
  // they account for the "d" in the result.
  EXPECT_EQ(Rights(UserShare("~spam"), "viewer@example.com"), "lrkted");
}

// An empty list turns away only the address that owns the share, in any letter case. Otherwise an
// entry has to match: "*" admits everybody, a domain its own addresses, and a bracketed group its
// members, including those of groups inside it. Entries are separated by ";" with spaces and
// letter case ignored.
TEST_F(ACLTest, RestrictionListOfPublicShares) {
  TGeneralMailboxInfo Share;
  Share.SharingType = IMAPUnit::PublicSharing;
  Share.OwnerEmail = "team@example.com";
  struct {
    const char* Domains;
    const char* Email;
    bool Seen;
  } Cases[] = {
      {"", "team@example.com", false},         {"", "TEAM@example.com", false},
      {"", "guest@other.org", true},           {"*", "guest@other.org", true},
      {"example.com", "guest@other.org", false}, {"example.com; OTHER.org", "guest@other.org", true},
      {"[inner@example.com]", "deep@example.com", true}, {"[inner@example.com]", "viewer@example.com", false},
      {"[team@example.com]", "deep@example.com", true},  // nested membership
  };
  for (const auto& C : Cases) {
    Share.FDomain = C.Domains;
    EXPECT_EQ(CheckRestrictions(Share, C.Email, ""), C.Seen) << C.Domains << " / " << C.Email;
  }
  // The list of the last case is still set, but under user sharing the same owner address passes.
  Share.SharingType = IMAPUnit::UserSharing;
  EXPECT_TRUE(CheckRestrictions(Share, "team@example.com", ""));
  // A refused viewer gets no rights, and that is an answer.
  TMailboxInfo M = UserShare("inbox");
  // The share is turned into a public one limited to "other.org", so even its owner's address,
  // which has every right under user sharing, gets none.
  M.General.SharingType = IMAPUnit::PublicSharing;
  M.General.OwnerEmail = "owner@example.com";
  M.General.FDomain = "other.org";
  EXPECT_EQ(Rights(M, "owner@example.com"), "");
}

// An empty folder argument stands for the inbox, and the last argument chooses between withdrawing
// and granting. Entries of others must survive each rewrite, though their names come back in
// encoded form: "Vi Ewer" as "Vi%20Ewer".
TEST_F(ACLTest, DefaultEntryOfAPublishedGroupKeepsTheRest) {
  const std::string File = Mailbox("owner@example.com") + "acl.dat";
  UpdatePublicACL("Team@example.com", File, "", true);  // nothing to withdraw: no file made
  EXPECT_FALSE(fs::exists(File));
  WriteACL("\"Vi Ewer\" <viewer@example.com>,inbox=lrs\r\n");
  UpdatePublicACL("team@example.com", File, "", false);
  EXPECT_EQ(ReadAll(File), "Vi%20Ewer <viewer@example.com>,inbox=lrs\r\n[team@example.com],inbox=lr\r\n");
  // The root entry is added before the inbox one is withdrawn, so the group's line keeps one
  // folder and is not dropped.
  UpdatePublicACL("team@example.com", File, ".", false);
  UpdatePublicACL("team@example.com", File, "", true);
  EXPECT_EQ(ReadAll(File), "Vi%20Ewer <viewer@example.com>,inbox=lrs\r\n[team@example.com],.=lr\r\n");
}

// A test service takes the place of the real one and records what it is sent. It must be ready
// before the first write, or the empty call list further down would prove nothing.
TEST_F(ACLTest, WrittenListIsDroppedByTheIMAPService) {
  testsupport::TPipeTestService Service(ServicesFuncUnit::stPOP3, {{"invalidate", "1"}});
  ASSERT_TRUE(Service.Ready());
  TACLTable T;
  // The table holds rights plus 1, so the 1 is added by hand here; the file then shows plain "lr".
  HashOfHashSet(&T, "inbox", "viewer@example.com", RightsToNum("lr") + 1);
  const std::string File = Mailbox("owner@example.com") + "sub/acl.dat";
  // With a cache size of 0 there is nothing to drop, so the write must send no message. The same
  // write with a size above 0 must send exactly one.
  MailServer.IMAPSmallFilesCacheSize = 0;
  ASSERT_TRUE(HashToACL(T, File, true, nullptr));
  EXPECT_TRUE(Service.Calls().empty());
  MailServer.IMAPSmallFilesCacheSize = 100000;
  ASSERT_TRUE(HashToACL(T, File, true, nullptr));
  EXPECT_EQ(ReadAll(File), "viewer@example.com,inbox=lr\r\n");
  // ASSERT and not EXPECT, because the next line reads the first call and needs it to exist.
  ASSERT_EQ(Service.Calls().size(), 1u);
  EXPECT_NE(Service.Calls()[0].find("invalidate"), std::string::npos) << Service.Calls()[0];
}

}  // namespace
}  // namespace messaging_test
