// A REGISTER of any bytes through the registrar's contact processing, once
// with credentials checked (Add) and once without (Update); afterwards every
// binding is purged and the service must be empty again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/StructureUnit.h"
#include "voip/SIPUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > 32 * 1024) return 0;
  static SIPUnit::TSIPLocationService Service;
  StructureUnit::MailServer.SIPContactExpires = (Data[0] & 4) ? 300 : 0;
  SIPUnit::TSIPInfo Info;
  Info.Data.assign(reinterpret_cast<const char*>(Data + 1), Size - 1);
  Info.RemoteAddress = "192.0.2.4";
  Info.RemotePort = 5060;
  Info.Transport = (Data[0] & 2) ? "TCP" : "UDP";
  const std::string CallID = SIPUnit::SIPGetHeader(Info.Data, "Call-ID: ", true, false);
  const std::string Email =
      SIPUnit::SIPFilterAddress(SIPUnit::SIPGetHeader(Info.Data, "To: ", true, false), true, false, true);
  const bool IsProxy = Data[0] & 1;
  Service.Add(Info, CallID, Email, "alice;al#1;+15551234", "example.com", nullptr, IsProxy);
  SIPUnit::TSIPInfo Again = Info;
  Again.Data.assign(reinterpret_cast<const char*>(Data + 1), Size - 1);
  Service.Update(Again, CallID, Email, nullptr, IsProxy);
  {
    rtl::TCriticalSectionScope Guard(Service.CS);
    if (SIPUnit::TSIPLocation* L = Service.Find(Email))
      for (const auto& C : L->Contacts)
        if (C.URI.size() > SIPUnit::SIPContactFieldMax || C.RouteURI.size() > SIPUnit::SIPContactFieldMax ||
            C.Contact.size() > SIPUnit::SIPContactMax)
          std::abort();
  }
  Service.PurgeExpired(1e9);
  if (Service.LocationCount.load() != 0) std::abort();
  return 0;
}
