#pragma once
// IMUnitState: the working state of the IM code that the services share
// with the hosting IM service: the table of connected client sessions, the
// IM services (`ServiceNodes`), the outgoing server links (`ServerNodes`),
// the conference rooms, the dialback key number and the per-file locks of
// the pending files; and the small routines on an account's IM folder, on
// stanza ids and on the XML attributes of stored records.
//
// The hosting IM service fills these tables; it registers and removes the
// sessions, sets `RandomKeyID` once and may install `SmallFilesCache`.
// Every table is changed and read under the named lock `tlStandard`
// (`CommandUnit::ThreadLock`), unless a routine below says it takes it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"
#include "messaging/IMUnitPrivacy.h"

namespace MiscUnit {
class TCSAnsiStringList;
}
namespace SmallFilesCacheUnit {
class TSmallFilesCache;
}
namespace SocketsUnit {
class TSocketEvent;
}
namespace XMLUnit {
class TXMLObject;
}

namespace IMUnit {

class TRooms;
class TIMClientThread;

/// Account data of a session.
struct TUserData {
  std::string MailboxPath;  ///< the account's mailbox path as stored
  StructureUnit::TAccountType AccountType = StructureUnit::atPOP3;
  bool SpamAdmin = false;
  bool Admin = false;
  uint8_t ServicesAccess = 0;
  std::string Name;  ///< the account's name
  bool AntiSpam = false;
  int32_t DeleteOlderDays = 0;
};

/// Presence of a session.
struct TPresence {
  bool Available = false;
  bool Invisible = false;
  std::string Show;
  std::string Data;
  int32_t Priority = 0;
  bool SIP = false;  ///< the account has a registered SIP device
};

/// One client or server stream of the IM service. The IM code reads `Tag`,
/// `FFrom`, `FTo`, `Server`, `JID` and `PUser`; the other fields are the
/// service's own.
struct TIMConnection {
  int32_t ID = 0;
  bool FSSL = false;
  bool FCompress = false;
  StructureUnit::TUserSetting* PUser = nullptr;  ///< the connection's account (not owned)
  uint32_t ThreadID = 0;
  double Start = 0;
  std::string Tag;     ///< XML of the current stanza
  std::string TagName;
  std::string XML;
  bool Close = false;
  std::string FID;
  std::string FFrom;   ///< the stanza's from
  std::string FTo;     ///< the stanza's to
  std::string Fxmlns;
  std::string FType;
  std::string StreamTo;
  std::string ServerFrom;
  bool Server = false;  ///< a server-to-server stream
  std::string JIDPath;
  std::string JID;      ///< the authenticated client's JID
  bool Authenticated = false;
};

/// The state of one connected client resource.
struct TIMSessionData {
  TUserData UserData;
  std::string JID;  ///< full JID, with resource
  TPresence Presence;
  /// Signalled to wake the session's connection thread (the host makes it;
  /// may be null in a table of the tests).
  std::unique_ptr<SocketsUnit::TSocketEvent> Event;
  bool Pending = false;
  std::string PendingXML;    ///< XML still to be sent; appended to
  uint32_t PendingFlags = 0; ///< bit 0: the presence must be sent out again
  TPrivacy Privacy;
};

/// A session: its data and its connection (the connection belongs to the
/// IM service and outlives the session's entry in the table).
class TIMSessionObject {
 public:
  TIMSessionObject();
  ~TIMSessionObject();
  TIMSessionObject(const TIMSessionObject&) = delete;
  TIMSessionObject& operator=(const TIMSessionObject&) = delete;

  TIMSessionData Data;
  TIMConnection* Connection = nullptr;
};

/// Sessions are shared-owned: a caller that got one keeps it alive after
/// the IM service removed it from the table.
using TIMSessionPtr = std::shared_ptr<TIMSessionObject>;
using TIMSessionList = std::vector<TIMSessionPtr>;

/// The table of active client sessions: per bare JID (`JIDKey`) the
/// sessions of its connected resources, in the order they were added.
class TSessions {
 public:
  /// Adds a session under the key of its `Data.JID`. A null session adds
  /// nothing.
  void AddSession(TIMSessionPtr Session);
  /// Removes the session (wherever its key is); true when it was there. A
  /// key whose list becomes empty goes.
  bool RemoveSession(const TIMSessionObject* Session);
  /// The sessions of the bare JID of JID; nullptr when there are none. The
  /// list is valid until the table changes.
  const TIMSessionList* Find(std::string_view JID) const;
  /// The number of sessions of the bare JID of JID whose full `JID` is not
  /// JID (`SameJID`: node and domain folded, resource exact); 0 when there
  /// are none.
  int32_t GetJIDCount(std::string_view JID) const;
  /// Number of bare JIDs with sessions.
  std::size_t Count() const { return Hash.size(); }
  void Clear() { Hash.clear(); }

