/*
 * Records a packet stream as one rtpdump capture, in a file or in memory. RD_Init names the
 * capture, opens its storage and writes the text line and binary header; RD_Write then appends a
 * record header and the packet bytes, and RD_Done closes the capture and brings it into the
 * capture folder. The bytes of both modes pass through BlockWriteData, which picks the destination
 * by InMemory. The RTPDump flag ties the steps together: RD_Write refuses while it is off, and
 * RD_Done then has nothing to finish.
 */
#include "voip/RTPDumpUnit.h"

#include <arpa/inet.h>

#include <cstdio>

#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "voip/RTPUnit.h"
#include "voip/SIPRTPProxy.h"

namespace RTPDumpUnit {

namespace {
// Pads to an even number of digits: 0xABC gives "0abc" and 0 gives "00". The buffer has room for
// the 16 digits of a 64-bit value and the terminator.
std::string EvenHex(uint64_t V) {
  char Buf[24];
  std::snprintf(Buf, sizeof Buf, "%llx", static_cast<unsigned long long>(V));
  std::string S = Buf;
  if (S.size() % 2) S.insert(0, "0");
  return S;
}
// The search resumes behind the inserted text, so a To that contains From is not replaced again.
// From must not be empty, because an empty string is found at each position.
void ReplaceAll(std::string& S, std::string_view From, std::string_view To) {
  for (size_t P = 0; (P = S.find(From, P)) != std::string::npos; P += To.size()) S.replace(P, From.size(), To);
}
}  // namespace

TPacketLogger::TPacketLogger(bool Input_)
    : Input(Input_), InMemory((StructureUnit::MailServer.SIPRTPDumpFlags & cDumpInMemory) != 0) {}

TPacketLogger::~TPacketLogger() {
  if (RTPDumpFile) std::fclose(RTPDumpFile);
}

// For example, "<sip:bob@host:5060>" loses its brackets, then everything through the first colon,
// then the port, leaving "bob@host". Text without a colon is kept whole.
std::string TPacketLogger::FormatAddr(std::string_view Str) {
  std::string S(Str);
  ReplaceAll(S, "<", "");
  ReplaceAll(S, ">", "");
  const size_t Colon = S.find(':');
  if (Colon != std::string::npos) {
    S.erase(0, Colon + 1);
    const size_t Next = S.find(':');
    if (Next != std::string::npos) S.erase(Next);
  }
  // "/" is encoded too: the address becomes part of a file name.
  std::string R = MimeUnit::URLEncodePath(S);
  ReplaceAll(R, "%40", "@");
  return R;
}

std::string TPacketLogger::GetRTPDumpFileName(const SIPRTPProxy::TRTPData& Data) const {
  std::string Second = EvenHex(CRC32Unit::CRC32(Data.CallID)) + "-" + EvenHex(uint32_t(Data.Media_No)) + "-" +
                       FormatAddr(Data.ClientID);
  // The suffix keeps the output capture of a slot apart from its input capture, whose other name
  // parts can be identical within the same minute.
  if (!Input) Second += "-o";
  return CommandUnit::GetMailServerTempPath() + rtl::FormatDateTime("yyyymmddhhnn", rtl::Now()) + "-" + Second +
         ".dat";
}

bool TPacketLogger::PrepareStorage() {
  if (InMemory) {
    DataBuilder.clear();
    return true;
  }
  // The folder is checked only after a failed open, so the usual case costs a single call; the
  // second attempt decides the result.
  RTPDumpFile = std::fopen(RTPDumpFileName.c_str(), "wb");
  if (!RTPDumpFile) {
    const size_t Slash = RTPDumpFileName.rfind('/');
    if (Slash != std::string::npos) SystemUnit::CheckDir(RTPDumpFileName.substr(0, Slash + 1));
    RTPDumpFile = std::fopen(RTPDumpFileName.c_str(), "wb");
  }
  return RTPDumpFile != nullptr;
}

void TPacketLogger::BlockWriteData(const void* Buf, size_t Count) {
  if (InMemory) {
    DataBuilder.append(static_cast<const char*>(Buf), Count);
    return;
  }
  // A file that is not open is treated like a short write: both raise the error, so a caller that
  // gets control back knows that all Count bytes were accepted.
  if (!RTPDumpFile || std::fwrite(Buf, 1, Count, RTPDumpFile) != Count)
  {
    rtl::EInOutError E("I/O error 101");
    E.ErrorCode = 101;
    throw E;
  }
}

bool TPacketLogger::RD_Init(const SIPRTPProxy::TRTPData& Data) {
  RTPDump = true;
  RTPDumpFileName = GetRTPDumpFileName(Data);
  if (!PrepareStorage()) {
    RTPDump = false;
    return false;
  }
  RTPUnit::RD_hdr_t Hdr;
  Hdr.tv_sec = SystemUnit::DateTimeToUnixTime(Data.TimeStamp + MimeUnit::GetZoneDateTime(Data.TimeStamp));
  in_addr Addr{};
  // inet_pton delivers network order, while RD_hdr_Out does its own big-endian conversion, so the
  // value is brought to host order first. Text that is not an IPv4 address is recorded as 0.
  Hdr.source = inet_pton(AF_INET, Data.SourceIP.c_str(), &Addr) == 1 ? ntohl(Addr.s_addr) : 0;
  Hdr.port = Data.SourcePort;
  const std::string Head =
      "#!rtpplay1.0 " + Data.SourceIP + "/" + std::to_string(Data.SourcePort) + "\n" + RTPUnit::RD_hdr_Out(Hdr);
  BlockWriteData(Head.data(), Head.size());
  return true;
}

bool TPacketLogger::RD_Write(const SIPRTPProxy::TRTPData& Data, const void* Buffer, int32_t Size) {
  // The record length includes its own 8 header bytes and must fit 16 bits: a Size of 65527 gives
  // 65535 and passes, 65528 is refused.
  if (!RTPDump || Size <= 0 || Size + 8 >= 65536 || !Buffer) return false;
  RTPUnit::RD_packet_t Hdr;
  Hdr.length = uint16_t(Size + 8);
  Hdr.plen = uint16_t(Size);
  Hdr.offset = SystemUnit::GetTick() - Data.Ticks;
  const std::string Head = RTPUnit::RD_packet_Out(Hdr);
  BlockWriteData(Head.data(), Head.size());
  BlockWriteData(Buffer, size_t(Size));
  return true;
}

bool TPacketLogger::RD_Done(const SIPRTPProxy::TRTPData&) {
  if (!RTPDump) return true;
  // The file is closed before it is moved, so that data still buffered by stdio is in it.
  if (!InMemory && RTPDumpFile) {
    std::fclose(RTPDumpFile);
    RTPDumpFile = nullptr;
  }
  RTPDump = false;
  std::string Folder =
      FileUnit::FileNameTimeFormat(StructureUnit::MailServer.SIPRTPDumpPath.Str(), 0, '"');
  if (!Folder.empty() && Folder.back() != '/') Folder += '/';
  const size_t Slash = RTPDumpFileName.rfind('/');
  // Only the last path component is reused. In memory mode no temporary file exists, and
  // RTPDumpFileName merely supplies this name.
  const std::string Name = Slash == std::string::npos ? RTPDumpFileName : RTPDumpFileName.substr(Slash + 1);
  const std::string Dest = CommandUnit::GetFilePath(Folder + Name);
  const size_t DestSlash = Dest.rfind('/');
  if (DestSlash != std::string::npos) SystemUnit::CheckDir(Dest.substr(0, DestSlash + 1));
  if (InMemory) {
    SystemUnit::SaveStringToFile(DataBuilder, Dest);
    DataBuilder.clear();
  } else {
    FileUnit::MoveFileQuick(RTPDumpFileName, Dest, true);
  }
  return true;
}

}  // namespace RTPDumpUnit
