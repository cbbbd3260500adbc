// A small service program for the service host's tests. It holds the
// service "SvcHostA" (and "SvcHostB" as well when SVCHOST_PAIR=1 is in the
// environment) and runs through the service application wrapper, so that
// the tests can install it, start it under the service manager, control it
// and watch what it reports. Start arguments of a service change its
// handlers:
//   refuse-pause    the pause handler refuses;
//   fail-stop-once  the first stop handler call raises "boom";
//   fail-custom     custom control codes raise "boom";
//   no-start        the start handler says the service did not start.
// Events, message boxes and error-log lines are appended to
// <service database>/svchost.events as "<source>|<type>|<text>".
//
// "--kill <pid>" instead calls `ProcessUnit::kill` (as the user "nobody"
// when started as root, so that the process refuses) and prints the
// error-log lines; the exit code is 0 when kill answered true, 1 otherwise.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Components/Lib/ErrorLogUnit.h"
#include "core/ProcessUnit.h"
#include "core/ServicesUnit.h"
#include "platform/rtl/EventLog.h"
#include "platform/rtl/ServiceManager.h"

namespace {

std::mutex EventsLock;

void AppendEvent(std::string_view Source, int Type, std::string_view Text) {
  std::lock_guard<std::mutex> G(EventsLock);
  const std::string Path = rtl::ServiceDatabasePath() + "svchost.events";
  const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (Fd < 0) return;
  const std::string Line = std::string(Source) + "|" + std::to_string(Type) + "|" + std::string(Text) + "\n";
  (void)!write(Fd, Line.data(), Line.size());
  close(Fd);
}

bool ErrorLine(const char* Line) {
  AppendEvent("ErrorLog", 0, Line);
  return true;
}

bool PrintLine(const char* Line) {
  std::printf("%s\n", Line);
  std::fflush(stdout);
  return true;
}

bool HasParam(const Services::TService& S, std::string_view Word) {
  for (int I = 1; I < S.GetParamCount(); ++I)
    if (S.GetParam(I) == Word) return true;
  return false;
}

class THostService : public Services::TService {
 public:
  explicit THostService(rtl::TComponent* AOwner) : TService(AOwner) {}

  void Setup(std::string_view ServiceName, THostService** Slot) {
    SetName(ServiceName);
    FDisplayName = std::string(ServiceName) + " test service";
    FDescription = "Runs the service host's tests";
    FSlot = Slot;
    *Slot = this;
    FOnStart = [](TService& S, bool& Started) {
      if (HasParam(S, "no-start")) Started = false;
    };
    SetOnPause([](TService& S, bool& Allowed) {
      if (HasParam(S, "refuse-pause")) Allowed = false;
    });
    SetOnStop([this](TService& S, bool&) {
      if (HasParam(S, "fail-stop-once") && !FStopFailed) {
        FStopFailed = true;
        throw std::runtime_error("boom");
      }
    });
  }

  bool DoCustomControl(uint32_t CtrlCode) override {
    if (HasParam(*this, "fail-custom")) throw std::runtime_error("boom");
    return TService::DoCustomControl(CtrlCode);
  }

  rtl::LPHANDLER_FUNCTION GetServiceController() override {
    return FSlot == &First ? &FirstController : &SecondController;
  }

  static THostService* First;
  static THostService* Second;

 private:
  static void FirstController(uint32_t Code) {
    if (First) First->Controller(Code);
  }
  static void SecondController(uint32_t Code) {
    if (Second) Second->Controller(Code);
  }
  THostService** FSlot = nullptr;
  bool FStopFailed = false;
};

THostService* THostService::First = nullptr;
THostService* THostService::Second = nullptr;

int RunKill(const char* PidText) {
  if (geteuid() == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
  }
  ErrorLogUnit::LoggingProc = PrintLine;
  return ProcessUnit::kill(static_cast<uint32_t>(std::strtoul(PidText, nullptr, 10)), 9) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--kill") == 0) return RunKill(argv[2]);
  ErrorLogUnit::LoggingProc = ErrorLine;
  rtl::SetEventSink([](std::string_view Source, uint16_t Type, std::string_view Text) {
    AppendEvent(Source, Type, Text);
  });
  try {
    ServicesUnit::InitServicesUnit();
    ServicesUnit::Application->Initialize("", "", ServicesUnit::RunAsService, "", "", false);
    THostService* A = nullptr;
    ServicesUnit::Application->CreateForm(A);
    A->Setup("SvcHostA", &THostService::First);
    const char* Pair = std::getenv("SVCHOST_PAIR");
    if (Pair && std::strcmp(Pair, "1") == 0) {
      THostService* B = nullptr;
      ServicesUnit::Application->CreateForm(B);
      B->Setup("SvcHostB", &THostService::Second);
    }
    if (!ServicesUnit::RunAsService) {
      // Said from inside the message loop, once it handles signals.
      rtl::Application->OnMessage = [](const rtl::TMessage& M) {
        if (M.Msg == rtl::WM_USER) PrintLine("desktop mode");
      };
      rtl::Application->PostMessage(rtl::WM_USER);
    }
    ServicesUnit::Application->Run();
    std::printf("run ended\n");
    std::fflush(stdout);
  } catch (const rtl::Exception& E) {
    std::fprintf(stderr, "%s: %s\n", E.ClassName(), E.what());
    return 3;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 3;
  }
  THostService::First = THostService::Second = nullptr;
  ServicesUnit::DoneServicesUnit();
  Services::DoneApplication();
  rtl::DoneForms();
  return 0;
}
