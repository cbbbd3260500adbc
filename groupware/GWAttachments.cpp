// GWAttachments: the attachment store (item directories, "~index.dat",
// attachment file requests, moves, the file journal).

#include "groupware/GWAttachments.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/AccountUnit.h"
#include "accounts/PendingServices.h"
#include "core/CommandUnitFiles.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "db/DataUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIContactsPending.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "groupware/ImageTools.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace GWAttachments {

using AnsiStringsUnit::TAnsiStringList;
using GWHelperUnit::gtFolder;
using StructureUnit::MailServer;
namespace fs = std::filesystem;

namespace {

constexpr char kPathDelim = '/';

std::string Enc(std::string_view S) { return MimeUnit::URLEncode(S, false); }
std::string Dec(std::string_view S) { return MimeUnit::URLDecode(S); }

std::string Cut(std::string S, size_t Max) {
  if (S.size() > Max) S.resize(Max);
  return S;
}

bool HasByteAbove127(std::string_view S) {
  for (char C : S)
    if (static_cast<unsigned char>(C) > 127) return true;
  return false;
}

// An empty path stays empty, so a missing root does not turn into "/", the root of the file
// system.
std::string WithDelim(std::string S) {
  if (!S.empty() && S.back() != kPathDelim) S += kPathDelim;
  return S;
}

std::string WithoutDelim(std::string S) {
  while (S.size() > 1 && S.back() == kPathDelim) S.pop_back();
  return S;
}

// "/a/b/" and "/a/b" both give "/a/"; a name without a delimiter has no parent and gives an empty
// text.
std::string ParentDir(const std::string& Dir) {
  const std::string D = WithoutDelim(Dir);
  const size_t P = D.find_last_of(kPathDelim);
  return P == std::string::npos ? std::string() : D.substr(0, P + 1);
}


// Gives -1 when the size cannot be read, which callers use to tell a missing file from an empty
// one.
int64_t FileSizeOf(const std::string& Path) {
  std::error_code EC;
  const auto S = fs::file_size(Path, EC);
  return EC ? -1 : static_cast<int64_t>(S);
}

int32_t FileUnixTime(const std::string& Path) {
  const int32_t DT = FileUnit::GetFileTimeUTF8(Path, true);
  return DT <= 0 ? 0 : static_cast<int32_t>(SystemUnit::FileDateToUnixTimeSafe(DT));
}

std::string ReadFile(const std::string& Path) {
  bool Error = false;
  std::string R = SystemUnit::LoadFileToString(Path, false, true, false, &Error);
  return Error ? std::string() : R;
}

/// The URL-query item Name of Params (case-insensitive name).
std::string ParamValue(std::string_view Params, std::string_view Name, bool* Found = nullptr) {
  CalendarCore::TParamList List;
  CalendarCore::ParseParameters(Params, List, true, true, true);
  return CalendarCore::GetParamField(List, Name, Found);
}

/// Params with the item Name set to Value (added when missing).
std::string SetParamValue(std::string_view Params, std::string_view Name, std::string_view Value) {
  // Rebuilds the list item by item. The first item of that name gets the value and later ones are
  // dropped: setting b to 9 in "a=1&b=2&B=3" leaves "a=1&b=9".
  CalendarCore::TParamList List;
  CalendarCore::ParseParameters(Params, List, true, true, true);
  std::string R;
  bool Set = false;
  for (const CalendarCore::TParamItem& I : List) {
    if (rtl::SameText(I.Field, Name)) {
      if (Set) continue;
      CalendarCore::AddParamItem(R, I.Field, Value);
      Set = true;
    } else {
      CalendarCore::AddParamItem(R, I.Field, I.Value);
    }
  }
  if (!Set) CalendarCore::AddParamItem(R, Name, Value);
  // Keep the form of the original text: a final "&" only when it had one.
  if (!R.empty() && R.back() == '&' && !(Params.size() && Params.back() == '&')) R.pop_back();
  return R;
}

std::string SessionKey(std::string_view GroupSessionID);

/// The session a group session belongs to. Looked up in the session table
/// directly: the caller holds a reference into the session's group list,
/// which running deferred actions (`GetGWSessionObject`) could change.
TGWSessionObject* SessionOf(const TGroupSession& Group) {
  if (Group.GroupSessionID.empty()) return nullptr;
  const std::string Key = SessionKey(Group.GroupSessionID);
  // The lock covers just the lookup. The object is used after it has been released, so the session
  // must stay alive for the whole call.
  CommandUnit::TThreadLockGuard Guard(CommandUnit::tlStandard, "GWAttachments_1");
  if (!GWHelperUnit::SessionObjects || Key.empty()) return nullptr;
  return static_cast<TGWSessionObject*>(GWHelperUnit::SessionObjects->Get(Key));
}

// The session part of a group session id: "abc-12" gives "abc". A session id without "-" comes
// back whole, so both kinds of id lead to the same journal.
std::string SessionKey(std::string_view GroupSessionID) {
  return rtl::Trim(GroupSessionID.substr(0, GroupSessionID.find('-')));
}

/// The stored form of an attachment name: URL-encoded when it holds bytes
/// above 127, an encoded name of 128 characters or more cut to 120 before
/// its extension.
std::string StoredName(std::string_view Name) {
  // The encoded form is pure ASCII, so a name already stored passes through unchanged and applying
  // the function twice does no harm.
  if (!HasByteAbove127(Name)) return std::string(Name);
  std::string E = Enc(Name);
  if (E.size() >= kEncodedNameLimit) {
    const size_t Dot = E.find_last_of('.');
    const std::string Ext = Dot == std::string::npos ? std::string() : E.substr(Dot);
    std::string Base = Dot == std::string::npos ? E : E.substr(0, Dot);
    if (Base.size() > kEncodedNameKeep) Base.resize(kEncodedNameKeep);
    // A cut escape sequence would decode to another byte: drop it.
    const size_t Pct = Base.find_last_of('%');
    // One ASCII letter followed by two-byte letters shows it: 120 characters hold the first
    // letter, 19 whole two-byte letters and "%C3%A". The last "%" is at 118, and 118 + 3 exceeds
    // 120, so the text is cut to 118.
    if (Pct != std::string::npos && Pct + 3 > Base.size()) Base.resize(Pct);
    E = Base + Ext;
  }
  return E;
}

// ---- File journal ----------------------------------------------------------------------

struct TJournalEntry {
  std::string Path;
  bool Existed = false;
  std::string Backup;
};

// What one session has changed on disk since its outermost TFileJournal began. Depth counts the
// nested journals, Seen holds the paths already recorded, and Entries and CreatedDirs keep the
// order of the changes, which a roll-back walks backwards.
struct TJournal {
  int Depth = 0;
  std::vector<TJournalEntry> Entries;
  std::set<std::string> Seen;
  std::vector<std::string> CreatedDirs;
  std::string BackupDir;
};

// Guards the journal table and the journals in it. It is not recursive, so code that holds it must
// not call JournalFile or JournalDirs, nor the Store functions that use them.
std::mutex JournalLock;
std::map<std::string, TJournal>& Journals() {
  static std::map<std::string, TJournal> M;
  return M;
}

/// Before Path is written or deleted for the session: remembers it (and a
/// copy of its content) once per journal. Known: 1 when the caller has just
/// seen a regular file at Path, 0 when it has just seen none, -1 unknown.
void JournalFile(std::string_view GroupSessionID, const std::string& Path, int Known = -1) {
  std::lock_guard<std::mutex> L(JournalLock);
  auto It = Journals().find(SessionKey(GroupSessionID));
  if (It == Journals().end() || It->second.Depth <= 0) return;
  TJournal& J = It->second;
  // The first call for a path sees its state before the session changed it. A later one would save
  // content already changed, and the roll-back would bring that back.
  if (!J.Seen.insert(Path).second) return;
  TJournalEntry E;
  E.Path = Path;
  std::error_code EC;
  E.Existed = Known >= 0 ? Known == 1 : fs::is_regular_file(Path, EC);
  if (E.Existed) {
    if (J.BackupDir.empty()) {
      J.BackupDir = WithDelim(CommandUnit::GetMailserverTempFileName(".jrn", false));
      fs::create_directories(J.BackupDir, EC);
    }
    E.Backup = J.BackupDir + std::to_string(J.Entries.size());
    if (!FileUnit::CopyFile(Path, E.Backup, false, true)) E.Backup.clear();
  }
  J.Entries.push_back(std::move(E));
}

/// After folders were made for the session: remembers them (outermost
/// first), so that a roll-back removes them again when they are empty.
void JournalDirs(std::string_view GroupSessionID, const std::vector<std::string>& Made) {
  if (Made.empty()) return;
  std::lock_guard<std::mutex> L(JournalLock);
  auto It = Journals().find(SessionKey(GroupSessionID));
  if (It == Journals().end() || It->second.Depth <= 0) return;
  for (const std::string& D : Made) It->second.CreatedDirs.push_back(D);
}

// Undoes the changes, newest first. Files that existed are copied back, with their folder made
// again if it was removed, and files that are new are deleted. Folders go last, since they must be
// empty by then.
void RestoreJournal(TJournal& J) {
  std::error_code EC;
  for (auto R = J.Entries.rbegin(); R != J.Entries.rend(); ++R) {
    if (R->Existed) {
      if (R->Backup.empty()) continue;
      fs::create_directories(fs::path(R->Path).parent_path(), EC);
      FileUnit::CopyFile(R->Backup, R->Path, false, true);
    } else {
      fs::remove(R->Path, EC);
    }
  }
  // The list runs from outer to inner, so walking it backwards removes a child before its parent.
  // A folder that has received something else in the meantime is kept.
  for (auto R = J.CreatedDirs.rbegin(); R != J.CreatedDirs.rend(); ++R)
    if (fs::is_directory(*R, EC) && fs::is_empty(*R, EC)) fs::remove(*R, EC);
}

void DropJournalBackups(TJournal& J) {
  if (J.BackupDir.empty()) return;
  std::error_code EC;
  fs::remove_all(J.BackupDir, EC);
}

// ---- File operations through the journal ---------------------------------------------

bool StoreWriteFile(const TGroupSession& Group, const std::string& Path, std::string_view Data, int Known = -1) {
  // The old content must be recorded before the write replaces it; afterwards there would be
  // nothing left to restore.
  JournalFile(Group.GroupSessionID, Path, Known);
  return SystemUnit::SaveStringToFile(Data, Path, false, false, true);
}

bool StoreDeleteFile(const TGroupSession& Group, const std::string& Path) {
  JournalFile(Group.GroupSessionID, Path);
  return FileUnit::DeleteFileUTF8(Path, true);
}

/// Makes Dir with its missing parents; Made, when given, := whether Dir
/// itself was made now (so that it holds nothing yet).
bool StoreMakeDir(const TGroupSession& Group, const std::string& Dir, bool* Made = nullptr) {
  std::vector<std::string> Created;
  const bool Result = CommandUnit::CheckDirWithUpdate(Dir, true, &Created);
  JournalDirs(Group.GroupSessionID, Created);
  // Created lists the new folders from the outermost inwards. For "/s/g/item/" with just "/s"
  // present it ends in "/s/g/item", so Made is set; if the item folder was there already, the list
  // is empty.
  if (Made) *Made = Result && !Created.empty() && Created.back() == WithoutDelim(Dir);
  return Result;
}

/// Removes an item directory: the journalled way when a journal is open
/// (its files are deleted one by one, so that a roll-back can bring them
/// back), else at once.
bool StoreRemoveItemDir(const TGroupSession& Group, const std::string& Dir) {
  bool Journalled = false;
  {
    // The lock is held for this test alone, because StoreDeleteFile below takes the same mutex in
    // JournalFile and would block.
    std::lock_guard<std::mutex> L(JournalLock);
    auto It = Journals().find(SessionKey(Group.GroupSessionID));
    Journalled = It != Journals().end() && It->second.Depth > 0;
  }
  if (!Journalled) return CommandUnit::DeleteDirRecWithUpdate(Dir, "", true, true);
  std::error_code EC;
  // Paths are gathered first and deleted afterwards, so the directory is not changed while the
  // iterator walks it.
  std::vector<std::string> Files;
  for (auto It = fs::recursive_directory_iterator(Dir, EC); !EC && It != fs::recursive_directory_iterator();
       It.increment(EC))
    if (It->is_regular_file(EC)) Files.push_back(It->path().string());
  for (const std::string& F : Files) StoreDeleteFile(Group, F);
  fs::remove_all(Dir, EC);
  return !EC;
}

/// The external form's parts: "?" group id "?" item id.
void SplitExternalID(std::string_view ObjectID, std::string& GroupID, std::string& ItemID) {
  const std::string S(ObjectID);
  // The form starts with "?", so part 0 is empty: "?g1?e7" gives "g1" as part 1 and "e7" as part
  // 2.
  GroupID = StringUnit::StrIndex(S, 1, '?');
  ItemID = StringUnit::StrIndex(S, 2, '?');
}

/// The title of an event of the external form (the file's name).
std::string ExternalItemTitle(std::string_view ObjectID) {
  std::string GroupID, ItemID;
  SplitExternalID(ObjectID, GroupID, ItemID);
  if (ItemID.empty()) return {};
  const std::string SQL = "Select EVN_ID, EvnTitle From Event Where EVNGRP_ID = " +
                          CalendarCore::FormatQuotedString(GroupID) +
                          " And EVN_ID = " + CalendarCore::FormatQuotedString(ItemID);
  // The read runs under the central database lock.
  std::string R = CalendarDB::DBOpenQueryGetResult(SQL);
  CalendarCore::TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(R, Fields, false)) return {};
  const std::string Line = R.substr(0, R.find('\n'));
  return rtl::Trim(CalendarCore::GetFieldResult(Line, "EvnTitle", Fields));
}

