// Hostile and real-world vCards through the contact import and back out:
// SQL metacharacters in every kind of value, odd card shapes, and photos
// that are not what they claim to be.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWVersitUnit.h"
#include "groupware/ImageTools.h"
#include "groupware/tests/GWAPIContacts_fixture.h"
#include "versit/VersitCard.h"

namespace {

using namespace contactstest;

class ContactReviewTest : public ContactsTest {
 protected:
  std::string Add(const std::string& Card, const std::string& Options = "", const std::string& ID = "") {
    return GWAPIUnit::AddvCard(FolderSession, Card, ID, Options);
  }
  std::string Item(const std::string& ID, const std::string& Column) {
    return Value("SELECT " + Column + " FROM ContactItem WHERE ITM_ID = '" + ID + "'");
  }
  std::string HomeRow(const std::string& ID, const std::string& Column) {
    return Value("SELECT " + Column + " FROM ContactLocation WHERE LCTITM_ID = '" + ID +
                 "' AND LctType = 'H' ORDER BY LCT_ID");
  }
  void ReadBack(VersitUnit::TvCard& Card, const std::string& ID, const std::string& Options = "") {
    const std::string Text = GWVersitUnit::GWTovCard(FolderSession, ID, Options);
    EXPECT_FALSE(Text.empty());
    Card.SetVersit(Text);
  }
};

// ---- SQL metacharacters, on both back ends ---------------------------------------------

class ContactReviewBackendTest : public ContactReviewTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool UseMariaDB() const override { return GetParam(); }
};

TEST_P(ContactReviewBackendTest, MetacharactersReachTheRowsIntactAndComeBack) {
  // Quotes, backslashes (an escape character on MariaDB), %, &, = and line
  // breaks in names, note, categories, X- values and the UID.
  const std::string FN = "O'Brien \\' OR '1'='1 %_&=x";
  const std::string Family = "O'Brien\\";
  const std::string Given = "Jo%&=";
  const std::string UID = "uid\\' OR 1=1 -- '";
  // The card text holds the values with vCard escaping (a backslash is "\\").
  const auto Esc = [](const std::string& V) {
    std::string R;
    for (char C : V) {
      if (C == '\\' || C == ';' || C == ',') R += '\\';
      R += C;
    }
    return R;
  };
  const std::string Card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + Esc(UID) + "\r\nFN:" + Esc(FN) + "\r\nN:" +
                           Esc(Family) + ";" + Esc(Given) + ";;;\r\n"
                           "NOTE:line one\\nline 'two' \\\\ end\r\n"
                           "CATEGORIES:Tag'one,\"q\",a\\,b,x'); DROP TABLE ContactItem;--\r\n"
                           "EMAIL;TYPE=INTERNET:o'brien\\\\@example.org\r\n"
                           "X-CUSTOM-FIELD:it's 100% & more\\\\\r\n"
                           "END:VCARD\r\n";
  const std::string ID = Add(Card, ";MATCHUID");
  ASSERT_EQ(ID.size(), 12u) << S->LastError;
  EXPECT_EQ(Count("ContactItem"), 1);
  EXPECT_EQ(Item(ID, "ItmClassifyAs"), FN);
  EXPECT_EQ(Item(ID, "ItmSurname"), Family);
  EXPECT_EQ(Item(ID, "ItmFirstName"), Given);
  EXPECT_EQ(Item(ID, "ItmUID"), UID);
  EXPECT_EQ(Item(ID, "ItmDescription"), "line one\r\nline 'two' \\ end");
  EXPECT_EQ(HomeRow(ID, "LctEmail1"), "o'brien\\@example.org");
  EXPECT_GE(Count("TagLinks", "TGLITM_ID = '" + ID + "'"), 3);

  // The same UID matches the stored contact instead of adding one.
  EXPECT_EQ(Add(Card, ";MATCHUID"), ID);
  EXPECT_EQ(Count("ContactItem"), 1);
  // Duplicate check by names with the same characters in them.
  EXPECT_EQ(Add(Card, ";VERIFY"), ID);
  EXPECT_EQ(Count("ContactItem"), 1);

  VersitUnit::TvCard Back;
  ReadBack(Back, ID);
  EXPECT_EQ(Back.FN, FN);
  EXPECT_EQ(Back.Name.FamilyName, Family);
  EXPECT_EQ(Back.Name.GivenName, Given);
  EXPECT_EQ(Back.UID, UID);
  EXPECT_EQ(Back.Note, "line one\r\nline 'two' \\ end");
  ASSERT_FALSE(Back.Email.empty());
  EXPECT_EQ(Back.Email.front().Email, "o'brien\\@example.org");
  const int X = Back.FindX("X-CUSTOM-FIELD");
  ASSERT_GE(X, 0);
  EXPECT_EQ(Back.X[X].Value, "it's 100% & more\\");
  VersitUnit::TvCard ByUID;
  ReadBack(ByUID, UID, ";MATCHUID");
  EXPECT_EQ(ByUID.FN, FN);
}

