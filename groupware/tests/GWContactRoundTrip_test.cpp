// Every card of the export samples in data/roundtrip goes into the store
// through AddvCard and comes back through GetvCard (as vCard 4.0 and as
// 3.0), on SQLite and on the MySQL store. Each value that went in must come
// out again; what is equivalent is compared as equal: folding, the letter
// case of property and parameter names, the order of parameters and
// properties, the character set and transfer encoding of a value, the
// version, a default type (VOICE of a phone, INTERNET of an e-mail
// address), VALUE=URL of 2.1 for VALUE=uri, dates in basic or extended
// form, a picture as base64 or as a data: URI, and the type an older
// version gives an untyped web page by its position, and the form another version gives a property: an extension
// property of the same name (X-ANNIVERSARY in 3.0, X-MAILER in 4.0), the
// LABEL parameter of an address for a LABEL line in 4.0, a date without a
// year in the year 1604, GEO as a geo: URI or as two numbers. The
// properties the store writes itself (REV, PRODID, X-SERVER-UID) are not
// compared. A SIF or ActiveSync client that sends the contact back
// unchanged leaves it as it was. Every card written must be valid vCard of its version: read
// by the strict grammar checker of the tests and by python3-vobject.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnit.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/tests/GWAPIContacts_fixture.h"
#include "testsupport/TextLines.h"
#include "testsupport/VCardGrammar.h"
#include "versit/VersitCard.h"
#include "versit/VersitTypes.h"

