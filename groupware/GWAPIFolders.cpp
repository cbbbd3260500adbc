// GWAPIUnit: folder operations - folder lists, folder descriptions, adding
// and deleting folders, and opening folders (plain paths, paths into other
// accounts' groups, special names, the resources folder and virtual
// folders) into folder sessions.

#include "groupware/GWAPIUnit.h"

#include <utility>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIGroups_private.h"
#include "groupware/GWAPIPending.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace GWAPIUnit {

using GWHelperUnit::TGroupSession;
using GWHelperUnit::TGWSessionObject;

namespace {

/// The six folder columns that fill a folder session.
constexpr std::string_view kFolderInfoFields = "Fdr_Created,Fdr_Default,FdrType,FdrParam,FdrGAL,FdrHAB";
constexpr std::string_view kCRLF = "\r\n";

// The length of S does not matter: substr stops at its end, so a longer Prefix simply compares
// unequal.
bool StartsWith(std::string_view S, std::string_view Prefix) { return S.substr(0, Prefix.size()) == Prefix; }

/// The group entry a folder session belongs to: the first group entry (not
/// a folder) of its group id; the entry itself for a group.
int MasterIndex(const TGWSessionObject& S, int Index) {
  const TGroupSession& G = S.GroupSessions[Index];
  // Folder sessions share their group's id, so the search has to pass over other folder entries.
  // If the group entry is gone the folder's own index comes back, which keeps the result a valid
  // subscript.
  if (G.GroupType != GWHelperUnit::gtFolder) return Index;
  for (size_t I = 0; I < S.GroupSessions.size(); ++I)
    if (S.GroupSessions[I].GroupType != GWHelperUnit::gtFolder && S.GroupSessions[I].GroupID == G.GroupID)
      return static_cast<int>(I);
  return Index;
}

/// The address of the owner of group entry Index.
std::string OwnerEmailOf(TGWSessionObject& S, int Index) {
  const TGroupSession& G = S.GroupSessions[Index];
  // For the session's own groups the address is at hand; only other owners cost a lookup by group
  // id.
  if (G.Rights.Owner) return S.Email;
  return GWHelperUnit::GetGroupIDOwnerEmail(G.GroupID, true);
}

/// A folder list appended to another one (rows only, CR LF after each).
void AppendRows(std::string& Table, std::string_view Rows) {
  if (Rows.empty()) return;
  // A line break is added only where one is missing, so the table gets no blank line, and an empty
  // table does not begin with one. Rows carries no header, so its columns must be in the order of
  // Table's header.
  if (!Table.empty() && Table.back() != '\n') Table += kCRLF;
  Table += Rows;
  if (Table.back() != '\n') Table += kCRLF;
}

/// Sets the entries "path" and "sync" (names compared case-insensitively)
/// of the folder parameters inside the URL-query Parameters.
std::string SetFilesFolderParams(std::string_view Parameters, std::string_view Path) {
  // For "A=1&FdrParam=n%3D5%26path%3Dx&" and the path d, the pair A=1 is kept, the inner text
  // decodes to "n=5&path=x", its old path is dropped, and the result is
  // "A=1&FdrParam=n%3D5%26path%3Dd%26sync%3D2%26&".
  std::vector<std::string> Pairs;
  std::string FdrParam;
  bool HasFdrParam = false;
  size_t Pos = 0;
  // The loop ends because Pos becomes size + 1 after the last piece. A closing "&" yields one
  // empty piece, which is skipped.
  while (Pos <= Parameters.size()) {
    size_t End = Parameters.find('&', Pos);
    if (End == std::string_view::npos) End = Parameters.size();
    const std::string Piece(Parameters.substr(Pos, End - Pos));
    Pos = End + 1;
    if (Piece.empty()) continue;
    const std::string Name = Piece.substr(0, Piece.find('='));
    if (rtl::SameText(Name, "FdrParam")) {
      HasFdrParam = true;
      const size_t Eq = Piece.find('=');
      FdrParam = Eq == std::string::npos ? std::string() : MimeUnit::URLDecode(Piece.substr(Eq + 1));
      // FdrParam is taken out of the pairs and written once at the end. If it occurs several
      // times, the last value wins.
      continue;
    }
    Pairs.push_back(Piece);
  }
  (void)HasFdrParam;
  std::vector<std::string> Items;
  Pos = 0;
  // The decoded text is itself a list of the same form. Its values stay encoded at their own level
  // and are copied unchanged.
  while (Pos <= FdrParam.size()) {
    size_t End = FdrParam.find('&', Pos);
    if (End == std::string::npos) End = FdrParam.size();
    const std::string Piece = FdrParam.substr(Pos, End - Pos);
    Pos = End + 1;
    if (Piece.empty()) continue;
    const std::string Name = Piece.substr(0, Piece.find('='));
    if (rtl::SameText(Name, "path") || rtl::SameText(Name, "sync")) continue;
    Items.push_back(Piece);
  }
  // The path is encoded here and once more with the whole inner list below. An "&" in it becomes
  // %26 and then %2526, so neither level of splitting can cut the path.
  Items.push_back("path=" + MimeUnit::URLEncode(Path));
  Items.push_back("sync=2");
  std::string NewParam;
  for (const std::string& I : Items) NewParam += I + "&";
  std::string Result;
  for (const std::string& P : Pairs) Result += P + "&";
  Result += "FdrParam=" + MimeUnit::URLEncode(NewParam) + "&";
  return Result;
}

/// A virtual folder being put together from its members.
struct TVirtualBuild {
  // Empty until the first member has joined, so a build in which nothing opened returns an empty
  // id and leaves no virtual entry behind.
  std::string ID;
  // Taken from the first member and not applied until FinishVirtualFolder; members that join later
  // do not change it.
  CalendarCore::TGroupRights Rights;
  // Marks the new entry so that a later "@@GAL@@" finds it again and does not build a second one.
  bool GAL = false;
};

/// What one `OpenFolder` call shares between its steps: the folder list of
/// the group session, fetched once for special names.
struct TOpenContext {
  std::string GroupSessionID;
  // Kept apart from the list itself, because an empty list is also a result and must not be
  // fetched again.
  bool ListLoaded = false;
  CalendarCore::TResultFields Fields;
  std::vector<std::string> Lines;
};

// Declared early because the special, virtual and resources openers call it and it calls them. It
// returns the id of a folder session, an empty string on failure, or "1" when the path names just
// a shared account; "1" is not a session id. Outer is the virtual folder that is collecting
// members, or null.
std::string DoOpenFolder(TGWSessionObject& S, std::string_view Path, std::string_view CacheGroupID, bool MultiOpen,
                         bool AutoSubscribe, TOpenContext& Ctx, TVirtualBuild* Outer);

/// Whether Path is a special name (or, with resource groups open, the
/// resources folder).
bool CheckSpecialFolder(const TGWSessionObject& S, std::string_view Path) {
  // These three names also begin with "@@" but are opened as ordinary paths. For the trash this
  // matters: "@@TRASH@@" is translated to TrashFolder and opened again, and that second call must
  // not land here.
  if (StartsWith(Path, "@@") && !StartsWith(Path, "@@resources@@") && !StartsWith(Path, GWFolders::TrashFolder) &&
      !StartsWith(Path, GWFolders::MyCardFolder))
    return true;
  // The backslash is part of the second test, so a folder whose name merely begins with the
  // resources name stays an ordinary folder.
  return S.Resources && (Path == CalendarCore::DefaultResources ||
                         StartsWith(Path, std::string(CalendarCore::DefaultResources) + "\\"));
}

/// Adds the open folder session MemberID to the virtual folder of Build (made
/// as a copy of its first member).
void AddVirtualFolder(TGWSessionObject& S, TVirtualBuild& Build, const std::string& MemberID) {
  int M = 0;
  // An empty or unknown id is ignored, so callers can pass the result of DoOpenFolder on without
  // testing it.
  if (MemberID.empty() || !S.FindGroup(MemberID, M)) return;
  if (Build.ID.empty()) {
    // The entry is copied before push_back, which may move the whole vector. For the same reason
    // the function carries ids and indexes across that call and no references.
    TGroupSession V = S.GroupSessions[M];
    V.GroupSessionID = CreateGroupSessionID(S);
    V.VirtualFolder = true;
    V.VirtualGALFolder = Build.GAL;
    // The copied member may bring a member list of its own; the new folder starts with none.
    V.Folders.clear();
    Build.ID = V.GroupSessionID;
    Build.Rights = V.Rights;
    S.GroupSessions.push_back(std::move(V));
    if (!S.FindGroup(MemberID, M)) return;
  }
  int VI = 0;
  if (!S.FindGroup(Build.ID, VI)) return;
  // The reference is taken after the last insertion and is therefore still valid in the next line.
  // The member remains an open session of its own, and the virtual folder records it by id.
  const TGroupSession& Member = S.GroupSessions[M];
  S.GroupSessions[VI].Folders.push_back({Member.GroupFolder, Member.GroupID, MemberID});
}

/// Gives a finished virtual folder the rights of its first member, without
/// the owner and admin rights.
void FinishVirtualFolder(TGWSessionObject& S, const TVirtualBuild& Build) {
  int VI = 0;
  if (Build.ID.empty() || !S.FindGroup(Build.ID, VI)) return;
  CalendarCore::TGroupRights R = Build.Rights;
  // The same rights are held twice, as flags and as bits of Value, so both forms are cleared
  // together.
  R.Owner = false;
  R.Admin = false;
  R.Value &= ~(CalendarCore::RightOwner | CalendarCore::RightAdmin);
  S.GroupSessions[VI].Rights = R;
}

void SetVirtualRights(TGWSessionObject& S, const std::string& ID, const CalendarCore::TGroupRights& R) {
  int VI = 0;
  // The rights are replaced and not reduced, so this must run after the members have joined. An
  // empty or unknown id changes nothing.
  if (!ID.empty() && S.FindGroup(ID, VI)) S.GroupSessions[VI].Rights = R;
}

void SetInitFolder(TGWSessionObject& S, const std::string& ID, std::string_view Name) {
  int I = 0;
  if (ID.empty() || !S.FindGroup(ID, I)) return;
  // GroupFolder holds the folder that was found, while this keeps the special name it was asked
  // for, together with the session's FolderRefresh value of this moment.
  S.GroupSessions[I].GroupInitFolder = std::string(Name);
  S.GroupSessions[I].GroupFolderRefresh = static_cast<uint32_t>(S.FolderRefresh);
}

/// Opens the paths of Folder (separated by line feeds, each trimmed) as one
/// virtual folder; paths that do not open are skipped.
std::string DoOpenVirtualFolder(TGWSessionObject& S, std::string_view Folder, TOpenContext& Ctx, bool GAL) {
  TVirtualBuild Build;
  Build.GAL = GAL;
  for (const std::string& Path : CalendarCore::ResultValueLines(Folder)) {
    // Build goes along as Outer so that an already open "@@GAL@@" can add its members one by one.
    // Automatic subscription is off here.
    const std::string ID = DoOpenFolder(S, Path, "", true, false, Ctx, &Build);
    // "1" stands for a shared account without a folder inside, so there is no session to add. An
    // empty id is either a failure or the "@@GAL@@" case, where the members have already joined.
    if (ID.empty() || ID == "1" || ID == Build.ID) continue;
    AddVirtualFolder(S, Build, ID);
  }
  FinishVirtualFolder(S, Build);
  return Build.ID;
}

bool LoadFolderList(TGWSessionObject& S, TOpenContext& Ctx) {
  if (!Ctx.ListLoaded) {
    // Set before the fetch, so a list that could not be read is not asked for again during the
    // same OpenFolder call.
    Ctx.ListLoaded = true;
    SplitResultTable(GetFolderList(Ctx.GroupSessionID, "", 0), Ctx.Fields, Ctx.Lines);
  }
  (void)S;
  // Success means that a header was read. A list without any rows still counts as loaded.
  return !Ctx.Fields.empty();
}

/// Opens a special name: "@@TRASH@@", "@@GAL@@", "@@DEFAULT@@",
/// "@@ALL@@", "@@PERSONAL@@", "@@PUBLIC@@" followed by "#" and a type.
std::string DoOpenSpecialFolder(TGWSessionObject& S, std::string_view Name, bool MultiOpen, TOpenContext& Ctx,
                                TVirtualBuild* Outer) {
  // "@@DEFAULT@@#C" splits into the name "@@DEFAULT@@" and the type "C". Without "#" the position
  // is npos, so the whole text is the name and the type stays empty.
  const size_t Hash = Name.find('#');
  const std::string Special(Name.substr(0, Hash));
  const std::string Type = Hash == std::string_view::npos ? std::string() : std::string(Name.substr(Hash + 1));
  if (Special == GWFolders::TrashFolderInput) return DoOpenFolder(S, GWFolders::TrashFolder, "", MultiOpen, false, Ctx, Outer);

  TVirtualBuild Build;
  if (Special == "@@GAL@@") {
    // An address list that is already open is used again. A single open returns its id; inside a
    // list of paths its members are handed to Outer.
    for (const TGroupSession& G : S.GroupSessions) {
      if (!(G.VirtualFolder && G.VirtualGALFolder)) continue;
      if (!MultiOpen || !Outer) return G.GroupSessionID;
      // This copy is needed because AddVirtualFolder may append to GroupSessions, which would
      // leave G and its Folders pointing into freed memory. The function returns right after the
      // loop, so G is not used again.
      const std::vector<GWHelperUnit::TVirtualFolder> Members = G.Folders;
      for (const GWHelperUnit::TVirtualFolder& M : Members) {
        int I = 0;
        if (S.FindGroup(M.GroupSessionID, I)) AddVirtualFolder(S, *Outer, M.GroupSessionID);
      }
      // The empty result keeps DoOpenVirtualFolder from adding the folder as well as its members.
      return {};
    }
    std::string Table;
    {
      // The lock is taken and released by hand. The catch below swallows a failure so that the
      // release is reached in every case; the table is then empty and no folder is built.
      CommandUnit::DBLock(true);
      try {
        const std::string Extra = CalendarCore::FormatOtherSelect("", SQLFolderGALList);
        Table = CalendarDB::DBOpenQueryGetResult(rtl::Format(SQLFolderGALList, {Extra}));
      } catch (...) {
      }
      CommandUnit::DBLock(false);
    }
    CalendarCore::TResultFields Fields;
    std::vector<std::string> Lines;
    SplitResultTable(Table, Fields, Lines);
    Build.GAL = true;
    for (const std::string& Line : Lines) {
      const std::string ID = ResultValue(Line, "FDR_ID", Fields);
      // A row that itself carries a special name is passed over, which keeps the list from opening
      // special names in turn.
      if (ID.empty() || CheckSpecialFolder(S, ID)) continue;
      // The row's group id goes along, so the folder is looked up in that group even if the
      // session has not opened it.
      AddVirtualFolder(S, Build, DoOpenFolder(S, ID, ResultValue(Line, "FDRGRP_ID", Fields), true, false, Ctx, nullptr));
    }
    // Read-only rights are set whatever the first member allows, in place of the reduced rights
    // other virtual folders get.
    SetVirtualRights(S, Build.ID, ReadOnlyRights());
    return Build.ID;
  }

  const bool Default = Special == "@@DEFAULT@@", All = Special == "@@ALL@@", Personal = Special == "@@PERSONAL@@",
             Public = Special == "@@PUBLIC@@";
  // These names make sense only with a type, so "@@ALL@@" without "#" and a type opens nothing.
  if (!(Default || All || Personal || Public) || Type.empty()) return {};
  if (!LoadFolderList(S, Ctx)) return {};
  // The loop works on copies because DoOpenFolder receives the same Ctx while the rows are being
  // read.
  const std::vector<std::string> Lines = Ctx.Lines;
  const CalendarCore::TResultFields Fields = Ctx.Fields;
  for (const std::string& Line : Lines) {
    const std::string ID = ResultValue(Line, "FDR_ID", Fields);
    if (ID.empty() || CheckSpecialFolder(S, ID)) continue;
    if (ResultValue(Line, "FdrType", Fields) != Type) continue;
    const std::string Group = ResultValue(Line, "FDRGRP_ID", Fields);
    if (Default) {
      if (rtl::StrToIntDef(ResultValue(Line, "Fdr_Default", Fields), 0) == 0) continue;
      // The first default folder of the type decides. If it does not open, the result is empty and
      // no further row is tried.
      const std::string Result = DoOpenFolder(S, ID, "", MultiOpen, false, Ctx, nullptr);
      SetInitFolder(S, Result, Name);
      return Result;
    }
    if (S.GroupSessions.empty()) break;
    // Entry 0 is the session's primary group. "@@PERSONAL@@" keeps only its folders, "@@PUBLIC@@"
    // only those of other groups that are public, and "@@ALL@@" passes both tests.
    if (Personal && Group != S.GroupSessions[0].GroupID) continue;
    if (Public && (Group == S.GroupSessions[0].GroupID || !GWHelperUnit::IsGroupPublic(S, Group))) continue;
    AddVirtualFolder(S, Build, DoOpenFolder(S, ID, "", true, false, Ctx, nullptr));
  }
  // Reaching this point means that no default folder of the type exists; Build was not used for
  // this name.
  if (Default) return {};
  FinishVirtualFolder(S, Build);
  SetInitFolder(S, Build.ID, Name);
  return Build.ID;
}

/// Opens "Resources" (the default contacts folders of every resource group
/// as one read-only virtual folder) or "Resources\<name>" (the resource
/// group whose default calendar has that name).
std::string DoOpenResourcesFolder(TGWSessionObject& S, std::string_view Path, TOpenContext& Ctx) {
  // 10 is the length of "Resources" and its backslash: "Resources\Room 1" gives "Room 1", while
  // "Resources" alone gives an empty name and with it the combined folder.
  const std::string Name = Path.size() > 10 ? std::string(Path.substr(10)) : std::string();
  // The ids are gathered first because opening folders adds entries to GroupSessions, which must
  // not happen while that vector is being walked.
  std::vector<std::pair<std::string, std::string>> Groups;  // group session id, group id
  for (const TGroupSession& G : S.GroupSessions)
    if (G.GroupType == GWHelperUnit::gtResource) Groups.emplace_back(G.GroupSessionID, G.GroupID);
  std::string Paths;
  for (const auto& [GroupSessionID, GroupID] : Groups) {
    CalendarCore::TResultFields Fields;
    std::vector<std::string> Lines;
    SplitResultTable(GetFolderList(GroupSessionID, "", 0), Fields, Lines);
    std::string Folder;
    // Folder stays empty when the group has no default folder of the wanted class, and the group
    // is then skipped.
    CalendarCore::GetDefaultFolder(Lines, Fields, Name.empty() ? CalendarCore::ContactClassContact
                                                               : CalendarCore::EventClassEvent,
                                   Folder);
    if (Folder.empty()) continue;
    if (!Name.empty()) {
      if (Folder != Name) continue;
      // The group id is passed so that the name is looked up in the resource group. By path alone
      // it could be taken for a folder of the primary group.
      return DoOpenFolder(S, Folder, GroupID, false, false, Ctx, nullptr);
    }
    int I = 0;
    if (!S.FindGroup(GroupSessionID, I)) continue;
    if (!Paths.empty()) Paths += kCRLF;
    // The group title goes in front because DoOpenVirtualFolder resolves each line as a full path.
    // Title "Room 1" and folder "Contacts" give "Room 1\Contacts".
    Paths += S.GroupSessions[I].GroupTitle + "\\" + Folder;
  }
  // A name that matched no group ends here; it does not fall back to the combined folder.
  if (!Name.empty() || Paths.empty()) return {};
  const std::string Result = DoOpenVirtualFolder(S, Paths, Ctx, false);
  SetVirtualRights(S, Result, ReadOnlyRights());
  return Result;
}

// Special names are passed on first. A plain path is resolved to a group entry (Master) and the
// path inside it (Inside), the folder is checked in the database, and a folder session is appended
// as a copy of the group entry. Rights are computed after that, so a refused folder has to be
// closed again.
std::string DoOpenFolder(TGWSessionObject& S, std::string_view PathArg, std::string_view CacheGroupID, bool MultiOpen,
                         bool AutoSubscribe, TOpenContext& Ctx, TVirtualBuild* Outer) {
  const std::string Path(PathArg);
  if (CheckSpecialFolder(S, Path)) {
    if (StartsWith(Path, "@@")) return DoOpenSpecialFolder(S, Path, MultiOpen, Ctx, Outer);
    return DoOpenResourcesFolder(S, Path, Ctx);
  }
  S.LastError = 4;
  int Master = -1;
  std::string Inside = Path;
  if (!CacheGroupID.empty()) {
    for (size_t I = 0; I < S.GroupSessions.size(); ++I)
      if (S.GroupSessions[I].GroupType != GWHelperUnit::gtFolder && S.GroupSessions[I].GroupID == CacheGroupID) {
        Master = static_cast<int>(I);
        break;
      }
    if (Master < 0) {
      // The group is not open in this session, so an entry with read-only rights is added to carry
      // its id. It stays in the list, and the next folder of the same group finds it.
      TGroupSession G;
      G.GroupSessionID = CreateGroupSessionID(S);
      G.GroupType = GWHelperUnit::gtGroup;
      G.GroupID = std::string(CacheGroupID.substr(0, GWHelperUnit::kMaxGroupSessionText));
      G.Rights = ReadOnlyRights();
      S.GroupSessions.push_back(std::move(G));
      Master = static_cast<int>(S.GroupSessions.size()) - 1;
    }
  } else {
    // The call reduces Inside to the part within the group it finds. If no group matches, the
    // whole path is tried in the primary group, entry 0.
    Master = GWFolders::GetGroupFolder(S, Inside, false);
    if (Master < 0) {
      Master = 0;
      Inside = Path;
    }
  }
  // Entry 0 is assumed above without a look at the list; this catches a session that has no
  // entries.
  if (Master >= static_cast<int>(S.GroupSessions.size())) return {};

  std::string Line;
  bool Exists = !Inside.empty() &&
                GWFolders::FolderExists(S.GroupSessions[Master].GroupID, Inside, kFolderInfoFields, &Line);
  if (!Exists) {
    std::string Shared = Path, Account;
    // A second attempt is made only on request and only for a path into a shared account. Working
    // copies are passed so that Path stays whole for the retry.
    if (!(AutoSubscribe && GWFolders::IsSharedAccountFolder(Shared, Account))) {
      S.LastError = 5;
      return {};
    }
    // Only the part before the first backslash names the account. Without a backslash find gives
    // npos and the text is kept whole.
    Account = Account.substr(0, Account.find('\\'));
    const std::string Title = CalendarCore::GetSharedAccountTitle(Account);
    const std::string GroupID = GWHelperUnit::GetPrimaryGroup(Account, "");
    if (!GroupID.empty()) {
      const std::string Opened = GetGroupAccess(S.SessionID, GroupID, Title, 0);
      int I = 0;
      // The account's group is addressed by its shared-account title.
      if (!Opened.empty() && S.FindGroup(Opened, I) && !S.GroupSessions[I].Rights.Owner)
        S.GroupSessions[I].GroupTitle = Title;
    }
    // The first attempt may have shortened Inside, so the search starts again from the full path,
    // now with the account's group in the list.
    Inside = Path;
    Master = GWFolders::GetGroupFolder(S, Inside, false);
    S.LastError = 5;
    if (Master < 0) return {};
    // The path named the account and no folder in it. The group has been opened, but there is no
    // folder session to return.
    if (Inside.empty()) return "1";
    if (!GWFolders::FolderExists(S.GroupSessions[Master].GroupID, Inside, kFolderInfoFields, &Line)) return {};
  }

  // The copy brings along the group's id, title and rights. What belongs to one particular open
  // entry, such as members, item cache and the virtual marks, is reset below.
  TGroupSession F = S.GroupSessions[Master];
  F.GroupSessionID = CreateGroupSessionID(S);
  F.GroupType = GWHelperUnit::gtFolder;
  F.GroupFolder = Inside;
  F.GroupFolderMaster = nullptr;
  F.GroupInitFolder.clear();
  F.Folders.clear();
  F.VirtualFolder = F.VirtualGALFolder = false;
  F.ItemCacheID.clear();
  F.ItemCacheGroupSessionID.clear();
  // These values are read before the move, which leaves the strings of F unusable.
  const std::string Result = F.GroupSessionID;
  const bool Owner = F.Rights.Owner;
  const std::string GroupID = F.GroupID;
  S.GroupSessions.push_back(std::move(F));
  int Index = static_cast<int>(S.GroupSessions.size()) - 1;

  // An owner keeps the rights copied from the group. For others they are computed for this folder
  // and replace the copy.
  if (!Owner) {
    CalendarCore::TGroupRights Rights;
    const bool Computed = GWFolders::ProcessFolderRights(S, GroupID, Inside, Rights);
    if (!Computed || !Rights.FolderRead) {
      // LastError tells the two refusals apart: 3 when the rights are known but do not allow
      // reading, 2 when they could not be determined. The session added above is removed in both
      // cases.
      S.LastError = Computed ? 3 : 2;
      CloseGroup(Result);
      return {};
    }
    S.GroupSessions[Index].Rights = Rights;
  }
  // Line was filled by FolderExists with the columns of kFolderInfoFields, so those two must
  // change together.
  GWFolders::UpdateFolderInfo(S.GroupSessions[Index], Line);
  // Only the folders of the primary group are reported as default folders.
  if (Master != 0) S.GroupSessions[Index].FolderDefault = false;

  if (S.GroupSessions[Index].FolderFilesPath && !(S.Flags & GWHelperUnit::sfNoFilesSync)) {
    // The items of this folder are brought up to date at once, while the folder list is handed to
    // a job and only when ShouldSync agrees.
    GWFolders::SyncFilesItems(S, Index);
    const std::string OwnerEmail = OwnerEmailOf(S, Index);
    if (GWHelperUnit::TFilesSynchronizationInfo::ShouldSync(GroupID, OwnerEmail)) {
      const std::string List = GetFolderList(Result, "", 0);
      GWHelperUnit::AddGroupwareJob(GWHelperUnit::gwatSyncFolders, List, OwnerEmail, S.SessionID);
    }
  }
  return Result;
}

}  // namespace