INSTANTIATE_TEST_SUITE_P(Backends, ContactReviewBackendTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "MariaDB" : "SQLite"; });

// ---- Real-world card shapes ------------------------------------------------------------

TEST_F(ContactReviewTest, RealWorldCardShapes) {
  struct Case {
    const char* Name;
    std::string Text;
    std::string FN;     // expected display name; "" when nothing may be stored
    std::string Email;  // expected first home e-mail address
  };
  const std::string Long(200000, 'x');
  const std::vector<Case> Cases = {
      {"grouped properties and several TYPE parameters",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Grouped\r\nN:Grouped;G;;;\r\n"
       "item1.EMAIL;type=INTERNET;type=pref:g@example.org\r\nitem1.X-ABLabel:_$!<Other>!$_\r\n"
       "item2.TEL;type=HOME;type=VOICE;type=pref:+1 555 0101\r\nEND:VCARD\r\n",
       "Grouped", "g@example.org"},
      {"empty values everywhere",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Empty\r\nN:;;;;\r\nEMAIL:\r\nTEL:\r\nADR:;;;;;;\r\nNOTE:\r\nORG:\r\n"
       "CATEGORIES:\r\nURL:\r\nBDAY:\r\nPHOTO:\r\nEND:VCARD\r\n",
       "Empty", ""},
      {"duplicate properties", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:First\r\nFN:Second\r\nEMAIL:d1@example.org\r\n"
                               "EMAIL:d1@example.org\r\nEND:VCARD\r\n",
       "", "d1@example.org"},
      {"missing END", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Unended\r\nEMAIL:u@example.org\r\n", "", ""},
      {"very long value", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Long\r\nNOTE:" + Long + "\r\nX-LONG:" + Long +
                              "\r\nEND:VCARD\r\n",
       "Long", ""},
      {"bare LF and lower case", "begin:vcard\nversion:3.0\nfn:Lower\nemail:l@example.org\nend:vcard\n", "Lower",
       "l@example.org"},
  };
  for (const Case& C : Cases) {
    const int Before = Count("ContactItem");
    const std::string ID = Add(C.Text);
    EXPECT_EQ(Count("ContactItem"), Before + (ID.empty() ? 0 : 1)) << C.Name;
    if (ID.empty()) continue;
    if (!C.FN.empty()) {
      EXPECT_EQ(Item(ID, "ItmClassifyAs"), C.FN) << C.Name;
    }
    if (!C.Email.empty()) {
      EXPECT_EQ(HomeRow(ID, "LctEmail1"), C.Email) << C.Name;
    }
    VersitUnit::TvCard Back;
  ReadBack(Back, ID);
    if (std::string(C.Name) == "very long value") {
      EXPECT_EQ(Back.Note, Long);
      const int X = Back.FindX("X-LONG");
      ASSERT_GE(X, 0);
      EXPECT_EQ(Back.X[X].Value, Long);
    }
  }
}

// ---- Photos that are not what they claim -----------------------------------------------

/// CRC-32 of a PNG chunk's type and data.
uint32_t ChunkCRC(const char* P, size_t N) {
  uint32_t C = 0xFFFFFFFFu;
  for (size_t I = 0; I < N; ++I) {
    C ^= static_cast<unsigned char>(P[I]);
    for (int K = 0; K < 8; ++K) C = (C >> 1) ^ (0xEDB88320u & (0u - (C & 1u)));
  }
  return ~C;
}

/// PNG data whose header claims Width x Height, padded with junk to Size.
std::string PNGClaiming(uint32_t Width, uint32_t Height, size_t Size) {
  std::string P = MakePNG(16, 16);
  auto Put32 = [&](size_t At, uint32_t V) {
    for (int K = 0; K < 4; ++K) P[At + K] = static_cast<char>((V >> (24 - 8 * K)) & 0xFF);
  };
  Put32(16, Width);
  Put32(20, Height);
  Put32(29, ChunkCRC(P.data() + 12, 17));
  // Junk after the end keeps the data above the reduction limit.
  while (P.size() < Size) P.push_back(static_cast<char>(P.size() * 7));
  return P;
}

/// JPEG data whose frame header claims Width x Height.
std::string JPEGClaiming(std::string J, uint16_t Width, uint16_t Height) {
  for (size_t I = 2; I + 9 < J.size(); ++I)
    if (static_cast<unsigned char>(J[I]) == 0xFF && (static_cast<unsigned char>(J[I + 1]) & 0xF0) == 0xC0 &&
        static_cast<unsigned char>(J[I + 1]) != 0xC4) {
      J[I + 5] = static_cast<char>(Height >> 8);
      J[I + 6] = static_cast<char>(Height & 0xFF);
      J[I + 7] = static_cast<char>(Width >> 8);
      J[I + 8] = static_cast<char>(Width & 0xFF);
      break;
    }
  return J;
}

TEST_F(ContactReviewTest, HostilePhotosNeverCrashAndAreKeptOrRefused) {
  const std::string Noise = MakeJPEG(600, 600, true);
  ASSERT_GT(Noise.size(), 131072u);
  struct Case {
    const char* Name;
    std::string Line;
    std::string Stored;  // exact bytes expected in the photo file; "" when any outcome is fine
  };
  const std::string Truncated = Noise.substr(0, Noise.size() * 2 / 3);
  const std::string Bomb = JPEGClaiming(Noise, 60000, 60000);
  const std::string PngBomb = PNGClaiming(60000, 60000, 200000);
  const std::vector<Case> Cases = {
      {"photo as URI", "PHOTO;VALUE=uri:https://example.org/photo.jpg\r\n", ""},
      {"garbage Base64", "PHOTO;ENCODING=b;TYPE=JPEG:!!!not*base64@@@====\r\n", ""},
      {"truncated JPEG", "PHOTO;ENCODING=b;TYPE=JPEG:" + Base64::Base64Encode(Truncated) + "\r\n", ""},
      // Absurd sizes are refused by the decoder: the bytes stay as sent.
      {"JPEG claiming 60000x60000", "PHOTO;ENCODING=b;TYPE=JPEG:" + Base64::Base64Encode(Bomb) + "\r\n", Bomb},
      {"PNG claiming 60000x60000", "PHOTO;ENCODING=b;TYPE=PNG:" + Base64::Base64Encode(PngBomb) + "\r\n", PngBomb},
      {"PNG bytes labelled JPEG", "PHOTO;ENCODING=b;TYPE=JPEG:" + Base64::Base64Encode(PngBomb) + "\r\n", PngBomb},
  };
  for (const Case& C : Cases) {
    const std::string ID = Add("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Photo\r\n" + C.Line + "END:VCARD\r\n");
    ASSERT_EQ(ID.size(), 12u) << C.Name;
    const std::string File = ItemDir(ID) + "ContactPicture.jpg";
    if (!C.Stored.empty()) {
      std::string Data;
      ASSERT_TRUE(fs::exists(File)) << C.Name;
      std::FILE* F = std::fopen(File.c_str(), "rb");
      ASSERT_NE(F, nullptr);
      char Buf[65536];
      for (size_t N; (N = std::fread(Buf, 1, sizeof Buf, F)) > 0;) Data.append(Buf, N);
      std::fclose(F);
      EXPECT_EQ(Data, C.Stored) << C.Name;
    }
    // Written out again: whatever the photo is, the card is produced.
    VersitUnit::TvCard Back;
  ReadBack(Back, ID);
    EXPECT_EQ(Back.FN, "Photo") << C.Name;
    if (!C.Stored.empty()) {
      EXPECT_EQ(Back.Photo.Data, C.Stored) << C.Name;
    }
  }
}

}  // namespace

namespace {

TEST(ImageToolsReview, ContentTypeNeverLeadsTheTemporaryFileElsewhere) {
  namespace fs = std::filesystem;
  const fs::path Root = fs::temp_directory_path() / ("imgreview-" + std::to_string(::getpid()));
  fs::remove_all(Root);
  fs::create_directories(Root / "tmp" / "t.");
  const fs::path Victim = Root / "victim";
  {
    std::FILE* F = std::fopen(Victim.c_str(), "wb");
    ASSERT_NE(F, nullptr);
    std::fputs("keep me", F);
    std::fclose(F);
  }
  // Type "image//../../victim" would make the temporary source file
  // <temp>t./../../victim, which is the victim itself.
  std::string Data = contactstest::MakeJPEG(40, 20, false);
  std::string Type = "image//../../victim";
  EXPECT_TRUE(ImageTools::OptimizeImageDataToJPEGData(Data, Type, 300, 300, (Root / "tmp" / "t").string()));
  EXPECT_EQ(Type, "image/jpeg");
  ASSERT_TRUE(fs::exists(Victim));
  EXPECT_EQ(fs::file_size(Victim), 7u);
  std::error_code EC;
  fs::remove_all(Root, EC);
}

}  // namespace