// In the external form the group id is a mapped directory and the object id contains its own group
// id, so neither can be judged as one path element; just the revision id is tested.
bool UnsafeIDs(std::string_view GroupID, std::string_view ObjectID, std::string_view RevID, bool External) {
  if (!External && !IsSafePathElement(GroupID)) return true;
  if (!External && !IsSafePathElement(ObjectID)) return true;
  if (!RevID.empty() && !IsSafePathElement(RevID)) return true;
  return false;
}

/// The name of the one file of an external item: its title, which must be
/// one safe path element.
std::string ExternalFileName(std::string_view ObjectID) {
  const std::string T = ExternalItemTitle(ObjectID);
  return IsSafePathElement(T) ? T : std::string();
}

}  // namespace

// ============================================================================
// Paths
// ============================================================================

bool IsSafePathElement(std::string_view S) {
  // A name passes when it can be joined to a directory without leaving it: no separator of either
  // kind, no zero byte, not "." or "..". An empty name is refused, as it would denote the
  // directory itself.
  if (S.empty() || S == "." || S == "..") return false;
  for (char C : S)
    if (C == '/' || C == '\\' || C == '\0') return false;
  return true;
}

// A leading "?" with at least one more character marks an id in the form that
// ProcessGroupIDAndObjectID builds for mapped folders.
bool IsExternalAttPath(const TGroupSession&, std::string_view, std::string_view ObjectID) {
  return ObjectID.size() >= 2 && ObjectID[0] == '?';
}

