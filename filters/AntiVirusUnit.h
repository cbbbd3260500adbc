#pragma once
// AntiVirusUnit: the attachments of stored message files and the virus
// checks made on them.
//
// The attachment half splits a message file into attachment files, one per
// named MIME part (nested multiparts and embedded messages walked) and one
// per uuencoded block, and describes each by a `TAttachmentObject`; it also
// rewrites a message without the parts a caller marked for removal, putting
// a short notice, a replacement file, the same part under a new name, or
// nothing in their place. Both work on the file line by line and never build
// a MIME tree in memory.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Components/Lib/ObjectCollection.h"
#include "platform/rtl/ShortString.h"
#include "platform/rtl/SysUtils.h"

namespace AntiVirusUnit {

// ---- Attachment extraction and removal -------------------------------------

/// What a caller decided for an attachment.
enum TAttachmentActionType : uint8_t { vtNone = 0, vtReject = 1, vtRemove = 2, vtDelete = 3 };

/// One attachment of a message file (an entry of an attachment list).
class TAttachmentObject : public rtl::TObject {
 public:
  std::string AttachmentName;  ///< the part's file name, decoded and filtered (empty for uuencoded blocks)
  std::string AttachmentFile;  ///< full path of the extracted file
  std::string ContentType;     ///< "Content-Type: " up to the first ";"
  std::string ContentID;       ///< "Content-ID: " with its angle brackets
  std::string Dravlink;        ///< "X-Zandrel-Dravlink:" of the part
  rtl::TShortString<255> MailFile{};  ///< the message file the entry was taken from
  int64_t Size = 0;                 ///< bytes written; 0 until the file is closed
  /// Not a named part between boundary lines: a body without boundary, a
  /// part with a generated name, a uuencoded block, the whole message.
  bool NonBoundary = false;
  TAttachmentActionType ActionType = vtNone;
  bool Delete = false;  ///< the file was written by the extraction and may be deleted
  std::string Data;     ///< set by callers; for a removed part the virus name of the notice
  std::string Ex;
  bool Replace = false;                ///< removal puts ReplaceFile in the part's place
  rtl::TShortString<255> ReplaceFile{};  ///< file whose content replaces a removed part
  bool Copy = false;
};

/// An attachment list that owns its entries (frees them when it goes).
class TAttachmentList : public ObjectCollection::TObjectCollection {
 public:
  TAttachmentList() = default;
  TAttachmentList(const TAttachmentList&) = delete;
  TAttachmentList& operator=(const TAttachmentList&) = delete;
  ~TAttachmentList() override { ClearAndFree(); }
  TAttachmentObject* Attachment(int Index) const { return dynamic_cast<TAttachmentObject*>(Objects(Index)); }
};

/// Entries taken from MIME parts and uuencoded blocks of one message at
/// most; later ones are skipped (the whole-message entry is not counted).
inline constexpr int MaxAttachments = 201;
/// Nesting of multiparts and embedded messages walked at most; parts below
/// are read as the body of the deepest level walked.
inline constexpr int MaxPartDepth = 32;
/// Bytes of an attachment name at most.
inline constexpr std::size_t MaxAttachmentName = 255;

/// Name without the bytes below 32 and the characters " ' * / : < > ? \ |.
std::string FilterLocalFileName(std::string_view Name);

/// Splits the message file EFileName into attachment files under FPath (a
/// folder that ends with "/") and appends one entry per attachment to
/// Attachments (created when null), in file order: MIME parts depth first,
/// then uuencoded blocks, then the whole message.
/// - AllParts 0: named parts and uuencoded blocks (and unnamed "text/html"
///   bodies, named "<unique>.html", unless NoHTML); 1: also unnamed parts
///   (named "<unique>.tmp") and an entry for the whole message; 2 or more:
///   only the whole-message entry.
/// - OverWrite: write over an existing file; otherwise a taken name becomes
///   "<unique>." + name.
/// - NoContent: fill the list only, write nothing (`Delete` false).
/// - UTF8: names are UTF-8.
/// A name that filters down to "", "." or ".." (uuencode names included)
/// gets a generated name, so no file is ever written outside FPath. Body
/// lines are decoded whole, whatever their length. A message that cannot be
/// opened leaves the list unchanged; a part whose file cannot be created is
/// skipped. Never raises.
void ExtractAttachments(std::string_view EFileName, std::string_view FPath,
                        std::unique_ptr<TAttachmentList>& Attachments, int AllParts = 0, bool NoHTML = false,
                        bool OverWrite = false, bool NoContent = false, bool UTF8 = false);

/// The names of the message's attachments (as `ExtractAttachments` with
/// AllParts 0 and NoContent lists them, nothing written) joined by ", ";
/// uuencoded blocks give empty items. Empty when there are none.
std::string GetAttachmentNames(std::string_view FileName);

/// Rewrites every message file named by the entries (`MailFile`) without
/// its named parts that an entry marks `vtRemove` (name compared without
/// case, `ContentID` exactly too with MatchContentId; every named part with
/// AllAttachments), uuencoded blocks included. Unnamed parts always stay.
/// - not Silent: a removed part becomes a text notice ("Warning: antivirus
///   system report", the name and, from `Data`, the virus name), or the
///   content of `ReplaceFile` (Base64) when the entry has `Replace`.
/// - Silent without RenameAttach: the part goes without a trace.
/// - Silent with RenameAttach: the part keeps its content and is renamed in
///   its header; the first "*" of the mask stands for the old name.
/// sOldFile, when given, is cleared and then receives the name (message
/// file + ".tmp") the unchanged message was moved to.
/// True when some entry is `vtRemove`, none is `vtReject` and every message
/// file was rewritten; false without a list, when no entry is `vtRemove` or
/// one is `vtReject` (nothing changed), and when a message file could not
/// be read or rewritten (that file is left as it was). Never raises.
bool RemoveAttachments(ObjectCollection::TObjectCollection* Attachments, bool Silent, bool AllAttachments,
                       std::string_view RenameAttach, std::string* sOldFile, bool MatchContentId);

}  // namespace AntiVirusUnit

// ---- Virus and blocked-file checks ------------------------------------------
// The checks made on the attachment files have a header of their own.
#if __has_include("filters/AntiVirusUnitChecks.h")
#include "filters/AntiVirusUnitChecks.h"
#endif
