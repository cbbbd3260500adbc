#pragma once
// Header-set commands: "$$" + command + one separator character + value +
// "$$" in a template decide the headers of a message the server writes
// ("$$setsubject Weekly report$$"). Names match in any letter case; a value
// is cut at 255 characters and, once its system variables are expanded,
// loses its line breaks (each run of CR and LF becomes one blank) and
// control bytes, so that no value (a subject, a display name) can start a
// header line of its own.

#include <string>
#include <string_view>

#include "platform/rtl/ShortString.h"

namespace rtl {
struct TTextRec;
}
namespace SocketsUnit {
class TCustomWinSocket;
}
namespace SMTPUnit {
struct TSMTPConnection;
}

namespace SystemVariableUnit {

/// Finds the command Item (e.g. "$$setsubject") in Data and gives its value
/// (the text from the second character after the name up to the next "$$").
/// With Recursive every occurrence counts: Value is their values in order,
/// each followed by CR LF (cut at 255 characters in all). With a record each
/// value is expanded for it (no safe mode, no URL encoding). True when an
/// occurrence with its closing "$$" was found.
bool HandleSetProceedItem(std::string_view Data, SMTPUnit::TSMTPConnection* P, std::string_view Item,
                          std::string& Value, bool Recursive);
/// Runs the header-set script of a composed message and writes its header
/// block to F, up to but not with the empty line. The script is the file
/// FileName (its name itself when the file is missing or empty), else the
/// text *P. Values are expanded for SMTPConnection; "$$setsender" sets its
/// envelope sender, "$$setrecipient" the caller's FTo (after the head is
/// written). "$$exec" runs a program (not in SafeMode). The default
/// plain-text content lines are written when ContentType is set and the
/// script gives no MIME type of its own.
void WriteHeaderSetProc(SMTPUnit::TSMTPConnection& SMTPConnection, rtl::TShortString<255>& FileName,
                        const std::string* P, rtl::TTextRec& F, std::string_view FFrom, std::string& FTo,
                        std::string_view FSubject, SocketsUnit::TCustomWinSocket* ClientSocket, bool NoSubject,
                        bool SafeMode, bool ContentType, bool SmartFromEvaluation);
/// Applies the header commands written in the body of the message text Data
/// to its header block (the text up to and with the first empty line): To,
/// From, Subject, Reply-To, Message-Id, Content-Type and the multipart
/// boundary. The commands stay in the body.
void ProcessSetFile(std::string& Data, SMTPUnit::TSMTPConnection& SMTPConnection);

}  // namespace SystemVariableUnit
