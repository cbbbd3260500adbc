/*
 * Turns calls between services into frames on a pipe and back. On the calling side, the wrappers
 * fix a service kind and command number and end in SendServicePipeCommand, which connects or
 * reuses a client, writes the frame and waits for the reply. On the serving side,
 * ReadServicePipeRequest tells the two frame kinds apart by their first integer and
 * DecodePipeParameters unpacks the fields. The answer must then come from the routine that matches
 * the frame kind, since the two replies are framed differently.
 */
#include "core/PipeUnit.h"

#include <cstring>

#include "Components/Lib/Base64.h"
#include "core/ServicesFuncUnit.h"
#include "platform/rtl/ServiceManager.h"

namespace PipeUnit {

using PipeTransportUnit::piperrNone;
using PipeTransportUnit::piperrUnknown;

namespace {

// Works byte by byte, so the frame does not depend on the machine's byte order. 4105 is 0x1009 and
// becomes 09 10 00 00.
void PutInt32(char* At, uint32_t Value) {
  At[0] = static_cast<char>(Value & 0xFF);
  At[1] = static_cast<char>((Value >> 8) & 0xFF);
  At[2] = static_cast<char>((Value >> 16) & 0xFF);
  At[3] = static_cast<char>((Value >> 24) & 0xFF);
}

// Each byte is widened to unsigned before the shift; a plain uint8_t would be promoted to int,
// where a top byte of 0x80 or more reaches the sign bit.
uint32_t GetInt32(const uint8_t* At) {
  return static_cast<uint32_t>(At[0]) | static_cast<uint32_t>(At[1]) << 8 | static_cast<uint32_t>(At[2]) << 16 |
         static_cast<uint32_t>(At[3]) << 24;
}

void SetError(TPipeError* PipeError, TPipeError Value) {
  if (PipeError) *PipeError = Value;
}

/// Gives Pipe the reply bound for one exchange when it has no time-out of
/// its own, and puts its own value back afterwards.
class TExchangeBound {
 public:
  // The bound applies to each transfer, so a reply that comes in pieces may take longer in total.
  // Pipe must outlive this object, whose destructor writes to it.
  explicit TExchangeBound(TPipe& Pipe) : FPipe(Pipe), FSaved(Pipe.TimeOut) {
    if (FSaved == 0) FPipe.TimeOut = UnansweredCommandWait;
  }
  ~TExchangeBound() { FPipe.TimeOut = FSaved; }
  TExchangeBound(const TExchangeBound&) = delete;
  TExchangeBound& operator=(const TExchangeBound&) = delete;

