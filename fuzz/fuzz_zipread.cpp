// The ZIP record readers on arbitrary files: finding the end records and
// the central directory, walking the local headers and unpacking each
// entry (with and without a password) end without a crash, a hang or an
// allocation beyond what the file's own size allows.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/DataUnit.h"

namespace {

constexpr size_t kMaxInput = 65536;
constexpr int kMaxEntries = 64;
std::string InFile, OutFile;

std::string MakeTemp(const char* Pattern) {
  std::string Name = Pattern;
  const int Fd = mkstemp(Name.data());
  if (Fd < 0) std::abort();
  close(Fd);
  return Name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InFile = MakeTemp("/tmp/fuzz_zipread_in_XXXXXX");
  OutFile = MakeTemp("/tmp/fuzz_zipread_out_XXXXXX");
  std::atexit([] {
    std::remove(InFile.c_str());
    std::remove(OutFile.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  {
    FILE* F = std::fopen(InFile.c_str(), "wb");
    if (!F) return 0;
    std::fwrite(Data, 1, Size, F);
    std::fclose(F);
  }
  using namespace DataUnit;
  TArchiveFile F;
  if (!F.Open(InFile, TArchiveFile::amRead)) return 0;
  int64_t First = 0;
  TEndOfCentralDir64 E{};
  AnsiString Central, Comment;
  FindEndOfCentralDirectoryRecord(F, First, &E, &Central, &Comment);
  if (Central.size() > Size) std::abort();  // never more than the file holds

  TDataRecord DR{};
  DR.IsIDP = 0;
  F.Seek(0);
  for (int i = 0; i < kMaxEntries; ++i) {
    TDataFileInfo FI;
    const int64_t Before = F.Position();
    if (!ReadNextFileInfo(DR, F, FI)) break;
    const int64_t Next = F.Position() + FI.DataSize;
    if (Next > int64_t(Size) || F.Position() <= Before) std::abort();
    TArchiveFile Out;
    if (Out.Open(OutFile, TArchiveFile::amCreate)) {
      try {
        OnTheFlyZIPDecode(F, Out, i % 2 ? "pw" : "", FI);
      } catch (const std::exception&) {
        // a wrong password raises; the caller turns it into a failed entry
      }
    }
    F.Seek(Next);
  }
  const std::string_view Raw(reinterpret_cast<const char*>(Data), Size);
  ZipDecompressStr(Raw, 1 << 20);
  ZipDecrypt(Raw, "pw", 0x12345678);
  return 0;
}
