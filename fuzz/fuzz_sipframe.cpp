// The SIP stream framer: arbitrary bytes fed in pieces of a size the first
// byte picks must frame into the same messages as the whole input at once,
// each message a header block and its announced body within the limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "voip/SIPServerTCP.h"

namespace {

using namespace SIPServer;

constexpr size_t kMaxInput = 256 * 1024;

std::vector<std::string> Frame(const std::string& Input, size_t Step, TSIPFrameResult& Last) {
  std::vector<std::string> Out;
  std::string PipeLine, Message;
  Last = sfNeedMore;
  for (size_t At = 0; At < Input.size() && Last != sfTooLarge; At += Step) {
    PipeLine.append(Input, At, Step);
    while ((Last = SIPFrameMessage(PipeLine, Message)) == sfComplete) {
      const size_t End = Message.find("\r\n\r\n");
      if (End == std::string::npos || End + 4 > SIPMaxHeaderBytes + 4) std::abort();
      const int64_t Length = SIPStreamContentLength(std::string_view(Message).substr(0, End + 4));
      if (Length < 0 || Message.size() != End + 4 + static_cast<size_t>(Length)) std::abort();
      if (Message[0] == '\r' || Message[0] == '\n') std::abort();
      Out.push_back(Message);
    }
  }
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > kMaxInput) return 0;
  const size_t Step = 1 + Data[0] % 64;
  const std::string Input(reinterpret_cast<const char*>(Data + 1), Size - 1);
  TSIPFrameResult WholeLast, PiecesLast;
  const auto Whole = Frame(Input, Input.size() + 1, WholeLast);
  const auto Pieces = Frame(Input, Step, PiecesLast);
  if (Whole != Pieces || (WholeLast == sfTooLarge) != (PiecesLast == sfTooLarge)) std::abort();
  size_t Total = 0;
  for (const auto& M : Whole) Total += M.size();
  if (Total > Input.size()) std::abort();
  return 0;
}
