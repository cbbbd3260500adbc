// Files folders mapped to directories (see GWFilesSync.h).

#include "groupware/GWFilesSync.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/StructureUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace GWFolders {

namespace {

using GWHelperUnit::TGWSessionObject;

// Marks the session that the synchronisation opens for itself. CheckGroupFolderRefresh skips its
// disk check for a session with this flag, so folder calls made during a synchronisation do not
// start another one.
constexpr int32_t kSyncSessionFlag = GWHelperUnit::sfNoFilesSync;

// Empty text would come out as "/", the root directory. FolderList, ItemList and CreateFolder
// therefore run IsSafePath, which refuses an empty path, before they call this.
std::string WithDelim(std::string_view Path) {
  std::string P(Path);
  if (P.empty() || P.back() != '/') P += '/';
  return P;
}

// Strips repeated delimiters as well but leaves a lone "/" standing: "/a//" gives "/a", while "//"
// gives "/".
std::string WithoutDelim(std::string_view Path) {
  std::string P(Path);
  while (P.size() > 1 && P.back() == '/') P.pop_back();
  return P;
}

// A path that cannot climb: no NUL and no "." or ".." element.
bool IsSafePath(std::string_view Path) {
  if (Path.empty() || Path.find('\0') != std::string_view::npos) return false;
  size_t Pos = 0;
  // The bound is inclusive so that an empty last element is visited too; substr at the very end is
  // legal and gives empty text. "/a/.." is read as "", "a" and "..", and fails on the last one,
  // while "/a../b" passes because whole elements are compared.
  while (Pos <= Path.size()) {
    size_t End = Path.find('/', Pos);
    if (End == std::string_view::npos) End = Path.size();
    const std::string_view E = Path.substr(Pos, End - Pos);
    if (E == "." || E == "..") return false;
    Pos = End + 1;
  }
  return true;
}

// The trailing delimiter has to go before lstat, since "dir/" would be resolved to the link's
// target and the link would go unnoticed. A path that does not exist counts as no link, which lets
// CreateFolder go on and make it.
bool IsLink(const std::string& Path) {
  struct stat St {};
  return ::lstat(WithoutDelim(Path).c_str(), &St) == 0 && S_ISLNK(St.st_mode);
}

// The value of Name in an "&"-separated parameter text (names compared
// ignoring letter case), URL-decoded.
std::string ParamValue(std::string_view Params, std::string_view Name) {
  // The text is split before anything is decoded, so an encoded "&" inside a value does not end
  // it. The first matching name wins, and only the first "=" of a piece separates. From
  // "sync=1&Path=%2Fdata", the name "path" gives "/data".
  size_t Pos = 0;
  while (Pos <= Params.size()) {
    size_t End = Params.find('&', Pos);
    if (End == std::string_view::npos) End = Params.size();
    const std::string_view Piece = Params.substr(Pos, End - Pos);
    Pos = End + 1;
    const size_t Eq = Piece.find('=');
    if (Eq != std::string_view::npos && rtl::SameText(Piece.substr(0, Eq), Name))
      return MimeUnit::URLDecode(Piece.substr(Eq + 1));
  }
  return {};
}

// A missing or non-numeric value gives 0, which means not synchronised. SyncFilesFolders treats 1
// as the root of a tree and writes 2 for the folders it creates below a root.
int32_t SyncValue(std::string_view Params) {
  return static_cast<int32_t>(rtl::StrToIntDef(rtl::Trim(ParamValue(Params, "sync")), 0));
}

struct TListRow {
  std::string ID, Type, Param;
};

// The header must be parsed first, because Fields is what lets values be looked up by column name.
// A text without a readable header gives no rows, and callers then see nothing mapped.
std::vector<TListRow> ReadFolderList(std::string_view FolderList) {
  std::vector<TListRow> Rows;
  std::string Rest(FolderList);
  CalendarCore::TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(Rest, Fields, false)) return Rows;
  for (const std::string& Line : CalendarCore::ResultValueLines(Rest))
    Rows.push_back({CalendarCore::GetFieldResult(Line, "FDR_ID", Fields),
                    CalendarCore::GetFieldResult(Line, "FdrType", Fields),
                    CalendarCore::GetFieldResult(Line, "FdrParam", Fields)});
  return Rows;
}

