#pragma once
// RTPDumpUnit: rtpdump captures ("#!rtpplay1.0" files, the format of the
// rtptools that rtpplay and packet analysers read) of relayed streams. One
// `TPacketLogger` records either the packets a relay slot receives or those
// the relay sends towards that side, into the server's temporary folder or
// into memory, and moves the finished capture into the capture folder.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace SIPRTPProxy {
struct TRTPData;
}

namespace RTPDumpUnit {

/// `SIPRTPDumpFlags` bit: output captures besides input captures.
inline constexpr int32_t cDumpOutput = 8;
/// `SIPRTPDumpFlags` bit: captures are collected in memory.
inline constexpr int32_t cDumpInMemory = 16;

class TPacketLogger {
 public:
  /// Input_: captures received (true) or sent (false) packets. The memory
  /// mode comes from `SIPRTPDumpFlags`. Nothing is started.
  explicit TPacketLogger(bool Input_);
  /// Closes a capture file still open (it stays in the temporary folder).
  ~TPacketLogger();
  TPacketLogger(const TPacketLogger&) = delete;
  TPacketLogger& operator=(const TPacketLogger&) = delete;

  bool IsInitialized() const { return RTPDump; }
  /// Starts the capture of slot Data: names it, creates the file (and its
  /// folder) unless in memory, writes the text line and the file header.
  /// False (not started) when the file cannot be created.
  bool RD_Init(const SIPRTPProxy::TRTPData& Data);
  /// Appends one packet of Size bytes with its offset from the slot's
  /// creation. False (nothing written) when no capture runs, Size <= 0 or
  /// Size + 8 >= 65536.
  bool RD_Write(const SIPRTPProxy::TRTPData& Data, const void* Buffer, int32_t Size);
  /// Finishes a running capture and moves (or in memory: writes) it into
  /// the capture folder `SIPRTPDumpPath`; always true.
  bool RD_Done(const SIPRTPProxy::TRTPData& Data);

  /// The temporary path: temp folder + "yyyymmddhhnn-<crc>-<media>-<addr>[-o].dat".
  std::string GetRTPDumpFileName(const SIPRTPProxy::TRTPData& Data) const;
  /// The side's address of a ClientID: no angle brackets, the part after the
  /// scheme's ":" up to the next ":", URL-encoded ("/" too, so it stays one
  /// file name) with "%40" back to "@".
  static std::string FormatAddr(std::string_view Str);

  std::string RTPDumpFileName;
  bool RTPDump = false;
  bool Input;
  bool InMemory = false;
  std::string DataBuilder;  ///< the in-memory capture

 private:
  bool PrepareStorage();
  /// Raises an I/O error on a short write to the file.
  void BlockWriteData(const void* Buf, size_t Count);
  std::FILE* RTPDumpFile = nullptr;
};

}  // namespace RTPDumpUnit
