#pragma once
// SystemVariableUnit: expands the system variables ("%%subject%%") and
// functions ("%%header Subject%%") of a template against one message in
// delivery, and builds the recipient lists that the forward functions and
// "%%bcc_recipient%%" insert.
//
// Values taken from the message, the envelope or a file are data: the
// engine remembers which bytes of the text a value brought in, and such
// bytes never open, close or escape an item, never split or quote an
// argument of "%%exec" and never add a folder to an included file name.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"

namespace rtl {
struct TTextRec;
}
namespace SMTPUnit {
struct TSMTPConnection;
}

namespace SystemVariableUnit {

/// How inserted values are written into the text.
enum TValueEncoding : uint8_t {
  veNone = 0,  ///< as they are
  veURL = 1,   ///< percent-encoded (`MimeUnit::URLEncode`, a blank as "%20")
  /// For a string literal of MariaDB or MySQL in its default mode: "\",
  /// "'" and """ get a "\" in front; NUL, LF, CR and Ctrl-Z become \0, \n,
  /// \r and \Z.
  veSQL = 2,
  /// For a string literal of standard SQL (SQLite, Firebird, ODBC): "'" is
  /// doubled.
  veSQLQuote = 3,
  /// For a file name or folder: "/", "\\", ":", """ and control characters
  /// become "_", ".." becomes "__" and a leading "." becomes "_", so a
  /// value (alone or beside another) never adds, leaves or roots a folder.
  vePathPart = 4,
  /// For an address list: ";", ",", CR and LF become blanks, so a value
  /// stays one item of the list.
  veAddress = 5,
};

/// Include files nested deeper than this are not read (the item is left as
/// an unreadable file).
inline constexpr int MaxIncludeDepth = 8;
/// How long a program of "%%exec" may run before it is stopped (ms).
inline constexpr uint32_t ExecTimeoutMs = 30000;
/// Bytes of a program's output that "%%exec" keeps.
inline constexpr std::size_t ExecMaxOutput = 1024 * 1024;
/// Bytes that the text of one "%%charescape " may grow to (or four times
/// its value's length, when that is more); a longer result is refused
/// (logged, and the item gives nothing).
inline constexpr std::size_t EscapedTextLimit = 4 * 1024 * 1024;
/// Bytes of the message body that "%%body%%" and "%%body_html%%" insert.
inline constexpr int BodyVariableLimit = 65536;

/// Line with its system variables and functions expanded for the message of
/// the record (the recipient at `CurrentRecipient`). FLine := whether the
/// caller is still to write the result: false when a "$$set" item was taken
/// out or "%%include_base64 " wrote the text to P itself. P is the output
/// file of that function, or none. In SafeMode "%%installpath%%",
/// "%%include ", "%%include_base64 " and "%%exec" stay as written. With
/// URLEncode every inserted value is percent-encoded. Never raises for a
/// missing header or file: such values are empty.
std::string HandleResponseStringExt(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Line, bool& FLine,
                                    rtl::TTextRec* P, bool SafeMode, bool URLEncode);
/// `HandleResponseStringExt` without an output file.
std::string HandleResponseString(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Line, bool SafeMode,
                                 bool URLEncode);
/// The same with inserted values written by Encoding, for a text that goes
/// on into a query (`veSQL`, `veSQLQuote`) or a URL (`veURL`).
std::string HandleResponseStringEncoded(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Line,
                                        bool SafeMode, TValueEncoding Encoding);
/// `HandleResponseString` (no safe mode, no encoding), then the account
/// variables of User: "%%mailboxpath%%", "%%mailbox%%", "%%alias%%" (the
/// first alias) and "%%phonealias%%" (the telephone aliases), in any letter
/// case, each only when written in Line itself.
std::string HandleAccountResponseString(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& User,
                                        std::string_view Line);
/// Expands the message file of the record line by line into a new file
/// that then takes the message file's place (with KeepOriginal not empty,
/// the unexpanded message is first moved to that name). True only when the
/// expanded file has replaced the message; on any failure the message file
/// stays as it was, the new file is deleted and the result is false.
bool ProceedResponseStringFile(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view KeepOriginal);

// ---- Recipient lists -------------------------------------------------------

/// "@Host:address" for every recipient, joined by ";" (empty without
/// recipients).
std::string FormatForwardRecipient(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Host);
/// The same for the recipients that have a local account or whose domain
/// forwards mail for unknown users.
std::string FormatForwardLocalRecipient(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Host);
/// Parameter is the host and domain names, separated by ";" (as written):
/// the forward paths of the recipients whose lower-case domain equals one of
/// the domains exactly.
std::string FormatForwardDomainRecipient(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Parameter);
/// True when the domain exists and forwards mail for unknown users.
bool DomainHasCatchAll(std::string_view Domain);
/// The envelope recipients (those first received when the record kept them)
/// that the To and Cc headers do not name, each followed by ";".
std::string GetBCCRecipient(SMTPUnit::TSMTPConnection& SMTPConnection);
/// Domain := the text after its last "@" when it holds one.
void CheckDomainString(std::string& Domain);

}  // namespace SystemVariableUnit
