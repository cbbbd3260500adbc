/*
 * Converts the stored messages of a mailbox between ".tmp" and ".imap" files in two passes.
 * TConversion first converts files inside the folder they are in, walking subfolders when asked;
 * then MoveConverted shifts the results between the mailbox folder and "inbox/". The order
 * matters, because the move picks files by the new extension. In check mode the walk stops at the
 * first matching file and the second pass is skipped. Folder paths are joined to names directly,
 * so they must end in "/".
 */
#include "smtp/SMTPUnitConvert.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/CorePending.h"
#include "db/DirectoryCacheUnit.h"
#include "messaging/IMAPUnit.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/ThreadOS.h"
#include "smtp/SMTPUnitMailbox.h"

namespace SMTPUnit {

namespace {

void ErrorLog(std::string_view Text) {
  CommandUnit::DoLog(rtl::OSCurrentThreadId(), CommandUnit::ltError, "smtp.exe", Text, StructureUnit::ltDebug, 0);
}

struct TEntry {
  std::string Name;
  bool Folder = false;
};

/// The plain files and folders of Dir (ending in "/"); symbolic links and
/// "." / ".." are left out.
std::vector<TEntry> Entries(const std::string& Dir) {
  // The listing is complete before a caller acts on it, so files created, renamed or deleted
  // during the conversion do not disturb a running search.
  std::vector<TEntry> R;
  rtl::TSearchRec F;
  if (rtl::FindFirst(Dir + "*", rtl::faAnyFile | rtl::faDirectory, F) == 0) {
    do {
      if (F.Name == "." || F.Name == ".." || (F.Attr & rtl::faSymLink)) continue;
      R.push_back({F.Name, (F.Attr & rtl::faDirectory) != 0});
    } while (rtl::FindNext(F) == 0);
  }
  rtl::FindClose(F);
  return R;
}

bool HasExtension(const std::string& Name, std::string_view Ext) {
  // The strict ">" means that a file named just ".tmp" does not count; letter case is ignored.
  return Name.size() > Ext.size() && rtl::SameText(std::string_view(Name).substr(Name.size() - Ext.size()), Ext);
}

/// The base of a file name: up to its last "." (exclusive).
std::string BaseName(const std::string& Name) {
  const std::size_t Dot = Name.rfind('.');
  return Dot == std::string::npos ? Name : Name.substr(0, Dot);
}

/// The mailbox flags an IMAP name carries ("-" and 8 hexadecimal digits
/// before the extension), 0 when none.
uint32_t NameFlags(const std::string& Base) {
  // Ten is the shortest fit: one character, "-" and eight digits. "m-0000000a" has its "-" at
  // index 1 and gives 10.
  if (Base.size() < 10 || Base[Base.size() - 9] != '-') return 0;
  const std::string Hex = Base.substr(Base.size() - 8);
  for (const char c : Hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return 0;
  return static_cast<uint32_t>(std::strtoul(Hex.c_str(), nullptr, 16));
}

bool Exists(const std::string& Path) {
  // A folder of that name makes it taken just as a file does.
  return FileUnit::FileExistsUTF8(Path, false) || FileUnit::DirectoryExists(Path, false);
}

/// A name in Folder for a file of extension Ext that takes Wanted when it
/// is free, else a fresh one with the same flags; "" when none is free.
std::string FreeName(const std::string& Folder, const std::string& Wanted, std::string_view Ext, uint32_t Flags) {
  if (!Exists(Wanted)) return Wanted;
  const bool POP = rtl::SameText(Ext, ".tmp");
  for (int Try = 0; Try < MaxConvertNameTries; ++Try) {
    // Flags are passed on only for ".imap" names; a ".tmp" name is requested with 0.
    const std::string Name = IMAPUnit::IMAPGetFile(Folder, false, POP ? 0 : Flags, POP, true);
    if (!Exists(Name)) return Name;
  }
  return {};
}

// Holds the direction and options of one run. FFound is shared by the whole walk: ConvertItem sets
// it, and Done uses it to end a check early.
class TConversion {
 public:
  TConversion(bool OriginalIMAP, bool Check, bool Recursive)
      : FOriginalIMAP(OriginalIMAP), FCheck(Check), FRecursive(Recursive),
        FSourceExt(OriginalIMAP ? ".imap" : ".tmp"), FDestExt(OriginalIMAP ? ".tmp" : ".imap") {}

  bool Found() const { return FFound; }
  /// Found with Check: nothing more to look at.
  bool Done() const { return FFound && FCheck; }

  void ProcessDirectory(const std::string& FSource, int Depth) {
    // Source and destination are the same folder, so subfolders keep their messages; only the
    // later move changes folders.
    ConvertItem(FSource, FSource);
    if (!FRecursive || Done()) return;
    for (const TEntry& E : Entries(FSource)) {
      if (!E.Folder) continue;
      // The comparison is made in lower case, so "~Spam" is walked too.
      if ((E.Name[0] == '.' || E.Name[0] == '~') && rtl::LowerCase(E.Name) != "~spam") continue;
      // The starting folder has depth 0, so folders at level 32 are still converted, while those
      // below them are logged and skipped.
      if (Depth >= MaxConvertFolderDepth) {
        ErrorLog("MailboxConvertFolderMessages: folder too deep, left as it is: " + FSource + E.Name);
        continue;
      }
      ProcessDirectory(FSource + E.Name + "/", Depth + 1);
      if (Done()) return;
    }
  }

  /// Moves the converted files of From into To, keeping their names where
  /// they are free.
  void MoveConverted(const std::string& From, const std::string& To) {
    for (const TEntry& E : Entries(From)) {
      // Goes by extension alone, so files that already had the new format before the run are moved
      // as well.
      if (E.Folder || !HasExtension(E.Name, FDestExt)) continue;
      const std::string Source = From + E.Name;
      const std::string Target = FreeName(To, To + E.Name, FDestExt, NameFlags(BaseName(E.Name)));
      if (Target.empty() || !MoveFile(Source, Target))
        ErrorLog("MailboxConvertFolderMessages: could not move " + Source + ", left where it was");
    }
  }

 private:
  void ConvertItem(const std::string& Source, const std::string& Destination) {
    // Skipped in check mode, which must leave the mailbox unchanged.
    if (!FCheck) CommandUnit::CheckDirWithUpdate(Destination);
    for (const TEntry& E : Entries(Source)) {
      if (E.Folder || !HasExtension(E.Name, FSourceExt)) continue;
      // Set before the conversion is tried, so Found is also true when the file then fails to
      // convert.
      FFound = true;
      if (FCheck) return;
      const std::string File = Source + E.Name;
      const std::string Base = BaseName(E.Name);
      // The base keeps its flag suffix: "m-0000000a.imap" asks for "m-0000000a.tmp", and flags 10
      // are used if a fresh ".imap" name is needed.
      const std::string Target = FreeName(Destination, Destination + Base + FDestExt, FDestExt, NameFlags(Base));
      bool Ok = false;
      if (!Target.empty()) {
        if (FOriginalIMAP) {
          Ok = ConvertIMAPToPOP(File, Target);
          // The directory cache is told of the change as a move from the old name to the new one,
          // with the size of the new file.
          if (Ok) DirectoryCacheUnit::GlobalDirectoryCache().MoveFile(File, Target, FileSize(Target), false, 0);
        } else {
          // The target comes first here, unlike in ConvertIMAPToPOP. Its existence is checked as
          // well, because the source is deleted next and would be the only copy.
          Ok = ConvertPOPToIMAP(Target, File, true, 0) && FileUnit::FileExistsUTF8(Target, false);
          if (Ok) CommandUnit::DeleteFileWithUpdate(File, false, false);
        }
      }
      if (!Ok) ErrorLog("MailboxConvertFolderMessages: could not convert " + File + ", left where it was");
    }
  }

  static int64_t FileSize(const std::string& Path) {
    const int64_t S = FileUnit::GetFileSize(Path, false);
    // A negative size is passed to the cache as 0.
    return S < 0 ? 0 : S;
  }

  static bool MoveFile(const std::string& Source, const std::string& Target) {
    // The name was free when FreeName looked, but may have been taken since; a move without
    // replacing then fails and leaves both files alone.
    if (!FileUnit::MoveFileNoReplace(Source, Target, false)) return false;
    DirectoryCacheUnit::GlobalDirectoryCache().MoveFile(Source, Target, FileSize(Target), false, 0);
    // Both names are reported, the new one and the one that is gone, and only after the move has
    // succeeded.
    IMAPUnit::UpdateIMAPFile(Target, true);
    IMAPUnit::UpdateIMAPFile(Source, true);
    return true;
  }

  bool FOriginalIMAP, FCheck, FRecursive;
  std::string FSourceExt, FDestExt;
  bool FFound = false;
};

}  // namespace

bool MailboxConvertFolderMessages(std::string_view MailboxPath, bool OriginalIMAP, bool Check, bool Recursive) {
  // An empty setting would name the whole mail store.
  if (rtl::Trim(std::string(MailboxPath)).empty()) return false;
  const std::string Root = AccountUnit::GetUserMailboxPath(MailboxPath);
  const std::string Inbox = Root + "inbox/";
  TConversion Conversion(OriginalIMAP, Check, Recursive);
  // A recursive run from IMAP starts at the mailbox folder and reaches "inbox/" as one of its
  // subfolders; a plain one goes straight to it.
  Conversion.ProcessDirectory(OriginalIMAP && !Recursive ? Inbox : Root, 0);
  if (!Check) {
    if (OriginalIMAP) {
      // For example, "inbox/m.imap" became "inbox/m.tmp" in the first pass and now moves up to
      // "m.tmp".
      Conversion.MoveConverted(Inbox, Root);
    } else {
      // The inbox may not exist yet in a POP mailbox, so it is seen to before files are moved into
      // it.
      CommandUnit::CheckDirWithUpdate(Inbox);
      Conversion.MoveConverted(Root, Inbox);
    }
  }
  return Conversion.Found();
}

}  // namespace SMTPUnit
