// The ZIP64 records on arbitrary bytes: the ZIP64 extended information extra
// field, central-directory entries with their ZIP64 values, and an archive
// whose end records send the reader to a ZIP64 end record inside the input
// (a locator pointing at its start and a saturated 32-bit record are put
// after it). None of them may crash, hang, read outside the input or hand
// out a position beyond the file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/DataUnit.h"

namespace {

constexpr size_t kMaxInput = 65536;
constexpr int kMaxEntries = 64;
std::string InFile;

template <class T>
void Add(std::string& S, T V) {
  S.append(reinterpret_cast<const char*>(&V), sizeof V);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char Name[] = "/tmp/fuzz_zip64_XXXXXX";
  const int Fd = mkstemp(Name);
  if (Fd < 0) std::abort();
  close(Fd);
  InFile = Name;
  std::atexit([] { std::remove(InFile.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  using namespace DataUnit;
  const std::string_view Raw(reinterpret_cast<const char*>(Data), Size);

  uint64_t U = 0xFFFFFFFFu, C = 0xFFFFFFFFu, O = 0xFFFFFFFFu;
  ApplyZip64ExtraField(Raw, U, C, &O);
  TCentralEntry E;
  for (size_t At = 0; ReadCentralEntry(Raw, At, E); At += E.Length)
    if (E.Length < 46) std::abort();

  std::string File(Raw);
  TEndOfCentralDir64Locator L{};
  L.EndOfCentralDirLocatorSignature = kEndOfCentralDir64LocatorSignature;
  L.TotalNumberOfDisks = 1;
  Add(File, L);
  TEndOfCentralDir End{};
  End.EndOfCentralDirSignature = kEndOfCentralDirSignature;
  End.TotalNumberOfEntriesOnThisDisk = End.TotalNumberOfEntries = 0xFFFF;
  End.SizeOfTheCentralDirectory = End.OffsetOfStartOfCentralDirectory = 0xFFFFFFFFu;
  Add(File, End);
  {
    FILE* F = std::fopen(InFile.c_str(), "wb");
    if (!F) return 0;
    std::fwrite(File.data(), 1, File.size(), F);
    std::fclose(F);
  }
  TArchiveFile F;
  if (!F.Open(InFile, TArchiveFile::amRead)) return 0;
  int64_t First = 0;
  TEndOfCentralDir64 E64{};
  AnsiString Central;
  if (FindEndOfCentralDirectoryRecord(F, First, &E64, &Central, nullptr) >= 0) {
    if (Central.size() > File.size() || First < 0 || First > int64_t(File.size())) std::abort();
    TDataRecord DR{};
    F.Seek(First);
    for (int i = 0; i < kMaxEntries; ++i) {
      TDataFileInfo FI;
      const int64_t Before = F.Position();
      if (!ReadNextFileInfo(DR, F, FI)) {
        if (F.Position() != Before) std::abort();  // a failed read leaves the position
        break;
      }
      if (FI.DataSize < 0 || F.Position() + FI.DataSize > int64_t(File.size()) || F.Position() <= Before)
        std::abort();
      F.Seek(F.Position() + FI.DataSize);
    }
  }
  return 0;
}
