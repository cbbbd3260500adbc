#pragma once
// DBPending: minimal forms of routines of other modules that the database
// layer and the directory cache call and that have no code of their own
// yet. Each keeps its real module namespace, name and signature; its body is
// the least that keeps the callers' contracts. When the owning module is
// written, its declaration replaces the one here and the body here is
// deleted.

#include <string_view>

namespace DirectoryCacheUnit {
class TDirectoryNode;
}

// ---- Mailbox folder services ----------------------------------------------------------------

namespace IMAPShared {

/// True when the folder Dir holds the file "wrapper.dat". With a node whose
/// `FolderFlags` hold the wrapper state (bit 0), the answer is bit 1 and
/// nothing is read; otherwise a node gets bit 0 and, for a wrapper, bit 1.
/// Minimal form: tested on the disk; the directory cache is not told.
bool IsWrapperFolder(std::string_view Dir, DirectoryCacheUnit::TDirectoryNode* Node);

}  // namespace IMAPShared
