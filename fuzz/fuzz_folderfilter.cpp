// The client filter of a folder listing: whatever WHERE and select-list text
// a client sends, the listing of a folder shows only that folder's contacts
// of that group. The store holds one contact inside the folder and two
// outside it (another folder of the group, the same folder name in another
// group).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/CalendarDB.h"
#include "fuzz/FuzzStore.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"

namespace {

constexpr size_t kMaxInput = 4096;

void InsertContact(const std::string& ID, const std::string& Group, const std::string& Folder) {
  CalendarDB::DBDoQuery("INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ItmFolder, ItmClassifyAs) VALUES ('" + ID +
                        "', '" + Group + "', '" + Folder + "', '" + ID + "')");
}

/// Every row's ITM_ID is the one inside the folder.
void CheckRows(const std::string& Result) {
  std::string Table = Result;
  CalendarCore::TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(Table, Fields, false)) return;
  for (const std::string& Line : CalendarCore::ResultValueLines(Table)) {
    const std::string ID = CalendarCore::GetFieldResult(Line, "itm_id", Fields);
    if (ID == "outside-folder" || ID == "outside-group") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzstore::TStore& St = fuzzstore::Store();
  InsertContact("inside", St.GroupID, "Contacts");
  InsertContact("outside-folder", St.GroupID, "Other");
  InsertContact("outside-group", St.GroupID + "x", "Contacts");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  fuzzstore::TStore& St = fuzzstore::Store();
  const std::string_view In(reinterpret_cast<const char*>(Data), Size);
  // The filter, then after a line feed the extra select list.
  const size_t LF = In.find('\n');
  const std::string_view Where = In.substr(0, LF);
  const std::string_view Other = LF == std::string_view::npos ? std::string_view() : In.substr(LF + 1);
  CheckRows(GWAPIUnit::GetContactList(St.FolderSession, Where, {}, {}));
  CheckRows(GWAPIUnit::GetContactList(St.FolderSession, Where, Other, {}));
  CheckRows(GWAPIUnit::GetContactDetailList(St.FolderSession, Where, {}, {}));
  return 0;
}
