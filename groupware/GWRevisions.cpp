// Revisions of the documents of Files folders (see GWRevisions.h).

#include "groupware/GWRevisions.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/ServerLocalization.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/MD5.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLocks.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace GWRevisions {

using GWHelperUnit::TGWSessionObject;
using MimeUnit::URLDecode;
using MimeUnit::URLEncode;

namespace {

constexpr char CRLF[] = "\r\n";

// FI comes in as a signed int, so the test against 0 must come before the casts to size_t made by
// the callers: -1 would turn into a huge index there.
bool ValidIndex(const TGWSessionObject& O, int FI) {
  return FI >= 0 && FI < static_cast<int>(O.GroupSessions.size());
}

// The list of revisions inside the "~rev" folder, not the item's own index that lies one level
// higher under the same file name. Empty only for an empty AttachmentPath, which EditRevisionInfo
// uses as its first check.
std::string IndexFile(std::string_view AttachmentPath) {
  const std::string Dir = GetRevisionPath(AttachmentPath, {});
  return Dir.empty() ? std::string() : Dir + GWAttachments::IndexFileName;
}

bool FileExists(const std::string& Path) {
  struct stat St {};
  return !Path.empty() && ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

/// The whole revision index ("" when missing, unreadable or too large).
std::string ReadIndex(std::string_view AttachmentPath) {
  const std::string File = IndexFile(AttachmentPath);
  struct stat St {};
  // The size is checked before loading, so an oversized index costs one stat call and no memory.
  if (File.empty() || ::stat(File.c_str(), &St) != 0 || !S_ISREG(St.st_mode) ||
      static_cast<uint64_t>(St.st_size) > kMaxRevisionIndexSize)
    return {};
  return SystemUnit::LoadFileToString(File);
}

/// The non-empty lines of Text (split at LF, a CR before it dropped).
std::vector<std::string> Lines(std::string_view Text) {
  std::vector<std::string> R;
  for (std::string_view L : StringUnit::TextLines(Text))
    if (!rtl::Trim(L).empty()) R.emplace_back(L);
  return R;
}

// The last record gets its CR LF too. An empty list gives empty text, so deleting the only record
// leaves an index file without lines, which GetLastRevision reports as no revision.
std::string JoinLines(const std::vector<std::string>& L) {
  std::string R;
  for (const std::string& S : L) R += S + CRLF;
  return R;
}

// Replaces the whole index file. EditRevisionInfo is the only caller and holds the file lock from
// its read to this write.
bool WriteIndex(std::string_view AttachmentPath, const std::string& Text) {
  const std::string Dir = GetRevisionPath(AttachmentPath, {});
  if (Dir.empty() || !CommandUnit::CheckDirWithUpdate(Dir)) return false;
  return SystemUnit::SaveStringToFile(Text, Dir + GWAttachments::IndexFileName, false, false, false, true);
}

/// The field at position Index of an index line ("" when missing).
std::string Field(std::string_view Line, size_t Index) {
  // Skips Index separators, then takes the text up to the next one. For "a&b&c&" and Index 1, P
  // moves to 2, E is 3 and the result is "b". The closing "&" of a record means that asking one
  // position past the last field gives "" as well.
  size_t P = 0;
  for (size_t I = 0; I < Index; ++I) {
    const size_t A = Line.find('&', P);
    if (A == std::string_view::npos) return {};
    P = A + 1;
  }
  const size_t E = Line.find('&', P);
  return std::string(Line.substr(P, E == std::string_view::npos ? std::string_view::npos : E - P));
}

int32_t UnixNow() { return static_cast<int32_t>(SystemUnit::DateTimeToUnixTime(rtl::Now())); }

}  // namespace

bool IsRevisionEnabled(TGWSessionObject& O, int FI) {
  if (!ValidIndex(O, FI)) return false;
  const GWHelperUnit::TGroupSession& G = O.GroupSessions[static_cast<size_t>(FI)];
  // A folder mapped to a directory keeps no index: its item directory is the
  // mapped directory itself, so a revision would copy every file of it into
  // a "~rev" tree that the folder synchronisation then shows as folders.
  return G.FolderType == CalendarCore::EventClassFile && !G.FolderFilesPath;
}

// A normal session is judged by its own setting, whatever FI is. An anonymous session has no owner
// of its own, so the ticket issuer, stored in the group session when the ticket is opened, stands
// in: owner id to address, then address to owner settings.
bool IsAutoRevisionEnabled(TGWSessionObject& O, int FI) {
  if (!O.Anonymous) return O.OwnerParams.AutoRevisionMode != 0;
  if (!ValidIndex(O, FI)) return false;
  const std::string Issuer = O.GroupSessions[static_cast<size_t>(FI)].TicketIssuer;
  if (Issuer.empty()) return false;
  const std::string Email = GWHelperUnit::GetGroupOwnerIDEmail(&O, Issuer);
  if (Email.empty()) return false;
  GWHelperUnit::TOwnerParams Params;
  // GetOwnerID fills Params, so it has to stay on the left of the && for the mode to be read
  // afterwards.
  return !GWHelperUnit::GetOwnerID(Email, Params, true).empty() && Params.AutoRevisionMode != 0;
}

// Builds text only and touches no disk. "/d/7" with the id "A1" gives "/d/7/~rev/A1/". Callers
// must treat "" as a refusal and stop, since appending a file name to it would give a path
// relative to the working directory.
std::string GetRevisionPath(std::string_view AttachmentPath, std::string_view RevID) {
  if (AttachmentPath.empty()) return {};
  std::string R(AttachmentPath);
  if (R.back() != '/') R += '/';
  R += std::string(GWAttachments::RevisionDirName) + "/";
  if (RevID.empty()) return R;
  if (!GWAttachments::IsSafePathElement(RevID)) return {};
  return R + std::string(RevID) + "/";
}

// Reads the item's own index, while revision records go to the one under "~rev". Taking a revision
// therefore does not change the hash it has just recorded.
std::string GetRevisionHash(std::string_view AttachmentPath) {
  std::string Dir(AttachmentPath);
  if (!Dir.empty() && Dir.back() != '/') Dir += '/';
  const std::string File = Dir + GWAttachments::IndexFileName;
  return MD5Unit::StrMD5(FileExists(File) ? SystemUnit::LoadFileToString(File) : std::string(), true);
}

// Only the newest record counts. When an item goes from state A to B and back to A, with A and B
// recorded, the current state is reported as not recorded.
bool CurrentVersionNotRevisioned(std::string_view AttachmentPath) {
  TRevisionInfo Last;
  if (!GetLastRevision(AttachmentPath, Last)) return true;
  return Last.Hash != GetRevisionHash(AttachmentPath);
}

// The encoding keeps separators and line breaks of the user's comment out of the index: "a&b" is
// stored as "a%26b". The field order here must match the positions in StringToRevision and the
// column names in RevisionListHeader.
std::string RevisionToString(const TRevisionInfo& Info) {
  return URLEncode(Info.ID) + "&" + URLEncode(Info.Hash) + "&" + std::to_string(Info.TimeStamp) + "&" +
         URLEncode(Info.Owner) + "&" + URLEncode(Info.Comment) + "&";
}

TRevisionInfo StringToRevision(std::string_view Str) {
  TRevisionInfo R;
  R.ID = URLDecode(Field(Str, 0), true);
  R.Hash = URLDecode(Field(Str, 1), true);
  R.TimeStamp = static_cast<int32_t>(rtl::StrToIntDef(rtl::Trim(Field(Str, 2)), 0));
  R.Owner = URLDecode(Field(Str, 3), true);
  R.Comment = URLDecode(Field(Str, 4), true);
  return R;
}

std::string ExpandRevisionData(std::string_view Header, std::string_view Data, TGWSessionObject* O) {
  // The owner column by its header name.
  size_t OwnerIndex = std::string::npos;
  {
    std::string H(Header);
    while (!H.empty() && (H.back() == '\n' || H.back() == '\r')) H.pop_back();
    // Counts header columns up to "RevOwner", ignoring case. With RevisionListHeader the result is
    // 3, the position at which RevisionToString writes the owner.
    size_t I = 0, P = 0;
    while (P < H.size()) {
      size_t E = H.find('&', P);
      if (E == std::string::npos) E = H.size();
      if (rtl::SameText(std::string_view(H).substr(P, E - P), "RevOwner")) {
        OwnerIndex = I;
        break;
      }
      ++I;
      P = E + 1;
    }
  }
  if (OwnerIndex == std::string::npos) return std::string(Data);
  const std::vector<std::string> L = Lines(Data);
  std::vector<std::string> Owners;
  // Owners runs parallel to L, one entry per line, empty where the owner is missing; the last loop
  // depends on equal indexes.
  for (const std::string& Line : L) Owners.push_back(URLDecode(Field(Line, OwnerIndex), true));
  std::vector<std::string> Distinct = Owners;
  // std::unique drops only neighbouring duplicates, hence the sort. Each owner id is then handed
  // to the cache once, and all of them in a single call before the addresses are read.
  std::sort(Distinct.begin(), Distinct.end());
  Distinct.erase(std::unique(Distinct.begin(), Distinct.end()), Distinct.end());
  Distinct.erase(std::remove(Distinct.begin(), Distinct.end(), std::string()), Distinct.end());
  // Own keeps a temporary cache alive until the function returns; Cache only points to it or to
  // the one of the session.
  std::unique_ptr<GWHelperUnit::TOwnerEmailCache> Own;
  GWHelperUnit::TOwnerEmailCache* Cache = O ? O->OwnerEmailCache.get() : nullptr;
  if (!Cache) {
    Own = std::make_unique<GWHelperUnit::TOwnerEmailCache>();
    Cache = Own.get();
  }
  if (!Distinct.empty()) Cache->AddOwnerIDs(Distinct);
  std::string R;
  for (size_t I = 0; I < L.size(); ++I)
    R += L[I] + URLEncode(Owners[I].empty() ? std::string() : Cache->GetEmail(Owners[I])) + "&" + CRLF;
  return R;
}

std::string GetRevisionList(std::string_view AttachmentPath, bool Last, bool Header, bool Expanded,
                            TGWSessionObject* O) {
  std::string HeaderLine = RevisionListHeader;
  if (Expanded) HeaderLine += RevisionEmailColumn;
  std::string R = Header ? HeaderLine + CRLF : std::string();
  std::string Data = ReadIndex(AttachmentPath);
  if (Data.empty()) return R;
  // The index file has no header line, so the column names are always passed in from the constant,
  // even if the caller wants no header in the result.
  if (Expanded) Data = ExpandRevisionData(RevisionListHeader, Data, O);
  if (Last) {
    const std::vector<std::string> L = Lines(Data);
    if (!L.empty()) R += rtl::Trim(L.front()) + CRLF;
  } else {
    R += Data;
  }
  return R;
}

bool GetLastRevision(std::string_view AttachmentPath, TRevisionInfo& Info) {
  // Cleared first, so a false result leaves an empty record and not the caller's old values.
  Info = TRevisionInfo{};
  const std::vector<std::string> L = Lines(ReadIndex(AttachmentPath));
  if (L.empty()) return false;
  Info = StringToRevision(rtl::Trim(L.front()));
  return true;
}

void SetItemInfo(TRevisionInfo& Info, const TRevisionInfo& NewInfo, uint32_t SetFlags) {
  // The bits are independent. RevisionUpdateFlags, 22 = 2 + 4 + 16, takes hash, time stamp and
  // comment and leaves the id and the first owner in place.
  if (SetFlags & RevisionPartBit(riID)) Info.ID = NewInfo.ID;
  if (SetFlags & RevisionPartBit(riHash)) Info.Hash = NewInfo.Hash;
  if (SetFlags & RevisionPartBit(riTimestamp)) Info.TimeStamp = NewInfo.TimeStamp;
  if (SetFlags & RevisionPartBit(riOwner)) Info.Owner = NewInfo.Owner;
  if (SetFlags & RevisionPartBit(riComment)) Info.Comment = NewInfo.Comment;
}

bool EditRevisionInfo(std::string_view AttachmentPath, std::string_view RevID, const TRevisionInfo& NewInfo,
                      uint32_t SetFlags, bool CreateIfNotFound, bool Delete) {
  if (IndexFile(AttachmentPath).empty()) return false;
  try {
    // Held over reading, changing and writing. Without it two writers could start from the same
    // lines, and the later write would drop the record of the earlier one.
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "GWRevisions_322");
    std::vector<std::string> L = Lines(ReadIndex(AttachmentPath));
    if (RevID.empty()) {
      // The front is the newest place, which GetLastRevision and the Last form of GetRevisionList
      // rely on.
      L.insert(L.begin(), RevisionToString(NewInfo));
      return WriteIndex(AttachmentPath, JoinLines(L));
    }
    for (size_t I = L.size(); I-- > 0;) {
      TRevisionInfo Info = StringToRevision(rtl::Trim(L[I]));
      if (Info.ID != RevID) continue;
      if (Delete) {
        L.erase(L.begin() + static_cast<std::ptrdiff_t>(I));
      } else {
        // The changed record stays at its position in the index; it is not moved to the front.
        SetItemInfo(Info, NewInfo, SetFlags);
        L[I] = RevisionToString(Info);
      }
      return WriteIndex(AttachmentPath, JoinLines(L));
    }
    if (!CreateIfNotFound) return false;
    L.insert(L.begin(), RevisionToString(NewInfo));
    return WriteIndex(AttachmentPath, JoinLines(L));
  } catch (...) {
    return false;
  }
}

