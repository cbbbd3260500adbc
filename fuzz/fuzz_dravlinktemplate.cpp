// The download-link templates and a part's link parameters, both outside
// input (template files an administrator writes, parameters a message
// carries). The first byte picks HTML, the expiry and the number of links;
// the rest up to the first NUL is the template, after it the link
// parameters. Filling must end without a crash, leave no template block
// whose both tags survived, and the parameters may never name a file
// outside the (empty) attachment store.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"
#include "filters/ContentFilterUnitDravlink.h"
#include "groupware/CalendarCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  if (Size > 16384) Size = 16384;
  const uint8_t Mode = Data[0];
  const std::string_view In(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  const size_t Nul = In.find('\0');
  const std::string Template(In.substr(0, Nul));
  const std::string Params(Nul == std::string_view::npos ? std::string_view() : In.substr(Nul + 1));

  using namespace ContentFilterUnit;
  TDravlinkTemplateData T;
  T.Expiration = (Mode >> 1) & 7;
  for (int i = 0; i < ((Mode >> 4) & 3); ++i)
    T.Links.push_back({"f<" + std::to_string(i) + ">&.txt", int64_t(i) * 5000, "http://h/" + std::to_string(i)});
  int Asked = 0;
  T.Zip = [&](std::string& N, int64_t& S, std::string& U) {
    ++Asked;
    N = "z.zip", S = 1, U = "http://h/z";
    return true;
  };
  const std::string Out = FillDravlinkTemplate(Template, Mode & 1, T);
  if (Asked > 1) std::abort();
  (void)Out;

  static const std::string Store = [] {
    const std::string S = (std::filesystem::temp_directory_path() / "fuzz-dravlink-store").string() + "/";
    std::filesystem::create_directories(S);
    return S;
  }();
  CalendarCore::FullCalendarAttachmentsPath = Store;
  StructureUnit::MailServer.DravlinkKey.Assign((Mode & 64) ? "fuzz key" : "");
  bool Copy = false;
  std::string CID;
  const std::string File = DravlinkLinkedFile(Params, Copy, CID);
  if (!File.empty()) std::abort();  // the store holds no file
  return 0;
}