// Finds the directory that holds the item directories of a group and caches it in the session
// entry. It lies below the owner's mailbox or, when that is switched off or no mailbox is found,
// below the shared root under the group id. An empty result means that the id was refused or no
// root is known.
std::string GetAttPathInternal(TGroupSession& Group, std::string_view GroupID) {
  if (!IsSafePathElement(GroupID)) return {};
  // Once filled, the cache answers whatever group id is passed, so a session entry must be used
  // with the id of one group.
  if (!Group.GroupAttachmentPath.empty()) return Group.GroupAttachmentPath;
  std::string LegacyRoot = CalendarCore::FullCalendarAttachmentsPath;
  if (LegacyRoot.empty()) LegacyRoot = CommandUnit::GetServerRootPath(MailServer.CalendarAttachments.Str());
  const std::string Legacy = LegacyRoot.empty() ? std::string() : WithDelim(LegacyRoot) + std::string(GroupID) + "/";
  std::string Path;
  // Without the mailbox setting O stays null, which skips the mailbox steps below and leaves the
  // shared root as the result.
  TGWSessionObject* O = MailServer.CalendarAttachmentsMailboxPath ? SessionOf(Group) : nullptr;
  if (O && !O->Super && Group.GroupType == gtFolder) {
    // A folder session takes the path its group's entry has computed.
    for (const TGroupSession& M : O->GroupSessions)
      if (&M != &Group && M.GroupType != gtFolder && M.GroupID == GroupID && !M.GroupAttachmentPath.empty()) {
        Group.GroupAttachmentPath = M.GroupAttachmentPath;
        return Group.GroupAttachmentPath;
      }
  }
  if (O) {
    std::string Email;
    const bool Own = Group.GroupOwner == O->OwnerID && !O->Anonymous && !O->Email.empty();
    Email = Own ? O->Email : GWHelperUnit::GetGroupIDOwnerEmail(GroupID, true);
    std::string Mailbox;
    if (!Email.empty()) {
      if (rtl::SameText(Email, O->Email) && O->User.Attribute == StructureUnit::aaUser &&
          !O->User.MailBoxPath.Str().empty())
        Mailbox = AccountUnit::GetUserMailboxPath(O->User.MailBoxPath.Str());
      else
        Mailbox = AccountUnit::GetEmailMailboxPath(Email, false);
    }
    if (!Mailbox.empty()) {
      Path = WithDelim(Mailbox) + "~gw/attachments/" + std::string(GroupID) + "/";
      std::error_code EC;
      // Attachments are carried over from the shared root once: the old directory must exist and
      // the new one be absent. A plain move is tried first; failing that the tree is copied, and
      // the old one is deleted only after the copy succeeded.
      if (!Legacy.empty() && !fs::is_directory(Path, EC) && fs::is_directory(Legacy, EC)) {
        CommandUnit::CheckDirWithUpdate(ParentDir(Path), true);
        if (!FileUnit::MoveFileQuick(WithoutDelim(Legacy), WithoutDelim(Path), true)) {
          if (FileUnit::CopyDirectoryRec(Legacy, Path, "", true, false, true))
            FileUnit::DeleteDirRecUTF8(WithoutDelim(Legacy), "", true, true);
        }
      }
    }
  }
  if (Path.empty()) Path = Legacy;
  Group.GroupAttachmentPath = Path;
  if (O)
    for (TGroupSession& M : O->GroupSessions)
      if (M.GroupID == GroupID && M.GroupType != gtFolder && M.GroupAttachmentPath.empty()) M.GroupAttachmentPath = Path;
  return Path;
}

// Gives the directory of an item, or of one revision of it, with a final "/". For the external
// form GroupID is itself the directory, and a revision id does not change the result. Callers must
// test for the empty text, which means a refused id or no root; joining a name to it would give a
// relative path.
std::string GetAttPath(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID,
                       std::string_view RevID) {
  const bool External = IsExternalAttPath(Group, GroupID, ObjectID);
  if (UnsafeIDs(GroupID, ObjectID, RevID, External)) return {};
  if (External) return WithDelim(std::string(GroupID));
  const std::string Root = GetAttPathInternal(Group, GroupID);
  if (Root.empty()) return {};
  std::string P = Root + std::string(ObjectID) + "/";
  if (!RevID.empty()) P += std::string(RevisionDirName) + "/" + std::string(RevID) + "/";
  return P;
}

bool AttachmentExists(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID,
                      std::string_view RevID) {
  // For a mapped item this says true without looking at the disk; otherwise the index file
  // decides, not the attachments themselves.
  if (IsExternalAttPath(Group, GroupID, ObjectID)) return true;
  const std::string Dir = GetAttPath(Group, GroupID, ObjectID, RevID);
  return !Dir.empty() && FileUnit::FileExistsUTF8(Dir + IndexFileName, true);
}

// ============================================================================
// Index
// ============================================================================

TAttachments ParseAttIndex(std::string_view Text) {
  // Reads one attachment per line, with the fields parted by ";". Texts are URL-encoded, so a ";"
  // or line break inside a name does not split it: "a%3Bb.txt;;100;5;Note;;" gives the name
  // "a;b.txt", time 100, size 5 and description "Note". Texts are cut after decoding, so the
  // limits hold for the plain form.
  TAttachments R;
  size_t Start = 0;
  while (Start < Text.size() && R.size() < kMaxIndexEntries) {
    size_t LF = Text.find('\n', Start);
    if (LF == std::string_view::npos) LF = Text.size();
    const std::string Line = rtl::Trim(Text.substr(Start, LF - Start));
    Start = LF + 1;
    if (Line.empty()) continue;
    TAttachment A;
    A.Name = Cut(Dec(StringUnit::StrIndex(Line, 0, ';', false, true, true)), kMaxAttName);
    A.Type_ = Cut(Dec(StringUnit::StrIndex(Line, 1, ';', false, true, true)), kMaxAttType);
    A.Time = static_cast<int32_t>(rtl::StrToIntDef(StringUnit::StrIndex(Line, 2, ';'), 0));
    A.Size = static_cast<int32_t>(rtl::StrToIntDef(StringUnit::StrIndex(Line, 3, ';'), 0));
    A.Desc = Cut(Dec(StringUnit::StrIndex(Line, 4, ';', false, true, true)), kMaxAttDesc);
    A.Params = Cut(Dec(StringUnit::StrIndex(Line, 5, ';', false, true, true)), kMaxAttParams);
    R.push_back(std::move(A));
  }
  return R;
}

