/*
 * Turns events into syslog lines and message boxes into standard error lines, and hands both to
 * one optional sink shared by the whole process. An event source is a heap object holding just a
 * name, owned by the caller until it is deregistered.
 */
#include "platform/rtl/EventLog.h"

#include <syslog.h>
#include <unistd.h>

#include <mutex>

namespace rtl {

struct TEventSource {
  std::string Name;
};

namespace {

std::mutex SinkLock;
TEventSink Sink;

void CallSink(std::string_view Source, uint16_t Type, std::string_view Text) {
  // The sink is copied under the lock and called outside it, so it may itself call SetEventSink or
  // report an event without a deadlock.
  TEventSink Copy;
  {
    std::lock_guard<std::mutex> G(SinkLock);
    Copy = Sink;
  }
  if (!Copy) return;
  // An exception from the sink stops here; the text has already gone to its normal output by then.
  try {
    Copy(Source, Type, Text);
  } catch (...) {
  }
}

}  // namespace

HEVENTSOURCE RegisterEventSource(std::string_view SourceName) {
  return new TEventSource{SourceName.empty() ? std::string("Application") : std::string(SourceName)};
}

bool DeregisterEventSource(HEVENTSOURCE Source) {
  if (!Source) return false;
  delete Source;
  return true;
}

bool ReportEvent(HEVENTSOURCE Source, uint16_t EventType, uint16_t, uint32_t, std::string_view Text) {
  if (!Source) return false;
  const int Priority = EventType == EVENTLOG_ERROR_TYPE     ? LOG_ERR
                       : EventType == EVENTLOG_WARNING_TYPE ? LOG_WARNING
                                                            : LOG_INFO;
  ::syslog(LOG_USER | Priority, "%s: %.*s", Source->Name.c_str(), static_cast<int>(Text.size()), Text.data());
  CallSink(Source->Name, EventType, Text);
  return true;
}

void SetEventSink(TEventSink NewSink) {
  std::lock_guard<std::mutex> G(SinkLock);
  Sink = std::move(NewSink);
}

int MessageBox(std::string_view Text, std::string_view Caption, uint32_t Flags) {
  std::string Line(Caption);
  if (!Line.empty()) Line += ": ";
  Line += Text;
  Line += '\n';
  (void)!::write(STDERR_FILENO, Line.data(), Line.size());
  CallSink("MessageBox", (Flags & MB_ICONERROR) ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, Text);
  return IDOK;
}

}  // namespace rtl
