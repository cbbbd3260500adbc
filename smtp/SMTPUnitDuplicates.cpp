/*
 * Keeps two case-blind sets of addresses for one message, those sent to and those archived, and
 * separately adds an archive folder to its owner's subscription file. Asking about an address also
 * records it, both in one step under the object's lock, so two threads asking about the same
 * address cannot both be told it is new. The export text is the form the constructor reads back.
 * The subscription function shares no state with the sets.
 */
#include "smtp/SMTPUnitDuplicates.h"

#include <cstring>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "db/DirectoryCacheUnit.h"
#include "messaging/IMAPShared.h"
#include "platform/rtl/SysUtils.h"

namespace SMTPUnit {

bool TDedupeObject::TKeySet::Add(std::string_view Email) {
  if (!Keys.insert(rtl::LowerCase(Email)).second) return false;
  Order.emplace_back(Email);
  return true;
}

void TDedupeObject::TKeySet::Load(std::string_view List) {
  StringUnit::TAnsiStringArray Items;
  StringUnit::CreateStringArray(List, ';', Items, true);
  for (const std::string& Item : Items)
    if (!Item.empty()) Add(Item);
}

TDedupeObject::TDedupeObject(std::string_view Data) {
  const std::size_t Archived = Data.find("archived=");
  // Both marks are required, otherwise the whole text is read as a plain list of sent addresses.
  if (Data.starts_with("sent=") && Archived != std::string_view::npos && Archived > 0) {
    EmailsSent.Load(MimeUnit::GetURIValueString("sent", Data, '&'));
    EmailsArchived.Load(MimeUnit::GetURIValueString("archived", Data, '&'));
  } else {
    EmailsSent.Load(Data);
  }
}

void TDedupeObject::Retain() {
  std::lock_guard<std::mutex> Lock(CS);
  ++RefCount;
}

void TDedupeObject::Release(TDedupeObject*& Ref) {
  if (!Ref) return;
  TDedupeObject* Obj = Ref;
  bool Free = false;
  {
    std::lock_guard<std::mutex> Lock(Obj->CS);
    Free = --Obj->RefCount < 1;
  }
  // The delete waits until the lock's scope has ended, because destroying a mutex that is still
  // held is undefined behaviour.
  if (Free) {
    Ref = nullptr;
    delete Obj;
  }
}

int32_t TDedupeObject::RefCountNow() {
  std::lock_guard<std::mutex> Lock(CS);
  return RefCount;
}

std::string TDedupeObject::_ProcessExport(bool Archived) {
  std::lock_guard<std::mutex> Lock(CS);
  const TKeySet& Set = Archived ? EmailsArchived : EmailsSent;
  std::string R;
  for (const std::string& E : Set.Order) {
    if (!R.empty()) R += ';';
    R += E;
  }
  return R;
}

std::string TDedupeObject::_Export() {
  // _ProcessExport takes the lock itself and std::mutex is not recursive, so holding CS around
  // these calls would deadlock.
  return "sent=" + MimeUnit::URLEncode(_ProcessExport(false)) + "&archived=" +
         MimeUnit::URLEncode(_ProcessExport(true));
}

bool TDedupeObject::AlreadyProcessed(std::string_view Email, bool Archived) {
  std::lock_guard<std::mutex> Lock(CS);
  return !(Archived ? EmailsArchived : EmailsSent).Add(Email);
}

bool TDedupeObject::AlreadySent(std::string_view Email) { return AlreadyProcessed(Email, false); }
bool TDedupeObject::AlreadyArchived(std::string_view Email) { return AlreadyProcessed(Email, true); }

void TDedupeObject::ClearSent() {
  std::lock_guard<std::mutex> Lock(CS);
  EmailsSent = TKeySet();
}

void AssureArchiveSubscription(std::string_view FMailboxPath, std::string_view OwnerEmail) {
  if (OwnerEmail.empty()) return;
  StructureUnit::TUserSetting User;
  std::memset(static_cast<void*>(&User), 0, sizeof User);
  if (!AccountUnit::GetLocalAccount(OwnerEmail, User, true)) return;

  // The folder below the owner's archive folder, as a client names it.
  const std::string OwnerRoot = CommandUnit::FullArchivePath + AccountUnit::GetAccountMailboxPath(OwnerEmail, true);
  std::string Rest;
  // With the owner's root "/arc/bob/", the path "/arc/bob/Sent/" leaves "Sent/", then "Sent", and
  // gives "Archive/Sent". A path not below the root leaves Rest empty, so the name is plain
  // "Archive".
  if (FMailboxPath.size() > OwnerRoot.size() && rtl::SameText(FMailboxPath.substr(0, OwnerRoot.size()), OwnerRoot))
    Rest = std::string(FMailboxPath.substr(OwnerRoot.size()));
  if (!Rest.empty() && (Rest.back() == '/' || Rest.back() == '\\')) Rest.pop_back();
  std::string Name = std::string(ArchiveIMAPNameUTF7) + (Rest.empty() ? "" : "/" + Rest);
  Name = IMAPShared::OutputMailboxParam(Name, '/', false);

  const std::string Box = User.Attribute == StructureUnit::aaUser ? AccountUnit::GetUserMailboxPath(User.MailBoxPath.View())
                                                                  : AccountUnit::GetAccountFullPath(User, OwnerEmail);
  const std::string File = Box + std::string(SubscribedFileName);
  // Read before the save, which may create the file; the directory cache is told about the earlier
  // state.
  bool Existed = FileUnit::FileExistsUTF8(File, false);
  const std::string Text = SystemUnit::LoadFileToString(File);
  StringUnit::TAnsiStringArray Lines;
  StringUnit::CreateStringArray(Text, '\n', Lines, false);
  bool Parent = false;
  for (std::string& L : Lines) {
    L = rtl::Trim(L);
    if (rtl::SameText(L, Name)) return;
    if (FileUnit::IsSubFolder(L, Name, '/')) Parent = true;
  }
  if (!Parent) return;
  std::string Add = Name + "\r\n";
  // A last line without a line end would otherwise run together with the new name.
  if (!Text.empty() && Text.back() != '\n') Add = "\r\n" + Add;
  if (SystemUnit::SaveStringToFile(Add, File, false, true))
    DirectoryCacheUnit::GlobalDirectoryCache().AddFile(File, static_cast<int64_t>(Name.size() + 2), Existed);
}

}  // namespace SMTPUnit