// ============================================================================
// Folder lists and descriptions
// ============================================================================

std::string GetFolderList(std::string_view GroupSessionID, std::string_view OtherSelect, int32_t /*Attr*/) {
  TGWSessionObject* S = nullptr;
  int Index = 0;
  if (!GWHelperUnit::GetGroupSession(GroupSessionID, S, Index)) return {};
  std::string Other(OtherSelect);
  if (!Other.empty()) {
    // Vetting may leave nothing of the text. The comma is therefore added afterwards, as a lone
    // one would break the select list it is appended to.
    DBTypes::SanitizeDBSQL(Other, CalendarDB::CalendarDBType, CalendarDB::CalendarDBDetails, true, false);
    if (!Other.empty()) Other = "," + Other;
  }
  S->LastError = 4;
  // A copy, since the session is passed to several calls before G is read for the last time.
  const TGroupSession G = S->GroupSessions[Index];
  std::string Result = GWFolders::GetGWFolderList(*S, Index, true, "", Other, "", "", nullptr,
                                                  CalendarCore::SharePublic);
  if (Result.empty()) return {};
  if (!G.Rights.Owner) {
    // Another owner's group: only the folders the session may look up.
    CalendarCore::TResultFields Fields;
    std::vector<std::string> Lines;
    const size_t HeaderEnd = Result.find('\n');
    // The header is kept even if every row is filtered out. Callers recognise a usable list by its
    // columns, and an empty text would count as a failure.
    std::string Visible = Result.substr(0, HeaderEnd == std::string::npos ? Result.size() : HeaderEnd + 1);
    SplitResultTable(Result, Fields, Lines);
    for (const std::string& Line : Lines) {
      CalendarCore::TGroupRights Rights;
      // A folder whose rights cannot be determined is left out, just like one without the lookup
      // right.
      if (GWFolders::ProcessFolderRights(*S, G.GroupID, ResultValue(Line, "FDR_ID", Fields), Rights) &&
          Rights.FolderLookup)
        Visible += Line + std::string(kCRLF);
    }
    Result = std::move(Visible);
  }
  if (G.GroupType == GWHelperUnit::gtPrimary) {
    // Only the primary group's list is extended, so asking for one group returns that group's
    // folders alone.
    AppendRows(Result, GWFolders::GetGroupFolders(*S, Other));
    if (S->Resources) {
      for (size_t I = 0; I < S->GroupSessions.size(); ++I) {
        if (S->GroupSessions[I].GroupType != GWHelperUnit::gtResource) continue;
        if (!Result.empty() && Result.back() != '\n') Result += kCRLF;
        GWFolders::GetResourcesFolder(*S, static_cast<int>(I), Result);
        // The resources folder stands for all resource groups together, so the first one found is
        // enough and the row appears once.
        break;
      }
    }
    // LastSyncFolders is 0 until the first list of the session; setting it here means that later
    // lists start no further job from this place.
    if (S->LastSyncFolders == 0 && !(S->Flags & GWHelperUnit::sfNoFilesSync)) {
      S->LastSyncFolders = rtl::Now();
      const std::string OwnerEmail = OwnerEmailOf(*S, Index);
      GWHelperUnit::AddGroupwareJob(GWHelperUnit::gwatSyncFolders, Result, OwnerEmail, S->SessionID);
      GWHelperUnit::TFilesSynchronizationInfo::ShouldSync(G.GroupID, OwnerEmail);
    }
  }
  return Result;
}

