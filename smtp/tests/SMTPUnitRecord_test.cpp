// The message record: its stored layout, the per-recipient attributes with
// their common values, ResetData, the small getters, and the public block
// as the queue stores it (read back by Python).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "accounts/tests/AccountTestFixture.h"
#include "core/CommandUnitFiles.h"
#include "smtp/SMTPUnit.h"
#include "smtp/tests/SMTPTestSupport.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

namespace fs = std::filesystem;
using namespace SMTPUnit;
using StructureUnit::TUserSetting;

using TempDir = TTempFolder;

// Recipients is stored as given and not counted from List, so a caller has to pass both in step:
// "a@x;b@x" goes with 2. The global getters below judge agreement over that many recipients, so a
// wrong Count would change their answers.
std::unique_ptr<TSMTPConnection> WithRecipients(std::string_view List, uint16_t Count) {
  auto C = NewSMTPConnection();
  C->Recipient = List;
  C->Recipients = Count;
  return C;
}

// ---- Layout --------------------------------------------------------------------------

TEST(SMTPRecordLayout, PublicBlockFieldsSitAtTheStoredOffsets) {
  // Pairs what offsetof and sizeof measure with the numbers the stored format demands. The
  // expected numbers are typed out instead of computed, so that a changed type or a moved field
  // fails here before it can misread stored blocks.
  struct TField {
    const char* Name;
    std::size_t Offset, Size, ExpectedOffset, ExpectedSize;
  };
// The field name serves as the label in a failure and as the argument of offsetof and sizeof, so
// the three can't drift apart. Both operators work on the type alone and no record is created.
#define FIELD(F, O, S) {#F, offsetof(TSMTPPublicBlock, F), sizeof(TSMTPPublicBlock::F), O, S}
  // Entries have to follow the declaration order without leaving one out, because the loop below
  // expects each field to start exactly where the entry before it ended.
  const TField Fields[] = {
      FIELD(_PublicBegin, 0, 1),          FIELD(Host, 1, 64),
      FIELD(From, 65, 256),               FIELD(Auth, 321, 1),
      FIELD(SSL, 322, 1),                 FIELD(IsLocalUser, 323, 1),
      FIELD(IsLocal, 324, 1),             FIELD(IsLocalIP, 325, 1),
      FIELD(IsNonUserRecipient, 326, 1),  FIELD(LocalUser, 327, 2848),
      FIELD(Size, 3175, 4),               FIELD(ESMTPSize, 3179, 4),
      FIELD(UseESMTP, 3183, 1),           FIELD(Trash, 3184, 1),
      FIELD(ForwardToHost, 3185, 1),      FIELD(Flags, 3186, 4),
      FIELD(TimeStamp, 3190, 64),         FIELD(MsgID, 3254, 32),
      FIELD(WhiteListed, 3286, 1),        FIELD(IsSpam, 3287, 1),
      FIELD(BayesianProb, 3288, 4),       FIELD(SpamHits, 3292, 4),
      FIELD(SpamBody, 3296, 4),           FIELD(SpamReason, 3300, 2),
      FIELD(SpamBypass, 3302, 2),         FIELD(SpamAction, 3304, 2),
      FIELD(IsRemoveList, 3306, 1),       FIELD(RemoveAddressFile, 3307, 128),
      FIELD(Recipients, 3435, 2),         FIELD(RecurseCount, 3437, 2),
      FIELD(OriginalMsgID, 3439, 32),     FIELD(LocalUserEmail, 3471, 256),
      FIELD(Dummy, 3727, 64),             FIELD(SAScore, 3791, 4),
      FIELD(OtherScore, 3795, 4),         FIELD(NotCommonSpamActionSet, 3799, 1),
      FIELD(NotCommonSpamReasonSet, 3800, 1), FIELD(NotCommonSpamBypassSet, 3801, 1),
      FIELD(NotCommonIsSpamSet, 3802, 1), FIELD(NotCommonWHitelistedSet, 3803, 1),
      FIELD(NotCommonTrashSet, 3804, 1),  FIELD(MIMEFrom, 3805, 256),
      FIELD(MatchingFilter, 4061, 64),    FIELD(FileChangesDone, 4125, 1),
      FIELD(OriginalRecipients, 4126, 2), FIELD(StatisticsFlags, 4128, 4),
      FIELD(SkipBypassLocalUntrusted, 4132, 1), FIELD(FailedLoginCount, 4133, 4),
      FIELD(RoutingProcessed, 4137, 1),   FIELD(LocalAddress, 4138, 128),
      FIELD(DateTime, 4266, 8),           FIELD(SkipArchiveSent, 4274, 1),
      FIELD(Forwarded, 4275, 1),          FIELD(SenderMailbox, 4276, 256),
      FIELD(SenderMailboxForwardTo, 4532, 256),
  };
#undef FIELD
  // Running end of the fields seen so far. Host starts at 1 and takes 64 bytes, so From has to
  // start at 65; padding put in by the compiler, or a field missing from the table, breaks this
  // chain.
  std::size_t Next = 0;
  for (const TField& F : Fields) {
    SCOPED_TRACE(F.Name);
    EXPECT_EQ(F.Offset, F.ExpectedOffset);
    EXPECT_EQ(F.Size, F.ExpectedSize);
    EXPECT_EQ(F.Offset, Next) << "gap or overlap before the field";
    Next = F.Offset + F.Size;
  }
  // The last entry ends at 4532 + 256 = 4788, which has to be the whole block. A field appended to
  // the block but not to the table is caught here, since the loop alone would not notice it.
  EXPECT_EQ(Next, SMTPPublicBlockSize);
  EXPECT_EQ(offsetof(TSMTPPublicBlock, _PublicEnd), SMTPPublicBlockSize);
}

