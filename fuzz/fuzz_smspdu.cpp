// Fuzzes the reader of SMS PDU text that comes from modems, HTTP providers
// and queue files: any text must be read or refused without reading past
// it; a concatenation element found must lie inside the header and number a
// part within the count; an 8-bit or UCS-2 message read must come back the
// same when written again. The first byte chooses whether the rest is the
// PDU text itself or octets written as hex first (which reaches the deeper
// fields).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messaging/SMSClassUnitPDU.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 1 << 12;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Rest(reinterpret_cast<const char*>(Data + 1), Size - 1);
  const std::string Text = (Data[0] & 1) ? SMSClassUnit::OctetsToHex(Rest) : std::string(Rest);
  SMSClassUnit::TGSMSMSClass M;
  if (!M.SetPDU(Text)) return 0;
  if (M.UDH.size() > 255u) std::abort();  // the header length is one octet
  SMSClassUnit::TSMSSAR SAR;
  if (M.ParseUDHSAR(SAR)) {
    if (SAR.Pos < 1 || static_cast<size_t>(SAR.Pos) + 1 + SAR.Len > M.UDH.size()) std::abort();
    if (SAR.Index < 1 || SAR.Index > SAR.DataLen) std::abort();
  }
  const int Coding = M.DCS & SMSClassUnit::SMSCodingMask;
  if (Coding != SMSClassUnit::SMSCoding8Bit && Coding != SMSClassUnit::SMSCodingUCS2) return 0;
  SMSClassUnit::TGSMSMSClass Again;
  // (A number of digits, with a "+" in front or not, is written back as it
  // was read; the writer takes any other character as a digit, so another
  // sender, an alphanumeric one or "++", is replaced.)
  const std::size_t Digits = !M.Number.empty() && M.Number[0] == '+' ? 1 : 0;
  const bool Dialled = M.Number.size() > Digits && M.Number.find_first_not_of("0123456789", Digits) == std::string::npos;
  Again.Number = Dialled ? M.Number : "+1";
  Again.Data = M.Data;
  Again.UDH = M.UDH;
  Again.DCS = M.DCS;
  Again.PID = M.PID;
  const std::string PDU = Again.GetPDU();
  if (PDU.empty()) return 0;  // more than one message holds
  SMSClassUnit::TGSMSMSClass Back;
  if (!Back.SetPDU(PDU) || Back.Data != M.Data || Back.UDH != M.UDH) std::abort();
  return 0;
}
