#pragma once
// PellomarUnit: the Pellomar program. It imports contacts from a CSV file
// into the groupware of a running mail server: the rows are grouped by owner
// account, a vCard 4.0 text is built for each row and added, through the
// server's API library, to the owner's default contacts folder.
//
// CSV file: delimiter ";", quote '"', a header line whose field count fixes
// every record's (its names are not read); by position each record holds
// the owner's address, the contact's address, given name, surname and
// display name; later fields are ignored. The file is read as UTF-8 (with
// or without a byte-order mark), UTF-16 with a byte-order mark, or else in
// the system code page (see CSVTextToUTF8).
// Empty lines are skipped; a line with an owner but no contact is refused
// by its line number and does not fail the run. A file that holds a zero
// byte (after that decoding) is refused as a whole, by the line of the
// first one, since the CSV reader's text ends there; so is a file with a
// record whose quote is never closed (it would swallow every later line)
// or whose fields end at a CR alone with more text after it on the line.
// Exit codes: 0 every contact of the file imported; 1 "Migration Error"
// (after the per-owner and per-line messages) or an error raised during the
// run; 2 "Pass filename as parameter" or "Zandrel API not detected". The
// early exits (2, and 1 after "Migration Error") end the process without
// the close-down routines.

#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"

namespace AnsiStringsUnit {
class TAnsiStringList;
}
namespace ObjectCollection {
class TObjectCollection;
}

namespace PellomarUnit {

using AnsiString = std::string;

/// Fields of a record that make a contact (later fields are ignored).
inline constexpr int kContactFieldCount = 5;

/// One contact row of the file.
class TContactInfo : public rtl::TObject {
 public:
  AnsiString OwnerEmail;
  AnsiString ContactEmail;
  AnsiString ContactName;       ///< given name
  AnsiString ContactSurname;
  AnsiString ContactDislayname; ///< display name
};

/// The bytes of a CSV file as UTF-8 text: UTF-8 with or without a byte-order
/// mark (the mark removed), UTF-16 little or big endian with its mark, and
/// anything else (what spreadsheet programs write on this platform) read in
/// the system code page.
AnsiString CSVTextToUTF8(std::string_view Bytes);
/// Value escaped for a vCard property value: "\" becomes "\\", ";" becomes
/// "\;", and a line break (CR LF, LF or CR) becomes "\n", so that no value
/// changes the card's structure. Commas stay as they are.
AnsiString EscapeVCardValue(std::string_view Value);
/// A component of a structured value (N): `EscapeVCardValue`, and every ","
/// (which would part the component into several values) becomes "\,".
AnsiString EscapeVCardComponent(std::string_view Value);
/// The vCard 4.0 of a contact (lines joined by CR LF, no line break after
/// "END:VCARD"): FN the display name, N surname;given;;, EMAIL;TYPE=INTERNET,PREF
/// the address; FN and EMAIL escaped with `EscapeVCardValue`, the N
/// components with `EscapeVCardComponent`.
AnsiString ContactVCard(const TContactInfo& Contact);
/// What a record of the file holds, its fields taken blank when empty after
/// trimming: `crEmpty` all five blank (an empty line), `crNoContact` an owner
/// and nothing else, `crNoOwner` a contact without an owner, `crContact`
/// an owner and a contact.
enum TContactRecord { crEmpty, crNoContact, crNoOwner, crContact };
TContactRecord CheckContactRecord(const AnsiStringsUnit::TAnsiStringList& Fields);
/// Adds the contact's vCard to the open folder FID ("AddVCard"); an empty
/// answer writes "Could not import contact <address> for user <owner>" and
/// gives false.
bool InsertContact(std::string_view FID, const TContactInfo& Contact);
/// Logs in as Owner (own group only), opens its default contacts folder
/// (none is created) and adds every contact of Contacts (a list of
/// `TContactInfo`, not freed here), trying all of them; logs out when a
/// session was made. Writes "Could not login <owner> into GW" or "Could not
/// open default Contacts folder for user <owner>" on those failures. True
/// when every contact was added.
bool MigrateUserContacts(std::string_view Owner, ObjectCollection::TObjectCollection& Contacts);
/// Imports the file FileName (UTF-8 path): "Definition file does not
/// exist!" when there is no such file (a folder does not count),
/// "Definition file <name> cannot be read: <the system's reason>" when it
/// cannot be read, "No contacts found" when no record holds a contact;
/// nothing is imported, and "Definition file <name> cannot be read: line
/// <n> opens a quote that is never closed" or "... line <n> holds a CR
/// without a line feed", when a record of line n would lose text so.
/// Empty lines are skipped; a line with an owner but no contact writes
/// "Line <n> names the owner <owner> but no contact e-mail address and no
/// name: not imported", one with a contact but no owner "Line <n> names no
/// owner address: contact not imported" (and the result is false). Every
/// owner (addresses compared ASCII case-insensitively) is migrated and each
/// failure writes "Error in migrating contacts for <owner>". True when every
/// contact of the file was stored.
bool MigrateFromCSV(std::string_view FileName);
/// The program: returns the exit code of a normal end (0, or 1 after an
/// error raised during the run); the other ends exit at once.
int PellomarMain(int Argc, const char* const* Argv);

}  // namespace PellomarUnit
