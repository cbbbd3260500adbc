// Groupware counterparts of group and resource accounts.
#include "accounts/AccountUnitGroupware.h"

#include <string>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/UserGroupsUnit.h"
#include "core/PipeUnit.h"
#include "groupware/CalendarCore.h"  // the result-table readers and rights values of the groupware
#include "platform/rtl/SysUtils.h"

namespace AccountUnit {

namespace {

// Sends one groupware function and returns its answer. R starts empty, and callers read an empty
// answer as failure for logins, opened sessions and AddGroup.
std::string Call(std::string_view Name, std::string_view P1 = {}, std::string_view P2 = {}, std::string_view P3 = {}) {
  std::string R;
  PipeUnit::PipeCalendarData(R, Name, P1, P2, P3, {}, {}, 0, nullptr);
  return R;
}

/// The first ";"-item of S, trimmed.
std::string MainItem(std::string_view S) {
  const size_t P = S.find(';');
  return rtl::Trim(S.substr(0, P));
}

/// Adds the member reference Ref with the rights of Level unless a row of
/// the group's user list already names it.
void EnsureGroupUser(const std::string& GroupSession, const std::string& Ref, uint32_t Level) {
  // Reading the list first keeps a repeated save from adding the same member twice. The comparison
  // ignores case, and an unreadable table counts as not holding Ref.
  std::string Table = Call("GetGroupUsers", GroupSession);
  CalendarCore::TResultFields Fields;
  bool Found = false;
  if (CalendarCore::GetResultFieldsResultLines(Table, Fields, false))
    for (const std::string& Line : CalendarCore::ResultValueLines(Table))
      if (rtl::SameText(rtl::Trim(CalendarCore::GetFieldResult(Line, "UsrEmail", Fields)), Ref)) {
        Found = true;
        break;
      }
  if (Found) return;
  const int32_t Rights = static_cast<int32_t>(CalendarCore::RightsValue(Level));
  Call("AddGroupUser", GroupSession,
       "UsrEmail=" + MimeUnit::URLEncode(Ref) + "&" + "UsrFriend=" + std::to_string(Rights) + "&");
}

}  // namespace

bool UpdateGroupGroupware(std::string_view DomainStr, const StructureUnit::TUserSetting& User, bool Delete,
                          bool Disable, bool New) {
  using StructureUnit::MailServer;
  const bool Resource = User.Attribute == StructureUnit::aaResource;
  if (!Resource && User.Attribute != StructureUnit::aaGroup) return true;
  // Past this test Disable can be true only for a group without flag 1. Such a group still has to
  // reach the code below, to have its "GrpGlobal" set to 0 and its IMAP folder removed.
  if (Resource || (User.GroupwareFlags & 1)) {
    Disable = false;
  } else if (!Disable) {
    return true;
  }

  const std::string Email =
      rtl::LowerCase(rtl::Trim(StructureUnit::GetMainAlias(User.Alias.View())) + "@" + std::string(DomainStr));
  std::string OwnName = MainItem(User.Name.View());
  if (OwnName.empty()) OwnName = Email;
  const std::string Name = Resource ? "@@resources@@\\" + Email : OwnName;
  const char* Flags = Resource || (User.GroupwareFlags & 1) ? "1" : "0";

  bool Result = true;
  std::string Session;
  // In state 1 no login is tried. Session then stays empty, as after a failed login, and only the
  // IMAP step at the end runs.
  if (MailServer.GroupwareState != 1)
    Session = Call("LoginUser", MailServer.GWSuperuser.View(), MailServer.GWSuperpass.View());
  if (!Session.empty()) {
    if (Delete) {
      Call("DeleteOwner", Session, Email);
    } else {
      // Sent on each save and not only for new accounts, so a counterpart missing in the groupware
      // is made later. The calls build on each other: OpenGroup receives just Session, so the user
      // must be created and substituted in that session first.
      Call("CreateUser", Session, Email, Resource ? "3" : "0");
      Call("SubstituteUser", Session, Email);
      const std::string GroupSession = Call("OpenGroup", Session);
      Result = !GroupSession.empty();
      if (Result) {
        // A failed AddGroup makes the result false but does not stop the member and folder steps.
        Result = !Call("AddGroup", GroupSession,
                       "GrpTitle=" + MimeUnit::URLEncode(Name) + "&" + "GrpGlobal=" + Flags + "&")
                      .empty();
        const std::string Ref = UserGroupsUnit::CreateGroupName(Email);
        if (!Resource) {
          EnsureGroupUser(GroupSession, Ref, 0);
          if (User.GroupwareFlags & 2) Call("SyncGroupUsersContacts", GroupSession, Email);
        } else {
          if (!New) {
            // A record that does not tell its domain (not read from the
            // store) stands at the domain it is saved in.
            std::string TrueAddress = GetTrueEmail(User);
            if (TrueAddress.empty() || TrueAddress.back() == '@') TrueAddress = Email;
            const std::string True = MimeUnit::URLEncode(TrueAddress);
            // A second AddGroup in the same group session carries only the two reminder addresses;
            // the title was sent by the first.
            Call("AddGroup", GroupSession, "GrpReminderEmail=" + True + "&" + "GrpDailyEventsEmail=" + True + "&");
          }
          EnsureGroupUser(GroupSession, Ref, 3);
          // Unless naming by description is turned off, the default event folder takes the
          // resource's own name, or its address when the name is empty.
          if (!MailServer.GWResourcesDisableNamingByDescription) {
            const std::string FolderSession =
                Call("OpenFolder", GroupSession, std::string("@@DEFAULT@@#") + CalendarCore::EventClassEvent);
            if (!FolderSession.empty()) {
              std::string Info = Call("GetFolderInfo", FolderSession);
              CalendarCore::TResultFields Fields;
              std::string Path;
              if (CalendarCore::GetResultFieldsResultLines(Info, Fields, false)) {
                const auto Lines = CalendarCore::ResultValueLines(Info);
                // Only the first row is read, as the folder's current path; a missing row leaves
                // Path empty and skips the rename.
                if (!Lines.empty()) Path = CalendarCore::GetFieldResult(Lines.front(), "FDR_ID", Fields);
              }
              // The comparison spares a rename on saves that do not change the name.
              if (!Path.empty() && Path != OwnName) Call("RenameFolder", GroupSession, Path, OwnName);
            }
          }
          Call("SyncGroupUsersContacts", GroupSession, Email);
        }
      }
    }
    // Reached after deleting as well as after updating, so the super-user session is closed on
    // both paths.
    Call("LogoutUser", Session);
  }

  // Depends on neither Session nor Result, so a group's IMAP folder is updated even when the
  // groupware login failed.
  if (!Resource)
    IMAPShared::UpdateIMAPSharedFolder(Email, IMAPUnit::IMAPUTF7Encode(StringUnit::UTF8ToWideString(Name)),
                                       Delete || Disable);
  return Result;
}

}  // namespace AccountUnit
