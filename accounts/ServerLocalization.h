#pragma once
// ServerLocalization: texts the server writes itself (automatic revision
// comments, meeting messages) in the server's language. Each language is a
// folder of InstallPath + "xml/server/" (its name, lower-cased, is the
// language code, such as "en") holding "lang.xml": an XML document whose
// element "STRINGS" has one child per text, the child's tag name
// (lower-cased) being the key and its value the text; a later child with
// the same key replaces an earlier one. Texts are looked up by key in the
// language asked for, falling back to English.
//
// The language folders are scanned once per instance, at the first lookup;
// a folder added later is not seen until the process restarts.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ServerLocalization {

/// Name of a language's file in its folder, and the folder of the
/// languages under the server root.
inline constexpr std::string_view LanguageFileName = "lang.xml";
inline constexpr std::string_view LanguagesFolder = "xml/server/";
/// The language every lookup falls back to.
inline constexpr std::string_view FallbackLanguage = "en";
/// Most bytes of one "lang.xml" read; a larger file gives an empty language.
inline constexpr size_t MaxLanguageFileSize = 8 * 1024 * 1024;

/// The texts of one language.
class TLanguageContainer {
 public:
  /// Reads the file FName; a missing, oversized or unreadable file gives
  /// an empty language.
  explicit TLanguageContainer(std::string_view FName);
  /// The text of Key (any case), or empty.
  std::string Get(std::string_view Key);

 private:
  std::mutex CS;
  std::unordered_map<std::string, std::string> Hash;
};

/// The languages of one server root.
class TServerLocalization {
 public:
  /// The text of Key in Lang (empty Lang: the server language
  /// `MailServer.ServerLanguage`, and when that is empty too "en"), from
  /// the process-wide instance (made at the first call when the start-up
  /// has not made it).
  static std::string GetString(std::string_view Key, std::string_view Lang = {});
  /// The text of Key in Lang (any case), else its English text, else empty.
  std::string LocalizeString(std::string_view Key, std::string_view Lang);
  /// Scans the language folders once (later calls do nothing).
  void Init();

 private:
  bool Initialized = false;
  std::recursive_mutex CS;
  std::unordered_map<std::string, std::unique_ptr<TLanguageContainer>> LangHash;
};

/// The process-wide instance: made by `InitServerLocalization`, freed by
/// `DoneServerLocalization`.
extern std::unique_ptr<TServerLocalization> gServerLocalization;
void InitServerLocalization();
void DoneServerLocalization();

}  // namespace ServerLocalization
