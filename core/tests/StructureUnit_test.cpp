/*
 * Checks the byte layout of the settings records, the XOR scrambling of their stored form, the
 * built-in values and the small routines around them. Records are filled, copied out as raw bytes,
 * scrambled, written to a temporary folder and read back, and fixed sizes and offsets are compared
 * so that a changed field cannot shift the stored format unnoticed. The scrambling table and the
 * global MailServer are shared by the whole process, so a test that changes one of them puts the
 * old contents back before it ends.
 */
#include "core/StructureUnit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

using namespace StructureUnit;

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string, the same
// result as an empty file.
std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

// Replaces an existing file. The stream closes on return, so a ReadAll that follows sees the
// complete contents.
void WriteAll(const std::string& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary);
  Out << Bytes;
}

// Owns a fresh folder for one test and deletes it with its contents when the test's scope ends,
// also when a failed ASSERT returns early. Path ends in a slash, so tests append file names
// directly.
class TempDir {
 public:
  TempDir() {
    char Tmpl[] = "/tmp/structureunit_XXXXXX";
    // mkdtemp fills in the X characters in place, which is why the template is a local array and
    // not a string literal.
    Path = mkdtemp(Tmpl);
    Path += "/";
  }
  ~TempDir() { std::filesystem::remove_all(Path); }
  std::string Path;
};

// ---- Scrambling ---------------------------------------------------------------

TEST(StructureUnitCryptData, TwiceGivesBackAndTablePositionRepeatsEvery16Bytes) {
  std::string Buf(sizeof(TUserSetting), '\0');
  // The factor 7 is odd, so the pattern runs through all 256 byte values before repeating. It
  // therefore has no period of 16 that could be mistaken for the table's own.
  for (size_t i = 0; i < Buf.size(); ++i) Buf[i] = static_cast<char>(i * 7 + 3);
  const std::string Orig = Buf;
  CryptData(Buf.data(), static_cast<int32_t>(Buf.size()), 0);
  EXPECT_NE(Buf, Orig);
  const TCryptTable T = GetCryptTable();
  // XOR of the scrambled and the original byte leaves just the table byte. Positions 0, 16, 32 and
  // 2832 (177 * 16) must give T[0], 5 gives T[5], and 2847 (177 * 16 + 15) gives T[15].
  for (size_t i : {size_t{0}, size_t{16}, size_t{32}, size_t{2832}, size_t{5}, size_t{2847}})
    EXPECT_EQ(static_cast<uint8_t>(Buf[i] ^ Orig[i]), T[i % 16]) << "byte " << i;
  // XOR undoes itself only with the same start index, so this call has to use 0 again.
  CryptData(Buf.data(), static_cast<int32_t>(Buf.size()), 0);
  EXPECT_EQ(Buf, Orig);
}

// The buffers hold zeros because 0 ^ T[n] is T[n], which makes the table bytes used directly
// visible.
TEST(StructureUnitCryptData, StartIndexNullAndEmptyBuffers) {
  const TCryptTable T = GetCryptTable();
  uint8_t B[3] = {0, 0, 0};
  CryptData(B, 3, 14);  // positions 14, 15, 0
  EXPECT_EQ(B[0], T[14]);
  EXPECT_EQ(B[1], T[15]);
  EXPECT_EQ(B[2], T[0]);
  uint8_t C[1] = {0};
  // In C++ -1 % 16 is -1, so a plain remainder would not be a valid table index; the expected
  // position is 15.
  CryptData(C, 1, -1);  // a negative start is taken modulo 16
  EXPECT_EQ(C[0], T[15]);
  // The length of 10 is positive here, so the null pointer itself has to stop the call. The next
  // two calls have a real buffer but a length of zero or less, and must leave C as it was.
  CryptData(nullptr, 10, 0);
  CryptData(C, 0, 0);
  CryptData(C, -5, 0);
  EXPECT_EQ(C[0], T[15]);
}

TEST(StructureUnitCryptData, TableIsASetting) {
  EXPECT_EQ(GetCryptTable(), DefaultCryptTable);
  TCryptTable Other{};
  for (size_t i = 0; i < Other.size(); ++i) Other[i] = static_cast<uint8_t>(0x80 + i);
  SetCryptTable(Other);
  uint8_t B[2] = {0, 0};
  CryptData(B, 2, 0);
  // Restored before the checks because the table is global and other tests compare against the
  // default one.
  SetCryptTable(DefaultCryptTable);
  EXPECT_EQ(B[0], 0x80);
  EXPECT_EQ(B[1], 0x81);
}

