// GWFolders: folder rights and change notices.

#include <algorithm>
#include <exception>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/FileUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/AccountUnitAddresses.h"
#include "core/CommandUnit.h"
#include "db/CalendarDB.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWFolders.h"
#include "groupware/GWFolders_private.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "platform/rtl/SysUtils.h"

namespace GWFolders {

using namespace GWHelperUnit;
using detail::Esc;

// Builds the condition from the folder up to the group itself, whose rows have an empty folder id:
// "Docs\a" gives '', 'Docs\a' and 'Docs'. The loop ends when GetParentFolder returns empty text.
AnsiString GetSQLFolderHiearchy(std::string_view Folder) {
  std::string Result = "FRTFDR_ID = ''";
  for (std::string Path(Folder); !Path.empty(); Path = GetParentFolder(Path))
    Result += " OR FRTFDR_ID = '" + Esc(Path) + "'";
  return Result;
}

namespace {

struct TRightRow {
  std::string Folder, Email;
  uint32_t Right = 0;
};

/// The session's true address, or empty when its account record has none.
std::string TrueEmailOf(const TGWSessionObject& O) {
  // An address that begins or ends with "@" lacks its user or its domain, and is dropped so that
  // no rights row is matched against half an address.
  std::string T = AccountUnit::GetTrueEmail(O.User);
  if (T.empty() || T.front() == '@' || T.back() == '@') T.clear();
  return T;
}

}  // namespace

// Only the deepest folder on the path that has rows decides; its ancestors are not consulted, even
// when none of its rows fits the session. If Docs\a has a row for another user and Docs one for
// "anyone", the answer for Docs\a is false and Rights stays empty.
bool ProcessFolderRights(TGWSessionObject& O, std::string_view GroupID, std::string_view Folder,
                         TGroupRights& Rights, AnsiString* sActualFolder, bool Owner) {
  Rights = TGroupRights{};
  if (sActualFolder) sActualFolder->clear();
  const std::string SQL = StringUnit::SafeFormat(SQLFolderRightAccess, {Esc(GroupID), GetSQLFolderHiearchy(Folder)});
  std::string Result;
  {
    detail::TDBLockGuard Lock;
    Result = CalendarDB::DBOpenQueryGetResult(SQL);
  }
  detail::TTable T;
  if (!detail::ReadTable(Result, T)) return false;
  const int FolderI = T.Index("FRTFDR_ID"), EmailI = T.Index("FrtEmail"), RightI = T.Index("FrtRight");

  // Only rows of the folder's own path and of its ancestors count, compared
  // exactly (the database may compare without case); deepest first.
  std::vector<std::string> Paths;
  for (std::string P(Folder); !P.empty(); P = GetParentFolder(P)) Paths.push_back(P);
  // The empty entry stands for the rows of the group itself.
  Paths.emplace_back();
  std::vector<TRightRow> Rows;
  for (size_t L = 0; L < T.Lines.size(); ++L) {
    TRightRow R;
    R.Folder = T.Value(L, FolderI);
    if (std::find(Paths.begin(), Paths.end(), R.Folder) == Paths.end()) continue;
    R.Email = rtl::Trim(T.Value(L, EmailI));
    R.Right = static_cast<uint32_t>(rtl::StrToIntDef(rtl::Trim(T.Value(L, RightI)), 0));
    Rows.push_back(std::move(R));
  }
  // Every row lies on one chain of ancestors, so a longer name is a deeper folder. The stable sort
  // keeps the database order among rows of the same folder.
  std::stable_sort(Rows.begin(), Rows.end(),
                   [](const TRightRow& A, const TRightRow& B) { return A.Folder.size() > B.Folder.size(); });

  const std::string TrueEmail = TrueEmailOf(O);
  bool Found = false;
  int Best = 0;
  for (size_t I = 0; I < Rows.size(); ++I) {
    const TRightRow& R = Rows[I];
    if (I > 0 && R.Folder != Rows[0].Folder) break;
    // Ranks how closely a row fits: 3 the session's own address, 2 a group it belongs to, 1
    // "anyone", 0 not at all. Group names are tested first, so they are not compared as addresses.
    int Level = 0;
    if (UserGroupsUnit::IsGroupName(R.Email))
      Level = UserGroupsUnit::IsGroupMember(O.Email, R.Email, true, nullptr) ? 2 : 0;
    else if (Owner)
      Level = 3;
    else if (detail::IsOwnAddress(R.Email, O.Email, TrueEmail))
      Level = 3;
    else if (rtl::SameText(R.Email, "anyone"))
      Level = 1;
    // A later row must rank strictly higher to be used, so the first of two equal ones wins. After
    // an "anyone" row (1), a group row (2) is still parsed, but a second "anyone" is not. With
    // Owner set, the first row is taken whatever its rank.
    if (!Owner && (Level == 0 || Level <= Best)) continue;
    CalendarCore::ParseRights(Rights, R.Right, false);
    if (sActualFolder) *sActualFolder = R.Folder;
    Found = true;
    Best = Level;
    if (Level == 3 || Owner) break;
  }
  return Found;
}

// Walks the session table under the lock and leaves other sessions a deferred action instead of
// acting on them directly. The first group session that qualifies settles the matter, so one
// notice queues at most one action per session.
void NotifyFolderChange(TGWSessionObject& O, std::string_view GroupID, TNotifyFolderType NFT,
                        std::string_view Email, std::string_view Folder, bool AllGroups) {
  CommandUnit::TThreadLockGuard Guard(CommandUnit::tlStandard, "GWFolders_1431");
  if (!SessionObjects) return;
  const bool EmailIsGroup = NFT == nftACL && UserGroupsUnit::IsGroupName(Email);
  const bool EmailIsAnyone = NFT == nftACL && rtl::SameText(rtl::Trim(Email), "anyone");
  try {
    for (rtl::TObject* Obj = SessionObjects->FindFirst(); Obj; Obj = SessionObjects->FindNext()) {
      auto* S = static_cast<TGWSessionObject*>(Obj);
      // A rights change concerns only the sessions it names, either by address or through group
      // membership; "anyone" concerns them all.
      if (NFT == nftACL && !EmailIsAnyone) {
        const bool Concerned = EmailIsGroup ? UserGroupsUnit::IsGroupMember(S->Email, Email, true, nullptr)
                                            : rtl::SameText(S->Email, Email);
        if (!Concerned) continue;
      }
      const bool SameAddress = rtl::SameText(S->Email, O.Email);
      bool Acted = false;
      for (const TGroupSession& G : S->GroupSessions) {
        const bool GroupMatch = G.GroupID == GroupID;
        const bool Qualifies =
            (GroupMatch && G.GroupType != gtFolder) ||
            ((NFT == nftSubscribe || NFT == nftReset || NFT == nftHolidays) && SameAddress) ||
            (NFT == nftACL && (AllGroups || GroupMatch));
        if (!Qualifies) continue;
        // The session that made the change gets no deferred action, but its FolderRefresh is still
        // raised below.
        if (S != &O) {
          switch (NFT) {
            case nftSubscribe:
              if (SameAddress) AddDeferredAction(*S, datSubscribe, GroupID);
              break;
            case nftUnsubscribe:
              if (SameAddress) AddDeferredAction(*S, datUnsubscribe, GroupID);
              break;
            case nftReset:
              if (SameAddress) AddDeferredAction(*S, datLogout, GroupID);
              break;
            case nftHolidays:
              if (SameAddress) AddDeferredAction(*S, datHolidays, GroupID);
              break;
            case nftTags:
              AddDeferredAction(*S, datTags, GroupID);
              break;
            case nftFolder:
              break;
            case nftACL:
              // The continue in the else branch moves on to the session's next group session,
              // since a switch does not catch it. Acted therefore stays false until one of them
              // meets this condition.
              if ((Folder.empty() && (AllGroups || GroupMatch)) ||
                  (GroupMatch && (G.GroupType == gtGroup || G.GroupType == gtFolder)))
                AddDeferredAction(*S, datLogout, GroupID);
              else
                continue;
              break;
          }
        }
        Acted = true;
        break;
      }
      // CheckGroupFolderRefresh compares this counter with the value kept in the folder session
      // and reopens the folder when they differ.
      if (Acted) ++S->FolderRefresh;
    }
  } catch (const std::exception&) {
    // The table changed under the walk; the sessions seen so far are told.
  }
}

// Works in two stages: a mapped folder whose directory time has changed is first synchronised with
// the disk, then a folder session with an outdated counter is closed and reopened. GroupIndex may
// change, so callers must use the value it holds afterwards.
void CheckGroupFolderRefresh(TGWSessionObject& O, int& GroupIndex) {
  if (GroupIndex < 0 || GroupIndex >= static_cast<int>(O.GroupSessions.size())) return;
  {
    // A copy, because the synchronisation calls may change the list of group sessions; the index
    // is tested again after this block for the same reason.
    const TGroupSession G = O.GroupSessions[GroupIndex];
    if (G.FolderFilesPath && !(O.Flags & sfNoFilesSync)) {
      const int32_t Stamp = FileUnit::GetFileTimeUTF8(G.FolderFilesFullPath + ".", true);
      if (Stamp != G.FolderFilesTimeStamp) {
        // This also stores the directory's new time in the session, so the next check does not
        // start the same work again.
        SyncFilesItems(O, GroupIndex);
        const std::string List = GWAPIUnit::GetFolderList(G.GroupSessionID, "", 0);
        const std::string Owner = GetGroupIDOwnerEmail(G.GroupID, true);
        SyncFilesFolders(List, Owner, false);
        // The answer is not needed. The call records the time when the group is due, so the
        // periodic run does not soon repeat what was just done.
        TFilesSynchronizationInfo::ShouldSync(G.GroupID, Owner);
      }
    }
  }
  if (GroupIndex < 0 || GroupIndex >= static_cast<int>(O.GroupSessions.size())) return;
  const TGroupSession& G = O.GroupSessions[GroupIndex];
  if (G.GroupInitFolder.empty() || static_cast<int64_t>(G.GroupFolderRefresh) == O.FolderRefresh) return;
  // Both values are copied before the close, since G refers into the list that closing the folder
  // changes.
  const std::string OldID = G.GroupSessionID;
  const std::string InitFolder = G.GroupInitFolder;
  GWAPIUnit::CloseFolder(OldID);
  std::string NewID, From;
  if (!O.GroupSessions.empty()) {
    // The folder is reopened from the first session in the list, the same one the caller falls
    // back to when the opening fails.
    From = O.GroupSessions[0].GroupSessionID;
    NewID = GWAPIUnit::OpenFolder(From, InitFolder, false);
  }
  // A failed open answers the caller's id unchanged (or "1", or empty).
  int Index = -1;
  if (!NewID.empty() && NewID != From && O.FindGroup(NewID, Index) && O.GroupSessions[Index].GroupType == gtFolder) {
    GroupIndex = Index;
    // The reopened session takes over the old id, so an id the client already holds keeps working.
    O.GroupSessions[Index].GroupSessionID = OldID;
  } else {
    GroupIndex = 0;
  }
}

}  // namespace GWFolders
