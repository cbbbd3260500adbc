/*
 * Drives a GSM modem over a serial port with AT commands, to send, list and delete short messages
 * in PDU form. Initialize opens the port; InitDevice then puts the modem into PDU mode, which
 * SendSMS and ReadSMS rely on. An exchange is a WriteData followed by a ReadData, whose text stays
 * in Response until the next read overwrites it, and success is judged by finding the OK line
 * there. Log lines go to the owner's callback, except while LogStack holds them back.
 */
#include "messaging/SMSClassUnitModem.h"

#include <chrono>
#include <thread>

#include "platform/rtl/SysUtils.h"

namespace SMSClassUnit {

// The leading CR LF ties each word to the start of a line, so an "OK" inside other text does not
// end a reply.
const char* const SMSReplyOK = "\r\nOK\r\n";
const char* const SMSReplyError = "\r\nERROR\r\n";
const char* const SMSReplyCMS = "\r\n+CMS ERROR:";
const char* const SMSReplyCME = "\r\n+CME ERROR:";

namespace {

constexpr char CtrlZ = 0x1A;
constexpr size_t ReplyBufferStep = 2048;
/// Longest terminator: a terminator ending in new text starts at most this
/// far before it.
constexpr size_t TerminatorSpan = 13;

bool HasOK(std::string_view Reply) { return Reply.find(SMSReplyOK) != std::string_view::npos; }

bool FindTerminator(std::string_view Text, size_t From) {
  for (const char* T : {SMSReplyOK, SMSReplyError, SMSReplyCMS, SMSReplyCME})
    if (Text.find(T, From) != std::string_view::npos) return true;
  return false;
}

std::string FirstLineTrimmed(std::string_view S) {
  // the first line that holds anything: a reply starts with CR LF
  size_t Start = 0;
  while (Start < S.size() && (S[Start] == '\r' || S[Start] == '\n')) ++Start;
  const size_t End = S.find_first_of("\r\n", Start);
  return rtl::Trim(S.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
}

}  // namespace

bool SMSReplyComplete(std::string_view Reply) { return FindTerminator(Reply, 0); }

bool TSMSReplyReader::Add(char C) {
  if (FText.size() == FText.capacity()) FText.reserve(FText.capacity() + ReplyBufferStep);
  FText += C;
  if (C == '\n') {
    if (FindTerminator(FText, FSearchFrom)) return true;
    // Steps back 13 bytes, the length of CR LF "+CMS ERROR:", so a terminator cut by this LF is
    // still found: at 100 bytes the next search starts at 87.
    FSearchFrom = FText.size() > TerminatorSpan ? FText.size() - TerminatorSpan : 0;
  }
  // Ends a read whose text has no closing LF, such as the prompt SendSMS waits for; without the
  // count it would run into the time-out.
  if (FDataCount > 0 && FText.size() >= static_cast<size_t>(FDataCount)) return true;
  return FText.size() >= SMSMaxReply;
}

std::vector<std::string> SMSListEntries(std::string_view Reply) {
  std::vector<std::string> Entries, Lines;
  const std::string Body = rtl::Trim(Reply.substr(0, Reply.find(SMSReplyOK)));
  size_t Start = 0;
  while (Start <= Body.size()) {
    size_t End = Body.find('\n', Start);
    if (End == std::string::npos) End = Body.size();
    std::string Line = rtl::Trim(std::string_view(Body).substr(Start, End - Start));
    if (!Line.empty()) Lines.push_back(std::move(Line));
    Start = End + 1;
  }
  // "+CMGL: 3,1,,24" followed by a PDU line yields that PDU + ";3". The bound keeps I + 1 valid,
  // so a header with no line after it gives no entry.
  for (size_t I = 0; I + 1 < Lines.size(); ++I) {
    const std::string& L = Lines[I];
    if (L.rfind("+CMGL:", 0) != 0 || (L.size() > 6 && L[6] != ' ')) continue;
    const size_t WordStart = L.find_first_not_of(' ', 6);
    if (WordStart == std::string::npos) continue;
    const size_t WordEnd = L.find_first_of(" ,", WordStart);
    Entries.push_back(Lines[I + 1] + ";" +
                      L.substr(WordStart, WordEnd == std::string::npos ? std::string::npos : WordEnd - WordStart));
  }
  return Entries;
}

std::string SMSEntryIndex(std::string_view Entry) {
  const size_t P = Entry.rfind(';');
  return P == std::string_view::npos ? std::string() : std::string(Entry.substr(P + 1));
}

std::string SMSEntryPDU(std::string_view Entry) { return std::string(Entry.substr(0, Entry.rfind(';'))); }

TSMSClass::TSMSClass() = default;

TSMSClass::~TSMSClass() {
  // Dropped first so that the "Device closed" line of Finalize reaches the callback, which must
  // therefore still be valid here.
  LogStack.reset();
  Finalize();
}

std::string TSMSClass::DevicePath(std::string_view Device) {
  if (Device.find('/') != std::string_view::npos) return std::string(Device);
  return "/dev/" + std::string(Device);
}

void TSMSClass::Sleep(int Ms) {
  if (Sleeper)
    Sleeper(Ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

void TSMSClass::Initialize() {
  Initialized = false;
  DeviceOK = false;
  FPort.Close();
  std::string Error;
  if (!FPort.Open(DevicePath(Device), SMSPortBaud, &Error)) {
    Log("Device " + Device + " open error");
    return;
  }
  Log("Device " + Device + " opened");
  Initialized = true;
}

void TSMSClass::Finalize() {
  if (!FPort.IsOpen()) return;
  Log("Device closed");
  FPort.Close();
  Initialized = false;
  Sleep(1000);
}

void TSMSClass::Flush() { FPort.FlushInput(); }

bool TSMSClass::WriteData(std::string_view Data, bool FFlush) {
  if (FFlush) Flush();
  std::string Line = FirstLineTrimmed(Data);
  // With PIN 1234 the log shows "AT+CPIN=**** [13]": the length is that of Data, CR included.
  if (!PIN.empty() && Line.rfind("AT+CPIN=", 0) == 0) {
    for (size_t P = Line.find(PIN); P != std::string::npos; P = Line.find(PIN, P + PIN.size()))
      Line.replace(P, PIN.size(), std::string(PIN.size(), '*'));
  }
  Log(">>> " + Line + " [" + std::to_string(Data.size()) + "]");
  const int Limit = WriteTimeout > 0 ? WriteTimeout : SMSWriteLimitMs;
  return FPort.IsOpen() && FPort.Write(Data, Limit) == Data.size();
}

std::string TSMSClass::ReadData(int DataCount) {
  TSMSReplyReader Reader(DataCount);
  // ReadTimeout bounds the gap before each byte, not the whole reply. A reply that breaks off is
  // kept as it is, and TimeOut is set only when nothing came.
  for (;;) {
    char C;
    if (FPort.ReadByte(C, ReadTimeout) != 1 || Reader.Add(C)) break;
  }
  Response = Reader.Take();
  TimeOut = Response.empty();
  Log("<<< " + FirstLineTrimmed(Response) + " [" + std::to_string(Response.size()) + "]");
  return Response;
}

bool TSMSClass::Command(std::string_view Text) {
  // The flush keeps late bytes of an earlier reply from being taken as the answer to this command.
  WriteData(std::string(Text) + "\r", true);
  return HasOK(ReadData(0));
}

bool TSMSClass::InitDevice() {
  DeviceOK = Command("AT");
  if (!DeviceOK) {
    // a modem still waiting for message input takes Ctrl-Z as its end
    WriteData(std::string(1, CtrlZ) + "\r", true);
    Sleep(1000);
  }
  DeviceOK = Command("AT");
  // Echo off: an echoed command would otherwise fill the four bytes SendSMS reads for the prompt.
  if (DeviceOK) Command("ATE0");
  bool Result = DeviceOK;
  if (Result && !PIN.empty()) {
    Command("AT+CPIN?");
    // The PIN is sent only when the modem asks for it, since repeated wrong entries lock a SIM.
    if (Response.find("CPIN: SIM PIN") != std::string::npos) {
      WriteData("AT+CPIN=" + PIN + "\r", true);
      Sleep(2000);
      ReadData(0);
      Sleep(4000);
    }
  }
  if (Result && !SMSCenter.empty()) {
    // A leading "+" marks an international number, type 145; other numbers go as 129.
    const int Type = SMSCenter[0] == '+' ? 145 : 129;
    const std::string Cmd =
        "AT+CSCA=\"" + TGSMSMSClass::FormatNumber(SMSCenter) + "\"," + std::to_string(Type);
    Command(Cmd);
    if (Response.find(SMSReplyCME) != std::string::npos) {
      Sleep(4000);
      Command(Cmd);
    }
  }
  if (Result) {
    Sleep(1000);
    Result = Command("AT+CMGF=0");
    if (!Result) {
      Sleep(2000);
      Result = Command("AT+CMGF=0");
    }
  }
  if (Result) {
    // Neither reply is checked: "ME" stays selected where the modem accepts it, otherwise "SM"
    // does.
    Command("AT+CPMS=\"SM\",\"SM\",\"SM\"");
    Command("AT+CPMS=\"ME\",\"ME\",\"ME\"");
    if (!ATInit.empty()) {
      size_t Start = 0;
      while (Start <= ATInit.size()) {
        size_t End = ATInit.find('\n', Start);
        if (End == std::string::npos) End = ATInit.size();
        const std::string Line = rtl::Trim(std::string_view(ATInit).substr(Start, End - Start));
        if (!Line.empty()) Command(Line);
        Start = End + 1;
      }
    }
  }
  Log(Result ? "Device initialized" : "Device initialization error");
  return Result;
}

bool TSMSClass::SMSReady() { return Command("AT+CSMS=0"); }

bool TSMSClass::SendSMS(TGSMSMSClass* GSMSMS, std::string_view PDU) {
  std::string Text(PDU);
  if (Text.empty() && GSMSMS) Text = GSMSMS->GetPDU();
  if (Text.size() < 4) return false;  // no TPDU behind the service-centre octet
  // Two hex digits make one octet, and the service-centre octet is not counted: 28 digits give 13.
  // The size check above also keeps this subtraction from wrapping.
  WriteData("AT+CMGS=" + std::to_string(Text.size() / 2 - 1) + "\r", true);
  ReadData(4);
  WriteData(Text + std::string(1, CtrlZ), false);
  ReadData(0);
  // A silent modem gets a second full ReadTimeout to report the submission.
  if (Response.empty()) ReadData(0);
  const bool Result = HasOK(Response);
  // Still no answer: Ctrl-Z ends a message input the modem may be holding open, so that later
  // commands are not taken as text.
  if (Response.empty()) WriteData(std::string(1, CtrlZ) + "\r", false);
  return Result;
}

bool TSMSClass::DeleteSMS(std::string_view Index) { return Command("AT+CMGD=" + std::string(Index)); }

bool TSMSClass::ReadSMS(std::vector<std::string>& List, bool FDelete) {
  List.clear();
  if (!LogStack) LogStack = std::make_unique<std::vector<std::string>>();
  bool Result = false;
  try {
    Result = Command("AT+CMGL=4");
    if (Result) {
      // The entries are copies made before the loop starts, so DeleteSMS may overwrite Response.
      // The index is taken from List because Entry has been moved from.
      for (auto& Entry : SMSListEntries(Response)) {
        List.push_back(std::move(Entry));
        if (FDelete) DeleteSMS(SMSEntryIndex(List.back()));
      }
    }
  } catch (...) {
  }
  FlushLogStack(!List.empty());
  return Result;
}

void TSMSClass::Log(const std::string& Str) {
  if (!LogFunction) return;
  if (LogStack)
    LogStack->push_back(Str);
  else
    LogFunction(Str, LogData, 0);
}

void TSMSClass::FlushLogStack(bool DoLog) {
  // Detaching the stack first makes Log call the callback; otherwise it would append to the very
  // vector being walked.
  std::unique_ptr<std::vector<std::string>> Stack = std::move(LogStack);
  if (!Stack || !DoLog) return;
  for (const auto& L : *Stack) Log(L);
}

}  // namespace SMSClassUnit
