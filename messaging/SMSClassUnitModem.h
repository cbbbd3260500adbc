#pragma once
// SMSClassUnit, GSM modem driver: a GSM modem or phone on a serial port,
// spoken to with the AT commands of 3GPP TS 27.005 in PDU mode. One object
// serves one gateway and is used by that gateway's thread only (not thread-
// safe). Every line written and read is logged through the owner's callback.
//
// Commands are 8-bit text ended by CR. A reply is complete when it holds
// CR LF "OK" CR LF, CR LF "ERROR" CR LF, CR LF "+CMS ERROR:" or
// CR LF "+CME ERROR:" and its last byte read is LF.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/SMSClassUnitPDU.h"
#include "platform/rtl/SerialPort.h"

namespace SMSClassUnit {

/// Log callback of the owner: the line, the owner's data, the level (0).
using TSMSLogFunction = void (*)(const std::string& Line, void* Data, int Level);
/// Waits Ms milliseconds; tests put one in that does not wait.
using TSMSSleeper = std::function<void(int Ms)>;

/// Speed of the port: 115200 baud, 8 data bits, no parity, 1 stop bit.
constexpr int SMSPortBaud = 115200;
/// Longest reply kept (the read ends there).
constexpr size_t SMSMaxReply = 0x40000;
/// Bound of a write when `WriteTimeout` is 0 (the port takes data at its
/// speed; a port that takes nothing for this long has failed).
constexpr int SMSWriteLimitMs = 30000;

/// "OK", "ERROR" and the two error terminators of a reply.
extern const char* const SMSReplyOK;      ///< CR LF "OK" CR LF
extern const char* const SMSReplyError;   ///< CR LF "ERROR" CR LF
extern const char* const SMSReplyCMS;     ///< CR LF "+CMS ERROR:"
extern const char* const SMSReplyCME;     ///< CR LF "+CME ERROR:"
/// True when Reply holds one of the four terminators (case-sensitive).
bool SMSReplyComplete(std::string_view Reply);

/// Collects a reply byte by byte, as `TSMSClass::ReadData` reads it.
class TSMSReplyReader {
 public:
  /// DataCount > 0: the reply is complete after that many bytes.
  explicit TSMSReplyReader(int DataCount = 0) : FDataCount(DataCount) {}
  /// Adds one byte. True when the reply is complete: the byte is LF and the
  /// text holds a terminator, DataCount bytes were read, or the text reached
  /// `SMSMaxReply` bytes.
  bool Add(char C);
  const std::string& Text() const { return FText; }
  std::string Take() { return std::move(FText); }

 private:
  std::string FText;
  size_t FSearchFrom = 0;
  int FDataCount;
};

/// The messages of an "AT+CMGL" reply: the text before CR LF "OK" CR LF,
/// trimmed, in trimmed non-empty lines; every "+CMGL:" line but the last
/// gives the entry next line + ";" + index (the second word up to its ",").
std::vector<std::string> SMSListEntries(std::string_view Reply);
/// The index of an entry of `SMSListEntries` (after its last ";"), and its PDU.
std::string SMSEntryIndex(std::string_view Entry);
std::string SMSEntryPDU(std::string_view Entry);

class TSMSClass {
 public:
  std::string Device;      ///< port as configured: a path, or a bare name taken from /dev/
  std::string PIN;         ///< SIM PIN, empty when none
  std::string SMSCenter;   ///< service centre to set, empty to keep the SIM's
  std::string ATInit;      ///< extra initialisation commands, one per line
  int32_t ReadTimeout = 12000;  ///< ms each single-byte read waits
  int32_t WriteTimeout = 0;     ///< ms a write may take; 0 = `SMSWriteLimitMs`
  bool Initialized = false;     ///< the port was opened and configured
  bool DeviceOK = false;        ///< the modem answered "OK" to "AT" in `InitDevice`
  TSMSLogFunction LogFunction = nullptr;
  void* LogData = nullptr;
  /// While set, log lines are held here instead of being passed on.
  std::unique_ptr<std::vector<std::string>> LogStack;
  bool TimeOut = false;    ///< the last read returned nothing
  std::string Response;    ///< everything the last read returned
  /// The waits between commands (1000, 2000, 4000 ms); a real sleep unless
  /// replaced.
  TSMSSleeper Sleeper;

  TSMSClass();
  /// `Finalize`; a pending log stack is dropped without being logged.
  ~TSMSClass();
  TSMSClass(const TSMSClass&) = delete;
  TSMSClass& operator=(const TSMSClass&) = delete;

  /// The path `Initialize` opens for Device: unchanged when it holds "/",
  /// else "/dev/" + Device.
  static std::string DevicePath(std::string_view Device);

  /// Opens and configures the port. Logs "Device <name> opened" or
  /// "Device <name> open error"; `Initialized` = the port is ready.
  void Initialize();
  /// Closes the port when open ("Device closed", then a 1000 ms wait).
  void Finalize();
  /// Discards received data not yet read.
  void Flush();
  /// Optionally `Flush`, then writes all of Data. True when every byte was
  /// written. Logs ">>> " + first line trimmed + " [" + length + "]" (a PIN
  /// in the line shown as asterisks).
  bool WriteData(std::string_view Data, bool FFlush);
  /// Reads a reply byte by byte: ends on a time-out of `ReadTimeout`, at an
  /// LF once the text holds a terminator, after DataCount bytes (when > 0)
  /// or at `SMSMaxReply` bytes. Sets `Response` and `TimeOut`; logs "<<< " +
  /// first line trimmed + " [" + length + "]".
  std::string ReadData(int DataCount);
  /// The initialisation dialogue (AT, ATE0, PIN, service centre, PDU mode,
  /// storages, `ATInit`). True when the modem answered and took PDU mode.
  bool InitDevice();
  /// "AT+CSMS=0" answered with OK.
  bool SMSReady();
  /// Submits one message: PDU (or GSMSMS->GetPDU() when PDU is empty and
  /// GSMSMS is given) after the ">" prompt of "AT+CMGS=<octets>". True when
  /// the modem answered OK.
  bool SendSMS(TGSMSMSClass* GSMSMS, std::string_view PDU);
  /// "AT+CMGD=<Index>" answered with OK.
  bool DeleteSMS(std::string_view Index);
  /// Lists every stored message ("AT+CMGL=4"): List gets one entry per
  /// message, PDU + ";" + index; with FDelete each is deleted at once. The
  /// exchange is logged only when a message was listed. True when the modem
  /// answered OK.
  bool ReadSMS(std::vector<std::string>& List, bool FDelete);
  /// To the callback, or to the log stack while one is set.
  void Log(const std::string& Str);
  /// Detaches the log stack, passes its lines to `Log` when DoLog, drops it.
  void FlushLogStack(bool DoLog);

 private:
  void Sleep(int Ms);
  bool Command(std::string_view Text);  ///< WriteData(Text + CR, true), ReadData(0); reply has OK
  rtl::TSerialPort FPort;
};

}  // namespace SMSClassUnit