std::string GetFolderInfo(std::string_view GroupSessionID, bool Reload) {
  TGWSessionObject* S = nullptr;
  int Index = 0;
  if (!GWHelperUnit::GetGroupSession(GroupSessionID, S, Index)) return {};
  const int Master = MasterIndex(*S, Index);
  // Only a folder entry has a row to read again. If the folder is no longer found, the values from
  // its opening are reported.
  if (Reload && S->GroupSessions[Index].GroupType == GWHelperUnit::gtFolder) {
    std::string Line;
    TGroupSession& G = S->GroupSessions[Index];
    if (GWFolders::FolderExists(G.GroupID, G.GroupFolder, kFolderInfoFields, &Line)) {
      GWFolders::UpdateFolderInfo(G, Line);
      // The same rule as in DoOpenFolder, repeated because UpdateFolderInfo has just set the flag
      // from the stored row.
      if (Master != 0) G.FolderDefault = false;
    }
  }
  const TGroupSession& G = S->GroupSessions[Index];
  const TGroupSession& M = S->GroupSessions[Master];
  const std::string Full = GWFolders::GetFullGroupFolder(*S, Master, G.GroupFolder);
  // 0 is an own folder, a resource folder or a group entry. Otherwise the folder belongs to
  // someone else: 1 when its group is global, 2 when it is not.
  int Shared = 0;
  if (G.GroupType == GWHelperUnit::gtFolder && M.GroupType != GWHelperUnit::gtResource && !G.Rights.Owner)
    Shared = M.GroupGlobal ? 1 : 2;
  // The values below follow the order of these names. Paths and parameters are encoded because "&"
  // separates the columns.
  std::string Result = "FDR_ID&FDR_PARENT&Fdr_Created&Fdr_Default&FdrType&FdrParam&FdrShared&FdrOwner&\r\n";
  Result += MimeUnit::URLEncode(Full) + "&";
  Result += MimeUnit::URLEncode(GWFolders::GetParentFolder(Full)) + "&";
  Result += rtl::IntToStr(G.FolderCreated) + "&";
  Result += std::string(G.FolderDefault ? "1" : "0") + "&";
  Result += G.FolderType + "&";
  Result += MimeUnit::URLEncode(G.FolderParam) + "&";
  Result += rtl::IntToStr(Shared) + "&";
  Result += GetGroupOwnerEmail(GroupSessionID) + "&\r\n";
  return Result;
}

