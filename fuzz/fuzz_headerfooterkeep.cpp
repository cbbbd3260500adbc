// Header and footer texts added to a message must keep what it held: a
// message of text bodies (plain or HTML, in UTF-8, Latin-1, ASCII or
// Windows-1252, in any transfer encoding) and named attachments the input
// describes gets a header and a footer text, and is split into its parts
// before and after. Every attachment must come back under its name with
// the bytes it had, every text body must still hold its own bytes whole,
// and the texts must have been added to some body.
//
// Input: a byte whose bit 0 puts a first ASCII body before the parts, then
// records parted by 0x1F, each a part as FuzzPartOf reads it. A record
// without a name is a text body: its name bit chooses HTML, its name form
// the charset; its content must be whole CR LF lines (ASCII for 7bit).
// Attachment names are taken as the attachment target takes them.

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
#include "smtp/SMTPUnitHeaderFooter.h"

namespace {

constexpr std::size_t kMaxInput = 16 * 1024;
constexpr std::size_t kMaxParts = 8;
constexpr std::string_view kBody = "Hello, the report is attached.";
constexpr std::string_view kTop = "TOP-NOTE-41", kBottom = "BOTTOM-NOTE-42";
char Folder[] = "/tmp/fuzz_headerfooterkeep_XXXXXX";

/// What the message holds, split: named attachments by name (lower case),
/// and the text bodies in their order.
struct TSplit {
  std::map<std::string, std::string> Named;
  std::vector<std::string> Bodies;
};

TSplit Split(const std::string& File, const std::string& Into) {
  std::error_code EC;
  std::filesystem::remove_all(Into, EC);
  std::filesystem::create_directories(Into, EC);
  std::unique_ptr<AntiVirusUnit::TAttachmentList> L;
  AntiVirusUnit::ExtractAttachments(File, Into, L, 1, true, false, false, true);
  TSplit Out;
  for (int I = 0; L && I < L->Count(); ++I) {
    const AntiVirusUnit::TAttachmentObject& A = *L->Attachment(I);
    if (A.AttachmentFile == File) continue;  // the whole message
    const std::string Bytes = FuzzReadFile(A.AttachmentFile);
    if (A.NonBoundary) Out.Bodies.push_back(Bytes);
    else Out.Named[rtl::LowerCase(A.AttachmentName)] = Bytes;
  }
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const char* const kCharsets[] = {"utf-8", "iso-8859-1", "us-ascii", "windows-1252"};
  if (Size < 3 || Size > kMaxInput) return 0;
  const bool FirstBody = (Data[0] & 1) != 0;
  const std::string_view In(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  std::vector<TFuzzPart> Parts;
  std::set<std::string> Names, AnsiNames;
  bool AnyText = FirstBody;
  for (const std::string_view Rec : FuzzRecords(In)) {
    TFuzzPart P;
    if (Parts.size() == kMaxParts || !FuzzPartOf(Rec, P) || P.Content.empty()) return 0;
    if (P.Name.empty()) {
      P.TextType = P.ByName ? "text/html" : "text/plain";
      P.Charset = kCharsets[P.NameForm];
      if (!FuzzUsableLines(P.Content, P.Encoding != 2)) return 0;
      AnyText = true;
    } else {
      if (!FuzzUsableName(P.Name, P.NameForm != 0) || !Names.insert(rtl::LowerCase(P.Name)).second ||
          !AnsiNames.insert(rtl::AnsiLowerCase(P.Name)).second)
        return 0;
      if (P.Encoding >= 2 && !FuzzUsableLines(P.Content, P.Encoding == 3)) return 0;
    }
    Parts.push_back(std::move(P));
  }
  if (Parts.empty() && !FirstBody) return 0;

  const std::string& Root = fuzzsupport::TempFolder(Folder);
  const std::string File = Root + "message.eml", Out = Root + "out.eml";
  const std::string Text = FuzzMessage(Parts, FirstBody ? kBody : std::string_view());
  FuzzWriteFile(File, Text);
  std::remove(Out.c_str());
  const std::string Top = "data:" + std::string(kTop) + ";data:%3Cp%3E" + std::string(kTop) + "%3C/p%3E";
  const std::string Bottom = "data:" + std::string(kBottom) + ";data:%3Cp%3E" + std::string(kBottom) + "%3C/p%3E";
  if (SMTPUnit::AddMessageHeaderFooter(File, Top, Bottom, nullptr, false, Out, true) != Out)
    FuzzLost("(no output)", Text, "");
  const std::string Written = FuzzReadFile(Out);

  const TSplit Before = Split(File, Root + "before/"), After = Split(Out, Root + "after/");
  for (const auto& [Name, Bytes] : Before.Named) {
    const auto It = After.Named.find(Name);
    if (It == After.Named.end() || It->second != Bytes) FuzzLost(Name, Text, Written);
  }
  if (AnyText) {
    // The bodies stay where they were, each with its own bytes inside.
    if (After.Bodies.size() != Before.Bodies.size()) FuzzLost("(a body)", Text, Written);
    bool Added = false;
    for (std::size_t I = 0; I < Before.Bodies.size(); ++I) {
      if (After.Bodies[I].find(Before.Bodies[I]) == std::string::npos)
        FuzzLost("body " + std::to_string(I) + " [" + Before.Bodies[I] + "] not in [" + After.Bodies[I] + "]", Text, Written);
      Added = Added || After.Bodies[I].find(kTop) != std::string::npos;
    }
    if (!Added) FuzzLost("(the header text)", Text, Written);
  }
  return 0;
}
