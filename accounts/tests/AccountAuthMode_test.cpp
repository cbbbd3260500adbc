// Authentication modes of accounts that keep no standard password.
#include "accounts/AccountAuthMode.h"
#include "accounts/tests/AccountTestFixture.h"

namespace accounts_test {
namespace {

using StructureUnit::TAuthMode;

// Runs the mode-specific password check directly on account records built in memory, with no
// account search, login or save around it. A table pairs a mode, a stored password and a mode
// value with a typed password and the expected answer. A second test moves the mode value into a
// file and gives the account that file's path instead. The password field holds a digest in the
// MD5 mode and readable text in the case-insensitive mode.
class AuthModeTest : public AccountTest {};

// The record is never saved, so the check sees just these settings on top of what MakeUser fills
// in. The mode is set afterwards, so it replaces whatever mode MakeUser left.
TUserSetting ModeUser(TAuthMode Mode, std::string_view Password, std::string_view Value = {}) {
  TUserSetting U = MakeUser("joe", Password);
  U.AuthMode = Mode;
  U.AuthModeValue.Assign(Value);
  return U;
}

// A value may hold alternatives separated by "|", and one match is enough: the digest made with
// "salt" passes for "other|salt" but fails for "other" alone. Standard, any and migration modes
// are refused even with the right password, so a caller must not take false here as proof of a
// wrong password in those modes.
TEST_F(AuthModeTest, EveryModeWithRightWrongAndEmptyPasswords) {
  struct Case {
    TAuthMode Mode;
    const char* Stored;
    const char* Value;
    const char* Pass;
    bool Accepted;
  };
  // Digests: MD5 of the UTF-16LE text of password + value, upper-case hex
  // stored (the comparison ignores the case).
  const Case Cases[] = {
      {StructureUnit::amStandardWideStringMD5, "4361DB089FA6781452C40653483C3556", "", "Secret1", true},
      {StructureUnit::amStandardWideStringMD5, "43b6db10c43ed43852c949f04cfd700e", "", "Secret1", true},
      {StructureUnit::amStandardWideStringMD5, "4361DB089FA6781452C40653483C3556", "", "secret1", false},
      {StructureUnit::amStandardWideStringMD5, "4361DB089FA6781452C40653483C3556", "", "", false},
      {StructureUnit::amStandardWideStringMD5, "D51A1B5B2C40555B393D16934A1E1DBE", "salt", "Secret1", true},
      {StructureUnit::amStandardWideStringMD5, "D51A1B5B2C40555B393D16934A1E1DBE", "other|salt", "Secret1", true},
      {StructureUnit::amStandardWideStringMD5, "D51A1B5B2C40555B393D16934A1E1DBE", "other", "Secret1", false},
      // Code-page text: "p\xe4sswort" is read in Windows-1252.
      {StructureUnit::amStandardWideStringMD5, "13954337F309863C504494D80BC9FC03", "", "p\xe4sswort", true},
      {StructureUnit::amStandardCaseInsensitive, "MiXeD", "", "mixed", true},
      {StructureUnit::amStandardCaseInsensitive, "MiXeD", "", "MIXED", true},
      {StructureUnit::amStandardCaseInsensitive, "MiXeD", "", "mixe", false},
      {StructureUnit::amStandardCaseInsensitive, "MiXeD", "", "", false},
      {StructureUnit::amStandardCaseInsensitive, "", "", "", false},
      {StructureUnit::amStandard, "Secret1", "", "Secret1", false},
      {StructureUnit::amAny, "Secret1", "", "Secret1", false},
      {StructureUnit::amMigration, "Secret1", "", "Secret1", false},
      {StructureUnit::amMigration, "", "", "anything", false},
      // No Windows logon, no directory server listening, no
      // synchronisation library: every password is refused.
      {StructureUnit::amNT, "", "WORKGROUP;joe", "Secret1", false},
      {StructureUnit::amAD, "", "ldap://127.0.0.1:1", "Secret1", false},
      {StructureUnit::amAD, "", "ldap://127.0.0.1:1|ldap://127.0.0.1:2;cn=joe", "Secret1", false},
      {StructureUnit::amADTemporary, "", "127.0.0.1:1", "Secret1", false},
      {StructureUnit::amDLL, "", "lib;value", "Secret1", false},
      {StructureUnit::amDLL, "", "lib;value", "", false},
  };
  for (const Case& C : Cases) {
    const TUserSetting U = ModeUser(C.Mode, C.Stored, C.Value);
    // The rows share one assertion, so the message carries the mode, value and password that
    // identify the failing row.
    EXPECT_EQ(AccountUnit::CheckAuthMode(U, C.Pass, "example.com"), C.Accepted)
        << "mode " << int(C.Mode) << " value '" << C.Value << "' pass '" << C.Pass << "'";
  }
}

TEST_F(AuthModeTest, ValuesComeFromAFileNamedByTheSetting) {
  const std::string File = Root + "salts.txt";
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the check reads it.
  std::ofstream(File, std::ios::binary) << "first|salt";
  // The digest belongs to "Secret1" with "salt". It can match only when the file is read and split
  // at "|": "first" fails, then "salt" fits.
  TUserSetting U = ModeUser(StructureUnit::amStandardWideStringMD5, "D51A1B5B2C40555B393D16934A1E1DBE", File);
  EXPECT_TRUE(AccountUnit::CheckAuthMode(U, "Secret1", "example.com"));
  EXPECT_FALSE(AccountUnit::CheckAuthMode(U, "Secret2", "example.com"));
  // A missing file leaves one empty value: the digest of the password alone.
  U = ModeUser(StructureUnit::amStandardWideStringMD5, "4361DB089FA6781452C40653483C3556", Root + "missing.txt");
  // This is the digest from the table's first row, made without a value, so a match also shows
  // that the missing file's path was not used as the salt.
  EXPECT_TRUE(AccountUnit::CheckAuthMode(U, "Secret1", "example.com"));
}

}  // namespace
}  // namespace accounts_test
