// The spam-reason text, bit by bit, with and without a message record, and
// the score bound.

#include <gtest/gtest.h>

#include <string>

#include "core/StructureUnit.h"
#include "filters/AntiSpamUnit.h"
#include "filters/SystemVariableUnit.h"
#include "smtp/SMTPUnitRecord.h"

namespace filters_test {
namespace {

using AntiSpamUnit::GetSpamReason;

// Checks how reason bits become text and how scores are bounded. One connection record is filled
// with scores, body bits and rule names, and each bit is then rendered with the record, which adds
// details, and without it, which leaves bare names. The record is changed step by step, so later
// expectations depend on earlier assignments. The bound is a global server setting, which its test
// saves and restores.
TEST(AntiSpamReason, EveryBitInOutputOrder) {
  auto C = SMTPUnit::NewSMTPConnection();
  C->SAScore = 512;
  C->BayesianProb = 9950;
  // One field feeds three reasons: 0x0001, 0x0010 and 0x0100 give "Body=PBK", 0x0400 gives
  // "Charset=M" and 0x1000 gives "Live=H".
  C->SpamBody = 0x0001 | 0x0010 | 0x0100 | 0x0400 | 0x1000;
  C->MatchingFilter.Assign("Block casino");
  C->Recipient = "<a@example.com>;";
  C->Recipients = 1;
  C->SetGlobalMatchingRule("sender rule");
  const struct {
    uint16_t Reason, Bypass;
    const char* WithRecord;
    const char* Names;
  } Cases[] = {
      {0x0001, 0, "SpamAssassin=5.12", "SpamAssassin"},
      {0x0002, 0, "Bayes=99.50%", "Bayes"},
      {0x0004, 0, "Body=PBK", "Body"},
      {0x0008, 0, "Charset=M", "Charset"},
      {0x4000, 0, "Live=H", "Live"},
      {0x0010, 0, "StaticFilter", "StaticFilter"},
      {0x0020, 0, "ContentFilter=Block casino", "ContentFilter"},
      {0x0040, 0, "AntiSpam", "AntiSpam"},
      {0x0080, 0, "Rules=sender rule", "Rules"},
      {0x0100, 0, "AntiVirus", "AntiVirus"},
      {0x8000, 0, "Dedupe", "Dedupe"},
      {0x0400, 0, "Hash", "Hash"},
      {0x0800, 0, "Quarantine", "Quarantine"},
      {0x1000, 0, "Sender", "Sender"},
      {0x0200, 0x0001 | 0x0040 | 0x0008 | 0x1000, "Bypass=LQOX", "Bypass"},
      {0x2000, 0, "Blacklist", "Blacklist"},
      {0x2000 | 0x0001 | 0x0200, 0x0002, "SpamAssassin=5.12,Bypass=W,Blacklist", "SpamAssassin,Bypass,Blacklist"},
      {0, 0, "", ""},
  };
  for (const auto& T : Cases) {
    EXPECT_EQ(GetSpamReason(T.Reason, C.get(), T.Bypass, -1), T.WithRecord) << T.Reason;
    EXPECT_EQ(GetSpamReason(T.Reason, nullptr, T.Bypass, -1), T.Names) << T.Reason;
  }
  // "Other" comes with a score of other tests and ends with a colon; empty
  // filter and rule names add no "=".
  C->OtherScore = -250;
  C->MatchingFilter.Assign("");
  C->SetGlobalMatchingRule("");
  // 0x0800 has no body letter but does have a live letter, hence the bare "Body=" beside "Live=Y"
  // below.
  C->SpamBody = 0x0800;
  EXPECT_EQ(GetSpamReason(0x0002 | 0x0004 | 0x4000 | 0x0020 | 0x0080, C.get(), 0, -1),
            "Bayes=99.50%,Other=-2.50:Body=,Live=Y,ContentFilter,Rules");
  C->OtherScore = 100;
  // The score appears even with no reason bit set, and without the colon because nothing follows
  // it.
  EXPECT_EQ(GetSpamReason(0, C.get(), 0, -1), "Other=1.00");
  // Through the system variable, from the message-wide bits.
  C->OtherScore = 0;
  C->AddGlobalSpamReason(0x0001 | 0x0040);
  EXPECT_EQ(SystemVariableUnit::HandleResponseString(*C, "[%%spamreason%%]", false, false), "[SpamAssassin=5.12,AntiSpam]");
}

TEST(AntiSpamReason, ScoresStayWithinTheBound) {
  // The checks below are non-fatal, so the restoring line at the end is still reached when one
  // fails.
  const int32_t Saved = StructureUnit::MailServer.AntiSpam.SpamAssassinMaxScore;
  StructureUnit::MailServer.AntiSpam.SpamAssassinMaxScore = 1000;
  EXPECT_EQ(AntiSpamUnit::NormalizeSpamHits(-5), 0);
  EXPECT_EQ(AntiSpamUnit::NormalizeSpamHits(999), 999);
  EXPECT_EQ(AntiSpamUnit::NormalizeSpamHits(1001), 1000);
  auto C = SMTPUnit::NewSMTPConnection();
  // 123456 is first limited to 1000 and then printed in hundredths, giving 10.00.
  C->SpamHits = 123456;
  EXPECT_EQ(SystemVariableUnit::HandleResponseString(*C, "%%spamhits%%", false, false), "10.00");
  StructureUnit::MailServer.AntiSpam.SpamAssassinMaxScore = Saved;
}

}  // namespace
}  // namespace filters_test
