#pragma once
// CommandUnit, settings file: writing and reading settings.cfg (the whole
// configuration record `StructureUnit::MailServer`, scrambled by
// `StructureUnit::CryptData`) and domains.cfg (the domain list, one
// string[95] of 96 bytes per domain, not scrambled), the module globals that
// say where the server lives, and the resolution of the record's relative
// paths against the server root.
//
// This header is the settings-file part of the `CommandUnit` module; the
// module's log writer and named locks live in core/CommandUnit.h.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/DomainUnit.h"
#include "core/StructureUnit.h"

namespace CommandUnit {

/// False until the host has loaded the settings file (`LoadConfig` sets it);
/// while false, `SaveConfig` refuses to write.
extern std::atomic<bool> ConfigLoaded;
/// The configuration folder, with a trailing "/"; set by the host at
/// start-up (empty in programs that never load settings).
extern std::string ConfigPath;
/// The server root (install folder), with a trailing "/"; the relative paths
/// of the configuration record are relative to it. Set by the host.
extern std::string InstallPath;

/// Names of the two files in `ConfigPath`.
inline constexpr std::string_view SettingsFileName = "settings.cfg";
inline constexpr std::string_view DomainsFileName = "domains.cfg";
/// The version text a save writes into `SettingsVersion`.
inline constexpr std::string_view SettingsVersionText = "11.0.0.0 (2014-01-17)";
/// Bytes a caller's settings image must hold at least: the record through
/// the version text written into it.
inline constexpr int32_t SettingsImageMinSize = 55016;
/// Largest domains.cfg `LoadDomainsFile` accepts, in domains.
inline constexpr int32_t MaxDomainsFileEntries = 1000000;

/// The outgoing queue: the folder the server's sending service reads its
/// queue files from, with a trailing "/". Set by the host at start-up.
extern std::string OutgoingPath;
/// The retry queue, under which the dated folders of queue files waiting
/// for a later attempt lie, with a trailing "/". Set by the host.
extern std::string RetryPath;

/// Writes settings.cfg (and domains.cfg), or only touches settings.cfg.
/// 1. Refused (false, logged "<program>: Attempt to save not loaded Config")
///    while `ConfigLoaded` is false; nothing is created.
/// 2. Under the named lock `tlStandard`:
///    - unless SkipDomains or pMSettings is given, and when
///      `DomainUnit::DomainList` exists, domains.cfg is written with
///      `MailServer.Domains` entries of the list (no more than the list
///      holds); success makes the result true; errors are dropped;
///    - with TouchOnly the modification time of settings.cfg is set to now;
///    - otherwise, when `MailServer.Name` is empty, the settings are taken as
///      invalid: logged "<program>  Attempt to save invalid settings into
///      file", nothing written. Else the image (pMSettings with SettingsSize
///      bytes, a size below 0 or above 55,261 taken as 55,261; or a copy of
///      `MailServer`) gets `SettingsVersion` = `SettingsVersionText` and
///      `Domains` = `MailServer.Domains` written into it, is scrambled and
///      saved whole (through a temporary file moved over settings.cfg, the
///      folder created when missing). A caller's image keeps the two values
///      and stays readable. True when the file was written. An image of
///      fewer than `SettingsImageMinSize` bytes is refused (logged as
///      invalid settings) because the version text would not fit.
///    - the change goes to the maintenance log: Who, "updated" or
///      "Touched", "System".
///    - a bound storage library (`DBUnit::DBInitialized`) reloads its
///      configuration: `DBLoadConfig` with `InstallPath`.
/// 3. Then the services' start-up settings are applied.
/// Returns true when a file was written. Never raises.
bool SaveConfig(bool SkipDomains, bool TouchOnly, std::string_view Who, void* pMSettings = nullptr,
                int32_t SettingsSize = 0);

/// Reads a settings file into Rec: the file must hold exactly 55,261 bytes;
/// they are unscrambled with `CryptData`. True on success; false (Rec
/// unchanged) when the file is missing, unreadable or of another size.
bool LoadSettingsFile(std::string_view FileName, StructureUnit::TMailServer& Rec);

/// Reads a domains file into List (replacing its content): 96 bytes per
/// domain. True on success; false (List unchanged) when the file is missing,
/// unreadable, not a whole number of entries or longer than
/// `MaxDomainsFileEntries` entries. An empty file gives an empty list.
bool LoadDomainsFile(std::string_view FileName, DomainUnit::TDomainList& List);

/// The host's start-up load, the inverse of `SaveConfig`: reads
/// `ConfigPath` + settings.cfg into `MailServer` and `ConfigPath` +
/// domains.cfg into `DomainUnit::DomainList` (a missing domains.cfg gives an
/// empty list), then sets `ConfigLoaded`. False (nothing changed) when
/// settings.cfg cannot be loaded or domains.cfg exists but is damaged.
bool LoadConfig();

/// A path of the configuration record as a path of this platform: every
/// "\" becomes "/"; a relative path is taken as relative to the server root
/// and gets `InstallPath` in front (a "/" is put between when InstallPath
/// does not end with one). An empty Path stays empty.
/// Example: "calendar\groupware.db" -> InstallPath + "calendar/groupware.db".
std::string GetServerRootPath(std::string_view Path);

}  // namespace CommandUnit
