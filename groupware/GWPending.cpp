// Minimal forms of neighbouring services (see GWPending.h).

#include "groupware/GWPending.h"

#include "accounts/LDAPUnit.h"
#include "core/StructureUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWHelperUnit.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCard.h"

namespace GWAPIUnit {

std::string GetEventContacts(std::string_view, std::string_view) { return {}; }

}  // namespace GWAPIUnit

namespace GWFolders {
bool SyncFilesItems(GWHelperUnit::TGWSessionObject&, int) { return false; }
bool SyncFilesFolders(std::string_view, std::string_view, bool) { return false; }
}  // namespace GWFolders

namespace GWHelperUnit {
void AddDeferredAction(TGWSessionObject& Session, TDeferredActionType Kind, std::string_view Param) {
  if (Session.IgnoreDeferredActions) return;
  Session.DeferredActions.push_back({Kind, std::string(Param)});
}
bool TFilesSynchronizationInfo::ShouldSync(std::string_view, std::string_view) { return false; }
void TFilesSynchronizationInfo::GetOwnerFolderList(std::string_view, std::string& List) { List.clear(); }
}  // namespace GWHelperUnit

namespace GWHelperUnit {
std::string GetUnionCore(std::string_view, std::string_view, std::string_view, bool, std::string_view) { return {}; }
}  // namespace GWHelperUnit

namespace GWHelperUnit {

bool UpdateReminder(std::string_view GroupID, std::string_view ReminderEmail, std::string_view, std::string_view ItemID,
                    std::string_view FolderName, bool DeleteOnly) {
  if (ItemID.empty()) return true;
  CalendarCore::SetReminders(!DeleteOnly, ItemID, GroupID, FolderName, ReminderEmail);
  return true;
}

void ProcessDeferredActions(TGWSessionObject&, const std::vector<TDeferredAction>&) {}

}  // namespace GWHelperUnit


namespace MeetingAPI {

void TMeetingItem::SplitId(std::string& ID, std::string& Domain) {
  const size_t At = ID.find('@');
  if (At == std::string::npos) {
    Domain.clear();
    return;
  }
  Domain = ID.substr(At + 1);
  ID.erase(At);
  if (rtl::SameText(Domain, StructureUnit::GetBasicMeetingDomain())) Domain.clear();
}

}  // namespace MeetingAPI

namespace VersitConvertUnit {

void ParseXML(std::string& Item, std::string& Tag, bool Attrib) {
  Tag.clear();
  static constexpr std::string_view CData = "<![CDATA[";
  if (Item.compare(0, CData.size(), CData) == 0) Item.erase(0, CData.size());
  if (Item.empty() || Item[0] != '<') return;
  size_t Pos = 0;
  while (Pos < Item.size()) {
    Pos = Item.find('<', Pos);
    if (Pos == std::string::npos) return;
    if (Item.compare(Pos, 4, "<!--") == 0) {
      const size_t End = Item.find("-->", Pos + 4);
      if (End == std::string::npos) return;
      Pos = End + 3;
      continue;
    }
    if (Pos + 1 < Item.size() && (Item[Pos + 1] == '?' || Item[Pos + 1] == '!')) {
      const size_t End = Item.find('>', Pos + 1);
      if (End == std::string::npos) return;
      Pos = End + 1;
      continue;
    }
    size_t End = Pos + 1;
    while (End < Item.size() && Item[End] != '>' && Item[End] != '/' &&
           static_cast<unsigned char>(Item[End]) > 32)
      ++End;
    std::string Name = Item.substr(Pos + 1, End - Pos - 1);
    if (!Attrib) {
      const size_t Colon = Name.find(':');
      if (Colon != std::string::npos) Name.erase(0, Colon + 1);
    }
    Tag = Name;
    return;
  }
}

}  // namespace VersitConvertUnit

namespace VersitConvertUnit {
std::string XMLTovCard(std::string_view, bool, int32_t, VersitUnit::TvCard*) { return {}; }
std::string LDIFToMultiplevCard(std::string_view) { return {}; }
std::string vCardToXML(VersitUnit::TvCard&, bool, int32_t) { return {}; }
std::string vCardToLDIF(VersitUnit::TvCard& Card) {
  std::string R = LDAPUnit::ldap_ldifline("cn", Card.FN) + LDAPUnit::ldap_ldifline("sn", Card.Name.FamilyName);
  if (!Card.Name.GivenName.empty()) R += LDAPUnit::ldap_ldifline("givenName", Card.Name.GivenName);
  for (const VersitTypes::TvCardEmail& E : Card.Email)
    if (!E.Email.empty()) R += LDAPUnit::ldap_ldifline("mail", E.Email);
  return R;
}
std::string VersitConvert(std::string_view, std::string_view) { return {}; }
}  // namespace VersitConvertUnit

namespace GWAPIUnit {
std::string GetEventList(std::string_view, std::string_view, std::string_view, int32_t, std::string_view) { return {}; }
std::string AddEventInfo(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) {
  return {};
}
std::string GetEventInfo(std::string_view, std::string_view, std::string_view, bool) { return {}; }
bool DeleteEvent(std::string_view, std::string_view, bool, std::string_view) { return false; }
bool DeleteEventsFromWholeFolder(std::string_view, std::string_view, const AnsiStringsUnit::TAnsiStringList&, bool,
                                 std::string_view, std::string_view, bool) {
  return false;
}
bool DeleteMeeting(std::string_view, std::string_view) { return false; }
}  // namespace GWAPIUnit

namespace AntiVirusUnit {
bool ExtractAttachments(std::string_view, std::string_view, std::vector<TMessagePart>& Attachments) {
  Attachments.clear();
  return false;
}
}  // namespace AntiVirusUnit