// ============================================================================
// Adding and deleting folders
// ============================================================================

bool AddFolder(std::string_view GroupSessionID, std::string_view Folder, std::string_view Type_,
               std::string_view Parameters) {
  TGWSessionObject* S = nullptr;
  int Index = 0;
  if (!GWHelperUnit::GetGroupSession(GroupSessionID, S, Index)) return false;
  S->LastError = 5;
  std::string Path(Folder);
  std::string PendingSubscription;
  // The entry the folder will be created in. Only a primary session can reach other groups by
  // path, so only then may this differ from Index.
  int Group = Index;
  if (S->GroupSessions[Index].GroupType == GWHelperUnit::gtPrimary) {
    if (Path == CalendarCore::DefaultResources) return false;
    std::string Inside = Path;
    const int Found = GWFolders::GetGroupFolder(*S, Inside, false);
    if (Found >= 0) {
      Group = Found;
      Path = Inside;
    }
    std::string Shared(Folder), Account;
    if (GWFolders::IsSharedAccountFolder(Shared, Account)) {
      // If the account already has this folder, adding it means subscribing to it and nothing is
      // created. Otherwise the folder is created first and the subscription follows at the end.
      if (GWFolders::UserFolderExists(Account)) return !SubscribeUser(S->SessionID, Account, "").empty();
      PendingSubscription = Account;
    }
  }
  // Path can be empty here although Folder was not, when the text named just a group.
  if (Path.empty() || StringUnit::IsReservedName(GWFolders::GetLastFolderElement(Path))) return false;
  const std::string GroupID = S->GroupSessions[Group].GroupID;
  std::string Params(Parameters);
  bool Result = false;
  try {
    if (!S->GroupSessions[Group].Rights.Owner) {
      CalendarCore::TGroupRights Rights;
      // The new folder has no rights of its own yet, so the write right of its parent decides.
      GWFolders::ProcessFolderRights(*S, GroupID, GWFolders::GetParentFolder(Path), Rights);
      S->LastError = 3;
      if (!Rights.FolderWrite) return false;
    }
    if (Type_ == CalendarCore::EventClassFile) {
      std::string DiskPath, FdrParam;
      int32_t Sync = 0;
      const std::string Parent = GWFolders::GetParentFolder(Path);
      // The parent must be tied to a directory (Sync 1 or 2). The new folder then gets a directory
      // of its own and is stored with sync=2, the value DeleteFolder takes as leave to remove the
      // directory.
      if (!Parent.empty() &&
          GWFolders::TSyncFilesClass::IsFilesPathFolder(*S, GroupID, Parent, DiskPath, Sync, FdrParam) &&
          (Sync == 1 || Sync == 2)) {
        // The name is joined without a separator, so DiskPath has to end with one: "/data/" and
        // "Docs" give "/data/Docs".
        const std::string Dir = DiskPath + GWFolders::GetLastFolderElement(Path);
        // If the directory cannot be made the parameters stay as they were, and the folder is
        // still added without a path.
        if (GWFolders::TSyncFilesClass::CreateFolder(Dir)) Params = SetFilesFolderParams(Params, Dir);
      }
    }
    S->LastError = 4;
    Result = GWFolders::AddGWFolder(S, GroupID, Path, Type_, Params, false);
    if (Result) {
      const std::string OwnerEmail = OwnerEmailOf(*S, Group);
      if (StructureUnit::MailServer.NotificationMessages)
        GWHelperUnit::TransactionSendNotificationMessage(*S, kServiceCalendar, OwnerEmail,
                                                         Path + ";" + std::string(Type_), kNotifyActionAdd,
                                                         kNotifyTypeFolder);
      GWFolders::NotifyFolderChange(*S, GroupID, GWFolders::nftFolder, S->Email, Path, false);
      // The result is now that of the subscription. False can therefore also mean that the folder
      // was added but could not be subscribed to.
      if (!PendingSubscription.empty()) Result = !SubscribeUser(S->SessionID, PendingSubscription, "").empty();
    }
  } catch (...) {
    // The result reached so far stands.
  }
  return Result;
}

