#pragma once
// The rule action that replaces a message's attachments by download links:
// the attachments are stored as files in a groupware folder of a chosen
// account (through the groupware service's pipe), taken out of the
// message, and a header and a footer filled from templates, with one
// "X-Zandrel-Dravlink" header line per link, tell the reader where to get
// them. A message keeps its attachments unless every one was stored.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "filters/ContentFilterUnitRules.h"

namespace SMTPUnit {
struct TSMTPConnection;
}

namespace ContentFilterUnit {

/// Error codes of `ProcessDravlink`.
enum : uint8_t {
  dleNone = 0,
  dleVirus = 1,         ///< the groupware reported error 9 while storing
  dleStore = 2,         ///< storing failed
  dleWebFilesOff = 3,   ///< the web file service is off
  dleSigned = 4,        ///< the message is signed
  dleNoAttachments = 5, ///< no attachments could be extracted
  dleNothingToStrip = 6 ///< nothing to strip
};

/// Replaces the attachments of the record's message by download links (see
/// the top). pError, when given, receives one of the codes above. True when
/// every attachment was stored and the message rewritten; false leaves the
/// message file as it was.
bool ProcessDravlink(SMTPUnit::TSMTPConnection& SMTPConnection, TContentFilterDravlink& Dravlink,
                     uint8_t* pError = nullptr);

// ---- Templates (used by the action; open for tests) -------------------------

/// One linked attachment as the templates show it.
struct TDravlinkLink {
  std::string Name;
  int64_t Size = 0;
  std::string URL;
};

/// What a template is filled with. Zip is asked for the all-in-one
/// download the first time a ZIP block's count condition holds; it gives
/// false when there is none (the block is then removed).
struct TDravlinkTemplateData {
  std::vector<TDravlinkLink> Links;
  int32_t Expiration = 0;
  std::function<bool(std::string& ZipName, int64_t& TotalSize, std::string& URL)> Zip;
};

/// The built-in header template (plain text or HTML).
std::string DravlinkBuiltinHeader(bool HTML);
/// Data with its blocks and variables filled: the first template block one
/// copy per link, the first ZIP block once (when the count holds and Zip
/// gives a download), the expire and noexpire blocks, "%expire%" and
/// "%expiredate%". With HTML every value but "%url%" is escaped.
std::string FillDravlinkTemplate(std::string Data, bool HTML, const TDravlinkTemplateData& T);
/// Every occurrence of Variable in Data replaced by Value (escaped for HTML
/// unless URL).
void SetTemplateItem(std::string& Data, std::string_view Variable, std::string_view Value, bool URL, bool HTML);
/// While both tags occur: Positive removes the tags and keeps what lies
/// between; otherwise the text from the start tag to the end of the end tag
/// goes.
void SetTemplateTag(std::string& Data, std::string_view VStart, std::string_view VEnd, bool Positive);

/// The header value of one link: size="..."; name="..."; url="..." (and
/// all="true" for the ZIP download).
std::string DravlinkHeaderValue(int64_t Size, std::string_view Name, std::string_view URL, bool All);
/// The proof that a stored path was named by this server: lower-case
/// hexadecimal HMAC-SHA256 of Path under Key; empty for an empty key.
std::string DravlinkPathProof(std::string_view Key, std::string_view Path);
/// The file a part's link parameters ("path", "hash", "copy", "cid") name,
/// when the proof holds under `DravlinkKey` and the file lies inside the
/// groupware attachment store; empty otherwise. Copy and ContentID receive
/// the items.
std::string DravlinkLinkedFile(std::string_view Params, bool& Copy, std::string& ContentID);

}  // namespace ContentFilterUnit
