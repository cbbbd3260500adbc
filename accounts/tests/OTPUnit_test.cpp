// One-time passwords: the MD5 vectors of RFC 2289, both response forms, the
// checksum, and the check inside an authentication.
#include "accounts/OTPUnit.h"
#include "accounts/tests/AccountTestFixture.h"

namespace accounts_test {
namespace {

using namespace OTPUnit;

std::string Hex(std::string_view Bytes) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string R;
  for (unsigned char C : Bytes) {
    R += Digits[C >> 4];
    R += Digits[C & 15];
  }
  return R;
}

std::string Lower(std::string S) {
  for (char& C : S) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

struct TVector {
  const char* Pass;
  const char* Seed;
  int32_t Count;
  const char* Hex;
  const char* Words;
};
// RFC 2289, appendix C, MD5.
const TVector Vectors[] = {
    {"This is a test.", "TeSt", 0, "9E876134D90499DD", "INCH SEA ANNE LONG AHEM TOUR"},
    {"This is a test.", "TeSt", 1, "7965E05436F5029F", "EASE OIL FUM CURE AWRY AVIS"},
    {"This is a test.", "TeSt", 99, "50FE1962C4965880", "BAIL TUFT BITS GANG CHEF THY"},
    {"AbCdEfGhIjK", "alpha1", 0, "87066DD9644BF206", "FULL PEW DOWN ONCE MORT ARC"},
    {"AbCdEfGhIjK", "alpha1", 1, "7CD34C1040ADD14B", "FACT HOOF AT FIST SITE KENT"},
    {"AbCdEfGhIjK", "alpha1", 99, "5AA37A81F212146C", "BODE HOP JAKE STOW JUT RAP"},
    {"OTP's are good", "correct", 0, "F205753943DE4CF9", "ULAN NEW ARMY FUSE SUIT EYED"},
    {"OTP's are good", "correct", 1, "DDCDAC956F234937", "SKIM CULT LOB SLAM POE HOWL"},
    {"OTP's are good", "correct", 99, "B203E28FA525BE47", "LONG IVY JULY AJAR BOND LEE"},
};

TEST(OTPTest, RFCVectorsInBothFormsAndAnySeedCase) {
  for (const TVector& V : Vectors) {
    SCOPED_TRACE(std::string(V.Pass) + " / " + V.Seed + " / " + std::to_string(V.Count));
    EXPECT_EQ(Hex(OTPMD5String(V.Pass, V.Seed, V.Count)), V.Hex);
    bool Parity = false;
    std::string Decoded;
    OTP6WordToString(V.Words, Parity, Decoded);
    EXPECT_TRUE(Parity);
    EXPECT_EQ(Hex(Decoded), V.Hex);
    for (const std::string& Seed : {std::string(V.Seed), Lower(V.Seed), rtl::UpperCase(V.Seed)}) {
      EXPECT_TRUE(ValidateOTPPassword(V.Hex, V.Pass, Seed, V.Count));
      EXPECT_TRUE(ValidateOTPPassword(Lower(V.Hex), V.Pass, Seed, V.Count));
      EXPECT_TRUE(ValidateOTPPassword(V.Words, V.Pass, Seed, V.Count));
      EXPECT_TRUE(ValidateOTPPassword(Lower(V.Words), V.Pass, Seed, V.Count));  // words in any case
    }
    // Another count, another pass phrase, another seed: refused.
    EXPECT_FALSE(ValidateOTPPassword(V.Hex, V.Pass, V.Seed, V.Count + 1));
    EXPECT_FALSE(ValidateOTPPassword(V.Words, std::string(V.Pass) + "x", V.Seed, V.Count));
    EXPECT_FALSE(ValidateOTPPassword(V.Words, V.Pass, std::string(V.Seed) + "x", V.Count));
  }
}

TEST(OTPTest, ChecksumAndMalformedResponses) {
  // The last word of a response carries the checksum in its two lowest
  // bits: flipping one keeps the value and breaks the checksum.
  const TVector& V = Vectors[0];
  int32_t Last = -1;
  for (int32_t i = 0; i < OTPDictionarySize; ++i)
    if (OTPDictionary[i] == "TOUR") Last = i;
  ASSERT_GE(Last, 0);
  const std::string Tampered = "INCH SEA ANNE LONG AHEM " + std::string(OTPDictionary[Last ^ 1]);
  bool Parity = true;
  std::string Decoded;
  OTP6WordToString(Tampered, Parity, Decoded);
  EXPECT_FALSE(Parity);
  EXPECT_EQ(Hex(Decoded), V.Hex);
  EXPECT_FALSE(ValidateOTPPassword(Tampered, V.Pass, V.Seed, V.Count));

  // 16 characters that are not all hexadecimal digits are read as words.
  EXPECT_FALSE(ValidateOTPPassword("9E876134D90499DG", V.Pass, V.Seed, V.Count));
  OTP6WordToString("9E876134D90499DG", Parity, Decoded);
  EXPECT_EQ(Hex(Decoded), "0000000000000000");
  // Five words, unknown words, empty text, an odd length of hexadecimal.
  for (const char* Bad : {"INCH SEA ANNE LONG AHEM", "INCH SEA ANNE LONG AHEM TOURS", "", "9E876134D90499D",
                          "9E876134D90499DD0", "INCH  SEA ANNE LONG AHEM TOUR"})
    EXPECT_FALSE(ValidateOTPPassword(Bad, V.Pass, V.Seed, V.Count)) << Bad;

  EXPECT_EQ(OTPStringChecksum(std::string(8, '\0')), 0);
  EXPECT_EQ(OTPStringChecksum(std::string(8, '\xFF')), (32 * 3) % 4);
  EXPECT_EQ(OTPStringChecksum("\x01"), 1);  // missing bytes count as zero

  // Sequence number 0 hashes once; a negative one not at all.
  EXPECT_EQ(OTPMD5String("pass", "SEED", -1), "seedpass");
  EXPECT_EQ(OTPMD5String("p", "S", -1), "sp");
  EXPECT_NE(OTPMD5String("pass", "seed", 0), OTPMD5String("pass", "seed", 1));
}

TEST(OTPTest, SequenceNumberText) {
  const TVector& V = Vectors[2];
  EXPECT_TRUE(ValidateOTPPassword(V.Hex, V.Pass, V.Seed, std::string_view("99")));
  for (const char* Bad : {"", "-1", "+99", "99 ", "abc", "1000000", "99999999999999999999"})
    EXPECT_FALSE(ValidateOTPPassword(V.Hex, V.Pass, V.Seed, std::string_view(Bad))) << Bad;
}

class OTPLoginTest : public AccountTest {};

TEST_F(OTPLoginTest, OneTimePasswordOfTheStoredPassword) {
  Save("example.com", MakeUser("joe", "This is a test."));
  auto Auth = [](std::string_view Response, std::string_view Challenge) {
    TUserSetting U{};
    std::string D;
    return AccountUnit::AuthenticateUser(AccountUnit::gmOTP, "joe@example.com", Response, Challenge, U, D, {}, true);
  };
  EXPECT_TRUE(Auth("INCH SEA ANNE LONG AHEM TOUR", "TeSt 0"));
  EXPECT_TRUE(Auth("50FE1962C4965880", "test 99"));
  EXPECT_FALSE(Auth("50FE1962C4965880", "test 98"));
  EXPECT_FALSE(Auth("50FE1962C4965880", "test"));  // no sequence number
  EXPECT_FALSE(Auth("", "TeSt 0"));
  // The login line never holds the response.
  for (const auto& L : LogLines(Root, "auth")) EXPECT_EQ(L.find("INCH SEA"), std::string::npos) << L;
}

}  // namespace
}  // namespace accounts_test