// A super-user session acting for Owner, marked as the synchronisation's own,
// with the owner's group opened; logged out when it goes.
class TSyncSession {
 public:
  // Only remembers the owner. The login waits for the first call of Group, so a run with nothing
  // to write never logs in.
  explicit TSyncSession(std::string_view Owner) : Owner_(Owner) {}
  ~TSyncSession() {
    // Tests the session id, not the group id, so a session whose substitution or group opening
    // failed is logged out as well.
    if (!SessionID_.empty()) GWAPIUnit::LogoutUser(SessionID_);
  }
  TSyncSession(const TSyncSession&) = delete;
  TSyncSession& operator=(const TSyncSession&) = delete;

  // The owner's group session id; empty when a step failed.
  const std::string& Group() {
    // A failure is remembered too: later calls return the empty id without a new login, so loops
    // can test Group() on each pass at no cost.
    if (Tried_) return GroupID_;
    Tried_ = true;
    using StructureUnit::MailServer;
    SessionID_ = GWAPIUnit::LoginUser(MailServer.GWSuperuser.View(), MailServer.GWSuperpass.View(), "", "", nullptr);
    if (SessionID_.empty()) return GroupID_;
    // The flag is set on both sides of SubstituteUser: here so that the substitution itself runs
    // marked, and again afterwards so that OpenGroup does, whatever the substitution did to the
    // flags.
    if (TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(SessionID_, false)) S->Flags |= kSyncSessionFlag;
    if (!GWAPIUnit::SubstituteUser(SessionID_, Owner_)) return GroupID_;
    // Acting for the owner drops the super-user's standing; the mirror keeps
    // the administrator's right to write the folders' directory parameters.
    if (TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(SessionID_, false)) {
      S->Flags |= kSyncSessionFlag;
      S->Admin = true;
    }
    GroupID_ = GWAPIUnit::OpenGroup(SessionID_, "", "", 0);
    return GroupID_;
  }

 private:
  std::string Owner_, SessionID_, GroupID_;
  bool Tried_ = false;
};

// The event parameters of a file's item.
std::string FileItemParams(const TSyncFileInfo& F) {
  // Encoded because the parameters are separated by "&"; a file named "a&b=c" would otherwise
  // break into two of them.
  const std::string Name = MimeUnit::URLEncode(F.FileName);
  const rtl::TDateTime When = SystemUnit::UnixTimeToDateTime(static_cast<uint32_t>(F.FileTime));
  // The fraction of the day times 1440 gives minutes since midnight, and floor drops the seconds:
  // 13:45:30 is 825.5, stored as 825.
  const int32_t Minutes = static_cast<int32_t>(std::floor(rtl::Frac(When) * 1440.0));
  std::string P;
  P += "EvnClass=" + std::string(CalendarCore::EventClassFile) + "&";
  P += "EvnShareType=U&";
  P += "EvnRID=" + Name + "&";
  P += "EvnTitle=" + Name + "&";
  P += "EvnLocation=" + Name + "&";
  // The file's size is kept in this field. SyncFilesItems compares it to detect a change, and
  // takes an empty value as the sign that the item never had a file.
  P += "EvnComplete=" + std::to_string(F.FileSize) + "&";
  P += "EvnStartDate=" + std::to_string(SystemUnit::GregorianToJD(When)) + "&";
  P += "EvnStartTime=" + std::to_string(Minutes) + "&";
  return P;
}

}  // namespace

// ============================================================================
// Disk side
// ============================================================================

bool TSyncFilesClass::IsSafeName(std::string_view Name) {
  // The backslash is refused because ListTree joins folder ids with it, so a name holding one
  // would look like two levels. The cast to unsigned matters where char is signed: UTF-8 bytes
  // from 0x80 up would be negative there and fail the control character test.
  if (Name.empty() || Name == "." || Name == "..") return false;
  for (const char C : Name)
    if (C == '/' || C == '\\' || static_cast<unsigned char>(C) < 0x20) return false;
  return StringUnit::IsValidUTF8(Name);
}

// The folder's row is read into Line and parsed into a temporary group session, from which the
// answers are copied; no open session is touched. The outputs are cleared first, so they are empty
// or 0 after a false answer.
bool TSyncFilesClass::IsFilesPathFolder(TGWSessionObject&, std::string_view GroupID, std::string_view FDRID,
                                        std::string& Path, int32_t& Sync, std::string& FdrParam) {
  Path.clear();
  Sync = 0;
  FdrParam.clear();
  std::string Line;
  if (GroupID.empty() || FDRID.empty() ||
      !FolderExists(GroupID, FDRID, "Fdr_Created,Fdr_Default,FdrType,FdrParam,FdrGAL,FdrHAB", &Line))
    return false;
  GWHelperUnit::TGroupSession G;
  UpdateFolderInfo(G, Line);
  if (!G.FolderFilesPath) return false;
  Path = G.FolderFilesFullPath;
  Sync = G.FolderFilesSync;
  FdrParam = G.FolderParam;
  return true;
}