namespace {

using namespace contactstest;
using namespace VersitTypes;
using AnsiString = std::string;

std::string ReadFile(const std::filesystem::path& P) {
  std::ifstream In(P, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

std::string Upper(std::string S) {
  for (char& C : S)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 32);
  return S;
}

/// The cards of a text, split at BEGIN lines in any letter case.
std::vector<std::string> SplitCards(const std::string& Text) {
  std::vector<std::string> Cards;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = Upper(Text.substr(Pos, End - Pos));
    if (Line.rfind("BEGIN:VCARD", 0) == 0) Cards.emplace_back();
    if (!Cards.empty()) Cards.back() += Text.substr(Pos, End + 1 - Pos);
    Pos = End + 1;
  }
  return Cards;
}

/// A media type as compared: a type word (JPEG, PNG, OGG, PGP) stands for
/// the media type it names.
std::string MediaType(const std::string& Property, const std::string& T) {
  const std::string M = VersitUnit::VCardMediaType(Property, T);
  return Upper(M.empty() ? T : M);
}

/// A property name as compared: the extension property another version
/// writes for a property it lacks counts as that property.
std::string ComparedName(std::string Name) {
  if (Name.size() > 2 && Name.compare(0, 2, "X-") == 0) {
    const std::string Rest = Name.substr(2);
    if (testsupport::vcardgrammar::Properties30().count(Rest) ||
        testsupport::vcardgrammar::Properties40().count(Rest) || Rest == "OFFICE")
      return Rest;
  }
  return Name;
}

/// A parameter value of vCard 4.0 with its caret escapes undone.
std::string CaretDecoded(const std::string& V) {
  std::string R;
  for (size_t I = 0; I < V.size(); ++I) {
    if (V[I] == '^' && I + 1 < V.size() && (V[I + 1] == 'n' || V[I + 1] == '^' || V[I + 1] == '\'')) {
      R += V[I + 1] == 'n' ? "\r\n" : V[I + 1] == '^' ? "^" : "\"";
      ++I;
    } else {
      R += V[I];
    }
  }
  return R;
}

/// One property in comparable form.
struct TProperty {
  std::string Name, Group, Value;
  std::set<std::string> Types, Params;
  std::string Text;  // as read, for the report
  bool operator<(const TProperty& O) const {
    return std::tie(Name, Group, Value, Types, Params) < std::tie(O.Name, O.Group, O.Value, O.Types, O.Params);
  }
  bool Same(const TProperty& O, bool UntypedOK) const {
    if (Name != O.Name || Group != O.Group || Value != O.Value || Params != O.Params) return false;
    return Types == O.Types || (UntypedOK && Types.empty());
  }
};

/// The properties of a card text, normalised.
std::vector<TProperty> ReadProperties(const std::string& Text, std::string& Version) {
  TVersitParser P;
  P.SetVersit(Text, false, true);
  Version = rtl::Trim(P.Data.Version);
  std::vector<TProperty> R;
  for (const TVersitItem& Item : P.Data.Items) {
    TProperty Prop;
    const size_t Dot = Item.Name.find('.');
    Prop.Group = Dot == std::string::npos ? "" : Upper(Item.Name.substr(0, Dot));
    Prop.Name = ComparedName(Upper(VNameWithoutGroup(Item.Name)));
    if (Prop.Name == "REV" || Prop.Name == "PRODID" || Prop.Name == "X-SERVER-UID" || Item.Value.empty()) continue;
    Prop.Text = Item.Name + ":" + Item.Value.substr(0, 80);
    const bool Binary = Prop.Name == "PHOTO" || Prop.Name == "LOGO" || Prop.Name == "SOUND" ||
                        (Prop.Name == "KEY" && (Item.Encoding == veBase64 || Upper(Item.Value.substr(0, 5)) == "DATA:"));
    std::string Media;
    TProperty Label;  // an address's LABEL parameter (vCard 4.0) as the LABEL line it stands for
    for (const TVersitAttribute& A : Item.Attributes) {
      const std::string N = Upper(A.Name);
      if (N == "CHARSET" || N == "ENCODING" || N == "X-APPLE-OMIT-YEAR") continue;
      if (N == "LABEL" && Prop.Name == "ADR") {
        Label.Name = "LABEL";
        Label.Group = Prop.Group;
        Label.Value = CaretDecoded(A.Value);
        continue;
      }
      if (N == "MEDIATYPE" && Binary) {
        Media = MediaType(Prop.Name, A.Value);
        continue;
      }
      if (N == "VALUE" && Upper(A.Value) == "BINARY") continue;
      if (Binary && (N == "TYPE" || N == "MEDIATYPE")) {
        Media = MediaType(Prop.Name, A.Value.empty() ? N : A.Value);
        continue;
      }
      if (A.Value.empty() && Binary) {
        Media = MediaType(Prop.Name, N);  // PHOTO;JPEG of 2.1
        continue;
      }
      if (N == "TYPE" || A.Value.empty()) {
        std::stringstream S(A.Value.empty() ? N : A.Value);
        for (std::string W; std::getline(S, W, ',');) {
          W = Upper(rtl::Trim(W));
          if (W.empty() || W == "QUOTED-PRINTABLE" || W == "BASE64" || W == "8BIT") continue;
          if ((Prop.Name == "TEL" && W == "VOICE") || (Prop.Name == "EMAIL" && W == "INTERNET")) continue;
          // Below 4.0 the word of a web address of neither kind: untyped.
          if (Prop.Name == "URL" && W == "X-OTHER") continue;
          Prop.Types.insert(W);
        }
        continue;
      }
      // (VALUE=URL of 2.1 is VALUE=uri of 3.0 and 4.0; value names are
      // compared without regard to case.)
      if (N == "VALUE") {
        const std::string V = Upper(A.Value);
        Prop.Params.insert("VALUE=" + (V == "URL" ? std::string("URI") : V));
        continue;
      }
      Prop.Params.insert(N + "=" + A.Value);
    }
    if (Binary) {
      std::string Bytes = Item.Value;
      if (Item.Encoding != veBase64) {
        if (Upper(Item.Value.substr(0, 5)) == "DATA:") {
          const size_t Comma = Item.Value.find(',');
          const std::string Head = Item.Value.substr(5, Comma - 5);
          Media = MediaType(Prop.Name, Head.substr(0, Head.find(';')));
          Bytes = Base64::Base64Decode(Item.Value.substr(Comma + 1));
        } else if (Item.Attributes.empty() || Media.empty()) {
          Bytes = Item.Value;  // a reference
        }
      }
      Prop.Value = Media + "|" + Base64::Base64Encode(Bytes);
    } else {
      // Components decoded, trailing empty ones dropped.
      std::vector<std::string> C;
      const int Count = Item.Encoding == veBase64 ? 1 : VersitTypes::VersitComponentCount(Item.PlainText());
      for (int I = 0; I < Count; ++I)
        C.push_back(Item.Encoding == veBase64 ? Item.Value : VersitGetListItem(Item.PlainText(), I, &Item));
      while (C.size() > 1 && C.back().empty()) C.pop_back();
      for (size_t I = 0; I < C.size(); ++I) {
        std::string V = C[I];
        std::string Out;
        for (size_t K = 0; K < V.size(); ++K)
          if (!(V[K] == '\r' && K + 1 < V.size() && V[K + 1] == '\n')) Out += V[K];
        if ((Prop.Name == "BDAY" || Prop.Name == "ANNIVERSARY") && !Out.empty() && Out[0] >= '0' && Out[0] <= '9') {
          Out.erase(std::remove_if(Out.begin(), Out.end(), [](char Ch) { return Ch == '-' || Ch == ':'; }),
                    Out.end());
          if (Out.size() == 8 && Out.compare(0, 4, "1604") == 0) Out = "--" + Out.substr(4);  // no year
        }
        if ((Prop.Name == "BDAY" || Prop.Name == "ANNIVERSARY") && Out.compare(0, 2, "--") == 0)
          Out.erase(std::remove(Out.begin() + 2, Out.end(), '-'), Out.end());
        if (Prop.Name == "TZ") Out.erase(std::remove(Out.begin(), Out.end(), ':'), Out.end());
        Prop.Value += (I ? ";" : "") + Out;
      }
      if (Prop.Name == "GEO") {
        // geo:lat,lon (4.0) and lat;lon (3.0) name the same place.
        std::string G = Prop.Value;
        if (Upper(G.substr(0, 4)) == "GEO:") G = G.substr(4);
        std::replace(G.begin(), G.end(), ';', ',');
        Prop.Value = G;
      }
    }
    if (!Label.Name.empty()) {
      Label.Types = Prop.Types;
      Label.Text = "ADR;LABEL=" + Label.Value.substr(0, 60);
      std::string V;
      for (size_t K = 0; K < Label.Value.size(); ++K)
        if (!(Label.Value[K] == '\r' && K + 1 < Label.Value.size() && Label.Value[K + 1] == '\n')) V += Label.Value[K];
      Label.Value = V;
      R.push_back(std::move(Label));
    }
    R.push_back(std::move(Prop));
  }
  return R;
}

/// Every property of In that Out lacks or holds changed, one line each.
std::vector<std::string> LostOrChanged(const std::string& In, const std::string& Out) {
  std::string InVersion, OutVersion;
  const std::vector<TProperty> Given = ReadProperties(In, InVersion);
  std::vector<TProperty> Back = ReadProperties(Out, OutVersion);
  const bool OldURLs = InVersion < "4.0";
  std::vector<std::string> Faults;
  for (const TProperty& G : Given) {
    auto Hit = std::find_if(Back.begin(), Back.end(),
                            [&](const TProperty& B) { return G.Same(B, OldURLs && G.Name == "URL"); });
    if (Hit != Back.end()) {
      Back.erase(Hit);
      continue;
    }
    std::string Near;
    for (const TProperty& B : Back)
      if (B.Name == G.Name) Near += "\n      out: " + B.Text;
    Faults.push_back(G.Text + Near);
  }
  return Faults;
}

bool ValidUTF8(const std::string& S) {
  size_t I = 0;
  while (I < S.size()) {
    const unsigned char C = static_cast<unsigned char>(S[I]);
    const int N = C < 0x80 ? 0 : (C >> 5) == 6 ? 1 : (C >> 4) == 14 ? 2 : (C >> 3) == 30 ? 3 : -1;
    if (N < 0 || I + N >= S.size() + (N == 0 ? 1 : 0)) return false;
    for (int K = 1; K <= N; ++K)
      if ((static_cast<unsigned char>(S[I + K]) & 0xC0) != 0x80) return false;
    I += N + 1;
  }
  return true;
}

class ContactRoundTripTest : public ContactsTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool UseMariaDB() const override { return GetParam(); }
};

