// The listing of a union folder: the contacts and events of the folder in
// one result table.

#include <string>
#include <string_view>

#include "Components/Lib/StringUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "platform/rtl/SysUtils.h"

namespace GWHelperUnit {

std::string GetUnionCore(std::string_view GroupSessionID, std::string_view Where, std::string_view Attributes,
                         bool Count_, std::string_view TableCond) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!GetGroupSession(GroupSessionID, S, Index)) return {};
    const std::string GroupID = S->GroupSessions[static_cast<size_t>(Index)].GroupID;
    // The client's filter reads the columns of the union; one that does not
    // pass the vetting matches nothing.
    std::string W(Where);
    if (!W.empty() &&
        (!DBTypes::SanitizeDBSQL(W, CalendarDB::CalendarDBType, CalendarDB::CalendarDBDetails, true, false) ||
         rtl::Trim(W).empty()))
      W = "1=0";
    CalendarCore::TResultAttributes Attrb;
    CalendarCore::FormatWhereAttributes(GroupID, true, false, W, Attributes, Attrb, true);
    // The folder condition of each table goes into its own half of the union.
    std::string Cond[2];
    for (int Evn = 0; Evn < 2; ++Evn) {
      std::string F;
      GWFolders::FormatWhereFolderList(*S, Index, Evn == 1, F, 0);
      if (!F.empty()) Cond[Evn] = "And " + F;
      if (!TableCond.empty())
        Cond[Evn] += " " + StringUnit::SafeFormat(TableCond, {Evn == 1 ? "Evn" : "Itm"});
    }
    const std::string SQL = StringUnit::SafeFormat(
        CalendarCore::SQLUnionList, {DBTypes::FormatDBString(GroupID, CalendarDB::CalendarDBDetails), W,
                                     Count_ ? "Count(ITM_ID) As Count_" : "*", Cond[0], Cond[1]});
    return CalendarDB::DBOpenQueryGetResult(SQL, &Attrb);
  } catch (...) {
    return {};
  }
}

}  // namespace GWHelperUnit
