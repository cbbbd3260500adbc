#pragma once
// DBPending: minimal forms of routines of other modules that the database
// layer and the directory cache call and that have no code of their own
// yet. Each keeps its real module namespace, name and signature; its body is
// the least that keeps the callers' contracts. When the owning module is
// written, its declaration replaces the one here and the body here is
// deleted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace DirectoryCacheUnit {
class TDirectoryNode;
}

// ---- Server paths (server core) ---------------------------------------------------------

namespace CommandUnit {

/// One further folder that belongs to the store.
struct TExternalDirEntry {
  std::string Path;  ///< ends with "/"
  int32_t Id = 0;    ///< root id given out by the directory cache
};

/// The archive folder (ends with "/"); set by the host. Empty at first.
extern std::string FullArchivePath;
/// Further folders of the store; set by the host. Empty at first.
extern std::vector<TExternalDirEntry> ExternalDirectories;

/// Folder without one trailing "/" split at its last "/": Parent keeps the
/// "/", Child is the rest; without a "/" Parent is empty and Child is all.
void ParseDir(std::string_view Folder, std::string& Parent, std::string& Child);
/// `ParseDir`'s Parent of Folder.
std::string ParentDir(std::string_view Folder);
/// Brings Path to this platform's form in place: every "\" becomes "/".
void AnsiCheckPlatformPath(std::string& Path);

}  // namespace CommandUnit

// ---- Mailbox folder services ----------------------------------------------------------------

namespace IMAPShared {

/// True when the folder Dir holds the file "wrapper.dat". With a node whose
/// `FolderFlags` hold the wrapper state (bit 0), the answer is bit 1 and
/// nothing is read; otherwise a node gets bit 0 and, for a wrapper, bit 1.
/// Minimal form: tested on the disk; the directory cache is not told.
bool IsWrapperFolder(std::string_view Dir, DirectoryCacheUnit::TDirectoryNode* Node);

}  // namespace IMAPShared