// ---- Records ------------------------------------------------------------------

TEST(StructureUnitRecords, ShortStringsClampAndKeepTheirBytes) {
  auto U = std::make_unique<TUserSetting>();
  std::memset(U.get(), 0, sizeof(TUserSetting));
  U->Name.Assign(std::string(300, 'x'));
  EXPECT_EQ(U->Name.Length(), 250u);
  // The record was zeroed, so a spill of 'x' out of Name would make this field nonzero. The unary
  // plus passes a value to EXPECT_EQ, since a field of a packed record may be unaligned and cannot
  // safely be bound to a reference.
  EXPECT_EQ(+U->TrueDomainIndex, 0);  // nothing written beyond the field
  // A damaged length byte above the field's size is read as the size.
  U->ReplyFrom.Len = 200;
  EXPECT_EQ(U->ReplyFrom.Length(), 63u);
  // Bytes behind a shorter text stay as stored.
  U->MailBox.Assign("abcdef");
  U->MailBox.Assign("ab");
  EXPECT_EQ(U->MailBox.Str(), "ab");
  // Assigning "ab" replaces Data[0], Data[1] and the length, so the 'c' of the earlier text
  // remains at index 2.
  EXPECT_EQ(U->MailBox.Data[2], 'c');
}

// The texts mix UTF-8 and Windows-1252 on purpose: strings are plain bytes here, and no step on
// the way to the file and back may convert them.
TEST(StructureUnitRecords, NonAsciiRecordRoundTripsThroughScrambledFile) {
  TempDir Dir;
  auto U = std::make_unique<TUserSetting>();
  std::memset(U.get(), 0xA5, sizeof(TUserSetting));  // reserved bytes with content
  U->Attribute = aaUser;
  U->Name.Assign("j\xC3\xBCrgen");                       // UTF-8
  U->Alias.Assign("\xE9t\xE9;j\xFCrgen");                // Windows-1252
  U->MailBoxPath.Assign("C:\\Mail\\d\xF6main\\");
  U->Properties.MaxBoxSize = -1;
  U->AccountValidTill = 45000.75;
  auto D = std::make_unique<TDomainConfig>();
  std::memset(D.get(), 0, sizeof(TDomainConfig));
  // The literal is split because a hex escape takes in all hex digits that follow, so "\xDFe"
  // would be read as one oversized escape. The same holds for "\xE9" before the 'c' further down.
  D->Description.Assign("Stra\xDF" "e");
  D->Administrator.UnknownUsersForward = uutForward;
  D->Administrator.UnknownUsersForwardTo.Assign("r\xE9" "ception@example.com");
  rtl::AssignZeroTerminated(D->Domainto_Long, "\xC5ngstr\xF6m.example");
  // The value needs more than 32 bits and is negative, so a lost upper half or a lost sign would
  // show.
  D->EditCounter = -1234567890123LL;

  // Scrambling works in place, so it runs on copies; U and D stay plain for the comparison at the
  // end.
  std::string Bytes(reinterpret_cast<const char*>(U.get()), sizeof(TUserSetting));
  std::string DBytes(reinterpret_cast<const char*>(D.get()), sizeof(TDomainConfig));
  CryptData(Bytes.data(), static_cast<int32_t>(Bytes.size()), 0);
  CryptData(DBytes.data(), static_cast<int32_t>(DBytes.size()), 0);
  WriteAll(Dir.Path + "users.cfg", Bytes);
  WriteAll(Dir.Path + "domain.cfg", DBytes);

  std::string Back = ReadAll(Dir.Path + "users.cfg");
  std::string DBack = ReadAll(Dir.Path + "domain.cfg");
  // The sizes are written as numbers, not sizeof, to hold the stored format fixed. They are
  // ASSERTs because the copies and index accesses below rely on these lengths.
  ASSERT_EQ(Back.size(), 2848u);
  ASSERT_EQ(DBack.size(), 2467u);
  CryptData(Back.data(), 2848, 0);
  CryptData(DBack.data(), 2467, 0);
  auto U2 = std::make_unique<TUserSetting>();
  auto D2 = std::make_unique<TDomainConfig>();
  std::memcpy(U2.get(), Back.data(), Back.size());
  std::memcpy(D2.get(), DBack.data(), DBack.size());
  // Comparing whole records also covers the reserved bytes filled with 0xA5, which the field
  // checks below do not look at.
  EXPECT_EQ(std::memcmp(U.get(), U2.get(), sizeof(TUserSetting)), 0);
  EXPECT_EQ(std::memcmp(D.get(), D2.get(), sizeof(TDomainConfig)), 0);
  EXPECT_EQ(U2->Name.Str(), "j\xC3\xBCrgen");
  EXPECT_EQ(U2->Alias.Str(), "\xE9t\xE9;j\xFCrgen");
  EXPECT_EQ(+U2->Properties.MaxBoxSize, -1);
  EXPECT_EQ(+U2->AccountValidTill, 45000.75);
  EXPECT_EQ(D2->Administrator.UnknownUsersForwardTo.Str(), "r\xE9" "ception@example.com");
  EXPECT_EQ(rtl::ZeroTerminatedToString(D2->Domainto_Long), "\xC5ngstr\xF6m.example");
  EXPECT_EQ(+D2->EditCounter, -1234567890123LL);
  // The name sits at offset 4 behind its length byte.
  EXPECT_EQ(static_cast<uint8_t>(Back[4]), 7);
  // The length counts bytes, not characters: the six-letter name takes seven because its second
  // letter is two bytes in UTF-8.
  EXPECT_EQ(Back.substr(5, 7), "j\xC3\xBCrgen");
}

