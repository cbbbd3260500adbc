/*
 * Decides whether waiting mail should bring up the dial-up line and, if so, posts the request to
 * the control service. ProceedDialFunction settles on one trigger in a fixed order: force, then
 * the number of waiting queue files, then a header match found by GetDialHeader. Nothing is kept
 * between calls, so an edited list takes effect with the next message checked.
 */
#include "smtp/SMTPUnitRetry.h"

#include <fstream>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/PipeUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/MailQueueUnitRetry.h"

namespace SMTPUnit {

namespace {

/// The longest header line compared; longer lines are read in pieces.
constexpr std::size_t MaxDialHeaderLine = 65536;

}  // namespace

bool GetDialHeader(std::string_view FileName) {
  bool Error = false;
  const std::string List =
      SystemUnit::LoadFileToString(CommandUnit::ConfigPath + std::string(DialHeaderFile), false, false, false, &Error);
  if (Error || List.empty()) return false;
  // Each list entry ends up with CR LF on both sides, so the search below hits whole lines only:
  // an entry "x-dial: yes please" does not match a header line "X-Dial: yes".
  std::string Text = "\r\n";
  std::size_t Pos = 0;
  while (Pos <= List.size()) {
    std::size_t End = List.find('\n', Pos);
    if (End == std::string::npos) End = List.size();
    const std::string Line = rtl::Trim(StringUnit::CommentString(std::string_view(List).substr(Pos, End - Pos), 0));
    if (!Line.empty()) Text += rtl::LowerCase(Line) + "\r\n";
    Pos = End + 1;
  }
  if (Text.size() == 2) return false;
  std::ifstream In{std::string(FileName), std::ios::binary};
  if (!In) return false;
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.size() > MaxDialHeaderLine) Line.resize(MaxDialHeaderLine);
    // The CR has to go before the empty test, or the blank line ending a CR LF header would not be
    // recognised.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (Line.empty()) break;
    if (Text.find("\r\n" + rtl::LowerCase(rtl::Trim(Line)) + "\r\n") != std::string::npos) return true;
  }
  return false;
}

bool ProceedDialFunction(std::string_view FileName, bool Force) {
  const auto& EventLog = StructureUnit::MailServer.Config.EventLog;
  bool Dial = Force;
  // With a threshold set, the header is not consulted even when the count falls short: at 5, 3
  // retry files plus 1 outgoing file do not dial.
  if (!Dial && EventLog.More.DialOnDemandExceed > 0) {
    const int Waiting = MailQueueUnit::GetForwardFilesTotal(MailQueueUnit::GetForwardDirName(rtl::Now(), false), false) +
                        MailQueueUnit::GetForwardFilesTotal(CommandUnit::OutgoingPath, false);
    Dial = Waiting >= EventLog.More.DialOnDemandExceed;
  } else if (!Dial && !FileName.empty() && EventLog.DialOnDemandHeader) {
    Dial = GetDialHeader(FileName);
  }
  if (!Dial) return false;
  return PipeUnit::PostServerMessage(ServicesFuncUnit::stControl, DialServerMessage, 0, 0);
}

}  // namespace SMTPUnit
