// The per-message filter record: condition keys, and body and attachment
// conditions answered by one walk over real MIME messages (nested
// multipart, quoted-printable and Base64 text, HTML, encoded attachment
// names, an enclosed message, uuencoded blocks), the word list and part
// counters it builds, and the ways a record collects its keys.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "filters/ContentFilterUnitRecord.h"
#include "filters/ContentFilterUnit.h"
#include "smtp/SMTPUnitRecord.h"
#include "testsupport/Files.h"

namespace filters_test {
namespace {

namespace fs = std::filesystem;
using namespace StructureUnit;
using ContentFilterUnit::TContentFilterCondition;
using ContentFilterUnit::TContentFilterRecord;

TContentFilterCondition Cond(THeaderType H, TContainType C, const std::string& Contain, uint8_t Flags = 0) {
  TContentFilterCondition R;
  R.Expression = ContentFilterUnit::sreHeader;
  R.HeaderType = H;
  R.ContainType = C;
  R.Contain = Contain;
  R.StringAttrib = Flags;
  return R;
}

constexpr const char* Message =
    "From: \"Billing\" <billing@vendor.example>\r\n"
    "To: ann@example.com\r\n"
    "Subject: Your invoice\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"=_outer\"\r\n"
    "\r\n"
    "--=_outer\r\n"
    "Content-Type: multipart/alternative; boundary=\"=_inner\"\r\n"
    "\r\n"
    "--=_inner\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Sch=F6ne Gr=FC=DFe from billing\r\n"
    "--=_inner\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<html><body><p>Pay at <b>casino</b> today</p></body></html>\r\n"
    "--=_inner--\r\n"
    "--=_outer\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "TGltaXRlZCBvZmZlcjog\r\n"
    "Z2VudWluZSBwaGFybWFj\r\n"
    "ZXV0aWNhbHMgc2hpcHBl\r\n"
    "ZCB3b3JsZHdpZGUgdG9u\r\n"
    "aWdodA0K\r\n"
    "--=_outer\r\n"
    "Content-Type: text/plain; name=\"notes.txt\"\r\n"
    "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
    "\r\n"
    "attachedword inside a named part\r\n"
    "--=_outer\r\n"
    "Content-Type: application/pdf; name=\"=?utf-8?q?Rechnung_M=C3=A4rz=2Epdf?=\"\r\n"
    "Content-Disposition: attachment\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQgaW52b2ljZSBkYXRhIHBkZnNlY3JldA==\r\n"
    "--=_outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "From: other@example.org\r\n"
    "Subject: forwarded\r\n"
    "Content-Type: application/zip; name=\"inner.zip\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "UEsgemlwIGRhdGE=\r\n"
    "--=_outer\r\n"
    "Content-Type: image/png\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0KGgppbWFnZWJ5dGVzIHNlY3JldHdvcmQ=\r\n"
    "--=_outer--\r\n";

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() /
          ("cf-rec-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  void TearDown() override {
    std::error_code EC;
    fs::remove_all(Dir, EC);
  }
  std::unique_ptr<SMTPUnit::TSMTPConnection> Record(const std::string& Text) {
    const std::string File = (Dir / ("m" + std::to_string(++Count) + ".eml")).string();
    testsupport::WriteFileBytes(File, Text);
    auto C = SMTPUnit::NewSMTPConnection();
    C->FileName.Assign(File);
    return C;
  }
  /// The answer of Condition as the evaluator asks for it: the current
  /// rule's conditions in the record, then the body lookup.
  bool Answer(SMTPUnit::TSMTPConnection& C, const TContentFilterCondition& Condition) {
    std::vector<TContentFilterCondition> Rule{Condition};
    TContentFilterRecord CFR;
    CFR.Conditions = &Rule;
    THeaderType H = Condition.HeaderType;
    TContainType T = Condition.ContainType;
    return ContentFilterUnit::GetFilterBodyResult(C, H, T, Condition.StringAttrib, Condition.Contain, CFR);
  }
  fs::path Dir;
  int Count = 0;
};

TEST(RecordKeys, LayoutAndStartValue) {
  const struct {
    THeaderType H;
    TContainType C;
    uint8_t Flags;
    char Start;
  } Cases[] = {{htBody, ctContain, 0, 0},     {htBody, ctNoContain, 0, 1}, {htAttachment, ctIs, 8, 1},
               {htAttachment, ctIsNot, 16, 0}, {htBodyA, ctNoRegEx, 0, 1}, {htSpamProcess, ctIs, 0, 0}};
  for (const auto& T : Cases) {
    std::string Key;
    ContentFilterUnit::AddContentFilterRecordItem(T.H, T.C, "op", Key, T.Flags);
    EXPECT_EQ(Key, std::string({T.Start, ';', static_cast<char>(T.H), ';', static_cast<char>(T.C), ';',
                                static_cast<char>(T.Flags), ';', 'o', 'p', static_cast<char>(255)}));
  }
  std::string Key = "stale";
  ContentFilterUnit::AddContentFilterRecordItem(htSubject, ctContain, "x", Key, 0);
  EXPECT_EQ(Key, "");
}

TEST_F(RecordTest, BodyConditionsOverOneMultipartMessage) {
  auto C = Record(Message);
  const struct {
    TContentFilterCondition Condition;
    bool Want;
  } Cases[] = {
      {Cond(htBody, ctContain, "genuine pharmaceuticals"), true},  // split by the Base64 lines
      {Cond(htBody, ctContain, "sch\xC3\xB6ne gr\xC3\xBC\xC3\x9F" "e"), true},  // Latin-1 text read as UTF-8
      {Cond(htBody, ctContain, "<b>casino</b>"), true},
      {Cond(htBody, ctContain, "<b>casino</b>", 2), false},  // tags removed from HTML text
      {Cond(htBody, ctContain, "pay at casino today", 2), true},
      {Cond(htBody, ctNoContain, "casino"), false},
      {Cond(htBody, ctNoContain, "lottery"), true},
      {Cond(htBody, ctContain, "attachedword"), false},  // named parts are no body text
      {Cond(htBody, ctContain, "pdfsecret"), false},
      {Cond(htBodyA, ctStart, "limited"), true},
      {Cond(htAttachment, ctIs, "notes.txt"), true},
      {Cond(htAttachment, ctIs, "Rechnung M\xC3\xA4rz.pdf"), true},  // encoded name decoded
      {Cond(htAttachment, ctIs, "inner.zip"), true},                 // named in the enclosed message
      {Cond(htAttachment, ctContain, ".exe"), false},
      {Cond(htAttachment, ctNoContain, ".exe"), true},
      {Cond(htAttachment, ctEnd, ".pdf", 8), false},  // every name must end so
      {Cond(htAttachment, ctEnd, ".pdf", 16), true},  // one suffices
      {Cond(htAttachment, ctNoEnd, ".exe", 8), true},
      {Cond(htHasAttachment, ctIs, ""), true},
      {Cond(htStripAttachment, ctIs, "notes.txt"), true},  // tested once the walk is over
      {Cond(htRenameAttachment, ctIs, "nothing.bin"), false},
  };
  for (const auto& T : Cases)
    EXPECT_EQ(Answer(*C, T.Condition), T.Want)
        << static_cast<int>(T.Condition.HeaderType) << " " << static_cast<int>(T.Condition.ContainType) << " "
        << T.Condition.Contain << " flags " << static_cast<int>(T.Condition.StringAttrib);
}

TEST_F(RecordTest, OneWalkForTheWholeRuleSet) {
  auto C = Record(Message);
  std::vector<ContentFilterUnit::TContentFilterItem> Rules(3);
  Rules[0].Active = Rules[1].Active = true;
  Rules[0].Conditions = {Cond(htSubject, ctContain, "invoice"), Cond(htBody, ctContain, "billing")};
  Rules[1].Conditions = {Cond(htAttachment, ctIs, "inner.zip"), Cond(htSpamProcess, ctIs, "")};
  Rules[2].Active = false;
  Rules[2].Conditions = {Cond(htBody, ctContain, "inactive")};
  TContentFilterRecord CFR;
  CFR.Global = true;
  CFR.RuleSet = &Rules;
  THeaderType H = htBody;
  TContainType T = ctContain;
  EXPECT_TRUE(ContentFilterUnit::GetFilterBodyResult(*C, H, T, 0, "billing", CFR));
  EXPECT_TRUE(CFR.Read);
  EXPECT_TRUE(CFR.IsBody && CFR.IsAttachment && CFR.SpamProcess);
  std::string Inactive;
  ContentFilterUnit::AddContentFilterRecordItem(htBody, ctContain, "inactive", Inactive, 0);
  EXPECT_EQ(CFR.Filters.find(Inactive.substr(1)), std::string::npos) << "inactive rules add no key";
  // Asked again after the walk: answered from the keys, the file is not
  // read again.
  fs::remove(C->FileName.Str());
  H = htAttachment;
  T = ctIs;
  EXPECT_TRUE(ContentFilterUnit::GetFilterBodyResult(*C, H, T, 0, "inner.zip", CFR));
  H = htSpamProcess;
  EXPECT_FALSE(ContentFilterUnit::GetFilterBodyResult(*C, H, T, 0, "", CFR));

  // What the walk gathered besides.
  ASSERT_TRUE(CFR.WordList);
  EXPECT_TRUE(CFR.AnyBody);
  std::vector<std::string> Words;
  for (int I = 0; I < CFR.WordList->List.GetCount(); ++I) Words.push_back(CFR.WordList->List.Get(I));
  for (const char* W : {"Your", "invoice", "Billing", "casino", "pharmaceuticals", "tonight"})
    EXPECT_NE(std::find(Words.begin(), Words.end(), W), Words.end()) << W;
  for (const char* W : {"attachedword", "html"}) EXPECT_EQ(std::find(Words.begin(), Words.end(), W), Words.end()) << W;
  EXPECT_EQ(CFR.Attachments, "notes.txt\r\nrechnung m\xC3\xA4rz.pdf\r\ninner.zip\r\n");
  EXPECT_EQ(CFR.HasHTMLPart, 1);
  EXPECT_EQ(CFR.HasTextPart, 2);
  EXPECT_EQ(CFR.Base64PartsCount, 3) << "text, PDF and image; the enclosed message's own encoding is not counted";
  EXPECT_EQ(CFR.Base64MaxLen, 44);
  EXPECT_TRUE(CFR.HasImage);
  ContentFilterUnit::FreeContentFilterRecord(CFR);
  EXPECT_FALSE(CFR.WordList);
  EXPECT_TRUE(CFR.Filters.empty() && CFR.Attachments.empty());
}

TEST_F(RecordTest, PlainMessagesAndBrokenStructure) {
  auto Plain = Record("Subject: hello\r\nFrom: a@example.com\r\n\r\nfirst line\r\nbegin the second line\r\n");
  EXPECT_TRUE(Answer(*Plain, Cond(htBody, ctContain, "second")));
  EXPECT_FALSE(Answer(*Plain, Cond(htBody, ctContain, "hello"))) << "the header is no body text";
  EXPECT_FALSE(Answer(*Plain, Cond(htHasAttachment, ctIs, "")));
  EXPECT_FALSE(Answer(*Plain, Cond(htBody, ctContain, "second", 8))) << "flag 8: every line must hold it";
  EXPECT_TRUE(Answer(*Plain, Cond(htBody, ctContain, "line", 8)));

  // No closing boundary: the walk ends at the end of the file.
  auto Open = Record(
      "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nopen end\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nlast part text\r\n");
  EXPECT_TRUE(Answer(*Open, Cond(htBody, ctContain, "last part")));

  // A uuencoded file inside a text part is an attachment by its name.
  auto UU = Record("Subject: uu\r\n\r\nsee the file\r\nbegin 644 payload.exe\r\n#8V%T\r\n`\r\nend\r\n\r\nafter\r\n");
  EXPECT_TRUE(Answer(*UU, Cond(htAttachment, ctIs, "payload.exe")));
  EXPECT_TRUE(Answer(*UU, Cond(htBody, ctContain, "after")));
  // A uuencoded block that runs into its part's end leaves the next part
  // a part of its own.
  auto UUPart = Record(
      "Content-Type: multipart/mixed; boundary=b2\r\n\r\n--b2\r\nContent-Type: text/plain\r\n\r\n"
      "begin 644 tool.exe\r\n#8V%T\r\n`\r\nend\r\n--b2\r\nContent-Type: text/plain\r\n"
      "Content-Disposition: attachment; filename=\"list.txt\"\r\n\r\nlistedword\r\n--b2--\r\n");
  EXPECT_TRUE(Answer(*UUPart, Cond(htAttachment, ctIs, "tool.exe")));
  EXPECT_TRUE(Answer(*UUPart, Cond(htAttachment, ctIs, "list.txt")));
  EXPECT_FALSE(Answer(*UUPart, Cond(htBody, ctContain, "listedword")));

  // A file that cannot be read leaves every key at its start value.
  auto Gone = Record("x");
  fs::remove(Gone->FileName.Str());
  EXPECT_FALSE(Answer(*Gone, Cond(htBody, ctContain, "x")));
  EXPECT_TRUE(Answer(*Gone, Cond(htBody, ctNoContain, "x")));
}

TEST_F(RecordTest, KeysGivenByTheCallerAndAlone) {
  auto C = Record(Message);
  // The caller's own keys (black and white rule files): Bypass.
  TContentFilterRecord CFR;
  CFR.Bypass = true;
  std::string Key;
  ContentFilterUnit::AddContentFilterRecordItem(htBody, ctContain, "from billing", Key, 0);
  CFR.Filters += Key;
  CFR.IsBody = true;
  ContentFilterUnit::GetContentFilterRecordInfo(*C, htBody, ctContain, CFR);
  THeaderType H = htBody;
  TContainType T = ctContain;
  EXPECT_TRUE(ContentFilterUnit::GetFilterBodyResult(*C, H, T, 0, "from billing", CFR));
  EXPECT_FALSE(ContentFilterUnit::GetFilterBodyResult(*C, H, T, 0, "not collected", CFR));

  // A record with nothing to collect (a notification filter) collects the
  // condition asked for.
  TContentFilterRecord Alone;
  EXPECT_TRUE(ContentFilterUnit::GetFilterBodyResult(*C, H, T, "genuine pharmaceuticals", Alone));

  // An operand holding the key's own marks still finds its key.
  auto Marks = Record("Subject: m\r\n\r\nvalue \xFE\xFF mark\r\n");
  EXPECT_TRUE(Answer(*Marks, Cond(htBody, ctContain, "\xFE\xFF mark", 1)));
  EXPECT_FALSE(Answer(*Marks, Cond(htBody, ctContain, "\xFF\xFE", 1)));
}

// Strip and rename change the message file, so they wait for the end of
// the walk; only the matching attachments go.
TEST_F(RecordTest, StripAfterTheWalk) {
  auto C = Record(
      "Subject: three\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"s\"\r\n\r\n"
      "--s\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
      "--s\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nYWFh\r\n"
      "--s\r\nContent-Type: application/octet-stream; name=\"b.exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\nYmJi\r\n"
      "--s\r\nContent-Type: application/octet-stream; name=\"c.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nY2Nj\r\n"
      "--s--\r\n");
  EXPECT_TRUE(Answer(*C, Cond(htStripAttachment, ctEnd, ".exe")));
  const std::string After = testsupport::ReadFileBytes(C->FileName.Str());
  EXPECT_NE(After.find("a.bin"), std::string::npos) << After;
  EXPECT_EQ(After.find("b.exe"), std::string::npos) << After;
  EXPECT_NE(After.find("c.bin"), std::string::npos) << After;
  EXPECT_NE(After.find("hello"), std::string::npos) << After;
  // Rename: the new name (with "*" for the old one), ";" and the pattern.
  EXPECT_TRUE(Answer(*C, Cond(htRenameAttachment, ctIs, "kept-*;c.bin")));
  const std::string Renamed = testsupport::ReadFileBytes(C->FileName.Str());
  EXPECT_NE(Renamed.find("kept-c.bin"), std::string::npos) << Renamed;
  EXPECT_NE(Renamed.find("Y2Nj"), std::string::npos) << "a renamed part keeps its content";
}

}  // namespace
}  // namespace filters_test