/// The faults python3-vobject finds in the card files of Dir, one line
/// each; empty when it reads them all.
std::string VObjectFaults(const std::filesystem::path& Dir) {
  const std::string Python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string Cmd = Python + " '" + std::string(ZANDREL_SOURCE_ROOT) + "/groupware/tests/vobject_read.py' '" +
                          Dir.string() + "'/*.vcf 2>&1";
  std::string Output;
  if (FILE* P = ::popen(Cmd.c_str(), "r")) {
    char Buffer[4096];
    while (size_t N = std::fread(Buffer, 1, sizeof Buffer, P)) Output.append(Buffer, N);
    if (::pclose(P) != 0 && Output.empty()) Output = "the reader did not run";
  } else {
    Output = "the reader did not start";
  }
  return Output;
}

/// The lines of a card the store wrote, folds joined (a kept line may be
/// written unfolded where the field's is folded), sorted, without those of
/// the store's own time stamps and id.
std::vector<std::string> CardLines(const std::string& Card) {
  std::vector<std::string> Lines;
  for (std::string& L : testsupport::CRLFLines(Card)) {
    if (!L.empty() && (L[0] == ' ' || L[0] == '\t') && !Lines.empty())
      Lines.back() += L.substr(1);
    else
      Lines.push_back(std::move(L));
  }
  std::erase_if(Lines, [](const std::string& L) {
    return L.rfind("REV:", 0) == 0 || L.rfind("CREATED:", 0) == 0 || L.rfind("X-DTSTAMP:", 0) == 0 ||
           L.rfind("X-SERVER-UID:", 0) == 0;
  });
  std::sort(Lines.begin(), Lines.end());
  return Lines;
}

TEST_P(ContactRoundTripTest, EveryValueOfRealExportsComesBack) {
  StructureUnit::MailServer.GroupwareEnforceUTF8Versit = 1;
  std::vector<std::filesystem::path> Files;
  for (const auto& E : std::filesystem::directory_iterator(std::string(TEST_DATA_DIR) + "/roundtrip"))
    Files.push_back(E.path());
  std::sort(Files.begin(), Files.end());
  ASSERT_FALSE(Files.empty());
  // Every card written, for the second reader.
  const std::filesystem::path Written = Root / "written";
  std::filesystem::create_directories(Written);
  int WrittenCount = 0;
  for (const auto& F : Files) {
    const std::string Text = ReadFile(F);
    const std::vector<std::string> Cards = SplitCards(Text);
    // The whole export in one call stores every card of it.
    const int Before = Count("ContactItem");
    EXPECT_FALSE(GWAPIUnit::AddvCard(FolderSession, Text, "", "").empty()) << F.filename();
    EXPECT_EQ(Count("ContactItem"), Before + static_cast<int>(Cards.size())) << F.filename();
    for (size_t N = 0; N < Cards.size(); ++N) {
      const std::string ID = GWAPIUnit::AddvCard(FolderSession, Cards[N], "", "");
      ASSERT_FALSE(ID.empty()) << F.filename() << " card " << N + 1;
      for (const char* Options : {"", ";VERSION=3.0"}) {
        const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, Options);
        const std::string Where = F.filename().string() + " card " + std::to_string(N + 1) + " written with \"" +
                                  Options + "\"";
        EXPECT_TRUE(ValidUTF8(Out)) << Where;
        std::string Grammar;
        for (const std::string& Fault : testsupport::VCardGrammarFaults(Out)) Grammar += "\n    " + Fault;
        EXPECT_TRUE(Grammar.empty()) << Where << " is not valid vCard:" << Grammar << "\n  written:\n" << Out;
        std::ofstream(Written / (F.stem().string() + "-" + std::to_string(N + 1) + (*Options ? "-30" : "-40") +
                                 ".vcf"),
                      std::ios::binary)
            << Out;
        ++WrittenCount;
        std::string Report;
        for (const std::string& Fault : LostOrChanged(Cards[N], Out)) Report += "\n    lost or changed: " + Fault;
        EXPECT_TRUE(Report.empty()) << Where << Report << "\n  written:\n" << Out;
      }
      // A SIF or ActiveSync client that sends back what it was given
      // leaves the contact as it was, what its form does not carry too.
      for (const char* Form : {"sif", "eas"}) {
        const std::string Before = GWAPIUnit::GetvCard(FolderSession, ID, "");
        const std::string XML = GWAPIUnit::GetvCard(FolderSession, ID, Form);
        ASSERT_FALSE(XML.empty()) << F.filename() << " card " << N + 1 << " " << Form;
        ASSERT_EQ(GWAPIUnit::AddvCard(FolderSession, XML, ID, Form), ID) << F.filename() << " card " << N + 1;
        const std::string After = GWAPIUnit::GetvCard(FolderSession, ID, "");
        EXPECT_EQ(CardLines(After), CardLines(Before)) << F.filename() << " card " << N + 1 << " after a " << Form
                                                       << " round trip:\n" << After << "\nbefore:\n" << Before;
      }
    }
  }
  // The second reader (python3-vobject, installed by scripts/install-deps.sh).
  ASSERT_GT(WrittenCount, 0);
  EXPECT_EQ(VObjectFaults(Written), "");
}

