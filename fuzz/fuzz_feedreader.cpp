// Fuzzes the feed reader: a downloaded feed document (RSS 2.0, RSS 1.0 or
// Atom) turned into message files, the cleaning of item descriptions, and
// the feed file that keeps a feed's subscribers. Every message made has a
// header block of the fixed header names only (no line a feed made up), the
// cleaned HTML holds no script element, and a feed file read, written and
// read again keeps its URL and lists.

#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "FuzzTempFolder.h"
#include "messaging/RSSUnit.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 64 * 1024;
char FolderPath[] = "/tmp/fuzz_feedreader_XXXXXX";

bool HeaderLineOK(std::string_view L) {
  static const char* const Names[] = {"Received: ", "Date: ",       "From: ",         "To: ",
                                      "Subject: ",  "Message-Id: ", "Content-Type: ", "Content-Transfer-Encoding: "};
  if (!L.empty() && (L[0] == ' ' || L[0] == '\t')) return true;  // the Received header's continuation
  for (const char* N : Names)
    if (L.rfind(N, 0) == 0) return true;
  return false;
}

/// Whether S holds an element named Name (a tag name ends at a byte that
/// cannot continue it).
bool HasElement(std::string_view S, std::string_view Name) {
  for (size_t P = S.find(Name); P != std::string_view::npos; P = S.find(Name, P + 1)) {
    const size_t E = P + Name.size();
    if (E >= S.size()) return true;
    const unsigned char C = static_cast<unsigned char>(S[E]);
    if (!std::isalnum(C) && C != '-' && C != '_' && C != ':' && C != '.') return true;
  }
  return false;
}

std::string Lower(std::string_view S) {
  std::string R(S);
  for (char& C : R) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return R;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  const std::string& Dir = fuzzsupport::TempFolder(FolderPath);
  const std::string Work = Dir + "work/";

  // The feed document.
  XMLUnit::TXMLObject Doc;
  Doc.ParseXML(Text);
  RSSUnit::TRSSFeed Feed;
  Feed.ProcessFeed(Doc, Work);
  std::error_code EC;
  for (const auto& E : std::filesystem::directory_iterator(Work, EC)) {
    const std::string M = SystemUnit::LoadFileToString(E.path().string());
    const size_t End = M.find("\r\n\r\n");
    if (End == std::string::npos) std::abort();
    size_t Pos = 0;
    while (Pos < End) {
      size_t Eol = M.find("\r\n", Pos);
      const std::string_view Line(M.data() + Pos, Eol - Pos);
      if (!HeaderLineOK(Line)) std::abort();
      if (Line.find('\r') != std::string_view::npos || Line.find('\n') != std::string_view::npos) std::abort();
      Pos = Eol + 2;
    }
    const std::string Body = Lower(M.substr(End));
    if (HasElement(Body, "<script") || HasElement(Body, "<iframe")) std::abort();
  }
  std::filesystem::remove_all(Work, EC);

  // The description cleaner on its own.
  const std::string Clean = Lower(RSSUnit::CleanFeedHTML(Text));
  if (HasElement(Clean, "<script") || HasElement(Clean, "<iframe")) std::abort();

  // The feed file.
  const std::string File = Dir + "feed.dat";
  SystemUnit::SaveStringToFile(Text, File);
  // (the first write makes control bytes blanks; from then on it is stable)
  RSSUnit::TRSSFeed A;
  if (A.Load(File)) {
    A.FFileName = Dir + "again.dat";
    if (!A.Save(true)) std::abort();
    RSSUnit::TRSSFeed B, C;
    if (!B.Load(Dir + "again.dat")) std::abort();
    B.FFileName = Dir + "third.dat";
    if (!B.Save(true) || !C.Load(Dir + "third.dat")) std::abort();
    if (C.URL != B.URL || C.GUID.Items != B.GUID.Items || C.User_Folder.Items != B.User_Folder.Items) std::abort();
  }
  return 0;
}
