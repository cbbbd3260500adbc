#pragma once
// The IM service as the tests host it: what the IM code expects of the
// service that owns the IM state, and nothing more.
// - a server root of its own (config/, mail/, pipes/) with the library's
//   paths pointed at it, restored when the host goes;
// - start-up of the state tables (sessions, services read from
//   "imservices.dat", server links, rooms), `RandomKeyID` from the operating
//   system's generator, a small-files cache installed;
// - client sessions registered and removed (shared-owned, as the table
//   keeps them);
// - the IM pipe (`stIM`): "IMSendMessage" (recipient, sender, stanza) is
//   delivered to the recipient's session (appended to its pending XML, the
//   session woken) and recorded; "SOCKSCall" (module id, JID, data) answers
//   through `OnSOCKSCall`;
// - an account's "last.dat" written; "rooms.xml" read back (libexpat);
// - the receiving side of server dialback: `OnDialbackVerify` answers a
//   "db:verify" of a peer (the listener that reads it belongs with the
//   server-link tests and is added below its marker).

#include <sys/random.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/ServicesFuncUnit.h"
#include "core/SmallFilesCacheUnit.h"
#include "core/SocketsUnitServer.h"
#include "core/StructureUnit.h"
#include "messaging/IMRoomUnit.h"
#include "messaging/IMUnit.h"
#include "testsupport/Files.h"
#include "testsupport/PipeTestService.h"

namespace testsupport {

class TIMTestHost {
 public:
  /// One "IMSendMessage" the host received.
  struct TSentStanza {
    std::string Recipient, Sender, Stanza;
    bool Delivered = false;  ///< a session of the recipient got it
  };

  /// Makes the server root under Root (which must exist and be short enough
  /// for the pipe's socket path) and points the library at it.
  explicit TIMTestHost(std::filesystem::path Root) : FRoot(std::move(Root)) {
    SavedInstall = CommandUnit::InstallPath;
    SavedConfig = CommandUnit::ConfigPath;
    SavedMail = StructureUnit::MailServer.MailPath.Str();
    SavedTransport = StructureUnit::MailServer.IMEmailTransport.Str();
    std::filesystem::create_directories(FRoot / "config");
    std::filesystem::create_directories(FRoot / "mail");
    CommandUnit::InstallPath = FRoot.string() + "/";
    CommandUnit::ConfigPath = (FRoot / "config").string() + "/";
    StructureUnit::MailServer.MailPath = (FRoot / "mail").string() + "/";
    StructureUnit::MailServer.IMEmailTransport = "";
  }
  ~TIMTestHost() {
    Stop();
    CommandUnit::InstallPath = SavedInstall;
    CommandUnit::ConfigPath = SavedConfig;
    StructureUnit::MailServer.MailPath = SavedMail;
    StructureUnit::MailServer.IMEmailTransport = SavedTransport;
  }
  TIMTestHost(const TIMTestHost&) = delete;
  TIMTestHost& operator=(const TIMTestHost&) = delete;

  std::string ConfigPath() const { return CommandUnit::ConfigPath; }
  std::string MailPath() const { return (FRoot / "mail").string() + "/"; }

  /// Start-up of the IM state: tables emptied, the services file read
  /// (rooms created, modules loaded), a fresh `RandomKeyID`, the small-files
  /// cache installed; with WithPipe the IM pipe served. False when the
  /// random number or the pipe could not be had.
  bool Start(bool WithPipe = true) {
    IMUnit::InitIMUnit();
    {
      CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMTestHost_Start");
      IMUnit::Sessions.Clear();
      IMUnit::Rooms.Clear();
      IMUnit::ServerNodes.clear();
    }
    IMRoomUnit::LoadIMServices("", false);
    uint32_t Key = 0;
    if (getrandom(&Key, sizeof Key, 0) != static_cast<ssize_t>(sizeof Key)) return false;
    IMUnit::RandomKeyID = Key;
    Cache = std::make_unique<SmallFilesCacheUnit::TSmallFilesCache>();
    IMUnit::SmallFilesCache = Cache.get();
    if (!WithPipe) return true;
    Pipe = std::make_unique<TPipeTestService>(ServicesFuncUnit::stIM);
    Pipe->SetHandler([this](const std::array<std::string, PipeUnit::PipeParameterFields>& F, std::string& Reply) {
      return Serve(F, Reply);
    });
    return Pipe->Ready();
  }