INSTANTIATE_TEST_SUITE_P(Backends, ContactRoundTripTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "MariaDB" : "SQLite"; });

}  // namespace

namespace {

using namespace contactstest;

class ContactColumnsTest : public ContactsTest {
 protected:
  std::string Store(const std::string& File) {
    return GWAPIUnit::AddvCard(FolderSession, ReadFile(std::string(TEST_DATA_DIR) + "/roundtrip/" + File), "", "");
  }
  std::string Home(const std::string& ID, const std::string& Column) {
    return Value("SELECT " + Column + " FROM ContactLocation WHERE LCTITM_ID = '" + ID +
                 "' AND LctType = 'H' AND LctStreet <> '' ORDER BY LCT_ID");
  }
  std::string Row(const std::string& ID, const std::string& Type, const std::string& Column) {
    return Value("SELECT " + Column + " FROM ContactLocation WHERE LCTITM_ID = '" + ID + "' AND LctType = '" +
                 Type + "' AND " + Column + " <> '' ORDER BY LCT_ID");
  }
  std::string Item(const std::string& ID, const std::string& Column) {
    return Value("SELECT " + Column + " FROM ContactItem WHERE ITM_ID = '" + ID + "'");
  }
};

TEST_F(ContactColumnsTest, ExportWordsReachTheirColumns) {
  // Address-book phone words: each one that names a phone kind has its
  // column; the first of a kind wins it, the rest are kept as the card's own.
  const std::string RC = Store("roundcube_stored_30.vcf");
  ASSERT_FALSE(RC.empty());
  const std::vector<std::pair<const char*, const char*>> Phones = {
      {"LctPhnHome2", "+1 555 0201"},   {"LctPhnCompany", "+1 555 0203"},  {"LctPhnWork2", "+1 555 0204"},
      {"LctPhnFaxHome", "+1 555 0205"}, {"LctPhnFaxWork", "+1 555 0206"},  {"LctPhnPrimary", "+1 555 0207"},
      {"LctPhnOther", "+1 555 0208"},   {"LctPhnCar", "+1 555 0209"},      {"LctPhnPager", "+1 555 0210"},
      {"LctPhnAssistant", "+1 555 0211"}, {"LctPhnMobile", "+1 555 0213"}};
  for (const auto& [Column, Number] : Phones) EXPECT_EQ(Home(RC, Column), Number) << Column;
  // A typed web page of a 3.0 card goes to the row of its kind.
  EXPECT_EQ(Row(RC, "B", "LctWebPage"), "http://work.cube.example");

  // E-mail addresses as written; GENDER and the card's UID in their columns.
  const std::string TB = Store("thunderbird_40.vcf");
  EXPECT_EQ(Row(TB, "H", "LctEmail1"), "Tom@Example.org");
  EXPECT_EQ(Item(TB, "ItmUID"), "6a1f0e5c-0f3e-4ef2-9a3b-8e8f1c2d3b4a");
  const std::string Simon = Store("rfc6350_simon.vcf");
  EXPECT_EQ(Item(Simon, "ItmGender"), "1");
  EXPECT_EQ(Item(Store("v40_altid_photos.vcf"), "ItmGender"), "2");
  // The card's UID comes back, the row id beside it.
  const std::string Out = GWAPIUnit::GetvCard(FolderSession, TB, "");
  EXPECT_NE(Out.find("UID:6a1f0e5c-0f3e-4ef2-9a3b-8e8f1c2d3b4a"), std::string::npos) << Out;
  EXPECT_NE(Out.find("X-SERVER-UID:" + TB), std::string::npos) << Out;
}

TEST_F(ContactColumnsTest, AKeptShadowGivesWayToAChangedColumn) {
  // The Apple phone with its item group comes back grouped; once the number
  // was changed in its column, the stored form is stale and the new number
  // is written from the column.
  const std::string ID = Store("iphone_30.vcf");
  ASSERT_FALSE(ID.empty());
  std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, ";VERSION=3.0");
  EXPECT_NE(Out.find("ITEM2.TEL:+1 (408) 555-0104"), std::string::npos) << Out;
  EXPECT_NE(Out.find("PHOTO;TYPE=PNG"), std::string::npos) << Out;  // the type word of 3.0
  const std::string Column = Value("SELECT LCT_ID FROM ContactLocation WHERE LCTITM_ID = '" + ID +
                                   "' AND LctPhnOther = '+1 (408) 555-0104'");
  ASSERT_FALSE(Column.empty());
  CalendarDB::DBDoQuery("UPDATE ContactLocation SET LctPhnOther = '+1 408 555 0199' WHERE LCT_ID = '" + Column + "'");
  Out = GWAPIUnit::GetvCard(FolderSession, ID, ";VERSION=3.0");
  EXPECT_EQ(Out.find("555-0104"), std::string::npos) << Out;
  EXPECT_NE(Out.find("TEL:+1 408 555 0199"), std::string::npos) << Out;
}