std::string FormatAttIndex(const TAttachments& Att) {
  std::string R;
  for (const TAttachment& A : Att) {
    // Leaving out deleted entries means that a list with nothing else yields an empty text;
    // SaveAttIndexIn takes that as the sign to remove the item directory.
    if (A.Delete) continue;
    R += Enc(A.Name) + ";" + Enc(A.Type_) + ";" + std::to_string(A.Time) + ";" + std::to_string(A.Size) + ";" +
         Enc(A.Desc) + ";" + Enc(A.Params) + ";\r\n";
  }
  return R;
}

bool LoadAttIndex(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID, std::string_view RevID,
                  TAttachments& Att) {
  Att.clear();
  if (IsExternalAttPath(Group, GroupID, ObjectID)) {
    if (!RevID.empty() && !IsSafePathElement(RevID)) return false;
    const std::string Title = ExternalFileName(ObjectID);
    if (Title.empty()) return false;
    // A mapped item has no index on disk. One entry is made up from the event's title and the
    // file's size and time; a missing file still gives an entry, with size 0.
    TAttachment A;
    A.Name = Cut(Title, kMaxAttName);
    A.Desc = Cut(Title, kMaxAttDesc);
    A.Type_ = CalendarCore::AttachmentFile;
    const std::string File = WithDelim(std::string(GroupID)) + Title;
    const int64_t Size = FileSizeOf(File);
    A.Size = Size < 0 ? 0 : static_cast<int32_t>(Size);
    if (Size >= 0) A.Time = FileUnixTime(File);
    Att.push_back(std::move(A));
    return true;
  }
  const std::string Dir = GetAttPath(Group, GroupID, ObjectID, RevID);
  if (Dir.empty()) return false;
  const std::string File = Dir + IndexFileName;
  if (!FileUnit::FileExistsUTF8(File, true)) return false;
  Att = ParseAttIndex(ReadFile(File));
  return !Att.empty();
}

namespace {

/// `SaveAttIndex` into the item directory Dir. DirReady: Dir was made or
/// found by the caller just now. IndexKnown: as `JournalFile`'s Known for
/// the index file.
bool SaveAttIndexIn(TGroupSession& Group, const std::string& Dir, TAttachments& Att, bool DirReady,
                    int IndexKnown) {
  const std::string Text = FormatAttIndex(Att);
  // When the list has entries but they are marked deleted, an empty index is written first; it
  // remains if revisions keep the directory. A list that is empty from the start writes nothing.
  if (!Att.empty()) {
    if (!DirReady) StoreMakeDir(Group, Dir);
    if (!StoreWriteFile(Group, Dir + IndexFileName, Text, IndexKnown)) return false;
  }
  if (!Text.empty()) return true;
  // Nothing left: the item directory goes, unless revisions keep it.
  std::error_code EC;
  if (!fs::is_directory(Dir + RevisionDirName, EC) && fs::is_directory(Dir, EC))
    StoreRemoveItemDir(Group, WithoutDelim(Dir));
  return true;
}

}  // namespace

bool SaveAttIndex(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID, std::string_view RevID,
                  TAttachments& Att) {
  // Items of a mapped directory have no index, so there is nothing to save and that counts as
  // success.
  if (IsExternalAttPath(Group, GroupID, ObjectID)) return true;
  const std::string Dir = GetAttPath(Group, GroupID, ObjectID, RevID);
  if (Dir.empty()) return false;
  return SaveAttIndexIn(Group, Dir, Att, false, -1);
}

// Compares exactly, including case. Index entries hold the stored form, so a name with bytes above
// 127 has to go through StoredName first.
int GetAttIndex(std::string_view Name, const TAttachments& Att) {
  for (size_t I = 0; I < Att.size(); ++I)
    if (Att[I].Name == Name) return static_cast<int>(I);
  return -1;
}

int FindAttIDInList(const TAttachments& Att, std::string_view AttID) { return GetAttIndex(AttID, Att); }

// ============================================================================
// Reading, adding, deleting
// ============================================================================

std::string GetAttachmentObjectList(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID,
                                    std::string_view RevID, std::string_view AttNameID) {
  const bool External = IsExternalAttPath(Group, GroupID, ObjectID);
  if (UnsafeIDs(GroupID, ObjectID, RevID, External)) return {};
  TAttachments Att;
  LoadAttIndex(Group, GroupID, ObjectID, RevID, Att);
  std::string R = Enc("AttName") + "&" + Enc("AttType") + "&" + Enc("AttTime") + "&" + Enc("AttSize") + "&" +
                  Enc("AttDesc") + "&" + Enc("AttParams") + "&\r\n";
  for (const TAttachment& A : Att) {
    if (!AttNameID.empty() && A.Name != AttNameID) continue;
    R += Enc(A.Name) + "&" + Enc(A.Type_) + "&" + std::to_string(A.Time) + "&" + std::to_string(A.Size) + "&" +
         Enc(A.Desc) + "&" + Enc(A.Params) + "&\r\n";
  }
  return R;
}

// Builds the path of one attachment after testing its name, without checking that the file exists.
// An empty text means that the name or an id was refused, or that no root is known.
std::string GetAttachmentPath(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID,
                              std::string_view RevID, std::string_view AttName) {
  const bool External = IsExternalAttPath(Group, GroupID, ObjectID);
  const std::string Name = External ? std::string(AttName) : StoredName(AttName);
  if (!IsSafePathElement(Name)) return {};
  // A file of a mapped directory is the one attachment of the item with its
  // name; any other name would hand out another item's file.
  if (External && Name != ExternalFileName(ObjectID)) return {};
  const std::string Dir = GetAttPath(Group, GroupID, ObjectID, RevID);
  if (Dir.empty()) return {};
  return Dir + Name;
}

std::string GetAttachmentObject(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID,
                                std::string_view RevID, std::string_view ID) {
  const std::string Path = GetAttachmentPath(Group, GroupID, ObjectID, RevID, ID);
  if (Path.empty()) return {};
  return ReadFile(Path);
}

