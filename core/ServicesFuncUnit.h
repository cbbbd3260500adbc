#pragma once
// ServicesFuncUnit: lookup and control of the server's services.
//
// Minimal form: only what the configuration writer calls. The service
// lookup and control module completes it.

namespace ServicesFuncUnit {

/// Applies the services' configured start-up types (`SS_SMTP`, `SS_POP3`,
/// `SS_Control`, `SS_IM`, `SS_GW` of the configuration record) to the
/// service manager. In this minimal form no service manager is bound, so
/// there is nothing to change and nothing happens. Never raises.
void CheckServiceStartup();

}  // namespace ServicesFuncUnit
