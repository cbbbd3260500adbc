// GWFolders: folder rows, folder lists, default folders and path helpers.

#include "groupware/GWFolders.h"

#include <exception>
#include <map>
#include <type_traits>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/AccountUnitAddresses.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWFolders_private.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace GWFolders {

using namespace GWHelperUnit;
using StructureUnit::MailServer;

// ============================================================================
// Statements
// ============================================================================

const std::string_view SQLFolderList =
    "Select FDR_ID, FDRGRP_ID, FDR_PARENT, FdrType, Fdr_Created, Fdr_Default, FdrDisplay, FdrDesc, FdrParam, FdrGAL, "
    "FdrHAB%1:s From Folders Where FDRGRP_ID = '%0:s' %2:s Order By FDR_ID";
const std::string_view SQLFolderListRight =
    "Select FDR_ID, FDRGRP_ID, FDR_PARENT, FdrType, Fdr_Created, Fdr_Default, FdrDisplay, FdrDesc, FdrParam, FdrGAL, "
    "FdrHAB, FrtEmail, FrtRight%1:s From Folders Left Join FolderRights On FRTGRP_ID = FDRGRP_ID And FRTFDR_ID = "
    "FDR_ID Where FDRGRP_ID = '%0:s' Order By FDR_ID, FRT_ID";
const std::string_view SQLFolderExists = "Select %0:sFDR_ID From Folders Where FDRGRP_ID = '%1:s' And FDR_ID = '%2:s'";
const std::string_view SQLFolderClearDefault =
    "Update Folders Set Fdr_Default = 0 Where FDRGRP_ID = '%0:s' And FdrType = '%1:s'";
const std::string_view SQLFolderParentList =
    "Select FDR_ID From Folders Where FDRGRP_ID = '%0:s' And FDR_PARENT = '%1:s' Order By FDR_ID";
const std::string_view SQLFolderEventsDelete = "Delete From Event Where EVNGRP_ID = '%0:s' And EvnFolder = '%1:s'";
const std::string_view SQLFolderContactsDelete =
    "Delete From ContactItem Where ITMGRP_ID = '%0:s' And ItmFolder = '%1:s'";
const std::string_view SQLFolderRightsDelete =
    "Delete From FolderRights Where FRTGRP_ID = '%0:s' And FRTFDR_ID = '%1:s'";
const std::string_view SQLFolderDelete = "Delete From Folders Where FDRGRP_ID = '%0:s' And FDR_ID = '%1:s'";
const std::string_view SQLDeleteSubscribedGroupFolder =
    "Delete From EventGroup Where GrpLink = '%0:s' And GrpLinkFolder = '%1:s'";
const std::string_view SQLFolderRightAccess =
    "Select FRTFDR_ID, FrtEmail, FrtRight From FolderRights Where FRTGRP_ID = '%0:s' And (%1:s) Order By FRTFDR_ID "
    "Desc, FRT_ID";
const std::string_view SQLFolderDefault = "Or ((%0:sFolder Is Null Or %0:sFolder = '') And %0:sClass = '%1:s')";
const std::string_view SQLFolderDefaultEx =
    "Or ((%0:sFolder Is Null Or %0:sFolder = '') And (%0:sClass = '%1:s' Or %0:sClass = '%2:s'))";

// ============================================================================
// Internals
// ============================================================================

namespace detail {

std::string Esc(std::string_view S) { return DBTypes::FormatDBString(S, CalendarDB::CalendarDBDetails); }

int TTable::Index(std::string_view Name) const {
  const std::string L = rtl::LowerCase(Name);
  for (size_t I = 0; I < Names.size(); ++I)
    if (Names[I] == L) return static_cast<int>(I);
  return -1;
}

std::string RawItem(std::string_view Line, size_t I) {
  size_t Pos = 0;
  for (size_t N = 0; N < I; ++N) {
    const size_t Amp = Line.find('&', Pos);
    if (Amp == std::string_view::npos) return {};
    Pos = Amp + 1;
  }
  if (Pos > Line.size()) return {};
  const size_t End = Line.find('&', Pos);
  return std::string(Line.substr(Pos, End == std::string_view::npos ? std::string_view::npos : End - Pos));
}

std::string TTable::Value(size_t L, int I) const {
  if (L >= Lines.size() || I < 0) return {};
  return MimeUnit::URLDecode(RawItem(Lines[L], static_cast<size_t>(I)));
}

bool ReadTable(std::string_view Result, TTable& Table) {
  Table = TTable{};
  if (Result.empty()) return false;
  size_t Pos = 0;
  bool First = true;
  while (Pos < Result.size()) {
    size_t LF = Result.find('\n', Pos);
    if (LF == std::string_view::npos) LF = Result.size();
    std::string_view Line = Result.substr(Pos, LF - Pos);
    Pos = LF + 1;
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    if (First) {
      First = false;
      Table.Header = std::string(Line);
      size_t P = 0;
      while (P < Line.size()) {
        size_t Amp = Line.find('&', P);
        if (Amp == std::string_view::npos) Amp = Line.size();
        const std::string Name = rtl::LowerCase(rtl::Trim(Line.substr(P, Amp - P)));
        if (Name.empty()) break;
        Table.Names.push_back(Name);
        P = Amp + 1;
      }
      continue;
    }
    if (!Line.empty()) Table.Lines.emplace_back(Line);
  }
  return true;
}

bool IsOwnAddress(std::string_view Entry, std::string_view LoginEmail, std::string_view TrueEmail) {
  const std::string E = rtl::LowerCase(rtl::Trim(Entry));
  if (E.empty()) return false;
  const std::string V = rtl::LowerCase(MimeUnit::ValidateEmail(E, true));
  for (std::string_view Own : {LoginEmail, TrueEmail}) {
    const std::string O = rtl::LowerCase(rtl::Trim(Own));
    if (O.empty()) continue;
    if (O == E || O == V) return true;
  }
  return false;
}

}  // namespace detail