// Stores a file and its index entry and returns the name it was stored under, or an empty text
// when refused. The steps are name, directory, quota, file, index: the file is written before the
// entry, so a failed write adds no entry for missing content. Value can come back changed, since a
// large photo is reduced.
std::string AddAttachmentObject(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID,
                                std::string_view Params, std::string& Value) {
  CalendarCore::TParamList List;
  CalendarCore::ParseParameters(Params, List, true, true, true);
  bool Found = false;
  const std::string AttName = CalendarCore::GetParamField(List, "AttName", &Found);
  if (AttName.empty()) return {};
  const bool External = IsExternalAttPath(Group, GroupID, ObjectID);
  std::string Name;
  if (External) {
    const std::string Desc = CalendarCore::GetParamField(List, "AttDesc");
    // In a mapped directory the description carries the file name; AttName serves when there is
    // none.
    Name = Desc.empty() ? AttName : Desc;
  } else {
    Name = StoredName(AttName);
  }
  // The attachment lies in the same directory as the index and the revisions, so it must not bear
  // either name.
  if (!IsSafePathElement(Name) || Name == IndexFileName || Name == RevisionDirName) return {};
  // The one file of an item of a mapped directory bears the item's title;
  // another name would write over another item's file, past its lock.
  if (External && Name != ExternalFileName(ObjectID)) return {};
  const std::string Dir = GetAttPath(Group, GroupID, ObjectID, {});
  if (Dir.empty()) return {};
  // A directory made now holds nothing yet: no file to replace, no index.
  bool NewDir = false;
  if (!StoreMakeDir(Group, Dir, &NewDir)) return {};
  const std::string File = Dir + Name;
  const int64_t Old = NewDir ? -1 : FileSizeOf(File);
  const bool Existing = Old >= 0;
  const int64_t OldSize = Existing ? Old : 0;
  // With AttSkipValue just the index entry is written; the file's content, the quota and the photo
  // step are left alone.
  const bool SkipValue = rtl::StrToIntDef(CalendarCore::GetParamField(List, "AttSkipValue"), 0) != 0;
  if (!SkipValue) {
    // Just the increase is charged: replacing 3000 bytes by 5000 asks for 2000. A file that does
    // not grow passes without a quota test.
    const int64_t Growth = static_cast<int64_t>(Value.size()) - OldSize;
    TGWSessionObject* O = SessionOf(Group);
    if (Growth > 0 && O) {
      std::string Alias, Domain;
      CommandUnit::ExtractAliasDomain(O->Email, Alias, Domain, true);
      if (!AccountUnit::AvailMailBoxSize(O->User, Growth, O->Email, Domain, false)) {
        O->LastError = 8;
        return {};
      }
    }
    if (!StoreWriteFile(Group, File, Value, Existing ? 1 : 0)) return {};
  }
  if (External) return Name;
  TAttachments Att;
  if (!NewDir) LoadAttIndex(Group, GroupID, ObjectID, {}, Att);
  int I = GetAttIndex(Name, Att);
  if (I < 0) {
    Att.emplace_back();
    I = static_cast<int>(Att.size()) - 1;
  }
  TAttachment& A = Att[static_cast<size_t>(I)];
  A.Name = Cut(Name, kMaxAttName);
  bool Has = false;
  // Has separates a field that is absent from one that is empty: absent fields keep what the index
  // had, empty ones clear it.
  std::string V = CalendarCore::GetParamField(List, "AttType", &Has);
  if (Has) A.Type_ = Cut(V, kMaxAttType);
  V = CalendarCore::GetParamField(List, "AttTime", &Has);
  if (Has) A.Time = static_cast<int32_t>(rtl::StrToIntDef(V, 0));
  V = CalendarCore::GetParamField(List, "AttSize", &Has);
  if (Has) A.Size = static_cast<int32_t>(rtl::StrToIntDef(V, 0));
  V = CalendarCore::GetParamField(List, "AttDesc", &Has);
  if (Has) A.Desc = Cut(V, kMaxAttDesc);
  V = CalendarCore::GetParamField(List, "AttParams", &Has);
  if (Has) A.Params = Cut(V, kMaxAttParams);
  if (!SkipValue && A.Type_ == CalendarCore::AttachmentPhoto &&
      static_cast<int64_t>(Value.size()) > static_cast<int64_t>(MailServer.MaxvCardPhotoSize)) {
    // The reduced photo replaces the file just written; the journal has
    // its state before this call already.
    OptimizePhotoAtt(A, Value, File);
  }
  // The length of the stored data overrides the AttSize sent by the caller; that figure stands
  // only with AttSkipValue.
  if (!SkipValue) A.Size = static_cast<int32_t>(Value.size());
  SaveAttIndexIn(Group, Dir, Att, true, NewDir ? 0 : -1);
  return Name;
}

// Deletes the attachment named ID, or the whole set when ID is empty, except those named in
// KeepIDs, a list parted by ";". The result tells whether an entry was selected, not whether its
// file could be removed.
bool DeleteAttachmentsObject(TGroupSession& Group, std::string_view GroupID, std::string_view ObjectID,
                             std::string_view ID, std::string_view KeepIDs) {
  const bool External = IsExternalAttPath(Group, GroupID, ObjectID);
  if (UnsafeIDs(GroupID, ObjectID, {}, External)) return false;
  TAttachments Att;
  LoadAttIndex(Group, GroupID, ObjectID, {}, Att);
  const std::string Dir = GetAttPath(Group, GroupID, ObjectID, {});
  if (Dir.empty()) return false;
  // The ";" added at both ends makes the search hit whole names: "a.txt" is not found in
  // ";ba.txt;".
  const std::string Keep = ";" + std::string(KeepIDs) + ";";
  bool Result = false;
  for (TAttachment& A : Att) {
    if (!KeepIDs.empty() && Keep.find(";" + A.Name + ";") != std::string::npos) continue;
    if (!ID.empty() && A.Name != ID) continue;
    Result = true;
    A.Delete = true;
    if (IsSafePathElement(A.Name)) StoreDeleteFile(Group, Dir + A.Name);
  }
  if (Result && !External) SaveAttIndex(Group, GroupID, ObjectID, {}, Att);
  return Result;
}

void DeleteObjectAttachmentsIfExists(TGWSessionObject* O, int FI, std::string_view GroupID,
                                     std::string_view ObjectID) {
  if (!O || FI < 0 || FI >= static_cast<int>(O->GroupSessions.size())) return;
  TGroupSession& Group = O->GroupSessions[static_cast<size_t>(FI)];
  std::string G(GroupID), ID(ObjectID);
  ProcessGroupIDAndObjectID(O, FI, G, ID);
  if (AttachmentExists(Group, G, ID, {}) || IsExternalAttPath(Group, G, ID))
    DeleteAttachmentsObject(Group, G, ID, {}, {});
}

// Narrows a list of item ids to those that may have attachments. In a mapped folder the list comes
// back whole, as its items have no directories of their own; elsewhere an item counts when its
// directory exists.
std::unique_ptr<TAnsiStringList> GetItemsWithAttachment(TGWSessionObject* O, int FI, std::string_view GroupID,
                                                        const TAnsiStringList& ItemList) {
  auto R = std::make_unique<TAnsiStringList>();
  if (!O || FI < 0 || FI >= static_cast<int>(O->GroupSessions.size())) return R;
  TGroupSession& Group = O->GroupSessions[static_cast<size_t>(FI)];
  if (Group.FolderFilesPath) {
    for (int I = 0; I < ItemList.Count(); ++I) R->Add(ItemList.Strings(I));
    return R;
  }
  const std::string Root = GetAttPathInternal(Group, GroupID);
  if (Root.empty()) return R;
  std::error_code EC;
  for (int I = 0; I < ItemList.Count(); ++I) {
    const std::string ID = ItemList.Strings(I);
    if (IsSafePathElement(ID) && fs::is_directory(Root + ID, EC)) R->Add(ID);
  }
  return R;
}

void DeleteObjectAttachmentsIfExistsForWholeFolder(TGWSessionObject* O, int FI, std::string_view GroupID,
                                                   const TAnsiStringList& ItemList) {
  std::unique_ptr<TAnsiStringList> Items = GetItemsWithAttachment(O, FI, GroupID, ItemList);
  for (int I = 0; I < Items->Count(); ++I) DeleteObjectAttachmentsIfExists(O, FI, GroupID, Items->Strings(I));
}

// ============================================================================
// Moving an item's attachments
// ============================================================================

namespace {

bool ValidIndex(TGWSessionObject* O, int I) { return O && I >= 0 && I < static_cast<int>(O->GroupSessions.size()); }

}  // namespace