bool DeleteFolder(std::string_view GroupSessionID, std::string_view Folder, int32_t Attrib) {
  TGWSessionObject* S = nullptr;
  int Index = 0;
  if (!GWHelperUnit::GetGroupSession(GroupSessionID, S, Index)) return false;
  if (Folder.empty()) return false;
  std::string Path(Folder);
  int Group = Index;
  if (S->GroupSessions[Index].GroupType == GWHelperUnit::gtPrimary) {
    std::string Inside = Path;
    const int Found = GWFolders::GetGroupFolder(*S, Inside, false);
    // As in AddFolder, a path through another group moves both the group and the path; otherwise
    // they stay as given.
    if (Found >= 0) {
      Group = Found;
      Path = Inside;
    }
  }
  S->LastError = 5;
  {
    const TGroupSession& G = S->GroupSessions[Group];
    // For a subscribed group, a path no longer than the linked folder means the subscription and
    // not a folder in it. With the link "Cal", the paths "" and "Cal" (3 characters) unsubscribe,
    // while "Cal\Sub" (7) goes on to the deletion below.
    if (G.GroupSubscribed && ((G.GroupLinkFolder.empty() && Path.empty()) ||
                              (!G.GroupLinkFolder.empty() && G.GroupLinkFolder.size() >= Path.size())))
      return Unsubscribe(GroupSessionID, Folder);
  }
  const std::string GroupID = S->GroupSessions[Group].GroupID;
  if (Path.empty() || !GWFolders::FolderExists(GroupID, Path)) return false;
  bool Result = false;
  try {
    if (!S->GroupSessions[Group].Rights.Owner) {
      CalendarCore::TGroupRights Rights;
      // Here the right is taken from the folder itself, unlike AddFolder, which asks its parent.
      GWFolders::ProcessFolderRights(*S, GroupID, Path, Rights);
      S->LastError = 3;
      if (!Rights.FolderDelete) return false;
    }
    std::string DiskPath, FdrParam;
    int32_t Sync = 0;
    if (GWFolders::TSyncFilesClass::IsFilesPathFolder(*S, GroupID, Path, DiskPath, Sync, FdrParam)) {
      // The root of a synchronised directory tree is the directory's own.
      if (Sync == 1) return false;
      // The value 8 in Attrib keeps the directory on disk and removes just the folder entry.
      if (Sync == 2 && !(Attrib & 8)) GWFolders::TSyncFilesClass::DeleteFolder(DiskPath);
    }
    S->LastError = 4;
    // Read before the deletion, which receives the session and the same entry; the notice below
    // still needs the address.
    const std::string OwnerEmail = OwnerEmailOf(*S, Group);
    Result = GWFolders::DeleteGWFolder(*S, Group, Path, Attrib);
    if (Result) {
      if (StructureUnit::MailServer.NotificationMessages)
        GWHelperUnit::TransactionSendNotificationMessage(*S, kServiceCalendar, OwnerEmail, Path, kNotifyActionDelete,
                                                         kNotifyTypeFolder);
      GWFolders::NotifyFolderChange(*S, GroupID, GWFolders::nftFolder, S->Email, Path, false);
    }
  } catch (...) {
    // The result reached so far stands.
  }
  return Result;
}

