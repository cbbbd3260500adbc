#pragma once
// CorePending: minimal forms of server-core globals and routines that other
// modules already call but whose own module has no code yet. Each keeps its
// real module namespace, name and signature; when the owning module is
// written, its declaration replaces the one here.

#include <string>

namespace CommandUnit {

/// The master server of the cluster when this server runs as a slave;
/// empty when it does not. Minimal form: nothing sets it yet (no cluster).
extern std::string FMasterHost;
/// The slave servers of the cluster, ";"-separated; empty outside a cluster.
/// Minimal form: nothing sets it yet.
extern std::string FSlaveHosts;

/// This server's own host name: the first ";"-separated item of
/// `StructureUnit::GetSystemBindIP()`, trimmed; "localhost" when that is
/// empty.
std::string GetLocalServer();

}  // namespace CommandUnit