TEST_F(ContactColumnsTest, ListsOfNicknamesAndCategoriesComeBackAsTheyCame) {
  // The column holds the nicknames as one text; the list comes back as it
  // came while the column holds that text, and a changed column is written
  // as it stands.
  const std::string ID = GWAPIUnit::AddvCard(
      FolderSession, "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Robert Lee\r\nNICKNAME:Bob,Bobby\\, Jr.\r\nEND:VCARD\r\n", "", "");
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(Item(ID, "ItmNickName"), "Bob,Bobby, Jr.");
  for (const char* Options : {"", ";VERSION=3.0"}) {
    const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, Options);
    EXPECT_EQ(testsupport::CRLFLinesStartingWith(Out, "NICKNAME"), std::vector<std::string>{"NICKNAME:Bob,Bobby\\, Jr."})
        << Options << Out;
  }
  // Before vCard 3.0 a ',' is text: one nickname.
  const std::string Old = GWAPIUnit::AddvCard(
      FolderSession, "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lee;Bob\r\nNICKNAME:Bob, Jr.\r\nEND:VCARD\r\n", "", "");
  ASSERT_FALSE(Old.empty());
  EXPECT_EQ(testsupport::CRLFLinesStartingWith(GWAPIUnit::GetvCard(FolderSession, Old, ""), "NICKNAME"),
            std::vector<std::string>{"NICKNAME:Bob\\, Jr."});
  CalendarDB::DBDoQuery("UPDATE ContactItem SET ItmNickName = 'Rob' WHERE ITM_ID = '" + ID + "'");
  EXPECT_EQ(testsupport::CRLFLinesStartingWith(GWAPIUnit::GetvCard(FolderSession, ID, ""), "NICKNAME"),
            std::vector<std::string>{"NICKNAME:Rob"});
  // The other way round for categories, which the column parts by ',': a
  // category holding a ',' stays one.
  const std::string Cat = GWAPIUnit::AddvCard(
      FolderSession, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nCATEGORIES:Sales\\, North,Friends\r\nEND:VCARD\r\n", "", "");
  ASSERT_FALSE(Cat.empty());
  EXPECT_EQ(testsupport::CRLFLinesStartingWith(GWAPIUnit::GetvCard(FolderSession, Cat, ""), "CATEGORIES"),
            std::vector<std::string>{"CATEGORIES:Sales\\, North,Friends"});
}

TEST_F(ContactColumnsTest, AddressesOfOnePlaceKeepTheirOwnTypes) {
  // A work address and a parcel address of the same place: the parcel one
  // is kept as it came (its post office box has no column), and must not
  // take the work address's place and type.
  const std::string ID = GWAPIUnit::AddvCard(
      FolderSession,
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nADR;TYPE=WORK:;;1 Main St;Town;;12345;USA\r\n"
      "ADR;TYPE=PARCEL:PO 7;;1 Main St;Town;;12345;USA\r\nEND:VCARD\r\n",
      "", "");
  ASSERT_FALSE(ID.empty());
  for (const char* Options : {";VERSION=3.0", ""}) {
    const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, Options);
    EXPECT_NE(Out.find("\r\nADR;TYPE=WORK:;;1 Main St;Town;;12345;USA\r\n"), std::string::npos) << Options << Out;
    EXPECT_NE(Out.find("\r\nADR;TYPE=PARCEL:PO 7;;1 Main St;Town;;12345;USA\r\n"), std::string::npos)
        << Options << Out;
    EXPECT_EQ(Out.find("\r\nADR:"), std::string::npos) << Options << Out;
  }
}

TEST_F(ContactColumnsTest, AddressesOfOnePlaceInRowsOfOneKindKeepTheirOwnLabels) {
  // An untyped address and a domestic one of the same place both lie in
  // rows of the other kind; the domestic one comes back from its line, and
  // must take its own row, or the untyped one's label is lost.
  const std::string ID = GWAPIUnit::AddvCard(
      FolderSession,
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lee;Ann\r\nADR:;;1 Main St;Town;;50667;Deutschland\r\nLABEL:First label\r\n"
      "ADR;DOM:PO 7;;1 Main St;Town;;50667;Deutschland\r\nLABEL;DOM:Second label\r\nEND:VCARD\r\n",
      "", "");
  ASSERT_FALSE(ID.empty());
  std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, "");
  EXPECT_NE(Out.find("\r\nADR;LABEL=\"First label\":;;1 Main St;Town;;50667;Deutschland\r\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("\r\nADR;TYPE=DOM;LABEL=\"Second label\":PO 7;;1 Main St;Town;;50667;Deutschland\r\n"),
            std::string::npos)
      << Out;
  Out = GWAPIUnit::GetvCard(FolderSession, ID, ";VERSION=3.0");
  EXPECT_NE(Out.find("\r\nLABEL:First label\r\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("\r\nLABEL;TYPE=DOM:Second label\r\n"), std::string::npos) << Out;
}

TEST_F(ContactColumnsTest, AnAddressBooksOwnPhoneWordTakesItsOwnKindsColumn) {
  // MAIN is the primary number: its line, kept as it came, takes the
  // primary column's place, and the untyped number of the same digits
  // comes back untyped (not as a second primary one).
  const std::string ID = GWAPIUnit::AddvCard(
      FolderSession,
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nTEL;TYPE=main:555\r\nTEL:555\r\n"
      "TEL;TYPE=WORKFAX:556\r\nTEL;TYPE=FAX:556\r\nEND:VCARD\r\n",
      "", "");
  ASSERT_FALSE(ID.empty());
  const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, ";VERSION=3.0");
  for (const char* Line : {"TEL;TYPE=main:555", "TEL:555", "TEL;TYPE=WORKFAX:556", "TEL;TYPE=FAX:556"})
    EXPECT_EQ(testsupport::CRLFLinesStartingWith(Out, Line).size(), 1u) << Line << "\n" << Out;
  EXPECT_EQ(Out.find("PREF"), std::string::npos) << Out;
}