bool AddRevisionInfo(std::string_view AttachmentPath, const TRevisionInfo& NewInfo) {
  return EditRevisionInfo(AttachmentPath, {}, NewInfo, 0, false, false);
}

std::string CreateRevision(std::string_view AttachmentPath, std::string_view Owner, std::string_view Comment,
                           std::string_view RevNum) {
  try {
    const bool Update = !RevNum.empty();
    TRevisionInfo Info;
    Info.ID = Update ? std::string(RevNum) : CalendarCore::GetUniqueID();
    // Checked before anything is written, because a given RevNum may be unfit as a folder name.
    // This also rules out an empty AttachmentPath, so Base.back() below has a character to read.
    const std::string Dir = GetRevisionPath(AttachmentPath, Info.ID);
    if (Dir.empty()) return {};
    Info.Hash = GetRevisionHash(AttachmentPath);
    Info.TimeStamp = UnixNow();
    Info.Owner = Owner;
    Info.Comment = Comment;
    if (!CommandUnit::CheckDirWithUpdate(Dir)) return {};
    // The record comes before the copy: if the index cannot be written, no files are copied.
    const bool Written = Update ? EditRevisionInfo(AttachmentPath, Info.ID, Info, RevisionUpdateFlags, true, false)
                                : AddRevisionInfo(AttachmentPath, Info);
    if (!Written) return {};
    std::string Base(AttachmentPath);
    if (Base.back() != '/') Base += '/';
    // Dir lies inside Base, under "~rev". Subdirectories have to stay out of this copy, or the
    // revisions would be copied into themselves.
    CommandUnit::CopyDirectoryRecWithUpdate(Base, Dir, {}, false, false, false, nullptr, false);
    return Info.ID;
  } catch (...) {
    return {};
  }
}

