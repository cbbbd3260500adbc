#pragma once
// SMTPUnit: the list server. A message to a list-server account is a
// request: every body line (or the subject) is a command that joins or
// leaves mailing lists, changes a member's mode, edits the sender's black
// and white list or asks for a listing. Changes that need the consent of
// the address concerned wait in the confirmation file until a reply from
// that address names their identifier. Every command ends in one report
// (SMTPUnitListServerReports.h).
//
// Member files, the confirmation file and account rule files change only
// under the `tlListServer` lock; a rewritten file is written whole beside
// the old one and moved over it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"

namespace SMTPUnit {

struct TSMTPConnection;
using TDateTime = double;

/// Kinds of list-server reports, in this order (values 0 to 10).
enum TResponseType : uint8_t {
  rtNone, rtHelp, rtLists, rtWhich, rtReview, rtJoin, rtRights, rtPassword, rtConfirm, rtLeave, rtBLWL
};

/// The report of a request that needs a confirmation but could not be
/// stored ("%s": the address; the list follows).
inline constexpr const char* cLSConfirmFailed =
    "The request for user %s could not be stored for the confirmation, nothing was changed in the mailing list: ";

/// Who answered the confirmation request a command line comes from.
enum TConfirmedBy : uint8_t { cbNone, cbAddress, cbOwner };

/// Longest command line carried out (longer lines are cut).
inline constexpr std::size_t kListCommandMax = 255;
/// Most body bytes read for commands.
inline constexpr int kListBodyMax = 65536;
/// Most arguments of one command line that are looked at.
inline constexpr std::size_t kListArgumentsMax = 16;
/// Lifetime of a pending confirmation, in days (4 hours).
inline constexpr double kConfirmLifetime = 1.0 / 6.0;
/// Random bytes of a confirmation identifier (written as hexadecimal).
inline constexpr std::size_t kConfirmIdBytes = 16;
/// Most lines of a confirmation file that are examined.
inline constexpr std::size_t kConfirmLinesMax = 100000;

/// The context of one request message, shared by the request, command and
/// report routines. Message and ListServer are borrowed.
struct TListServerRequest {
  TSMTPConnection* Message = nullptr;
  StructureUnit::TUserSetting* ListServer = nullptr;
  std::string Recipient;   ///< the list-server address delivered to
  std::string FRecipient;  ///< the same
  std::string FRealFrom;   ///< decoded "From" header
  std::string FFrom;       ///< the requester (Reply-To, From, envelope sender)
  std::string FSendTo;     ///< report recipients, ";"-separated
  bool FOwner = false;     ///< the "From" header names an owner
  bool FRights = true;     ///< the current command is allowed
  bool FFound = false;     ///< a leave or mode command found the member
  std::string FLine;       ///< the current command line as received
  std::string Command;     ///< its command word, upper-cased
  std::string Arguments;   ///< its argument text (after any password)
  /// The mailing list the command names, when it named a served one.
  StructureUnit::TUserSetting TargetList{};
  bool HasTargetList = false;
  std::string TargetAddress;  ///< that list's address (bare)
  /// Set for a line taken from a confirmed request: who confirmed it.
  TConfirmedBy ConfirmedBy = cbNone;
};

/// One line of the confirmation file.
struct TConfirmItem {
  std::string Address;      ///< field 0: the address the request is about
  std::string List;         ///< field 1: the mailing list (or list server)
  int32_t Time = 0;         ///< field 2: local DOS date-time of the request
  std::string Id;           ///< field 3: the confirmation identifier
  std::string CommandLine;  ///< field 4, decoded
};

/// Delivers a message to the list server FUser: reads its commands (or the
/// confirmation it carries) and answers each with a report. Always true.
bool HandleListServer(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                      std::string_view Recipient);

/// Sets FFrom, FRealFrom, FSendTo, FRecipient and FOwner from the message.
void GetDefaultData(TListServerRequest& R);
/// Whether an address of the "From" header is one of the list server's
/// owners (patterns allowed in `OwnerAddress`). Reply-To plays no part.
bool IsOwner(const TListServerRequest& R);

/// The list server's confirmation file: the served-lists file's full path +
/// ".confirm.dat", or, when it names none, "listserver.confirm.dat" in the
/// list server's own mailbox folder.
std::string ConfirmFileName(const TListServerRequest& R);
/// A new confirmation identifier: `kConfirmIdBytes` bytes of the system's
/// random source as lower-case hexadecimal.
std::string NewConfirmId();
/// Appends a pending request (the caller holds the list-server lock).
/// Address must not hold ";", CR or LF. True when the file was written;
/// false when it could not be (nothing stored).
bool AddToConfirmFile(TListServerRequest& R, std::string_view Address, std::string_view List,
                      std::string_view Identifier, std::string_view CommandLine, TDateTime Time);
/// Finds and removes, under the list-server lock, the pending request whose
/// identifier the reply's Subject holds and that its sender may confirm:
/// the "From" address (else the envelope sender) equals the stored address,
/// or the sender is an owner. Expired requests are dropped on the way.
/// True with Address, List and CommandLine filled and R.ConfirmedBy set.
bool GetConfirmFile(TListServerRequest& R, std::string& Address, std::string_view Subject, std::string& List,
                    std::string& CommandLine);
/// The text form of GetConfirmFile: Content (lines ended by CR LF or LF)
/// is scanned from its last line to its first; a line older than
/// `kConfirmLifetime` at Now is removed, a line that cannot be read is
/// kept, and the first line whose identifier occurs in Subject and that
/// Sender may confirm (equal to its address, case-insensitive, or Owner)
/// is taken into Item and removed. Content then holds the remaining lines,
/// each ended by CR LF. Returns whether Content changed; Taken tells
/// whether a line was taken.
bool TakeConfirmation(std::string& Content, std::string_view Subject, std::string_view Sender, bool Owner,
                      TDateTime Now, TConfirmItem& Item, bool& Taken);
/// Reads one confirmation line; false when it has fewer than five fields,
/// a bad time field, an empty identifier or an identifier shorter than 8.
bool ParseConfirmLine(std::string_view Line, TConfirmItem& Item);
/// Removes Lines[Index] by moving the last line into its place.
void RemoveCurrentItem(std::vector<std::string>& Lines, std::size_t Index);

/// The parts of a command line: runs of blanks count as one; the command
/// word upper-cased; with Moderated the password is the first word of the
/// rest (the whole rest when it has no blank, which then stays the argument
/// text too).
struct TCommandLine {
  std::string Command;
  std::string Password;
  std::string Arguments;
};
TCommandLine SplitCommandLine(std::string_view Line, bool Moderated);
/// The ","-separated arguments of Arguments, trimmed (at most
/// `kListArgumentsMax`; a missing one reads as empty).
std::vector<std::string> CommandArguments(std::string_view Arguments);
/// Whether S is a plain mail address (local part and domain of letters,
/// digits and the usual address marks, no patterns, blanks, brackets or
/// separators) or, with AllowDomain, a plain domain name.
bool IsPlainAddress(std::string_view S, bool AllowDomain);

/// Carries out R.FLine. BypassConfirmation: the line comes from a confirmed
/// request, whose rights were checked when it was stored.
void ProceedCommand(TListServerRequest& R, bool BypassConfirmation);
/// Whether this list server serves the mailing list List (bare address).
bool GetListRights(TListServerRequest& R, std::string_view List);
/// Whether Address is an entry of the member file FileName (group entries
/// match their members). Count := the number of lines read; with
/// CountWanted not 0 the whole file is read. False for an empty name or a
/// file that cannot be read.
bool UserAlready(std::string_view FileName, std::string_view Address, int32_t CountWanted, int32_t& Count);

}  // namespace SMTPUnit