// True when both groups keep their item directories below the same root. Mapped folders do not
// qualify, and two unknown roots, both empty, do not count as the same.
bool HaveSameStoragePath(TGWSessionObject* O, int FI, int FN, std::string_view OldGroupId,
                         std::string_view NewGroupId) {
  if (!ValidIndex(O, FI) || !ValidIndex(O, FN)) return false;
  if (O->GroupSessions[FI].FolderFilesPath || O->GroupSessions[FN].FolderFilesPath) return false;
  const std::string A = GetAttPathInternal(O->GroupSessions[FI], OldGroupId);
  const std::string B = GetAttPathInternal(O->GroupSessions[FN], NewGroupId);
  return !A.empty() && A == B;
}

// Moves the item directory as a whole, so the index and the revisions go along. It suits two
// folders that are not mapped.
bool MoveAttachmentSimple(TGWSessionObject* O, int FI, int FN, std::string_view OldGroupId,
                          std::string_view NewGroupId, std::string_view OldItemId, std::string_view NewItemId) {
  if (!ValidIndex(O, FI) || !ValidIndex(O, FN)) return false;
  const std::string From = GetAttPath(O->GroupSessions[FI], OldGroupId, OldItemId, {});
  const std::string To = GetAttPath(O->GroupSessions[FN], NewGroupId, NewItemId, {});
  if (From.empty() || To.empty()) return false;
  std::error_code EC;
  // No directory means no attachments, so there is nothing to move and the call succeeds.
  if (!fs::is_directory(From, EC)) return true;
  const std::string F = CommandUnit::GetFilePath(WithoutDelim(From), CommandUnit::InstallPath);
  const std::string T = CommandUnit::GetFilePath(WithoutDelim(To), CommandUnit::InstallPath);
  if (CommandUnit::MoveFileWithUpdate(F, T, true, false)) return true;
  // The first attempt can fail because the target's parent is missing, for example in a group
  // without attachments so far; the parent is then made and the move tried once more.
  CommandUnit::CheckDirWithUpdate(ParentDir(T), true);
  return CommandUnit::MoveFileWithUpdate(F, T, true, false);
}

// Moves the files one by one, for a mapped folder on either side. Att must hold the source's
// entries, as LoadAttIndexIfNeeded reads them, because the loop takes the file names from it.
bool MoveAttachmentComplex(TGWSessionObject* O, int FI, int FN, std::string_view OldGroupId,
                           std::string_view NewGroupId, std::string_view OldItemId, std::string_view NewItemId,
                           TAttachments& Att) {
  if (!ValidIndex(O, FI) || !ValidIndex(O, FN)) return false;
  std::string OG(OldGroupId), OI(OldItemId), NG(NewGroupId), NI(NewItemId);
  ProcessGroupIDAndObjectID(O, FI, OG, OI);
  ProcessGroupIDAndObjectID(O, FN, NG, NI);
  TGroupSession& Src = O->GroupSessions[FI];
  TGroupSession& Dst = O->GroupSessions[FN];
  const bool SrcMapped = IsExternalAttPath(Src, OG, OI);
  const bool DstMapped = IsExternalAttPath(Dst, NG, NI);
  const std::string DstDir = GetAttPath(Dst, NG, NI, {});
  if (DstDir.empty()) return false;
  bool All = true;
  for (TAttachment& A : Att) {
    const std::string From = GetAttachmentPath(Src, OG, OI, {}, A.Name);
    const std::string ToName = DstMapped ? (A.Desc.empty() ? A.Name : A.Desc) : A.Name;
    if (From.empty() || !IsSafePathElement(ToName)) {
      All = false;
      continue;
    }
    const std::string To = DstDir + ToName;
    if (!FileUnit::MoveFileQuick(From, To, true)) {
      CommandUnit::CheckDirWithUpdate(DstDir, true);
      if (!FileUnit::MoveFileQuick(From, To, true)) All = false;
    }
  }
  // Stops before the clean-up below, which would delete the source directory together with a file
  // that could not be moved.
  if (!All) return false;
  if (!DstMapped) SaveAttIndex(Dst, NG, NI, {}, Att);
  // A mapped directory can hold the files of other items, so it stays; just an item's own
  // directory is removed.
  if (!SrcMapped) {
    const std::string SrcDir = GetAttPath(Src, OG, OI, {});
    if (!SrcDir.empty()) CommandUnit::DeleteDirRecWithUpdate(WithoutDelim(SrcDir), "", true, true);
  }
  return true;
}

bool MoveAttachmentEx(TGWSessionObject* O, int FI, int FN, std::string_view OldGroupId, std::string_view NewGroupId,
                      std::string_view OldItemId, std::string_view NewItemId, TAttachments& Att) {
  if (!ValidIndex(O, FI) || !ValidIndex(O, FN)) return false;
  if (!O->GroupSessions[FI].FolderFilesPath && !O->GroupSessions[FN].FolderFilesPath)
    return MoveAttachmentSimple(O, FI, FN, OldGroupId, NewGroupId, OldItemId, NewItemId);
  return MoveAttachmentComplex(O, FI, FN, OldGroupId, NewGroupId, OldItemId, NewItemId, Att);
}

void LoadAttIndexIfNeeded(TGWSessionObject* O, int FI, int FN, std::string_view OldGroupId,
                          std::string_view OldItemId, TAttachments& Att) {
  Att.clear();
  if (!ValidIndex(O, FI) || !ValidIndex(O, FN)) return;
  // The same test as in MoveAttachmentEx: when neither folder is mapped, the whole directory moves
  // and the list is not used.
  if (!O->GroupSessions[FI].FolderFilesPath && !O->GroupSessions[FN].FolderFilesPath) return;
  std::string G(OldGroupId), I(OldItemId);
  ProcessGroupIDAndObjectID(O, FI, G, I);
  LoadAttIndex(O->GroupSessions[FI], G, I, {}, Att);
}

// Turns the ids of an item in a mapped folder into the external form. With the folder at
// "/srv/docs", "g1" and "e7" become "/srv/docs/" and "?g1?e7". Ids already in that form are left
// alone, so calling it twice does no harm, and ids of other folders do not change.
void ProcessGroupIDAndObjectID(TGWSessionObject* O, int FI, std::string& GroupID, std::string& ObjectID) {
  if (!ValidIndex(O, FI)) return;
  const TGroupSession& G = O->GroupSessions[FI];
  if (G.GroupType != gtFolder || !G.FolderFilesPath) return;
  if (IsExternalAttPath(G, GroupID, ObjectID)) return;
  const std::string Mapped = WithDelim(G.FolderFilesFullPath);
  // Must come before GroupID is replaced, as it keeps the old value.
  ObjectID = "?" + GroupID + "?" + ObjectID;
  GroupID = Mapped;
}

std::string GetUltimateAttachmentItemPath(TGWSessionObject* O, int FI, std::string_view ItemID) {
  if (!ValidIndex(O, FI)) return {};
  std::string G = O->GroupSessions[FI].GroupID, I(ItemID);
  ProcessGroupIDAndObjectID(O, FI, G, I);
  const std::string Dir = GetAttPath(O->GroupSessions[FI], G, I, {});
  return Dir.empty() ? Dir : CommandUnit::GetFilePath(Dir, CommandUnit::InstallPath);
}

// ============================================================================
// Attachment file requests
// ============================================================================

