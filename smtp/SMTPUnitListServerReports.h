#pragma once
// SMTPUnit: the list server's reports. Each command ends in one plain-text
// message from the list server ("List server report: " + text) to the
// report recipients of the request; the informational commands (LISTS,
// WHICH, REVIEW, HELP) write their listings into it.

#include <string>
#include <string_view>

#include "smtp/SMTPUnitListServer.h"

namespace rtl {
struct TTextRec;
}

namespace SMTPUnit {

/// The envelope sender of a report: "<>" for `lsEmpty`, the incoming
/// envelope sender for `lsSender`, else the first owner address.
std::string ListSender(const TListServerRequest& R);
/// Builds one report of kind Kind with Text and sends it to R.FSendTo
/// (joins and leaves also to the target list's owner when its `ListNotify`
/// asks). A Suppress report is dropped, except `rtHelp`. True when the
/// report was handed over (or dropped on purpose); false when its file
/// could not be written or the hand-over failed.
bool HandleResponse(TListServerRequest& R, TResponseType Kind, std::string_view Text, bool Suppress);
/// Writes the line "name <alias@ListDomain>" of List to F when Address
/// (bare) receives the list's normal mail (rights bit 1).
void WriteMailingListWhich(TListServerRequest& R, rtl::TTextRec& F, StructureUnit::TUserSetting& List,
                           std::string_view Address, std::string_view ListDomain);
/// The built-in help text, one line per item.
extern const char* const lsHelpStr[76];

}  // namespace SMTPUnit
