/*
 * Answers a mail to a catalog account: command lines from its subject or body are run one after
 * another, and a single multipart reply carries the report text and the files asked for.
 * HandleCatalog loads the XML definition, gives it to one TCatalogMessage, passes each line to
 * ProceedCommand and ends with a Final call to HandleResult, which sends. In between the object
 * only collects: report text, a list of attachments and perhaps another reply address. The
 * catalog, sub-folder and package name it holds belong to the latest command, so HandleResult has
 * to use them before the next command runs.
 */
#include "smtp/CatalogUnit.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <filesystem>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "Components/Lib/ZLibStreamUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "db/DataUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitCompose.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitRecord.h"

namespace CatalogUnit {

namespace fs = std::filesystem;

namespace {

// The limit counts bytes, not characters: a text of 300 bytes keeps its first 255, a shorter one
// is copied whole.
std::string Cut(std::string_view S, std::size_t N = 255) { return std::string(S.substr(0, std::min(S.size(), N))); }

// An empty path stays empty, so an unset folder does not turn into "/", the root of the file
// system.
std::string WithSlash(std::string_view Path) {
  std::string R(Path);
  if (!R.empty() && R.back() != '/') R += '/';
  return R;
}

/// The platform form of a relative name: "\" written by Windows clients
/// becomes "/".
std::string SlashPath(std::string_view S) {
  std::string R(S);
  for (char& C : R)
    if (C == '\\') C = '/';
  return R;
}

// Only "/" separates here, so callers run SlashPath first where a name may hold "\". "docs/a.txt"
// gives "a.txt", a name without a slash comes back whole, and one that ends in a slash gives an
// empty string.
std::string FileNamePart(std::string_view Path) {
  const std::size_t P = Path.find_last_of('/');
  return std::string(P == std::string_view::npos ? Path : Path.substr(P + 1));
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// buffers. Its running time does not depend on where the bytes differ. Unlike catalog and item
// names, passwords are matched with regard to case.
bool SameSecret(std::string_view A, std::string_view B) {
  return A.size() == B.size() && CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

void LogCatalog(const SMTPUnit::TSMTPConnection& C, std::string_view Text) {
  CommandUnit::DoLog(CommandUnit::ltSMTP, C.RemoteAddress.Length() ? C.RemoteAddress.View() : "SYSTEM", Text,
                     StructureUnit::ltSummary);
}

/// The value of the first child element Name, as written.
std::string Child(std::string_view Element, std::string_view Name) {
  return XMLUnit::GetTagChild(Element, Name, false, XMLUnit::xetNone);
}

/// The path of the "ITEMS" line named Name ("name|path", the name matched
/// without regard to case); Found tells whether there is one.
std::string FindItem(std::string_view Items, std::string_view Name, bool& Found) {
  Found = false;
  std::size_t Pos = 0;
  // The test is "<=" so that a last line without a line break, and an empty text, still get their
  // pass. The loop ends because Pos becomes End + 1, one past the size.
  while (Pos <= Items.size()) {
    std::size_t End = Items.find('\n', Pos);
    if (End == std::string_view::npos) End = Items.size();
    const std::string_view Line = Items.substr(Pos, End - Pos);
    const std::string_view Head = rtl::Trim(Line).empty() ? std::string_view() : Line;
    const std::size_t Bar = Head.find('|');
    // The name is compared untrimmed, while the path is trimmed. With the line "Price|/srv/p.pdf",
    // asking for "price" gives "/srv/p.pdf". The first matching line wins, and a line that starts
    // with the bar can match only an empty name.
    if (Bar != std::string_view::npos && rtl::SameText(Head.substr(0, Bar), Name) &&
        (Bar > 0 || Name.empty())) {
      Found = true;
      return rtl::Trim(Head.substr(Bar + 1));
    }
    Pos = End + 1;
  }
  return {};
}

/// Ends the value of a folder to pack.
constexpr char PackageMarker = '\xFF';

bool IsRegularFile(const std::string& Path) {
  // With the error_code form a missing or unreachable path counts as "not a regular file" instead
  // of throwing out of the command.
  std::error_code EC;
  return fs::is_regular_file(Path, EC);
}

/// Size and local DOS date-time of a file (0 when it cannot be read).
void FileInfo(const std::string& Path, uint64_t& Size, int32_t& Time) {
  std::error_code EC;
  Size = fs::file_size(Path, EC);
  // On failure file_size returns the largest uintmax_t value, which must not reach the listing.
  if (EC) Size = 0;
  Time = FileUnit::FileAgeUTF8(Path, true);
  // A failed lookup (-1) becomes 0, the value that GetFileMessage shows as an empty date.
  if (Time == -1) Time = 0;
}

}  // namespace

void ConvertXMLToCatalog(XMLUnit::TXMLType& XML, TCatalogItem& Item) {
  const std::string_view E = XML.Source;
  Item.Name = Cut(Child(E, "NAME"));
  Item.Pass = Cut(Child(E, "PASS"));
  Item.PathEnabled = XMLUnit::GetXMLStringBoolean(Child(E, "PATHENABLED"));
  Item.Recursive = XMLUnit::GetXMLStringBoolean(Child(E, "RECURSIVE"));
  Item.Package = XMLUnit::GetXMLStringBoolean(Child(E, "PACKAGE"));
  Item.Path = Cut(Child(E, "PATH"));
  Item.PackageName = Cut(Child(E, "PACKAGENAME"));
  Item.Items = Child(E, "ITEMS");
}

// Works as a small state machine over the characters. GET "My Docs" "" gives three arguments: GET,
// My Docs and an empty one. Only the space separates, so a tab stays part of its argument.
std::vector<std::string> SplitCommandLine(std::string_view Line) {
  std::vector<std::string> Args;
  std::string Cur;
  // Have records that an argument was begun, even when it holds no characters. This is what tells
  // "" from a mere run of spaces.
  bool InQuotes = false, Have = false;
  for (const char C : Line) {
    if (C == '"') {
      InQuotes = !InQuotes;
      Have = true;
    } else if (C == ' ' && !InQuotes) {
      if (Have) Args.push_back(std::move(Cur));
      Cur.clear();
      Have = false;
    } else {
      Cur += C;
      Have = true;
    }
  }
  // The last argument has no space after it. An unclosed quote ends here too, with the rest of the
  // line as one argument.
  if (Have) Args.push_back(std::move(Cur));
  return Args;
}

// The connection and the account are held by reference, so both must outlive this object.
// Recipient and definition are owned copies.
TCatalogMessage::TCatalogMessage(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                                 std::string_view Recipient, std::string Definition)
    : FConn(SMTPConnection), FUser(FUser), FRecipient(Recipient), FDefinition(std::move(Definition)) {}

// Both paths are made canonical and then compared one component at a time. A plain text prefix
// would not do: "/srv/cat2/a" starts with "/srv/cat", but its component "cat2" differs from "cat".
// As canonical needs an existing path, a missing target also gives false.
bool TCatalogMessage::InsideCatalog(const std::string& Path, bool AllowRoot) const {
  if (rtl::Trim(FCatalog.Path).empty()) return false;
  std::error_code EC;
  const fs::path Root = fs::canonical(FCatalog.Path, EC);
  if (EC) return false;
  const fs::path Target = fs::canonical(Path, EC);
  if (EC) return false;
  auto R = Root.begin();
  auto T = Target.begin();
  for (; R != Root.end(); ++R, ++T)
    if (T == Target.end() || *R != *T) return false;
  // The whole root has matched here. If the target has no component left, it is the catalog folder
  // itself.
  return AllowRoot || T != Target.end();
}

// The arguments are, in order, the account password if one is set, then the catalog, the item and
// the catalog password, as in "GET secret Docs a.pdf pw". Each outcome goes to HandleResult once,
// which turns it into report text or an attachment.
void TCatalogMessage::ProceedCommand(std::string_view Line) {
  const std::vector<std::string> Args = SplitCommandLine(Line);
  if (Args.empty()) return;
  const std::string Command = rtl::UpperCase(Args[0]);
  const bool Get = Command == "GET", Dir = Command == "DIR", SendTo = Command == "SENDTO" || Command == "MAILTO";
  // Other words are passed over without recording anything. A message that holds no known command
  // therefore gets no reply at all.
  if (!Get && !Dir && !SendTo) return;
  std::size_t First = 1;
  // First is captured by reference, so raising it after the account password shifts each later
  // lookup by one. A missing argument reads as an empty string.
  auto Arg = [&](std::size_t N) { return First + N < Args.size() ? Args[First + N] : std::string(); };
  const std::string_view AccountPass = FUser.CatalogPassword.View();
  if (!AccountPass.empty()) {
    if (!SameSecret(Arg(0), AccountPass)) {
      HandleResult(crNoAccountPass, {}, {}, false);
      return;
    }
    // Stays set for the rest of the message, and ReplyAddress relies on it before it looks beyond
    // the envelope sender.
    FPasswordGiven = true;
    ++First;
  }
  const std::string CatalogName = Arg(0);
  std::string Item = Arg(1);
  const std::string Password = Arg(2);
  if ((Get && !FUser.CatalogGet) || (Dir && !FUser.CatalogDir) || (SendTo && !FUser.CatalogSendTo)) {
    HandleResult(crNoRights, Item, {}, false);
    return;
  }
  if (SendTo) {
    // Only an account that asks for its password may send its files to an
    // address the message names.
    if (AccountPass.empty()) {
      LogCatalog(FConn, "Catalog " + FRecipient + ": " + Command + " refused without a catalog password");
      HandleResult(crNoRights, Item, {}, false);
      return;
    }
    const std::string Address = MimeUnit::ValidateEmail(CatalogName);
    if (Address.find('@') == std::string::npos) {
      HandleResult(crNoItem, Item, CatalogName, false);
      return;
    }
    // A later SENDTO or MAILTO replaces this address. As the reply is sent only at the end, the
    // choice also covers commands that came earlier in the message.
    FSendTo = Cut(Address);
    LogCatalog(FConn, "Catalog " + FRecipient + ": " + Command + " sends the reply to " + FSendTo + " for " +
                          FConn.From.Str());
    // Adds no text, but marks the message as recorded, so a reply goes out even when this was its
    // only command.
    HandleResult(crOK, Item, {}, false);
    return;
  }

  // The starting values describe failure: if the loop finds no catalog of that name, they go
  // unchanged to HandleResult, which reports the name as not found.
  TCatalogResult Result = crNoCatalog;
  std::string Value = CatalogName;
  bool Found = false;
  XMLUnit::TXMLType XML;
  XMLUnit::XMLSetSource(XML, FDefinition);
  std::string Element;
  for (bool More = XMLUnit::XMLGetFirstItem(XML, "CATALOG", Element, false, XMLUnit::xetNone); More;
       More = XMLUnit::XMLGetNextItem(XML, Element, false, XMLUnit::xetNone)) {
    XMLUnit::TXMLType One;
    XMLUnit::XMLSetSource(One, Element);
    TCatalogItem C;
    ConvertXMLToCatalog(One, C);
    // The first element with this name wins. FCatalog is replaced only on a match, so Found, not
    // the content of FCatalog, tells whether this command has a catalog.
    if (rtl::SameText(C.Name, CatalogName)) {
      FCatalog = std::move(C);
      Found = true;
      break;
    }
  }
  if (Found && Get) {
    if (!FCatalog.Pass.empty() && !SameSecret(FCatalog.Pass, Password)) {
      Result = crNoCatalogPass;
    } else {
      bool Named = false;
      // Names from the item list come before files in the folder. Their path is used as the
      // definition gives it, without the folder check applied to relative names.
      const std::string Path = FindItem(FCatalog.Items, Item, Named);
      if (Named) {
        Value = Path;
        Result = IsRegularFile(Path) ? crGet : crNoFile;
      } else if (!FCatalog.PathEnabled) {
        Result = crNoItem;
        Value = Item;
      } else {
        // The separators are unified before the tests below, so that "sub\a.txt" is seen as a path
        // with a folder in it and is refused when the catalog is not recursive.
        Item = SlashPath(Item);
        Value = Item;
        Result = crNoFile;
        // Two dots are refused anywhere in the name, so "a..b.txt" fails as well as "../x".
        if (Item.find("..") == std::string::npos && (FCatalog.Recursive || Item.find('/') == std::string::npos)) {
          const std::string Full = WithSlash(FCatalog.Path) + Item;
          if (FCatalog.Package) {
            std::error_code EC;
            // The catalog folder itself is allowed here: with an empty item, Full is that folder
            // and the whole catalog is packed.
            if (fs::is_directory(Full, EC) && InsideCatalog(Full, true)) {
              // Everything the archive would hold must lie inside the
              // catalog folder, and the whole must stay below the limit.
              uint64_t Total = 0;
              bool Inside = true;
              for (auto It = fs::recursive_directory_iterator(Full, EC);
                   !EC && Inside && It != fs::recursive_directory_iterator(); It.increment(EC)) {
                // A link is judged by the place it resolves to. One link that leads outside, or to
                // nothing, refuses the whole package.
                if (It->is_symlink(EC) && !InsideCatalog(It->path().string(), false)) Inside = false;
                else if (It->is_regular_file(EC)) Total += It->file_size(EC);
              }
              // A walk that stopped on an error has not checked everything, so nothing is sent
              // rather than a part.
              if (EC || !Inside) {
                Result = crNoFile;
              } else if (Total > CatalogMaxPackageSize) {
                Result = crTooLarge;
              } else {
                // Only the last path component is kept as the attachment name. "out/docs" becomes
                // "docs" and then "docs.zip", "docs.pkg" keeps its ending, and an empty name is
                // left for HandleResult to fill in.
                FPackageName = FileNamePart(SlashPath(rtl::Trim(FCatalog.PackageName)));
                if (!FPackageName.empty() && FPackageName.find('.') == std::string::npos) FPackageName += ".zip";
                Result = crGet;
                // The byte 0xFF cannot occur in valid UTF-8, so the marker is not confused with
                // the end of such a path. HandleResult cuts it off again.
                Value = Full + PackageMarker;
              }
            }
          } else if (IsRegularFile(Full) && InsideCatalog(Full, false)) {
            Result = crGet;
            Value = Full;
          }
        }
      }
    }
  } else if (Found && Dir) {
    // The value of an earlier DIR in the same message must not carry over into this one.
    FSubFolder.clear();
    Result = crDir;
    Value = CatalogName;
    // If one of these conditions fails, the item is ignored and the listing shows the catalog
    // itself instead of an error.
    if (!Item.empty() && FCatalog.PathEnabled && Item.find("..") == std::string::npos && FCatalog.Recursive) {
      FSubFolder = WithSlash(SlashPath(Item));
      if (!InsideCatalog(WithSlash(FCatalog.Path) + FSubFolder, true)) {
        Result = crNoFile;
        Value = Item;
      }
    }
  }
  HandleResult(Result, Item, Value, false);
}

void TCatalogMessage::GetFileMessage(bool IsFolder, std::string_view Name, uint64_t Size, int32_t Time) {
  if (IsFolder) {
    FText += rtl::Format(stCatalogDirDirItem, {std::string(Name) + "/"}) + "\r\n";
    return;
  }
  std::string When;
  double D = 0;
  // An unknown or unusable time leaves the date empty: "a.txt" with 120 bytes is listed as "a.txt,
  // 120 bytes, ".
  if (Time != 0 && rtl::FileDateToDateTime(Time, D)) When = rtl::FormatDateTime("c", D);
  FText += rtl::Format(stCatalogDirItem, {std::string(Name), std::to_string(Size), When}) + "\r\n";
}

// Folder must end with a slash, since the search pattern is made by adding "*" to it. Folders
// found are listed by name and not entered.
void TCatalogMessage::ListFolder(const std::string& Folder) {
  FileUnit::TSearchRecUTF8 R;
  if (FileUnit::FindFirstUTF8(Folder + "*", FileUnit::faAnyFile, R) != 0) return;
  do {
    // Leaves out "." and ".." together with hidden names. In a do-while loop "continue" goes to
    // the condition, so the search still moves on.
    if (R.Name.empty() || R.Name[0] == '.') continue;
    GetFileMessage((R.Attr & FileUnit::faDirectory) != 0, R.Name, static_cast<uint64_t>(R.Size), R.Time);
  } while (FileUnit::FindNextUTF8(R) == 0);
  FileUnit::FindCloseUTF8(R);
}

// Called once for each command with Final false, which only collects, and once at the end with
// Final true, which ignores the other arguments and sends.
void TCatalogMessage::HandleResult(TCatalogResult Result, std::string_view Item, std::string_view Value,
                                   bool Final) {
  if (Final) {
    if (FRecorded) SendReply();
    return;
  }
  FRecorded = true;
  const std::string V = rtl::Trim(Value);
  switch (Result) {
    case crOK:
      return;
    case crNoAccountPass:
    case crNoCatalogPass:
      FText += std::string(stCatalogNoPass);
      break;
    case crNoCatalog:
    case crNoItem:
      FText += rtl::Format(stCatalogNoItem, {V});
      break;
    case crNoRights:
      FText += std::string(stCatalogNoRights);
      break;
    case crNoFile:
      FText += rtl::Format(stCatalogNoFile, {V});
      break;
    case crTooLarge:
      FText += rtl::Format(stCatalogTooLarge, {std::string(Item), std::to_string(CatalogMaxPackageSize)});
      break;
    case crGet:
      // The marker tells a folder to pack from a plain file. Nothing is read yet: the entry waits
      // in FFiles until SendReply, so the file must still exist then.
      if (!V.empty() && V.back() == PackageMarker) {
        const std::string Name = FPackageName.empty() ? std::string("package.zip") : FPackageName;
        FFiles.push_back({V.substr(0, V.size() - 1), Name, true});
        FText += rtl::Format(stCatalogFile, {Name, Name, FCatalog.Name});
      } else {
        FFiles.push_back({V, FileNamePart(V), false});
        // "GET Docs price" with the line "price|/srv/p.pdf" reports "Enclosed item price [p.pdf]
        // from the catalog Docs".
        FText += rtl::Format(stCatalogFile, {std::string(Item), FileNamePart(V), FCatalog.Name});
      }
      break;
    case crDir: {
      FText += rtl::Format(stCatalogDir, {FCatalog.Name}) + "\r\n";
      // Named items belong to the top of the catalog, so the listing of a sub-folder leaves them
      // out.
      if (FSubFolder.empty()) {
        std::size_t Pos = 0;
        const std::string_view Items = FCatalog.Items;
        while (Pos <= Items.size()) {
          std::size_t End = Items.find('\n', Pos);
          if (End == std::string_view::npos) End = Items.size();
          const std::string_view Line = Items.substr(Pos, End - Pos);
          const std::size_t Bar = Line.find('|');
          if (Bar != std::string_view::npos) {
            const std::string Path = rtl::Trim(Line.substr(Bar + 1));
            // An item whose file is not there is left out of the listing.
            if (!Path.empty() && IsRegularFile(Path)) {
              uint64_t Size;
              int32_t Time;
              FileInfo(Path, Size, Time);
              GetFileMessage(false, rtl::Trim(Line.substr(0, Bar)), Size, Time);
            }
          }
          Pos = End + 1;
        }
      }
      // FSubFolder is empty or ends with a slash, so the joined path keeps the ending ListFolder
      // needs.
      if (FCatalog.PathEnabled && !FCatalog.Path.empty()) ListFolder(WithSlash(FCatalog.Path) + FSubFolder);
      FText += "\r\n";
      return;
    }
  }
  FText += "\r\n\r\n";
}

// Tries the SENDTO address, then Reply-To, then From, and falls back to the envelope sender.
// Without the account password only the last is used.
std::string TCatalogMessage::ReplyAddress() const {
  if (FUser.CatalogPassword.Length() > 0 && FPasswordGiven) {
    if (!FSendTo.empty()) return FSendTo;
    for (const char* Field : {"Reply-To:", "From:"}) {
      const std::string Header =
          MimeUnit::DecodeMIMELine(MimeUnit::GetFileMIMEHeader(FConn.FileName.View(), Field));
      const std::string Address = MimeUnit::ValidateEmail(Header);
      if (Address.find('@') != std::string::npos) return Cut(Address);
    }
  }
  const std::string Sender = MimeUnit::ValidateEmail(FConn.From.View());
  // A sender without "@", such as the empty one of a bounce, gives an empty result, and SendReply
  // then sends nothing.
  return Sender.find('@') != std::string::npos ? Sender : std::string();
}

// Builds the reply in a temporary file in two stages: header and text part through a text record,
// then the attachments through a C stream that appends to the same file. A failure in either stage
// drops the whole reply.
void TCatalogMessage::SendReply() {
  const std::string To = ReplyAddress();
  if (To.empty()) {
    LogCatalog(FConn, "Catalog " + FRecipient + ": no address to reply to, nothing sent");
    return;
  }
  if (To != MimeUnit::ValidateEmail(FConn.From.View()))
    LogCatalog(FConn, "Catalog " + FRecipient + ": reply for " + FConn.From.Str() + " sent to " + To);
  const std::string CatalogAddress = MimeUnit::ValidateEmail(FRecipient, true);

  auto New = SMTPUnit::NewSMTPConnection();
  New->ClientSocket = FConn.ClientSocket;
  // The reply keeps the nesting count of the message it answers instead of starting again at zero.
  New->RecurseCount = FConn.RecurseCount;
  switch (FUser.CatalogSender) {
    case StructureUnit::lsSender:
      New->From.Assign(FConn.From.View());
      break;
    case StructureUnit::lsOwner:
      New->From.Assign("<" + CatalogAddress + ">");
      break;
    default:
      New->From.Assign("<>");
      break;
  }
  New->MsgID.Assign(Cut(SMTPUnit::GetMsgID(), 31));
  const std::string FileName = CommandUnit::GetMailserverTempFileName(".tmp", true);
  New->FileName.Assign(FileName);
  const std::string Boundary = "----=_" + CommandUnit::GetFileName("", "", true);

  bool Ok = false;
  {
    rtl::TTextRec F;
    // The second try comes after CheckDir was called for the parent folder, which covers a folder
    // that is not there yet.
    for (int Try = 0; Try < 2 && !Ok; ++Try) {
      FileUnit::AssignTextUTF8(F, FileName, false);
      // InOutRes keeps the last error until it is cleared, so an old one would be taken for a
      // failure of this file.
      rtl::InOutRes = 0;
      FileUnit::RewriteTextUTF8(F, false);
      Ok = rtl::InOutRes == 0;
      rtl::InOutRes = 0;
      if (!Ok && Try == 0) SystemUnit::CheckDir(fs::path(FileName).parent_path().string());
    }
    if (!Ok) {
      LogCatalog(FConn, "Catalog " + FRecipient + ": the reply file " + FileName + " cannot be made");
      SMTPUnit::ResetData(*New, true, true);
      return;
    }
    SMTPUnit::WriteHeader(F, CatalogAddress, To, stCatalogMessage, FConn.ClientSocket, false, false, false, {});
    FileUnit::SafeWriteln(F, "MIME-Version: 1.0");
    FileUnit::SafeWriteln(F, "Content-Type: multipart/mixed; boundary=\"" + Boundary + "\"");
    FileUnit::SafeWriteln(F, "");
    FileUnit::SafeWriteln(F, "--" + Boundary);
    FileUnit::SafeWriteln(F, "Content-Type: text/plain; charset=\"utf-8\"");
    FileUnit::SafeWriteln(F, "Content-Transfer-Encoding: 8bit");
    FileUnit::SafeWriteln(F, "");
    std::size_t Pos = 0;
    while (Pos < FText.size()) {
      std::size_t End = FText.find('\n', Pos);
      if (End == std::string::npos) End = FText.size();
      std::string Line = FText.substr(Pos, End - Pos);
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      // A leading dot is doubled, as SMTP does it, so that a lone dot cannot end the data: ".note"
      // is written as "..note".
      FileUnit::SafeWriteln(F, Line.starts_with(".") ? "." + Line : Line);
      Pos = End + 1;
    }
    Ok = rtl::InOutRes == 0;
    rtl::InOutRes = 0;
    rtl::CloseFile(F);
    // Closing writes out what is still buffered, so an error can show up only now and is checked
    // separately.
    Ok = Ok && rtl::InOutRes == 0;
    rtl::InOutRes = 0;
  }
  std::FILE* Out = Ok ? std::fopen(FileName.c_str(), "ab") : nullptr;
  Ok = Out != nullptr;
  // After the first failed write Ok stays false and each later Put does nothing. This also keeps
  // fwrite away from a null Out.
  auto Put = [&](std::string_view S) { Ok = Ok && std::fwrite(S.data(), 1, S.size(), Out) == S.size(); };
  if (Ok && !FFiles.empty()) Put("\r\n");
  for (const TCatalogAttachment& A : FFiles) {
    if (!Ok) break;
    std::string Source = A.Path;
    std::string Archive;
    if (A.Package) {
      Archive = SystemUnit::GetWindowsTempPath(false, true) + CommandUnit::GetFileName("", ".zip", true);
      if (!DataUnit::AddData(Archive, WithSlash(A.Path), false, "", "", true, 0, 0, false, "", false,
                             ZLibStreamUnit::zcDefault, false, nullptr, nullptr, true)) {
        LogCatalog(FConn, "Catalog " + FRecipient + ": the folder " + A.Path + " could not be packed");
        // A failed packing may leave part of an archive behind, so it is removed before the loop
        // is left.
        FileUnit::DeleteFileUTF8(Archive, true);
        Ok = false;
        break;
      }
      Source = Archive;
    }
    Put("--" + Boundary + "\r\n");
    Put("Content-Type: application/octet-stream; name=\"" + MimeUnit::EncodeMIMELine(A.Name, "utf-8") +
        "\"\r\n");
    Put("Content-Transfer-Encoding: base64\r\n\r\n");
    if (Ok) {
      std::fflush(Out);
      Ok = Base64::Base64EncodeFile(Out, Source, nullptr, true);
    }
    Put("\r\n");
    // The archive was needed only for encoding and goes whether or not that worked. A plain file
    // leaves Archive empty and is never deleted.
    if (!Archive.empty()) FileUnit::DeleteFileUTF8(Archive, true);
  }
  Put("\r\n--" + Boundary + "--\r\n");
  // Out is tested on its own because Ok may be false with the stream still open. fclose writes the
  // last buffer, so its failure counts as a failed reply.
  if (Out && std::fclose(Out) != 0) Ok = false;
  if (!Ok) {
    LogCatalog(FConn, "Catalog " + FRecipient + ": the reply could not be written, nothing sent");
    FileUnit::DeleteFileUTF8(FileName, false);
    SMTPUnit::ResetData(*New, true, true);
    return;
  }
  New->State = SMTPUnit::stDataDone;
  // Size is a 32-bit field: a reply of 3 GB is recorded as 2147483647 instead of wrapping to a
  // negative number.
  New->Size = static_cast<int32_t>(std::min<uintmax_t>(fs::file_size(FileName), INT32_MAX));
  SMTPUnit::DoSendMail(*New, To, true, false, false);
  FileUnit::DeleteFileUTF8(FileName, false);
  SMTPUnit::ResetData(*New, true, true);
}

}  // namespace CatalogUnit

namespace SMTPUnit {

bool HandleCatalog(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string_view Recipient) {
  XMLUnit::TXMLType XML;
  try {
    XMLUnit::XMLGetFileSource(XML, CommandUnit::GetFilePath(FUser.CatalogFile.View()));
  } catch (const std::exception&) {
    // An unreadable definition counts as an empty one, so GET and DIR are answered with "not
    // found" instead of the error leaving this function.
    XML.Source.clear();
  }
  CatalogUnit::TCatalogMessage M(SMTPConnection, FUser, Recipient, std::move(XML.Source));
  XMLUnit::XMLFree(XML);
  if (FUser.CatalogSubject) {
    M.ProceedCommand(rtl::Trim(MimeUnit::DecodeMIMELine(MimeUnit::GetFileMIMEHeader(SMTPConnection.FileName.View(),
                                                                                    "Subject:"))));
  } else {
    std::string Body;
    int Lines = 0;
    MimeUnit::GetBodyString(SMTPConnection.FileName.View(), Body, 65536, Lines, {}, nullptr, 0, true);
    // Trimming first matters, as a blank line at the start of the body would otherwise end the
    // loop below at once.
    const std::string Text = rtl::Trim(Body);
    std::size_t Pos = 0;
    while (Pos <= Text.size()) {
      std::size_t End = Text.find('\n', Pos);
      if (End == std::string::npos) End = Text.size();
      const std::string Line = CatalogUnit::Cut(rtl::Trim(std::string_view(Text).substr(Pos, End - Pos)));
      // The first blank line or lone dot ends the commands, so a signature set off by a blank line
      // is not run.
      if (Line.empty() || Line == ".") break;
      M.ProceedCommand(Line);
      Pos = End + 1;
    }
  }
  M.HandleResult(CatalogUnit::crOK, {}, {}, true);
  return true;
}

}  // namespace SMTPUnit
