#pragma once
// PatternUnit: named groups of addresses, domains and IP addresses. A
// configuration item written as a bracketed name ("[trusted]") stands for
// the members of that group in the file "groups.dat" of the configuration
// folder; a member line "{file}" refers to a whole pattern file. The module
// expands group references into their members and tests whether an address
// or IP address belongs to a group or a pattern file.
//
// "groups.dat": lines split at line feed, trimmed, comments removed ("// ",
// "#", "/* */"); groups are blocks separated by empty lines; the first line
// of a block is its header (the bracketed group name, compared without
// regard to case), every further line one member. A pattern file has no
// headers: each non-empty line is a member.
//
// Parsed files are cached process-wide and read again when their
// modification time (or size) changes.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace PatternUnit {

/// Most bytes read of one pattern file; the rest is ignored.
inline constexpr size_t PatternFileReadMax = 16 * 1024 * 1024;
/// Deepest nesting of group and file references followed by the membership
/// test and the expansion; deeper references match nothing. A reference
/// back to a group or file being walked (a loop, also one through IP-list
/// lines such as "::1;[other]") matches nothing either; both are logged to
/// the maintenance log once per call.
inline constexpr int PatternNestingMax = 32;

/// One parsed file, shared by the cache and its users and reference counted.
class TPatternItem {
 public:
  /// The file's lines, trimmed and stripped of comments, in file order.
  /// Never changed once the item is published.
  std::vector<std::string> List;
  /// The file's modification time (local DOS date-time; -1 when missing)
  /// when it was read.
  int32_t TimeStamp = 0;
  /// Lower-case member to the groups (lower-case headers) that hold it.
  std::unordered_map<std::string, std::vector<std::string>> ReverseHash;
  /// Lower-case group header to its lower-case members.
  std::unordered_map<std::string, std::vector<std::string>> Hash;

  /// An item with empty hashes and one reference.
  TPatternItem() = default;
  TPatternItem(const TPatternItem&) = delete;
  TPatternItem& operator=(const TPatternItem&) = delete;

  /// Takes one more reference.
  void Retain();
  /// Gives one reference back; true when none is left (the caller then
  /// deletes the item).
  bool Release();
  /// Builds `Hash` and `ReverseHash` from `List` as the file was read (only
  /// blank lines separate blocks here; a comment-only line is skipped).
  void Preproc();
  /// Appends to Groups every group that holds S (case-insensitive), then the
  /// groups that hold those groups, transitively; each group once, and only
  /// groups not yet in Groups are followed.
  void GetItemGroups(std::string_view S, std::vector<std::string>& Groups);

  /// Size and full-precision modification time of the file when it was read;
  /// a change of either also makes the cache read it again.
  int64_t FileSize = -1;
  int64_t FileTimeNs = 0;

 private:
  std::mutex CS;
  int32_t RefCount = 1;
};

/// True when Str contains "[".
bool IsAnyPattern(std::string_view Str);
/// True for a group reference: begins with "[", ends with "]", and the
/// second character is a letter A-Z or a-z.
bool IsPattern(std::string_view FItem);

/// The parsed file FileName with one reference taken for the caller, who
/// gives it back with `Release` (and deletes it when that returns true).
/// A file that can not be read gives an item with an empty `List`; nullptr
/// only when the item could not be made at all.
TPatternItem* GetPatternItem(std::string_view FileName);

/// The members of group FGroup of "groups.dat", each followed by Delim;
/// nested group references are replaced by their members. Empty when the
/// group or the file is missing.
std::string ExpandPattern(std::string_view FGroup, char Delim);
/// Str with every group reference among its Delim-separated items (the text
/// before an item's first ";") replaced by the group's members; Str
/// unchanged when it holds no "[".
std::string ExpandPatternList(std::string_view Str, char Delim);

/// True when FItem (an address or text) or the IP address FIP belongs to
/// group FGroup of "groups.dat", or with PatternFile to the pattern file
/// named FGroup (relative names from the configuration folder). Members are
/// tried as: with StringFile a text found in FItem (case-insensitive unless
/// CaseSensitive, whole words with WholeWord); an IP form against FIP (FItem
/// when FIP is empty); a group reference; a "{file}" reference; a wildcard
/// mask (against the domain part of FItem when the mask has no "@"). False
/// for an empty FGroup, for empty FItem and FIP, and for a missing file.
/// pPatternItem, when given, receives the item used (nullptr when none);
/// it is not retained for the caller, who may only test it for nullptr.
/// An IP-list member that names groups is tested as part of the same walk
/// (one level deeper), so that loops through it end (see
/// `PatternNestingMax`).
bool IsInPattern(std::string_view FItem, std::string_view FGroup, std::string_view FIP, bool PatternFile,
                 bool StringFile, bool CaseSensitive, bool WholeWord, TPatternItem** pPatternItem);

/// Drops every cached file (for tests and shutdown); items still held by a
/// user are deleted when they are released.
void ClearPatternList();

}  // namespace PatternUnit
