// A backup must give back what it took: a folder of files (names of any
// UTF-8 text a file name can hold, in sub-folders, of any bytes, empty ones
// too) the input describes is packed into an archive of the own format or
// ZIP, with or without a password, at any compression level, then listed
// and restored into an empty folder. Every file must be listed, and come
// back at its path with its bytes; nothing else may appear.
//
// Input: a byte of flags (bit 0 ZIP rather than the own format, bit 1 a
// password, bits 2-3 the compression level), then records parted by 0x1F,
// each a relative path ("/" between folders), 0x1E, the content. Paths are
// taken once each, without case, and only where no path is a folder of
// another.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/ZLibStreamUnit.h"
#include "db/DataUnit.h"
#include "fuzz/FuzzTempFolder.h"
#include "fuzz/FuzzValues.h"
#include "platform/rtl/SysUtils.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxInput = 32 * 1024;
constexpr std::size_t kMaxFiles = 12;
fs::path Work;

/// A name of one folder or file that every file system the server runs on
/// holds as it stands: UTF-8 without control bytes and the characters
/// Windows refuses, not "." or "..", not ending in a dot or a blank, not
/// beginning with one (the packer leaves hidden names to a switch, set
/// here, and blanks around a name are trimmed by some tools).
bool UsableName(std::string_view N) {
  if (N.empty() || N.size() > 60 || !StringUnit::IsValidUTF8(N)) return false;
  if (N.front() == ' ' || N.back() == ' ' || N.back() == '.') return false;
  for (char C : N) {
    const unsigned char B = static_cast<unsigned char>(C);
    if (B < 32 || B == 127 || std::string_view("\\/:*?\"<>|").find(C) != std::string_view::npos) return false;
  }
  return true;
}

/// The files under Root: path relative to it (with "/") to bytes.
std::map<std::string, std::string> Files(const fs::path& Root) {
  std::map<std::string, std::string> Out;
  std::error_code EC;
  for (auto It = fs::recursive_directory_iterator(Root, EC); !EC && It != fs::recursive_directory_iterator();
       It.increment(EC))
    if (It->is_regular_file()) Out[fs::relative(It->path(), Root).generic_string()] = FuzzReadFile(It->path());
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char Name[] = "/tmp/fuzz_backuproundtrip_XXXXXX";
  if (!mkdtemp(Name)) std::abort();
  Work = Name;
  std::atexit([] { fs::remove_all(Work); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3 || Size > kMaxInput) return 0;
  const bool Zip = (Data[0] & 1) != 0;
  const std::string Password = (Data[0] & 2) != 0 ? "s3cret pass" : "";
  const auto Level = static_cast<DataUnit::TZCompressionLevel>((Data[0] >> 2) % 4);
  const std::string_view In(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  std::map<std::string, std::string> Want;
  std::set<std::string> Lower, Folders;
  for (const std::string_view Rec : FuzzRecords(In)) {
    const std::vector<std::string_view> Fields = FuzzParts(Rec);
    if (Fields.size() != 2 || Want.size() == kMaxFiles) return 0;
    const std::vector<std::string_view> Names = FuzzSplit(Fields[0], '/');
    if (Names.size() > 3) return 0;
    std::string Path;
    for (std::size_t I = 0; I < Names.size(); ++I) {
      if (!UsableName(Names[I])) return 0;
      Path += (I ? "/" : "") + std::string(Names[I]);
      if (I + 1 < Names.size()) Folders.insert(rtl::LowerCase(Path));
    }
    if (!Lower.insert(rtl::LowerCase(Path)).second) return 0;
    Want[Path] = std::string(Fields[1]);
  }
  if (Want.empty()) return 0;
  for (const std::string& F : Folders)
    if (Lower.count(F)) return 0;  // a file where another file's folder is

  std::error_code EC;
  fs::remove_all(Work / "source", EC);
  fs::remove_all(Work / "restored", EC);
  fs::remove(Work / "archive", EC);
  for (const auto& [Path, Bytes] : Want) {
    fs::create_directories((Work / "source" / Path).parent_path(), EC);
    FuzzWriteFile(Work / "source" / Path, Bytes);
  }
  fs::create_directories(Work / "restored", EC);
  const std::string Archive = (Work / "archive").string();
  if (!DataUnit::AddData(Archive, (Work / "source").string() + "/", false, "", "", true, 0, 0, false, Password, !Zip,
                         Level, true, nullptr, nullptr, true))
    FuzzLost("(the archive)", "", "");
  AnsiStringsUnit::TAnsiStringList List;
  if (!DataUnit::ListData(Archive, &List, true)) FuzzLost("(the listing)", "", "");
  int32_t Error = 0;
  if (!DataUnit::RestoreData(Archive, (Work / "restored").string() + "/", Error, true, "", "", Password, true,
                             nullptr, nullptr))
    FuzzLost("(restored: error " + std::to_string(Error) + ")", "", "");
  const std::map<std::string, std::string> Got = Files(Work / "restored");
  for (const auto& [Path, Bytes] : Want) {
    const auto It = Got.find(Path);
    if (It == Got.end() || It->second != Bytes) FuzzLost(Path, Bytes, It == Got.end() ? "(none)" : It->second);
  }
  if (Got.size() != Want.size()) FuzzLost("(a file too many)", "", std::to_string(Got.size()));
  if (List.Count() != static_cast<int>(Want.size())) FuzzLost("(listed " + std::to_string(List.Count()) + ")", "", "");
  return 0;
}
