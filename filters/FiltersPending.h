#pragma once
// FiltersPending: minimal forms of the content-filtering, antispam and
// antivirus services that other subsystems call and that have no code of
// their own yet. Each declaration carries the real module namespace, name
// and signature; its body is the least that keeps the callers' contracts.
// When the owning module is written, its declaration replaces the one here
// and the body is deleted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/ShortString.h"
// The system variables have their own module now; callers that took them
// from here still find them.
#include "filters/AntiSpamUnit.h"
#include "filters/SystemVariableUnit.h"
#include "filters/ContentFilterUnitRules.h"
#include "filters/ContentFilterUnitRecord.h"
#include "filters/FiltersUnit.h"

namespace rtl {
struct TTextRec;
}
namespace SocketsUnit {
class TCustomWinSocket;
}
namespace SMTPUnit {
struct TSMTPConnection;
}

// pending: content filter actions
namespace ContentFilterUnit {
/// 2 when Folder is address ":" folder and the address (holding "@") is a
/// local account (Folder becomes the folder part, FUser the account); 1
/// when Folder is a full path; else 0.
int GetCopyFilterType(std::string& Folder, StructureUnit::TUserSetting& FUser);
/// Applies header actions to a new working copy of the message and points
/// the record to it (deleting the previous copy when FDelete). Minimal
/// form: header actions are not applied yet; the record keeps its file.
void ProcessMessageHeaderActions(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Headers, bool FDelete);
/// Runs the content filters on the message of the record: 1 when a filter
/// deleted it, 2 when one rejected it, otherwise it goes on (0). JunkFile
/// and JunkPlain receive the junk copy a filter asked for. Minimal form:
/// no filter is built yet; 0 (the message goes on unchanged).
int ContentFilter(SMTPUnit::TSMTPConnection& SMTPConnection, std::string& JunkFile, bool& JunkPlain);
}  // namespace ContentFilterUnit
// end pending: content filter actions

// pending: CustomContentFilter
namespace XMLUnit {
class TXMLObject;
}
namespace ContentFilterUnit {
/// Runs a private rule file FilterFile (no system rules) over the message:
/// the final action (0 the message goes on, 1 delete it, 2 reject it).
/// *OKPtr (when given) tells whether the rules loaded; *AnyConditionMet
/// (when given) whether any rule matched. Minimal form: the rules of the
/// file are loaded and their conditions decided, but their actions are not
/// run yet (the result is 0); rules given as XML are not read yet (*OKPtr
/// false).
uint8_t CustomContentFilter(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view FilterFile, bool* OKPtr,
                            XMLUnit::TXMLObject* XML, bool* AnyConditionMet);
}  // namespace ContentFilterUnit
// end pending: CustomContentFilter

// The antivirus dispatcher and checks have their own modules now.
#include "filters/AVPluginUnit.h"
#include "filters/AntiVirusUnitChecks.h"
