// Fuzzes mailing-list member entries: the input as one entry (address,
// rights, fields), as a database list source, and as a member file from
// which a dead-address file (the input's first line) removes addresses.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Components/Lib/SystemUnit.h"
#include "smtp/MailingListUnit.h"

namespace {

constexpr std::size_t kMaxFuzzInput = 16 * 1024;

const std::string& Folder() {
  static const std::string* Path = [] {
    char Tmpl[] = "/tmp/fuzz_listentries_XXXXXX";
    if (!mkdtemp(Tmpl)) std::abort();
    auto* P = new std::string(std::string(Tmpl) + "/");
    std::atexit([] { std::filesystem::remove_all(Folder()); });
    return P;
  }();
  return *Path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) return 0;
  const std::string In(reinterpret_cast<const char*>(Data), Size);
  using namespace MailingListUnit;

  for (bool Validate : {false, true}) {
    std::string Item = In, Rights;
    GetListItem(Item, Rights, Validate);
    if (Item.find(';') != std::string::npos) std::abort();
    const uint32_t R = GetListRights(Rights, 0);
    if (R == 0) std::abort();
    if (!GetListRightsString(R, 0).empty() && R == 3) std::abort();
    (void)ListRights(Rights, 4, 1);
  }
  std::string Source = In, Connection, Query;
  GetListFileDB(Source, Connection, Query);
  std::size_t Semis = 0;
  for (char C : Connection) Semis += C == ';';
  if (Semis < 5) std::abort();

  // First line: the dead addresses; the rest: the member file.
  const std::size_t NL = In.find('\n');
  const std::string Dead = In.substr(0, NL);
  const std::string Members = NL == std::string::npos ? std::string() : In.substr(NL + 1);
  const std::string List = Folder() + "members.txt";
  SystemUnit::SaveStringToFile(Members, List);
  SystemUnit::SaveStringToFile(Dead + "\n", List + ".rem");
  RemoveListDeadAddress(List, false);
  const std::string After = SystemUnit::LoadFileToString(List);
  // Only whole lines are left out, in their order.
  std::size_t P = 0;
  for (std::size_t A = 0; A < After.size();) {
    std::size_t E = After.find('\n', A);
    E = E == std::string::npos ? After.size() : E + 1;
    const std::string Line = After.substr(A, E - A);
    const std::size_t At = Members.find(Line, P);
    if (At == std::string::npos) std::abort();
    P = At + Line.size();
    A = E;
  }
  std::filesystem::remove(List + ".rem");
  return 0;
}
