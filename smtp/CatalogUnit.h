#pragma once
// CatalogUnit: the catalog server. A catalog account answers mail commands
// ("GET", "DIR", "SENDTO", "MAILTO") with one reply that carries a text
// report and the requested files as attachments, whole folders packed as
// ZIP archives. The catalogs an account offers are "CATALOG" elements of an
// XML definition file.
//
// What a command may reach:
// - a named item ("ITEMS" line "name|path") is sent as the administrator
//   wrote it;
// - a relative name (with "PATHENABLED") and a "DIR" sub-folder must resolve,
//   symbolic links followed, to a place inside the catalog's "PATH"; a
//   packed folder must hold nothing that resolves outside it, and its files
//   together must not pass `CatalogMaxPackageSize`;
// - the reply goes to the envelope sender. "SENDTO"/"MAILTO" and the
//   message's Reply-To and From fields choose another address only on an
//   account with a catalog password (which every command then carries), and
//   each such choice is logged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"

namespace XMLUnit {
struct TXMLType;
}
namespace SMTPUnit {
struct TSMTPConnection;
}

namespace CatalogUnit {

/// One "CATALOG" element of the definition file.
struct TCatalogItem {
  std::string Name;
  std::string Pass;
  bool PathEnabled = false;
  bool Recursive = false;
  bool Package = false;
  std::string Path;
  std::string PackageName;
  std::string Items;
};

/// The result of one command.
enum TCatalogResult : uint8_t {
  crOK = 0,
  crGet = 1,
  crDir = 2,
  crNoAccountPass = 3,
  crNoCatalogPass = 4,
  crNoCatalog = 5,
  crNoItem = 6,
  crNoRights = 7,
  crNoFile = 8,
  crTooLarge = 9,
};

inline constexpr std::string_view stCatalogMessage = "Catalog server response";
inline constexpr std::string_view stCatalogFile = "Enclosed item %s [%s] from the catalog %s";
inline constexpr std::string_view stCatalogDir = "The %s catalog contains the following files:";
inline constexpr std::string_view stCatalogDirItem = "%s, %s bytes, %s";
inline constexpr std::string_view stCatalogDirDirItem = "%s";
inline constexpr std::string_view stCatalogNoPass = "Incorrect password";
inline constexpr std::string_view stCatalogNoItem = "Catalog or item %s not found";
inline constexpr std::string_view stCatalogNoFile = "File %s not found";
inline constexpr std::string_view stCatalogNoRights = "Insufficient rights";
inline constexpr std::string_view stCatalogTooLarge = "Folder %s is larger than %s bytes and is not sent";

/// The most bytes the files of one packed folder may hold together.
inline constexpr uint64_t CatalogMaxPackageSize = 50ull * 1024 * 1024;

/// Fills Item from the scanner XML whose source is the content of one
/// "CATALOG" element: the first occurrence of each child counts, values are
/// taken as written (no entity decoding), texts but "ITEMS" cut to 255 bytes.
void ConvertXMLToCatalog(XMLUnit::TXMLType& XML, TCatalogItem& Item);

/// The arguments of a command line: runs of blanks count as one separator,
/// blanks inside double quotes do not separate, the quotes are removed.
std::vector<std::string> SplitCommandLine(std::string_view Line);

/// One file to attach to the reply.
struct TCatalogAttachment {
  std::string Path;  ///< the file, or the folder to pack
  std::string Name;  ///< the attachment name
  bool Package = false;
};

/// The state of one catalog message: the commands run against the account
/// FUser and the definition source Definition, then `HandleResult` with
/// Final sends the reply.
class TCatalogMessage {
 public:
  TCatalogMessage(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                  std::string_view Recipient, std::string Definition);

  /// Runs one command line.
  void ProceedCommand(std::string_view Line);
  /// Records one command's result (Item and Value as the command gave
  /// them), or with Final sends the reply when anything was recorded.
  void HandleResult(TCatalogResult Result, std::string_view Item, std::string_view Value, bool Final);

  /// The report text collected so far.
  const std::string& Text() const { return FText; }
  const std::vector<TCatalogAttachment>& Attachments() const { return FFiles; }
  /// The address "SENDTO"/"MAILTO" chose; empty when none.
  const std::string& SendTo() const { return FSendTo; }
  bool Recorded() const { return FRecorded; }
  /// The address the reply goes to (empty: none, nothing is sent).
  std::string ReplyAddress() const;

 private:
  /// Appends a listing line for a file (Size, Time: its size and local DOS
  /// date-time, Time 0 unknown) or, with IsFolder, a folder.
  void GetFileMessage(bool IsFolder, std::string_view Name, uint64_t Size, int32_t Time);
  void ListFolder(const std::string& Folder);
  void SendReply();
  /// Whether Path resolves, links followed, to a place inside the catalog
  /// folder (the folder itself counts only with AllowRoot).
  bool InsideCatalog(const std::string& Path, bool AllowRoot) const;

  SMTPUnit::TSMTPConnection& FConn;
  StructureUnit::TUserSetting& FUser;
  std::string FRecipient;
  std::string FDefinition;
  TCatalogItem FCatalog;
  std::string FText;
  std::vector<TCatalogAttachment> FFiles;
  std::string FSendTo;
  std::string FSubFolder;
  std::string FPackageName;
  bool FRecorded = false;
  bool FPasswordGiven = false;
};

}  // namespace CatalogUnit

namespace SMTPUnit {
/// Runs the catalog commands of the message for the catalog account FUser
/// (Recipient: the address written to) and sends the one reply. Always
/// true: a message to a catalog is handled once it was read.
bool HandleCatalog(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string_view Recipient);
}  // namespace SMTPUnit