 private:
  std::map<std::string, TIMSessionList> Hash;
};

/// A history entry of a conference service.
struct THistoryEntry {
  std::string Room;
  std::string Path;
  bool SendJoin = false;
};

/// One IM service of "imservices.dat". Every text is at most 255 bytes.
struct TServiceNode {
  std::string Alias;        ///< alias of a service declared with an address
  std::string Name;         ///< the service's JID (domain)
  std::string Description;  ///< "name"
  std::string Category;     ///< lower case
  std::string FType;        ///< lower case
  std::string Browse;       ///< lower case
  std::vector<THistoryEntry> History;
  std::string HistoryString;
  std::string Module;
  std::string Params;
  std::string FormData;
  std::vector<std::string> NS;
  std::string NSString;
  std::string Access;
  TPrivacy Privacy;
};

/// One outgoing server-to-server link.
struct TServerNode {
  TServerNode();
  ~TServerNode();
  TServerNode(const TServerNode&) = delete;
  TServerNode& operator=(const TServerNode&) = delete;

  std::unique_ptr<SocketsUnit::TSocketEvent> Event;  ///< signalled when data was queued
  std::string FromNode;  ///< local domain the link speaks for (lower case)
  std::string ToNode;    ///< remote domain, or a distributed domain's server address (lower case)
  std::string Buffer;    ///< XML queued for sending
  std::shared_ptr<TIMClientThread> Thread;
  double Start = 0;
  // Bookkeeping of the server links (IMUnitLinks):
  uint64_t QueuedSince = 0;  ///< tick count when the oldest stanza of `Buffer` was queued (0: empty)
  bool Retired = false;      ///< the link's thread ended idle; the node may be reused
};

// ---- Module state (one each per process) ----------------------------------------

extern TSessions Sessions;
extern TRooms Rooms;
extern std::vector<TServiceNode> ServiceNodes;
extern std::vector<std::shared_ptr<TServerNode>> ServerNodes;
/// Number mixed into the dialback secret; set once per process by the host.
extern uint32_t RandomKeyID;
/// Locks by key, one per pending file; made by `InitIMUnit`.
extern std::unique_ptr<MiscUnit::TCSAnsiStringList> CSIMSend;
/// When set (by the host; not owned), roster files go through it.
extern SmallFilesCacheUnit::TSmallFilesCache* SmallFilesCache;

/// Start-up: makes `CSIMSend` (its log lines go to the IM log, source
/// "SYSTEM", level debug). Safe to call again.
void InitIMUnit();
/// Close-down: frees `CSIMSend`, empties `ServiceNodes` and `ServerNodes`.
void DoneIMUnit();

// ---- Addresses, folders, ids --------------------------------------------------------

/// The account's IM folder: the full mailbox folder of the stored mailbox
/// path (`AccountUnit::GetUserMailboxPath`) + "~im/".
std::string GetJIDPath(std::string_view MailboxPath);
/// The domain's configuration folder, where its shared roster lives:
/// `ConfigPath` + the lower-case domain of the bare JID + "/". Empty when
/// the domain could not name a folder ("", ".", "..", or holding "/" or
/// "\").
std::string GetSharedRosterPath(std::string_view FTo);
/// The session a single delivery picks: for a bare JID the first session
/// of the highest priority; for a full JID its session, else the last
/// session of the bare JID. Null when none. Takes `tlStandard`.
TIMSessionPtr GetJIDResource(std::string_view JID);
/// The stanza's `FFrom` on a server stream, else the connection's `JID`.
std::string GetFromJID(const TIMConnection& Connection);
/// A new stanza id: "zds_" + 8 letters from "a" to "y".
std::string GetIMNextID();

// ---- Attributes of stored records ------------------------------------------------
// Each returns false. Nothing happens when XML is null. With ToXML the
// attribute TagName is added (an empty value is not written; the value is
// XML-escaped), otherwise it is read into Value.

/// Decimal; a missing or bad number reads as 0.
bool ConvertIntAttrib(XMLUnit::TXMLObject* XML, std::string_view TagName, int32_t& Value, bool ToXML);
/// "1" or "0"; any number other than 0 reads as true.
bool ConvertBoolAttrib(XMLUnit::TXMLObject* XML, std::string_view TagName, bool& Value, bool ToXML);
/// The text as it is.
bool ConvertAnsiStringAttrib(XMLUnit::TXMLObject* XML, std::string_view TagName, std::string& Value, bool ToXML);
/// A short text: what is read is cut to 255 bytes.
bool ConvertStringAttrib(XMLUnit::TXMLObject* XML, std::string_view TagName, std::string& Value, bool ToXML);

/// `Value` cut to 255 bytes (the short texts of the IM records); UTF-8 text
/// is cut before the character that would not fit whole.
std::string CutShort(std::string_view Value);

}  // namespace IMUnit
