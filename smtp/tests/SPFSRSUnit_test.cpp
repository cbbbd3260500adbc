// Return-path rewriting: SRS0 and SRS1 forms, their reversal (plain and
// checked), the time stamp and hash, and BATV tags.
#include <gtest/gtest.h>

#include <cmath>

#include "core/MD5.h"
#include "platform/rtl/DateUtils.h"
#include "smtp/SPFSRSUnit.h"

namespace smtp_test {
namespace {

using namespace SPFSRSUnit;

/// 2014-01-17 12:00 UTC: day number 16087, stamp 16087 mod 1024 = 727.
constexpr double Jan17_2014 = 41656.5;
// The first forwarder's key. Tests pass other strings where a different host, or a wrong key, is
// meant.
constexpr const char* Key = "s3cret-key";

// Has the shape of a clock source, so that stamps made by the code under test fall on a known day.
TDateTime FixedNow() { return Jan17_2014; }

// Swaps the process-wide clock for one scope. The old source is put back even when a failed
// assertion leaves the test early, so later tests are not left with the fixed time.
struct TClock {
  explicit TClock(rtl::TClockSource S) : Old(rtl::SetClockSource(S)) {}
  ~TClock() { rtl::SetClockSource(Old); }
  rtl::TClockSource Old;
};

// The key goes in at both ends of the hashed text, and the result is cut to the first 16 hex
// digits.
TEST(SRSHash, IsTheMD5OfKeyStampSenderAndRewritingDomain) {
  // RFC 1321 test suite values, taken through the same digest.
  EXPECT_EQ(SRS_CreateHash("", "", "", ""), std::string("d41d8cd98f00b204e9800998ecf8427e").substr(0, 16));
  // With key, stamp and sender empty, only the last part is left to hash, which allows comparison
  // with a published digest.
  EXPECT_EQ(SRS_CreateHash("", "", "", "message digest"), std::string("f96b697d7cb7938d525a2f31aaf161d0").substr(0, 16));
  EXPECT_EQ(SRS_CreateHash("", "", "", "abc"), std::string("900150983cd24fb0d6963f7d28e17f72").substr(0, 16));
  // The stamp is hashed in upper case; the parts go in the documented order.
  EXPECT_EQ(SRS_CreateHash("K", "ab", "example.org", "alice@fwd.test"),
            MD5Unit::StrMD5("KABexample.orgalice@fwd.testK", true).substr(0, 16));
  EXPECT_EQ(SRS_CreateHash("K", "ab", "x", "y"), SRS_CreateHash("K", "AB", "x", "y"));
}

TEST(SRSTimeStamp, CountsDaysModulo1024InBase32) {
  // RFC 4648 alphabet: value 0 is "A", 31 is "7".
  EXPECT_EQ(SRS_EncodeTimeStamp(0), "AA");
  // Two digits, high one first: 31 is 0*32+31, "A7"; 32 is 1*32+0, "BA"; 1023 is 31*32+31, "77".
  EXPECT_EQ(SRS_EncodeTimeStamp(31), "A7");
  EXPECT_EQ(SRS_EncodeTimeStamp(32), "BA");
  EXPECT_EQ(SRS_EncodeTimeStamp(1023), "77");
  // Values outside 0 to 1023 do not fit two digits and give an empty text, not a wrapped stamp.
  EXPECT_EQ(SRS_EncodeTimeStamp(1024), "");
  EXPECT_EQ(SRS_EncodeTimeStamp(-1), "");
  // UnixDateDelta is the date value of 1970-01-01, so days count from there, and day 1024 starts
  // again at 0.
  EXPECT_EQ(SRS_TimeStamp(rtl::UnixDateDelta + 1023), 1023);
  EXPECT_EQ(SRS_TimeStamp(rtl::UnixDateDelta + 1024), 0);
  EXPECT_EQ(SRS_TimeStamp(Jan17_2014), 16087 % 1024);
  // Every moment of one day has the same stamp, so the same hash.
  EXPECT_EQ(SRS_TimeStamp(std::floor(Jan17_2014)), SRS_TimeStamp(std::floor(Jan17_2014) + 0.99));
}

TEST(SRSRecognise, TakesSRS0AndSRS1WithAnySeparator) {
  // Only the prefix counts: SRS0 or SRS1 in either case, an optional "<", then "+", "-" or "=".
  // "SRS0+" therefore passes although it has no fields to parse.
  const struct {
    const char* Path;
    bool IsSRS;
  } Cases[] = {
      {"SRS0+abc=TT=example.org=alice@fwd.test", true},
      {"<srs0-abc=TT=example.org=alice@fwd.test>", true},
      {"SRS1=x=y@z", true},
      {"SRS0+", true},
      {"SRS2+abc@x", false},
      {"SRS0", false},
      {"SRS0_a@b", false},
      {"alice@example.org", false},
      {"", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(SRS_IsReturnPath(C.Path), C.IsSRS) << C.Path;
}

TEST(SRSParse, ReadsSRS0AndSRS1Fields) {
  // One record serves all three parses, so values left from an earlier path must not survive into
  // the next, such as the SRS0 flag.
  TSRS_Record R;
  ASSERT_TRUE(SRS_ParseReturnPath("<SRS0-0123456789abcdef=NV=example.org=alice@fwd.test>", R));
  EXPECT_TRUE(R.SRS0);
  EXPECT_EQ(R.SRS0_hash.Str(), "0123456789abcdef");
  EXPECT_EQ(R.SRS0_timestamp.Str(), "NV");
  EXPECT_EQ(R.SRS0_originaldomain.Str(), "example.org");
  EXPECT_EQ(R.SRS0_localpart.Str(), "alice");
  EXPECT_EQ(R.SRS0_localdomain.Str(), "fwd.test");

  // SRS1 puts the first forwarder in front of the SRS0 fields; the domain after "@" is the latest
  // hop.
  ASSERT_TRUE(SRS_ParseReturnPath("SRS1+fwd.test=0123456789abcdef=NV=example.org=al=ice@hop2.test", R));
  EXPECT_FALSE(R.SRS0);
  EXPECT_EQ(R.SRS1_originaldomain.Str(), "fwd.test");
  EXPECT_EQ(R.SRS0_hash.Str(), "0123456789abcdef");
  EXPECT_EQ(R.SRS0_localpart.Str(), "al=ice");  // "=" inside the local part stays
  EXPECT_EQ(R.SRS0_localdomain.Str(), "hop2.test");

  // An ordinary address returns false but still has its local part and domain filled in, so the
  // return value alone tells whether it is SRS.
  EXPECT_FALSE(SRS_ParseReturnPath("bob@example.net", R));
  EXPECT_EQ(R.SRS0_localpart.Str(), "bob");
  EXPECT_EQ(R.SRS0_localdomain.Str(), "example.net");
}

TEST(SRSRoundTrip, ForwardTwiceAndBounceBackToTheFirstSender) {
  // Rewriting takes its stamp from the clock; fixing it makes the expected text predictable.
  TClock Clock(FixedNow);
  // Stamp 727 is 22*32+23, which gives "WX".
  const std::string TT = SRS_EncodeTimeStamp(SRS_TimeStamp(Jan17_2014));
  const std::string H = SRS_CreateHash(Key, TT, "example.org", "alice@fwd.test");

  const std::string Hop1 = SRS_UpdateReturnPath(Key, "<alice@example.org>", "fwd.test");
  EXPECT_EQ(Hop1, "<SRS0+" + H + "=" + TT + "=example.org=alice@fwd.test>");
  EXPECT_EQ(Hop1, SRS_UpdateReturnPath(Key, "alice@example.org", "fwd.test"));  // same day, same hash

  // The second forwarder keeps the first one's hash and stamp and adds no hash of its own, so its
  // key leaves no trace in the result.
  const std::string Hop2 = SRS_UpdateReturnPath("another key", Hop1, "hop2.test");
  EXPECT_EQ(Hop2, "<SRS1+fwd.test=" + H + "=" + TT + "=example.org=alice@hop2.test>");
  // From SRS1 on, only the domain after "@" changes. The address does not grow with each hop, and
  // hop2.test drops out of the bounce path.
  const std::string Hop3 = SRS_UpdateReturnPath("third key", Hop2, "hop3.test");
  EXPECT_EQ(Hop3, "<SRS1+fwd.test=" + H + "=" + TT + "=example.org=alice@hop3.test>");

  EXPECT_EQ(SRS_BounceReturnPath(Hop1, false), "<alice@example.org>");
  // Without the final flag an SRS1 path goes back to the first forwarder's SRS0 address; with it,
  // straight to the original sender.
  EXPECT_EQ(SRS_BounceReturnPath(Hop2, false), "<SRS0+" + H + "=" + TT + "=example.org=alice@fwd.test>");
  EXPECT_EQ(SRS_BounceReturnPath(Hop2, true), "<alice@example.org>");

  // The null return path is never rewritten.
  EXPECT_EQ(SRS_UpdateReturnPath(Key, "<>", "fwd.test"), "<>");
}

TEST(SRSCheckedReversal, RefusesForgedHashesAndOldStamps) {
  TClock Clock(FixedNow);
  const std::string Hop1 = SRS_UpdateReturnPath(Key, "alice@example.org", "fwd.test");
  std::string Address;
  EXPECT_TRUE(SRS_CheckedBounceReturnPath(Key, Hop1, true, Jan17_2014, Address));
  EXPECT_EQ(Address, "<alice@example.org>");
  // The hash in upper case (some hosts change it) still matches.
  std::string Upper = Hop1;
  // "<SRS0+" takes positions 0 to 5, so the 16 hash digits are at 6 to 21, "=" is at 22 and the
  // stamp starts at 23.
  for (std::size_t i = 6; i < 22; ++i) Upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(Upper[i])));
  EXPECT_TRUE(SRS_VerifyReturnPath(Key, Upper, Jan17_2014));

  std::string Forged = Hop1;
  // Picks a digit that differs from the present one, so the hash is changed whatever its value.
  Forged[6] = Forged[6] == '0' ? '1' : '0';
  EXPECT_FALSE(SRS_CheckedBounceReturnPath(Key, Forged, true, Jan17_2014, Address));
  // A refusal also clears the address left by the successful call above.
  EXPECT_EQ(Address, "");
  // Another target under the same hash, the wrong key, no key.
  std::string Retargeted = Hop1;
  // The 7 is the length of "=alice@"; including both delimiters keeps the rest of the path intact.
  Retargeted.replace(Retargeted.find("=alice@"), 7, "=mallory@");
  EXPECT_FALSE(SRS_VerifyReturnPath(Key, Retargeted, Jan17_2014));
  EXPECT_FALSE(SRS_VerifyReturnPath("other", Hop1, Jan17_2014));
  EXPECT_FALSE(SRS_VerifyReturnPath("", Hop1, Jan17_2014));
  // Age: the stamp's day up to the limit is fine, tomorrow too, older not.
  EXPECT_TRUE(SRS_VerifyReturnPath(Key, Hop1, Jan17_2014 + SRSMaxAgeDays));
  // One day ahead is accepted, two days are not.
  EXPECT_TRUE(SRS_VerifyReturnPath(Key, Hop1, Jan17_2014 - 1));
  EXPECT_FALSE(SRS_VerifyReturnPath(Key, Hop1, Jan17_2014 + SRSMaxAgeDays + 1));
  EXPECT_FALSE(SRS_VerifyReturnPath(Key, Hop1, Jan17_2014 - 2));
  // A stamp that is no stamp.
  std::string BadStamp = Hop1;
  // Position 23 is the first stamp character, and "1" is not in the base32 alphabet.
  BadStamp[23] = '1';
  EXPECT_FALSE(SRS_VerifyReturnPath(Key, BadStamp, Jan17_2014));
  EXPECT_FALSE(SRS_VerifyReturnPath(Key, "alice@example.org", Jan17_2014));

  // SRS1 at the second hop: the stamp is checked, the hash is the first
  // forwarder's; resolving with Final checks it under our key.
  const std::string Hop2 = SRS_UpdateReturnPath(Key, Hop1, "hop2.test");
  // Succeeds under a foreign key because this step does not check the hash; the recovered SRS0
  // path equals Hop1 exactly.
  EXPECT_TRUE(SRS_CheckedBounceReturnPath("second hop key", Hop2, false, Jan17_2014, Address));
  EXPECT_EQ(Address, Hop1);
  EXPECT_FALSE(SRS_CheckedBounceReturnPath("second hop key", Hop2, true, Jan17_2014, Address));
  EXPECT_TRUE(SRS_CheckedBounceReturnPath(Key, Hop2, true, Jan17_2014, Address));
  EXPECT_EQ(Address, "<alice@example.org>");
  // Age is enforced even where the hash is not: 40 days is too old.
  EXPECT_FALSE(SRS_CheckedBounceReturnPath(Key, Hop2, false, Jan17_2014 + 40, Address));
}

TEST(BATV, RecognisesTagsOfNineAndTenCharacters) {
  const struct {
    const char* Path;
    bool IsBATV;
    const char* Email;
  } Cases[] = {
      {"prvs=1234567890=alice@example.org", true, "<alice@example.org>"},
      {"<PRVS=123456789=Alice@Example.org>", true, "<alice@example.org>"},
      {"prvs=1234=a@b.c", false, ""},  // shorter than 17
      {"prvs=12345678901234=a@b.c", false, ""},
      {"prvx=1234567890=alice@example.org", false, ""},
      {"alice@example.org", false, ""},
  };
  for (const auto& C : Cases) {
    // The starting value shows that a path which is not recognised empties the output.
    std::string Email = "junk";
    EXPECT_EQ(BATV_IsReturnPath(C.Path, Email), C.IsBATV) << C.Path;
    EXPECT_EQ(Email, C.Email) << C.Path;
  }
}

TEST(BATV, CheckedReversalWantsTheRightHashAndAnExpiryToCome) {
  const int Today = 16087;
  // Expiry day 16087+7 is 16094, and 16094 mod 1000 is 94, written "094" after the key digit. The
  // remaining six of the ten characters depend on the key and address.
  const std::string Tag = BATV_CreateTag(Key, '0', Today + 7, "alice@example.org");
  ASSERT_EQ(Tag.size(), 10u);
  EXPECT_EQ(Tag.substr(0, 4), "0094");  // key digit, expiry day mod 1000
  const std::string Path = "prvs=" + Tag + "=alice@example.org";
  std::string Email;
  EXPECT_TRUE(BATV_VerifyReturnPath(Key, Path, Jan17_2014, Email));
  EXPECT_EQ(Email, "<alice@example.org>");
  // The expiry day itself still counts as valid; the day after does not.
  EXPECT_TRUE(BATV_VerifyReturnPath(Key, Path, Jan17_2014 + 7, Email));
  EXPECT_FALSE(BATV_VerifyReturnPath(Key, Path, Jan17_2014 + 8, Email));  // expired
  EXPECT_EQ(Email, "");
  EXPECT_FALSE(BATV_VerifyReturnPath("other", Path, Jan17_2014, Email));
  EXPECT_FALSE(BATV_VerifyReturnPath(Key, "prvs=" + Tag + "=mallory@example.org", Jan17_2014, Email));
  // Nine-character tags are recognised by BATV_IsReturnPath, but the checked form refuses this
  // shortened one.
  EXPECT_FALSE(BATV_VerifyReturnPath(Key, "prvs=" + Tag.substr(0, 9) + "=alice@example.org", Jan17_2014, Email));
  // Ten characters long, but the key digit's place holds a letter.
  EXPECT_FALSE(BATV_VerifyReturnPath(Key, "prvs=x0941a2b3c=alice@example.org", Jan17_2014, Email));
}

}  // namespace
}  // namespace smtp_test
