// Server texts by language.
#include "accounts/ServerLocalization.h"

#include <filesystem>
#include <system_error>

#include "Components/Lib/XMLUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"

namespace ServerLocalization {

std::unique_ptr<TServerLocalization> gServerLocalization;

namespace {
// Guards the making and resetting of `gServerLocalization`; the lookups themselves run under the
// locks of the instance and its containers.
std::mutex InstanceCS;
}  // namespace

TLanguageContainer::TLanguageContainer(std::string_view FName) {
  std::error_code EC;
  const auto Size = std::filesystem::file_size(std::filesystem::path(std::string(FName)), EC);
  // A missing file sets EC instead of throwing, and the size is tested before parsing so that an
  // oversized file is never loaded. Both leave Hash empty.
  if (EC || Size > MaxLanguageFileSize) return;
  XMLUnit::TXMLObject Doc;
  if (!Doc.ParseXMLFile(FName)) return;
  for (const auto& Top : Doc.Children) {
    if (!rtl::SameText(Top->XMLTagName, "STRINGS")) continue;
    for (const auto& Item : Top->Children)
      if (!Item->XMLTagName.empty()) Hash[rtl::LowerCase(Item->XMLTagName)] = Item->Value();
    // Only the first "STRINGS" element counts; a second one would be ignored.
    break;
  }
}

std::string TLanguageContainer::Get(std::string_view Key) {
  std::lock_guard<std::mutex> Lock(CS);
  const auto It = Hash.find(rtl::LowerCase(Key));
  return It == Hash.end() ? std::string() : It->second;
}

void TServerLocalization::Init() {
  std::lock_guard<std::recursive_mutex> Lock(CS);
  if (Initialized) return;
  // Set before the scan, so an empty InstallPath or a folder that can not be listed is not tried
  // again; lookups then find no language.
  Initialized = true;
  if (CommandUnit::InstallPath.empty()) return;
  const std::filesystem::path Root(CommandUnit::InstallPath + std::string(LanguagesFolder));
  std::error_code EC;
  // The error-code forms do not throw: a listing error ends the loop and keeps the languages read
  // so far.
  for (std::filesystem::directory_iterator It(Root, EC), End; !EC && It != End; It.increment(EC)) {
    const std::string Name = It->path().filename().string();
    if (Name.empty() || Name[0] == '.') continue;
    const std::string File = (It->path() / std::string(LanguageFileName)).string();
    // An entry without a readable "lang.xml" still gets a container, an empty one, whose lookups
    // fall through to English.
    LangHash[rtl::LowerCase(Name)] = std::make_unique<TLanguageContainer>(File);
  }
}

std::string TServerLocalization::LocalizeString(std::string_view Key, std::string_view Lang) {
  const std::string L = rtl::LowerCase(Lang);
  Init();
  std::string Result;
  {
    std::lock_guard<std::recursive_mutex> Lock(CS);
    const auto It = LangHash.find(L);
    if (It != LangHash.end()) Result = It->second->Get(Key);
  }
  // Recurses at most once, because the second call has L equal to "en". An empty text counts as
  // missing: a key with an empty value in "de" gives the English text.
  if (Result.empty() && L != FallbackLanguage) return LocalizeString(Key, FallbackLanguage);
  return Result;
}

std::string TServerLocalization::GetString(std::string_view Key, std::string_view Lang) {
  std::string L(Lang);
  if (L.empty()) L = rtl::Trim(StructureUnit::MailServer.ServerLanguage.View());
  if (L.empty()) L = FallbackLanguage;
  TServerLocalization* Instance;
  {
    std::lock_guard<std::mutex> Lock(InstanceCS);
    if (!gServerLocalization) gServerLocalization = std::make_unique<TServerLocalization>();
    Instance = gServerLocalization.get();
  }
  return Instance->LocalizeString(Key, L);
}

void InitServerLocalization() {
  std::lock_guard<std::mutex> Lock(InstanceCS);
  if (!gServerLocalization) gServerLocalization = std::make_unique<TServerLocalization>();
}

// Must run after the last `GetString` has returned, since a lookup goes on using the instance
// after it has released InstanceCS.
void DoneServerLocalization() {
  std::lock_guard<std::mutex> Lock(InstanceCS);
  gServerLocalization.reset();
}

}  // namespace ServerLocalization
