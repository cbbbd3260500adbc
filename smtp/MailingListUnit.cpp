/*
 * Parses member entries, rights and database list sources, and carries dead addresses from
 * delivery back to the member lists. AddListDeadAddress appends to a ".rem" file;
 * RemoveListDeadAddress later reads that file, takes the addresses out of the member file or the
 * database, and deletes it last. Both work under the same named lock. An early return before the
 * deletion keeps the recorded addresses for another run.
 */
#include "smtp/MailingListUnit.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/SmallFilesCacheUnit.h"
#include "core/StructureUnit.h"
#include "db/DBUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitForward.h"
#include "smtp/SMTPUnitRecord.h"

namespace MailingListUnit {

using StructureUnit::MailServer;

namespace {

/// Item I (0-based) of Text split at Sep; empty when there are fewer.
std::string_view ItemOf(std::string_view Text, char Sep, std::size_t I) {
  std::size_t P = 0;
  // Each pass skips one separator. Item 2 of "a;b" runs out of separators on the second pass and
  // comes back empty, the same as an item that is present but blank.
  for (std::size_t K = 0; K < I; ++K) {
    const std::size_t E = Text.find(Sep, P);
    if (E == std::string_view::npos) return {};
    P = E + 1;
  }
  const std::size_t E = Text.find(Sep, P);
  return Text.substr(P, E == std::string_view::npos ? std::string_view::npos : E - P);
}

std::string NormalisedAddress(std::string_view Item) {
  return rtl::LowerCase(rtl::Trim(MimeUnit::ValidateEmail(rtl::Trim(Item), true)));
}

/// Writes a member file anew: the new text goes beside it and is renamed
/// over it, so a failure leaves the old list whole.
bool WriteMemberFile(const std::string& FileName, const std::string& Text) {
  // Writes go through the same cache that ReadMemberFile reads from; writing past it could leave
  // later reads with the old text.
  if (SmallFilesCacheUnit::TSmallFilesCache* C = UserGroupsUnit::SmallFilesCache.load())
    return C->AddFile(FileName, Text, true);
  return SystemUnit::SaveStringToFile(Text, FileName, false, false, false, true);
}

std::string ReadMemberFile(const std::string& FileName, bool& Err) {
  Err = false;
  if (SmallFilesCacheUnit::TSmallFilesCache* C = UserGroupsUnit::SmallFilesCache.load()) {
    std::string Data;
    // A failed GetFile counts as an error even when it does not set the flag, so the caller does
    // not mistake it for an empty list.
    if (!C->GetFile(FileName, Data, false, &Err)) Err = true;
    return Data;
  }
  return SystemUnit::LoadFileToString(FileName, false, false, false, &Err);
}

}  // namespace

// ---- Member entries --------------------------------------------------------------------------

void GetListItem(std::string& Item, std::string& Rights, bool FValidate) {
  Rights = rtl::Trim(ItemOf(Item, ';', 1));
  std::string First = rtl::Trim(StructureUnit::GetMainAlias(Item));
  Item = FValidate ? rtl::Trim(MimeUnit::ValidateEmail(First, true)) : First;
}

uint32_t GetListRights(std::string_view Param, uint32_t Default) {
  // A stored 0 cannot mean "no rights": with Default 1 it reads as 1, and with Default 0 it reads
  // as 3.
  uint32_t R = static_cast<uint32_t>(Numbers::StrToNum(rtl::Trim(Param), true));
  if (R == 0) R = Default;
  if (R == 0) R = 3;
  return R;
}

bool ListRights(std::string_view Param, uint32_t Val, uint32_t Default) {
  // An empty Param with Default 0 gives mask 3, so asking for Val 4 yields 3 & 4 = 0 and false.
  return (GetListRights(Param, Default) & Val) != 0;
}

std::string GetListRightsString(uint32_t Val, uint32_t Default) {
  if (Default == 0) Default = 3;
  return Val == Default ? std::string() : std::to_string(Val);
}

void GetListFileDB(std::string& VListFile, std::string& Connection, std::string& Query) {
  // First and Second are views into this copy, so it must outlive them while VListFile is
  // reassigned at the end.
  const std::string Source = VListFile;
  const std::string_view First = ItemOf(Source, ';', 0);
  const std::string_view Second = ItemOf(Source, ';', 1);
  // a, b, c and then the query, which may hold "," itself
  std::string_view Rest = First;
  std::string Parts[3];
  // For "a,b,c,select x,y;d,e,f" the loop takes a, b and c and leaves "select x,y" as the query;
  // Connection becomes "a;b;c;d;e;f". Missing parts stay empty, so Connection still has six
  // fields. A ";" inside the query would end it there.
  for (auto& Part : Parts) {
    const std::size_t E = Rest.find(',');
    Part = rtl::Trim(Rest.substr(0, E));
    Rest = E == std::string_view::npos ? std::string_view() : Rest.substr(E + 1);
  }
  Query = rtl::Trim(Rest);
  Connection = Parts[0] + ";" + Parts[1] + ";" + Parts[2];
  for (std::size_t I = 0; I < 3; ++I) Connection += ";" + rtl::Trim(ItemOf(Second, ',', I));
  VListFile = std::string(First);
}

std::string GetListMailboxPath(std::string_view DomainStr, std::string_view Alias) {
  std::string Root = CommandUnit::GetServerRootPath(MailServer.MailPath.Str());
  if (!Root.empty() && Root.back() != '/') Root += '/';
  return Root + std::string(DomainStr) + "/" + rtl::Trim(StructureUnit::GetMainAlias(Alias)) + "/";
}

std::string GetODBCRemoveListFile(std::string_view DomainStr, std::string_view Alias) {
  return GetListMailboxPath(DomainStr, Alias) + "deadaddresses";
}

// ---- Dead addresses --------------------------------------------------------------------------

bool AddListDeadAddress(SMTPUnit::TSMTPConnection& SMTPConnection, std::string& Recipient) {
  const std::string Base(SMTPConnection.RemoveAddressFile.View());
  if (Base.empty()) return false;
  // Shared with RemoveListDeadAddress: without it, an address appended between that method's read
  // and its deletion of the file would be lost.
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlListServer, "MailingListUnit_238");
  try {
    std::string Text;
    for (const std::string& Item : SMTPUnit::SplitItems(Recipient.empty() ? SMTPConnection.Recipient : Recipient)) {
      const std::string Address = rtl::Trim(MimeUnit::ValidateEmail(Item, true));
      // A line break inside an address would be read back as two entries, so such an address is
      // skipped.
      if (Address.empty() || Address.find_first_of("\r\n") != std::string::npos) continue;
      Text += Address + "\r\n";
    }
    if (Text.empty()) return false;
    // SaveStringToFile creates the missing folders and the file itself.
    return SystemUnit::SaveStringToFile(Text, Base + ".rem", false, true);
  } catch (const std::exception&) {
    return false;
  }
}

