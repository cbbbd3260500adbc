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

// SSLUseUnit (core/SSLUseUnit.h): minimal forms until the TLS module is
// written. No session can be made, so every socket stays plain.

// ---- Pipe commands to other services -------------------------------------------------
// PipeUnit: minimal forms until the pipe transport and the service pipe
// commands are written. No pipe can be opened, so every command fails as
// for a service that is not running.

#include <cstdint>
#include <string_view>

namespace PipeUnit {

/// Result detail of one pipe operation.
enum TPipeError : uint8_t { piperrNone = 0, piperrUnknown = 1, piperrTimeout = 2 };

/// Client end of a service's pipe. Minimal form: never connected.
class TPipeClient {
 public:
  virtual ~TPipeClient() = default;
  bool Success = false;
};

/// Sends command CommandID to the service of kind ServiceType and reads its
/// one reply into FResult; true when the frame was written and a complete
/// reply read. OneParamMode sends Name as raw bytes (single form), else the
/// Base64 fields of Name and the seven parameters. With pPipe a client kept
/// by the caller is used (or made and stored there). TimeOut in ms (0 =
/// none). Minimal form: FResult empty, *PipeError `piperrUnknown`, false.
bool SendServicePipeCommand(int32_t ServiceType, int32_t CommandID, std::string& FResult, std::string_view Name,
                            std::string_view Param1, std::string_view Param2, std::string_view Param3,
                            std::string_view Param4, std::string_view Param5, std::string_view Param6,
                            std::string_view Param7, TPipeClient** pPipe, uint32_t TimeOut, TPipeError* PipeError,
                            bool OneParamMode);

}  // namespace PipeUnit
