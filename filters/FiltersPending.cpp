/*
 * Tells what kind of folder a rule copies into, and tests the rules of a private file against a
 * message. The test shares one filter record between the rules and stops at the first one whose
 * conditions hold; a match is reported through AnyConditionMet, not through the result.
 */
#include "filters/FiltersPending.h"

#include "filters/ContentFilterUnitConditions.h"

#include <algorithm>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RegEx.h"
#include "accounts/PatternUnit.h"
#include "core/CommandUnit.h"
#include "core/DNSUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitRecord.h"

#include <cstring>

#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "smtp/SMTPUnitRecord.h"

// pending: content filter actions
namespace ContentFilterUnit {
int GetCopyFilterType(std::string& Folder, StructureUnit::TUserSetting& FUser) {
  const std::size_t Colon = Folder.find(':');
  // The "@" has to stand before the first colon, so "C:/mail" goes straight to the full-path test.
  // An address that is no local account ends up there too, with Folder unchanged.
  if (Colon != std::string::npos && Folder.substr(0, Colon).find('@') != std::string::npos) {
    StructureUnit::TUserSetting User;
    std::memset(static_cast<void*>(&User), 0, sizeof User);
    if (AccountUnit::GetLocalAccount(Folder.substr(0, Colon), User, true)) {
      FUser = User;
      Folder = Folder.substr(Colon + 1);
      return 2;
    }
  }
  return SystemUnit::IsFullPath(Folder) ? 1 : 0;
}
void ProcessMessageHeaderActions(SMTPUnit::TSMTPConnection&, std::string_view, bool) {}
int ContentFilter(SMTPUnit::TSMTPConnection&, std::string&, bool&) { return 0; }
}  // namespace ContentFilterUnit
// end pending: content filter actions

// pending: CustomContentFilter
namespace ContentFilterUnit {
uint8_t CustomContentFilter(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view FilterFile, bool* OKPtr,
                            XMLUnit::TXMLObject* XML, bool* AnyConditionMet) {
  if (AnyConditionMet) *AnyConditionMet = false;
  TContentFilterRules CF;
  // Rules given as XML count as not loaded here, and FilterFile is then not read at all.
  const bool OK = !XML && LoadContentFilter(FilterFile, CF, false);
  if (OKPtr) *OKPtr = OK;
  if (!OK) return 0;
  TContentFilterRecord CFR;
  for (auto& Rule : CF)
    if (CheckContentFilterConditions(SMTPConnection, Rule.Conditions, CFR)) {
      if (AnyConditionMet) *AnyConditionMet = true;
      break;
    }
  return 0;
}
}  // namespace ContentFilterUnit
// end pending: CustomContentFilter
