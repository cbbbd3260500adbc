// The AVG binding: one TCP connection to the scanning daemon per request,
// a line dialogue with three-digit reply codes.

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/CommandUnit.h"
#include "core/SocketsUnit.h"
#include "core/StructureUnit.h"
#include "filters/AVPluginUnitEngines.h"
#include "filters/AVPluginUnitPrivate.h"
#include "platform/rtl/SysUtils.h"

namespace AVPluginUnit {

std::string AVGHost = "127.0.0.1";
uint16_t AVGPort = 55555;
std::string AVGParm;
// Applies to each wait for data, not to the whole reply; every chunk received starts it again.
int AVGReadTimeout = 30000;

namespace {
// The only state of a started binding: no connection is kept between requests.
std::atomic<bool> AVGInit{false};
std::atomic<uint32_t> NotScanned{0};
}  // namespace

uint32_t AVNotScannedCount() { return NotScanned.load(); }

// File name and reason are each cut to 255 characters to keep the log line short.
void AVNotScanned(std::string_view Engine, std::string_view FileName, std::string_view Why) {
  NotScanned.fetch_add(1);
  std::string Line = "Antivirus - ";
  Line += Engine;
  Line += " did not scan '";
  Line += FileName.substr(0, 255);
  Line += "': ";
  Line += Why.substr(0, 255);
  CommandUnit::DoLog(CommandUnit::ltAV, "SYSTEM", Line, StructureUnit::ltDebug);
}

bool TAVGReplyReader::Feed(std::string_view Chunk) {
  // `Code` is left as it was, so a reply that breaks off before its final line still reads -1.
  if (Chunk.empty()) return true;  // nothing read: stop
  Text.append(Chunk);
  // `Whole` keeps the continuation lines too, but never grows past `AVGMaxReply`.
  if (Whole.size() < AVGMaxReply) Whole.append(Chunk.substr(0, AVGMaxReply - Whole.size()));
  // Drops finished continuation lines from the front. For "220-a", "220-b", "220 ready" only the
  // last line stays in `Text`. A continuation line whose line feed has not arrived yet is kept for
  // the next chunk.
  while (Text.size() >= 4 && Text[3] == '-') {
    const size_t LF = Text.find('\n');
    if (LF == std::string::npos) break;
    Text.erase(0, LF + 1);
  }
  if (!Text.empty()) {
    const size_t LF = Text.find('\n');
    // Complete only when the first line feed is also the last character; until then the caller
    // goes on reading.
    if (LF != std::string::npos && LF == Text.size() - 1) {
      Code = -1;
      // The three digits are checked before they are used: "403 ..." gives 4 * 100 + 0 * 10 + 3 =
      // 403, anything else leaves -1.
      if (Text.size() >= 3 && std::all_of(Text.begin(), Text.begin() + 3, [](char C) { return C >= '0' && C <= '9'; }))
        Code = (Text[0] - '0') * 100 + (Text[1] - '0') * 10 + (Text[2] - '0');
      return true;
    }
  }
  // Bounds the memory used for a final line that never ends.
  if (Text.size() >= AVGMaxReply) {
    Code = -1;
    return true;
  }
  return false;
}

std::string AVGVirusName(std::string_view ReplyLine) {
  std::string_view L = ReplyLine;
  while (!L.empty() && (L.back() == '\n' || L.back() == '\r')) L.remove_suffix(1);
  // For "403 x: Eicar :y" the text between the first and second colon is taken and trimmed to
  // "Eicar". Without a second colon, everything after the first one is used.
  const size_t C1 = L.find(':');
  std::string Name;
  if (C1 != std::string_view::npos) {
    std::string_view Rest = L.substr(C1 + 1);
    const size_t C2 = Rest.find(':');
    Name = rtl::Trim(C2 == std::string_view::npos ? Rest : Rest.substr(0, C2));
  }
  return Name.empty() ? std::string("Unknown Virus") : Name;
}

void AVGParseDBInfo(std::string_view Greeting, TAVDBInfo& Info) {
  // The third line of the whole greeting.
  size_t Pos = 0;
  // Skips two lines. A greeting with fewer than two line feeds returns here and leaves Info
  // untouched.
  for (int I = 0; I < 2; ++I) {
    const size_t LF = Greeting.find('\n', Pos);
    if (LF == std::string_view::npos) return;
    Pos = LF + 1;
  }
  std::string_view Line = Greeting.substr(Pos);
  const size_t LF = Line.find('\n');
  if (LF != std::string_view::npos) Line = Line.substr(0, LF);
  std::string L(Line);
  // Tabs become spaces so that one separator is enough for the split below.
  std::replace(L.begin(), L.end(), '\t', ' ');
  while (!L.empty() && L.back() == '\r') L.pop_back();
  std::vector<std::string> Fields;
  size_t S = 0;
  // Every single space separates, so two in a row produce an empty field. The split stops after 65
  // fields, which bounds the work on an overlong line.
  while (true) {
    const size_t B = L.find(' ', S);
    Fields.push_back(L.substr(S, B == std::string::npos ? std::string::npos : B - S));
    if (B == std::string::npos) break;
    S = B + 1;
    if (Fields.size() > 64) break;
  }
  // The version is expected in the fourth field, and a shorter line gives nothing. For "220-a b c
  // 1/2 2024-01-05" the version is "1/2" and the date is read from the field after it.
  size_t V = 3;
  if (V >= Fields.size()) return;
  // Without a slash in the fourth field, the next 20 are searched for the first one that has a
  // slash or is empty; if there is none, the fourth field is used after all.
  if (Fields[V].find('/') == std::string::npos) {
    for (size_t I = V + 1; I < Fields.size() && I <= V + 20; ++I) {
      if (Fields[I].find('/') != std::string::npos || Fields[I].empty()) {
        V = I;
        break;
      }
    }
  }
  Info.Version.Assign(Fields[V]);
  if (V + 1 < Fields.size()) {
    const std::string& D = Fields[V + 1];
    std::string Date;
    const size_t P1 = D.find('-');
    const size_t P2 = P1 == std::string::npos ? std::string::npos : D.find('-', P1 + 1);
    // Only text with two dashes is taken apart: "2024-01-05" gives year 2024, month 1, day 5. A
    // part that is no number becomes -1. When no date text results, the daemon's own text is
    // stored.
    if (P2 != std::string::npos) {
      const int Y = static_cast<int>(rtl::StrToIntDef(D.substr(0, P1), -1));
      const int M = static_cast<int>(rtl::StrToIntDef(D.substr(P1 + 1, P2 - P1 - 1), -1));
      const int Dd = static_cast<int>(rtl::StrToIntDef(D.substr(P2 + 1), -1));
      Date = ShortDateText(Y, M, Dd);
    }
    Info.Date.Assign(Date.empty() ? D : Date);
  }
}

namespace {

/// Reads one reply (AVG_ReadLn); the code, or -1 when none came.
int AVG_ReadLn(SocketsUnit::TCustomWinSocket& S, TAVGReplyReader& R) {
  char Buf[255];
  // Ends when the connection closes, a wait runs out, a read brings nothing or the reader has its
  // reply. Since `Code` starts at -1, a silent daemon needs no case of its own. Pass a fresh
  // reader for each reply, because `Feed` appends to what it already holds.
  while (S.Connected()) {
    if (!S.WaitForData(AVGReadTimeout)) break;
    const int N = S.ReadData(Buf, sizeof(Buf));
    if (R.Feed(std::string_view(Buf, N > 0 ? static_cast<size_t>(N) : 0))) break;
  }
  return R.Code;
}

// A partial write counts as a failure. The caller supplies the line end itself.
bool SendLine(SocketsUnit::TCustomWinSocket& S, const std::string& Line) {
  return S.WriteData(Line.data(), static_cast<int32_t>(Line.size())) == static_cast<int>(Line.size());
}

// Returns null on any failure, exceptions included. The caller owns the socket, so each early
// return in a request also destroys it.
std::unique_ptr<SocketsUnit::TCustomWinSocket> Connect() {
  auto S = std::make_unique<SocketsUnit::TCustomWinSocket>();
  try {
    if (S->WinsockOpen("", AVGHost, AVGPort) != 0) return nullptr;
  } catch (...) {
    return nullptr;
  }
  return S;
}

}  // namespace

// Does not contact the daemon, so starting always succeeds; an unreachable daemon shows up only
// when a file is scanned.
bool AVG_Init() {
  AVGInit.store(true);
  return true;
}
void AVG_Done() { AVGInit.store(false); }
bool AVG_Started() { return AVGInit.load(); }

bool AVG_ScanFile(std::string_view FileName, std::string& VirusName, int32_t& Flags) {
  if (!AVGInit.load()) return false;
  // The name goes between double quotes on one line: one that could end
  // the quotes or the line is refused, never sent.
  if (FileName.find_first_of("\"\r\n") != std::string_view::npos) {
    AVNotScanned("AVG", FileName, "file name not allowed in a SCAN line");
    return false;
  }
  try {
    auto S = Connect();
    if (!S) {
      AVNotScanned("AVG", FileName, "daemon not reachable");
      return false;
    }
    TAVGReplyReader Greet;
    // The greeting must be read before anything is sent. Dividing by 100 accepts every 2xx code,
    // and -1 / 100 is 0, so a missing reply fails the same test.
    if (AVG_ReadLn(*S, Greet) / 100 != 2) {
      AVNotScanned("AVG", FileName, "no greeting");
      return false;
    }
    // Sent on every connection, as none is reused, and its reply must be read before SCAN or it
    // would be taken for the scan result.
    if (!AVGParm.empty()) {
      TAVGReplyReader P;
      if (!SendLine(*S, "PARM " + AVGParm + "\r\n") || AVG_ReadLn(*S, P) / 100 != 2) {
        AVNotScanned("AVG", FileName, "PARM refused");
        return false;
      }
    }
    TAVGReplyReader R;
    if (!SendLine(*S, "SCAN \"" + std::string(FileName) + "\"\r\n")) {
      AVNotScanned("AVG", FileName, "SCAN not sent");
      return false;
    }
    const int Code = AVG_ReadLn(*S, R);
    if (Code == 403) {
      MarkScanDone();
      Flags |= AVFlagInfected;
      VirusName = AVGVirusName(R.Text);
      return true;
    }
    // The daemon did scan the file and reported no virus. Marking the scan keeps `AVScanFile` from
    // setting its "no engine" status, while false lets it go on to the next engine.
    if (Code / 100 == 2) {
      MarkScanDone();
      return false;
    }
    // Any other code is no verdict: the scan is counted as not done and `MarkScanDone` is not
    // called, so the dispatcher can tell this from a finished scan.
    AVNotScanned("AVG", FileName, Code < 0 ? "no reply" : "reply " + std::to_string(Code));
  } catch (const std::exception& E) {
    AVNotScanned("AVG", FileName, E.what());
  }
  return false;
}

bool AVG_GetDBInfo(TAVDBInfo& Info) {
  if (!AVGInit.load()) return false;
  Info = TAVDBInfo{};
  try {
    auto S = Connect();
    if (!S) return true;
    TAVGReplyReader Greet;
    if (AVG_ReadLn(*S, Greet) / 100 != 2) return true;
    // Needs `Whole`, since `Text` has lost the continuation lines and with them the line numbering
    // the parser relies on.
    AVGParseDBInfo(Greet.Whole, Info);
  } catch (...) {
  }
  return true;
}

}  // namespace AVPluginUnit
