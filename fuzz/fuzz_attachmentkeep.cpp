// The removal of one attachment must keep the others whole: a message of a
// text body and named parts (base64, quoted-printable, 7bit or 8bit, named
// by filename or name, some inside a nested multipart/alternative) the
// input describes is split into its attachment files, one part is marked
// for removal (with a notice, a replacement file or silently) and the
// message rewritten, and split again. Every other part must come back
// under its name with the bytes it had, a base64 part with the bytes the
// input gave it, and the body text must still be in the message.
//
// Removal with a new name keeps the part's bytes under that name.
//
// Input: a byte choosing the part to remove and how, then records parted
// by 0x1F, each a byte of flags (bits 0-1 the transfer encoding, bit 2 the
// name as a Content-Type name rather than a Content-Disposition filename,
// bit 3 inside the nested multipart, bits 4-5 how the name is written:
// quoted, an RFC 2047 word of UTF-8, RFC 2231 UTF-8, or RFC 2231 in two
// continuations), the file name, 0x1E, the content. Names are taken only as
// the extraction would write them (no byte the file-name filter takes out;
// other than ASCII only where the name is encoded) and once each, without
// case.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "filters/AntiVirusUnit.h"
#include "fuzz/FuzzTempFolder.h"
#include "fuzz/FuzzValues.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

namespace {

constexpr std::size_t kMaxInput = 16 * 1024;
constexpr std::size_t kMaxParts = 8;
constexpr std::string_view kBoundary = "=_outer_7Hq2", kInner = "=_inner_K3p9";
constexpr std::string_view kBody = "Please find the files attached.";
char Folder[] = "/tmp/fuzz_attachmentkeep_XXXXXX";

struct TPart {
  int Encoding;  // 0 base64, 1 quoted-printable, 2 7bit, 3 8bit
  bool ByName, Nested;
  int NameForm;  // 0 quoted, 1 RFC 2047, 2 RFC 2231, 3 RFC 2231 continued
  std::string Name, Content;
};

std::string ReadAll(const std::string& Path) {
  std::string Out;
  if (std::FILE* F = std::fopen(Path.c_str(), "rb")) {
    char Buf[4096];
    std::size_t N;
    while ((N = std::fread(Buf, 1, sizeof Buf, F)) > 0) Out.append(Buf, N);
    std::fclose(F);
  }
  return Out;
}

void WriteAll(const std::string& Path, std::string_view Text) {
  if (std::FILE* F = std::fopen(Path.c_str(), "wb")) {
    std::fwrite(Text.data(), 1, Text.size(), F);
    std::fclose(F);
  }
}

/// A name the extraction writes as it stands: printable ASCII without the
/// bytes the file-name filter drops or that a header parameter cannot hold
/// unquoted, neither "." nor "..".
bool UsableName(std::string_view N, bool Encoded) {
  if (N.empty() || N.size() > 64 || N == "." || N == ".." || N.front() == ' ' || N.back() == ' ') return false;
  if (Encoded ? !StringUnit::IsValidUTF8(N) : N.find_first_of("\"'*/:<>?\\|;=()%") != std::string_view::npos)
    return false;
  for (char C : N) {
    const unsigned char B = static_cast<unsigned char>(C);
    if (B < 32 || B == 127 || (!Encoded && B > 126)) return false;
  }
  return AntiVirusUnit::FilterLocalFileName(N) == N;
}

/// The name parameter of a part as the input chose to write it.
std::string NameParameter(std::string_view Key, const TPart& P) {
  switch (P.NameForm) {
    case 1:
      return std::string(Key) + "=\"=?utf-8?B?" + Base64::Base64Encode(P.Name) + "?=\"";
    case 2:
      return std::string(Key) + "*=utf-8''" + MimeUnit::URLEncode(P.Name);
    case 3: {
      // (Cut between characters: each continuation is decoded alone by
      // some readers.)
      std::size_t Half = P.Name.size() / 2;
      while (Half > 0 && (static_cast<unsigned char>(P.Name[Half]) & 0xC0) == 0x80) --Half;
      return std::string(Key) + "*0*=utf-8''" + MimeUnit::URLEncode(P.Name.substr(0, Half)) + ";\r\n " +
             std::string(Key) + "*1*=" + MimeUnit::URLEncode(P.Name.substr(Half));
    }
    default:
      return std::string(Key) + "=\"" + P.Name + "\"";
  }
}

/// Content a 7bit or 8bit part can carry as it stands: whole CR LF lines,
/// none of them a boundary line or too long, and no bare CR or LF (the
/// extraction writes a part's lines with CR LF).
bool UsableLines(std::string_view C, bool EightBit) {
  if (C.size() < 2 || C.substr(C.size() - 2) != "\r\n") return false;
  for (std::string_view Line : FuzzSplit(C.substr(0, C.size() - 2), '\n')) {
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    if (Line.size() > 900 || Line.substr(0, 2) == "--") return false;
    for (char Ch : Line) {
      const unsigned char B = static_cast<unsigned char>(Ch);
      if (B == '\r' || B == '\n' || B == 0 || (!EightBit && B >= 128)) return false;
    }
  }
  for (std::size_t I = 0; I < C.size(); ++I)
    if (C[I] == '\n' && (I == 0 || C[I - 1] != '\r')) return false;
  return true;
}

std::string QuotedPrintable(std::string_view V) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string Out;
  std::size_t Column = 0;
  for (char C : V) {
    const unsigned char B = static_cast<unsigned char>(C);
    const bool Plain = B >= 33 && B <= 126 && B != '=';
    if (Column + (Plain ? 1 : 3) > 75) {
      Out += "=\r\n";
      Column = 0;
    }
    if (Plain) {
      Out += C;
      ++Column;
    } else {
      Out += '=';
      Out += kHex[B >> 4];
      Out += kHex[B & 15];
      Column += 3;
    }
  }
  return Out;
}

