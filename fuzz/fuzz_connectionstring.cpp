// Database connection strings, as kestrova.ini's first line gives them: the
// halves and fields are split without harm, and neither the masked form
// Kestrova logs nor the form the database layer logs ever shows a password
// (field 2 of either half, trimmed) - unless the same text stands in
// another field of the string, where it is no secret.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/DBInterface.h"
#include "migration/KestrovaUnit.h"

namespace {

constexpr size_t kMaxInput = 2048;
constexpr int kMaxFields = 16;

/// Whether Text stands in a field of Half other than the password's.
bool InOtherField(std::string_view Half, const std::string& Text) {
  for (int I = 0; I < kMaxFields; ++I)
    if (I != 2 && DBInterface::ConnectionField(Half, I).find(Text) != std::string::npos) return true;
  // Fields past the ones looked at, and untrimmed bytes around a field.
  size_t Fields = 1;
  for (char C : Half) Fields += C == ';';
  return Fields > kMaxFields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  std::string Main, Backup;
  DBInterface::ParseConnectionString(Text, Main, Backup);
  const std::string Masked = KestrovaUnit::MaskConnectionString(Text);
  const std::string Hidden = DBInterface::HidePasswords(Text);
  for (const std::string* Half : {&Main, &Backup}) {
    const std::string Password = DBInterface::ConnectionField(*Half, 2);
    // (A password of one byte, or of the mask's stars, shows anywhere.)
    if (Password.size() < 2 || Password.find_first_not_of('*') == std::string::npos) continue;
    if (InOtherField(Main, Password) || InOtherField(Backup, Password)) continue;
    for (const std::string* Shown : {&Masked, &Hidden})
      if (Shown->find(Password) != std::string::npos) {
        std::fprintf(stderr, "password [%s] shown in [%s]\n", Password.c_str(), Shown->c_str());
        std::abort();
      }
  }
  return 0;
}
