#pragma once
// CorePending: minimal forms of server-core globals and routines that other
// modules already call but whose own module has no code yet. Each keeps its
// real module namespace, name and signature; when the owning module is
// written, its declaration replaces the one here.

#include <string>
#include <string_view>
#include <vector>

namespace CommandUnit {

/// The master server of the cluster when this server runs as a slave;
/// empty when it does not. Minimal form: nothing sets it yet (no cluster).
extern std::string FMasterHost;
/// The slave servers of the cluster, ";"-separated; empty outside a cluster.
/// Minimal form: nothing sets it yet.
extern std::string FSlaveHosts;

}  // namespace CommandUnit

// ---- Cluster role (server core) ----------------------------------------------------------

namespace CommandUnit {

/// This server is a slave of a server cluster (set by the server core); no
/// wave of the whole store and no directory-cache scan thread starts on a
/// slave. Minimal form: nothing sets it yet (no cluster).
extern bool FServerSlave;

}  // namespace CommandUnit

// The mailbox update queue lives in messaging/IMAPUnit.h.
#include "messaging/IMAPUnit.h"


// ---- Server session list record (server core) -------------------------------------------------

#include <cstdint>
#include "platform/rtl/ShortString.h"

namespace SessionUnit {

/// One entry of the server's list of running sessions, as the services
/// fill it for their status views. Minimal form: the fields an online
/// meeting sets; nothing keeps a list of them yet.
struct TSession {
  uint8_t Protocol;          ///< service number (`TServiceType`)
  uint32_t ID;               ///< session number
  uint32_t SessionHandle;    ///< handle of the session
  double Start;              ///< start (local date-time)
  int32_t Server;            ///< serving instance
  rtl::TShortString<31> IP;  ///< client address, or a short description
  rtl::TShortString<63> Value;  ///< the session's user
};

}  // namespace SessionUnit