std::string PartText(const TPart& P) {
  static const char* const kEncodings[] = {"base64", "quoted-printable", "7bit", "8bit"};
  std::string T = "Content-Type: application/octet-stream";
  if (P.ByName) T += "; " + NameParameter("name", P);
  T += "\r\nContent-Transfer-Encoding: " + std::string(kEncodings[P.Encoding]) + "\r\n";
  if (!P.ByName) T += "Content-Disposition: attachment; " + NameParameter("filename", P) + "\r\n";
  T += "\r\n";
  if (P.Encoding == 0) {
    const std::string B = Base64::Base64Encode(P.Content);
    for (std::size_t I = 0; I < B.size(); I += 76) T += B.substr(I, 76) + "\r\n";
  } else if (P.Encoding == 1) {
    T += QuotedPrintable(P.Content) + "\r\n";
  } else {
    T += P.Content;
  }
  return T;
}

std::string Message(const std::vector<TPart>& Parts) {
  std::string M = "From: Anna <anna@example.org>\r\nTo: bo@example.org\r\nSubject: files\r\n"
                  "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" +
                  std::string(kBoundary) + "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n\r\n--" +
                  std::string(kBoundary) + "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" +
                  std::string(kBody) + "\r\n";
  bool Inner = false;
  for (const TPart& P : Parts) {
    if (P.Nested && !Inner) {
      M += "\r\n--" + std::string(kBoundary) + "\r\nContent-Type: multipart/alternative; boundary=\"" +
           std::string(kInner) + "\"\r\n";
      Inner = true;
    } else if (!P.Nested && Inner) {
      M += "\r\n--" + std::string(kInner) + "--\r\n";
      Inner = false;
    }
    M += "\r\n--" + std::string(Inner ? kInner : kBoundary) + "\r\n" + PartText(P);
  }
  if (Inner) M += "\r\n--" + std::string(kInner) + "--\r\n";
  M += "\r\n--" + std::string(kBoundary) + "--\r\n";
  return M;
}

/// The named attachments of the message: name (lower case) to the bytes of
/// its extracted file. A name seen twice is reported as lost.
std::map<std::string, std::string> Split(const std::string& File, const std::string& Into, int& Count) {
  std::error_code EC;
  std::filesystem::remove_all(Into, EC);
  std::filesystem::create_directories(Into, EC);
  std::unique_ptr<AntiVirusUnit::TAttachmentList> L;
  AntiVirusUnit::ExtractAttachments(File, Into, L, 0, true, false, false, true);
  std::map<std::string, std::string> Out;
  Count = L ? L->Count() : 0;
  for (int I = 0; L && I < L->Count(); ++I) {
    const AntiVirusUnit::TAttachmentObject& A = *L->Attachment(I);
    if (A.AttachmentName.empty()) continue;
    Out[rtl::LowerCase(A.AttachmentName)] = ReadAll(A.AttachmentFile);
  }
  return Out;
}

