#pragma once
// SMTPUnit: storing one copy of a spooled message in a mailbox folder, and
// the conversion of message files between the two mailbox forms.
//
// A POP mailbox holds the message as it came over SMTP, dot-stuffed (a line
// that starts with "." has a second "." in front), in files ending ".tmp";
// an IMAP mailbox holds one folder per mailbox folder with plain message
// files ending ".imap" (their names carry the message flags), and its index
// is told about every new file. The spam folder is "~spam".
//
// A store completes under its final name or leaves nothing: the data are
// written to a work file ("<name>.cpy") that is renamed onto the final name
// in the same folder only when every byte was written.
//
// Folder names that come from outside (an address extension "%%name%%",
// a rule, a variable) are used only as relative names inside the account's
// mailbox (`CheckMailboxFolderName`); any other name means the inbox.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"

namespace SMTPUnit {

struct TSMTPConnection;
using TDateTime = double;

/// Longest folder name taken from outside, in bytes.
inline constexpr std::size_t MaxMailboxFolderName = 255;

/// Folder normalised as a relative folder name of a mailbox: "\" becomes
/// "/", doubled "/" are dropped, no leading or trailing "/". Empty (the
/// inbox) when the name is empty, too long, absolute ("/" first, or a
/// drive colon), or holds a NUL or other control byte or a "." or ".."
/// step. A leading "~" followed by an address ("~owner@domain/folder", a
/// user share) is kept as it is.
std::string CheckMailboxFolderName(std::string_view Folder);

/// Stores the message of SMTPConnection (`FileName`) for the account FUser
/// reached as FAddr: into the spam folder with FSpamFolder, else into
/// Folder (empty: the recipient's folder attribute; then the "%%name%%"
/// extension of the address; else the inbox). A folder that cannot be
/// resolved or on which the address has no insert right means the inbox.
/// Flags are the new message's mailbox flags; IsSpam is used only for the
/// archive; PreserveDate keeps the message file's time. True when stored.
bool CopyIMAPMail(TSMTPConnection& SMTPConnection, std::string& FAddr, StructureUnit::TUserSetting& FUser,
                  bool FSpamFolder, std::string Folder, uint32_t Flags, bool IsSpam, bool PreserveDate);
/// Copies FileName into the folder MailBoxPath as DestinationFileName (a
/// new unique name with DefaultExtension when empty), the folder created
/// when the first copy fails; DateTime above 0 becomes the copy's time;
/// UpdateIMAP tells the folder index. False (logged once, nothing left)
/// when the copy fails.
bool CopyToMailbox(std::string_view FileName, std::string_view MailBoxPath, std::string_view DestinationFileName,
                   std::string_view DefaultExtension, bool UpdateIMAP, TDateTime DateTime);
/// Stores into Folder of the local account of Recipient (not spam, message
/// time kept). False when there is no such account or the store fails.
bool CopyMailToFolder(TSMTPConnection& SMTPConnection, std::string& Recipient, std::string& Folder, uint32_t Flags);
/// The rule action "copy to folder": Folder is "address:folder" (a local
/// account's folder), or a folder name stored for every recipient (true
/// only when every copy succeeded). A full path is not taken: it is stored
/// in each recipient's inbox.
bool CopyMailToCFFolder(TSMTPConnection& SMTPConnection, std::string_view Folder, uint32_t Flags);

/// Converts the POP-form file AddFile (left in place) into the IMAP-form
/// file FileName: dot-stuffing undone, through FileName + ".cpy" renamed
/// onto FileName. The time: AddFile's with PreserveDate and DateTime 0,
/// else DateTime when above 0. The directory cache and the folder index are
/// told. False, with nothing left behind, when any step fails.
bool ConvertPOPToIMAP(std::string_view FileName, std::string_view AddFile, bool PreserveDate, TDateTime DateTime);
/// Turns the IMAP-form file IMAPFile into the POP-form file TMPFile, never
/// over an existing file: moved unchanged when no line starts with "."
/// (the first byte of the file aside), else written dot-stuffed (through
/// TMPFile + ".cpy", the file time kept) and IMAPFile deleted. True when
/// TMPFile holds the message; false leaves IMAPFile as it was.
bool ConvertIMAPToPOP(std::string_view IMAPFile, std::string_view TMPFile);
/// Appends the message AddFile (after a queue envelope when DataLen is not
/// 0) as the last part of the report FileName, stopping at a line "." and,
/// unless Full (honoured only with `NoTruncatedDeliveryMessage`), once the
/// copied text reaches 4,096 bytes; then closes the body with Boundary +
/// "--". False when FileName cannot be opened (nothing written) or AddFile
/// cannot be read (the closing line is still written).
bool JoinAddRFCFiles(std::string_view FileName, std::string_view AddFile, std::string_view Boundary, bool Full,
                     int32_t DataLen);

/// Block size of `ConvertPOPToIMAP`.
inline constexpr std::size_t ConvertBlockSize = 65536;

/// A message file written in the other form, block by block: with Unstuff
/// the "." that stands at the start of a line goes (a dot-stuffed file
/// becomes the plain message), else a "." goes in front of every line that
/// starts with one. The very first byte of the file is not looked at.
class TDotStuffing {
 public:
  explicit TDotStuffing(bool Unstuff) : FUnstuff(Unstuff) {}
  /// Appends the next Block of the file to Output in the other form.
  void Convert(std::string_view Block, std::string& Output) {
    for (const char C : Block) {
      const bool LineStart = FAfterLF && !FFirst;
      FFirst = false;
      FAfterLF = C == '\n';
      if (C == '.' && LineStart) {
        if (FUnstuff) continue;
        Output += '.';
      }
      Output += C;
    }
  }

 private:
  bool FUnstuff, FAfterLF = false, FFirst = true;
};
/// Text kept of a message joined into a report without Full.
inline constexpr std::size_t JoinTruncateBytes = 4096;

}  // namespace SMTPUnit