// U_ID_1 is the most significant byte and U_ID_4 the least, so 0x12, 0x34, 0x56, 0x78 give
// 0x12345678.
TEST(StructureUnitRecords, AccountIdFromItsFourBytes) {
  auto U = std::make_unique<TUserSetting>();
  std::memset(U.get(), 0, sizeof(TUserSetting));
  U->U_ID_1 = 0x12;
  U->U_ID_2 = 0x34;
  U->U_ID_3 = 0x56;
  U->U_ID_4 = 0x78;
  EXPECT_EQ(Get_U_ID(*U), 0x12345678u);
  // Sets the top bit, so the result must come out as a large unsigned number and not a negative
  // one.
  U->U_ID_1 = 0xFF;
  EXPECT_EQ(Get_U_ID(*U), 0xFF345678u);
  // The id bytes are spread over the record as stored.
  const auto* B = reinterpret_cast<const uint8_t*>(U.get());
  // U_ID_1 lies at 657, far from U_ID_2 at 2321, so the id cannot be read from the record as one
  // 32-bit integer.
  EXPECT_EQ(B[657], 0xFF);
  EXPECT_EQ(B[2321], 0x34);
  EXPECT_EQ(B[2323], 0x78);
}

// ---- Built-in values ---------------------------------------------------------------

template <class T>
T At(const TMailServer& R, size_t Offset) {
  T V;
  // Copies instead of casting the pointer because offsets need not be aligned: the double at
  // 41508, for example, is not on a multiple of 8.
  std::memcpy(&V, reinterpret_cast<const char*>(&R) + Offset, sizeof(T));
  return V;
}

std::string ShortAt(const TMailServer& R, size_t Offset) {
  const char* P = reinterpret_cast<const char*>(&R) + Offset;
  // The first byte is the length and the text follows it. Without the cast, a length above 127
  // would turn negative where char is signed and become a huge size.
  return std::string(P + 1, static_cast<uint8_t>(P[0]));
}

