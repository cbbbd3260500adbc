/*
 * Copies an account's Roundcube contacts into the groupware, which it reaches through a library
 * loaded at run time. APIInit comes first: it binds the library and stores the object handles in
 * globals that CallAPI and GWFunction rely on. GWLoginAs then yields a session and a group id, and
 * MigrateUser uses the group id to open the contacts folder and add the cards read from the
 * database. Groupware failures come back as texts or false, with the reason on standard error,
 * while database failures are exceptions. APIDone has to run before DoneGeneralMigrationUnit,
 * which clears the handles that APIDone releases.
 */
#include "migration/GeneralMigrationUnit.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "platform/rtl/DynLib.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/Process.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Terminal.h"

namespace GeneralMigrationUnit {

using DBInterface::TDBQuery;
using DBInterface::TDBQueryCache;

void* gAPIDll = nullptr;
TAPIObjectCall globalAPICall = nullptr;
TAPIFreeResult gAPIFree = nullptr;
AnsiString gAPIInstance;
AnsiString gGWInstance;
AnsiString gAccountInstance;
AnsiString GWSuperUser;
AnsiString GWSuperPass;
bool verbose = false;
AnsiString ProgressStr;
AnsiString DBSelectFromUserOptions;
AnsiString DBSelectFromContactsOptions;

namespace {

/// Frees a private query however the scope is left.
struct TQueryHolder {
  // The holder takes over the query that DoQuery returns, so the query is closed at the end of the
  // enclosing block, also when an exception leaves it.
  std::unique_ptr<TDBQuery> Q;
  ~TQueryHolder() { TDBQueryCache::CloseQueryWithoutCache(Q); }
};

void* LoadAPILibrary() {
  if (void* H = rtl::LoadLibrary(kAPILibraryName)) return H;
  const std::string Own = rtl::ProgramFolder();
  // Without the program's folder the names below would be resolved against the current directory,
  // so the search stops here.
  if (Own.empty()) return nullptr;
  // The names are appended with nothing between, so Own has to end with a path separator.
  for (const char* Rel : {kAPILibraryName, kAPILibrarySibling, kAPILibraryServer})
    if (void* H = rtl::LoadLibrary(Own + Rel)) return H;
  return nullptr;
}

/// "OpenFolder" where an error of the call counts as a failed open.
AnsiString TryOpenFolder(std::string_view GID, std::string_view Name) {
  try {
    // A call that throws gives the same empty text as a refused open, so OpenGWFolder needs one
    // test for both and can still go on to create the folder.
    return GWFunction("OpenFolder", GID, Name);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

bool IsValidHandle(std::string_view Handle) { return !Handle.empty() && Handle != "0"; }

bool APIInit() {
  // A repeated call keeps the loaded library but creates new objects and overwrites the handles,
  // so APIDone belongs before it.
  if (!gAPIDll) gAPIDll = LoadAPILibrary();
  if (!gAPIDll) return false;
  globalAPICall = reinterpret_cast<TAPIObjectCall>(rtl::GetProcAddress(gAPIDll, kAPIObjectCallName));
  gAPIFree = reinterpret_cast<TAPIFreeResult>(rtl::GetProcAddress(gAPIDll, kAPIFreeResultName));
  // Object "0" with an empty method asks for a new object of the named class. A missing export is
  // not tested separately: CallAPI then answers an empty text, which the handle check refuses.
  gAPIInstance = CallAPI("0", "", kAPIObjectClass);
  if (!IsValidHandle(gAPIInstance)) return false;
  GWSuperUser = CallAPI(gAPIInstance, "GetProperty", "C_GW_SuperUser");
  GWSuperPass = CallAPI(gAPIInstance, "GetProperty", "C_GW_SuperPass");
  gGWInstance = CallAPI("0", "", kGroupwareClass);
  if (!IsValidHandle(gGWInstance)) return false;
  gAccountInstance = CallAPI("0", "", kAccountObjectClass);
  return IsValidHandle(gAccountInstance);
}

void APIDone() {
  // The handle texts stay set after the release.
  for (const AnsiString* Handle : {&gAPIInstance, &gAccountInstance, &gGWInstance})
    if (!Handle->empty()) CallAPI(*Handle, "");
}

AnsiString CallAPI(const TAPIText& Obj, const TAPIText& Method, const TAPIText& P1, const TAPIText& P2,
                   const TAPIText& P3, const TAPIText& P4, const TAPIText& P5) {
  // Both exports are required, because an answer could not be handed back without the free
  // routine.
  if (!globalAPICall || !gAPIFree) return {};
  const char* R = globalAPICall(Obj.c_str(), Method.c_str(), P1.c_str(), P2.c_str(), P3.c_str(), P4.c_str(),
                                P5.c_str());
  if (!R) return {};
  // The answer is copied before it is freed, since R must not be read after that call.
  AnsiString Result(R);
  gAPIFree(R);
  return Result;
}

AnsiString GWFunction(const TAPIText& Function, const TAPIText& P2, const TAPIText& P3, const TAPIText& P4) {
  return CallAPI(gGWInstance, "FunctionCall", Function, P2, P3, P4);
}

// In glibc, setting either threshold also switches off its automatic adjustment, so both values
// stay as given for the rest of the run.
void KeepHeapBetweenContacts() {
  // A card with its photo, its decoded picture and its statements runs to
  // a few hundred kilobytes: blocks below 4 MiB come from the heap, and up
  // to 16 MiB free at its end stays there.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

void Log(std::string_view S, bool Show) {
  ProgressStr = AnsiString(S);
  if (verbose || Show) {
    // S is a view and need not end with a zero, so it is written by its length.
    std::fwrite(S.data(), 1, S.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

void SLog(std::string_view S) { Log(S, true); }

void ReportCause(std::string_view S) {
  std::fwrite(S.data(), 1, S.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

AnsiString GWErrorText(std::string_view SessionID) {
  const AnsiString Error = GWFunction("GetLastError", SessionID);
  if (Error.empty()) return "groupware session unknown";
  // The answer is a code, optionally followed by a colon and a message: "3:No access" becomes
  // "groupware error 3 (a folder right is missing): No access". Without a colon the whole answer
  // is the code.
  const size_t Colon = Error.find(':');
  const AnsiString Code = Error.substr(0, Colon);
  AnsiString Text = "groupware error " + Code;
  static const struct {
    const char* Code;
    const char* Meaning;
  } kMeanings[] = {{"2", "not allowed"},           {"3", "a folder right is missing"},
                   {"4", "database error"},        {"5", "not found or nothing to store"},
                   {"6", "folder not open"},       {"10", "the store did not commit"},
                   {"12", "locked by another user"}};
  // Codes are compared as text; one that is not in the table is reported by its number alone.
  for (const auto& M : kMeanings)
    if (Code == M.Code) Text += AnsiString(" (") + M.Meaning + ")";
  // The test for npos is needed: npos + 1 wraps to 0, and the code would be repeated as the
  // message.
  const AnsiString Message = Colon == AnsiString::npos ? AnsiString() : rtl::Trim(Error.substr(Colon + 1));
  if (!Message.empty()) Text += ": " + Message;
  return Text;
}

TInputFileState LoadInputFile(std::string_view FileName, AnsiString& Bytes, AnsiString& Cause) {
  Bytes.clear();
  Cause.clear();
  struct stat St;
  if (::stat(rtl::OSPath(FileName, true).c_str(), &St) != 0) {
    // errno is saved at once, before another call can change it.
    const int Code = errno;
    // ENOTDIR means that a part of the path is a file and not a folder, so nothing of that name
    // can exist below it.
    if (Code == ENOENT || Code == ENOTDIR) return ifsMissing;
    Cause = rtl::SysErrorMessage(Code);
    return ifsUnreadable;
  }
  if (S_ISDIR(St.st_mode)) return ifsMissing;
  bool Failed = false;
  int Code = 0;
  Bytes = SystemUnit::LoadFileToString(FileName, false, true, false, &Failed, &Code);
  if (!Failed) return ifsRead;
  // Whatever was read before the failure is dropped, so a caller never gets part of a file.
  Bytes.clear();
  // A failure without a system code still needs a Cause, so a fixed text is used.
  Cause = Code != 0 ? rtl::SysErrorMessage(Code) : AnsiString("it could not be read whole");
  return ifsUnreadable;
}

AnsiString VCardTextFault(std::string_view VCard) {
  // Blank when every byte is a control character or a space (what Trim
  // removes), tested without copying the card.
  if (std::all_of(VCard.begin(), VCard.end(), [](char C) { return static_cast<unsigned char>(C) <= 32; }))
    return "the vcard column is empty";
  // A position of 0 means not found. Any other position is accepted, so text in front of the card
  // does not rule it out.
  if (StringUnit::StrPosI("BEGIN:VCARD", VCard) == 0) return "no BEGIN:VCARD found";
  return {};
}

bool GWLoginAs(std::string_view Address, AnsiString& SID, AnsiString& GID, bool PrimaryGroupOnly) {
  Log("login superuser");
  SID = GWFunction("loginuser", GWSuperUser, GWSuperPass);
  bool Result = !SID.empty();
  // There is no session yet that GWErrorText could ask about, so the message names just the user.
  if (!Result) ReportCause("Groupware login of the super-user " + GWSuperUser + " failed");
  if (Result) {
    Log("substitute user");
    Result = GWFunction("substituteuser", SID, Address) == "1";
    if (!Result) ReportCause("Groupware cannot act for " + AnsiString(Address) + ": " + GWErrorText(SID));
  }
  if (Result) {
    Log("open group");
    // This has to follow the substitution, so that SID already acts for Address when the groups
    // are opened.
    GID = GWFunction("opengroup", SID, PrimaryGroupOnly ? "" : "*");
    Result = !GID.empty();
    if (!Result) ReportCause("Groupware groups of " + AnsiString(Address) + " cannot be opened: " + GWErrorText(SID));
  }
  if (!Result) Log("failed");
  return Result;
}

void GetDefaultFolderOfType(std::string_view GID, std::string_view FolderType, AnsiString& FolderName) {
  FolderName.clear();
  AnsiString Table = GWFunction("getfolderlist", GID);
  CalendarCore::TResultFields Fields;
  // Fields is taken from the answer first, then the text is split at line feeds; GetDefaultFolder
  // needs both to find the row.
  CalendarCore::GetResultFieldsResultLines(Table, Fields, false);
  StringUnit::TAnsiStringArray Lines;
  StringUnit::CreateStringArray(Table, '\n', Lines, true);
  CalendarCore::GetDefaultFolder(Lines, Fields, FolderType, FolderName);
}

bool OpenGWFolder(std::string_view GID, std::string_view FolderType, AnsiString& FID, std::string_view Given,
                  bool DoNotCreateInGW) {
  FID.clear();
  AnsiString Name(Given);
  if (Name.empty()) GetDefaultFolderOfType(GID, FolderType, Name);
  bool Result = false;
  if (!Name.empty()) {
    FID = TryOpenFolder(GID, Name);
    Result = !FID.empty();
  }
  if (!Result && !Given.empty()) {
    // Here true comes with an empty FID, so a caller that passes DoNotCreateInGW must test FID as
    // well as the result.
    if (FolderType == CalendarCore::MailFolderClass && DoNotCreateInGW) {
      FID.clear();
      Result = true;
    } else if (GWFunction("AddFolder", GID, Name, FolderType) == "1") {
      // AddFolder answers just "1" and no folder id, so the new folder has to be opened in a
      // second call.
      FID = TryOpenFolder(GID, Name);
      Result = !FID.empty();
    }
  }
  return Result;
}

std::unique_ptr<TDBQuery> DoQuery(std::string_view Connection, std::string_view Statement) {
  // The Roundcube database is only read: an SQLite file that is not there
  // is reported, not made.
  AnsiString Cause;
  std::unique_ptr<TDBQuery> Q = TDBQueryCache::GetQueryWithoutCache("", Connection, &Cause, true);
  if (!Q) throw rtl::Exception(Cause.empty() ? AnsiString("DB connection problem") : Cause + ": DB connection problem");
  try {
    Q->SetSQL(Statement);
    Q->Open();
  } catch (...) {
    // The caller gets no query when this throws, so it has to be closed here before the error
    // passes on.
    TDBQueryCache::CloseQueryWithoutCache(Q);
    throw;
  }
  return Q;
}

int CountQueryRows(std::string_view Connection, std::string_view Statement) {
  // The database counts them without reading them (a card can be large);
  // a back end that cannot take the statement as a table of its own gets
  // its rows stepped through.
  try {
    // The statement is placed inside parentheses, so it must not end with a semicolon if the
    // database is to do the counting. The name after it is there because some databases, MySQL
    // among them, require one for a derived table.
    TQueryHolder Counted{DoQuery(Connection, "SELECT COUNT(*) FROM (" + AnsiString(Statement) + ") counted")};
    if (!Counted.Q->Eof()) {
      const int64_t N = rtl::StrToInt(rtl::Trim(Counted.Q->FieldUTF8ByIndex(0)));
      // A count that does not fit the int result is not cut down; the rows are stepped through
      // instead.
      if (N >= 0 && N <= INT32_MAX) return static_cast<int>(N);
    }
  } catch (const std::exception&) {
  }
  // The error swallowed above is not lost when the database itself is the trouble: this query then
  // fails too, and its exception reaches the caller.
  TQueryHolder Rows{DoQuery(Connection, Statement)};
  return Rows.Q->CountToEnd();
}

AnsiString UsersQuery(std::string_view Address, std::string_view Connection) {
  // The dialect (and so the escaping) comes from the connection string; no
  // connection is opened for it.
  DBInterface::TDBConnection Details("", DBTypes::dbtDefault);
  Details.SetConnectionString(Connection);
  // Just the address is escaped; the options are added as they are. They follow the closed
  // parenthesis, so they can go on with a condition or an order: "AND
  // mail_host='imap.example.com'" narrows an address found on several hosts to one row.
  return "SELECT * FROM users WHERE (username='" + DBTypes::FormatDBString(Address, Details.DBDetails, false) +
         "') " + DBSelectFromUserOptions;
}

bool MigrateUser(std::string_view GID, std::string_view Address, std::string_view Connection, int32_t& Count,
                 int32_t& NotStored) {
  AnsiString SQL = UsersQuery(Address, Connection);
  Log(SQL);
  AnsiString UserID;
  int Rows = 0;
  {
    TQueryHolder Users{DoQuery(Connection, SQL)};
    for (; !Users.Q->Eof(); Users.Q->Next()) {
      // The first row gives the id, but the loop runs on because the exact number of rows decides
      // and is reported.
      if (Rows == 0) UserID = Users.Q->FieldUTF8ByName("user_id");
      ++Rows;
    }
  }
  Log(rtl::Format("%s => %d row(s)", {SQL, Rows}));
  if (Rows != 1) {
    ReportCause(Rows == 0 ? "Roundcube has no users row for " + AnsiString(Address)
                          : rtl::Format("Roundcube has %d users rows for %s (one mail host must be chosen)",
                                        {Rows, Address}));
    return false;
  }
  // As a number the id can go into the next statement without quoting or escaping.
  const int64_t ID = rtl::StrToInt(rtl::Trim(UserID));

  AnsiString FID;
  Log(rtl::Format("open gw folder gid=%s, foldertype=%s, fid=%s", {GID, ContactClassContact, FID}));
  // With no given name the default folder is the only candidate, and none is created.
  if (!OpenGWFolder(GID, ContactClassContact, FID, "", false)) {
    ReportCause("No default contacts folder for " + AnsiString(Address));
    return false;
  }

  SQL = rtl::Format("SELECT * FROM %s WHERE (%s=%d) %s", {"contacts", "user_id", ID, DBSelectFromContactsOptions});
  Log(SQL);
  // The row count is logged before the first contact is added, but the rows
  // are not held in memory: a first pass counts them, the second adds them
  // one at a time as they are read, so an account of any size migrates in
  // constant memory.
  const int ContactRows = CountQueryRows(Connection, SQL);
  Log(rtl::Format("%s => %d row(s)", {SQL, ContactRows}));
  // A contact that is not stored does not end the account: every row is
  // tried, and each one refused is named by its contact_id and its cause.
  bool Result = true;
  TQueryHolder Contacts{DoQuery(Connection, SQL)};
  for (int Row = 1; !Contacts.Q->Eof(); Contacts.Q->Next(), ++Row) {
    const AnsiString VCard = Contacts.Q->FieldUTF8ByName("vcard");
    // An empty Cause stands for success from here on: the card is sent only if it is empty, and
    // the contact counts as stored only if it still is afterwards.
    AnsiString Cause = VCardTextFault(VCard);
    if (Cause.empty()) {
      Log(rtl::Format("Add vcard fid=%s", {FID}));
      // The groupware keeps just its last error, so it is asked for before any other call.
      // GWErrorText never returns an empty text, so a refused card always sets Cause.
      if (GWFunction("AddVCard", FID, VCard).empty()) Cause = GWErrorText(FID);
    }
    if (Cause.empty()) {
      // Neither counter is reset in this function, so the totals add up over several accounts; the
      // caller sets the starting values.
      ++Count;
      continue;
    }
    ++NotStored;
    Result = false;
    AnsiString ContactID;
    // A failure to read the id must not end the run, because the contact can still be named by its
    // row, counted from 1.
    try {
      ContactID = rtl::Trim(Contacts.Q->FieldUTF8ByName("contact_id"));
    } catch (const std::exception&) {
      // A contacts table without the column: the row's place names it.
    }
    ReportCause(rtl::Format("Contact %s of %s was not stored: %s",
                            {ContactID.empty() ? rtl::Format("row %d", {Row}) : "contact_id=" + ContactID, Address,
                             Cause}));
  }
  Log("MigrateUser done");
  return Result;
}

void DoneGeneralMigrationUnit() {
  gAPIInstance.clear();
  gGWInstance.clear();
  gAccountInstance.clear();
  GWSuperUser.clear();
  // The bytes are overwritten before clear(), which sets the length to zero but need not erase the
  // old characters from memory.
  if (!GWSuperPass.empty()) rtl::SecureZero(GWSuperPass.data(), GWSuperPass.size());
  GWSuperPass.clear();
  ProgressStr.clear();
  DBSelectFromUserOptions.clear();
  DBSelectFromContactsOptions.clear();
}

}  // namespace GeneralMigrationUnit
