// Fuzzes the delivery status notice and the attachment remover on arbitrary
// message files. Input: one mode byte, then the message file, a 0xFF byte
// and a text used as recipient list, remote host and envelope id (mode bit
// 0 and 1 choose the notice type; bit 2 strips every attachment instead,
// bit 3 with a rename mask). The notice is caught before delivery: it must
// be one multipart/report whose header lines carry no bare CR or LF and
// whose boundary occurs only as its own delimiter lines; a strip must leave
// a message file in place.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "smtp/SMTPUnit.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 32768;

char FolderPath[] = "/tmp/fuzz_dsnnotice_XXXXXX";

const std::string& Folder() {
  static const std::string F = [] {
    const std::string D = std::string(::mkdtemp(FolderPath)) + "/";
    setenv("TMPDIR", D.c_str(), 1);
    std::atexit([] {
      std::error_code EC;
      std::filesystem::remove_all(FolderPath, EC);
    });
    return D;
  }();
  return F;
}

void Check(bool Ok) {
  if (!Ok) std::abort();
}

std::string Notice;

/// Checks the header block of the notice and its boundary.
void CheckNotice(const std::string& N) {
  const std::size_t End = N.find("\r\n\r\n");
  Check(End != std::string::npos);
  const std::string_view Head(N.data(), End + 2);
  for (std::size_t I = 0; I < Head.size(); ++I)
    if (Head[I] == '\r' || Head[I] == '\n') Check(Head.substr(I, 2) == "\r\n" && (++I, true));
  // The report's own Content-Type (a Subject may quote such a text too).
  constexpr std::string_view Type = "\r\nContent-Type: multipart/report; report-type=delivery-status;\r\n\tboundary=\"";
  const std::size_t B = N.find(Type);
  Check(B != std::string::npos && B < End);
  const std::size_t From = B + Type.size();
  const std::string Boundary = "--" + N.substr(From, N.find('"', From) - From);
  std::size_t Count = 0;
  for (std::size_t At = N.find(Boundary); At != std::string::npos; At = N.find(Boundary, At + 1)) ++Count;
  Check(Count == 4);  // three parts and the closing line
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const uint8_t Mode = Data[0];
  const std::string_view All(reinterpret_cast<const char*>(Data + 1), Size - 1);
  const std::size_t Sep = All.find('\xff');
  const std::string_view File = All.substr(0, Sep);
  const std::string Text(Sep == std::string_view::npos ? std::string_view() : All.substr(Sep + 1));

  const std::string Spool = Folder() + "spool.msg";
  std::ofstream(Spool, std::ios::binary | std::ios::trunc)
      .write(File.data(), static_cast<std::streamsize>(File.size()));
  auto C = SMTPUnit::NewSMTPConnection();
  C->FileName.Assign(Spool);
  C->From.Assign("<sender@remote.test>");
  C->ENVID.Assign(Text.substr(0, 127));
  if (Mode & 4) {
    std::string Old;
    SMTPUnit::StripAllAttachments(*C, nullptr, "", (Mode & 8) ? "*.txt" : "", (Mode & 16) ? &Old : nullptr, false);
    Check(std::filesystem::exists(Spool));
    if (!Old.empty()) std::filesystem::remove(Old);
    return 0;
  }
  Notice.clear();
  SMTPUnit::SetFinishAllHook([](SMTPUnit::TSMTPConnection& N, bool, bool, std::string_view, bool, bool, bool) {
    std::ifstream In(N.FileName.Str(), std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    Notice = S.str();
    return false;
  });
  SMTPUnit::DSNSend(*C, static_cast<SMTPUnit::TDSNType>(Mode & 3), Text.empty() ? "a@b.test" : Text,
                    Text.substr(0, 300));
  SMTPUnit::SetFinishAllHook(nullptr);
  if (!Notice.empty()) CheckNotice(Notice);
  return 0;
}
