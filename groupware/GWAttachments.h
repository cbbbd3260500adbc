#pragma once
// GWAttachments: the attachment store of groupware items.
//
// The files attached to an item (contact photos, event and task
// attachments, documents of Files folders) live outside the database: one
// directory per item under the group's attachment directory, holding the
// files and an index "~index.dat" with one line per attachment (name, type,
// Unix time, size, description, parameters; each field followed by ";",
// text fields URL-encoded, lines ended by CR LF).
//
// Layout (every directory ends with "/"):
// - group directory: the mailbox of the group's owner + "~gw/attachments/" +
//   group id + "/" (setting `CalendarAttachmentsMailboxPath`, on by default),
//   else the legacy root `CalendarCore::FullCalendarAttachmentsPath` + group
//   id + "/"; a legacy directory is moved to the mailbox on first use;
// - item directory: group directory + item id + "/" (+ the revision's
//   directory for a revision id);
// - attachment file: item directory + stored name.
//
// Items of a Files folder mapped to a disk directory use the "external"
// form: the item id is "?" + group id + "?" + item id, the group id is the
// mapped directory, the one attachment is the file itself, no index is kept.
//
// Names, item ids, group ids and revision ids that reach a path are checked
// first: empty names, "." and "..", path separators and NUL bytes are
// refused (the call fails as for a missing attachment), so that nothing a
// client or a card names can leave the store's directory.
//
// File journal: while a journal is open for a session (`TFileJournal`),
// every file the store writes or deletes for that session is remembered
// (with a copy of what it replaced); `Rollback` restores the files as they
// were, so that a transaction whose commit fails leaves no files behind.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace AnsiStringsUnit {
class TAnsiStringList;
}
namespace GWHelperUnit {
class TGWSessionObject;
struct TGroupSession;
}  // namespace GWHelperUnit