 private:
  TPipe& FPipe;
  uint32_t FSaved;
};

std::string ServicePipeName(TServiceType ServiceType) { return ServicesFuncUnit::GetServiceName(ServiceType); }

}  // namespace

bool SendServicePipeCommand(TServiceType ServiceType, uint32_t CommandID, std::string& FResult, std::string_view Name,
                            std::string_view Param1, std::string_view Param2, std::string_view Param3,
                            std::string_view Param4, std::string_view Param5, std::string_view Param6,
                            std::string_view Param7, std::unique_ptr<TPipeClient>* pPipe, uint32_t TimeOut,
                            TPipeError* PipeError, bool OneParamMode) {
  FResult.clear();
  // Stands as the reported error for the early returns below, where no exchange takes place.
  SetError(PipeError, piperrUnknown);
  std::unique_ptr<TPipeClient> Own;
  TPipeClient* Client = nullptr;
  // A kept client is used as it is: ServiceType and TimeOut play no part then, so it has to be
  // connected to the right service already.
  if (pPipe && *pPipe) {
    Client = pPipe->get();
  } else {
    CheckPipes();
    auto Made = std::make_unique<TPipeClient>(ServicePipeName(ServiceType), TimeOut);
    Client = Made.get();
    // Stored before Success is tested, so a failed client is kept too; a later call would find it
    // and return false until the caller resets it.
    if (pPipe)
      *pPipe = std::move(Made);
    else
      Own = std::move(Made);
  }
  if (!Client->Success) return false;

  // Holds eight bytes for the command number and the length, which are filled in once the payload
  // is complete.
  std::string Frame(8, ' ');
  if (OneParamMode) {
    Frame += Name;
  } else {
    const std::string_view Fields[PipeParameterFields] = {Name, Param1, Param2, Param3, Param4, Param5, Param6, Param7};
    for (size_t I = 0; I < PipeParameterFields; ++I) {
      if (I > 0) Frame += ';';
      // Base64 text contains no ";", so a separator can not occur inside a field.
      Frame += Base64::Base64Encode(Fields[I]);
    }
  }
  if (Frame.size() - 4 > static_cast<size_t>(INT32_MAX)) return false;
  PutInt32(Frame.data(), CommandID);
  // The length counts itself and the payload but not the command number: the single form of "abc"
  // makes a frame of 11 bytes with a length of 7.
  PutInt32(Frame.data() + 4, static_cast<uint32_t>(Frame.size() - 4));

  TPipeError Error = piperrUnknown;
  bool Result;
  {
    TExchangeBound Bound(*Client);
    // A failed write skips the read, and Error keeps the outcome of the last step that ran.
    Result = Client->WriteStr(Frame, &Error) && Client->ReadLenStr(FResult, &Error);
  }
  // ReadLenStr can leave part of a string behind when it fails, which must not pass for a reply.
  if (!Result) FResult.clear();
  SetError(PipeError, Error);
  return Result;
}

int32_t SendServicePipeMessage(TServiceType ServiceType, uint32_t Msg, int32_t WParam, int32_t LParam, bool FRead,
                               uint32_t Timeout) {
  CheckPipes();
  TPipeClient Client(ServicePipeName(ServiceType), Timeout);
  if (!Client.Success) return 0;
  char Frame[MessageFrameSize];
  PutInt32(Frame, FRead ? PipeMessageSend : PipeMessagePost);
  PutInt32(Frame + 4, Msg);
  PutInt32(Frame + 8, static_cast<uint32_t>(WParam));
  PutInt32(Frame + 12, static_cast<uint32_t>(LParam));
  PutInt32(Frame + 16, 0);
  // Declared after Client, so it is destroyed first and restores the time-out while Client still
  // exists.
  TExchangeBound Bound(Client);
  const bool Written = Client.WriteStr(std::string_view(Frame, sizeof(Frame)), nullptr);
  if (!FRead) return Written ? 1 : 0;
  if (!Written) return 0;
  std::string Reply;
  // The reply has no length prefix, so one read is made; insisting on all 2048 bytes would keep a
  // 4-byte reply waiting for more. The size test below covers a failed read as well.
  Client.ReadStr(Reply, MessageReplyMaxSize, false, nullptr);
  if (Reply.size() < 4) return 0;
  return static_cast<int32_t>(GetInt32(reinterpret_cast<const uint8_t*>(Reply.data())));
}

bool PostServerMessage(TServiceType ServiceType, uint32_t Msg, int32_t WParam, int32_t LParam) {
  if (!ServicesFuncUnit::IsServiceRunning(ServiceType, rtl::SERVICE_RUNNING, {}, false)) return false;
  // The result 1 says that the frame was written, not that the service has acted on it.
  return SendServicePipeMessage(ServiceType, Msg, WParam, LParam, false, 0) == 1;
}

bool PipeCalendarData(std::string& FResult, std::string_view Name, std::string_view Param1, std::string_view Param2,
                      std::string_view Param3, std::string_view Param4, std::string_view Param5, uint32_t TimeOut,
                      TPipeError* PipeError) {
  // The last two parameters go out as empty fields, so the frame still has eight. No kept client
  // is passed, so each call opens its own connection.
  return SendServicePipeCommand(ServicesFuncUnit::stCalendar, PipeCommandCalendar, FResult, Name, Param1, Param2,
                                Param3, Param4, Param5, {}, {}, nullptr, TimeOut, PipeError, false);
}

bool PipeSIPData(std::string& FResult, std::string_view Name, std::string_view Param1, std::string_view Param2,
                 std::string_view Param3, std::string_view Param4, uint32_t TimeOut, TPipeError* PipeError) {
  return SendServicePipeCommand(ServicesFuncUnit::stIM, PipeCommandSIP, FResult, Name, Param1, Param2, Param3, Param4,
                                {}, {}, {}, nullptr, TimeOut, PipeError, false);
}

bool PipeControlData(std::string& FResult, std::string_view Name, std::string_view Param1, std::string_view Param2,
                     std::string_view Param3, std::string_view Param4, std::string_view Param5,
                     std::string_view Param6, std::string_view Param7, uint32_t TimeOut, TPipeError* PipeError) {
  return SendServicePipeCommand(ServicesFuncUnit::stControl, PipeCommandControl, FResult, Name, Param1, Param2, Param3,
                                Param4, Param5, Param6, Param7, nullptr, TimeOut, PipeError, false);
}

void CheckPipes() {}

// ---- The serving end ----------------------------------------------------------------------------

bool ReadServicePipeRequest(TPipe& Pipe, TServicePipeRequest& Request, TPipeError* PipeError) {
  // Clears a reused Request, so that fields of an earlier frame do not show up beside the new
  // command number.
  Request = TServicePipeRequest{};
  uint8_t Head[MessageFrameSize];
  uint32_t Count = 0;
  // A command frame may end after 8 bytes, so asking for 20 at once could wait for bytes that
  // never come.
  if (!Pipe.Read(Head, 8, Count, true, PipeError)) return false;
  Request.CommandID = GetInt32(Head);
  if (Request.IsMessage()) {
    // The last four of these 12 bytes, the message result, are taken off the pipe but not stored.
    if (!Pipe.Read(Head + 8, MessageFrameSize - 8, Count, true, PipeError)) return false;
    Request.Msg = GetInt32(Head + 4);
    Request.WParam = static_cast<int32_t>(GetInt32(Head + 8));
    Request.LParam = static_cast<int32_t>(GetInt32(Head + 12));
    return true;
  }
  const uint32_t Length = GetInt32(Head + 4);
  // Testing for less than 4 first keeps the unsigned subtraction from wrapping. A length of 11
  // means 7 payload bytes.
  if (Length < 4 || Length - 4 > MaxCommandPayload) {
    SetError(PipeError, piperrUnknown);
    return false;
  }
  Request.Payload.resize(Length - 4);
  if (Request.Payload.empty()) {
    SetError(PipeError, piperrNone);
    return true;
  }
  return Pipe.Read(Request.Payload.data(), Length - 4, Count, true, PipeError);
}

bool DecodePipeParameters(std::string_view Payload, std::array<std::string, PipeParameterFields>& Fields) {
  for (std::string& F : Fields) F.clear();
  size_t Index = 0;
  size_t Start = 0;
  for (;;) {
    const size_t End = Payload.find(';', Start);
    // True here only when a ";" followed the eighth field, so a trailing separator at that point
    // is refused even with nothing after it.
    if (Index == PipeParameterFields) {
      for (std::string& F : Fields) F.clear();
      return false;
    }
    // "QQ==;;Qg==" gives "A", an empty field and "B", and the other five stay empty. An empty
    // payload counts as one empty field and succeeds.
    Fields[Index++] = Base64::Base64Decode(Payload.substr(Start, End == std::string_view::npos ? End : End - Start));
    if (End == std::string_view::npos) return true;
    Start = End + 1;
  }
}

bool AnswerServicePipeCommand(TPipe& Pipe, std::string_view Reply, TPipeError* PipeError) {
  return Pipe.WriteLenStr(Reply, PipeError);
}

// Sent without a length prefix, because SendServicePipeMessage takes the first four bytes as the
// result. A result of -1 goes out as FF FF FF FF.
bool AnswerServicePipeMessage(TPipe& Pipe, int32_t Result, TPipeError* PipeError) {
  char Reply[4];
  PutInt32(Reply, static_cast<uint32_t>(Result));
  return Pipe.WriteStr(std::string_view(Reply, sizeof(Reply)), PipeError);
}

}  // namespace PipeUnit