// The byte comparison covers the whole public block at once; the members outside that block have
// to be checked one by one. ResetData's test further down relies on this zero state as its
// starting point.
TEST(SMTPRecordLayout, NewRecordIsZeroFilled) {
  auto C = NewSMTPConnection();
  const std::string Block = GetPublicBlock(*C);
  EXPECT_EQ(Block, std::string(SMTPPublicBlockSize, '\0'));
  EXPECT_TRUE(C->FileName.Empty());
  EXPECT_EQ(C->State, stInitial);
  EXPECT_EQ(C->ClientSocket, nullptr);
  EXPECT_EQ(C->DedupeObject, nullptr);
  EXPECT_TRUE(C->Attributes.empty());
  EXPECT_TRUE(C->Recipient.empty());
}

// ---- Attributes ---------------------------------------------------------------------------

TEST(SMTPRecordAttributes, LowLevelAccessGrowsOnlyForValuesAndIgnoresNegativeIndex) {
  auto C = NewSMTPConnection();
  // Index 3 would need four entries, but a zero number equals what a missing entry reads as, so
  // nothing is allocated. The same holds for the empty text below. For index -1 even a real value
  // is dropped.
  SetSMTPAttribute(*C, 3, saIsSpam, int64_t{0});
  EXPECT_TRUE(C->Attributes.empty());
  SetSMTPAttribute(*C, 2, saFolder, std::string_view());
  EXPECT_TRUE(C->Attributes.empty());
  SetSMTPAttribute(*C, -1, saIsSpam, int64_t{1});
  EXPECT_TRUE(C->Attributes.empty());

  // Storing at index 2 makes three entries, 0 to 2. The value needs more than 16 bits, so it also
  // shows that saFlags isn't cut to the width of the uint16_t attributes.
  SetSMTPAttribute(*C, 2, saFlags, int64_t{0x12345678});
  ASSERT_EQ(C->Attributes.size(), 3u);
  int32_t Flags = 0;
  EXPECT_TRUE(GetSMTPAttribute(*C, 2, saFlags, Flags));
  EXPECT_EQ(Flags, 0x12345678);
  // W is set to 7 before each read so that a result of 0 proves the getter wrote it. A read
  // outside the array returns false and still clears the output, so callers that ignore the return
  // value get 0 and not a leftover.
  uint16_t W = 7;
  EXPECT_TRUE(GetSMTPAttribute(*C, 0, saAction, W));
  EXPECT_EQ(W, 0);  // a grown entry starts zero-filled
  W = 7;
  EXPECT_FALSE(GetSMTPAttribute(*C, 3, saAction, W));
  EXPECT_EQ(W, 0);
  W = 7;
  EXPECT_FALSE(GetSMTPAttribute(*C, -1, saAction, W));
  EXPECT_EQ(W, 0);

  // A text beyond 255 bytes is kept, and cut when read.
  const std::string Long(300, 'f');
  SetSMTPAttribute(*C, 1, saFolder, Long);
  std::string T = "x";
  EXPECT_TRUE(GetSMTPAttribute(*C, 1, saFolder, T));
  EXPECT_EQ(T, Long.substr(0, 255));
  // A value of the wrong kind is left alone.
  SetSMTPAttribute(*C, 1, saFolder, int64_t{5});
  SetSMTPAttribute(*C, 1, saAction, std::string_view("5"));
  EXPECT_TRUE(GetSMTPAttribute(*C, 1, saFolder, T));
  EXPECT_EQ(T.size(), 255u);
  EXPECT_TRUE(GetSMTPAttribute(*C, 1, saAction, W));
  EXPECT_EQ(W, 0);

  // Resetting clears one attribute and keeps the entry, so the size stays 3. Index 9 lies beyond
  // the array and must neither fail nor grow it.
  ResetSMTPAttribute(*C, 1, saFolder);
  ResetSMTPAttribute(*C, 2, saFlags);
  ResetSMTPAttribute(*C, 9, saFlags);
  EXPECT_TRUE(GetSMTPAttribute(*C, 1, saFolder, T));
  EXPECT_EQ(T, "");
  EXPECT_TRUE(GetSMTPAttribute(*C, 2, saFlags, Flags));
  EXPECT_EQ(Flags, 0);
  EXPECT_EQ(C->Attributes.size(), 3u);
}

// Per-recipient values over the positions of a recipient list that matter.
TEST(SMTPRecordAttributes, PerRecipientValuesAreSetReadAndResetByPosition) {
  // The two bytes above 0x7F don't form valid UTF-8 here, so the address only survives if the list
  // and the attributes treat text as plain bytes.
  const std::string EightBit = "m\xFC" "ller@exa\xE9mple.com";
  // The same address stands at positions 1 and 3, once with a space before the semicolon. Values
  // have to be tied to the position, since a lookup by address would mix up these two.
  const std::string List = "first@example.com; same@example.com ;" + EightBit + "; same@example.com;last@example.com";
  struct TCase {
    const char* Name;
    // Zero-based. Index 5 is one past the last of the five recipients: its address reads as empty,
    // yet flags set there are still stored and read back.
    int Index;
    const char* Address;  // nullptr: the 8-bit address
  } Cases[] = {
      {"first", 0, "first@example.com"}, {"repeated, first time", 1, "same@example.com"},
      {"8-bit", 2, nullptr},             {"repeated, second time", 3, "same@example.com"},
      {"last", 4, "last@example.com"},   {"missing", 5, ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto C = WithRecipients(List, 5);
    const std::string Address = Case.Address ? Case.Address : EightBit;
    EXPECT_EQ(GetRecipient(C->Recipient, Case.Index), Address);

    C->SetRecipientIsSpam(Case.Index, true);
    C->SetRecipientSpamAction(Case.Index, sacQuarantine);
    // Reasons are bits that add up: 2 and then 8 give the 10 expected below, where an overwriting
    // setter would leave 8.
    C->AddRecipientSpamReason(Case.Index, 2);
    C->AddRecipientSpamReason(Case.Index, 8);
    SetSMTPAttribute(*C, Case.Index, saFolder, Address);
    // Runs to 5, one past the list, so that the "missing" case is seen too and every other case
    // shows that nothing spilled over the end.
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      const bool Own = i == Case.Index;
      EXPECT_EQ(C->GetRecipientIsSpam(i), Own);
      EXPECT_EQ(C->GetRecipientSpamAction(i), Own ? sacQuarantine : sacNone);
      EXPECT_EQ(C->GetRecipientSpamReason(i), Own ? 10 : 0);
      std::string Folder;
      GetSMTPAttribute(*C, i, saFolder, Folder);
      EXPECT_EQ(Folder, Own ? Address : "");
    }
    EXPECT_FALSE(C->CommonExists(saIsSpam));
    // The message as a whole is not spam while only one of five recipients is.
    EXPECT_FALSE(C->GetGlobalIsSpam());

    ResetSMTPAttribute(*C, Case.Index, saFolder);
    // Setting the flag back makes the recipients equal again. CommonExists is asked only after
    // GetGlobalIsSpam, the call that looks across all recipients; keep that order when changing
    // these checks.
    C->SetRecipientIsSpam(Case.Index, false);
    std::string Folder = "x";
    GetSMTPAttribute(*C, Case.Index, saFolder, Folder);
    EXPECT_EQ(Folder, "");
    EXPECT_FALSE(C->GetRecipientIsSpam(Case.Index));
    EXPECT_FALSE(C->GetGlobalIsSpam());
    EXPECT_TRUE(C->CommonExists(saIsSpam));  // all five agree again
  }
}

