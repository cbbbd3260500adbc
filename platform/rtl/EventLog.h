#pragma once
// Run-time layer: the system event log and message boxes. Events go to the
// system log (syslog, facility user, the source name in front of the text);
// a message box, which a console program cannot show, is written to
// standard error. A host or a test may install a sink that receives every
// event (and every message box) as well.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace rtl {

inline constexpr uint16_t EVENTLOG_SUCCESS = 0;
inline constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
inline constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
inline constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;

struct TEventSource;
/// An event source; free with `DeregisterEventSource`.
using HEVENTSOURCE = TEventSource*;

/// A source named SourceName (empty gives "Application"). Never null.
HEVENTSOURCE RegisterEventSource(std::string_view SourceName);
/// Frees the source; false for null.
bool DeregisterEventSource(HEVENTSOURCE Source);
/// Reports one event with one text: syslog priority err for the error type,
/// warning for the warning type, info otherwise; the line is
/// "<source>: <text>". False for a null source.
bool ReportEvent(HEVENTSOURCE Source, uint16_t EventType, uint16_t Category, uint32_t EventID,
                 std::string_view Text);

/// Receives each event: source, type, text. Empty = none.
using TEventSink = std::function<void(std::string_view Source, uint16_t EventType, std::string_view Text)>;
void SetEventSink(TEventSink Sink);

inline constexpr uint32_t MB_OK = 0;
inline constexpr uint32_t MB_ICONERROR = 0x10;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;

/// Writes "<caption>: <text>" to standard error (and hands it to the sink
/// with type `EVENTLOG_ERROR_TYPE` for MB_ICONERROR, else the information
/// type, source "MessageBox"); returns IDOK.
int MessageBox(std::string_view Text, std::string_view Caption, uint32_t Flags);

}  // namespace rtl