namespace {

/// The ticket URL's attachment part: the name encoded as a path, cut
/// before its extension so that Base + name stays within 255 characters.
std::string TicketNamePart(const std::string& Base, const std::string& Name) {
  constexpr size_t kMaxURL = 255;
  if (Name.empty()) return "t";
  std::string Encoded = MimeUnit::URLEncodePath(Name);
  if (Base.size() + Encoded.size() <= kMaxURL) return Encoded;
  const size_t Dot = Name.find_last_of('.');
  const std::string Ext = Dot == std::string::npos ? std::string() : MimeUnit::URLEncodePath(Name.substr(Dot));
  std::string Stem = MimeUnit::URLEncodePath(Dot == std::string::npos ? Name : Name.substr(0, Dot));
  // The room left for the name before its extension: with 60 characters of Base and 4 of extension
  // it is 255 - 60 - 4 = 191. It is 0 when those two already fill the URL, which also keeps the
  // unsigned subtraction from wrapping around.
  const size_t Room = kMaxURL > Base.size() + Ext.size() ? kMaxURL - Base.size() - Ext.size() : 0;
  if (Stem.size() > Room) Stem.resize(Room);
  const size_t Pct = Stem.find_last_of('%');
  if (Pct != std::string::npos && Pct + 3 > Stem.size()) Stem.resize(Pct);
  // Drop an incomplete UTF-8 sequence at the end of the decoded stem.
  std::string Plain = Dec(Stem);
  size_t End = Plain.size();
  size_t Lead = End;
  while (Lead > 0 && (static_cast<unsigned char>(Plain[Lead - 1]) & 0xC0) == 0x80) --Lead;
  if (Lead > 0 && static_cast<unsigned char>(Plain[Lead - 1]) >= 0xC0) {
    const unsigned char L = static_cast<unsigned char>(Plain[Lead - 1]);
    // The lead byte tells how long the letter should be. A stem ending in the bytes E2 82 has two
    // of three, so both are dropped.
    const size_t Need = L >= 0xF0 ? 4 : L >= 0xE0 ? 3 : 2;
    if (End - (Lead - 1) < Need) Plain.resize(Lead - 1);
  }
  Stem = MimeUnit::URLEncodePath(Plain);
  while (Base.size() + Stem.size() + Ext.size() > kMaxURL && !Stem.empty()) {
    Stem.pop_back();
    const size_t P = Stem.find_last_of('%');
    if (P != std::string::npos && P + 3 > Stem.size()) Stem.resize(P);
  }
  if (Stem.empty() && Ext.empty()) return "t";
  return Stem + Ext;
}

std::string FullFolderPath(const TGroupSession& G) { return G.GroupFolder; }

}  // namespace

// True means that the data may be kept. Data is the content itself or, with IsFile, the path of a
// file; content is written to a temporary file for the scan, which is deleted before the verdict
// is used. A hit sets LastError to 9.
bool CheckAttachmentAntivirus(TGWSessionObject* O, std::string& Data, bool IsFile) {
  if (!O || Data.empty() || !MailServer.VirusPlugIn || !MailServer.AVGWEnabled || !O->AV) return true;
  std::string File = Data;
  bool Temp = false;
  if (!IsFile) {
    File = CommandUnit::GetMailserverTempFileName(".tmp", false);
    if (!SystemUnit::SaveStringToFile(Data, File, false, false, true)) return true;
    Temp = true;
  }
  std::string VirusName;
  int32_t Flags = 0, Reason = 0;
  const int64_t Size = FileSizeOf(File);
  const bool Virus = AntiVirusUnit::CheckFileForVirus(File, File, Size, VirusName, Flags, Reason,
                                                      MailServer.AVGWExtensions, MailServer.AVGWExternal, 0,
                                                      MailServer.AVGWExtensionsInArchives);
  if (Temp) FileUnit::DeleteFileUTF8(File, true);
  if (Virus) {
    O->LastError = 9;
    return false;
  }
  return true;
}

// Packs the attachments named by a ticket into one zip file and returns its path. TicketID is a
// list such as "e7/a.txt|e8/b.txt"; entries without "/" or whose file is gone are passed over, and
// without a single file the result is empty.
std::string GetZipTicketPath(TGWSessionObject* O, int FI) {
  if (!ValidIndex(O, FI)) return {};
  TGroupSession& Group = O->GroupSessions[static_cast<size_t>(FI)];
  struct TEntry {
    std::string Path, Name;
  };
  std::vector<TEntry> Entries;
  std::string LastItem;
  int32_t Newest = 0;
  StringUnit::TAnsiStringArray Items;
  StringUnit::CreateStringArray(Group.TicketID, '|', Items, true);
  for (const std::string& Item : Items) {
    const size_t Slash = Item.find('/');
    if (Slash == std::string::npos) continue;
    std::string G = Group.GroupID, ID = Item.substr(0, Slash);
    const std::string Att = Item.substr(Slash + 1);
    ProcessGroupIDAndObjectID(O, FI, G, ID);
    const std::string Path = GetAttachmentPath(Group, G, ID, {}, Att);
    if (Path.empty() || !FileUnit::FileExistsUTF8(Path, true)) continue;
    TAttachments Att2;
    LoadAttIndex(Group, G, ID, {}, Att2);
    const int I = GetAttIndex(IsExternalAttPath(Group, G, ID) ? Att : StoredName(Att), Att2);
    // The stored name may be URL-encoded, so the description names the file inside the zip;
    // without one the name from the ticket serves.
    std::string Name = I >= 0 && !Att2[static_cast<size_t>(I)].Desc.empty() ? Att2[static_cast<size_t>(I)].Desc : Att;
    Entries.push_back({Path, Name});
    Newest = std::max(Newest, FileUnit::GetFileTime(Path, true));
    LastItem = Item.substr(0, Slash);
  }
  if (Entries.empty() || !IsSafePathElement(LastItem)) return {};
  const std::string Temp = CommandUnit::GetMailserverTempFileName("", false);
  const std::string Zip = Temp.substr(0, Temp.find_last_of(kPathDelim) + 1) + LastItem + "-TICKET.zip";
  // A finished zip is given the time of its newest file, so an equal time lets it be handed out
  // again without packing.
  if (FileUnit::FileExistsUTF8(Zip, true) && FileUnit::GetFileTime(Zip, true) == Newest) return Zip;
  // The zip is built under a temporary name and moved into place at the end, so that a
  // half-written one is not seen under the final name; its time is set before the move for the
  // same reason.
  const std::string Building = CommandUnit::GetMailserverTempFileName(".tmp", false);
  bool Ok = true;
  for (const TEntry& E : Entries)
    if (!DataUnit::AddData(Building, E.Path, true, "", "", false, 0, 0, false, "", false, ZLibStreamUnit::zcDefault,
                           false, nullptr, nullptr, true, "", E.Name))
      Ok = false;
  if (Ok) Ok = FileUnit::SetFileTime(Building, Newest, true) && FileUnit::MoveFileQuick(Building, Zip, true);
  if (!Ok) {
    FileUnit::DeleteFileUTF8(Building, true);
    return {};
  }
  return Zip;
}

