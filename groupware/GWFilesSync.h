#pragma once
// GWFilesSync: Files folders mapped to directories on the server's disk.
//
// A Files folder whose parameters name a `path` mirrors that directory: each
// plain file is an item of class "F" whose attachment is the file itself,
// and with `sync` set the folder tree follows the directory tree. The disk
// side is `TSyncFilesClass`; `SyncFilesFolders` and `SyncFilesItems` bring
// the database in line with it through a super-user session of their own
// (flag value 8, so that its own calls never start another synchronisation).
//
// Names read from the disk or given by a client never lead out of the mapped
// directory: a name that is empty, ".", "..", holds a delimiter or a NUL, or
// is not UTF-8 is not mirrored, and symbolic links are neither listed nor
// followed.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace GWHelperUnit {
class TGWSessionObject;
}

namespace GWFolders {

/// One directory of a synchronised tree.
struct TSyncFolderObject {
  std::string FDRID;   ///< folder path in the group
  std::string FPath;   ///< directory with a trailing delimiter
  std::string FParam;  ///< the folder's parameters
};

/// One file of a mapped directory.
struct TSyncFileInfo {
  std::string FileName;
  int64_t FileSize = 0;
  int32_t FileTime = 0;  ///< Unix seconds of the modification time
  bool Found = false;    ///< an item exists for the file
};

using TSyncFileHash = std::map<std::string, TSyncFileInfo>;

/// Files folders mapped to directories (class methods only).
class TSyncFilesClass {
 public:
  /// Whether folder FDRID of the group is mapped to a directory: Path (with
  /// a trailing "/"), its `sync` value and its folder parameters. Reads the
  /// folder row; false when it does not exist or is not mapped.
  static bool IsFilesPathFolder(GWHelperUnit::TGWSessionObject& O, std::string_view GroupID, std::string_view FDRID,
                                std::string& Path, int32_t& Sync, std::string& FdrParam);
  /// Creates the directory with its missing parents. False for a path with
  /// a "." or ".." element or a NUL, or that is a symbolic link.
  static bool CreateFolder(std::string_view Path);
  /// Deletes the directory tree (links inside are removed, not followed).
  /// False for an unsafe path (as `CreateFolder`) or a symbolic link.
  static bool DeleteFolder(std::string_view Path);
  /// Moves the directory; false for an unsafe path on either side.
  static bool RenameFolder(std::string_view OldPath, std::string_view NewPath);
  /// False when the disk of Path reports no total size; otherwise appends
  /// Path and, depth first, every subdirectory of it.
  static bool FolderList(std::string_view Path, std::string_view FDRID, GWHelperUnit::TGWSessionObject* O,
                         std::vector<TSyncFolderObject>& FilesFolderList);
  /// The modification time of the directory itself (Unix seconds; 0 when
  /// it cannot be read).
  static int32_t FolderTimeStamp(std::string_view Path);
  /// False when the disk of Path reports no total size; otherwise every
  /// plain file of the directory in Hash under its name. A subdirectory
  /// changed after the session's last folder synchronisation asks for a new
  /// one (`LastSyncFolders` := 0, `FolderRefresh` incremented).
  static bool ItemList(std::string_view Path, GWHelperUnit::TGWSessionObject* O, int GroupIndex, TSyncFileHash& Hash);
  /// Whether Name may be mirrored as one element below a mapped directory.
  static bool IsSafeName(std::string_view Name);
};

/// Whether a row of the folder list is a Files folder with a non-zero `sync`.
bool FilesDirectoryMappingPresent(std::string_view FolderList);
/// Brings the mapped Files folders of the owner's group (FolderList, a folder
/// list result table of that group) in line with their directory trees.
/// False when nothing is mapped or a root's disk is not available.
bool SyncFilesFolders(std::string_view FolderList, std::string_view Owner, bool ReInit);
/// Brings the items of a mapped folder session in line with its files.
bool SyncFilesItems(GWHelperUnit::TGWSessionObject& O, int GroupIndex);

}  // namespace GWFolders

namespace GWHelperUnit {
/// The Files synchronisation table: per group id the time of its owner's last
/// Files synchronisation (every 30 minutes at most).
struct TFilesSynchronizationInfo {
  /// Whether the owner's Files folders are due for synchronisation; a due
  /// answer records the request.
  static bool ShouldSync(std::string_view GroupID, std::string_view OwnerEmail);
  /// Lists the folders of every owner that is due (which queues their
  /// synchronisation).
  static void ResyncAllNeeded();
  /// The owner's folder list through a super-user session acting for the
  /// owner; empty when a step fails.
  static void GetOwnerFolderList(std::string_view OwnerEmail, std::string& List);
};
}  // namespace GWHelperUnit