TEST_F(ContactColumnsTest, OneValueHeldTwiceComesBackTwiceWithItsOwnTypes) {
  // One number at work and on the mobile, one address at home and at work:
  // each line keeps its own type and parameters, none takes the other's,
  // and neither is lost where the rows hold the value once.
  const std::string ID = GWAPIUnit::AddvCard(
      FolderSession,
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nTEL;TYPE=WORK:123\r\n"
      "TEL;TYPE=CELL;X-FOO=1:123\r\nitem1.TEL;TYPE=HOME:456\r\nitem1.X-ABLabel:x\r\nTEL;TYPE=WORK:456\r\n"
      "EMAIL;TYPE=HOME:ann@example.org\r\nEMAIL;TYPE=WORK;X-BAR=2:ann@example.org\r\n"
      "IMPP;TYPE=HOME:xmpp:ann@example.org\r\nIMPP;TYPE=WORK:xmpp:ann@example.org\r\nEND:VCARD\r\n",
      "", "");
  ASSERT_FALSE(ID.empty());
  const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, ";VERSION=3.0");
  for (const char* Line : {"TEL;TYPE=WORK:123", "TEL;TYPE=CELL;X-FOO=1:123", "ITEM1.TEL;TYPE=HOME:456", "TEL;TYPE=WORK:456",
                           "EMAIL;TYPE=HOME:ann@example.org", "EMAIL;TYPE=WORK;X-BAR=2:ann@example.org",
                           "IMPP;TYPE=HOME:xmpp:ann@example.org", "IMPP;TYPE=WORK:xmpp:ann@example.org"}) {
    const std::string L = std::string("\r\n") + Line + "\r\n";
    const std::size_t At = Out.find(L);
    EXPECT_NE(At, std::string::npos) << Line << "\n" << Out;
    if (At != std::string::npos) {
      EXPECT_EQ(Out.find(L, At + 1), std::string::npos) << Line << "\n" << Out;  // once
    }
  }
  EXPECT_EQ(Out.find("X-FOO"), Out.rfind("X-FOO")) << Out;
}

TEST_F(ContactColumnsTest, AnAddressHeldTwiceComesBackTwiceWhereOneLineIsInTheColumnsForm) {
  // Two columns hold one address, the rows give it once: the line of it
  // that looks as its column would write it (no type, PERSONAL) comes back
  // beside the other one too.
  const std::string ID = GWAPIUnit::AddvCard(
      FolderSession,
      "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nEMAIL;TYPE=pref:ann@example.org\r\n"
      "EMAIL:ann@example.org\r\nitem1.IMPP;TYPE=home:sip:ann@example.org\r\n"
      "IMPP;TYPE=personal:sip:ann@example.org\r\nEND:VCARD\r\n",
      "", "");
  ASSERT_FALSE(ID.empty());
  const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, "");
  for (const char* Line : {"EMAIL;TYPE=pref:ann@example.org", "EMAIL:ann@example.org",
                           "ITEM1.IMPP;TYPE=home:sip:ann@example.org", "IMPP;TYPE=personal:sip:ann@example.org"})
    EXPECT_EQ(testsupport::CRLFLinesStartingWith(Out, Line).size(), 1u) << Line << "\n" << Out;
}

TEST_F(ContactColumnsTest, AKeptLinesParameterStaysOnItWhenTheValueHoldsAnEscape) {
  // Two roles of one text, the first in a group with a parameter of its
  // own: the parameter stays on that line and goes on no other, also where
  // the text holds an escaped separator.
  const std::string ID = GWAPIUnit::AddvCard(FolderSession,
                                             "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\n"
                                             "item1.ROLE;X-SOURCE=x:Sales\\, North\r\nROLE:Sales\\, North\r\nEND:VCARD\r\n",
                                             "", "");
  ASSERT_FALSE(ID.empty());
  const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, "");
  EXPECT_EQ(testsupport::CRLFLinesStartingWith(Out, "ITEM1.ROLE;X-SOURCE=x:Sales\\, North").size(), 1u) << Out;
  EXPECT_EQ(testsupport::CRLFLinesStartingWith(Out, "ROLE:Sales\\, North").size(), 1u) << Out;
  EXPECT_EQ(Out.find("X-SOURCE"), Out.rfind("X-SOURCE")) << Out;
}

TEST_F(ContactColumnsTest, ABackslashOfAKeptURIStaysOneFromCopyToCopy) {
  // An address written with an escaped backslash (xmpp:a@b\\\\x) is kept
  // as its line (its parameter has no column): every copy reads and writes
  // it the same, its backslash was halved on each.
  std::string Card = "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\n"
                     "IMPP;PREF=1:xmpp:ann@example.org\\\\x\r\nEND:VCARD\r\n";
  for (int Copy = 0; Copy < 3; ++Copy) {
    const std::string ID = GWAPIUnit::AddvCard(FolderSession, Card, "", "");
    ASSERT_FALSE(ID.empty());
    for (const char* Options : {"", ";VERSION=3.0"})
      EXPECT_EQ(testsupport::CRLFLinesStartingWith(GWAPIUnit::GetvCard(FolderSession, ID, Options),
                                                   "IMPP;PREF=1:xmpp:ann@example.org\\\\x")
                    .size(),
                1u)
          << Copy << Options;
    Card = GWAPIUnit::GetvCard(FolderSession, ID, "");
  }
}

