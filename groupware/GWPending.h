#pragma once
// GWPending: minimal forms of the services of other modules that the
// groupware sessions, transactions, owner lookups, attribute values and
// versit options call and that have no code of their own yet.
//
// Each declaration carries the real module namespace, name and signature;
// its body is the least that keeps the callers' contracts (most answer
// "nothing there": no folders opened, no notifications sent, no directory
// mirror). When the owning module is written, its declaration replaces the
// one here and the body here is deleted. Nothing in this file is a feature
// of its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/GWHelperUnit.h"
#include "groupware/GWAPIUnit.h"

// ---- Folder store ----------------------------------------------------------------------

namespace GWFolders {
/// Creates the default folders of a new primary group (Flags bit 0: none of
/// the six standard folders; bit 1: "Calendar" and "Contacts"). Minimal
/// form: no folder is made.
void AddDefaultFolders(GWHelperUnit::TGWSessionObject* O, std::string_view GroupID, int32_t Flags);
/// The item table of a folder class: "ContactItem" for the contact classes
/// ("C", "L"), "Event" for every other class.
std::string GetItemTable(std::string_view FolderClass);
/// False for the contact classes ("C", "L"), true for every other class.
bool GetFolderTypeEvnBool(std::string_view FolderClass);
}  // namespace GWFolders

// ---- Rows to versit text -----------------------------------------------------------------

namespace GWVersitUnit {
/// The contact exported as vCard text. Minimal form: "" (no card).
std::string GWTovCard(std::string_view GroupSessionID, std::string_view ContactID, std::string_view Type_,
                      VersitUnit::TvCard* pObject);
}  // namespace GWVersitUnit

// ---- Notifications, LDAP mirror, reminders, deferred actions ------------------------------

namespace NotificationMessagesUnit {
/// Queues a change notice for the account's clients. Minimal form: nothing
/// is sent; true.
bool SendNotificationMessage(uint8_t ST, std::string_view Account, uint8_t NA, uint8_t NT,
                             std::string_view Params);
}  // namespace NotificationMessagesUnit

namespace GWHelperUnit {
/// Updates (or with DeleteOnly removes) an item's pending reminders.
/// Minimal form: the pending list is re-addressed or emptied for the item
/// (`CalendarCore::SetReminders`); no rescan of the event.
bool UpdateReminder(std::string_view GroupID, std::string_view ReminderEmail, std::string_view GroupOwner,
                    std::string_view ItemID, std::string_view FolderName, bool DeleteOnly);
/// Mirrors a contact change into the LDAP directory. Minimal form: no
/// directory is configured; true.
bool SyncLDAPContact(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ContactID, uint8_t Action);
/// Runs a session's deferred actions. Minimal form: none has an effect yet.
void ProcessDeferredActions(TGWSessionObject& Session, const std::vector<TDeferredAction>& Actions);
}  // namespace GWHelperUnit

// ---- Server core, meetings, user groups ---------------------------------------------------

namespace CommandUnit {
/// The base URL of the web interface for a configured URL text: empty stays
/// empty; with FormatURL a final "/" is ensured; otherwise the text up to
/// (not including) the first "/" after "://", without the scheme and "://"
/// with SkipProto.
std::string GetWebURL(std::string_view URL, bool FormatURL, bool SkipProto);
}  // namespace CommandUnit

namespace MeetingAPI {
struct TMeetingItem {
  /// ID keeps the part before its first "@", Domain the part after it
  /// (emptied when it is this server's meeting domain).
  static void SplitId(std::string& ID, std::string& Domain);
};
}  // namespace MeetingAPI

namespace UserGroupsUnit {
/// Whether the address belongs to the user group. Minimal form: no group
/// files are read yet, so nobody is a member.
bool IsGroupMember(std::string_view Address, std::string_view Group, bool Recursive, std::string* Rights);
}  // namespace UserGroupsUnit

// ---- Versit conversion -------------------------------------------------------------------

namespace VersitConvertUnit {
/// When Item starts with "<" (after a "<![CDATA[" marker, which is removed),
/// Tag := the name of its first element (prolog, comments and declarations
/// skipped; without Attrib the namespace prefix is dropped); else Tag := "".
void ParseXML(std::string& Item, std::string& Tag, bool Attrib);
}  // namespace VersitConvertUnit