// A zero-filled record already has a common value for saIsSpam, namely 0, which is why the block
// stores the opposite fact in its NotCommon fields. Reading through the common value leaves the
// attribute array empty.
TEST(SMTPRecordAttributes, CommonValueIsSplitAndRestored) {
  auto C = WithRecipients("a@x;b@x;c@x", 3);
  EXPECT_TRUE(C->CommonExists(saIsSpam));
  EXPECT_FALSE(C->GetRecipientIsSpam(2));
  EXPECT_EQ(C->GetGlobalSpamAction(), sacNone);
  EXPECT_TRUE(C->Attributes.empty());

  // Giving one recipient its own value ends the common one. The old common 0 then has to be found
  // in the entries of recipients 0 and 2, with V preset to 9 to show that the zeros are really
  // read.
  C->SetRecipientIsSpam(1, true);
  EXPECT_FALSE(C->CommonExists(saIsSpam));
  uint16_t V = 9;
  GetSMTPAttribute(*C, 0, saIsSpam, V);
  EXPECT_EQ(V, 0);
  GetSMTPAttribute(*C, 1, saIsSpam, V);
  EXPECT_EQ(V, 1);
  GetSMTPAttribute(*C, 2, saIsSpam, V);
  EXPECT_EQ(V, 0);
  C->SetRecipientIsSpam(1, false);
  EXPECT_FALSE(C->GetGlobalIsSpam());
  EXPECT_TRUE(C->CommonExists(saIsSpam));

  // Without a common value, a zero beyond the array stores nothing.
  auto D = WithRecipients("a@x;b@x", 2);
  // The nonzero value at index 1 ends the common value and makes two entries. The later false for
  // index 5 must not stretch the array to six just to hold a zero.
  D->SetRecipientIsSpam(1, true);
  ASSERT_EQ(D->Attributes.size(), 2u);
  D->SetRecipientIsSpam(5, false);
  EXPECT_EQ(D->Attributes.size(), 2u);

  // A common value set, then one recipient's own bits added.
  auto E = WithRecipients("a@x;b@x;c@x", 3);
  // The common reason 1 is carried into every recipient when recipient 0 gets its own bit: 1 | 4 =
  // 5 there, 1 for the others. Losing the common value at the split would leave 4 and 0.
  E->AddGlobalSpamReason(1);
  E->AddRecipientSpamReason(0, 4);
  EXPECT_EQ(E->GetRecipientSpamReason(0), 5);
  EXPECT_EQ(E->GetRecipientSpamReason(1), 1);
  EXPECT_EQ(E->GetRecipientSpamReason(2), 1);
  // Recipients that disagree give a global value of 0, not a union of their bits. So 0 can mean
  // either "no reason" or "different reasons", and CommonExists tells the two apart.
  EXPECT_EQ(E->GetGlobalSpamReason(), 0);
  E->AddGlobalSpamReason(2);  // without a common value: into every recipient
  EXPECT_EQ(E->GetRecipientSpamReason(0), 7);
  EXPECT_EQ(E->GetRecipientSpamReason(2), 3);
  EXPECT_FALSE(E->CommonExists(saReason));

  // No recipients and no common value: 0.
  auto F = WithRecipients("", 0);
  // The common value has to be switched off first, as a new record would otherwise answer from it
  // and never reach the path that compares recipients.
  F->SetCommonExists(saBypass, false);
  EXPECT_EQ(F->GetGlobalAttribute(saBypass), 0);
  // Only recipient 0 has an entry: 0, and no common value is made.
  auto G = WithRecipients("a@x;b@x", 2);
  G->SetCommonExists(saBypass, false);
  // The array now has one entry for two recipients. The missing second entry counts as different
  // from 4, so the answer is 0 and the 4 doesn't spread to a recipient that never had it.
  SetSMTPAttribute(*G, 0, saBypass, int64_t{4});
  EXPECT_EQ(G->GetGlobalAttribute(saBypass), 0);
  EXPECT_FALSE(G->CommonExists(saBypass));

  // Attributes without a common value are never common.
  EXPECT_FALSE(G->CommonExists(saFlags));
  // SetCommonExists is ignored for attributes that have no common slot, and GetCommonVal gives 0
  // for them. They can only be kept per recipient.
  G->SetCommonExists(saLocality, true);
  EXPECT_FALSE(G->CommonExists(saLocality));
  EXPECT_EQ(G->GetCommonVal(saFolder), 0);
}

