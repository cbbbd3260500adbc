#pragma once
// ServicesUnit: the one object a server program's main block talks to,
// whichever way the program runs: as a service under the service manager
// (the service host of `Services`) or as an ordinary process with its own
// message loop (`rtl::Application`). The mode is chosen once at start-up
// from the command line.

#include <memory>
#include <string_view>

#include "core/Services.h"
#include "platform/rtl/Forms.h"

namespace ServicesUnit {

/// The mode chosen at start-up.
extern bool RunAsService;

/// Sets `RunAsService`: true unless the command line holds the switch
/// "systray" or "nodaemon" (any case; found by
/// `SystemUnit::FindCmdLineSwitchValue`). CommandLine: a whole command line
/// (program name first); null = the process's own. The service manager of
/// this platform is always there, so the answer of systems without one
/// (false) does not occur.
void GetRunAsService(const char* CommandLine = nullptr);

class TServiceApplication {
 public:
  TServiceApplication() = default;
  ~TServiceApplication() = default;
  TServiceApplication(const TServiceApplication&) = delete;
  TServiceApplication& operator=(const TServiceApplication&) = delete;

  /// Stores RunAsService and initialises the service host (true) or the
  /// ordinary application object (false). The other arguments are accepted
  /// and not used on this platform.
  void Initialize(std::string_view PIDFile, std::string_view STARTFile, bool RunAsService,
                  std::string_view ProcessDir, std::string_view ProcessUser, bool ProcessLogStdEO);
  /// In service mode the class goes to the service host (a service becomes
  /// one of its services), otherwise to the ordinary application object.
  template <class T>
  void CreateForm(T*& Reference) {
    if (FRunAsService) {
      Services::InitApplication();
      Services::Application->CreateForm(Reference);
    } else {
      rtl::InitForms();
      rtl::Application->CreateForm(Reference);
    }
  }
  /// Runs the service host (install and uninstall switches included) or the
  /// ordinary message loop.
  void Run();
  bool FRunAsService = true;
};

/// The single wrapper object: made by `InitServicesUnit` (after
/// `GetRunAsService`), freed by `DoneServicesUnit`.
extern std::unique_ptr<TServiceApplication> Application;
void InitServicesUnit();
void DoneServicesUnit();

}  // namespace ServicesUnit
