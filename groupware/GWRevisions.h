#pragma once
// GWRevisions: earlier versions of the documents of Files folders.
//
// A revision is a copy of an item's attachment files (its item directory
// without subdirectories, "~index.dat" included) taken at a moment. The
// copies live in the item directory's "~rev/" folder, one folder per
// revision id; the revision index "~rev/~index.dat" lists them, newest
// first, one line per record ended by CR LF: id, hash, time stamp (Unix
// seconds of the local clock, decimal), owner id and comment, each
// URL-encoded and followed by "&". The hash of an item state is the
// lower-case hexadecimal MD5 of its "~index.dat", so two states with the
// same attachment index have the same hash. Writes of a revision index are
// serialised by the named file lock "GWRevisions_322"; reads take no lock.
//
// A revision id reaches a path: one that is not a safe path element
// (`GWAttachments::IsSafePathElement`) is refused. AttachmentPath is always
// an item directory ending with "/".

#include <cstdint>
#include <string>
#include <string_view>

namespace GWHelperUnit {
class TGWSessionObject;
}

namespace GWRevisions {

/// One revision record.
struct TRevisionInfo {
  std::string ID;       ///< a unique id, or the lock token of a WebDAV editing session
  std::string Hash;     ///< 32 lower-case hexadecimal digits
  int32_t TimeStamp = 0;  ///< Unix seconds of the local clock
  std::string Owner;    ///< owner id of the user who made it
  std::string Comment;
};

/// Parts of a record, as bits of a set (`SetFlags`).
enum TRevisionInfoPart : uint8_t { riID = 0, riHash = 1, riTimestamp = 2, riOwner = 3, riComment = 4 };
inline constexpr uint32_t RevisionPartBit(TRevisionInfoPart P) { return 1u << P; }
/// Hash, time stamp and comment: what a repeated revision of one id updates.
inline constexpr uint32_t RevisionUpdateFlags = 22;

/// Header line of a revision list, and the column the expanded form adds.
inline constexpr char RevisionListHeader[] = "RevID&RevHash&RevTimeStamp&RevOwner&RevComment&";
inline constexpr char RevisionEmailColumn[] = "RevEmail&";
/// Largest revision index read; a larger one is read as empty.
inline constexpr size_t kMaxRevisionIndexSize = 16u << 20;

/// True when the group session FI is of a Files folder (type "F") that is
/// not mapped to a directory.
bool IsRevisionEnabled(GWHelperUnit::TGWSessionObject& O, int FI);
/// Normal session: its owner setting `AutoRevisionMode` is not 0. Anonymous
/// (ticket) session with a ticket issuer: the issuer's owner setting (found
/// through the issuer's address, primary address allowed) is not 0. Else
/// false.
bool IsAutoRevisionEnabled(GWHelperUnit::TGWSessionObject& O, int FI);
/// AttachmentPath + "~rev/", with a RevID + RevID + "/". "" for an unsafe
/// RevID or an empty AttachmentPath.
std::string GetRevisionPath(std::string_view AttachmentPath, std::string_view RevID);
/// The MD5 (lower-case hex) of the item's "~index.dat" (of no bytes when
/// it is missing).
std::string GetRevisionHash(std::string_view AttachmentPath);
/// True when the newest record's hash differs from the current hash, or
/// there is no record.
bool CurrentVersionNotRevisioned(std::string_view AttachmentPath);
/// The index line of a record, without its CR LF.
std::string RevisionToString(const TRevisionInfo& Info);
/// The record of an index line (fields by position at "&", URL-decoded;
/// missing fields empty, a time stamp that is not a number 0).
TRevisionInfo StringToRevision(std::string_view Str);
/// The revision list: with Header the header line (plus "RevEmail&" when
/// Expanded) and CR LF; then the index (Expanded: each line with the owner's
/// URL-encoded address and "&" appended); with Last only its first line,
/// trimmed, and CR LF. O (may be nullptr) lends its owner-address cache.
std::string GetRevisionList(std::string_view AttachmentPath, bool Last, bool Header, bool Expanded,
                            GWHelperUnit::TGWSessionObject* O);
/// Info := the newest record; true when there is one.
bool GetLastRevision(std::string_view AttachmentPath, TRevisionInfo& Info);
/// Data (index lines) with each line's owner address (URL-encoded) and "&"
/// appended; the addresses come from O's owner-address cache (or a cache
/// of its own when O is nullptr or has none). Header is the list's header
/// line (it names the owner column "RevOwner"); a header without it leaves
/// Data as it is.
std::string ExpandRevisionData(std::string_view Header, std::string_view Data, GWHelperUnit::TGWSessionObject* O);
/// Takes a revision: a new unique id when RevNum is empty (a record is
/// added), else RevNum (its record's hash, time stamp and comment are
/// updated, the record made when missing). Copies the item directory's
/// files into the revision folder. Returns the revision id; "" for an
/// unsafe RevNum or when the folder or the index cannot be written.
std::string CreateRevision(std::string_view AttachmentPath, std::string_view Owner, std::string_view Comment,
                           std::string_view RevNum);
/// Puts the record in front of the index; the write's success.
bool AddRevisionInfo(std::string_view AttachmentPath, const TRevisionInfo& NewInfo);
/// Without RevID as `AddRevisionInfo`. With RevID, for the record of that
/// id (searched from the last line up): with Delete its line is removed (the
/// revision's files stay), else the parts SetFlags selects are copied from
/// NewInfo; not found, with CreateIfNotFound NewInfo is put in front,
/// otherwise nothing is written (false). True when the index was written.
bool EditRevisionInfo(std::string_view AttachmentPath, std::string_view RevID, const TRevisionInfo& NewInfo,
                      uint32_t SetFlags, bool CreateIfNotFound, bool Delete);
/// Copies the parts of NewInfo that SetFlags selects into Info.
void SetItemInfo(TRevisionInfo& Info, const TRevisionInfo& NewInfo, uint32_t SetFlags);
/// Before an item of a Files folder is updated: with ForceRevision a new
/// revision with RevisionComment; otherwise, with automatic revisions on,
/// a revision when the current state is not recorded yet: under a WebDAV
/// lock (holder set, mask bit 2) the lock's token is the id (one record
/// per editing session), the holder its owner and the comment the text
/// "revisions_webdav_auto_revision"; else a new id, the acting owner and
/// RevisionComment or the text "revisions_normal_auto_revision". A lock
/// token that is not a safe path element is replaced by a new id. An item
/// without attachment index has nothing to keep. The revision id, "" when
/// none was taken.
std::string ProcessRevisionAutoCreation(GWHelperUnit::TGWSessionObject& O, int FI, std::string_view ItemID,
                                        bool ForceRevision, std::string_view RevisionComment);

}  // namespace GWRevisions