TEST(SMTPRecordAttributes, ActionSettersSetTheirValues) {
  auto C = WithRecipients("a@x;b@x", 2);
  // The first argument is the reason, the second the bypass. While a common value exists it lives
  // in the public block's own fields, which is why IsSpam and SpamAction are checked directly as
  // well as through the getters.
  C->SetGlobalSetSpamAction(128, 0);
  EXPECT_TRUE(C->GetGlobalIsSpam());
  EXPECT_FALSE(C->GetRecipientTrash(1));
  EXPECT_EQ(C->GetGlobalSpamAction(), sacSpam);
  EXPECT_EQ(C->GetGlobalSpamReason(), 128);
  EXPECT_EQ(C->GetGlobalSpamBypass(), 0);
  EXPECT_EQ(C->IsSpam, 1);
  EXPECT_EQ(C->SpamAction, sacSpam);

  // Accepting undoes the spam flag and the action and sets the bypass to 2. Adding reason 0
  // changes no bits, so the 128 from before stays.
  C->SetGlobalAcceptAction(0, 2, true);
  EXPECT_FALSE(C->GetGlobalIsSpam());
  EXPECT_TRUE(C->GetGlobalWhitelisted());
  EXPECT_EQ(C->GetGlobalSpamAction(), sacNone);
  EXPECT_EQ(C->GetGlobalSpamReason(), 128);  // added to, never cleared
  EXPECT_EQ(C->GetGlobalSpamBypass(), 2);

  // Rejecting only recipient 1 splits the common values. Its reason becomes 128 | 16 = 144, while
  // recipient 0 keeps the 128, no trash mark and no action.
  C->SetRecipientRejectAction(1, 16, 0);
  EXPECT_TRUE(C->GetRecipientTrash(1));
  EXPECT_FALSE(C->GetRecipientTrash(0));
  EXPECT_EQ(C->GetRecipientSpamAction(1), sacReject);
  EXPECT_EQ(C->GetRecipientSpamAction(0), sacNone);
  EXPECT_EQ(C->GetRecipientSpamReason(1), 144);
  EXPECT_EQ(C->GetRecipientSpamReason(0), 128);
  C->SetRecipientDeleteAction(0, 0, 0);
  EXPECT_EQ(C->GetRecipientSpamAction(0), sacDelete);
  // Quarantine follows a delete on the same recipient on purpose: the trash mark has to be off
  // afterwards, whatever the earlier action did, because a quarantined message must not also count
  // as trash.
  C->SetRecipientQuarantineAction(0, 0, 0);
  EXPECT_EQ(C->GetRecipientSpamAction(0), sacQuarantine);
  EXPECT_FALSE(C->GetRecipientTrash(0));
  C->SetRecipientSetSpamAction(0, 0, 0);
  EXPECT_TRUE(C->GetRecipientIsSpam(0));
  // The global setter overrides the differing values the recipients had by now and makes them
  // agree again, so the global trash getter can answer with true.
  C->SetGlobalDeleteAction(0, 0);
  EXPECT_TRUE(C->GetGlobalAttribute(saTrash));
  EXPECT_EQ(C->GetRecipientSpamAction(1), sacDelete);
  C->SetGlobalQuarantineAction(0, 0);
  C->SetGlobalRejectAction(0, 0);
  EXPECT_EQ(C->GetGlobalSpamAction(), sacReject);

  std::string Rule = "x";
  C->GetGlobalMatchingRule(Rule);
  EXPECT_EQ(Rule, "");
  // The rule counts as global only while the recipients agree on it. Once recipient 1 gets
  // "other", the global getter returns an empty text, although each recipient's own rule can still
  // be read.
  C->SetGlobalMatchingRule("rule one");
  C->GetGlobalMatchingRule(Rule);
  EXPECT_EQ(Rule, "rule one");
  SetSMTPAttribute(*C, 1, saMatchingRule, std::string_view("other"));
  C->GetGlobalMatchingRule(Rule);
  EXPECT_EQ(Rule, "");
  EXPECT_TRUE(C->GetRecipientMatchingRule(1, Rule));
  EXPECT_EQ(Rule, "other");
  auto Empty = WithRecipients("", 0);
  Empty->GetGlobalMatchingRule(Rule);
  EXPECT_EQ(Rule, "");
}

// Each recipient's entry doubles as a cache in which 0 means "not asked yet". For saASSupport and
// saQASupport 1 stands for no and 2 for yes; saLocality uses 2 for local and 3 for not local. The
// .invalid domain is reserved, so the real look-ups find no account for these addresses.
TEST(SMTPRecordAttributes, CachedLookUpsKeepTheirAnswers) {
  auto C = WithRecipients("one@nowhere.invalid;two@nowhere.invalid", 2);
  // Nothing cached: the look-up answers and its answer is kept.
  EXPECT_FALSE(C->GetRecipientASAccess(1));
  uint16_t V = 0;
  GetSMTPAttribute(*C, 1, saASSupport, V);
  EXPECT_EQ(V, 1);
  EXPECT_FALSE(C->GetRecipientQAAccess(0));
  GetSMTPAttribute(*C, 0, saQASupport, V);
  EXPECT_EQ(V, 1);
  // A cached answer wins over the look-up.
  SetSMTPAttribute(*C, 1, saASSupport, int64_t{2});
  EXPECT_TRUE(C->GetRecipientASAccess(1));
  SetSMTPAttribute(*C, 0, saLocality, int64_t{2});
  EXPECT_TRUE(C->GetRecipientIsLocal(0));
  SetSMTPAttribute(*C, 0, saLocality, int64_t{3});
  EXPECT_FALSE(C->GetRecipientIsLocal(0));
  // Only the answer "not local" is kept.
  EXPECT_FALSE(C->GetRecipientIsLocal(1));
  GetSMTPAttribute(*C, 1, saLocality, V);
  EXPECT_EQ(V, 3);
  // Here 1 means yes, unlike the support attributes above, where 1 is a cached no. The numbers
  // can't be carried over from one attribute to another.
  SetSMTPAttribute(*C, 1, saDistributivity, int64_t{1});
  EXPECT_TRUE(C->GetRecipientIsInDistributedDomain(1));
  EXPECT_FALSE(C->GetRecipientIsInDistributedDomain(0));
  SetSMTPAttribute(*C, 1, saChallengeRecipient, std::string_view("owner@nowhere.invalid"));
  std::string R;
  C->GetRecipientChallengeRecipient(1, R);
  EXPECT_EQ(R, "owner@nowhere.invalid");
  C->GetRecipientChallengeRecipient(0, R);
  EXPECT_EQ(R, "");
}