TEST_F(ContactColumnsTest, ParametersOfAKeptLineComeBackWhole) {
  // A fourth e-mail address has no column and is kept as its line: a
  // parameter value holding an '=' or blanks at its ends comes back as it
  // came, copy after copy (bare, a reader ends the value at the '=' and
  // trims the blanks).
  std::string Card =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nEMAIL:a@example.org\r\n"
      "EMAIL:b@example.org\r\nEMAIL:c@example.org\r\n"
      "EMAIL;X-Q=\"  a \";X-R=\"x=y=z\";DIR=\"ldap://h/cn=J,o=A\":d@example.org\r\nEND:VCARD\r\n";
  for (int Copy = 0; Copy < 2; ++Copy) {
    const std::string ID = GWAPIUnit::AddvCard(FolderSession, Card, "", "");
    ASSERT_FALSE(ID.empty());
    for (const char* Options : {"", ";VERSION=3.0"}) {
      const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, Options);
      EXPECT_NE(Out.find("\r\nEMAIL;X-Q=\"  a \";X-R=\"x=y=z\";DIR=\"ldap://h/cn=J,o=A\":d@example.org\r\n"),
                std::string::npos)
          << Copy << Options << "\n" << Out;
    }
    Card = GWAPIUnit::GetvCard(FolderSession, ID, "");
  }
}

TEST_F(ContactColumnsTest, AnExtensionParameterOfAnOfficeComesBack) {
  // The office is read from X-OFFICE and written as OFFICE, which the
  // version's form names X-OFFICE again: its extension parameter goes with it.
  const std::string ID = GWAPIUnit::AddvCard(
      FolderSession, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nX-OFFICE;X-DESK=12:Room 5\r\nEND:VCARD\r\n", "", "");
  ASSERT_FALSE(ID.empty());
  for (const char* Options : {"", ";VERSION=3.0"})
    EXPECT_EQ(testsupport::CRLFLinesStartingWith(GWAPIUnit::GetvCard(FolderSession, ID, Options), "X-OFFICE"),
              std::vector<std::string>{"X-OFFICE;X-DESK=12:Room 5"})
        << Options;
}

TEST_F(ContactColumnsTest, ItemGroupsOfModelledPropertiesComeBack) {
  // An address book names a value's label by the value's item group; each
  // property, the ones kept in columns too, keeps its group (those the store
  // writes from its columns through their lines' stored form, the extension
  // properties the fields model through a row of their own).
  const std::string ID = GWAPIUnit::AddvCard(
      FolderSession,
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nitem1.TEL:123\r\nitem1.X-ABLabel:Boat\r\n"
      "item2.X-OFFICE:Room 5\r\nitem2.X-ABLabel:Desk\r\nitem3.EMAIL;type=INTERNET:ann@example.org\r\n"
      "item3.X-ABLabel:Old\r\nitem4.ADR;type=HOME:;;1 Main St;Town;;12345;USA\r\nitem4.X-ABADR:us\r\n"
      "item5.X-MS-MANAGER:Bo\r\nitem5.X-ABLabel:Boss\r\nitem6.URL:http://a.example\r\nitem7.IMPP:xmpp:a@b.c\r\n"
      "item8.BDAY:19800102\r\nitem9.NOTE:hello\r\nitem10.ORG:Acme;Sales\r\nitem11.TITLE:Boss\r\nitem12.NICKNAME:Al\r\n"
      "item13.X-ABDATE:20000101\r\nitem13.X-ABLabel:_$!<Anniversary>!$_\r\nEND:VCARD\r\n",
      "", "");
  ASSERT_FALSE(ID.empty());
  for (const char* Options : {";VERSION=3.0", ""}) {
    const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, Options);
    for (const char* Line : {"\r\nITEM1.TEL", "\r\nITEM2.X-OFFICE:Room 5\r\n", "\r\nITEM3.EMAIL",
                             "\r\nITEM4.ADR;TYPE=HOME:;;1 Main St;Town;;12345;USA\r\n", "\r\nITEM5.X-MS-MANAGER:Bo\r\n",
                             "\r\nITEM1.X-ABLABEL:Boat\r\n", "\r\nITEM4.X-ABADR:us\r\n", "\r\nITEM6.URL",
                             "\r\nITEM7.IMPP", "\r\nITEM8.BDAY", "\r\nITEM9.NOTE", "\r\nITEM10.ORG",
                             "\r\nITEM11.TITLE", "\r\nITEM12.NICKNAME"})
      EXPECT_NE(Out.find(Line), std::string::npos) << Options << ": " << Line << "\n" << Out;
  }
}