TEST(StructureUnitBuiltIn, SampleOfBuiltInValuesAtTheirOffsets) {
  auto R = std::make_unique<TMailServer>();
  // A nonzero fill makes the zero and empty cases below meaningful: a field that FillBuiltInValues
  // skipped would still read 0xEE.
  std::memset(R.get(), 0xEE, sizeof(TMailServer));
  FillBuiltInValues(*R);

  struct StrCase { size_t Offset; const char* Value; };
  const StrCase Strings[] = {
      {0, "localhost"},
      {256, "temp\\"},
      {512, "mail\\"},
      {768, "logs\\"},
      {1477, "MAILER-DAEMON"},
      {1509, "Mail Delivery Subsystem"},
      {3385, "archive\\"},
      {4577, "127.0.0.1;192.168.*.*;10.*.*.*;172.16-31.*.*"},
      {32167, "~"},
      {32680, "\"Call Dialer\""},
      {34495, "\"yyyy-mm\""},
      {37578, "calendar\\groupware.db;;;;7;3"},
      {43937, "spam\\antispam.db;;;;7;3"},
      {43553, "Challenge Response <>"},
      {47685, "localhost.localhost"},
      {54994, ""},  // SettingsVersion: written by a save
      {43006, ""},  // no update-service address built in
  };
  for (const auto& C : Strings) EXPECT_EQ(ShortAt(*R, C.Offset), C.Value) << "offset " << C.Offset;

  struct ByteCase { size_t Offset; uint8_t Value; };
  const ByteCase Bytes[] = {
      {152, 1},   {155, 1}, {246, 1}, {1047, 5}, {1435, 1}, {2869, ltDebugSummary},
      {3126, ltSummary}, {3633, dbStandard}, {6999, 6}, {19985, astOnce}, {24182, mptUsername},
      {28067, ltSummary}, {45058, glmSender}, {55258, 3}, {55260, 1},
      {148, 0}, {186, 0}, {22122, pWindows}, {22121, 0},  // zero fields and reserved bytes
  };
  for (const auto& C : Bytes) EXPECT_EQ(At<uint8_t>(*R, C.Offset), C.Value) << "offset " << C.Offset;

  EXPECT_EQ(At<uint16_t>(*R, 163), 60);
  EXPECT_EQ(At<uint32_t>(*R, 1032), 30u);
  EXPECT_EQ(At<uint16_t>(*R, 19987), 768);
  EXPECT_EQ(At<uint16_t>(*R, 30398), 1080);
  EXPECT_EQ(At<int32_t>(*R, 7016), 2880);
  EXPECT_EQ(At<int32_t>(*R, 7020), 0);  // Domains
  EXPECT_EQ(At<int32_t>(*R, 42454), 100000);
  EXPECT_EQ(At<int32_t>(*R, 49866), 131072);
  EXPECT_EQ(At<int32_t>(*R, 50689), 3145728);
  EXPECT_EQ(At<int32_t>(*R, 54990), 512000);
  // Exact comparison works although 0.9 has no exact binary form, because both sides are the same
  // nearest double; a value that passed through float would differ.
  EXPECT_EQ(At<double>(*R, 41508), 0.9);
  EXPECT_EQ(At<double>(*R, 42996), 0.125);
  EXPECT_EQ(At<double>(*R, 44899), 2.4);
  EXPECT_EQ(At<double>(*R, 45060), 2.0);

  // Through the field names as well.
  EXPECT_EQ(+R->Config.EventLog.SMTP, +ltDebugSummary);
  EXPECT_EQ(+R->AntiSpam.SpamHashExpire, 360);
  EXPECT_TRUE(R->LinuxKasperskyUpdateRestart);
  EXPECT_FALSE(R->SSLCipherList.View().find("RC4") != std::string_view::npos);
}

TEST(StructureUnitBuiltIn, FillResetsEveryByteAndTheGlobalStartsWithIt) {
  auto A = std::make_unique<TMailServer>();
  auto B = std::make_unique<TMailServer>();
  std::memset(A.get(), 0x00, sizeof(TMailServer));
  std::memset(B.get(), 0xFF, sizeof(TMailServer));
  FillBuiltInValues(*A);
  FillBuiltInValues(*B);
  // The two records started from opposite bytes, 0x00 and 0xFF, so a byte left unwritten in both
  // would differ here.
  EXPECT_EQ(std::memcmp(A.get(), B.get(), sizeof(TMailServer)), 0);
  // The global is built at compile time from the same values; its name and
  // version text are untouched unless a test loaded settings.
  EXPECT_EQ(MailServer.Config.System.DaemonName.Str(), A->Config.System.DaemonName.Str());
  EXPECT_EQ(MailServer.AntiSpam.CommTouchServer.Str(), "127.0.0.1:8088");
}

// ---- Small routines ---------------------------------------------------------------

TEST(StructureUnitRoutines, GetMainAlias) {
  // The main alias is the text before the first semicolon, or the whole text without one. A
  // leading semicolon gives an empty result and does not fall through to the second alias.
  EXPECT_EQ(GetMainAlias("john;johnny"), "john");
  EXPECT_EQ(GetMainAlias("john"), "john");
  EXPECT_EQ(GetMainAlias(""), "");
  EXPECT_EQ(GetMainAlias(";second"), "");
}

// The first line becomes the subject in either case. With a "Subject:" prefix that line is taken
// out of the body; without it the body keeps the whole text. Both results are trimmed.
TEST(StructureUnitRoutines, GetStringSubjectBody) {
  struct Case { const char* Str; const char* Subject; const char* Body; };
  const Case Cases[] = {
      {"Subject: Hello\nsecond line", "Hello", "second line"},
      {"Subject:  Hi there \r\n  body \r\n", "Hi there", "body"},
      {"Subject: only", "only", ""},
      {"first line\nsecond line", "first line", "first line\nsecond line"},
      {"  one  ", "one", "one"},
      {"", "", ""},
  };
  for (const auto& C : Cases) {
    // Starting with junk shows that the outputs are overwritten even for empty input, which also
    // returns true.
    std::string S = "x", B = "y";
    EXPECT_TRUE(GetStringSubjectBody(C.Str, S, B));
    EXPECT_EQ(S, C.Subject) << C.Str;
    EXPECT_EQ(B, C.Body) << C.Str;
  }
}

