/*
 * Picks service or ordinary mode from the command line and forwards start-up and the main loop to
 * the matching host. InitServicesUnit has to run first, since it sets RunAsService and creates
 * Application; the mode then given to Initialize steers CreateForm and Run.
 */
#include "core/ServicesUnit.h"

#include "Components/Lib/SystemUnit.h"

namespace ServicesUnit {

bool RunAsService = false;
std::unique_ptr<TServiceApplication> Application;

void GetRunAsService(const char* CommandLine) {
  SystemUnit::AnsiString Value;
  // Either switch alone turns service mode off; Value is filled by the search but not read.
  RunAsService = !SystemUnit::FindCmdLineSwitchValue("systray", Value, false, CommandLine) &&
                 !SystemUnit::FindCmdLineSwitchValue("nodaemon", Value, false, CommandLine);
}

void TServiceApplication::Initialize(std::string_view, std::string_view, bool RunAsServiceMode, std::string_view,
                                     std::string_view, bool) {
  FRunAsService = RunAsServiceMode;
  if (FRunAsService) {
    Services::InitApplication();
    Services::Application->Initialize();
  } else {
    rtl::InitForms();
    rtl::Application->Initialize();
  }
}

void TServiceApplication::Run() {
  if (FRunAsService) {
    Services::InitApplication();
    Services::Application->Run();
  } else {
    rtl::InitForms();
    rtl::Application->Run();
  }
}

void InitServicesUnit() {
  GetRunAsService();
  // A repeated call keeps the existing object.
  if (!Application) Application = std::make_unique<TServiceApplication>();
}

void DoneServicesUnit() { Application.reset(); }

}  // namespace ServicesUnit
