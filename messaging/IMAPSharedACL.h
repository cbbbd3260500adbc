#pragma once
// IMAPSharedACL: access control lists of mailbox folders. Who may do what
// on which folder of a mailbox is kept in the file "acl.dat" in the owner's
// mailbox folder, as IMAP rights letters (RFC 4314, plus the obsolete "c"
// and "d" of RFC 2086). This module holds the rights arithmetic, the file's
// reader and writer, the rights of one address on one folder (inherited
// from parent folders, groups, "anyone" and the "*" folder), the
// restriction list of public shares, the default entry of a published
// group mailbox and the mapping of groupware folder rights.
//
// "acl.dat": one line per identifier (a lower-cased address, "[group]" or
// "anyone"), optionally "URL-encoded display name <identifier>", then for
// each folder "," + URL-encoded folder key + "=" + rights letters ("''" for
// none); ";" is read as ",". Folder keys are "/"-delimited below the
// mailbox root with the inbox as "inbox"; "." is the root, "*" every
// folder. A "\" in a stored key is read as "/".

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "messaging/IMAPUnitMailbox.h"

namespace IMAPShared {

using IMAPUnit::TGeneralMailboxInfo;
using IMAPUnit::TMailboxInfo;
using IMAPUnit::TSpecificMailboxInfo;

// ---- Rights ---------------------------------------------------------------------------

inline constexpr uint32_t iaclLookup = 1;
inline constexpr uint32_t iaclRead = 2;
inline constexpr uint32_t iaclKeep = 4;
inline constexpr uint32_t iaclWrite = 8;
inline constexpr uint32_t iaclInsert = 16;
inline constexpr uint32_t iaclPost = 32;
inline constexpr uint32_t iaclCreate = 64;
inline constexpr uint32_t iaclDelete = 128;
inline constexpr uint32_t iaclExpunge = 256;
inline constexpr uint32_t iaclDeleteMailbox = 512;
inline constexpr uint32_t iaclAdminister = 1024;
inline constexpr uint32_t iaclvCreate = 2048;
inline constexpr uint32_t iaclvDelete = 4096;
/// Number of rights.
inline constexpr int ACLRightsCount = 13;

/// The letters of the rights in bit order.
inline constexpr std::string_view BitToCharsTable = "lrswipktexacd";
/// The names of the rights in bit order.
inline constexpr std::array<std::string_view, ACLRightsCount> BitToStringsTable = {
    "\\iaclLookup", "\\iaclRead",    "\\iaclKeep",           "\\iaclWrite",      "\\iaclInsert",
    "\\iaclPost",   "\\iaclCreate",  "\\iaclDelete",         "\\iaclExpunge",    "\\iaclDeleteMailbox",
    "\\iaclAdminister", "\\iaclvCreate", "\\iaclvDelete"};
/// Every byte value to its right's bit; 0 for bytes that are no rights letter.
extern const std::array<uint32_t, 256> CharToRightsTable;

/// Every right, as the owner of a folder holds them.
inline constexpr std::string_view AllACLRights = "lrswipkcdexta";
/// The owner's rights on its spam folder.
inline constexpr std::string_view SpamFolderACLRights = "lrswipetad";

/// The rights set of Letters (each byte looked up; "''" gives 0).
uint32_t RightsToNum(std::string_view Letters);
/// The letters of Rights in bit order, then "8" when Inherited_.
std::string NumToRights(uint32_t Rights, bool Inherited_);
/// Letters with the virtual rights made consistent: "d" is added when "e"
/// and "t" are there, then a "d" adds missing "e" and "t"; the same for "c"
/// with "k" and "x".
std::string UpdateVirtualRights(std::string_view Letters);

// ---- Identifiers ------------------------------------------------------------------------

/// The identifier part of a line: User alone without Name; Compact: User +
/// "/" + Base64 of Name; otherwise Name + " <" + User + ">" (Name given
/// as it is to be written, normally URL-encoded).
std::string FormatACLAuthString(std::string_view User, std::string_view Name, bool Compact);
/// Splits an identifier part at its last "<" (or, without one, its last
/// blank): User is the bare, lower-cased address from there on, Name the
/// trimmed text before it without double quotes, URL-decoded.
void ParseAClAuthString(std::string_view Part, std::string& User, std::string& Name);

// ---- Access tables ------------------------------------------------------------------------

/// A map whose keys compare without regard to (ASCII) case and whose walk
/// follows the order in which keys were first added.
template <typename T>
class TNoCaseOrderedMap {
 public:
  using value_type = std::pair<std::string, T>;
  /// The value of Key, nullptr when absent.
  T* Get(std::string_view Key) {
    auto It = FIndex.find(Fold(Key));
    return It == FIndex.end() ? nullptr : &FItems[It->second].second;
  }
  const T* Get(std::string_view Key) const { return const_cast<TNoCaseOrderedMap*>(this)->Get(Key); }
  /// The value of Key, made (default value) when absent.
  T& GetOrAdd(std::string_view Key) {
    auto [It, New] = FIndex.try_emplace(Fold(Key), FItems.size());
    if (New) FItems.emplace_back(std::string(Key), T());
    return FItems[It->second].second;
  }
  /// Stores Value under Key (an existing key keeps its place and spelling).
  void Set(std::string_view Key, T Value) { GetOrAdd(Key) = std::move(Value); }
  /// Removes Key; false when absent.
  bool Delete(std::string_view Key) {
    auto It = FIndex.find(Fold(Key));
    if (It == FIndex.end()) return false;
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(It->second));
    FIndex.clear();
    for (size_t I = 0; I < FItems.size(); ++I) FIndex.emplace(Fold(FItems[I].first), I);
    return true;
  }
  size_t Count() const { return FItems.size(); }
  bool Empty() const { return FItems.empty(); }
  auto begin() { return FItems.begin(); }
  auto end() { return FItems.end(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 private:
  static std::string Fold(std::string_view Key) {
    std::string R(Key);
    for (char& C : R)
      if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
    return R;
  }
  std::vector<value_type> FItems;
  std::unordered_map<std::string, size_t> FIndex;
};

/// Values of the inner level: the rights set plus 1, so that an entry
/// without rights differs from a missing one (0).
using TACLEntries = TNoCaseOrderedMap<uint32_t>;
/// An access table: folder key -> identifier -> value (folder-based) or
/// identifier -> folder key -> value (identifier-based).
using TACLTable = TNoCaseOrderedMap<TACLEntries>;
/// Display names: identifier -> name.
using TACLNames = TNoCaseOrderedMap<std::string>;

/// Limits of the "acl.dat" reader.
inline constexpr size_t MaxACLFileSize = 4 * 1024 * 1024;
inline constexpr size_t MaxACLLineLength = 64 * 1024;

/// Stores Value under (Key1, Key2); false without a table.
bool HashOfHashSet(TACLTable* Table, std::string_view Key1, std::string_view Key2, uint32_t Value);
/// The value under (Key1, Key2), or 0 (also without a table).
uint32_t HashOfHashGet(const TACLTable* Table, std::string_view Key1, std::string_view Key2);
/// A new table with the two key levels swapped.
std::unique_ptr<TACLTable> RevertHashOfHash(const TACLTable& Table);

/// Reads the text of an "acl.dat" into Table (and Names when given). Lines
/// longer than `MaxACLLineLength` are skipped; text beyond `MaxACLFileSize`
/// is not read.
void ACLTextToHash(std::string_view Text, TACLTable& Table, bool FolderBased, TACLNames* Names);
/// The text of an "acl.dat" for Table (lines end in CR LF); rights letters
/// in bit order with the virtual rights completed.
std::string HashToACLText(const TACLTable& Table, bool FolderBased, const TACLNames* Names);
/// Reads ACLFile into a new table (never null; empty for an empty name or
/// a missing file). Through the running POP3/IMAP service's small-files
/// cache when there is one: with CreateIfNotExists a file missing there and
/// on disk is recorded as empty.
std::unique_ptr<TACLTable> ACLToHash(std::string_view ACLFile, bool FolderBased, TACLNames* Names,
                                     bool CreateIfNotExists);
/// Writes Table to ACLFile (through the small-files cache when there is
/// one). A failed direct write makes the folder and tries once more; after
/// a direct write of an "acl.dat" while the IMAP small-files cache is on,
/// the POP3/IMAP service is told to drop its copy. True when written.
bool HashToACL(const TACLTable& Table, std::string_view ACLFile, bool FolderBased, const TACLNames* Names);

// ---- Folders and rights ------------------------------------------------------------------

/// The parent of a folder key ("." for a top folder, empty for "."); with
/// CurrentFolder the last segment ("." for "."). StripLastSlash drops a
/// trailing "/" first.
std::string ParentFolder(std::string_view Folder, bool StripLastSlash, std::string* CurrentFolder = nullptr);
/// IMAPRoot + "/" (when it is set and has none) + Folder, without a
/// trailing "/", the inbox in lower case.
std::string GetACLFoldernameInternal(std::string_view IMAPRoot, std::string_view Folder);
/// The folder key of a resolved mailbox.
std::string GetACLFoldername(const TMailboxInfo& MailboxInfo);
/// The rights of User on Folder in a folder-based table: the nearest folder
/// with an entry (walking up; Inherited_ set when a parent was used), there
/// User, else (unless ExactMatch) the first group of the entry, in the
/// file's order, that holds User (nested groups included; its identifier in
/// *Group), else "anyone"; then the "*" folder's User and "anyone". 0 when
/// nothing applies.
uint32_t GetACLRightFromHash(const TACLTable& Table, std::string_view Folder, std::string_view User,
                             bool& Inherited_, bool ExactMatch, std::string* Group = nullptr);
/// Whether the last folder of `FullFolderPath` is "~spam".
bool IsSpamMailbox(const TMailboxInfo& MailboxInfo);
/// The rights letters of User on the mailbox: "lr" for the archive view;
/// every right for an own folder or the owner (address compared without
/// regard to case), "lrswipetad" on the spam folder; otherwise from the
/// owner's "acl.dat" (read under the file lock). StripRightsonRoot clears
/// r, w, i, p, t, e at the root of a share; the spam folder loses x, c, d.
/// False when the access list could not be had.
bool GetACLRightString(const TMailboxInfo& MailboxInfo, std::string_view User, std::string& ACLRights,
                       bool StripRightsonRoot);
/// The rights letters of Email on the mailbox ("i" = insert). A shared
/// mailbox whose restriction list refuses Email gives true with no rights.
bool IMAPGetRightsString(const TMailboxInfo& MailboxInfo, std::string& ACLRights, std::string_view Email,
                         std::string_view Domain, bool StripRightsOnRoot);
/// Whether Email may see the share: always for other kinds than
/// `PublicSharing`; a public share refuses its own owner and, with a
/// restriction list (not empty, not "*"), a viewer matching none of its
/// items ("[group]": membership, nested groups included; others: the
/// domain, DomainStr or else the part of Email after "@"). Addresses and
/// domains compare without regard to case.
bool CheckRestrictions(const TGeneralMailboxInfo& General, std::string_view Email, std::string_view DomainStr);
/// Grants (Remove false) or withdraws the group "[GroupAlias]" lookup and
/// read on IMAPRoot ("inbox" when empty) in AclFile; the file is written
/// only when the entry changes. The caller holds `tlFile`.
void UpdatePublicACL(std::string_view GroupAlias, std::string_view AclFile, std::string_view IMAPRoot, bool Remove);
/// Groupware folder rights to IMAP rights.
uint32_t GWRightToIMAPRightLowLevel(uint32_t GWRights);
/// Whether folder sharing is on for the account: groupware state 0 and, for
/// a user account, the groupware service granted by its domain.
bool GWSharingEnabled(const StructureUnit::TUserSetting& User);

}  // namespace IMAPShared
