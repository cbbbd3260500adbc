/*
 * Copies one account's contacts, or those of each account matching a mask, from a database into
 * the mail server through its API. KestrovaMain brings up the API, loads the settings into
 * globals, then calls MigrateOne directly or through MigrateAll's domain and account loops. Both
 * work on the one shared gAccountInstance, so the account opened or found last is the one that
 * property calls read. MigrateUser does the copying, while ContactsNotStored adds up over the run
 * and helps decide the exit code. Fatal conditions leave through Stop, which does not return.
 */
#include "migration/KestrovaUnit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "db/DBInterface.h"
#include "migration/GeneralMigrationUnit.h"
#include "platform/rtl/Process.h"
#include "platform/rtl/SysUtils.h"

namespace KestrovaUnit {

using namespace GeneralMigrationUnit;

AnsiString DBConnectionString;
int32_t ContactsNotStored = 0;

namespace {

/// What a password field shows in log lines.
constexpr char kPasswordMask[] = "*****";
/// Pause before an error exit, so that a console window shows the line.
constexpr auto kExitPause = std::chrono::milliseconds(200);

// Writes by length because a string_view need not end in a null byte, and flushes each line so
// that it also appears at once when stdout is a pipe or a file.
void WriteLn(std::string_view S) {
  std::fwrite(S.data(), 1, S.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Splits one half at ";", masks the field at index 2 and joins the fields again: "db;joe;abc;host"
// becomes "db;joe;*****;host". A half with fewer than three fields, or with a blank third one,
// comes back unchanged.
AnsiString MaskHalf(std::string_view Half) {
  StringUnit::TAnsiStringArray Fields;
  // Split by hand: every field is kept, empty ones and a trailing one too.
  size_t Start = 0;
  for (;;) {
    const size_t End = Half.find(';', Start);
    Fields.emplace_back(Half.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
    if (End == std::string_view::npos) break;
    Start = End + 1;
  }
  if (Fields.size() > 2 && !rtl::Trim(Fields[2]).empty()) Fields[2] = kPasswordMask;
  AnsiString Result;
  for (size_t I = 0; I < Fields.size(); ++I) Result += (I ? ";" : "") + Fields[I];
  return Result;
}

/// Splits Text into lines at CR, LF or CR LF.
std::vector<AnsiString> SplitLines(std::string_view Text) {
  std::vector<AnsiString> Lines;
  size_t Start = 0;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] != '\r' && Text[I] != '\n') continue;
    Lines.emplace_back(Text.substr(Start, I - Start));
    // Steps over the LF of a CR LF pair. Otherwise "a\r\nb" would give an empty line between a and
    // b and move the later settings down a line.
    if (Text[I] == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n') ++I;
    Start = I + 1;
  }
  // Keeps a last line that has no line end, while a final line end adds no empty line. Blank lines
  // in between are kept, because the settings are found by position.
  if (Start < Text.size()) Lines.emplace_back(Text.substr(Start));
  return Lines;
}

}  // namespace

AnsiString NotStoredText(int32_t Count) {
  return Count == 1 ? AnsiString("1 contact was not stored")
                    : rtl::Format("%d contacts were not stored", {Count});
}

AnsiString MaskConnectionString(std::string_view Connection) {
  AnsiString Main, Backup;
  DBInterface::ParseConnectionString(Connection, Main, Backup);
  AnsiString Result = MaskHalf(Main);
  // Looks for "|" in the original text, so the separator is kept even when the backup half is
  // empty.
  if (Connection.find('|') != std::string_view::npos) Result += "|" + MaskHalf(Backup);
  return Result;
}

AnsiString ConfigurationFileName() {
  AnsiString Name = rtl::ProgramFileName();
  const size_t Slash = Name.rfind('/');
  const size_t Dot = Name.rfind('.');
  // A dot counts only after the last slash: "/srv/app.d/tool" keeps its folder name and becomes
  // "/srv/app.d/tool.ini".
  if (Dot != AnsiString::npos && (Slash == AnsiString::npos || Dot > Slash)) Name.erase(Dot);
  return Name + ".ini";
}

void Stop(int32_t Code, std::string_view Message) {
  WriteLn(rtl::Format("%s (exit code %d) %s", {Message, Code, ProgressStr}));
  std::fflush(nullptr);
  std::this_thread::sleep_for(kExitPause);
  // Runs the atexit routines but does not unwind the stack, so destructors of the callers' local
  // objects do not run.
  std::exit(Code);
}

bool LoadDBConnectionString() {
  // Cleared first, so a missing or unreadable file leaves no values from an earlier load.
  DBConnectionString.clear();
  DBSelectFromUserOptions.clear();
  DBSelectFromContactsOptions.clear();
  const AnsiString FileName = ConfigurationFileName();
  AnsiString Text, Cause;
  const TInputFileState State = LoadInputFile(FileName, Text, Cause);
  if (State == ifsMissing) {
    WriteLn(rtl::Format("File %s not found", {FileName}));
    return false;
  }
  if (State == ifsUnreadable) {
    WriteLn(rtl::Format("File %s cannot be read: %s", {FileName, Cause}));
    return false;
  }
  Log("loading configuration from file " + FileName);
  // Left in place, the mark would become part of the connection string's first field.
  if (std::string_view(Text).substr(0, SystemUnit::UTF8BOM.size()) == SystemUnit::UTF8BOM)
    Text.erase(0, SystemUnit::UTF8BOM.size());
  const std::vector<AnsiString> Lines = SplitLines(Text);
  if (Lines.size() > 0) DBConnectionString = rtl::Trim(Lines[0]);
  if (Lines.size() > 1) DBSelectFromUserOptions = rtl::Trim(Lines[1]);
  if (Lines.size() > 2) DBSelectFromContactsOptions = rtl::Trim(Lines[2]);
  Log("connection string=" + MaskConnectionString(DBConnectionString));
  if (DBConnectionString.size() < kMinConnectionStringLength) {
    WriteLn("No valid connection string found in configuration file (1st line)");
    return false;
  }
  return true;
}

// Result works as a chain: each step runs only if the one before it succeeded, and the first
// failure skips the rest.
bool MigrateOne(std::string_view Address) {
  int32_t Count = 0;
  const AnsiString Addr(Address);
  SLog("Migrating user " + Addr);
  Log("Open " + Addr);
  bool Result = rtl::LowerCase(CallAPI(gAccountInstance, "Open", Addr)) == "true";
  if (!Result) ReportCause("No account " + Addr + " on the server");
  if (Result) {
    Log("Get property U_FullMailboxPath");
    Result = !CallAPI(gAccountInstance, "GetProperty", "U_FullMailboxPath").empty();
    if (!Result) ReportCause("Account " + Addr + " has no mailbox");
  }
  AnsiString SID, GID;
  if (Result) {
    Log(rtl::Format("Login as user %s", {Addr}));
    Result = GWLoginAs(Addr, SID, GID, false);
  }
  if (Result) {
    Log(rtl::Format("Migrate user %s, dbcom=%s, num=%d", {Addr, MaskConnectionString(DBConnectionString), Count}));
    Result = MigrateUser(GID, Addr, DBConnectionString, Count, ContactsNotStored);
    if (Result) {
      Log("logout user");
      GWFunction("LogoutUser", SID);
    }
  }
  // Count can be above zero although Result is false: with 7 of 10 contacts stored, the log says 7
  // were imported and the caller still gets false.
  if (Result || Count > 0) {
    Log("done");
    SLog(rtl::Format("Imported %u Contacts", {Count}));
  } else {
    SLog("failed");
  }
  return Result;
}

void MigrateAll(std::string_view Mask) {
  SLog("Processing all users/domains, mask: " + AnsiString(Mask));
  StringUnit::TAnsiStringArray Domains;
  StringUnit::CreateStringArray(CallAPI(gAPIInstance, "GetDomainList"), ';', Domains, false);
  for (const AnsiString& Domain : Domains) {
    SLog("Processing domain " + Domain);
    if (CallAPI(gAccountInstance, "findinit", Domain) != "True") continue;
    Log("find next");
    while (CallAPI(gAccountInstance, "findnext", Domain) == "True") {
      Log("get property u_type");
      if (CallAPI(gAccountInstance, "getproperty", "u_type") != "0") continue;
      Log("email address");
      const AnsiString Address = CallAPI(gAccountInstance, "EmailAddress");
      // The result is dropped so that the loop goes on; contacts left behind still reach the exit
      // code through ContactsNotStored.
      if (StringUnit::MatchStrings(Address, Mask, true)) MigrateOne(Address);
    }
    Log("find done");
    CallAPI(gAccountInstance, "finddone");
  }
}

void DoneKestrova() {
  DBConnectionString.clear();
  DoneGeneralMigrationUnit();
}

int KestrovaMain(int Argc, const char* const* Argv) {
  // A static local is initialized once, so calling KestrovaMain again in the same process does not
  // register the close-down twice.
  static const bool Registered = std::atexit(DoneKestrova) == 0;
  (void)Registered;
  KeepHeapBetweenContacts();
  verbose = Argc > 2 && rtl::LowerCase(Argv[2]) == "v";
  ContactsNotStored = 0;
  Log("Starting");
  try {
    WriteLn(kBanner);
    if (Argc < 2) Stop(2, "Pass users email as a parameter or * for all users");
    Log("API init");
    if (!APIInit()) Stop(3, "Zandrel API not detected");
    Log("load db connection string");
    if (!LoadDBConnectionString()) Stop(4, "Can't load DB connection string");
    const AnsiString Arg = Argv[1];
    // Only "*" selects a mask run; an argument with just "?" is taken as a single account's
    // address.
    if (Arg.find('*') != AnsiString::npos) {
      Log("migrate all " + Arg);
      MigrateAll(Arg);
    } else {
      Log("migrate one " + Arg);
      const bool Migrated = MigrateOne(Arg);
      if (ContactsNotStored > 0) ReportCause(NotStoredText(ContactsNotStored));
      if (!Migrated) Stop(1, "Migration Error");
    }
    Log("API done");
    APIDone();
    if (ContactsNotStored > 0) {
      // A mask run that left contacts behind is no success.
      ReportCause(NotStoredText(ContactsNotStored));
      // Logged last because Stop appends the latest log line: with 3 contacts left, it ends in
      // "(exit code 5) 3 contacts were not stored".
      Log(NotStoredText(ContactsNotStored));
      Stop(kExitContactsNotStored, "Migration Error");
    }
    SLog("Done.");
  } catch (const rtl::Exception& E) {
    Stop(9, AnsiString(E.ClassName()) + ": " + E.Message());
  } catch (const std::exception& E) {
    Stop(9, AnsiString("Exception: ") + E.what());
  } catch (...) {
    Stop(9, "Exception: unknown error");
  }
  std::fflush(nullptr);
  return 0;
}

}  // namespace KestrovaUnit
