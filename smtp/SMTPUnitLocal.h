#pragma once
// SMTPUnit: local delivery. `HandleLocalMail` is the one entry through which
// a message for a local address reaches the handler of its account kind;
// `HandleUser` delivers to a user account: it applies the recipient's rule
// actions (priority, encryption, flags, header actions) and the spam
// decision on working copies, stores the message in the mailbox, and then
// runs the account's forwarding, copies and auto-responder.
//
// The spooled file is never changed: each change makes a working copy, and
// the copies are removed again on every way out, so the next recipient gets
// the message as it came.

#include <cstdint>
#include <string>

#include "core/StructureUnit.h"

namespace SMTPUnit {

struct TSMTPConnection;

/// Hands the message to the handler of FUser's account kind (the loaded
/// account of Recipient; Index: the recipient's position in the record, or
/// -1). Counts receive statistics and records the account as served. True
/// when the handler succeeded (or none applies); false when it failed or
/// the record has reached the nesting limit (nothing is delivered then).
bool HandleLocalMail(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string& Recipient,
                     int Index);

/// Rule flags carried in bits 6..15 of a recipient's `saFlags` word, and
/// the word's other bits.
inline constexpr uint32_t SAF_Encrypt = 1;
inline constexpr uint32_t SAF_Priority = 2;
inline constexpr uint32_t SAF_PriorityValue = 28;
inline constexpr uint32_t SAF_PriorityShift = 2;
inline constexpr uint32_t SAF_Flags = 32;
inline constexpr uint32_t SAF_FlagsShift = 6;
inline constexpr uint32_t SAF_F_Flagged = 1, SAF_F_Seen = 2, SAF_F_Junk = 4, SAF_F_NonJunk = 8,
                          SAF_F_Label1 = 16, SAF_F_Label2 = 32, SAF_F_Label3 = 64, SAF_F_Label4 = 128,
                          SAF_F_Label5 = 256, SAF_F_Label6 = 512;
/// Mailbox flags of a stored message.
inline constexpr uint32_t cIMAPSeen = 2, cIMAPFlagged = 8, cIMAPNonJunk = 512, cIMAPJunk = 1024,
                          cIMAPLabel1 = 8192, cIMAPLabel2 = 16384, cIMAPLabel3 = 32768, cIMAPLabel4 = 65536,
                          cIMAPLabel5 = 131072, cIMAPLabel6 = 262144;
/// The mailbox flags of a set of rule flags (0 for none).
uint32_t GetMessageFlags(uint32_t Flags);

/// Delivers to the user account FUser the recipient `CurrentRecipient`
/// (Recipient: its envelope address; Action: the spam action decided for
/// it). False only when storing the message failed.
bool HandleUser(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string& Recipient,
                uint16_t Action);

}  // namespace SMTPUnit