TEST_F(ContactColumnsTest, KeptFormsFollowTheOutputVersion) {
  // A key keeps its type; the gender is GENDER in 4.0 and the address
  // book's number in 3.0; the label of a 2.1 card cut by a soft break at
  // its end comes back whole, and the card with its END line.
  const std::string Key = Store("evolution_30_key.vcf");
  ASSERT_FALSE(Key.empty());
  std::string Out = GWAPIUnit::GetvCard(FolderSession, Key, "");
  EXPECT_NE(Out.find("\r\nKEY:data:application/pgp-keys;base64,"), std::string::npos) << Out;
  EXPECT_NE(Out.find("\r\nANNIVERSARY:20110402\r\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("\r\nBDAY:--1123\r\n"), std::string::npos) << Out;
  Out = GWAPIUnit::GetvCard(FolderSession, Key, ";VERSION=3.0");
  EXPECT_NE(Out.find("\r\nKEY;TYPE=PGP;ENCODING=B;VALUE=BINARY:"), std::string::npos) << Out;
  EXPECT_NE(Out.find("\r\nX-ANNIVERSARY:20110402\r\n"), std::string::npos) << Out;

  const std::string Phone = Store("phone_21_bare_qp.vcf");
  ASSERT_FALSE(Phone.empty());
  EXPECT_EQ(Row(Phone, "B", "LctDescription"), "Hauptstra\xC3\x9F" "e 5\r\n10115 Berlin\r\nDeutschland");
  for (const char* Options : {"", ";VERSION=3.0"}) {
    Out = GWAPIUnit::GetvCard(FolderSession, Phone, Options);
    EXPECT_TRUE(testsupport::VCardGrammarFaults(Out).empty()) << Out;
    EXPECT_NE(Out.find("Deutschland"), std::string::npos) << Out;
    EXPECT_EQ(Out.find("QUOTED-PRINTABLE"), std::string::npos) << Out;
  }

  const std::string Wab = GWAPIUnit::AddvCard(FolderSession,
                                              "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;Jane\r\nX-WAB-GENDER:1\r\nEND:VCARD\r\n", "", "");
  Out = GWAPIUnit::GetvCard(FolderSession, Wab, "");
  EXPECT_NE(Out.find("\r\nGENDER:F\r\n"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("X-WAB-GENDER"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("SEX"), std::string::npos) << Out;
  Out = GWAPIUnit::GetvCard(FolderSession, Wab, ";VERSION=3.0");
  EXPECT_NE(Out.find("\r\nX-WAB-GENDER:1\r\n"), std::string::npos) << Out;
}

TEST_F(ContactColumnsTest, AMailerComesBackFromACopyOfVersion4) {
  // The mailer has no column: its line keeps it, in the form vCard 4.0
  // gives it (X-MAILER) too, in which a client sends its copy back.
  const std::string ID = GWAPIUnit::AddvCard(
      FolderSession, "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jane;;;\r\nFN:Jane Doe\r\nMAILER:PigeonMail 2.1\r\nEND:VCARD\r\n",
      "", "");
  ASSERT_FALSE(ID.empty());
  const std::string Copy = GWAPIUnit::GetvCard(FolderSession, ID, "");
  ASSERT_NE(Copy.find("\r\nX-MAILER:PigeonMail 2.1\r\n"), std::string::npos) << Copy;
  ASSERT_EQ(GWAPIUnit::AddvCard(FolderSession, Copy, ID, ""), ID);
  std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, "");
  EXPECT_NE(Out.find("\r\nX-MAILER:PigeonMail 2.1\r\n"), std::string::npos) << Out;
  Out = GWAPIUnit::GetvCard(FolderSession, ID, ";VERSION=3.0");
  EXPECT_NE(Out.find("\r\nMAILER:PigeonMail 2.1\r\n"), std::string::npos) << Out;
}

TEST_F(ContactColumnsTest, AnUnchangedSIFRoundTripKeepsWhatACardHoldsTwice) {
  // A property the card holds twice with one value (the store models one
  // and keeps the other's line, or keeps both as extension properties)
  // stays twice.
  for (const char* Twice : {"UID:u1\r\nUID:u1\r\n", "X-CUSTOM:k\r\nX-CUSTOM:k\r\n", "LANG:en\r\nLANG:en\r\n",
                            "item2.X-ABLabel:Desk\r\nitem2.X-ABLabel:Desk\r\nitem2.TEL:+1 5\r\n"}) {
    const std::string ID = GWAPIUnit::AddvCard(
        FolderSession, std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\n") + Twice + "END:VCARD\r\n",
        "", "");
    ASSERT_FALSE(ID.empty()) << Twice;
    const std::string Before = GWAPIUnit::GetvCard(FolderSession, ID, "");
    ASSERT_EQ(GWAPIUnit::AddvCard(FolderSession, GWAPIUnit::GetvCard(FolderSession, ID, "sif"), ID, "sif"), ID);
    const std::string After = GWAPIUnit::GetvCard(FolderSession, ID, "");
    EXPECT_EQ(CardLines(After), CardLines(Before)) << Twice << "after:\n" << After << "before:\n" << Before;
  }
}

TEST_F(ContactColumnsTest, UTF16CardsAreReadAsUTF16) {
  // Roundcube keeps some cards in UTF-16, with or without a byte-order mark.
  const std::string Card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:M\xC3\xBCller;J\xC3\xBCrgen;;;\r\n"
                           "FN:J\xC3\xBCrgen M\xC3\xBCller\r\nEMAIL;TYPE=INTERNET:j@example.de\r\nEND:VCARD\r\n";
  const std::u16string Wide = StringUnit::UTF8ToWideString(Card);
  const std::string LE = StringUnit::WideStringToAnsiString(Wide, false);
  const std::string BE = StringUnit::WideStringToAnsiString(Wide, true);
  for (const std::string& Text : {"\xFF\xFE" + LE, "\xFE\xFF" + BE, LE, BE}) {
    const std::string ID = GWAPIUnit::AddvCard(FolderSession, Text, "", "");
    ASSERT_FALSE(ID.empty());
    EXPECT_EQ(Item(ID, "ItmClassifyAs"), "J\xC3\xBCrgen M\xC3\xBCller");
    EXPECT_EQ(Item(ID, "ItmSurname"), "M\xC3\xBCller");
    EXPECT_EQ(Row(ID, "H", "LctEmail1"), "j@example.de");
  }
}

}  // namespace
