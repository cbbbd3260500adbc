// Server texts by language, with the fallback to English.

#include "accounts/ServerLocalization.h"

#include "AccountTestFixture.h"

namespace accounts_test {
namespace {

using ServerLocalization::TServerLocalization;

// Builds a small set of language folders below the test root before any lookup, each with its own
// lang.xml.
class LocalizationTest : public AccountTest {
 protected:
  void Language(const std::string& Name, const std::string& Body) {
    fs::create_directories(Root + "xml/server/" + Name);
    std::ofstream(Root + "xml/server/" + Name + "/lang.xml", std::ios::binary) << Body;
  }
  // The base class has to run first, because it prepares the Root that the files go into. The
  // English file repeats "hello", and the later text must win. The German one differs in the case
  // of folder and keys, and its "\xC3\xBC" is one UTF-8 letter.
  void SetUp() override {
    AccountTest::SetUp();
    Language("en", "<?xml version=\"1.0\" encoding=\"utf-8\"?><STRINGS><hello>Hello</hello>"
                   "<Bye>Bye &amp; thanks</Bye><only_en>English only</only_en><hello>Hello again</hello></STRINGS>");
    Language("DE", "<STRINGS><HELLO>Hallo</HELLO><bye>Tsch\xC3\xBCss</bye></STRINGS>");
    Language("fr", "<STRINGS><hello>Bonjour");  // unterminated: the other languages still load
    Language("broken", "");
    Language(".hidden", "<STRINGS><hello>hidden</hello></STRINGS>");
  }
  // The shared localization is dropped before the base class cleans up, so the next test loads its
  // own files.
  void TearDown() override {
    ServerLocalization::DoneServerLocalization();
    AccountTest::TearDown();
  }
};

// An unknown, empty or hidden language gives the English text, and a key that English lacks too
// gives an empty string.
TEST_F(LocalizationTest, TextsByLanguageWithTheEnglishFallback) {
  TServerLocalization L;
  struct Case {
    const char* Key;
    const char* Lang;
    const char* Text;
  } Cases[] = {
      {"hello", "de", "Hallo"},          {"HeLLo", "DE", "Hallo"},           {"bye", "de", "Tsch\xC3\xBCss"},
      {"only_en", "de", "English only"}, {"missing", "de", ""},             {"hello", "en", "Hello again"},
      {"bye", "en", "Bye & thanks"},     {"hello", "xx", "Hello again"},   {"hello", "broken", "Hello again"},
      {"hello", ".hidden", "Hello again"},
  };
  for (const Case& C : Cases) EXPECT_EQ(L.LocalizeString(C.Key, C.Lang), C.Text) << C.Key << "/" << C.Lang;
  // A language added after the first lookup is not seen.
  Language("it", "<STRINGS><hello>Ciao</hello></STRINGS>");
  EXPECT_EQ(L.LocalizeString("hello", "it"), "Hello again");
}

// ServerLanguage is consulted at each call, so changing it takes effect without a reload. A
// language passed by the caller goes before it.
TEST_F(LocalizationTest, EmptyLanguageUsesTheServerLanguageThenEnglish) {
  MailServer.ServerLanguage.Assign("");
  EXPECT_EQ(TServerLocalization::GetString("hello"), "Hello again");
  MailServer.ServerLanguage.Assign("De");
  EXPECT_EQ(TServerLocalization::GetString("hello"), "Hallo");
  EXPECT_EQ(TServerLocalization::GetString("hello", "en"), "Hello again");
}

}  // namespace
}  // namespace accounts_test
