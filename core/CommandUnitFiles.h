#pragma once
// CommandUnit, server paths and file operations of the mail store.
//
// Server modules never copy, move, write or delete files of the mail store
// directly: they call the `...WithUpdate` routines here, which do the file
// operation and then tell everybody who keeps a picture of the store: the
// directory (storage usage) cache gets the size and count change, the
// small-files cache drops what it holds for the touched names and, when
// asked, the IMAP update queue is told so that connected clients see the
// change. An operation that fails sends no notice; while `MailPath` is
// empty none is sent at all (`SaveStringToFileWithUpdate` and
// `ForceDirectories` do not look at `MailPath`).
//
// The module also builds the standard paths (mailbox folders of accounts,
// unique temporary and queue file names, configuration-relative paths) and
// a few small texts (condition brackets, reply lists, per-address server
// strings, compact backups of records).
//
// Paths use "/" (`rtl::PathDelim`). Folders held in the configuration
// record are relative to the server root (`GetServerRootPath`).
// Paths the file operations get may not hold a NUL byte or a ".." step:
// such a call fails at once (false, nothing done, no notice), so that a
// name that came from outside can not reach beyond the folder it was put
// under.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"

namespace SmallFilesCacheUnit {
class TSmallFilesCache;
}

namespace CommandUnit {

using StructureUnit::TPlatform;

/// The platform whose separators the path routines write: the store of this
/// build lives on a Linux file system, whatever the record's `Platform_`
/// (written by the server's Windows builds) says.
inline constexpr TPlatform HostPlatform = StructureUnit::pLinux;

// ---- Module state (set by the host) --------------------------------------------------------

/// Counter of generated file names (wraps at 65,536; starts at a random
/// value in each process); under `tlStandard`.
extern uint16_t FileCount;
/// The archive folder (absolute, ending in "/"); empty = none.
extern std::string FullArchivePath;
/// The incoming queue folder (absolute, ending in "/"), where a message
/// handed back for another delivery pass waits as a ".dat" record file and
/// a ".tmp" message file of one name; empty = none. Set by the host.
extern std::string IncomingPath;
/// A further folder that belongs to the store.
struct TExternalDirEntry {
  std::string Path;  ///< absolute, ending in "/"
  int32_t Id = 0;
};
/// Further folders of the store (set by the host before use).
extern std::vector<TExternalDirEntry> ExternalDirectories;
/// The last file examined by `CheckFileActiveUpdate`.
extern std::string FLastActiveUpdateID;
/// The process's small-files cache, or null (the host sets it; not owned).
extern std::atomic<SmallFilesCacheUnit::TSmallFilesCache*> SmallFilesCache;

/// Per-address greeting texts.
struct TServerString {
  std::string IP;
  std::string ServerString;
  bool IsDomainName = false;
};
/// Filled by the host; read under `tlStandard`.
extern std::vector<TServerString> ServerStrings;
/// The default greeting text.
extern std::string GlobalServerString;

// ---- Paths ---------------------------------------------------------------------------------

/// The mail store folder: `MailPath` under the server root, ending in "/";
/// empty when `MailPath` is empty.
std::string GetMailPath();

/// The characters that may not occur in a name built for the store on
/// Platform: double quote, "*", "<", ">", "?", "|", and "/" on pWindows.
std::string_view PathChars(TPlatform Platform);
/// Mailbox with every character of `PathChars(HostPlatform)` or of Special
/// replaced by Replace, or deleted when Replace is '\0'.
std::string FilterSystemPath(std::string_view Mailbox, char Replace, std::string_view Special);
/// Str trimmed; a final "." becomes "_"; then a reserved device name is made
/// safe (`StringUnit::ReplaceReservedName`).
std::string FilterTrailingDot(std::string_view Str);
/// The mailbox folder of an account, relative to the mail store: DomainPath
/// (or Domain + "/" when empty) + the sorting prefix folders (with
/// `UseMailboxPathSorting`) + the main alias made safe + "/". Separators and
/// NUL bytes of the alias and of Domain are dropped, so the result stays
/// inside the domain folder; empty (refused) when the alias or the domain
/// leaves no usable folder name ("", ".", "..").
/// Example: alias johnsmith, prefix 4, groups 2, domain folder "example/"
/// give "example/jo/hn/johnsmith/".
std::string CreateMailboxPath(std::string_view Domain, std::string_view Alias, std::string_view DomainPath);

/// A unique file name (not created) in folder Temp: Temp + Prefix +
/// `FLocalServiceID` + "yyyymmddhhnnss" + (counter mod 10,000, 4 digits) +
/// Ext; with `FileNameEndsWithServerId` the service id follows the counter.
/// Unless NoCheck or Temp is empty, the folder is created first
/// (`CheckDirWithUpdate`). Runs under `tlStandard`. Never raises.
std::string GetFileName(std::string_view Temp, std::string_view Ext, bool NoCheck, std::string_view Prefix = {});
/// The service's own temporary folder: `TempPath` under the server root +
/// the current service's name + "/"; the system's temporary folder (ending
/// in "/") when no service runs or no server root is set.
std::string GetMailServerTempPath();
/// `GetFileName` in `GetMailServerTempPath` with no prefix.
std::string GetMailserverTempFileName(std::string_view Ext, bool NoCheck);

/// Whether Fpath (normalised to end in "/") lies inside the mail store, the
/// archive folder (while `Config.EventLog.AutoArchive` is set) or one of
/// the `ExternalDirectories`.
bool IsServerDir(std::string_view Fpath);
/// Drops one trailing "/", then splits at the last "/": Parent keeps the
/// "/", Child is the rest; without "/" Parent is empty and Child the whole.
void ParseDir(std::string_view Folder, std::string& Parent, std::string& Child);
/// `ParseDir`'s parent.
std::string ParentDir(std::string_view Folder);
/// Whether SubFolder lies in ParentFolder, compared in lower case by the
/// parent's length. With DotNotation a parent of "." holds everything (with
/// NotEqual: everything but "."). With NotEqual trailing doubled "/" of the
/// sub-folder are reduced and it must be strictly longer than the parent;
/// without it, at least as long.
bool IsSubDir(std::string_view ParentFolder, std::string_view SubFolder, bool NotEqual, bool DotNotation);

/// Path with every "/" replaced by "\" for pWindows, every "\" by "/" for
/// pLinux.
std::string FormatPlatformPath(std::string_view Path, TPlatform Platform = HostPlatform);
/// `FormatPlatformPath` in place, only when Path holds the other platform's
/// separator.
void CheckPlatformPath(std::string& Path);
void AnsiCheckPlatformPath(std::string& Path);

/// A configuration-relative file name made absolute: an empty FileName
/// gives "" (with IgnoreBlank it goes on as an empty name); separators are
/// converted; a full path is returned unchanged; otherwise Path + name, or
/// `ConfigPath` + name when Path is empty. SkipPlatformCheck changes nothing.
std::string GetFilePath(std::string_view FileName, std::string_view Path = {}, bool SkipPlatformCheck = false,
                        bool IgnoreBlank = false);
/// `GetFilePath(FileName)` when that names a file inside `ConfigPath` (a
/// full path is taken only when it lies below it); "" for an empty name, a
/// name with a ".." step or a NUL byte, and a full path elsewhere. For
/// files named by account records (member and organizer files), which are
/// read and written in the configuration folder only.
std::string GetContainedFilePath(std::string_view FileName);
/// A full FileName unchanged, else `GetFilePath(SubPath + FileName)`.
std::string GetFileSubPath(std::string_view SubPath, std::string_view FileName);
/// FileNames holds two names separated by ";"; each is resolved against
/// `ConfigPath` and the results are joined by ";".
std::string GetDoubleFilePath(std::string_view FileNames, std::string_view Path, bool SkipPlatformCheck,
                              bool IgnoreBlank);
/// This server's host name: the first ";"-separated item of
/// `StructureUnit::GetSystemBindIP()`, trimmed; "localhost" when empty.
std::string GetLocalServer();

// ---- File operations with notices (true on success) ------------------------------------------

/// Copies one file (`FileUnit::CopyFile`). Notice: `AddFile(DestName,
/// size change, true)` when an existing destination (measured only when
/// overwriting is allowed and its folder `IsServerDir`) was replaced, else
/// `AddFile(DestName, new size, false)`; the small-files cache drops
/// DestName; with UpdateIMAP `UpdateIMAPFile(DestName, true)`.
bool CopyFileWithUpdate(std::string_view FileName, std::string_view DestName, bool fFailIfExists, bool UTF8,
                        bool UseTemp, bool UpdateIMAP);
/// `CopyDirectoryRec` of Base + Directory into FPath (moving with Move).
/// Notices: `CopyDirectory(Base + Directory, FPath, Recursive, Move)` when
/// FPath `IsServerDir`; with Move the small-files cache drops the source
/// folder; with UpdateIMAP `UpdateIMAPDirectory(FPath, Recursive, true)`.
/// sLog, when given, collects the failures.
bool CopyDirectoryRecWithUpdate(std::string_view Base, std::string_view FPath, std::string_view Directory,
                                bool Recursive, bool Move, bool UTF8, std::string* sLog, bool UpdateIMAP);
/// `DeleteDirRec(Name, Files, Rec, UTF8)`. Notices: `DeleteDirectory(Name)`
/// when the parent of Name `IsServerDir`; the small-files cache drops the
/// folder.
bool DeleteDirRecWithUpdate(std::string_view Name, std::string_view Files, bool Rec, bool UTF8);
/// Deletes one file (its size taken first). Notices: `DeleteFile(FileName,
/// size)`; the small-files cache drops it; with UpdateIMAP
/// `UpdateIMAPFile(FileName, true)`.
bool DeleteFileWithUpdate(std::string_view FileName, bool UTF8, bool UpdateIMAP);
/// Creates the missing folders of Dir from the top down, announcing each
/// with `AddDirectory(folder, 0)`. A trailing "/" is dropped; names shorter
/// than 3 characters and existing folders are left alone. Created, when
/// given, receives each folder made (without "/", outermost first).
void ForceDirectories(std::string_view Dir, bool UTF8, std::vector<std::string>* Created = nullptr);
/// `ForceDirectories` of Value; whether the folder exists afterwards.
bool CheckDirWithUpdate(std::string_view Value, bool UTF8 = false, std::vector<std::string>* Created = nullptr);
/// Makes the folder, then `SystemUnit::SaveStringToFile`. Notice `AddFile`:
/// a new file: length of S, Replace false; Append: length of S, Replace
/// true; overwrite: length of S minus the old size, Replace true. A file
/// that DeleteIfEmpty removed is told as `DeleteFile(FileName, old size)`.
bool SaveStringToFileWithUpdate(std::string_view S, std::string_view FileName, bool DeleteIfEmpty, bool Append,
                                bool UTF8, bool Safe);
/// Moves a file or folder (`MoveFileQuick`; trailing "/" of folder names
/// dropped). Notices: a folder: `CopyDirectory(FileName, DestName, true,
/// true)` and the small-files cache drops both folders; a file:
/// `MoveFile(FileName, DestName, size, Replace, old size)` (Replace and the
/// destination's old size when it existed), the small-files cache drops
/// both names and, with UpdateIMAP, `UpdateIMAPFile` of DestName then of
/// FileName.
bool MoveFileWithUpdate(std::string_view FileName, std::string_view DestName, bool UTF8, bool UpdateIMAP);
/// An existing file: FSize = its size, FCount = 0; a missing one: 0 and 1
/// (the count of files a write would add). Always true.
bool GetFileStatus(std::string_view FileName, int64_t& FSize, int64_t& FCount);
/// When FileName is not the one examined last and its "Subject: " begins
/// (case ignored) with "Antivirus Active Update": counts `AVActiveUpdateID`
/// up, saves the configuration, posts message 1280 to the control service
/// and logs "Active Update activated" / "... could not be activated"; the
/// result is the post's. False otherwise.
bool CheckFileActiveUpdate(const std::string& FileName);

// ---- Other routines ----------------------------------------------------------------------------

/// Character codes of the condition values in bracket texts.
inline constexpr char BracketTrue = '\x01';
inline constexpr char BracketFalse = '\x00';
/// With FDoOperator "&" (FOperator) or "|"; BL "("; the value character; BR ")".
std::string GetBracketString(bool FState, bool FOperator, int32_t BL, int32_t BR, bool FDoOperator);
/// Evaluates a text of bracket pieces strictly from the left ("&" and "|"
/// have no precedence). An empty text, an exception: false. An unmatched ")"
/// ends the evaluation.
bool CheckBracketResult(std::string_view BracketResults);
/// ServerString := `GlobalServerString`, DomainName := the server's `Name`;
/// then the `ServerStrings` entries whose IP equals IP set DomainName
/// (`IsDomainName`) or ServerString (cut to 127 characters).
void GetServerString(std::string_view IP, std::string& ServerString, std::string& DomainName);
/// Leaves the final line of a numbered reply ("250-A\n250-B\n250 C" ->
/// "250 C").
void GetEndOfCommandList(std::string& List);
/// Size bytes at Buffer as one zlib stream, in Base64.
std::string StructBackupExport(const void* Buffer, int32_t Size);
/// Base64-decoded and inflated (the decoded bytes as they are when inflating
/// gives nothing); at most Size bytes copied to Buffer. Always true.
bool StructBackupImport(std::string_view Data, void* Buffer, int32_t Size);

}  // namespace CommandUnit
