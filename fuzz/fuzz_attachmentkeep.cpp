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
// by 0x1F, each a part as FuzzPartOf reads it. Names are taken only as the
// extraction would write them (no byte the file-name filter takes out;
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

#include "filters/AntiVirusUnit.h"
#include "fuzz/FuzzMessage.h"
#include "fuzz/FuzzTempFolder.h"
#include "fuzz/FuzzValues.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

namespace {

constexpr std::size_t kMaxInput = 16 * 1024;
constexpr std::size_t kMaxParts = 8;
constexpr std::string_view kBody = "Please find the files attached.";
char Folder[] = "/tmp/fuzz_attachmentkeep_XXXXXX";

/// The named attachments of the message: name (lower case) to the bytes of
/// its extracted file.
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
    Out[rtl::LowerCase(A.AttachmentName)] = FuzzReadFile(A.AttachmentFile);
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
  std::vector<TFuzzPart> Parts;
  std::set<std::string> Names, AnsiNames;
  for (const std::string_view Rec : FuzzRecords(In)) {
    TFuzzPart P;
    if (Parts.size() == kMaxParts || !FuzzPartOf(Rec, P)) return 0;
    if (!FuzzUsableName(P.Name, P.NameForm != 0) || !Names.insert(rtl::LowerCase(P.Name)).second ||
        !AnsiNames.insert(rtl::AnsiLowerCase(P.Name)).second)
      return 0;
    if (P.Content.empty() || (P.Encoding >= 2 && !FuzzUsableLines(P.Content, P.Encoding == 3))) return 0;
    Parts.push_back(std::move(P));
  }
  if (Parts.empty()) return 0;

  const std::string& Root = fuzzsupport::TempFolder(Folder);
  const std::string File = Root + "message.eml", Replacement = Root + "replacement.txt";
  FuzzWriteFile(Replacement, "replaced\r\n");
  const std::string Text = FuzzMessage(Parts, kBody);
  FuzzWriteFile(File, Text);

  int Count = 0;
  const std::map<std::string, std::string> Before = Split(File, Root + "before/", Count);
  for (const TFuzzPart& P : Parts) {
    const auto It = Before.find(rtl::LowerCase(P.Name));
    if (It == Before.end()) Lost(P.Name + " (not extracted)", Text, "");
    if (P.Encoding == 0 && It->second != P.Content) Lost(P.Name + " (base64 bytes)", Text, It->second);
  }

  // The part to remove, and how: a notice, the replacement file, silently,
  // or by a new name.
  const TFuzzPart& Gone = Parts[Choice % Parts.size()];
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
  const std::string Rewritten = FuzzReadFile(File);

  const std::map<std::string, std::string> After = Split(File, Root + "after/", Count);
  for (const TFuzzPart& P : Parts) {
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