[[noreturn]] void Lost(const std::string& What, const std::string& Before, const std::string& After) {
  FuzzLost(What, Before, After);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace AntiVirusUnit;
  if (Size < 3 || Size > kMaxInput) return 0;
  const unsigned Choice = Data[0];
  const std::string_view In(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  std::vector<TPart> Parts;
  std::set<std::string> Names, AnsiNames;
  for (const std::string_view Rec : FuzzRecords(In)) {
    if (Rec.size() < 2 || Parts.size() == kMaxParts) return 0;
    const unsigned Flags = static_cast<unsigned char>(Rec[0]);
    const std::vector<std::string_view> Fields = FuzzParts(Rec.substr(1));
    if (Fields.size() != 2) return 0;
    TPart P{static_cast<int>(Flags & 3), (Flags & 4) != 0, (Flags & 8) != 0, static_cast<int>(Flags >> 4 & 3),
            std::string(Fields[0]), std::string(Fields[1])};
    if (!UsableName(P.Name, P.NameForm != 0) || !Names.insert(rtl::LowerCase(P.Name)).second ||
        !AnsiNames.insert(rtl::AnsiLowerCase(P.Name)).second)
      return 0;
    if (P.Content.empty() || (P.Encoding >= 2 && !UsableLines(P.Content, P.Encoding == 3))) return 0;
    Parts.push_back(std::move(P));
  }
  if (Parts.empty()) return 0;

  const std::string& Root = fuzzsupport::TempFolder(Folder);
  const std::string File = Root + "message.eml", Replacement = Root + "replacement.txt";
  WriteAll(Replacement, "replaced\r\n");
  const std::string Text = Message(Parts);
  WriteAll(File, Text);

  int Count = 0;
  const std::map<std::string, std::string> Before = Split(File, Root + "before/", Count);
  for (const TPart& P : Parts) {
    const auto It = Before.find(rtl::LowerCase(P.Name));
    if (It == Before.end()) Lost(P.Name + " (not extracted)", Text, "");
    if (P.Encoding == 0 && It->second != P.Content) Lost(P.Name + " (base64 bytes)", Text, It->second);
  }

  // The part to remove, and how: a notice, the replacement file, silently,
  // or by a new name.
  const TPart& Gone = Parts[Choice % Parts.size()];
  const int Mode = static_cast<int>(Choice / kMaxParts % 4);
  const std::string Renamed = Gone.Name + ".blocked";
  if (Mode == 3 && !Names.insert(rtl::LowerCase(Renamed)).second) return 0;
  std::unique_ptr<TAttachmentList> L;
  ExtractAttachments(File, {}, L, 0, true, false, true, false);
  if (!L) Lost("(no list)", Text, "");
  for (int I = 0; I < L->Count(); ++I) {
    TAttachmentObject& A = *L->Attachment(I);
    if (!rtl::SameText(A.AttachmentName, Gone.Name)) continue;
    A.ActionType = vtRemove;
    A.Data = "Fuzz.Test.Virus";
    A.Replace = Mode == 1;
    A.ReplaceFile.Assign(Replacement);
  }
  if (!RemoveAttachments(L.get(), Mode >= 2, false, Mode == 3 ? "*.blocked" : "", nullptr, false))
    Lost(Gone.Name + " (not removed)", Text, "");
  const std::string Rewritten = ReadAll(File);

  const std::map<std::string, std::string> After = Split(File, Root + "after/", Count);
  for (const TPart& P : Parts) {
    const std::string Key = rtl::LowerCase(P.Name);
    const auto It = After.find(Key);
    if (&P == &Gone) {
      if (It != After.end() && It->second == Before.at(Key)) Lost(P.Name + " (still there)", Text, Rewritten);
      if (Mode == 3) {
        const auto New = After.find(rtl::LowerCase(Renamed));
        if (New == After.end() || New->second != Before.at(Key)) Lost(P.Name + " (renamed)", Text, Rewritten);
      }
      continue;
    }
    if (It == After.end()) Lost(P.Name, Text, Rewritten);
    if (It->second != Before.at(Key)) Lost(P.Name + " (changed)", Text, Rewritten);
  }
  if (Rewritten.find(kBody) == std::string::npos) Lost("the body", Text, Rewritten);
  return 0;
}
