#pragma once
// SMTPUnit: header and footer texts added to the readable body of
// messages. Domains, lists and content-filter rules name a plain-text and
// an HTML source for a header (top) and a footer (bottom) text; this
// module finds the text parts of a spooled message, decodes each, adds the
// texts, encodes it again with the part's own transfer encoding and writes
// a new file, leaving the MIME structure as it was. It also reads the
// per-domain setting ("tags.dat") and decides per recipient whether the
// domain's texts apply.
//
// A source item is a file name (relative names below the configuration
// folder) or "data:" followed by URL-encoded text. Variables in the texts
// are expanded for the message; a value placed into an HTML text is
// HTML-escaped, and no value brings a line break into the text.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/ShortString.h"

namespace StringBuilderUnit {
class StringBuilder;
}

namespace SMTPUnit {

struct TSMTPConnection;

/// Deepest nesting of multipart parts walked; a part nested deeper is
/// copied unchanged.
inline constexpr int HeaderFooterDepthMax = 32;

/// The texts of one domain and when they apply.
struct THeaderFooterStruct {
  rtl::TShortString<255> Header;  ///< plain-text item ";" HTML item
  rtl::TShortString<255> Footer;  ///< the same
  int32_t Flag = 0;               ///< 1 local to local, 2 local to remote, 4 remote to local, 8 remote to remote
  bool Local = false;             ///< the sender's domain is local
};

/// Clears Setting and fills it from "tags.dat" of the sender's domain
/// (ConfigPath + domain + "/tags.dat", else ConfigPath + "tags.dat"): line
/// 1 the header source, line 2 the footer source, line 5 the flag.
void ReadHeaderFooterSetting(TSMTPConnection& SMTPConnection, THeaderFooterStruct& Setting);

/// False when both sources are empty or Flag is 0; otherwise whether a set
/// bit of Flag matches the pair (sender local, recipient ind local).
bool GetRecipientAddHeaderFooter(TSMTPConnection& SMTPConnection, int ind, THeaderFooterStruct& Setting);

/// `AddMessageHeaderFooter` of FFileName with the setting's file sources,
/// keeping FFileName; the new file's name.
std::string AddRecipientTags(TSMTPConnection& SMTPConnection, THeaderFooterStruct& Setting,
                             std::string_view FFileName);

/// Writes FileName with the texts inserted to HFFile (a new ".tmp" file of
/// the server's temporary folder when empty) and returns the output name.
/// Sources of at most one character each insert nothing (the result is a
/// plain copy, or FileName itself with FDelete). When the walk finds no
/// text part, the message is turned into multipart/mixed with the texts as
/// parts of their own. When anything fails after the output was begun, the
/// output is a plain copy of FileName; when FileName cannot be read, the
/// result is FileName. FDelete deletes FileName after a successful write.
/// SMTPConnection (may be null) expands variables in the texts.
/// InputIsString: the items are inline texts (only "data:" items count).
std::string AddMessageHeaderFooter(std::string_view FileName, std::string_view Header, std::string_view Footer,
                                   TSMTPConnection* SMTPConnection, bool FDelete, std::string_view HFFile,
                                   bool InputIsString);

/// Appends one source item to SB: the lines of file FFile each with CR LF,
/// or the URL-decoded text of a "data:" item; converted from UTF-8 to
/// Charset when that is not empty; variables expanded (HTML-escaped with
/// Html).
void AddStringListFile(std::string_view FFile, TSMTPConnection* SMTPConnection, StringBuilderUnit::StringBuilder& SB,
                       std::string_view Charset, bool InputIsString, bool Html = false);

}  // namespace SMTPUnit