bool TSyncFilesClass::CreateFolder(std::string_view Path) {
  if (!IsSafePath(Path)) return false;
  const std::string P = WithoutDelim(Path);
  if (IsLink(P)) return false;
  return SystemUnit::CheckDir(WithDelim(P), true);
}

bool TSyncFilesClass::DeleteFolder(std::string_view Path) {
  if (!IsSafePath(Path)) return false;
  const std::string P = WithoutDelim(Path);
  // A path made only of delimiters passes IsSafePath and is stripped to "/", so the root has to be
  // refused here.
  if (P == "/" || IsLink(P)) return false;
  return FileUnit::DeleteDirRecUTF8(P, "", true, true);
}

bool TSyncFilesClass::RenameFolder(std::string_view OldPath, std::string_view NewPath) {
  // Both paths are checked before anything moves, so an unacceptable target leaves the source in
  // place.
  if (!IsSafePath(OldPath) || !IsSafePath(NewPath)) return false;
  const std::string From = WithoutDelim(OldPath), To = WithoutDelim(NewPath);
  if (IsLink(From)) return false;
  return FileUnit::MoveFileQuick(From, To, true);
}

// The added "." names the directory itself. CheckGroupFolderRefresh builds the same form of path
// and compares its time with the one SyncFilesItems stored from here.
int32_t TSyncFilesClass::FolderTimeStamp(std::string_view Path) {
  return FileUnit::GetFileTimeUTF8(WithDelim(Path) + ".", true);
}

