#pragma once
// KestrovaUnit: the Kestrova program. It copies the address-book contacts
// that a Roundcube webmail installation keeps in its database into the
// groupware of a running mail server, for one account named on the command
// line or for every user account whose address matches a wildcard mask.
//
// Command line: argument 1 the account address, or a mask when it holds
// "*"; argument 2 "v" (any case) turns verbose output on.
// Configuration: the program's own path with the extension ".ini" (UTF-8,
// a byte-order mark is dropped, lines end at CR, LF or CR LF): line 1 the
// Roundcube database's connection string (at least 10 bytes after
// trimming), lines 2 and 3 optional SQL text appended to the users and the
// contacts query. The program never writes the file.
// Exit codes: 0 done ("Done." is the last line), 1 the named account could
// not be migrated (also when only some of its contacts were not stored), 2
// no argument, 3 no API library, 4 no connection string (the configuration
// file missing, unreadable or line 1 too short), 5 a mask run in which
// contacts were not stored, 9 any error raised during the run. Every error
// exit writes the line "<message> (exit code <n>) <last log line>". Each
// contact not stored is named on standard error with its cause, and the
// run's number of them follows there at the end.

#include <cstdint>
#include <string>
#include <string_view>

namespace KestrovaUnit {

using AnsiString = std::string;

/// Shortest usable connection string, in bytes after trimming.
inline constexpr size_t kMinConnectionStringLength = 10;
/// The banner, written first.
inline constexpr char kBanner[] = "Kestrova 0.3";

/// Exit code of a mask run in which contacts were not stored.
inline constexpr int32_t kExitContactsNotStored = 5;

/// The Roundcube database's connection string (line 1 of the .ini).
extern AnsiString DBConnectionString;
/// Contacts of the run that were not stored (all accounts together).
extern int32_t ContactsNotStored;

/// "1 contact was not stored", "<n> contacts were not stored".
AnsiString NotStoredText(int32_t Count);

/// Connection with the password field (field 2) of each half replaced by
/// asterisks (a fixed run, whatever the password's length; an empty password
/// stays empty); the other fields as they are, the halves joined by "|".
AnsiString MaskConnectionString(std::string_view Connection);
/// The configuration file's name: the program's path with its extension
/// (if any) replaced by ".ini".
AnsiString ConfigurationFileName();

/// Writes Format("%s (exit code %d) %s") with Message, Code and the last
/// log line, flushes, waits 200 ms and ends the process with Code (the
/// close-down routines registered with atexit run).
[[noreturn]] void Stop(int32_t Code, std::string_view Message);
/// Reads the configuration file: true when line 1 holds a connection string
/// of at least `kMinConnectionStringLength` bytes. A missing file writes
/// "File <name> not found", one that cannot be read "File <name> cannot be
/// read: <the system's reason>"; a short line 1 writes "No valid connection
/// string found in configuration file (1st line)". Sets
/// `DBConnectionString` and the two SQL suffixes of the migration layer.
bool LoadDBConnectionString();
/// Migrates one account (Address in UTF-8): it must exist and have a
/// mailbox; logs in as it (shared groups opened too) and copies its
/// Roundcube contacts, adding those not stored to `ContactsNotStored`.
/// Writes "Migrating user <address>" and then "Imported <n> Contacts"
/// (success or some stored) or "failed". True when the contacts were all
/// copied.
bool MigrateOne(std::string_view Address);
/// Migrates every user account of every domain whose address matches Mask
/// (case-sensitive wildcards "*" and "?"). Failures of single accounts do
/// not stop it; errors raised do. The program ends a mask run with
/// `kExitContactsNotStored` when contacts were not stored.
void MigrateAll(std::string_view Mask);
/// The program: returns 0 on a normal end; every other end goes through
/// `Stop`. Argv[0] is ignored; Argv[1], Argv[2] as described above.
int KestrovaMain(int Argc, const char* const* Argv);
/// The program's close-down: clears `DBConnectionString`, then the
/// migration layer's close-down.
void DoneKestrova();

}  // namespace KestrovaUnit