namespace GWAttachments {

using GWHelperUnit::TGroupSession;
using GWHelperUnit::TGWSessionObject;

/// Field limits of an attachment record, in bytes.
inline constexpr size_t kMaxAttName = 255;
inline constexpr size_t kMaxAttType = 63;
inline constexpr size_t kMaxAttDesc = 255;
inline constexpr size_t kMaxAttParams = 255;
/// An encoded stored name this long or longer is shortened ...
inline constexpr size_t kEncodedNameLimit = 128;
/// ... to this many characters before its extension.
inline constexpr size_t kEncodedNameKeep = 120;
/// Index lines read at most from one "~index.dat".
inline constexpr size_t kMaxIndexEntries = 100000;
/// The box a reduced photo is fitted into.
inline constexpr int32_t kPhotoBoxWidth = 300;
inline constexpr int32_t kPhotoBoxHeight = 300;

/// Name of the index file of an item directory.
inline constexpr char IndexFileName[] = "~index.dat";
/// Name of the revision directory inside an item directory.
inline constexpr char RevisionDirName[] = "~rev";

/// One attachment of an item.
struct TAttachment {
  std::string Name;    ///< stored file name, the attachment id (at most 255 bytes)
  std::string Type_;   ///< "F" file, "U" URL, "I" id, "P" photo (at most 63 bytes)
  int32_t Time = 0;    ///< Unix seconds
  int32_t Size = 0;    ///< bytes
  std::string Desc;    ///< display name (at most 255 bytes)
  std::string Params;  ///< URL-query parameters, e.g. "mimetype=image%2Fjpeg" (at most 255 bytes)
  bool Delete = false; ///< marked for removal: not written to the index
};
using TAttachments = std::vector<TAttachment>;

/// Whether a name, id or revision id may be used as one path element:
/// not empty, not "." or "..", no "/", "\" or NUL byte.
bool IsSafePathElement(std::string_view S);

/// True for the external form of ObjectID (at least two characters, the
/// first "?").
bool IsExternalAttPath(const TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID);
/// The group's attachment directory (computed once, kept in
/// `Group.GroupAttachmentPath`); "" for an unsafe GroupID.
std::string GetAttPathInternal(TGroupSession& Group, std::string_view GroupID);
/// The item directory ("/" at the end); in the external form GroupID. ""
/// when an id is unsafe.
std::string GetAttPath(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID,
                       std::string_view RevID);
/// The item's index file exists (always true in the external form).
bool AttachmentExists(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID,
                      std::string_view RevID);
/// Att := the entries of the item's index (a missing index gives none).
/// True when at least one entry was read.
bool LoadAttIndex(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID, std::string_view RevID,
                  TAttachments& Att);
/// Writes the entries not marked `Delete`; when none is left and the item
/// has no revision directory, removes the whole item directory. True
/// unless the index could not be written.
bool SaveAttIndex(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID, std::string_view RevID,
                  TAttachments& Att);
/// Index of the entry named Name (exact), -1 when none.
int GetAttIndex(std::string_view Name, const TAttachments& Att);
int FindAttIDInList(const TAttachments& Att, std::string_view AttID);
/// Parses index text (lines at LF, trimmed, six ";" fields by position,
/// fields 1, 2, 5, 6 URL-decoded and cut to their limits).
TAttachments ParseAttIndex(std::string_view Text);
/// The index text of the entries not marked `Delete`.
std::string FormatAttIndex(const TAttachments& Att);

/// The attachment list as a result table ("AttName&AttType&AttTime&AttSize&
/// AttDesc&AttParams&" then one line per entry); only AttNameID when given.
/// "" when the ids are unsafe.
std::string GetAttachmentObjectList(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID,
                                    std::string_view RevID, std::string_view AttNameID);
/// The content of the attachment file ID ("" when missing or unsafe).
std::string GetAttachmentObject(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID,
                                std::string_view RevID, std::string_view ID);
/// The full path of the attachment file (name URL-encoded when it holds
/// bytes above 127, except in the external form); "" when unsafe.
std::string GetAttachmentPath(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID,
                              std::string_view RevID, std::string_view AttName);
/// Adds or replaces an attachment from the URL-query Params ("AttName"
/// required; "AttType", "AttTime", "AttSize", "AttDesc", "AttParams",
/// "AttSkipValue") with the content Value. A photo ("P") longer than
/// `MaxvCardPhotoSize` is reduced (`OptimizePhotoAtt`; Value then holds
/// the stored bytes). Returns the stored name; "" when nothing was stored:
/// no or an unsafe name, a failed write, or the mailbox quota (the
/// session's `LastError` 8).
std::string AddAttachmentObject(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID,
                                std::string_view Params, std::string& Value);
/// Deletes the attachment ID, or (ID empty) every attachment whose name is
/// not among the ";"-separated KeepIDs. True when any entry was considered.
bool DeleteAttachmentsObject(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID,
                             std::string_view ID, std::string_view KeepIDs);
/// Deletes every attachment of the item when it has an index.
void DeleteObjectAttachmentsIfExists(TGWSessionObject* O, int FI, std::string_view GroupID,
                                     std::string_view ObjectID);
/// The ids of ItemList that have an item directory (all of them for a
/// mapped Files folder). Owned by the caller.
std::unique_ptr<AnsiStringsUnit::TAnsiStringList> GetItemsWithAttachment(
    TGWSessionObject* O, int FI, std::string_view GroupID, const AnsiStringsUnit::TAnsiStringList& ItemList);
/// `DeleteObjectAttachmentsIfExists` for each item of ItemList.
void DeleteObjectAttachmentsIfExistsForWholeFolder(TGWSessionObject* O, int FI, std::string_view GroupID,
                                                   const AnsiStringsUnit::TAnsiStringList& ItemList);

/// The item directories of an empty item id in both groups are equal (FI
/// source, FN target group session).
bool HaveSameStoragePath(TGWSessionObject* O, int FI, int FN, std::string_view OldGroupId,
                         std::string_view NewGroupId);
/// Moves the whole item directory (created parent and one retry on
/// failure). True when moved or when there was nothing to move.
bool MoveAttachmentSimple(TGWSessionObject* O, int FI, int FN, std::string_view OldGroupId,
                          std::string_view NewGroupId, std::string_view OldItemId, std::string_view NewItemId);
/// Moves file by file (either side may be a mapped Files folder); writes the
/// target index unless that side is mapped and removes the source item
/// directory unless that side is mapped. True when every file moved.
bool MoveAttachmentComplex(TGWSessionObject* O, int FI, int FN, std::string_view OldGroupId,
                           std::string_view NewGroupId, std::string_view OldItemId, std::string_view NewItemId,
                           TAttachments& Att);
/// The simple move when neither side is mapped, else the complex one.
bool MoveAttachmentEx(TGWSessionObject* O, int FI, int FN, std::string_view OldGroupId, std::string_view NewGroupId,
                      std::string_view OldItemId, std::string_view NewItemId, TAttachments& Att);
/// Att := the source index when one side is mapped, else empty.
void LoadAttIndexIfNeeded(TGWSessionObject* O, int FI, int FN, std::string_view OldGroupId,
                          std::string_view OldItemId, TAttachments& Att);
/// For a folder session of a mapped Files folder: GroupID := the mapped
/// directory, ObjectID := "?" + group id + "?" + item id.
void ProcessGroupIDAndObjectID(TGWSessionObject* O, int FI, std::string& GroupID, std::string& ObjectID);
/// The full path of the item directory.
std::string GetUltimateAttachmentItemPath(TGWSessionObject* O, int FI, std::string_view ItemID);
/// Answers an attachment file request (URL query, first item names it):
/// none (the path), "REVID" (path in a revision), "URL" (WebDAV URL),
/// "TICKET" (access-ticket URL, at most 255 characters), "LOCK" (path,
/// size recorded; `LastError` 12 when locked), "UNLOCK" ("1" kept, "0"
/// removed for quota (8) or virus (9), "" without a LOCK). "" for a missing
/// file. Never raises.
std::string ProcessAttachmentFile(TGWSessionObject* O, int FI, std::string_view GroupID, std::string_view ObjectID,
                                  std::string_view AttName, std::string_view Params);
/// True when Data (a file name with IsFile, else content) is clean or no
/// check applies; a virus sets `LastError` 9 and gives false.
bool CheckAttachmentAntivirus(TGWSessionObject* O, std::string& Data, bool IsFile);
/// The ZIP file of the group session's ticket attachments (rebuilt when a
/// source is newer); "" when it cannot be made.
std::string GetZipTicketPath(TGWSessionObject* O, int FI);

/// Reduces a photo attachment: Value is re-encoded as JPEG fitting
/// 300x300 (the "mimetype" of Att.Params becomes "image/jpeg"); undecodable
/// data is kept as it is. Att.Size := the length of Value, which is
/// written to FileName. True when the photo was reduced.
bool OptimizePhotoAtt(TAttachment& Att, std::string& Value, std::string_view FileName);

/// Remembers, while alive, the files the store changes for Session and,
/// unless `Commit` was called, puts them back as they were when it ends
/// (new files removed, replaced or deleted files restored, emptied item
/// directories removed). Journals of one session nest: only the outermost
/// one acts.
class TFileJournal {
 public:
  explicit TFileJournal(TGWSessionObject& Session);
  ~TFileJournal();
  TFileJournal(const TFileJournal&) = delete;
  TFileJournal& operator=(const TFileJournal&) = delete;
  /// Keeps the changes.
  void Commit();
  /// Puts the files back now.
  void Rollback();

 private:
  /// Ends this level; at the outermost level, with Restore, puts the
  /// files back first.
  void Finish(bool Restore);
  TGWSessionObject* Session;
  bool Outermost = false;
  bool Done = false;
};

}  // namespace GWAttachments