namespace {

// Path must end in "/" because child names are appended directly. A directory is added before its
// children, so SyncFilesFolders creates a parent folder first. With "/srv/docs/" and "Docs", the
// subdirectory "a" becomes "/srv/docs/a/" and "Docs\a".
void ListTree(const std::string& Path, const std::string& FDRID, std::vector<TSyncFolderObject>& Out, int Depth) {
  Out.push_back({FDRID, Path, {}});
  // Deeper trees than this are not mirrored (a guard against runaway trees).
  if (Depth >= 64) return;
  DIR* D = ::opendir(Path.c_str());
  if (!D) return;
  // The names are collected and the handle closed before the recursion, so only one directory
  // handle is open at a time however deep the tree goes.
  std::vector<std::string> Names;
  while (const dirent* E = ::readdir(D)) {
    const std::string Name = E->d_name;
    if (!TSyncFilesClass::IsSafeName(Name)) continue;
    struct stat St {};
    // With lstat, a link to a directory reports itself as a link and is left out, so the walk
    // cannot run in circles.
    if (::lstat((Path + Name).c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) continue;
    Names.push_back(Name);
  }
  ::closedir(D);
  std::sort(Names.begin(), Names.end());
  for (const std::string& Name : Names) ListTree(Path + Name + "/", FDRID + "\\" + Name, Out, Depth + 1);
}

}  // namespace

bool TSyncFilesClass::FolderList(std::string_view Path, std::string_view FDRID, TGWSessionObject*,
                                 std::vector<TSyncFolderObject>& FilesFolderList) {
  if (!IsSafePath(Path)) return false;
  const std::string P = WithDelim(Path);
  // A disk without a total size counts as unavailable. Answering false keeps SyncFilesFolders from
  // taking the absent tree for deleted folders.
  if (IsLink(P) || SystemUnit::GetDiskTotal(P, true) <= 0) return false;
  ListTree(P, std::string(FDRID), FilesFolderList, 0);
  return true;
}

bool TSyncFilesClass::ItemList(std::string_view Path, TGWSessionObject* O, int, TSyncFileHash& Hash) {
  if (!IsSafePath(Path)) return false;
  const std::string P = WithDelim(Path);
  if (IsLink(P) || SystemUnit::GetDiskTotal(P, true) <= 0) return false;
  DIR* D = ::opendir(P.c_str());
  if (!D) return false;
  // Stays 0 without a session or an earlier folder synchronisation, which turns off the
  // subdirectory check below.
  const uint32_t LastSync =
      O && O->LastSyncFolders > 0 ? SystemUnit::DateTimeToUnixTime(O->LastSyncFolders) : 0;
  while (const dirent* E = ::readdir(D)) {
    const std::string Name = E->d_name;
    if (!IsSafeName(Name)) continue;
    struct stat St {};
    if (::lstat((P + Name).c_str(), &St) != 0) continue;
    if (S_ISREG(St.st_mode)) {
      // The new entry starts with Found false and keeps it until SyncFilesItems matches an item to
      // the file.
      TSyncFileInfo& F = Hash[Name];
      F.FileName = Name;
      F.FileSize = static_cast<int64_t>(St.st_size);
      F.FileTime = static_cast<int32_t>(St.st_mtime);
    } else if (S_ISDIR(St.st_mode) && O && LastSync > 0 && St.st_mtime > static_cast<time_t>(LastSync)) {
      // LastSync was taken before the loop, so this reset does not affect the test of the next
      // subdirectory. The raised counter makes CheckGroupFolderRefresh reopen folder sessions that
      // recorded an older value.
      O->LastSyncFolders = 0;
      ++O->FolderRefresh;
    }
  }
  ::closedir(D);
  return true;
}

// ============================================================================
// Database side
// ============================================================================

bool FilesDirectoryMappingPresent(std::string_view FolderList) {
  for (const TListRow& R : ReadFolderList(FolderList))
    if (R.Type == CalendarCore::EventClassFile && SyncValue(R.Param) != 0) return true;
  return false;
}

// Mapped starts with the mapped folders of the list, and each directory found on disk takes its
// entry out; what remains has no directory. With Docs, Docs\a and Docs\b mapped and the
// directories a and c on disk, Docs\c is added and Docs\b is deleted.
bool SyncFilesFolders(std::string_view FolderList, std::string_view Owner, bool ReInit) {
  std::map<std::string, TSyncFolderObject> Mapped;
  std::vector<TSyncFolderObject> Roots;
  for (const TListRow& R : ReadFolderList(FolderList)) {
    if (R.Type != CalendarCore::EventClassFile || R.ID.empty()) continue;
    const int32_t Sync = SyncValue(R.Param);
    const std::string Path = ParamValue(R.Param, "path");
    // A row without sync or path stays out of Mapped and so out of the deletion at the end.
    if (Sync == 0 || Path.empty()) continue;
    TSyncFolderObject F{R.ID, SystemUnit::FormatDirectory(Path, true, false, true), R.Param};
    // The copy for Roots must be made before the move below, which gives up F's contents.
    if (Sync == 1) Roots.push_back(F);
    Mapped[R.ID] = std::move(F);
  }
  if (Mapped.empty()) return false;
  bool Result = true;
  TSyncSession Session(Owner);
  for (const TSyncFolderObject& Root : Roots) {
    std::vector<TSyncFolderObject> Tree;
    if (!TSyncFilesClass::FolderList(Root.FPath, Root.FDRID, nullptr, Tree)) {
      // The remaining roots are still walked and their new folders added; the false result only
      // holds back the deletions.
      Result = false;
      continue;
    }
    for (const TSyncFolderObject& Dir : Tree) {
      auto It = Mapped.find(Dir.FDRID);
      if (It != Mapped.end()) {
        if (ReInit && !Session.Group().empty())
          GWAPIUnit::AddFolder(Session.Group(), Dir.FDRID, CalendarCore::EventClassFile,
                               "FdrParam=" + MimeUnit::URLEncode(It->second.FParam));
        Mapped.erase(It);
        continue;
      }
      if (Session.Group().empty()) continue;
      // The path is encoded twice on purpose. The inner encoding keeps an "&" in a directory name
      // from ending the path, and the outer one keeps "&sync=2" inside the value of FdrParam. With
      // sync 2 the folder is in Mapped on the next run, but is not a root.
      const std::string Params = "path=" + MimeUnit::URLEncode(Dir.FPath) + "&sync=2";
      GWAPIUnit::AddFolder(Session.Group(), Dir.FDRID, CalendarCore::EventClassFile,
                           "FdrParam=" + MimeUnit::URLEncode(Params));
    }
  }
  // Only a complete listing of every root tells which directories are gone.
  if (!Roots.empty() && Result) {
    for (const auto& [ID, F] : Mapped) {
      if (Session.Group().empty()) break;
      GWAPIUnit::DeleteFolder(Session.Group(), ID, 8);
    }
  }
  return Result;
}

// Lists the directory first, then walks the folder's items. Items whose size or time differs are
// rewritten, items whose file is gone are deleted, and files that no item claimed get a new one.
// The database work runs through the owner's session S under one transaction lock.
bool SyncFilesItems(TGWSessionObject& O, int GroupIndex) {
  if (GroupIndex < 0 || GroupIndex >= static_cast<int>(O.GroupSessions.size())) return false;
  // A copy, so that nothing below depends on O.GroupSessions keeping its size or storage; the
  // index is tested again before the stamp is written back.
  const GWHelperUnit::TGroupSession G = O.GroupSessions[static_cast<size_t>(GroupIndex)];
  if (!G.FolderFilesPath) return false;
  TSyncFileHash Files;
  if (!TSyncFilesClass::ItemList(G.FolderFilesFullPath, &O, GroupIndex, Files)) return false;
  if (GroupIndex < static_cast<int>(O.GroupSessions.size()))
    O.GroupSessions[static_cast<size_t>(GroupIndex)].FolderFilesTimeStamp =
        TSyncFilesClass::FolderTimeStamp(G.FolderFilesFullPath);

  const std::string Owner = GWHelperUnit::GetGroupIDOwnerEmail(G.GroupID, true);
  TSyncSession Session(Owner);
  std::string FolderID;
  TGWSessionObject* S = nullptr;
  // S doubles as the mark that the folder is open and the lock is held, so it must be null again
  // after a failure. Index is only read once GetGroupSession has succeeded.
  auto Open = [&]() -> bool {
    if (S) return true;
    if (Session.Group().empty()) return false;
    FolderID = GWAPIUnit::OpenFolder(Session.Group(), G.GroupFolder, false);
    int Index = -1;
    if (FolderID.empty() || !GWHelperUnit::GetGroupSession(FolderID, S, Index) ||
        S->GroupSessions[static_cast<size_t>(Index)].GroupType != GWHelperUnit::gtFolder) {
      S = nullptr;
      return false;
    }
    GWHelperUnit::TransactionLock(*S);
    return true;
  };
  // Writes the item of a file (a new one when ID is empty); its modified
  // time is the file's.
  auto Write = [&](const TSyncFileInfo& F, const std::string& ID) {
    const std::string NewID = GWAPIUnit::AddEventInfo(FolderID, FileItemParams(F), ID, "",
                                                      ";NOW=" + std::to_string(F.FileTime));
    // The next run compares Evn_Modified with the file's time, so both must be equal or the item
    // would be rewritten each time. An empty id means the write failed and there is no row to
    // stamp.
    if (!NewID.empty())
      GWHelperUnit::TransactionDoQuery(*S,
                                       "Update Event Set Evn_Modified = " + std::to_string(F.FileTime) +
                                           " Where EVN_ID = " + CalendarCore::FormatQuotedString(NewID),
                                       false);
  };

  bool Result = true;
  {
    // The items are read through the owner's session of the folder.
    if (!Open()) return false;
    const std::string List =
        GWAPIUnit::GetEventList(FolderID, "EvnClass = '" + std::string(CalendarCore::EventClassFile) + "'",
                                "EvnComplete", 0, "");
    std::string Rest = List;
    CalendarCore::TResultFields Fields;
    if (CalendarCore::GetResultFieldsResultLines(Rest, Fields, false)) {
      for (const std::string& Line : CalendarCore::ResultValueLines(Rest)) {
        const std::string ID = CalendarCore::GetFieldResult(Line, "EVN_ID", Fields);
        const std::string Title = CalendarCore::GetFieldResult(Line, "EvnTitle", Fields);
        auto It = Files.find(Title);
        // The first item with a file's title claims the file. A second one with the same title
        // falls into the branch below, so a duplicate with a recorded size is deleted.
        if (It != Files.end() && !It->second.Found) {
          It->second.Found = true;
          // No file has size -1, so an item whose size is missing or unreadable counts as changed
          // and is written again.
          const int64_t Size = rtl::StrToIntDef(CalendarCore::GetFieldResult(Line, "EvnComplete", Fields), -1);
          const int64_t Time = rtl::StrToIntDef(CalendarCore::GetFieldResult(Line, "Evn_Modified", Fields), -1);
          if (Size != It->second.FileSize || Time != It->second.FileTime) Write(It->second, ID);
        } else if (!ID.empty() && !CalendarCore::GetFieldResult(Line, "EvnComplete", Fields).empty()) {
          // The item of a file that is gone. An item that never had a file
          // (made through the interface, its file not stored yet: no size
          // recorded) is the user's and stays.
          GWHelperUnit::TransactionDoQuery(
              *S, "Delete From Event Where EVN_ID = " + CalendarCore::FormatQuotedString(ID), false);
        }
      }
    } else if (!List.empty()) {
      // An empty answer is not counted as a failure; only text that is there but cannot be parsed
      // is.
      Result = false;
    }
  }
  for (const auto& [Name, F] : Files)
    if (!F.Found) Write(F, "");
  // The unlock stands first in the expression so that a false Result cannot skip it through
  // short-circuiting.
  if (S) Result = GWHelperUnit::TransactionUnlock(*S, true) && Result;
  return Result;
}

}  // namespace GWFolders

