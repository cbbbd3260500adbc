#pragma once
// A service on its pipe, in a thread of a test: records every call as
// "Name(p1|p2|...)" (parameters up to the last one that is not empty) and
// answers from its replies by function name ("1" for the others); a posted
// or sent window message is recorded as "#Msg(WParam|LParam)" and answered 1.
// A handler, when set, may answer a call first (a peer with state).

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/PipeTransportUnit.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"

namespace testsupport {

class TPipeTestService {
 public:
  explicit TPipeTestService(ServicesFuncUnit::TServiceType Service,
                            std::map<std::string, std::string> AReplies = {})
      : Replies(std::move(AReplies)), Server(ServicesFuncUnit::GetServiceName(Service), 4) {
    if (Server.Success) Thread = std::thread([this] { Serve(); });
  }
  ~TPipeTestService() {
    Stop = true;
    if (Thread.joinable()) Thread.join();
  }
  TPipeTestService(const TPipeTestService&) = delete;
  TPipeTestService& operator=(const TPipeTestService&) = delete;

  bool Ready() const { return Server.Success; }
  void SetReply(const std::string& Name, const std::string& Reply) {
    std::lock_guard<std::mutex> L(CS);
    Replies[Name] = Reply;
  }
  /// The name and parameters of a call; true when the handler answered it
  /// (in Reply), false to leave it to the fixed replies.
  using THandler =
      std::function<bool(const std::array<std::string, PipeUnit::PipeParameterFields>& Fields, std::string& Reply)>;
  void SetHandler(THandler H) {
    std::lock_guard<std::mutex> L(CS);
    Handler = std::move(H);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> L(CS);
    return Recorded;
  }
  /// How many calls of the function Name were recorded.
  size_t CountOf(const std::string& Name) {
    size_t N = 0;
    for (const std::string& C : Calls()) N += C.rfind(Name + "(", 0) == 0;
    return N;
  }

 private:
  void Serve() {
    while (!Stop) {
      std::unique_ptr<PipeTransportUnit::TPipe> P = Server.Accept(50, 2000);
      if (!P) continue;
      PipeUnit::TServicePipeRequest R;
      std::array<std::string, PipeUnit::PipeParameterFields> F;
      if (!PipeUnit::ReadServicePipeRequest(*P, R, nullptr)) continue;
      if (R.IsMessage()) {  // a window message: recorded as "#Msg(WParam|LParam)"
        {
          std::lock_guard<std::mutex> L(CS);
          Recorded.push_back("#" + std::to_string(R.Msg) + "(" + std::to_string(R.WParam) + "|" +
                             std::to_string(R.LParam) + ")");
        }
        PipeUnit::AnswerServicePipeMessage(*P, 1, nullptr);
        continue;
      }
      if (!PipeUnit::DecodePipeParameters(R.Payload, F)) continue;
      std::string Line = F[0] + "(";
      size_t Last = 0;
      for (size_t I = 1; I < F.size(); ++I)
        if (!F[I].empty()) Last = I;
      for (size_t I = 1; I <= Last; ++I) Line += (I > 1 ? "|" : "") + F[I];
      Line += ")";
      std::string Reply = "1";
      THandler H;
      {
        std::lock_guard<std::mutex> L(CS);
        Recorded.push_back(Line);
        if (const auto It = Replies.find(F[0]); It != Replies.end()) Reply = It->second;
        H = Handler;
      }
      if (H) {
        std::string Answer;
        if (H(F, Answer)) Reply = Answer;
      }
      PipeUnit::AnswerServicePipeCommand(*P, Reply, nullptr);
    }
  }

  std::mutex CS;
  std::map<std::string, std::string> Replies;
  THandler Handler;
  std::vector<std::string> Recorded;
  PipeTransportUnit::TPipeServer Server;
  std::atomic<bool> Stop{false};
  std::thread Thread;
};

}  // namespace testsupport