// ---- ResetData ------------------------------------------------------------------------------

void FillEveryField(TSMTPConnection& C, const std::string& FileName) {
  // Gives nearly every field a nonzero value, and the numbers mostly differ, so that a reset which
  // clears too much or too little shows up. TRANSID stays empty, because a filled one marks a
  // resumable transfer. The two default entries in Attributes are enough to tell a cleared array
  // from an untouched one. A new field should get a value here, or the reset tests can't see what
  // happens to it.
  C.FileName = FileName;
  C.State = stDataDone;
  C.DataLen = 11;
  C.Hops = 12;
  C.AVChecked = 13;
  C.VirusName = "virus";
  C.CurrentRecipient = 1;
  C.LastRecipient = "last@x";
  C.RemoteAccount = 1;
  C.RemoteAddress = "192.0.2.1";
  C.ENVID = "envid";
  C.RET = "HDRS";
  C.TRANSID = "";
  C.CHECKPOINT = 14;
  C.SSLProtocolFailure = 1;
  C.Temp = "temp";
  C.SkipArchive = 1;
  C.Recipient = "a@x;b@x";
  C.OriginalRecipient = "list@x";
  C.Attributes.resize(2);
  C.MDAHandled = 1;
  C.DynamicHost = "relay.example";
  C.MilterResultStr = "milter";
  C.Host = "client.example";
  C.From = "<s@x>";
  C.Auth = C.SSL = C.IsLocalUser = C.IsLocal = C.IsLocalIP = C.IsNonUserRecipient = 1;
  C.LocalUser.Alias.Assign("joe");
  C.Size = 15;
  C.ESMTPSize = 16;
  C.UseESMTP = C.Trash = C.ForwardToHost = 1;
  C.Flags = 17;
  C.TimeStamp = "stamp";
  C.MsgID = "msgid";
  C.WhiteListed = C.IsSpam = 1;
  C.BayesianProb = 18;
  C.SpamHits = 19;
  C.SpamBody = 20;
  C.SpamReason = 21;
  C.SpamBypass = 22;
  C.SpamAction = 3;
  C.IsRemoveList = 1;
  C.RemoveAddressFile = "remove.txt";
  C.Recipients = 2;
  C.RecurseCount = 23;
  C.OriginalMsgID = "orig";
  C.LocalUserEmail = "joe@x";
  C.Dummy = "dummy";
  C.SAScore = 24;
  C.OtherScore = 25;
  C.NotCommonSpamActionSet = C.NotCommonSpamReasonSet = C.NotCommonSpamBypassSet = 1;
  C.NotCommonIsSpamSet = C.NotCommonWHitelistedSet = C.NotCommonTrashSet = 1;
  C.MIMEFrom = "mime@x";
  C.MatchingFilter = "filter";
  C.FileChangesDone = 1;
  C.OriginalRecipients = 1;
  C.StatisticsFlags = 26;
  C.SkipBypassLocalUntrusted = 1;
  C.FailedLoginCount = 27;
  C.RoutingProcessed = 1;
  C.LocalAddress = "192.0.2.2";
  C.DateTime = 45000.5;
  C.SkipArchiveSent = C.Forwarded = 1;
  C.SenderMailbox = "box";
  C.SenderMailboxForwardTo = "fwd@x";
}

// The second argument selects release mode, the third decides whether DynamicHost goes too.
// FileName stays in both calls.
TEST(SMTPRecordReset, ReleaseClearsOnlyTheHeapTexts) {
  auto C = NewSMTPConnection();
  FillEveryField(*C, "/nonexistent/msg.tmp");
  const std::string Before = GetPublicBlock(*C);
  ResetData(*C, true, false);
  EXPECT_EQ(C->Temp, "");
  EXPECT_EQ(C->Recipient, "");
  EXPECT_EQ(C->OriginalRecipient, "");
  EXPECT_TRUE(C->Attributes.empty());
  EXPECT_EQ(C->DynamicHost, "relay.example");
  EXPECT_EQ(C->MIMEFrom.Str(), "");
  std::string Expected = Before;
  // MIMEFrom is the one part of the public block that release clears. Blanking its 256 bytes in
  // the copy taken before and comparing whole blocks proves that no other byte changed.
  std::memset(Expected.data() + offsetof(TSMTPPublicBlock, MIMEFrom), 0, 256);
  EXPECT_EQ(GetPublicBlock(*C), Expected);
  EXPECT_EQ(C->FileName.Str(), "/nonexistent/msg.tmp");
  ResetData(*C, true, true);
  EXPECT_EQ(C->DynamicHost, "");
}

