#pragma once
// IMUnitArchive: the IM message archive and the messages the server sends.
//
// Archive: every chat message can be written to a server-wide daily log
// (`LogPath` + "im/" + "yyyymmdd.log", with `IMArchive`) and to each local
// party's history (its mailbox folder + "~im/history/" + the other party's
// bare JID + "/" + "yyyymm.log", with `IMUserHistory`), one line a message:
//   "[yyyy-mm-dd hh:nn:ss] <from> <to> [subject] body" CR LF
// A party's folder name is made safe: characters not allowed in file
// names, "/" and "\" become "_", as does a leading "." (so no name is "."
// or ".." or leaves the history folder).
//
// Server messages: the delivery engine turns e-mail into an instant message
// for a local user; the stanza goes to the IM service through its pipe
// ("IMSendMessage"), optionally only when the user is online (its
// "last.dat" names a session).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/StructureUnit.h"

namespace IMUnit {

struct TIMConnection;

/// One archived message (for archive readers).
struct TIMArchiveItem {
  int32_t Time = 0;
  std::string Sender;
  std::string Recipient;
  std::string Subject;
  std::string Body;
};

/// Name of the last-handle file in an account's IM folder.
inline constexpr std::string_view LastHandleFileName = "last.dat";

/// Writes one message to the archive files; true when any write succeeded.
/// False when both Body and Subject are empty.
bool DoMessageArchive(std::string_view From, std::string_view To_, std::string_view Body, std::string_view Subject);
/// The same for the connection's current stanza (`Tag`).
bool DoMessageArchive(const TIMConnection& Connection);
/// The history folder of an account ("~im/history/" in its mailbox folder),
/// for one other party when JID is not empty (its safe folder name + "/").
std::string GetMessageArchivePath(std::string_view MailboxPath, std::string_view JID);
/// The folder name of a party's history: the bare JID with unsafe
/// characters as "_" (never empty, ".", "..", nor with a separator).
std::string ArchiveFolderName(std::string_view JID);
/// The archive line of a message at Time.
std::string ArchiveLine(double Time, std::string_view From, std::string_view To_, std::string_view Body,
                        std::string_view Subject);

/// Reads a local account's session handle from its "last.dat" (a number,
/// or XML with the number at "data/handle"; 0 = offline). False when User
/// is not a local account. pData, when given, receives the file's text.
bool GetIMServerUserHandle(std::string_view User, StructureUnit::TUserSetting& FUser, int64_t& FHandle,
                           std::string* pData = nullptr);

/// Attributes added to a server message's element, in order.
using TIMAttributes = std::vector<std::pair<std::string, std::string>>;

/// Sends a message stanza to a local user through the IM service. FMessageTo
/// may be an "xmpp:" URL; a query holding "online" sends only to an online
/// user. False when the address is not a local account, for an offline
/// user with "online", and when the pipe call fails.
bool SendIMServerMessage(std::string_view FMessageFrom, std::string_view FMessageTo, std::string_view FMessageSubject,
                         std::string_view FMessageBody, std::string_view FMessageType, std::string_view FTags,
                         std::string_view FTag, const TIMAttributes& FAttrs = {});

/// The server message stanza (step by step as `SendIMServerMessage` builds
/// it) for To; Online tells whether the user has a session.
std::string BuildIMServerMessage(std::string_view FMessageFrom, std::string_view To, std::string_view FMessageSubject,
                                 std::string_view FMessageBody, std::string_view FMessageType, std::string_view FTags,
                                 std::string_view FTag, const TIMAttributes& FAttrs, bool Online);

}  // namespace IMUnit