void RemoveListDeadAddress(std::string_view ListFile, bool ODBC, std::string_view DBSource) {
  const std::string RemFile = std::string(ListFile) + ".rem";
  // Checked before locking, so lists with nothing recorded do not wait for the lock. A file
  // created just after this is handled by a later call.
  if (!FileUnit::FileExistsUTF8(RemFile, false)) return;
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlListServer, "MailingListUnit_317");
  try {
    bool Err = false;
    const std::string Dead = rtl::LowerCase(SystemUnit::LoadFileToString(RemFile, false, false, false, &Err));
    if (Err) return;  // kept for the next run
    std::vector<std::string> Lines;
    {
      std::size_t P = 0;
      while (P < Dead.size()) {
        // Splitting is at LF only; the CR stays on the piece and is left to the trimming in
        // NormalisedAddress.
        std::size_t E = Dead.find('\n', P);
        if (E == std::string::npos) E = Dead.size();
        const std::string A = NormalisedAddress(std::string_view(Dead).substr(P, E - P));
        if (!A.empty()) Lines.push_back(A);
        P = E + 1;
      }
    }
    if (!ODBC) {
      const std::string File(ListFile);
      std::unordered_set<std::string> DeadSet(Lines.begin(), Lines.end());
      if (!DeadSet.empty()) {
        const std::string Old = ReadMemberFile(File, Err);
        // An unreadable list must not be treated as an empty one. A missing list has no members to
        // remove, so the run goes on and clears the ".rem" file.
        if (Err && FileUnit::FileExistsUTF8(File, false)) return;  // kept for the next run
        std::string New;
        std::size_t P = 0;
        while (P < Old.size()) {
          std::size_t E = Old.find('\n', P);
          // Next includes the line ending, so kept lines are copied back byte for byte; only the
          // copy in Item is stripped for the comparison.
          const std::size_t Next = E == std::string::npos ? Old.size() : E + 1;
          const std::string Line = Old.substr(P, Next - P);
          std::string Item = Line, Rights;
          while (!Item.empty() && (Item.back() == '\n' || Item.back() == '\r')) Item.pop_back();
          GetListItem(Item, Rights, true);
          if (DeadSet.count(rtl::LowerCase(Item)) == 0) New += Line;
          P = Next;
        }
        if (New != Old && !WriteMemberFile(File, New)) return;  // kept for the next run
      }
    } else if (!Lines.empty()) {
      // Without a working database or its removal function, the addresses stay recorded.
      if (!DBUnit::InitDBUnit() || !CommandUnit::DBInit(false) || !DBUnit::DBRemoveEmailList) return;
      // GetListFileDB overwrites its first argument, so it gets a copy of DBSource.
      std::string Source(DBSource), Connection, Query;
      GetListFileDB(Source, Connection, Query);
      // Taken after the list lock and held across the whole batch of removals.
      CommandUnit::TDBLockGuard DBLock;
      for (const std::string& A : Lines) DBUnit::DBRemoveEmailList(Connection, Query, A);
    }
    // Deleting comes last: if the run breaks off earlier, the next one repeats the removal, and
    // for a member file already rewritten that changes nothing.
    FileUnit::DeleteFileUTF8(RemFile, false);
  } catch (const std::exception&) {
    // the dead addresses stay recorded for the next run
  }
}

}  // namespace MailingListUnit