using detail::Esc;
using detail::TDBLockGuard;
using detail::TTable;

namespace {

constexpr std::string_view kCRLF = "\r\n";

bool ValidIndex(const TGWSessionObject& O, int GroupIndex) {
  return GroupIndex >= 0 && GroupIndex < static_cast<int>(O.GroupSessions.size());
}

bool IsPlainName(std::string_view S) {
  if (S.empty()) return false;
  for (char C : S)
    if (!((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_')) return false;
  return true;
}

/// Whether a path is well formed: not empty, no empty element (so no
/// leading, trailing or doubled "\").
bool IsWellFormedPath(std::string_view Folder) {
  if (Folder.empty()) return false;
  size_t Pos = 0;
  while (true) {
    const size_t BS = Folder.find('\\', Pos);
    const size_t End = BS == std::string_view::npos ? Folder.size() : BS;
    if (End == Pos) return false;
    if (BS == std::string_view::npos) return true;
    Pos = BS + 1;
  }
}

/// The group of a folder session entry has a master entry.
template <class T>
bool HasMaster(const T& Master) {
  if constexpr (std::is_pointer_v<T>)
    return Master != nullptr;
  else
    return Master != 0;
}

/// Parameters without any `FdrParam` item (name compared without case).
std::string RemoveFdrParam(std::string_view Params) {
  std::string Out;
  size_t Pos = 0;
  while (Pos <= Params.size()) {
    size_t Amp = Params.find('&', Pos);
    if (Amp == std::string_view::npos) Amp = Params.size();
    const std::string_view Piece = Params.substr(Pos, Amp - Pos);
    Pos = Amp + 1;
    if (Piece.empty()) {
      if (Amp == Params.size()) break;
      continue;
    }
    const std::string_view Name = Piece.substr(0, Piece.find('='));
    if (!rtl::SameText(rtl::Trim(Name), "FdrParam")) {
      Out += Piece;
      Out += '&';
    }
    if (Amp == Params.size()) break;
  }
  return Out;
}

/// The value of the item Name of URL-query text (name without case, value
/// URL-decoded); empty when absent.
std::string QueryValue(std::string_view Params, std::string_view Name) {
  size_t Pos = 0;
  while (Pos < Params.size()) {
    size_t Amp = Params.find('&', Pos);
    if (Amp == std::string_view::npos) Amp = Params.size();
    const std::string_view Piece = Params.substr(Pos, Amp - Pos);
    Pos = Amp + 1;
    const size_t Eq = Piece.find('=');
    if (Eq == std::string_view::npos) continue;
    if (rtl::SameText(rtl::Trim(Piece.substr(0, Eq)), Name)) return MimeUnit::URLDecode(Piece.substr(Eq + 1));
  }
  return {};
}

std::string ReadFolderList(std::string_view GroupID, std::string_view Extra) {
  const std::string SQL = StringUnit::SafeFormat(SQLFolderList, {Esc(GroupID), std::string(Extra), std::string()});
  TDBLockGuard Lock;
  return CalendarDB::DBOpenQueryGetResult(SQL);
}

/// Whether the session may create folders in the group unasked: its own
/// group, or the super-user.
bool OwnsGroup(const TGWSessionObject& O, const TGroupSession& G) {
  if (O.Super) return true;
  if (O.OwnerID.empty()) return false;
  const std::string Owner = G.GroupOwner.empty() ? GetGroupOwner(G.GroupID) : G.GroupOwner;
  return Owner == O.OwnerID;
}

// ---- Shared folder lists -------------------------------------------------------------

struct TRightObject {
  int Count = 0;
  uint32_t Rights = CalendarCore::RightsBitSetMarker;
  bool InheritedRights = false;
  bool Done = false;
  int FI = -1;
  int Found = 0;
};

struct TSharedList {
  TSharedList(TGWSessionObject& O, const TTable& T, std::string_view Prefix, std::string_view FilterType,
              std::string_view GrpLinkFolder)
      : O(O), T(T), Prefix(Prefix), FilterType(FilterType), GrpLinkFolder(GrpLinkFolder) {}
  TGWSessionObject& O;
  const TTable& T;
  std::string_view Prefix, FilterType, GrpLinkFolder;
  int FdrIdIndex = 0, TypeIndex = -1, EmailIndex = -1, RightIndex = -1;
  std::string TrueEmail;
  std::map<std::string, TRightObject> Hash;
  std::string Out;

  void Emit(const std::string& Folder, TRightObject& R) {
    if (R.Done) return;
    R.Done = true;
    if (R.FI < 0) return;
    if (!(CalendarCore::RightsValue(R.Rights) & CalendarCore::RightFolderLookup)) return;
    if (!FilterType.empty() && T.Value(R.FI, TypeIndex) != FilterType) return;
    if (!GrpLinkFolder.empty()) {
      if (Folder.compare(0, GrpLinkFolder.size(), GrpLinkFolder) != 0) return;
      if (Folder.size() != GrpLinkFolder.size() && Folder[GrpLinkFolder.size()] != '\\') return;
    }
    if (!Prefix.empty()) Out += MimeUnit::URLEncode(std::string(Prefix) + "\\");
    Out += T.Lines[R.FI];
    Out += kCRLF;
  }

  /// Match level of a grantee for the session: 3 the user, 2 a user group
  /// holding the user, 1 "anyone", 0 none.
  int Level(const std::string& Entry) const {
    if (UserGroupsUnit::IsGroupName(Entry))
      return UserGroupsUnit::IsGroupMember(O.Email, Entry, true, nullptr) ? 2 : 0;
    if (rtl::SameText(Entry, "anyone")) return 1;
    return detail::IsOwnAddress(Entry, O.Email, TrueEmail) ? 3 : 0;
  }

  void Run(uint32_t GroupRights) {
    Hash[""] = TRightObject{0, GroupRights, false, true, -1, 0};
    std::string Current;
    TRightObject* R = nullptr;
    for (size_t L = 0; L < T.Lines.size(); ++L) {
      const std::string Folder = T.Value(L, FdrIdIndex);
      if (!R || Folder != Current) {
        if (R) Emit(Current, *R);
        Current = Folder;
        TRightObject Fresh;
        Fresh.FI = static_cast<int>(L);
        const auto Parent = Hash.find(GetParentFolder(Folder));
        if (Parent != Hash.end()) {
          Fresh.Rights = Parent->second.Rights;
          Fresh.InheritedRights = true;
        }
        R = &(Hash[Folder] = Fresh);
      }
      ++R->Count;
      const std::string Entry = rtl::Trim(T.Value(L, EmailIndex));
      if (Entry.empty()) {
        Emit(Current, *R);
        continue;
      }
      if (R->InheritedRights) {
        R->InheritedRights = false;
        R->Rights = CalendarCore::RightsBitSetMarker;
      }
      const int Lvl = Level(Entry);
      if (Lvl == 0 || Lvl <= R->Found) continue;
      R->Rights = static_cast<uint32_t>(rtl::StrToIntDef(rtl::Trim(T.Value(L, RightIndex)), 0));
      R->FI = static_cast<int>(L);
      R->Found = Lvl;
      if (Lvl == 3) Emit(Current, *R);
    }
    if (R) Emit(Current, *R);
  }
};

/// The root and placeholder rows of a shared list, appended to Out.
void AddRootRows(const TGroupSession& G, const TTable& T, std::string_view Prefix, TPlaceHolderHash& Hash,
                 std::string& Out) {
  std::string Path, ShareType;
  if (G.GroupGlobal) {
    Path = std::string(Prefix);
    ShareType = CalendarCore::PublicFolderClass;
  } else if (G.GroupSubscribed) {
    ShareType = CalendarCore::SharedFolderClass;
    Path = std::string(Prefix);
    const std::string LinkParent = GetParentFolder(G.GroupLinkFolder);
    if (!LinkParent.empty()) Path += "\\" + LinkParent;
  } else {
    return;
  }
  for (; !Path.empty(); Path = GetParentFolder(Path)) {
    if (Hash.count(Path)) continue;
    Hash.insert(Path);
    const bool Root = Path == Prefix;
    const std::string Type = Root ? ShareType : std::string(CalendarCore::PlaceHolderFolderClass);
    for (const std::string& Name : T.Names) {
      if (Name == "fdr_id")
        Out += MimeUnit::URLEncode(Path);
      else if (Name == "fdrgrp_id")
        Out += MimeUnit::URLEncode(G.GroupID);
      else if (Name == "fdrtype" || Name == "grpsharetype")
        Out += MimeUnit::URLEncode(Type);
      Out += '&';
    }
    Out += kCRLF;
  }
}

/// The rows of a result table without its header line, each ending in CR
/// LF; empty for a failed or empty table.
std::string RowsOf(const std::string& List) {
  TTable T;
  if (!detail::ReadTable(List, T)) return {};
  std::string Out;
  for (const std::string& L : T.Lines) {
    Out += L;
    Out += kCRLF;
  }
  return Out;
}

bool HasSyncedFilesFolder(const std::string& List) {
  TTable T;
  if (!detail::ReadTable(List, T)) return false;
  const int Type = T.Index("FdrType"), Param = T.Index("FdrParam");
  for (size_t L = 0; L < T.Lines.size(); ++L)
    if (T.Value(L, Type) == CalendarCore::EventClassFile &&
        rtl::StrToIntDef(rtl::Trim(QueryValue(T.Value(L, Param), "sync")), 0) != 0)
      return true;
  return false;
}

}  // namespace

// ============================================================================
// Folder lists
// ============================================================================

AnsiString GetGWFolderList(TGWSessionObject& O, int GroupIndex, bool Primary, std::string_view Prefix,
                           std::string_view OtherSelect, std::string_view GrpLinkFolder,
                           std::string_view FilterType, TPlaceHolderHash* PlaceHolderHash,
                           std::string_view GrpShareType) {
  if (!ValidIndex(O, GroupIndex)) return {};
  const std::string GroupID = O.GroupSessions[GroupIndex].GroupID;
  // Client columns are reduced to plain names; the two constant columns are
  // ours, their texts escaped.
  std::string Extra = CalendarCore::FormatOtherSelect(OtherSelect, Primary ? SQLFolderList : SQLFolderListRight);
  const std::string LinkFolder =
      GrpLinkFolder.empty() ? std::string() : std::string(Prefix) + "\\" + std::string(GrpLinkFolder);
  Extra += ", '" + Esc(LinkFolder) + "' As GrpLinkFolder";
  Extra += ", '" + Esc(GrpShareType) + "' As GrpShareType";

  if (Primary) {
    std::string Result = ReadFolderList(GroupID, Extra);
    if (Result.empty()) return Result;
    if (!O.DefaultsChecked) {
      O.DefaultsChecked = true;
      if (RepairDefaultFolders(O, GroupIndex, Result)) Result = ReadFolderList(GroupID, Extra);
    }
    if (CalendarCore::IsZeroRecords(Result) && ValidIndex(O, GroupIndex) &&
        OwnsGroup(O, O.GroupSessions[GroupIndex])) {
      AddDefaultFolders(&O, GroupID, 0);
      Result = ReadFolderList(GroupID, Extra);
    }
    return Result;
  }

  std::string Result;
  {
    const std::string SQL = StringUnit::SafeFormat(SQLFolderListRight, {Esc(GroupID), Extra});
    TDBLockGuard Lock;
    Result = CalendarDB::DBOpenQueryGetResult(SQL);
  }
  TTable T;
  if (!detail::ReadTable(Result, T)) return Result;
  const TGroupSession G = O.GroupSessions[GroupIndex];
  TSharedList S(O, T, Prefix, FilterType, GrpLinkFolder);
  S.FdrIdIndex = T.Index("FDR_ID");
  S.TypeIndex = T.Index("FdrType");
  S.EmailIndex = T.Index("FrtEmail");
  S.RightIndex = T.Index("FrtRight");
  if (S.FdrIdIndex < 0) return Result;
  S.TrueEmail = AccountUnit::GetTrueEmail(O.User);
  if (S.TrueEmail == "@") S.TrueEmail.clear();
  S.Out = T.Header + std::string(kCRLF);
  if (FilterType.empty()) {
    TPlaceHolderHash Local;
    AddRootRows(G, T, Prefix, PlaceHolderHash ? *PlaceHolderHash : Local, S.Out);
  }
  S.Run(G.Rights.Value);
  return S.Out;
}

AnsiString GetGroupFolders(TGWSessionObject& O, std::string_view OtherSelect) {
  std::string Out;
  TPlaceHolderHash Hash;
  for (size_t I = 1; I < O.GroupSessions.size(); ++I) {
    const TGroupSession G = O.GroupSessions[I];
    if (G.GroupType == gtGroup && !G.GroupTitle.empty()) {
      const std::string List = GetGWFolderList(O, static_cast<int>(I), false, G.GroupTitle, OtherSelect,
                                               G.GroupLinkFolder, "", &Hash, G.GroupGlobal ? "P" : "S");
      Out += RowsOf(List);
      if (HasSyncedFilesFolder(List)) {
        std::string Owner = GetGroupOwnerIDEmail(&O, G.GroupOwner);
        if (Owner.empty()) Owner = GetGroupIDOwnerEmail(G.GroupID, true);
        if (TFilesSynchronizationInfo::ShouldSync(G.GroupID, Owner)) {
          std::string Ignored;
          TFilesSynchronizationInfo::GetOwnerFolderList(Owner, Ignored);
        }
      }
    } else if (G.GroupType == gtResource && !MailServer.GWResourcesDisableCalendarFolders) {
      Out += RowsOf(GetGWFolderList(O, static_cast<int>(I), false, CalendarCore::DefaultResources, OtherSelect,
                                    G.GroupLinkFolder, CalendarCore::EventClassEvent, nullptr, "R"));
    }
  }
  return Out;
}

bool GetResourcesFolder(TGWSessionObject& O, int GroupIndex, AnsiString& Data) {
  if (!ValidIndex(O, GroupIndex)) return false;
  TTable T;
  if (!detail::ReadTable(Data, T) || T.Names.empty()) return false;
  const TGroupSession& G = O.GroupSessions[GroupIndex];
  std::string Row;
  for (const std::string& Name : T.Names) {
    if (Name == "fdr_id")
      Row += MimeUnit::URLEncode(CalendarCore::DefaultResources);
    else if (Name == "fdrgrp_id")
      Row += MimeUnit::URLEncode(G.GroupID);
    else if (Name == "fdrtype")
      Row += CalendarCore::ContactClassContact;
    Row += '&';
  }
  if (!Data.empty() && Data.back() != '\n') Data += kCRLF;
  Data += Row;
  Data += kCRLF;
  return true;
}

// ============================================================================
// Folder rows
// ============================================================================

bool FolderExists(std::string_view GroupID, std::string_view Folder, std::string_view Fields, AnsiString* sValue) {
  if (sValue) sValue->clear();
  if (Folder == TrashFolder || Folder == MyCardFolder) {
    if (sValue)
      *sValue = std::string("&&") + (Folder == TrashFolder ? CalendarCore::UnionClass : CalendarCore::ContactClassContact) +
                "&&" + std::string(kCRLF);
    return true;
  }
  if (Folder.empty()) return false;
  std::string Select;
  size_t Count = 0;
  if (sValue) {
    size_t Pos = 0;
    while (Pos < Fields.size()) {
      size_t Comma = Fields.find(',', Pos);
      if (Comma == std::string_view::npos) Comma = Fields.size();
      const std::string Name = rtl::Trim(Fields.substr(Pos, Comma - Pos));
      Pos = Comma + 1;
      if (!IsPlainName(Name)) continue;
      Select += Name + ",";
      ++Count;
    }
  }
  const std::string SQL = StringUnit::SafeFormat(SQLFolderExists, {Select, Esc(GroupID), Esc(Folder)});
  std::string Result;
  {
    TDBLockGuard Lock;
    Result = CalendarDB::DBOpenQueryGetResult(SQL);
  }
  TTable T;
  if (!detail::ReadTable(Result, T)) return false;
  const int Id = T.Index("FDR_ID");
  for (size_t L = 0; L < T.Lines.size(); ++L) {
    // The database may compare without case or trailing blanks; paths do not.
    if (T.Value(L, Id) != Folder) continue;
    if (sValue) {
      std::string Line;
      for (size_t I = 0; I < Count; ++I) Line += detail::RawItem(T.Lines[L], I) + "&";
      *sValue = Line + std::string(kCRLF);
    }
    return true;
  }
  return false;
}

bool UserFolderExists(std::string_view UserAndFolder) {
  const size_t BS = UserAndFolder.find('\\');
  const std::string_view User = UserAndFolder.substr(0, BS);
  const std::string_view Folder = BS == std::string_view::npos ? std::string_view() : UserAndFolder.substr(BS + 1);
  if (Folder.empty()) return true;
  const std::string GroupID = GetPrimaryGroup(User, "");
  if (GroupID.empty()) return false;
  return FolderExists(GroupID, Folder);
}

bool AddGWFolder(TGWSessionObject* O, std::string_view GroupID, std::string_view Folder, std::string_view Type_,
                 std::string_view Parameters, bool Default) {
  if (!IsWellFormedPath(Folder) || GroupID.empty()) return false;
  // Only administrators and the super-user may map folders to directories.
  std::string Params(Parameters);
  if (!O || !(O->Admin || O->Super)) Params = RemoveFdrParam(Params);
  try {
    TDBLockGuard Lock;
    const bool New = !FolderExists(GroupID, Folder);
    const std::string Parent = GetParentFolder(Folder);
    if (!Parent.empty() && !FolderExists(GroupID, Parent)) return false;
    if (New && Type_.empty()) return false;
    std::string Add;
    if (New) {
      Add += "FDRGRP_ID=" + MimeUnit::URLEncode(GroupID) + "&";
      Add += "FDR_PARENT=" + MimeUnit::URLEncode(Parent) + "&";
      Add += "Fdr_Created=" + rtl::IntToStr(rtl::DateTimeToUnix(rtl::Now())) + "&";
      Add += "FdrType=" + MimeUnit::URLEncode(Type_) + "&";
    }
    if (Default) Add += "Fdr_Default=1&";
    std::string ID(Folder);
    const std::string SQL = CalendarCore::ProcessParams(Params, ID, "Folders", "FDR_ID", Add, New,
                                                        New ? std::string() : " And FDRGRP_ID = '" + Esc(GroupID) + "'");
    if (SQL.empty()) return false;
    return O ? TransactionDoQuery(*O, SQL, false) : CalendarDB::DBDoQuery(SQL);
  } catch (...) {
    return false;
  }
}

void AddDefaultFolders(TGWSessionObject* O, std::string_view GroupID, int32_t Flags) {
  struct TDefault {
    const char* Name;
    const char* Type;
  };
  static constexpr TDefault Standard[] = {{CalendarCore::DefaultEvents, CalendarCore::EventClassEvent},
                                          {CalendarCore::DefaultTasks, CalendarCore::EventClassTask},
                                          {CalendarCore::DefaultJournal, CalendarCore::EventClassJournal},
                                          {CalendarCore::DefaultNotes, CalendarCore::EventClassNote},
                                          {CalendarCore::DefaultContacts, CalendarCore::ContactClassContact},
                                          {CalendarCore::DefaultFiles, CalendarCore::EventClassFile}};
  if (!(Flags & 1))
    for (const TDefault& D : Standard) AddGWFolder(O, GroupID, D.Name, D.Type, "", true);
  // Both are among the six already; adding them twice in one open
  // transaction would queue a second insert of the same key.
  else if (Flags & 2) {
    AddGWFolder(O, GroupID, CalendarCore::DefaultEvents, CalendarCore::EventClassEvent, "", true);
    AddGWFolder(O, GroupID, CalendarCore::DefaultContacts, CalendarCore::ContactClassContact, "", true);
  }
}

bool RepairDefaultFolders(TGWSessionObject& O, int GroupIndex, std::string_view GWResult) {
  if (!ValidIndex(O, GroupIndex)) return false;
  const TGroupSession G = O.GroupSessions[GroupIndex];
  const std::string Owner = GetGroupOwner(G.GroupID);
  if (Owner.empty() || Owner != O.OwnerID) return false;
  CalendarCore::TDefaultGWFolders D;
  CalendarCore::ParseDefaultGWFolders(GWResult, D);
  const std::pair<const CalendarCore::TDefaultGWFolder*, const char*> Kinds[] = {
      {&D.Events, CalendarCore::EventClassEvent},     {&D.Contacts, CalendarCore::ContactClassContact},
      {&D.Tasks, CalendarCore::EventClassTask},       {&D.Notes, CalendarCore::EventClassNote},
      {&D.Journal, CalendarCore::EventClassJournal}, {&D.Files, CalendarCore::EventClassFile}};
  bool Result = false;
  for (const auto& [Kind, Type] : Kinds) {
    if (Kind->Folder.empty() || Kind->IsDefault) continue;
    O.LastError = 4;
    TransactionDoQuery(O, StringUnit::SafeFormat(SQLFolderClearDefault, {Esc(G.GroupID), Esc(Type)}), false);
    AddGWFolder(&O, G.GroupID, Kind->Folder, Type, "", true);
    Result = true;
  }
  return Result;
}

namespace {

/// Deepest folder tree the deletion follows (a guard against rows whose
/// parent links form a loop).
constexpr int kMaxFolderDepth = 256;

bool DeleteFolderTree(TGWSessionObject& O, int GroupIndex, const std::string& GroupID, const std::string& Folder,
                      int32_t Attrib, int Depth) {
  bool Result = true;
  if (Depth < kMaxFolderDepth) {
    std::string List;
    {
      TDBLockGuard Lock;
      List = CalendarDB::DBOpenQueryGetResult(
          StringUnit::SafeFormat(SQLFolderParentList, {Esc(GroupID), Esc(Folder)}));
    }
    TTable T;
    if (detail::ReadTable(List, T)) {
      const int Id = T.Index("FDR_ID");
      for (size_t L = 0; L < T.Lines.size(); ++L) {
        const std::string Child = rtl::Trim(T.Value(L, Id));
        if (Child.empty() || Child == Folder) continue;
        Result = DeleteFolderTree(O, GroupIndex, GroupID, Child, Attrib, Depth + 1);
      }
    }
  }
  // A failed open answers the caller's id unchanged (or "1", or empty):
  // only a new folder entry counts.
  std::string FolderSession;
  int FolderIndex = -1;
  if (!O.GroupSessions.empty()) {
    const std::string From = O.GroupSessions[0].GroupSessionID;
    FolderSession = GWAPIUnit::OpenFolder(From, GetFullGroupFolder(O, GroupIndex, Folder), false);
    if (FolderSession == From || !O.FindGroup(FolderSession, FolderIndex) ||
        O.GroupSessions[FolderIndex].GroupType != gtFolder) {
      FolderSession.clear();
      FolderIndex = -1;
    }
  }
  const bool IsTrash = FolderIndex >= 0 ? O.GroupSessions[FolderIndex].GroupFolder == TrashFolder
                                        : Folder == TrashFolder;
  if (!(Attrib & 4) && MailServer.GroupwareKeepDeletedItems && !IsTrash && !FolderSession.empty()) {
    Result = GWAPIUnit::MoveItem(FolderSession, "", TrashFolderInput, true, nullptr, "");
  } else if (FolderSession.empty()) {
    Result = TransactionDoQuery(O, StringUnit::SafeFormat(SQLFolderEventsDelete, {Esc(GroupID), Esc(Folder)}), false);
    Result = TransactionDoQuery(O, StringUnit::SafeFormat(SQLFolderContactsDelete, {Esc(GroupID), Esc(Folder)}), false);
  } else {
    Result = GWAPIUnit::DeleteItem(FolderSession, "", false, ";NORECOVERY");
  }
  if (!FolderSession.empty()) GWAPIUnit::CloseFolder(FolderSession);
  if (!(Attrib & 1))
    Result = TransactionDoQuery(O, StringUnit::SafeFormat(SQLFolderRightsDelete, {Esc(GroupID), Esc(Folder)}), false);
  if (!(Attrib & 2)) {
    Result = TransactionDoQuery(O, StringUnit::SafeFormat(SQLFolderDelete, {Esc(GroupID), Esc(Folder)}), false);
    Result = TransactionDoQuery(
        O, StringUnit::SafeFormat(SQLDeleteSubscribedGroupFolder, {Esc(GroupID), Esc(Folder)}), false);
  }
  return Result;
}

}  // namespace

bool DeleteGWFolder(TGWSessionObject& O, int GroupIndex, std::string_view Folder, int32_t Attrib) {
  if (!ValidIndex(O, GroupIndex) || Folder.empty()) return false;
  const std::string GroupID = O.GroupSessions[GroupIndex].GroupID;
  bool Result = false;
  TDBLockGuard Lock;
  TransactionLock(O);
  try {
    Result = DeleteFolderTree(O, GroupIndex, GroupID, std::string(Folder), Attrib, 0);
  } catch (...) {
    Result = false;
  }
  // The queued statements commit here; a failed commit is a failed delete.
  const bool Committed = TransactionUnlock(O, false);
  return Result && Committed;
}

void UpdateFolderInfo(TGroupSession& Group, std::string_view Str) {
  std::string_view Line = Str;
  while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) Line.remove_suffix(1);
  auto Field = [&](size_t I) { return MimeUnit::URLDecode(detail::RawItem(Line, I)); };
  Group.FolderCreated = static_cast<int32_t>(rtl::StrToIntDef(rtl::Trim(Field(0)), 0));
  Group.FolderDefault = rtl::Trim(Field(1)) == "1";
  Group.FolderType = rtl::Trim(Field(2)).substr(0, GWHelperUnit::kMaxFolderType);
  Group.FolderParam = Field(3);
  Group.IsGAL = rtl::Trim(Field(4)) == "1";
  Group.IsHAB = rtl::Trim(Field(5)) == "1";
  Group.FolderFilesPath = false;
  Group.FolderFilesFullPath.clear();
  Group.FolderFilesSync = 0;
  if (Group.FolderType == CalendarCore::EventClassFile) {
    const std::string Path = QueryValue(Group.FolderParam, "path");
    Group.FolderFilesFullPath = Path.empty() ? std::string() : SystemUnit::FormatDirectory(Path, true, false, true);
    Group.FolderFilesPath = !Group.FolderFilesFullPath.empty();
    Group.FolderFilesSync = static_cast<int32_t>(rtl::StrToIntDef(rtl::Trim(QueryValue(Group.FolderParam, "sync")), 0));
  }
  if (Group.GroupType == gtFolder && HasMaster(Group.GroupFolderMaster)) Group.FolderDefault = false;
}

// ============================================================================
// Path helpers
// ============================================================================

AnsiString GetParentFolder(std::string_view Folder) {
  const size_t BS = Folder.rfind('\\');
  return BS == std::string_view::npos ? std::string() : std::string(Folder.substr(0, BS));
}

AnsiString GetLastFolderElement(std::string_view Folder) {
  const size_t BS = Folder.rfind('\\');
  return std::string(BS == std::string_view::npos ? Folder : Folder.substr(BS + 1));
}

AnsiString GetFullGroupFolder(const TGWSessionObject& O, int GroupIndex, std::string_view Folder) {
  if (!ValidIndex(O, GroupIndex)) return std::string(Folder);
  const TGroupSession& G = O.GroupSessions[GroupIndex];
  std::string Prefix;
  if (G.GroupType == gtResource)
    Prefix = CalendarCore::DefaultResources;
  else if (G.GroupType != gtPrimary)
    Prefix = G.GroupTitle;
  if (Prefix.empty()) return std::string(Folder);
  if (Folder.empty()) return Prefix;
  return Prefix + "\\" + std::string(Folder);
}

namespace {

/// The rest of Folder after Title and one "\" (Title must start Folder).
std::string RestAfterTitle(std::string_view Folder, std::string_view Title) {
  std::string_view Rest = Folder.substr(Title.size());
  if (!Rest.empty() && Rest.front() == '\\') Rest.remove_prefix(1);
  return std::string(Rest);
}

bool TitleStarts(const TGroupSession& G, std::string_view Folder) {
  return (G.GroupType == gtGroup || G.GroupType == gtResource) && !G.GroupTitle.empty() &&
         Folder.compare(0, G.GroupTitle.size(), G.GroupTitle) == 0;
}

}  // namespace

int GetGroupFolder(const TGWSessionObject& O, AnsiString& Folder, bool ExactMatch, std::string_view LinkFolder,
                   bool ForceLF) {
  if (Folder.empty()) return -1;
  const bool LF = !LinkFolder.empty() || ForceLF;
  int Winner = -1;
  for (size_t I = 0; I < O.GroupSessions.size(); ++I) {
    const TGroupSession& G = O.GroupSessions[I];
    if (!TitleStarts(G, Folder)) continue;
    if (LF) {
      if (G.GroupLinkFolder == LinkFolder) {
        Winner = static_cast<int>(I);
        break;
      }
    } else if (Winner < 0 || G.GroupTitle.size() > O.GroupSessions[Winner].GroupTitle.size()) {
      Winner = static_cast<int>(I);
    }
  }
  if (Winner < 0) return -1;
  const std::string Rest = RestAfterTitle(Folder, O.GroupSessions[Winner].GroupTitle);
  if (ExactMatch && !Rest.empty()) return -1;
  Folder = Rest;
  return Winner;
}

void GetAllGroupFolders(const TGWSessionObject& O, std::string_view Folder, std::vector<TGroupFolderMatch>& List) {
  for (size_t I = 0; I < O.GroupSessions.size(); ++I) {
    const TGroupSession& G = O.GroupSessions[I];
    if (!TitleStarts(G, Folder)) continue;
    List.push_back({RestAfterTitle(Folder, G.GroupTitle), static_cast<int>(I)});
  }
}

void PatchFolder(AnsiString& Folder) {
  if (Folder == ".")
    Folder.clear();
  else if (Folder == TrashFolderInput)
    Folder = TrashFolder;
}

bool IsSharedAccountFolder(AnsiString& Folder, AnsiString& SFolder) {
  const std::string_view Prefix = CalendarCore::GroupwareSharedAccountPrefix;
  if (!Folder.empty() && Folder.front() == '~' && Folder.compare(0, Prefix.size(), Prefix) != 0)
    Folder = std::string(Prefix) + Folder.substr(1);
  if (Folder.size() <= Prefix.size() || Folder.compare(0, Prefix.size(), Prefix) != 0) return false;
  SFolder = Folder.substr(Prefix.size());
  return true;
}

}  // namespace GWFolders
