// The RTP header reader on arbitrary datagrams: whatever parses stays within
// the datagram, and the header written back reads back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "voip/RTPUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace RTPUnit;
  if (Size > 70000) return 0;
  const std::string_view Packet(reinterpret_cast<const char*>(Data), Size);
  TRTPDataInfo Info;
  if (!RTPData_In(Packet, Info)) return 0;
  const TRTPHeader& H = Info.Header;
  if (Info.PayloadIndex < 13 || size_t(Info.PayloadIndex - 1) > Size || Info.PayloadSize < 0 ||
      size_t(Info.PayloadIndex - 1 + Info.PayloadSize) > Size)
    std::abort();
  if (H.CSRCList.size() != H.CSRC || (!H.Extension && !H.XList.empty())) std::abort();
  const std::string Header = RTPHeader_Out(H);
  if (Header != Packet.substr(0, size_t(Info.PayloadIndex - 1))) std::abort();
  // Without padding the written header plus the payload is the datagram.
  TRTPDataInfo Again;
  std::string Rebuilt = Header + std::string(Packet.substr(Header.size()));
  if (!RTPData_In(Rebuilt, Again) || Again.PayloadIndex != Info.PayloadIndex ||
      Again.Header.XList != H.XList || Again.Header.CSRCList != H.CSRCList)
    std::abort();
  return 0;
}
