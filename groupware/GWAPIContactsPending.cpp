// Minimal forms of neighbouring services (see GWAPIContactsPending.h).

#include "groupware/GWAPIContactsPending.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <random>

#include "Components/Lib/FileUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitTypes.h"

namespace AntiVirusUnit {
bool CheckFileForVirus(std::string_view, std::string_view, int64_t, std::string& VirusName, int32_t& Flags,
                       std::string& Reason, bool, bool, int32_t, bool) {
  VirusName.clear();
  Reason.clear();
  Flags = 0;
  return false;
}
}  // namespace AntiVirusUnit

namespace IMUnit {
std::string GetJIDPath(std::string_view MailboxPath) {
  std::string R(MailboxPath);
  if (!R.empty() && R.back() != '/') R += '/';
  return R + "~im/";
}
}  // namespace IMUnit

namespace GWHelperUnit {
bool RecordOwnerIDMatch(TGWSessionObject& Session, std::string_view, int GroupIndex, std::string_view ItemID) {
  if (Session.Anonymous || ItemID.empty()) return false;
  if (GroupIndex < 0 || GroupIndex >= static_cast<int>(Session.GroupSessions.size())) return false;
  const TGroupSession& G = Session.GroupSessions[GroupIndex];
  const bool Evn = GWFolders::GetFolderTypeItemEvnBool(G.FolderType, G.GroupID, ItemID);
  const std::string U = Evn ? "EVN" : "ITM";
  const std::string SQL = "Select " + U + "OWN_ID, " + U + "GRP_ID From " + GWFolders::GetItemTable(Evn) +
                          " Where " + U + "_ID = " + CalendarCore::FormatQuotedString(ItemID);
  std::string R = CalendarDB::DBOpenQueryGetResult(SQL);
  CalendarCore::TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(R, Fields, false) || R.empty()) return false;
  const std::string Line = R.substr(0, R.find('\n'));
  if (rtl::Trim(CalendarCore::GetFieldResult(Line, U + "OWN_ID", Fields)) == Session.OwnerID) return true;
  return !Session.GroupSessions.empty() &&
         rtl::Trim(CalendarCore::GetFieldResult(Line, U + "GRP_ID", Fields)) == Session.GroupSessions[0].GroupID;
}
}  // namespace GWHelperUnit