TEST(SMTPRecordReset, NextMessageResetClearsTheListedFieldsAndKeepsTheRest) {
  auto C = NewSMTPConnection();
  FillEveryField(*C, "/nonexistent/msg.tmp");
  ResetData(*C, false, false);
  // Cleared.
  EXPECT_EQ(C->LastRecipient.Str(), "");
  EXPECT_EQ(C->State, stInitial);
  EXPECT_EQ(C->From.Str(), "");
  EXPECT_EQ(C->FileName.Str(), "");
  EXPECT_EQ(C->DataLen, 0);
  EXPECT_EQ(C->ENVID.Str(), "");
  EXPECT_EQ(C->TRANSID.Str(), "");
  EXPECT_EQ(C->RET.Str(), "");
  EXPECT_EQ(C->AVChecked, 0);
  EXPECT_EQ(C->SSLProtocolFailure, 0);
  EXPECT_EQ(C->SkipArchive, 0);
  EXPECT_EQ(C->MDAHandled, 0);
  EXPECT_EQ(C->Temp, "");
  EXPECT_EQ(C->Recipient, "");
  EXPECT_EQ(C->OriginalRecipient, "");
  EXPECT_TRUE(C->Attributes.empty());
  // Reading flags after the reset, even at index 7, must work on the empty array and leave it
  // empty; the second check of Attributes below confirms that.
  EXPECT_FALSE(C->GetRecipientIsSpam(0));
  EXPECT_FALSE(C->GetRecipientIsSpam(7));
  EXPECT_EQ(C->GetGlobalSpamAction(), sacNone);
  EXPECT_TRUE(C->Attributes.empty());
  // Kept.
  EXPECT_EQ(C->Hops, 12);
  EXPECT_EQ(C->VirusName.Str(), "virus");
  EXPECT_EQ(C->CurrentRecipient, 1);
  EXPECT_EQ(C->RemoteAccount, 1);
  EXPECT_EQ(C->RemoteAddress.Str(), "192.0.2.1");
  EXPECT_EQ(C->CHECKPOINT, 14u);
  EXPECT_EQ(C->MilterResultStr, "milter");
  EXPECT_EQ(C->DynamicHost, "relay.example");

  // The public block: every kept field as it was, every other zero.
  auto Kept = NewSMTPConnection();
  // Starting from a new, zero-filled record, only the fields that survive are set, with the same
  // values FillEveryField used. Neighbours can differ: ESMTPSize stays while Size is cleared, and
  // OtherScore stays while SAScore goes. A field that starts or stops surviving has to be changed
  // here as well.
  Kept->Host = "client.example";
  Kept->Auth = Kept->SSL = Kept->IsLocalIP = Kept->IsNonUserRecipient = 1;
  Kept->LocalUser.Alias.Assign("joe");
  Kept->ESMTPSize = 16;
  Kept->TimeStamp = "stamp";
  Kept->Dummy = "dummy";
  Kept->OtherScore = 25;
  Kept->MatchingFilter = "filter";
  Kept->StatisticsFlags = 26;
  Kept->FailedLoginCount = 27;
  Kept->LocalAddress = "192.0.2.2";
  Kept->SkipArchiveSent = Kept->Forwarded = 1;
  Kept->SenderMailbox = "box";
  Kept->SenderMailboxForwardTo = "fwd@x";
  const std::string Got = GetPublicBlock(*C), Want = GetPublicBlock(*Kept);
  // Comparing byte by byte gives an index that can be looked up in the layout table: a difference
  // at byte 3795, for example, is in OtherScore.
  for (std::size_t i = 0; i < SMTPPublicBlockSize; ++i)
    ASSERT_EQ(Got[i], Want[i]) << "public block byte " << i;
}

TEST(SMTPRecordReset, CutTransferDropsItsFileOrKeepsItsRecipients) {
  TempDir Dir;
  // No transaction id: the partial file goes.
  auto C = NewSMTPConnection();
  const std::string Partial = Dir.Path + "partial.tmp";
  testsupport::WriteFileBytes(Partial, "Subject: cut\r\n");
  C->FileName = Partial;
  // stData means the transfer broke off in the middle of the message. Together with the empty
  // TRANSID this makes the file useless, so ResetData deletes it.
  C->State = stData;
  ResetData(*C, false, true);
  EXPECT_FALSE(fs::exists(Partial));
  // A resumable transfer: the file stays and its recipients are written.
  auto R = NewSMTPConnection();
  const std::string Resumable = Dir.Path + "resume.tmp";
  testsupport::WriteFileBytes(Resumable, "Subject: cut\r\n");
  R->FileName = Resumable;
  R->State = stData;
  // This is the only thing that turns the case above into a resumable one. ResetData has to use
  // the id before clearing it, which the last check of this test covers.
  R->TRANSID = "T-1";
  R->Recipient = "a@x;b@x";
  R->Recipients = 2;
  ResetData(*R, false, true);
  EXPECT_TRUE(fs::exists(Resumable));
  // The .dat file beside the message holds the recipient count on its first line and the list on
  // the second, each ended by CR LF, so a resumed transfer can find its recipients again.
  EXPECT_EQ(testsupport::ReadFileBytes(Resumable + ".dat"), "2\r\na@x;b@x\r\n");
  EXPECT_EQ(R->TRANSID.Str(), "");
}

// ---- Other operations -------------------------------------------------------------------------

TEST(SMTPRecordOther, RecipientItemsAreTrimmedAndMissingOnesEmpty) {
  // Items count from 0 and lose the spaces around them. An index past the end, a negative one and
  // an empty list all give an empty text, so callers get no separate sign that the item was
  // missing.
  EXPECT_EQ(GetRecipient("  a@x.com ;  b@y.com  ", 1), "b@y.com");
  EXPECT_EQ(GetRecipient("  a@x.com ;  b@y.com  ", 0), "a@x.com");
  EXPECT_EQ(GetRecipient("  a@x.com ;  b@y.com  ", 2), "");
  EXPECT_EQ(GetRecipient("a@x.com", -1), "");
  EXPECT_EQ(GetRecipient("", 0), "");
}

TEST(SMTPRecordOther, HeaderResultTakesTheEnvelopeOnlyForTheExactItems) {
  TempDir Dir;
  const std::string File = Dir.Path + "msg.tmp";
  // The header addresses differ from the envelope ones on purpose, so each result shows which
  // source it came from.
  testsupport::WriteFileBytes(File, "From: header@x.com\r\nTo: header-to@x.com\r\nSubject: Hi\r\n\r\nBody\r\n");
  auto C = WithRecipients("first@x.com;second@x.com", 2);
  C->FileName = File;
  C->From = "<envelope@x.com>";
  // Zero-based, so the envelope answer for "To: " is the second item of the list.
  C->CurrentRecipient = 1;
  // The trailing space matters: "From: " is matched as an exact item and yields the envelope
  // sender, while "From:" is looked up in the message file.
  EXPECT_EQ(GetHeaderResult(*C, "From: "), "<envelope@x.com>");
  EXPECT_EQ(GetHeaderResult(*C, "To: "), "second@x.com");
  EXPECT_EQ(GetHeaderResult(*C, "From:"), "header@x.com");
  EXPECT_EQ(GetHeaderResult(*C, "Subject:"), "Hi");
}

