#pragma once
// SMTPUnit: message ids, the Received trace header and the header block of
// the messages the engine composes itself (replies, notices, warnings).
//
// Every header line built here from outside text (a HELO name, a client's
// host name, From, To and Subject texts) carries no CR, LF or NUL of its
// own: line breaks become blanks, other control bytes are dropped, long
// lines are folded at blanks below 998 bytes, and non-ASCII display names
// and subjects go out as RFC 2047 words (Base64, UTF-8).

#include <string>
#include <string_view>

namespace rtl {
struct TTextRec;
}
namespace SocketsUnit {
class TCustomWinSocket;
}

namespace SMTPUnit {

struct TSMTPConnection;

/// A new identifier, unique within the running server and across two
/// processes started in one second: local time "yyyymmddhhnnss" and a
/// four-digit serial (`CommandUnit::GetFileName` with no folder).
std::string GetMsgID();
/// A Message-ID value: "<" + MD5 (hex) of a fresh `GetMsgID` and a random
/// value of the process + "-" + the
/// local time as a DOS file date-time in decimal + "@" + the server's host
/// name + ">".
std::string GetMessageID();
/// The Received header (CR LF line ends, continuation lines led by eight
/// blanks), preceded by a Return-Path header when a record is given and
/// `ReturnPath` is on. FHost is the client's HELO name, FTo the recipient
/// list (";"-separated); both are cut to 127 bytes. With a record its
/// `MsgID` takes the new id. Never raises.
std::string GetReceivedBy(SocketsUnit::TCustomWinSocket* ClientSocket, std::string_view FHost,
                          std::string_view FTo, TSMTPConnection* SMTPConnection);
/// Writes the header block of a composed message to F, up to but not with
/// the empty line that ends it: Received, Date, From, To, then Subject
/// (unless NoSubject), Message-Id (unless NoMsgID) and the plain-text
/// content lines (with ContentType). Bytes of FromIgnoredChars are kept in
/// the addresses.
void WriteHeader(rtl::TTextRec& F, std::string_view From, std::string_view To_, std::string_view Subject,
                 SocketsUnit::TCustomWinSocket* ClientSocket, bool NoSubject, bool NoMsgID, bool ContentType,
                 std::string_view FromIgnoredChars);

/// One header value made safe for a line of its own: every run of CR and
/// LF (with the blanks and tabs around it) becomes one blank, NUL and the
/// other control bytes but tab are dropped.
std::string HeaderSafeText(std::string_view Value);
/// A header line (no line end) folded at blanks so that no line passes 78
/// bytes where a blank allows it, and none passes 998 bytes at all (a
/// longer run without a blank is broken where it reaches the limit, and
/// that fold adds a blank). Lines are joined by CR LF; each continuation
/// line begins with the blank it was folded at. No fold before byte From
/// (by default: not at the blank that follows the field name's colon).
std::string FoldHeaderLine(std::string_view Line, std::size_t From = std::string_view::npos);
/// Text with bytes above ASCII as RFC 2047 Base64 words in UTF-8, each word
/// holding at most 45 bytes of text (never a split character), separated by
/// blanks; ASCII text is returned as it stands.
std::string EncodeHeaderWords(std::string_view Text);
/// An address-list value (From, To) for a composed message: display names
/// with bytes above ASCII as RFC 2047 words, ASCII names as they were
/// given, the addresses kept plain (bytes of IgnoredChars left alone), the
/// entries joined by ", ". A value with no byte above ASCII and no ";" is
/// kept as it stands.
std::string EncodeAddressHeader(std::string_view Value, std::string_view IgnoredChars);

}  // namespace SMTPUnit
