#pragma once
// SMTPUnit: messages the engine writes itself (replies, notices, warnings,
// rule actions) and their hand-over to final delivery.

#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {
struct TTextRec;
}

namespace SMTPUnit {

struct TSMTPConnection;

/// Opens the text file Name for writing (UTF-8); when that fails the
/// folder is made and the open tried once more. True when F is open.
bool CreateMessageFile(rtl::TTextRec& F, const std::string& Name);

/// How `SendMsgProc` sends its message.
enum TSendSendType : uint8_t { sstEmail = 0, sstIM = 1, sstEmailIM = 2 };

/// Delivers the record's message file to the ";"-separated FForwardTo
/// through `FinishAll`; its result, or true when no recipient was left
/// (the file then deleted with DeleteFile). Instant-messaging and SMS
/// targets are served only with CheckProtocols, which callers set for lists
/// taken from account or domain settings alone.
bool DoSendMail(TSMTPConnection& SMTPConnection, std::string_view FForwardTo, bool DeleteFile, bool FinalDelivery,
                bool PerformFileChanges, bool CheckProtocols = false);
/// Composes one message and sends it by e-mail, instant message or both.
/// FText is the body, or with FFile the name of a file holding it. With a
/// record (the message being processed) FFrom, FTo and FSubject and the
/// body lines are expanded against it in safe mode, each item once; FFrom
/// keeps its expanded value. BlankFrom sends with the null sender "<>".
/// False when the message file could not be written (nothing is sent then
/// and no file is left) or the hand-over failed.
bool SendMsgProc(TSMTPConnection* SMTPConnection, std::string& FFrom, std::string_view FTo, std::string_view FSubject,
                 std::string_view FText, bool FFile, TSendSendType SendType, bool BlankFrom);

}  // namespace SMTPUnit