TEST(SMTPRecordOther, AddressesWithoutSocketComeFromTheRecord) {
  auto C = NewSMTPConnection();
  C->RemoteAddress = "198.51.100.7";
  C->LocalAddress = "192.0.2.25";
  EXPECT_EQ(GetSMTPConnRemoteAddress(*C), "198.51.100.7");
  EXPECT_EQ(GetSMTPConnLocalAddress(*C), "192.0.2.25");
  // The record keeps addresses but no ports, so without a socket the ports can only be empty.
  EXPECT_EQ(GetSMTPConnRemotePort(*C), "");
  EXPECT_EQ(GetSMTPConnLocalPort(*C), "");
}

TEST(SMTPRecordOther, RelayToMyselfNeedsARouteThroughAnOwnAddress) {
  // CachedLocalIPS is shared by the whole program, so it is put back at the end. The checks in
  // between are EXPECTs, which carry on after a failure; an ASSERT would return early and leave
  // the test addresses behind for later tests.
  const std::string Saved = CachedLocalIPS;
  CachedLocalIPS = "192.0.2.1;10.0.0.5";
  struct TCase {
    const char* Recipient;
    bool Expected;
    const char* Real;
  } Cases[] = {
      {"<@192.0.2.1:joe@example.com>", true, "joe@example.com"},
      {"@10.0.0.5:joe@example.com", true, "joe@example.com"},
      {"<@[10.0.0.5]:joe@example.com>", true, "joe@example.com"},
      {"<@10.0.0.5#2525:joe@example.com>", true, "joe@example.com"},
      {"<@192.0.2.1,@relay.example:joe@example.com>", true, "joe@example.com"},
      {"<@relay.example,@192.0.2.1:joe@example.com>", false, ""},
      {"<@192.0.2.10:joe@example.com>", false, ""},
      {"<@0.2.1:joe@example.com>", false, ""},
      {"<joe@example.com>", false, ""},
      {"", false, ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Recipient);
    // The "stale" text proves that Real is emptied when the answer is false. The second call shows
    // that the output is optional and doesn't affect the result.
    std::string Real = "stale";
    EXPECT_EQ(IsRelayToMyself(Case.Recipient, &Real), Case.Expected);
    EXPECT_EQ(Real, Case.Real);
    EXPECT_EQ(IsRelayToMyself(Case.Recipient, nullptr), Case.Expected);
  }
  CachedLocalIPS = "";
  EXPECT_FALSE(IsRelayToMyself("<@192.0.2.1:joe@example.com>", nullptr));
  CachedLocalIPS = Saved;
}

// ---- The public block as stored ------------------------------------------------------------

/// One stored line and where the secret of its account record lies.
struct TStoredLine {
  // SecretOffset counts from the start of the account record, not of the public block, in which
  // LocalUser itself begins at byte 327.
  std::size_t SecretOffset, SecretSize;
  std::string Line;
};

/// The fields Python reads from each stored line (see
/// data/read_public_block.py), one map per line.
std::vector<std::map<std::string, std::string>> ReadWithPython(const std::string& Dir,
                                                               const std::vector<TStoredLine>& Lines,
                                                               const std::string& SecretText) {
  const std::string In = Dir + "blocks.txt", Out = Dir + "fields.txt";
  std::string Text;
  for (const TStoredLine& L : Lines)
    Text += std::to_string(L.SecretOffset) + " " + std::to_string(L.SecretSize) + " " + L.Line + "\r\n";
  testsupport::WriteFileBytes(In, Text);
  const std::string Cmd = "python3 '" + std::string(TEST_DATA_DIR) + "/read_public_block.py' '" + In + "' '" +
                          SecretText + "' > '" + Out + "'";
  std::vector<std::map<std::string, std::string>> R;
  // A failed run gives an empty result instead of failing here; the caller's check on the number
  // of maps then reports it.
  if (std::system(Cmd.c_str()) != 0) return R;
  std::istringstream S(testsupport::ReadFileBytes(Out));
  std::string L;
  while (std::getline(S, L)) {
    // Splits at the first "=", so a value may contain more of them. A "case" line opens a new map
    // and belongs to it; lines without "=" or before the first "case" are skipped.
    const auto Eq = L.find('=');
    if (Eq == std::string::npos) continue;
    if (L.substr(0, Eq) == "case") R.emplace_back();
    if (!R.empty()) R.back()[L.substr(0, Eq)] = L.substr(Eq + 1);
  }
  return R;
}