// Outer spaces and quotes are dropped, letters become lower case and inner spaces become
// underscores; a name of spaces alone ends up empty.
TEST(StructureUnitRoutines, SanitizeUserName) {
  struct Case { const char* In; const char* Out; };
  const Case Cases[] = {
      {" John Smith", "john_smith"},
      {"\"Quoted\" Name ", "quoted_name"},
      {"plain", "plain"},
      {"   ", ""},
  };
  for (const auto& C : Cases) {
    ShortString S = rtl::MakeShortString<255>(C.In);
    SanitizeUserName(S);
    EXPECT_EQ(S.Str(), C.Out) << C.In;
  }
}

TEST(StructureUnitRoutines, BindIPAndMeetingDomainFromTheConfiguration) {
  // The copy goes on the heap because the record is over 55,000 bytes. The checks in this test are
  // all EXPECTs, so a failing one still lets it reach the restore at the end.
  const auto Saved = std::make_unique<TMailServer>(MailServer);
  // The trailing semicolon matters: the two lists are joined as they are, without a separator
  // being added, and with an empty second list the semicolon stays in the result.
  MailServer.Config.System.BindIP.Assign("10.0.0.1;");
  rtl::AssignZeroTerminated(MailServer.AdditionalBindIP, "10.0.0.2;10.0.0.3");
  EXPECT_EQ(GetSystemBindIP(), "10.0.0.1;10.0.0.2;10.0.0.3");
  rtl::AssignZeroTerminated(MailServer.AdditionalBindIP, "");
  EXPECT_EQ(GetSystemBindIP(), "10.0.0.1;");

  // The scheme and everything from the first slash after the host are cut off, while the port and
  // the letter case are kept.
  struct Case { const char* URL; const char* Host; };
  const Case Cases[] = {
      {"https://mail.example.com:8443/webmail/", "mail.example.com:8443"},
      {"mail.example.com/webmail", "mail.example.com"},
      {"http://Host.Example", "Host.Example"},
      {"", ""},
  };
  for (const auto& C : Cases) {
    MailServer.WebMailURL.Assign(C.URL);
    EXPECT_EQ(GetBasicMeetingDomain(), C.Host) << C.URL;
  }
  std::memcpy(&MailServer, Saved.get(), sizeof(TMailServer));
}

TEST(StructureUnitRoutines, JoinAddFilesWritesPrefixAndWholeFile) {
  TempDir Dir;
  std::string Content(200000, '\0');  // several 64 KiB blocks
  // 251 does not divide 65536, so the second block starts with 25 instead of 0, and swapped or
  // repeated blocks would be noticed. The 200000 bytes make three full blocks and a last one of
  // 3392.
  for (size_t i = 0; i < Content.size(); ++i) Content[i] = static_cast<char>(i % 251);
  WriteAll(Dir.Path + "body.eml", Content);
  const std::string Out = Dir.Path + "new/sub/queue.tmp";  // folder created on demand
  ASSERT_TRUE(JoinAddFiles(Out, Dir.Path + "body.eml", "MAIL FROM:<a@b>\r\n"));
  EXPECT_EQ(ReadAll(Out), "MAIL FROM:<a@b>\r\n" + Content);

  // An empty prefix must give an exact copy, with no line break or other byte in front.
  ASSERT_TRUE(JoinAddFiles(Dir.Path + "noprefix.tmp", Dir.Path + "body.eml", ""));
  EXPECT_EQ(ReadAll(Dir.Path + "noprefix.tmp"), Content);
}

TEST(StructureUnitRoutines, JoinAddFilesLeavesNoOutputOnFailure) {
  TempDir Dir;
  const std::string Out = Dir.Path + "out.tmp";
  EXPECT_FALSE(JoinAddFiles(Out, Dir.Path + "missing.eml", "prefix"));
  // The prefix must not be left behind in a partial file when the body cannot be read.
  EXPECT_FALSE(std::filesystem::exists(Out));
  // The output cannot be created: its "folder" is a file.
  WriteAll(Dir.Path + "afile", "x");
  // The body exists this time, so the failure can only come from the output side.
  WriteAll(Dir.Path + "body.eml", "body");
  EXPECT_FALSE(JoinAddFiles(Dir.Path + "afile/out.tmp", Dir.Path + "body.eml", "p"));
}

}  // namespace