// ============================================================================
// Opening folders
// ============================================================================

std::string OpenFolder(std::string_view GroupSessionID, std::string_view Folder, bool AutoSubscribe) {
  TGWSessionObject* S = nullptr;
  int Index = 0;
  // An unknown session id is handed back unchanged, unlike the empty result for a folder that does
  // not open.
  if (!GWHelperUnit::GetGroupSession(GroupSessionID, S, Index)) return std::string(GroupSessionID);
  S->LastError = 5;
  if (Folder.empty()) return {};
  TOpenContext Ctx;
  // The context lives for this one call, so a special name in a later call sees a freshly read
  // folder list.
  Ctx.GroupSessionID = std::string(GroupSessionID);
  try {
    // A line feed makes the text a list of paths, opened together as one virtual folder;
    // AutoSubscribe has no effect on it.
    if (Folder.find('\n') != std::string_view::npos) return DoOpenVirtualFolder(*S, Folder, Ctx, false);
    return DoOpenFolder(*S, Folder, "", false, AutoSubscribe, Ctx, nullptr);
  } catch (...) {
    return {};
  }
}

// A folder session is an entry of the same list as the groups and is found by its id, so it is
// closed in the same way.
bool CloseFolder(std::string_view GroupSessionID) { return CloseGroup(GroupSessionID); }

}  // namespace GWAPIUnit
