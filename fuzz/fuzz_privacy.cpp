// Fuzzes the privacy-list readers: the input is a "privacy.dat" read with
// a query and reloaded as the active list, then as the XML of one list
// and as a client's query; each list is applied to a few senders.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "fuzz/FuzzTempFolder.h"
#include "messaging/IMUnitSessions.h"

namespace {

constexpr std::size_t kMaxFuzzInput = 64 * 1024;
char FolderPath[] = "/tmp/fuzz_privacy_XXXXXX";

void Apply(const IMUnit::TPrivacy& P) {
  for (const char* From : {"zed@other.org/x", "other.org", "bob@example.com", "[x]"})
    for (int K = IMUnit::pcMessage; K <= IMUnit::pcAny; ++K)
      IMUnit::CheckPrivacy(static_cast<IMUnit::TPrivacyCheck>(K), From, "", "alice@example.com", &P);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  const std::string& Folder = fuzzsupport::TempFolder(FolderPath);
  std::ofstream(Folder + "privacy.dat", std::ios::binary | std::ios::trunc) << Text;

  IMUnit::TPrivacy P;
  XMLUnit::TXMLObject Answer;
  IMUnit::GetPrivacyContent(Folder, P, &Answer, "", true, true);
  Answer.XML();
  Apply(P);
  XMLUnit::TXMLObject One;
  IMUnit::GetPrivacyContent(Folder, P, &One, "<query><list name=\"" + P.Default + "\"/></query>", false, false);
  One.XML();

  IMUnit::TPrivacy Q;
  IMUnit::ReloadPrivacy(Q, Text);
  if (Q.List.size() > IMUnit::PrivacyMaxRules) __builtin_trap();
  for (std::size_t I = 1; I < Q.List.size(); ++I)
    if (Q.List[I - 1].Order > Q.List[I].Order) __builtin_trap();
  Apply(Q);
  XMLUnit::TXMLObject Query;
  IMUnit::GetPrivacyContent(Folder, Q, &Query, Text, false, false);
  return 0;
}
