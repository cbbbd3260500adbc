/*
 * Builds file names for new messages, checks mailbox names before they are joined to a path, and
 * converts mailbox names to and from modified UTF-7. The routines share no mutable state and need
 * no set order of calls. Both converters work through a small bit buffer that is masked after use,
 * so it never outgrows 32 bits.
 */
#include "messaging/IMAPUnit.h"

#include <sys/stat.h>

#include <cstdio>

#include "core/CommandUnitFiles.h"
#include "platform/rtl/CodePage.h"

namespace IMAPUnit {

namespace {

constexpr char CBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
/// Draws of a new message file name before the last one is taken.
constexpr int CMaxNameTries = 1000;

int Base64Value(char C) {
  if (C >= 'A' && C <= 'Z') return C - 'A';
  if (C >= 'a' && C <= 'z') return C - 'a' + 26;
  if (C >= '0' && C <= '9') return C - '0' + 52;
  if (C == '+') return 62;
  // The encoder writes only ",", but "/" from ordinary Base64 is read as the same value.
  if (C == ',' || C == '/') return 63;
  return -1;
}

bool FileExists(const std::string& FileName) {
  struct stat St {};
  return ::stat(FileName.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

}  // namespace

// ---- Message files and names -------------------------------------------------------

std::string IMAPGetFile(std::string_view Path, bool NoFileName, uint32_t Flags, bool POP, bool NoCheck) {
  std::string Suffix;
  if (Flags != 0) {
    char Hex[12];
    // Flags 0x21 gives "-00000021"; sign, eight digits and terminator need 10 of the 12 bytes.
    std::snprintf(Hex, sizeof Hex, "-%08X", static_cast<unsigned>(Flags));
    Suffix = Hex;
  }
  Suffix += POP ? ".tmp" : ".imap";
  if (NoFileName) return std::string(Path) + Suffix;
  // The generator's counter wraps within a second; a name taken already
  // (with this suffix) is drawn again.
  std::string Name;
  for (int Try = 0; Try < CMaxNameTries; ++Try) {
    Name = CommandUnit::GetFileName(Path, "", NoCheck) + Suffix;
    if (!FileExists(Name)) break;
  }
  return Name;
}

std::string ConvertSlashes(std::string_view FileN) {
  std::string S(FileN);
  for (char& C : S)
    if (C == '\\') C = '/';
  return S;
}

bool IsSafeMailboxName(std::string_view Name) {
  if (Name.empty() || Name.size() > IMAPMaxMailboxName) return false;
  if (Name.front() == '/' || Name.front() == '\\') return false;
  // Only one delimiter is removed, so "a//" still ends in an empty segment and is refused.
  if (Name.back() == '/' || Name.back() == '\\') Name.remove_suffix(1);
  size_t Start = 0;
  // The "<=" gives the text after a final delimiter its own pass, which is how that empty segment
  // is found.
  while (Start <= Name.size()) {
    size_t End = Name.find_first_of("/\\", Start);
    if (End == std::string_view::npos) End = Name.size();
    const std::string_view Seg = Name.substr(Start, End - Start);
    if (Seg.empty() || Seg == "." || Seg == "..") return false;
    for (const char C : Seg)
      if (static_cast<unsigned char>(C) < 32 || C == 127) return false;
    Start = End + 1;
  }
  return true;
}

// ---- Modified UTF-7 ----------------------------------------------------------------------

std::string IMAPUTF7Encode(std::u16string_view WS) {
  std::string Out;
  Out.reserve(WS.size());
  size_t I = 0;
  while (I < WS.size()) {
    const char16_t C = WS[I];
    if (C < 128) {
      if (C == u'&') Out += "&-";
      else Out += static_cast<char>(C);
      ++I;
      continue;
    }
    // A run of characters from 128 up: big-endian UTF-16 bytes in Base64.
    Out += '&';
    uint32_t Bits = 0;
    int Count = 0;
    while (I < WS.size() && WS[I] >= 128) {
      // U+00E9 shows the steps: its 16 bits yield 0 and 14 ("A", "O"), and the 4 bits left are
      // padded to 36 ("k") after the loop, giving "&AOk-".
      Bits = (Bits << 16) | WS[I++];
      Count += 16;
      while (Count >= 6) {
        Count -= 6;
        Out += CBase64Alphabet[(Bits >> Count) & 0x3F];
      }
      Bits &= (1u << Count) - 1;
    }
    if (Count > 0) Out += CBase64Alphabet[(Bits << (6 - Count)) & 0x3F];
    Out += '-';
  }
  return Out;
}

std::u16string IMAPUTF7Decode(std::string_view S) {
  std::u16string Out;
  size_t Pos = 0;
  while (Pos < S.size()) {
    const size_t Amp = S.find('&', Pos);
    if (Amp == std::string_view::npos) break;
    Out += rtl::AnsiToWide(S.substr(Pos, Amp - Pos));
    const size_t Dash = S.find('-', Amp);
    if (Dash == std::string_view::npos) return Out;  // unterminated: the rest is dropped
    const std::string_view Run = S.substr(Amp + 1, Dash - Amp - 1);
    Pos = Dash + 1;
    if (Run.empty()) {
      Out += u'&';
      continue;
    }
    std::string Bytes;
    uint32_t Bits = 0;
    int Count = 0;
    for (const char C : Run) {
      const int V = Base64Value(C);
      if (V < 0) break;
      Bits = (Bits << 6) | static_cast<uint32_t>(V);
      Count += 6;
      // "AOk" carries 18 bits: bytes 00 and E9 come out, and the 2 padding bits left over are
      // dropped.
      if (Count >= 8) {
        Count -= 8;
        Bytes += static_cast<char>((Bits >> Count) & 0xFF);
        Bits &= (1u << Count) - 1;
      }
    }
    // Two bytes make one UTF-16 unit, so an odd count cannot be paired and the whole run is
    // skipped.
    if (Bytes.size() % 2 != 0) continue;
    for (size_t I = 0; I + 1 < Bytes.size(); I += 2)
      Out += static_cast<char16_t>((static_cast<unsigned char>(Bytes[I]) << 8) | static_cast<unsigned char>(Bytes[I + 1]));
  }
  if (Pos < S.size()) Out += rtl::AnsiToWide(S.substr(Pos));
  return Out;
}

}  // namespace IMAPUnit
