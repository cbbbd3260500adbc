#pragma once
// Run-time layer: serial ports (termios). A port is opened for reading and
// writing, not as the controlling terminal, for exclusive use (TIOCEXCL and
// an flock on the device), in raw mode, 8 data bits, no parity, 1 stop bit,
// no flow control, at the speed asked. Reads wait with poll; nothing here
// raises or waits without an end.

#include <cstddef>
#include <string>
#include <string_view>

namespace rtl {

class TSerialPort {
 public:
  TSerialPort() = default;
  ~TSerialPort() { Close(); }
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;

  /// Opens Path at Baud (a standard speed: 9600 ... 4000000). An open port
  /// is closed first. False, with the reason in Error, when the device does
  /// not exist, is not a terminal, is in use by another process, or the
  /// speed is not a standard one.
  bool Open(const std::string& Path, int Baud, std::string* Error = nullptr);
  void Close();
  bool IsOpen() const { return FHandle >= 0; }

  /// Reads one byte, waiting up to TimeoutMs. 1 = a byte in Byte, 0 = time-
  /// out, -1 = the port is closed or failed (hung up).
  int ReadByte(char& Byte, int TimeoutMs);
  /// Writes all of Data, waiting up to TimeoutMs in all for the port to take
  /// it. Returns the bytes written (less than the size on time-out or error).
  size_t Write(std::string_view Data, int TimeoutMs);
  /// Discards what was received and not yet read.
  void FlushInput();

 private:
  int FHandle = -1;
};

}  // namespace rtl