// Answers a file request. The first item of Params chooses: REVID gives a revision's path, URL and
// TICKET give web addresses, LOCK and UNLOCK frame an edit in place, and other requests give the
// path of the file. A missing file gives an empty text, except for REVID, URL and TICKET, which do
// not look for it.
std::string ProcessAttachmentFile(TGWSessionObject* O, int FI, std::string_view GroupID, std::string_view ObjectID,
                                  std::string_view AttName, std::string_view Params) {
  std::string Result;
  try {
    if (!ValidIndex(O, FI)) return {};
    TGroupSession& Group = O->GroupSessions[static_cast<size_t>(FI)];
    const std::string P(Params);
    const std::string First = StringUnit::StrIndex(P, 0, '&');
    const std::string Request = rtl::UpperCase(StringUnit::StrIndex(First, 0, '='));
    const std::string Value = Dec(StringUnit::StrIndex(First, 1, '=', true));
    std::string G(GroupID), ID(ObjectID);
    // The ids are not mapped here, so a mapped folder is recognised only when the caller passes
    // the "?" form.
    const bool External = IsExternalAttPath(Group, G, ID);
    if (Request == "REVID") {
      Result = GetAttachmentPath(Group, G, ID, Value, AttName);
      return Result;
    }
    if (Request == "URL" || Request == "TICKET") {
      std::string URL = GWHelperUnit::GetWebDAVURL(O->Email, FullFolderPath(Group), ObjectID, true, AttName);
      Result = URL;
      if (Request == "URL") return Result;
      std::string Object = Value.empty() ? std::string(ObjectID) + "/" + std::string(AttName) : Value;
      const size_t W = URL.find("/webdav/");
      if (W == std::string::npos) return Result;
      // "/webdav/" has 8 characters, so W + 8 keeps the URL up to and including it; the ticket
      // part takes the place of the folder path.
      URL.resize(W + 8);
      const std::string TicketParams = "rights=" + Enc(ParamValue(Params, "rights")) + "&id=" + Enc(Object) +
                                       "&expire=" + Enc(ParamValue(Params, "expire")) +
                                       "&short=" + Enc(ParamValue(Params, "short"));
      const std::string Ticket = GWAPIUnit::CreateTicket(Group.GroupSessionID, TicketParams);
      URL += "ticket/" + Ticket + "/";
      Result = URL + TicketNamePart(URL, std::string(AttName));
      return Result;
    }
    std::string Path;
    if (ID == "TICKET" && Group.TicketZip)
      Path = GetZipTicketPath(O, FI);
    else
      Path = GetAttachmentPath(Group, G, ID, {}, AttName);
    if (Path.empty() || !FileUnit::FileExistsUTF8(Path, true)) return {};
    if (Request.empty()) return Path;
    if (Request == "LOCK") {
      if (!GWLocks::ItemCanBeEdited(*O, FI, ID)) {
        O->LastError = 12;
        return {};
      }
      if (!External) {
        // Notes the size before the edit in the session, where UNLOCK looks it up. An older note
        // for the same path is replaced, so a repeated LOCK starts afresh.
        const std::string Key = "LOCK" + Path;
        const int I = O->Params.IndexOfName(Key);
        if (I >= 0) O->Params.Delete(I);
        O->Params.Add(Key + "=" + std::to_string(FileSizeOf(Path)));
      }
      return Path;
    }
    if (Request == "UNLOCK") {
      if (External) return "1";
      const std::string Key = "LOCK" + Path;
      const int I = O->Params.IndexOfName(Key);
      if (I < 0) return {};
      const int64_t Recorded = rtl::StrToIntDef(O->Params.ValueFromIndex(I), 0);
      O->Params.Delete(I);
      TAttachments Att;
      LoadAttIndex(Group, G, ID, {}, Att);
      const int A = GetAttIndex(StoredName(AttName), Att);
      int64_t Current = FileSizeOf(Path);
      if (A >= 0) {
        TAttachment& Entry = Att[static_cast<size_t>(A)];
        // A photo edited in place may have grown past the limit and is reduced as in
        // AddAttachmentObject. The size is then read again, so that index and quota test use the
        // reduced file.
        if (Entry.Type_ == CalendarCore::AttachmentPhoto && Current > MailServer.MaxvCardPhotoSize) {
          std::string Data = ReadFile(Path);
          OptimizePhotoAtt(Entry, Data, Path);
          Current = FileSizeOf(Path);
        }
        Entry.Size = static_cast<int32_t>(Current < 0 ? 0 : Current);
        SaveAttIndex(Group, G, ID, {}, Att);
      }
      // If LOCK noted 3000 bytes and the file now has 5000, the growth is 2000 and the quota is
      // tested. A file that shrank or kept its size is not.
      const int64_t Growth = Current - Recorded;
      bool Keep = true;
      if (Growth > 0) {
        std::string Alias, Domain;
        CommandUnit::ExtractAliasDomain(O->Email, Alias, Domain, true);
        // The space asked for is 0 because the file is already on disk with its new size.
        if (!AccountUnit::AvailMailBoxSize(O->User, 0, O->Email, Domain, false)) {
          O->LastError = 8;
          DeleteAttachmentsObject(Group, G, ID, StoredName(AttName), {});
          Keep = false;
        }
      }
      if (Keep) {
        std::string F = Path;
        if (!CheckAttachmentAntivirus(O, F, true)) {
          DeleteAttachmentsObject(Group, G, ID, StoredName(AttName), {});
          Keep = false;
        }
      }
      return Keep ? "1" : "0";
    }
    return Path;
  } catch (...) {
    return Result;
  }
}

// ============================================================================
// Photos
// ============================================================================

bool OptimizePhotoAtt(TAttachment& Att, std::string& Value, std::string_view FileName) {
  // Turns a photo into a JPEG that fits the photo box. Type goes in as the recorded mimetype and
  // comes back as the new one, which is written to Params so that the entry matches the data. If
  // the conversion fails, file and type are left as they are and just Size is refreshed.
  std::string Type = ParamValue(Att.Params, "mimetype");
  const bool Result = ImageTools::OptimizeImageDataToJPEGData(
      Value, Type, kPhotoBoxWidth, kPhotoBoxHeight, CommandUnit::GetMailserverTempFileName(".tmp", false));
  if (Result) Att.Params = Cut(SetParamValue(Att.Params, "mimetype", Type), kMaxAttParams);
  Att.Size = static_cast<int32_t>(Value.size());
  if (Result) SystemUnit::SaveStringToFile(Value, FileName, false, false, true);
  return Result;
}

// ============================================================================
// File journal
// ============================================================================

TFileJournal::TFileJournal(TGWSessionObject& S) : Session(&S) {
  std::lock_guard<std::mutex> L(JournalLock);
  // Finds or creates the session's journal. The key is the session, so a nested TFileJournal joins
  // the journal already open rather than starting its own.
  TJournal& J = Journals()[SessionKey(S.SessionID)];
  Outermost = J.Depth == 0;
  ++J.Depth;
}

// Without a Commit the outermost journal undoes the changes, for instance when an exception leaves
// the block. An inner one just steps out and leaves the decision to the outermost.
TFileJournal::~TFileJournal() {
  if (!Done) {
    if (Outermost)
      Rollback();
    else
      Commit();
  }
}

void TFileJournal::Commit() { Finish(false); }

void TFileJournal::Rollback() { Finish(true); }

void TFileJournal::Finish(bool Restore) {
  if (Done) return;
  Done = true;
  std::lock_guard<std::mutex> L(JournalLock);
  auto It = Journals().find(SessionKey(Session->SessionID));
  if (It == Journals().end()) return;
  // Just the last journal to finish restores files or drops the copies. A Rollback of an inner one
  // therefore restores nothing by itself.
  if (--It->second.Depth > 0) return;
  if (Restore) RestoreJournal(It->second);
  DropJournalBackups(It->second);
  Journals().erase(It);
}

}  // namespace GWAttachments
