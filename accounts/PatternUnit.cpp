/*
 * Answers whether an address, text or IP address falls under a named group or a pattern file, and
 * replaces group names by their members. Both jobs get a parsed, reference-counted file from
 * GetPatternItem, which keeps it in a process-wide map and reads it again when its stamp changes,
 * and then walk its lines recursively. A TVisited record goes along to stop loops, repeats and
 * excessive depth; membership tests also publish it per thread, so a test re-entered through
 * CommandUnit::FindIP joins the running walk. Each user of an item calls Release and deletes the
 * item when that returns true.
 */
#include "accounts/PatternUnit.h"

#include <cstdio>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_set>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/SocketsUnit.h"
#include "platform/rtl/SysUtils.h"

namespace PatternUnit {

namespace {

const char GroupsFileName[] = "groups.dat";

/// A line trimmed and stripped of its comments.
std::string CleanLine(std::string_view Line) {
  const std::string T = rtl::Trim(Line);
  if (T.empty()) return T;
  return rtl::Trim(StringUnit::CommentString(T, 0));
}

std::string Lower(std::string_view S) { return rtl::LowerCase(S); }

/// Reads up to `PatternFileReadMax` bytes; false when the file can not be
/// opened or read.
bool ReadWhole(const std::string& FileName, std::string& Text) {
  Text.clear();
  std::FILE* F = std::fopen(FileName.c_str(), "rb");
  if (!F) return false;
  char Buf[16384];
  size_t N;
  while (Text.size() < PatternFileReadMax && (N = std::fread(Buf, 1, sizeof Buf, F)) > 0) Text.append(Buf, N);
  // The error flag has to be read before fclose, after which F is no longer valid. A loop ended by
  // a read error thus gives false even though Text holds the part read so far.
  const bool Ok = !std::ferror(F);
  std::fclose(F);
  // The limit of 16 MiB is exactly 1024 buffers of 16 KiB, so full reads end right on it; the cut
  // keeps the limit exact should either size change.
  if (Text.size() > PatternFileReadMax) Text.resize(PatternFileReadMax);
  return Ok;
}

// The defaults stand for "could not be determined", so a missing file has a stamp of its own and
// its appearance counts as a change.
struct TFileStamp {
  int32_t Age = -1;
  int64_t Size = -1;
  int64_t TimeNs = 0;
};

// Each of the three values is obtained separately and keeps its default on failure. The error_code
// overloads keep a missing file from raising an exception.
TFileStamp StampOf(const std::string& FileName) {
  TFileStamp S;
  S.Age = FileUnit::FileAgeUTF8(FileName, false);
  std::error_code EC;
  const auto Size = std::filesystem::file_size(FileName, EC);
  if (!EC) S.Size = static_cast<int64_t>(Size);
  const auto T = std::filesystem::last_write_time(FileName, EC);
  if (!EC) S.TimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(T.time_since_epoch()).count();
  return S;
}

/// The cache of parsed files; lives with the process.
std::mutex ListLock;
// Guarded by ListLock. Each entry owns one reference to its item, so an item in the map has a
// count of at least 1.
std::unordered_map<std::string, TPatternItem*>* PatternList = nullptr;

// Gives back the cache's own reference. An item still used by a walk survives this and is deleted
// by that walk's own Release.
void DropListReference(TPatternItem* Item) {
  if (Item->Release()) delete Item;
}

/// The state of one top-level walk: the keys of the groups and files
/// walked already (each is walked once, so a group repeated many times over
/// ends quickly) and of those being walked now (met again, they form a
/// loop), and the nesting depth reached.
struct TVisited {
  std::set<std::string> Done, OnPath;
  int Depth = 0;
  bool Logged = false;
};

/// The membership walk running on this thread: a member that is an IP-list
/// line may name groups again (`CommandUnit::FindIP` tests them through
/// `IsInPattern`), and such a nested test continues this walk, so that a
/// loop through address lines is seen as one too.
thread_local TVisited* ActiveWalk = nullptr;

/// Logs (once per top-level walk) that a reference was not followed.
void LogUnfollowed(TVisited& Visited, const std::string& What) {
  if (Visited.Logged) return;
  Visited.Logged = true;
  CommandUnit::MaintenanceErrorLog("Pattern groups: " + What + ", treated as no match");
}

// Text after the closing brace is allowed, so "{list.txt} note" is a reference too.
bool IsFileReference(std::string_view Line) {
  return !Line.empty() && Line.front() == '{' && Line.find('}') != std::string_view::npos;
}

// Requires a line accepted by IsFileReference: the opening brace at position 0 puts Close at 1 or
// more, so Close - 1 can not wrap around.
std::string FileReferenceName(std::string_view Line) {
  const size_t Close = Line.find('}');
  return CommandUnit::GetFilePath(rtl::Trim(Line.substr(1, Close - 1)));
}

// Declared ahead because TestMember and the walk call each other.
bool IsInPatternWalk(std::string_view FItem, std::string_view FGroupIn, std::string_view FIP, bool PatternFile,
                     bool StringFile, bool CaseSensitive, bool WholeWord, TPatternItem** pPatternItem,
                     TVisited& Visited, int Depth);

// Tests one member line; the order of the checks decides how a line is read. With StringFile every
// line is plain text, so brackets and braces have no special meaning there. IP forms come before
// group references, because an IP-list line may itself contain bracketed names.
bool TestMember(const std::string& Line, const std::string& FGroup, std::string_view FItem, std::string_view FIP,
                bool StringFile, bool CaseSensitive, bool WholeWord, TVisited& Visited, int Depth) {
  if (StringFile) return StringUnit::StrIPos(Line, FItem, 0, 0, WholeWord, !CaseSensitive) > 0;
  if (SocketsUnit::IsIP(Line)) {
    // FIP takes precedence; FItem is tried as an address only when no FIP was given.
    const std::string_view Address = FIP.empty() ? FItem : FIP;
    return SocketsUnit::IsIP(Address) && CommandUnit::FindIP(Address, Line, false);
  }
  if (IsPattern(Line)) {
    // A group listing itself is skipped quietly here, without the log entry that a longer loop
    // causes. In a pattern file FGroup is empty, so this never applies.
    if (Lower(Line) == FGroup) return false;
    return IsInPatternWalk(FItem, Line, FIP, false, false, false, false, nullptr, Visited, Depth + 1);
  }
  if (IsFileReference(Line)) {
    const std::string File = FileReferenceName(Line);
    if (File.empty() || !FileUnit::FileExistsUTF8(File, false)) return false;
    return IsInPatternWalk(FItem, File, FIP, true, false, false, false, nullptr, Visited, Depth + 1);
  }
  std::string_view Text = FItem;
  if (Line.find('@') == std::string::npos) {
    const size_t At = FItem.find('@');
    if (At != std::string_view::npos) Text = FItem.substr(At + 1);
  }
  return StringUnit::MatchStrings(Text, Line, true);
}

// Scans the file once from top to bottom and stops at the first member that matches. FGroupIn is a
// file name with PatternFile, otherwise a header to look for in groups.dat. Depth starts at 0, so
// levels 0 to 32 are walked and level 33 is refused.
bool IsInPatternWalk(std::string_view FItem, std::string_view FGroupIn, std::string_view FIP, bool PatternFile,
                     bool StringFile, bool CaseSensitive, bool WholeWord, TPatternItem** pPatternItem,
                     TVisited& Visited, int Depth) {
  if (pPatternItem) *pPatternItem = nullptr;
  if (FGroupIn.empty() || (FItem.empty() && FIP.empty())) return false;
  if (Depth > PatternNestingMax) {
    LogUnfollowed(Visited, "references nested deeper than " + std::to_string(PatternNestingMax) + " at " +
                               std::string(FGroupIn.substr(0, 255)));
    return false;
  }
  std::string FileName, FGroup;
  if (PatternFile) {
    FileName = std::string(FGroupIn);
  } else {
    FileName = CommandUnit::ConfigPath + GroupsFileName;
    FGroup = Lower(FGroupIn);
  }
  // A group or file walked before in this call adds nothing new.
  const std::string Key = std::string(PatternFile ? "f" : "g") + (StringFile ? "s" : "-") +
                          (CaseSensitive ? "c" : "-") + (WholeWord ? "w:" : "-:") + (PatternFile ? FileName : FGroup) +
                          '\n' + std::string(FItem) + '\n' + std::string(FIP);
  // This check must precede the one on Done: a key on the path is in Done as well, so the other
  // order would end loops without logging them. The key includes the flags, item and IP, as the
  // same group may give another answer for other input; a plain test of "[a]" starts with
  // "g---:[a]".
  if (Visited.OnPath.count(Key)) {
    LogUnfollowed(Visited, "a loop of references through " + std::string(FGroupIn.substr(0, 255)));
    return false;
  }
  if (!Visited.Done.insert(Key).second) return false;
  Visited.OnPath.insert(Key);
  // A test re-entered through FindIP takes its depth from Visited.Depth, so the field must hold
  // this level during the scan and the outer level again afterwards.
  const int OuterDepth = Visited.Depth;
  Visited.Depth = Depth;
  TPatternItem* Item = GetPatternItem(FileName);
  if (pPatternItem) *pPatternItem = Item;
  bool Result = false;
  if (Item) {
    // A pattern file has no headers, so its lines count as members from the start, and empty lines
    // do not end that.
    bool NewGroup = true, InGroup = PatternFile;
    for (const std::string& Line : Item->List) {
      if (Line.empty()) {
        if (!PatternFile) {
          NewGroup = true;
          InGroup = false;
        }
        continue;
      }
      if (!PatternFile) {
        // Only the first line of a block can be a header; the same name further down is a member.
        // The scan goes on after a block ends, so several blocks with the same header all count.
        if (NewGroup && Lower(Line) == FGroup) {
          NewGroup = false;
          InGroup = true;
          continue;
        }
        NewGroup = false;
      }
      if (!InGroup) continue;
      if (TestMember(Line, FGroup, FItem, FIP, StringFile, CaseSensitive, WholeWord, Visited, Depth)) {
        Result = true;
        break;
      }
    }
    // The reference taken by GetPatternItem ends here, so the pointer stored in pPatternItem is
    // not kept alive for the caller.
    if (Item->Release()) delete Item;
  }
  Visited.Depth = OuterDepth;
  Visited.OnPath.erase(Key);
  return Result;
}

// FGroup must already be lower-case, as it is compared with lower-cased lines and used as the key.
// Members are collected in Own, and a nested group writes its members into the Own of its parent,
// which keeps file order. A group reached twice within one expansion contributes its members only
// the first time.
void ExpandPatternWalk(const std::string& FGroup, char Delim, std::string& Result, TVisited& Visited, int Depth) {
  if (Depth > PatternNestingMax) {
    LogUnfollowed(Visited, "references nested deeper than " + std::to_string(PatternNestingMax) + " at " +
                               FGroup.substr(0, 255));
    return;
  }
  if (Visited.OnPath.count(FGroup)) {
    LogUnfollowed(Visited, "a loop of references through " + FGroup.substr(0, 255));
    return;
  }
  if (!Visited.Done.insert(FGroup).second) return;
  Visited.OnPath.insert(FGroup);
  TPatternItem* Item = GetPatternItem(CommandUnit::ConfigPath + GroupsFileName);
  if (!Item) return;
  std::string Own;
  bool NewGroup = true, InGroup = false;
  for (const std::string& Line : Item->List) {
    if (Line.empty()) {
      NewGroup = true;
      InGroup = false;
      continue;
    }
    if (NewGroup && Lower(Line) == FGroup) {
      InGroup = true;
      NewGroup = false;
      continue;
    }
    NewGroup = false;
    if (InGroup) {
      if (IsPattern(Line)) {
        const std::string Nested = Lower(Line);
        if (Nested != FGroup) ExpandPatternWalk(Nested, Delim, Own, Visited, Depth + 1);
      } else {
        // Only group references are replaced; masks, IP forms and "{file}" references are copied
        // as they stand.
        Own += Line;
        Own += Delim;
      }
    }
    // Once members were found, the first line of a differently named block ends the scan. A block
    // with the same header directly after it is still added, because the header check above
    // continues the loop first.
    if (!Own.empty() && !InGroup) break;
  }
  if (Item->Release()) delete Item;
  Visited.OnPath.erase(FGroup);
  Result += Own;
}

}  // namespace

void TPatternItem::Retain() {
  std::lock_guard<std::mutex> G(CS);
  ++RefCount;
}

// The count is changed and tested under one lock, so just one caller sees it reach zero and
// deletes the item.
bool TPatternItem::Release() {
  std::lock_guard<std::mutex> G(CS);
  --RefCount;
  return RefCount < 1;
}

void TPatternItem::Preproc() {
  if (List.empty()) return;
  std::lock_guard<std::mutex> G(CS);
  Hash.clear();
  ReverseHash.clear();
  bool NewGroup = true;
  std::string Header;
  for (const std::string& Raw : List) {
    const std::string T = rtl::Trim(Raw);
    if (T.empty()) {
      NewGroup = true;
      continue;
    }
    const std::string S = Lower(rtl::Trim(StringUnit::CommentString(T, 0)));
    if (S.empty()) continue;
    if (NewGroup) {
      NewGroup = false;
      Header = S;
      // Creates the entry at once, so a group without members is still present in Hash. Blocks
      // with the same header share one entry.
      Hash[Header];
    } else {
      Hash[Header].push_back(S);
      ReverseHash[S].push_back(Header);
    }
  }
}

void TPatternItem::GetItemGroups(std::string_view S, std::vector<std::string>& Groups) {
  std::lock_guard<std::mutex> G(CS);
  std::unordered_set<std::string> Seen(Groups.begin(), Groups.end());
  std::vector<std::string> Pending{Lower(S)};
  while (!Pending.empty()) {
    const std::string Member = std::move(Pending.back());
    Pending.pop_back();
    const auto It = ReverseHash.find(Member);
    if (It == ReverseHash.end()) continue;
    for (const std::string& Group : It->second) {
      if (!Seen.insert(Group).second) continue;
      Groups.push_back(Group);
      Pending.push_back(Group);
    }
  }
}

bool IsAnyPattern(std::string_view Str) { return Str.find('[') != std::string_view::npos; }

bool IsPattern(std::string_view FItem) {
  if (FItem.size() < 2 || FItem.front() != '[' || FItem.back() != ']') return false;
  const char C = FItem[1];
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
}

TPatternItem* GetPatternItem(std::string_view FileNameIn) {
  try {
    const std::string FileName(FileNameIn);
    // ClearPatternList takes these two locks in the same order; keep it so, or two threads could
    // block each other.
    CommandUnit::TThreadLockGuard Guard(CommandUnit::tlFile, "PatternUnit_297");
    std::lock_guard<std::mutex> G(ListLock);
    if (!PatternList) PatternList = new std::unordered_map<std::string, TPatternItem*>();
    // The stamp is taken before the file is read. If the file changes in between, the older stamp
    // no longer matches at the next call and the file is read again.
    const TFileStamp Stamp = StampOf(FileName);
    TPatternItem* Item = nullptr;
    const auto It = PatternList->find(FileName);
    if (It != PatternList->end()) {
      Item = It->second;
      if (Item->TimeStamp != Stamp.Age || Item->FileSize != Stamp.Size || Item->FileTimeNs != Stamp.TimeNs) {
        PatternList->erase(It);
        DropListReference(Item);
        Item = nullptr;
      }
    }
    if (!Item) {
      auto Fresh = std::make_unique<TPatternItem>();
      Fresh->TimeStamp = Stamp.Age;
      Fresh->FileSize = Stamp.Size;
      Fresh->FileTimeNs = Stamp.TimeNs;
      std::string Text;
      // Only regular files are read: a device or pipe named by a file
      // reference could hand out data without end or never answer.
      std::error_code EC;
      if (Stamp.Age != -1 && std::filesystem::is_regular_file(FileName, EC) && ReadWhole(FileName, Text)) {
        size_t Start = 0;
        // The test is <= so that the text after the last line feed is stored too: "a\nb" gives "a"
        // and "b", while "a\nb\n" gives an extra empty line, removed below.
        while (Start <= Text.size()) {
          size_t End = Text.find('\n', Start);
          if (End == std::string::npos) End = Text.size();
          Fresh->List.emplace_back(Text, Start, End - Start);
          Start = End + 1;
        }
        // A final line feed ends the last line; it does not start another.
        if (!Text.empty() && Text.back() == '\n') Fresh->List.pop_back();
      }
      // Preproc must see the raw lines. Cleaning turns a comment-only line into an empty one,
      // which Preproc would then take for the end of a block.
      Fresh->Preproc();
      for (std::string& Line : Fresh->List) Line = CleanLine(Line);
      Item = Fresh.release();
      PatternList->emplace(FileName, Item);
    }
    // The item's initial reference belongs to the map and this one to the caller. It is taken
    // while ListLock is held, so the cache can not drop the item first.
    Item->Retain();
    return Item;
  } catch (...) {
    return nullptr;
  }
}

std::string ExpandPattern(std::string_view FGroup, char Delim) {
  std::string Result;
  TVisited Visited;
  ExpandPatternWalk(Lower(FGroup), Delim, Result, Visited, 0);
  return Result;
}

// With Delim ',' and "[g]" holding x and y, "a,[g],b" becomes "a,x,y,b,", and the last delimiter
// is then removed. A group without members leaves nothing behind, and text after the ";" of a
// group item is dropped. Each item is expanded on its own, so a group named twice appears twice.
std::string ExpandPatternList(std::string_view Str, char Delim) {
  if (Str.find('[') == std::string_view::npos) return std::string(Str);
  std::string Result;
  size_t Start = 0;
  while (Start <= Str.size()) {
    size_t End = Str.find(Delim, Start);
    if (End == std::string_view::npos) End = Str.size();
    const std::string_view Item = Str.substr(Start, End - Start);
    const std::string Head = rtl::Trim(Item.substr(0, Item.find(';')));
    if (IsPattern(Head)) {
      Result += ExpandPattern(Head, Delim);
    } else {
      Result += Item;
      Result += Delim;
    }
    Start = End + 1;
  }
  if (!Result.empty() && Result.back() == Delim) Result.pop_back();
  return Result;
}

bool IsInPattern(std::string_view FItem, std::string_view FGroup, std::string_view FIP, bool PatternFile,
                 bool StringFile, bool CaseSensitive, bool WholeWord, TPatternItem** pPatternItem) {
  if (ActiveWalk)  // a test nested through an address line: the same walk, one level deeper
    return IsInPatternWalk(FItem, FGroup, FIP, PatternFile, StringFile, CaseSensitive, WholeWord, pPatternItem,
                           *ActiveWalk, ActiveWalk->Depth + 1);
  TVisited Visited;
  ActiveWalk = &Visited;
  // Declared after Visited and therefore destroyed before it, so ActiveWalk never points to a dead
  // record, even when the walk ends by an exception.
  struct TEnd {
    ~TEnd() { ActiveWalk = nullptr; }
  } End;
  return IsInPatternWalk(FItem, FGroup, FIP, PatternFile, StringFile, CaseSensitive, WholeWord, pPatternItem,
                         Visited, 0);
}

void ClearPatternList() {
  CommandUnit::TThreadLockGuard Guard(CommandUnit::tlFile, "PatternUnit_298");
  std::lock_guard<std::mutex> G(ListLock);
  if (!PatternList) return;
  // Only the cache's references are given back. The map itself stays allocated and is filled again
  // by the next GetPatternItem.
  for (auto& [Name, Item] : *PatternList) DropListReference(Item);
  PatternList->clear();
}

}  // namespace PatternUnit
