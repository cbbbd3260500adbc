#pragma once
// BWUnit: black and white rule files. A rule file is a plain text list of
// rules, one a line, tried from top to bottom: each names an action
// (reject, allow, trash, mark as spam, none, quarantine), a condition on
// the message and optional flags (continue, forward, compose, move or copy
// to a folder, add header lines, priority, message flags, encryption,
// title, reject override). The first rule whose condition holds acts; the
// run ends there unless its flags ask to continue.
//
// Line forms: "d" alone (a default action digit 0-5 for the lines after
// it); "d:item"; "d(flags):item"; a bare item (the current default action).
// Comments ("#", "// ", block comments) are removed first, so a rule that
// needs "#" writes "##". An item is a standard item (IP address, "[group]",
// address or domain with wildcards) or, when one of the marker characters
// "!#$%&=^{}~" occurs among its first four characters, one or more
// extended conditions evaluated by the content filter, joined by "{(0)=&x"
// (AND) or "{(0)=|x" (any other connective: OR).
//
// Rules act on the whole message (global rules), on every recipient of one
// domain (domain rules) or on one recipient (account rules); every action
// they set carries the spam reason 128 ("Rules").

#include <cstdint>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"

namespace SMTPUnit {
struct TSMTPConnection;
}
namespace ContentFilterUnit {
struct TContentFilterRecord;
}

namespace BWUnit {

/// The action of a rule; the digit is how a rule file writes it.
enum BWActionType : uint8_t { aatReject = 0, aatAllow = 1, aatTrash = 2, aatSpam = 3, aatNone = 4, aatQuarantine = 5 };

/// The result of a run: nothing to refuse; deleted for one or more
/// recipients by an account or domain rule; refuse.
enum TFilterResult : uint8_t { fltNone = 0, fltDelete = 1, fltReject = 2 };

/// The spam reason of every action set by rule files.
inline constexpr uint16_t BWSpamReason = 128;
/// Bit 31 of an account index marks domain rules.
inline constexpr uint32_t BWDomainRuleBit = 0x80000000u;
/// Most conditions joined on one line; the rest of a longer line is one
/// more condition text (an input bound, not a file-format limit).
inline constexpr int BWConditionsMax = 256;

/// The flag state of one matching rule.
struct TBWFlags {
  bool Disabled = false;       ///< X
  bool Continue = false;       ///< C
  std::string Email;           ///< F
  std::string Message_;        ///< M
  std::string Folder;          ///< O
  std::string CopyToFolder;    ///< P
  bool Encrypt = false;        ///< E
  int32_t Priority = 0;        ///< Y
  int32_t MessageFlags = 0;    ///< G
  std::string Title;           ///< T
  std::string EditHeader;      ///< H
};

/// Classifies one comment-free, trimmed line: 0 a default line (FAllow
/// changed), 1 a standard item, 2 an extended condition. Line receives the
/// item, FItem the line's action, Flags the flag list (emptied first). With
/// Standard every line is a standard item; a default line then changes
/// FAllow and is also classified as an item itself (result 1).
int GetRecordType(std::string_view SLine, std::string& Line, BWActionType& FItem, BWActionType& FAllow,
                  std::string& Flags, bool Standard);

/// The 1-based position of the first marker character among the first four
/// characters of Line; 0 when there is none.
int IsExtended(std::string_view Line);

/// Reads the prefix of an extended condition and removes it from Line:
/// the field (default `htCustom`), the operator (default `ctContainList`),
/// the string-attribute bits and the negation. Always true.
bool GetExtendedInfo(std::string& Line, StructureUnit::THeaderType& HeaderType, StructureUnit::TContainType& Contain,
                     int32_t& CaseMatch, bool& FBNot);

/// With Body: whether the field is answered from the message body. Without:
/// whether the field needs the message file at all.
bool IsBody(StructureUnit::THeaderType HeaderType, bool Body);

/// The value of a text of the words TRUE and FALSE joined by AND and OR
/// (AND binds more tightly); false (Value unchanged) on any other text.
bool EvaluateBooleanText(std::string_view Text, bool& Value);

/// Runs the account's rules: its own "filter.dat" in its rule folder, else
/// the shared rule set ConfigPath + "antispam/" + `User.BW` in five digits +
/// ".dat"; `fltNone` when `User.BW` is 0 or neither file exists. Default
/// action reject; the message file is used only with FDoFile. sTitle, when
/// given, receives the title of a matching rule.
TFilterResult CheckBWAccount(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& User,
                             std::string_view FDomain, std::string_view BypassFile, bool FDoFile,
                             uint32_t AccountIndex, std::string* sTitle, std::string_view Recipient);

/// Runs one rule file (or, with ItemString, its lines; the file is then
/// still read for body conditions). CheckHost compares standard items with
/// the client's host name and treats every line as a standard item. A
/// missing file, an empty item text and a message the bypass file lists
/// give `fltNone`; an exception ends the run with the result reached.
TFilterResult CheckBWFileGlobal(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view FFile, bool CheckHost,
                                bool FDoFile, std::string_view BypassFile, BWActionType DefaultAllow,
                                const std::string* ItemString, uint32_t AccountIndex, std::string* sTitle,
                                std::string_view Recipient);

/// Prepares the content-filter record for the body conditions of the rule
/// file FFile (`CFR.Bypass` set; an unreadable file leaves it empty).
void ProcessBWBody(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view FFile,
                   ContentFilterUnit::TContentFilterRecord& CFR);

}  // namespace BWUnit