  /// Close-down: the pipe stops, the cache goes, the tables are emptied.
  void Stop() {
    Pipe.reset();
    IMUnit::SmallFilesCache = nullptr;
    Cache.reset();
    {
      CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMTestHost_Stop");
      IMUnit::Sessions.Clear();
      IMUnit::Rooms.Clear();
    }
    IMUnit::DoneIMUnit();
  }

  // ---- Sessions --------------------------------------------------------------------

  /// Registers a connected resource FullJID of the account whose stored
  /// mailbox path is MailboxPath; its connection record is the host's.
  IMUnit::TIMSessionPtr AddSession(std::string_view FullJID, std::string_view MailboxPath = {},
                                   int32_t Priority = 0) {
    auto S = std::make_shared<IMUnit::TIMSessionObject>();
    S->Data.JID = FullJID;
    S->Data.UserData.MailboxPath = MailboxPath;
    S->Data.Presence.Available = true;
    S->Data.Presence.Priority = Priority;
    S->Data.Event = std::make_unique<SocketsUnit::TSocketEvent>();
    auto C = std::make_unique<IMUnit::TIMConnection>();
    C->JID = FullJID;
    C->Authenticated = true;
    S->Connection = C.get();
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMTestHost_AddSession");
    Connections.push_back(std::move(C));
    IMUnit::Sessions.AddSession(S);
    return S;
  }
  /// The client left: the session leaves the table (holders keep it).
  void RemoveSession(const IMUnit::TIMSessionPtr& S) {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMTestHost_RemoveSession");
    IMUnit::Sessions.RemoveSession(S.get());
  }

  // ---- Files the service writes and reads --------------------------------------------

  /// Writes the account's "last.dat" with Handle, as a bare number or as
  /// XML with the number at "data/handle".
  void WriteLastDat(std::string_view MailboxPath, uint32_t Handle, bool AsXML = false) {
    const std::string N = std::to_string(Handle);
    WriteFileBytes(IMUnit::GetJIDPath(MailboxPath) + "last.dat",
                   AsXML ? "<data><handle>" + N + "</handle></data>" : N);
  }
  /// Reads "rooms.xml" back into Into (appended); false when it is missing
  /// or not well-formed.
  bool ReadRooms(IMUnit::TRooms& Into) { return Into.ImportFromFile(CommandUnit::ConfigPath + "rooms.xml"); }

  // ---- The IM pipe ------------------------------------------------------------------

  std::vector<TSentStanza> Sent() {
    std::lock_guard<std::mutex> L(CS);
    return SentStanzas;
  }
  /// Answers "SOCKSCall" (module id, JID, data); unset: "".
  std::function<std::string(const std::string& MID, const std::string& JID, const std::string& Data)> OnSOCKSCall;

  // ---- Server dialback (receiving side) ----------------------------------------------

  /// Answers a peer's "db:verify" (from, to, id, key): true for "valid".
  std::function<bool(const std::string& From, const std::string& To, const std::string& ID, const std::string& Key)>
      OnDialbackVerify;

 private:
  bool Serve(const std::array<std::string, PipeUnit::PipeParameterFields>& F, std::string& Reply) {
    if (F[0] == "IMSendMessage") {
      TSentStanza S{F[1], F[2], F[3], false};
      if (IMUnit::TIMSessionPtr To = IMUnit::GetJIDResource(S.Recipient)) {
        CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMTestHost_IMSendMessage");
        To->Data.PendingXML += S.Stanza;
        To->Data.Pending = true;
        if (To->Data.Event) To->Data.Event->SetEvent();
        S.Delivered = true;
      }
      Reply = S.Delivered ? "1" : "0";
      std::lock_guard<std::mutex> L(CS);
      SentStanzas.push_back(std::move(S));
      return true;
    }
    if (F[0] == "SOCKSCall") {
      Reply = OnSOCKSCall ? OnSOCKSCall(F[1], F[2], F[3]) : std::string();
      return true;
    }
    return false;
  }

  std::filesystem::path FRoot;
  std::string SavedInstall, SavedConfig, SavedMail, SavedTransport;
  std::unique_ptr<SmallFilesCacheUnit::TSmallFilesCache> Cache;
  std::unique_ptr<TPipeTestService> Pipe;
  std::vector<std::unique_ptr<IMUnit::TIMConnection>> Connections;
  std::mutex CS;
  std::vector<TSentStanza> SentStanzas;
};

}  // namespace testsupport