TEST(SMTPPublicBlock, StoredBlockHasNoAccountSecretsWhenReadBackByPython) {
  TempDir Dir;
  struct TCase {
    StructureUnit::TAliasAttribute Kind;
    std::size_t Offset, Size;
    // A plain function pointer is enough, since the lambdas below capture nothing. Each one writes
    // the same text into the field that its kind of account uses for the secret.
    void (*Set)(TUserSetting&);
  } Cases[] = {
      {StructureUnit::aaUser, offsetof(TUserSetting, Password), sizeof(TUserSetting::Password),
       [](TUserSetting& U) { U.Password.Assign("Sesame-Pw1"); }},
      {StructureUnit::aaExecutable, offsetof(TUserSetting, ExecPass), sizeof(TUserSetting::ExecPass),
       [](TUserSetting& U) { U.ExecPass.Assign("Sesame-Pw1"); }},
      {StructureUnit::aaMailingList, offsetof(TUserSetting, ModeratedPassword),
       sizeof(TUserSetting::ModeratedPassword), [](TUserSetting& U) { U.ModeratedPassword.Assign("Sesame-Pw1"); }},
      {StructureUnit::aaGroup, offsetof(TUserSetting, ModeratedPassword), sizeof(TUserSetting::ModeratedPassword),
       [](TUserSetting& U) { U.ModeratedPassword.Assign("Sesame-Pw1"); }},
      {StructureUnit::aaCatalog, offsetof(TUserSetting, CatalogPassword), sizeof(TUserSetting::CatalogPassword),
       [](TUserSetting& U) { U.CatalogPassword.Assign("Sesame-Pw1"); }},
  };
  std::vector<TStoredLine> Lines;
  for (const TCase& Case : Cases) {
    auto C = NewSMTPConnection();
    C->Host = "client.example";
    C->From = "<sender@example.com>";
    C->Size = 12345;
    // A negative number shows that the field is read back as signed. The DateTime below ends in
    // .25, which binary floating point holds exactly, so its printed form can be compared as text.
    C->Flags = -2;
    C->MsgID = "MSG0001";
    C->Recipients = 3;
    C->RecurseCount = 31;
    C->LocalUserEmail = "joe@example.com";
    C->DateTime = 46000.25;
    C->SenderMailboxForwardTo = std::string(300, 'w');  // cut to its 255 bytes
    C->LocalUser.Attribute = Case.Kind;
    C->LocalUser.Alias.Assign("joe");
    Case.Set(C->LocalUser);
    // The record in memory keeps its secret; the block given out has none.
    const TSMTPPublicBlock& InMemory = *C;
    // Without this check the test could pass for the wrong reason: had the secret never been in
    // the record, its absence from the stored line would prove nothing.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(&InMemory), SMTPPublicBlockSize).find("Sesame-Pw1"),
              std::string::npos);
    // The block is a temporary string that lives until this whole statement ends, so the pointer
    // from data() stays valid while the export reads it.
    Lines.push_back({Case.Offset, Case.Size,
                     CommandUnit::StructBackupExport(GetPublicBlock(*C).data(), SMTPPublicBlockSize)});
  }
  const auto Read = ReadWithPython(Dir.Path, Lines, "Sesame-Pw1");
  // Has to be an ASSERT, because the loop uses one index for both Read and Cases.
  ASSERT_EQ(Read.size(), std::size(Cases)) << "python3 could not read the stored blocks";
  for (std::size_t i = 0; i < Read.size(); ++i) {
    SCOPED_TRACE(int{Cases[i].Kind});
    // A copy, since operator[] can't be used on the const map. A name that Python didn't print
    // comes out as an empty text and fails its comparison.
    auto F = Read[i];
    EXPECT_EQ(F["length"], "4788");
    EXPECT_EQ(F["host"], "client.example");
    EXPECT_EQ(F["from"], "<sender@example.com>");
    EXPECT_EQ(F["size"], "12345");
    EXPECT_EQ(F["flags"], "-2");
    EXPECT_EQ(F["msgid"], "MSG0001");
    EXPECT_EQ(F["recipients"], "3");
    EXPECT_EQ(F["recursecount"], "31");
    EXPECT_EQ(F["localuseremail"], "joe@example.com");
    EXPECT_EQ(F["datetime"], "46000.250000");
    EXPECT_EQ(F["sendermailboxforwardto"], std::string(255, 'w'));
    EXPECT_EQ(F["attribute"], std::to_string(int{Cases[i].Kind}));
    EXPECT_EQ(F["secretzero"], "1");
    EXPECT_EQ(F["secretfound"], "0");
  }
}

class SMTPPublicBlockRestore : public accounts_test::AccountTest {};

TEST_F(SMTPPublicBlockRestore, RestoreReloadsTheAccountByAddress) {
  WriteDomain("example.com", Domain());
  // The account has to be on disk before SetPublicBlock runs, because the block carries no
  // password and the only other place to get it is this file, found through LocalUserEmail.
  Save("example.com", accounts_test::MakeUser("joe", "Sesame-Pw1"));

  auto C = NewSMTPConnection();
  C->From = "<sender@other.org>";
  C->LocalUserEmail = "joe@example.com";
  C->LocalUser = accounts_test::MakeUser("joe", "Sesame-Pw1");
  const std::string Block = GetPublicBlock(*C);

  // Known account: the secret comes back from the account file.
  auto R = NewSMTPConnection();
  SetPublicBlock(*R, Block);
  EXPECT_EQ(R->From.Str(), "<sender@other.org>");
  EXPECT_EQ(R->LocalUser.Password.Str(), "Sesame-Pw1");
  EXPECT_EQ(R->LocalUser.Alias.Str(), "joe");

  // An account that is gone: the stored copy, without its secret.
  auto Gone = NewSMTPConnection();
  // The domain exists, but ann was never saved in it, so the look-up by address finds nothing and
  // the copy inside the block is used.
  Gone->LocalUserEmail = "ann@example.com";
  Gone->LocalUser = accounts_test::MakeUser("ann", "Other-Pw2");
  auto G = NewSMTPConnection();
  SetPublicBlock(*G, GetPublicBlock(*Gone));
  EXPECT_EQ(G->LocalUser.Alias.Str(), "ann");
  EXPECT_EQ(G->LocalUser.Password.Str(), "");

  // A file written before secrets were left out: loaded, secret dropped.
  std::string Old(reinterpret_cast<const char*>(static_cast<const TSMTPPublicBlock*>(Gone.get())),
                  SMTPPublicBlockSize);
  // Old was taken straight from the record's memory and not through GetPublicBlock, so it still
  // contains the password. Dropping it therefore has to happen on loading as well as on storing.
  SetPublicBlock(*G, Old);
  EXPECT_EQ(G->LocalUser.Password.Str(), "");
  // A short block fills the rest with zeros.
  SetPublicBlock(*G, Old.substr(0, 100));
  EXPECT_EQ(G->LocalUser.Alias.Str(), "");
  EXPECT_TRUE(G->LocalUserEmail.Empty());
}

}  // namespace
}  // namespace smtp_test
