#include "smtp/SMTPUnitRFC822.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "core/CommandUnitFiles.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';
constexpr char CtrlZ = 26;
constexpr std::string_view DotLine = "\r\n.\r\n";

}  // namespace

bool RFC822Filter(std::string_view FileName, int Attrib) {
  Attrib &= rfcLineEnds | rfcBareDot | rfcCtrlZ | rfcZero;
  if (Attrib == 0) return false;
  std::ifstream In{std::string(FileName), std::ios::binary};
  if (!In) return false;
  std::error_code EC;
  const auto Total = std::filesystem::file_size(std::string(FileName), EC);
  if (EC) return false;

  std::array<char, RFC822BlockSize + DotLine.size()> Buf{};
  std::size_t Kept = 0;  // bytes of the previous block kept in front of Buf
  uint64_t Offset = 0;   // file offset of Buf[Kept]
  bool PendingCR = false;
  int Broken = 0;
  while (Offset < Total) {
    In.read(Buf.data() + Kept, RFC822BlockSize);
    const std::size_t Got = static_cast<std::size_t>(In.gcount());
    if (Got == 0) break;
    const char* Block = Buf.data() + Kept;
    for (std::size_t I = 0; I < Got; ++I) {
      const char C = Block[I];
      if (PendingCR && C != LF) Broken |= rfcLineEnds;
      if (C == LF && !PendingCR) Broken |= rfcLineEnds;
      PendingCR = C == CR;
      if (C == CtrlZ) Broken |= rfcCtrlZ;
      if (C == 0) Broken |= rfcZero;
    }
    Offset += Got;
    // A CR at the end of the file has no LF after it.
    if (Offset >= Total && PendingCR) Broken |= rfcLineEnds;
    const std::string_view Seen(Buf.data(), Kept + Got);
    for (std::size_t P = Seen.find(DotLine); P != std::string_view::npos; P = Seen.find(DotLine, P + 1)) {
      const uint64_t End = Offset - (Seen.size() - (P + DotLine.size()));
      if (End != Total) Broken |= rfcBareDot;
    }
    if (Broken & Attrib) return true;
    // Keep the last four bytes: a dot line may start in this block and end
    // in the next one.
    Kept = std::min<std::size_t>(Seen.size(), DotLine.size() - 1);
    std::memmove(Buf.data(), Seen.data() + Seen.size() - Kept, Kept);
  }
  return (Broken & Attrib) != 0;
}

namespace {

/// The output side of the repair: a block buffer whose last five bytes stay
/// in memory when it is flushed, so that a lone dot line can always be seen
/// and mended.
class TRepairOutput {
 public:
  explicit TRepairOutput(std::ofstream& Out) : Out_(Out) {}

  /// Appends C; a full buffer is written out but for its last five bytes.
  void AddChar(char C) {
    if (Len_ == Buf_.size()) {
      const std::size_t Keep = DotLine.size();
      Write(Buf_.data(), Len_ - Keep);
      std::memmove(Buf_.data(), Buf_.data() + Len_ - Keep, Keep);
      Len_ = Keep;
    }
    Buf_[Len_++] = C;
  }
  /// The last five bytes are CR LF "." CR LF.
  bool BareDot() const {
    return Len_ >= DotLine.size() && std::string_view(Buf_.data() + Len_ - DotLine.size(), DotLine.size()) == DotLine;
  }
  /// Turns the lone dot line at the end into "..".
  void DoubleDot() {
    Len_ -= 2;
    AddChar('.');
    AddChar(CR);
    AddChar(LF);
  }
  bool EndsWithCR() const { return Len_ > 0 && Buf_[Len_ - 1] == CR; }
  void DropLast() {
    if (Len_ > 0) --Len_;
  }
  /// Writes what is left; false when any write failed.
  bool Finish() {
    Write(Buf_.data(), Len_);
    Len_ = 0;
    Out_.flush();
    return Ok_ && static_cast<bool>(Out_);
  }

 private:
  void Write(const char* P, std::size_t N) {
    if (N == 0 || !Ok_) return;
    Out_.write(P, static_cast<std::streamsize>(N));
    if (!Out_) Ok_ = false;
  }
  std::ofstream& Out_;
  std::array<char, RFC822BlockSize> Buf_{};
  std::size_t Len_ = 0;
  bool Ok_ = true;
};

bool OpenOutput(std::ofstream& Out, const std::string& Name) {
  Out.open(Name, std::ios::binary | std::ios::trunc);
  if (Out) return true;
  std::error_code EC;
  std::filesystem::create_directories(std::filesystem::path(Name).parent_path(), EC);
  Out.clear();
  Out.open(Name, std::ios::binary | std::ios::trunc);
  return static_cast<bool>(Out);
}

}  // namespace

bool FixRFC822(TSMTPConnection& SMTPConnection) {
  const std::string OldName = SMTPConnection.FileName.Str();
  const std::string NewName = CommandUnit::GetMailserverTempFileName(".tmp", true);
  std::error_code EC;
  const auto Total = std::filesystem::file_size(OldName, EC);
  if (EC) return false;
  std::ifstream In(OldName, std::ios::binary);
  if (!In) return false;
  std::ofstream Out;
  if (!OpenOutput(Out, NewName)) return false;

  TRepairOutput Output(Out);
  std::array<char, RFC822BlockSize> Block{};
  uint64_t Read = 0;
  bool Ok = true;
  while (Read < Total) {
    In.read(Block.data(), Block.size());
    const std::size_t Got = static_cast<std::size_t>(In.gcount());
    if (Got == 0) {
      Ok = false;  // the file shrank or could not be read further
      break;
    }
    for (std::size_t I = 0; I < Got; ++I) {
      char C = Block[I];
      // A CR kept at the end of the output stays only when an LF follows.
      if (C != LF && Output.EndsWithCR()) Output.DropLast();
      if (C == LF && !Output.EndsWithCR()) Output.AddChar(CR);
      if (C == CtrlZ) C = ' ';
      Output.AddChar(C);
      // Every lone dot line but the final terminator of the file.
      const bool More = Read + I + 1 < Total;
      if (C == LF && More && Output.BareDot()) Output.DoubleDot();
    }
    Read += Got;
  }
  if (Ok && Output.EndsWithCR()) Output.DropLast();
  if (Ok) Ok = Output.Finish();
  In.close();
  Out.close();
  if (!Ok || Out.fail()) {
    FileUnit::DeleteFileUTF8(NewName, true);
    return false;
  }
  SMTPConnection.FileName.Assign(NewName);
  FileUnit::DeleteFileUTF8(OldName, true);
  return true;
}

}  // namespace SMTPUnit
