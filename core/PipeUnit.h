#pragma once
// PipeUnit: the small protocol spoken on the services' pipes. A caller
// sends a numbered command frame and reads one length-prefixed reply, or
// sends the older fixed frame that carries a window message. Each service
// listens on the pipe named after its service name
// (`ServicesFuncUnit::GetServiceName`); the transport is
// core/PipeTransportUnit.h. The serving end's readers of these frames are
// here too.
//
// Command frame (one write; integers 32-bit little-endian):
//   0, 4: command identifier; 4, 4: L = 4 + the payload length; 8, L - 4:
//   the payload, either the parameter form (eight fields joined by ";": the
//   Base64 text of the function name, then of parameters 1 to 7, empty ones
//   as empty fields) or the single form (raw bytes, not encoded).
// Reply: one length-prefixed string.
// Message frame (20 bytes, one write): 4096 (post) or 4099 (send and wait),
//   message number, WParam, LParam, message result (sent as 0). The reply
//   to 4099 is one read of at most 2,048 bytes; its first four bytes are
//   the 32-bit message result.
//
// No routine raises. A service that can not be reached gives false (or 0)
// with `piperrUnknown`, a time-out `piperrTimeout`. A call with time-out 0
// waits for the open as the transport does and for the reply at most
// `UnansweredCommandWait`.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/ServicesFuncUnit.h"
#include "core/PipeTransportUnit.h"

namespace PipeUnit {

using PipeTransportUnit::TPipe;
using PipeTransportUnit::TPipeClient;
using PipeTransportUnit::TPipeError;
using ServicesFuncUnit::TServiceType;

/// Message frames.
inline constexpr uint32_t PipeMessagePost = 4096;
inline constexpr uint32_t PipeMessageSend = 4099;
/// Command frames.
inline constexpr uint32_t PipeCommandCalendar = 4105;        ///< groupware function (parameter form)
inline constexpr uint32_t PipeCommandSIP = 4111;             ///< IM or SIP function (parameter form)
inline constexpr uint32_t PipeCommandControl = 4112;         ///< control-service function (parameter form)
inline constexpr uint32_t PipeCommandFastLog = 4130;         ///< one fast-logger record (single form); reply "1"
inline constexpr uint32_t PipeCommandRequestStream = 4131;   ///< opens a request stream (single form)
inline constexpr uint32_t PipeCommandResponseStream = 4132;  ///< opens a response stream (single form)
inline constexpr uint32_t PipeCommandInvalidate = 4133;      ///< "invalidate" + file name (parameter form); reply "1"

/// Size of a message frame, and the most a 4099 reply read takes.
inline constexpr uint32_t MessageFrameSize = 20;
inline constexpr uint32_t MessageReplyMaxSize = 2048;
/// The longest payload a serving end takes in a command frame (bytes).
inline constexpr uint32_t MaxCommandPayload = 64 * 1024 * 1024;
/// The longest wait for a reply when the caller gave no time-out, ms.
inline constexpr uint32_t UnansweredCommandWait = 300000;
/// Fields of the parameter form: the name and seven parameters.
inline constexpr size_t PipeParameterFields = 8;

/// Sends one command frame to the service of kind ServiceType and reads its
/// reply into FResult (emptied first, and left empty on failure).
/// The parameter form carries Name and Param1..Param7; with OneParamMode
/// the frame carries Name alone as raw bytes. pPipe, when given, is the
/// caller's kept client: used when set, else the new client is stored
/// there and stays open (the caller frees it, and resets it after a failed
/// exchange); without pPipe the client lives for this call only. TimeOut
/// (ms, 0 = none) is given to a new client. True when the frame was
/// written and a whole reply read (an empty reply included).
bool SendServicePipeCommand(TServiceType ServiceType, uint32_t CommandID, std::string& FResult, std::string_view Name,
                            std::string_view Param1, std::string_view Param2, std::string_view Param3,
                            std::string_view Param4, std::string_view Param5, std::string_view Param6,
                            std::string_view Param7, std::unique_ptr<TPipeClient>* pPipe, uint32_t TimeOut,
                            TPipeError* PipeError, bool OneParamMode);

/// Sends a message frame to the service of kind ServiceType over a new
/// connection. With FRead (frame 4099) it returns the message result of the
/// reply (0 when none came or it held fewer than four bytes); without it
/// (frame 4096) 1 when the frame was written, else 0.
int32_t SendServicePipeMessage(TServiceType ServiceType, uint32_t Msg, int32_t WParam, int32_t LParam, bool FRead,
                               uint32_t Timeout);

/// Delivers a window message to a running service: false, and nothing
/// sent, when the service is not running
/// (`ServicesFuncUnit::IsServiceRunning`); otherwise true when a 4096 frame
/// was written.
bool PostServerMessage(TServiceType ServiceType, uint32_t Msg, int32_t WParam, int32_t LParam);

/// A groupware function call: command 4105 to `stCalendar`.
bool PipeCalendarData(std::string& FResult, std::string_view Name, std::string_view Param1 = {},
                      std::string_view Param2 = {}, std::string_view Param3 = {}, std::string_view Param4 = {},
                      std::string_view Param5 = {}, uint32_t TimeOut = 0, TPipeError* PipeError = nullptr);
/// An instant-messaging or SIP function call: command 4111 to `stIM`.
bool PipeSIPData(std::string& FResult, std::string_view Name, std::string_view Param1 = {},
                 std::string_view Param2 = {}, std::string_view Param3 = {}, std::string_view Param4 = {},
                 uint32_t TimeOut = 0, TPipeError* PipeError = nullptr);
/// A control-service function call: command 4112 to `stControl`.
bool PipeControlData(std::string& FResult, std::string_view Name, std::string_view Param1 = {},
                     std::string_view Param2 = {}, std::string_view Param3 = {}, std::string_view Param4 = {},
                     std::string_view Param5 = {}, std::string_view Param6 = {}, std::string_view Param7 = {},
                     uint32_t TimeOut = 0, TPipeError* PipeError = nullptr);

/// Does nothing; the senders call it before they connect.
void CheckPipes();

// ---- The serving end ----------------------------------------------------------------------------

/// One frame as a serving end read it.
struct TServicePipeRequest {
  /// 4096 or 4099 for a message frame, else the command identifier.
  uint32_t CommandID = 0;
  /// A command frame's payload as sent.
  std::string Payload;
  /// A message frame's fields.
  uint32_t Msg = 0;
  int32_t WParam = 0;
  int32_t LParam = 0;

  bool IsMessage() const { return CommandID == PipeMessagePost || CommandID == PipeMessageSend; }
};

/// Reads one message or command frame from Pipe into Request. False on a
/// pipe failure or a malformed frame: a length field below 4, or a payload
/// longer than `MaxCommandPayload` (refused before anything is allocated).
bool ReadServicePipeRequest(TPipe& Pipe, TServicePipeRequest& Request, TPipeError* PipeError);

/// Splits a parameter-form payload at every ";" and decodes each field
/// from Base64 into Fields (the name, then parameters 1 to 7); fields a
/// sender left off stay empty. False for a payload of more than eight
/// fields (Fields then empty).
bool DecodePipeParameters(std::string_view Payload, std::array<std::string, PipeParameterFields>& Fields);

/// Writes the reply to a command frame (one length-prefixed string).
bool AnswerServicePipeCommand(TPipe& Pipe, std::string_view Reply, TPipeError* PipeError);
/// Writes the reply to a 4099 message frame: the 32-bit message result.
bool AnswerServicePipeMessage(TPipe& Pipe, int32_t Result, TPipeError* PipeError);

}  // namespace PipeUnit