// ============================================================================
// Files synchronisation table
// ============================================================================

namespace GWHelperUnit {

namespace {

// Counted in days, the unit of rtl::Now: 1440 minutes / 48 = 30.
constexpr double kResyncInterval = 1.0 / 48.0;  // 30 minutes

struct TFilesSyncRecord {
  double LastSync = 0;
  std::string OwnerEmail;
  // Tests and records in one step, so the caller must hold the table's lock. LastSync starts at 0,
  // which makes a new record due at once. After a synchronisation at 100.00, 100.02 is too early
  // and 100.03 is due, as the interval is about 0.0208.
  bool Due(double Now) {
    if (Now - kResyncInterval > LastSync) {
      LastSync = Now;
      return true;
    }
    return false;
  }
};

// A key enters Order exactly when it enters Hash, both under CS. ResyncAllNeeded relies on this
// when it looks up each key of Order.
struct TFilesSyncTable {
  std::mutex CS;
  std::unordered_map<std::string, TFilesSyncRecord> Hash;  // lower-case group id -> record
  std::vector<std::string> Order;
};

TFilesSyncTable& Table() {
  static TFilesSyncTable T;
  return T;
}

}  // namespace

bool TFilesSynchronizationInfo::ShouldSync(std::string_view GroupID, std::string_view OwnerEmail) {
  try {
    const double Now = rtl::Now();
    TFilesSyncTable& T = Table();
    std::lock_guard<std::mutex> L(T.CS);
    const std::string Key = rtl::LowerCase(GroupID);
    // try_emplace leaves an existing record as it is, so its LastSync survives.
    auto [It, New] = T.Hash.try_emplace(Key);
    if (New) {
      It->second.OwnerEmail = std::string(OwnerEmail);
      T.Order.push_back(Key);
    }
    return It->second.Due(Now);
  } catch (...) {
    // An exception counts as not due, so the caller goes on without a synchronisation.
    return false;
  }
}

void TFilesSynchronizationInfo::ResyncAllNeeded() {
  std::vector<std::string> Owners;
  {
    const double Now = rtl::Now();
    TFilesSyncTable& T = Table();
    std::lock_guard<std::mutex> L(T.CS);
    for (const std::string& Key : T.Order) {
      TFilesSyncRecord& R = T.Hash[Key];
      // Owners are only collected here; their lists are fetched after the lock is released.
      // std::mutex is not recursive, so a ShouldSync reached from those calls on the same thread
      // would block for good.
      if (R.Due(Now)) Owners.push_back(R.OwnerEmail);
    }
  }
  std::string Ignored;
  for (const std::string& Owner : Owners) GetOwnerFolderList(Owner, Ignored);
}

// Unlike TSyncSession, this session is not given the sfNoFilesSync flag, so listing the folders
// can still lead to a synchronisation. Once the login has succeeded, the logout follows whether or
// not the later steps do.
void TFilesSynchronizationInfo::GetOwnerFolderList(std::string_view OwnerEmail, std::string& List) {
  List.clear();
  using StructureUnit::MailServer;
  const std::string SID =
      GWAPIUnit::LoginUser(MailServer.GWSuperuser.View(), MailServer.GWSuperpass.View(), "", "", nullptr);
  if (SID.empty()) return;
  if (GWAPIUnit::SubstituteUser(SID, OwnerEmail)) {
    const std::string GroupID = GWAPIUnit::OpenGroup(SID, "", "", 0);
    if (!GroupID.empty()) List = GWAPIUnit::GetFolderList(GroupID, "", 0);
  }
  GWAPIUnit::LogoutUser(SID);
}

}  // namespace GWHelperUnit
