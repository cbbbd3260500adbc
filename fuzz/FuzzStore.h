#pragma once
// A groupware store for the fuzz targets that need one: a fresh SQLite file
// in a temporary folder, one owner with its primary group and folder
// sessions on its "Contacts" and "Calendar" folders. Made once per process;
// removed at exit.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWHelperUnit.h"

namespace fuzzstore {

struct TStore {
  std::filesystem::path Root;
  GWHelperUnit::TGWSessionObject* Session = nullptr;
  std::string OwnerID, GroupID, FolderSession;
  std::string EventsSession;  ///< the "Calendar" folder's
};

/// The store of this process, made on first use; aborts when it cannot be made.
inline TStore& Store() {
  static TStore* S = [] {
    auto* T = new TStore;
    // In memory where the system has a memory file system: every input
    // commits, and a disk would make each commit wait for a sync.
    std::string Tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/fuzz_store_XXXXXX"
                                                                  : "/tmp/fuzz_store_XXXXXX";
    if (!mkdtemp(Tmpl.data())) std::abort();
    T->Root = Tmpl;
    std::filesystem::create_directories(T->Root / "attachments");
    using StructureUnit::MailServer;
    MailServer.GroupwareState = 0;
    MailServer.GroupwareEnforceUTF8Versit = 1;
    MailServer.MaxvCardPhotoSize = 131072;
    MailServer.CalendarAttachmentsMailboxPath = 0;
    MailServer.GroupwareKeepDeletedItems = 0;
    MailServer.NotificationMessages = 0;
    CalendarCore::FullCalendarAttachmentsPath = (T->Root / "attachments").string() + "/";
    CommandUnit::ProcessCriticalSections(true);
    MailServer.CalendarConnectionString.Assign((T->Root / "groupware.db").string() + ";;;;;3");
    MailServer.CalendarCacheCount = 4;
    CalendarDB::DBDoneConnection();
    CalendarDB::CalendarDBType = DBTypes::dbtSQLite;
    CalendarDB::CalendarDBDetails = DBTypes::ProcessDBDetails(DBTypes::dbtSQLite);
    CalendarCore::InitGroupwareSQL(DBTypes::dbtSQLite);
    GWHelperUnit::InitGWHelperSQL(DBTypes::dbtSQLite);
    if (!CalendarCore::CreateGroupwareTables()) std::abort();
    T->Session = GWHelperUnit::CreateGWSessionObject(false);
    if (!T->Session) std::abort();
    const std::string Email = "jane@example.com";
    if (!GWHelperUnit::AccountOwnerIDCreate(Email, T->Session, T->OwnerID, 0)) std::abort();
    T->GroupID = GWHelperUnit::GetPrimaryGroup(Email, T->OwnerID);
    if (T->GroupID.empty()) std::abort();
    GWHelperUnit::TOwnerParams P;
    GWHelperUnit::SetSessionInfo(*T->Session, T->OwnerID, Email, StructureUnit::TUserSetting{}, P);
    CalendarCore::TGroupRights R;
    CalendarCore::ParseRights(R, 0x800001FFu, true);
    GWHelperUnit::AddBlankGroup(*T->Session, T->GroupID, T->OwnerID, R);
    T->Session->GroupSessions.back().GroupType = GWHelperUnit::gtPrimary;
    // A folder of the owner's group and a folder session on it.
    auto AddFolder = [&](const std::string& Name, const std::string& Type) {
      GWHelperUnit::AddBlankGroup(*T->Session, T->GroupID, T->OwnerID, R);
      GWHelperUnit::TGroupSession& F = T->Session->GroupSessions.back();
      F.GroupType = GWHelperUnit::gtFolder;
      F.GroupFolder = Name;
      F.FolderType = Type;
      CalendarDB::DBDoQuery("INSERT INTO Folders (FDRGRP_ID, FDR_ID, FDR_PARENT, FdrType, Fdr_Default) VALUES ('" +
                            T->GroupID + "', '" + Name + "', '', '" + Type + "', 1)");
      return F.GroupSessionID;
    };
    T->FolderSession = AddFolder("Contacts", "C");
    T->EventsSession = AddFolder("Calendar", "E");
    std::atexit([] {
      TStore& St = Store();
      GWHelperUnit::DoneSessionObjects();
      CalendarDB::DBDoneConnection();
      std::error_code EC;
      std::filesystem::remove_all(St.Root, EC);
    });
    return T;
  }();
  return *S;
}

/// Empties Tables and the store's attachment folder (back to empty folders
/// for the next input).
inline void Empty(TStore& St, std::initializer_list<const char*> Tables) {
  for (const char* Table : Tables) CalendarDB::DBDoQuery(std::string("DELETE FROM ") + Table);
  std::error_code EC;
  for (const auto& E : std::filesystem::directory_iterator(St.Root / "attachments", EC))
    std::filesystem::remove_all(E.path(), EC);
}

/// Back to an empty contacts folder: the tables its contacts fill emptied.
inline void EmptyContacts(TStore& St) {
  Empty(St, {"ContactLocation", "ContactItem", "TagLinks", "Tags", "ItemAttributeData", "ItemAttributes"});
}

/// Back to an empty events folder: the tables its events, tasks and notes
/// fill emptied.
inline void EmptyEvents(TStore& St) {
  Empty(St, {"Event", "EventContact", "EventRecurrence", "EventException", "EventReminder", "TagLinks", "Tags",
             "ItemAttributeData", "ItemAttributes"});
}

}  // namespace fuzzstore