// Meant to run before the item's files change, as it saves what is on disk at that moment. Errors,
// exceptions included, end in "", so a revision that cannot be taken does not throw into the
// update.
std::string ProcessRevisionAutoCreation(TGWSessionObject& O, int FI, std::string_view ItemID, bool ForceRevision,
                                        std::string_view RevisionComment) {
  try {
    if (!ValidIndex(O, FI) || ItemID.empty()) return {};
    const std::string Path = GWAttachments::GetUltimateAttachmentItemPath(&O, FI, ItemID);
    if (Path.empty()) return {};
    std::string Owner = GWLocks::GetMyOwnerID(O, FI);
    // A forced revision skips the owner setting, the check for an attachment index and the
    // comparison of hashes.
    if (ForceRevision) return CreateRevision(Path, Owner, RevisionComment, {});
    if (!IsAutoRevisionEnabled(O, FI)) return {};
    std::string Dir = Path;
    if (Dir.back() != '/') Dir += '/';
    if (!FileExists(Dir + GWAttachments::IndexFileName)) return {};
    std::string RevID, Comment(RevisionComment);
    if (GWLocks::IsLockingEnabled(O, FI)) {
      std::string Hash, LockOWN;
      int32_t Mask = 0;
      if (GWLocks::GetLockItemInfo(O, FI, ItemID, Hash, Mask, LockOWN) && !LockOWN.empty() &&
          (Mask & GWLocks::LockAppWebDAV) != 0) {
        // Hash is the lock's token here, not an MD5. Used as the revision id it makes repeated
        // saves under one lock update a single record and folder; an empty RevID makes
        // CreateRevision choose a new id.
        RevID = GWAttachments::IsSafePathElement(Hash) ? Hash : std::string();
        Owner = LockOWN;
        Comment = ServerLocalization::TServerLocalization::GetString("revisions_webdav_auto_revision");
      }
    }
    if (!CurrentVersionNotRevisioned(Path)) return {};
    if (Comment.empty()) Comment = ServerLocalization::TServerLocalization::GetString("revisions_normal_auto_revision");
    return CreateRevision(Path, Owner, Comment, RevID);
  } catch (...) {
    return {};
  }
}

}  // namespace GWRevisions
