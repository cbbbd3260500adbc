#pragma once
// GeneralMigrationUnit: the migration programs' only route to the running
// mail server. It loads the server's API library ("api.dll", looked for as
// "api.so"), binds its two exports, creates the server's API, groupware and
// account objects through it and offers what both programs need: log in to
// the groupware as the super-user and take over an account, find and open a
// folder, add a vCard, log out. For Kestrova it also reads an account's
// Roundcube contacts from the Roundcube database and adds them one by one,
// and it keeps the console log with its verbose switch.
//
// Every server call passes seven zero-terminated strings (object handle,
// method, parameters 1-5; unused ones are empty, never null) and answers a
// text; failures are told only by that text. The module state is plain
// globals used from the program's main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace DBInterface {
class TDBQuery;
}

namespace GeneralMigrationUnit {

using AnsiString = std::string;

/// Signatures of the two exports of the API library (C calling convention).
using TAPIObjectCall = const char* (*)(const char* Obj, const char* Method, const char* P1, const char* P2,
                                       const char* P3, const char* P4, const char* P5);
using TAPIFreeResult = void (*)(const char* S);

/// Names of the exports.
inline constexpr char kAPIObjectCallName[] = "zandrel_apiobjectcall";
inline constexpr char kAPIFreeResultName[] = "zandrel_freeresult";
/// The library's name, looked for (as "api.so") by the system's search, then
/// beside the program, then in these folders relative to the program's.
inline constexpr char kAPILibraryName[] = "api.dll";
inline constexpr char kAPILibrarySibling[] = "../api/api.dll";
inline constexpr char kAPILibraryServer[] = "../../Lusen/api/api.dll";

/// Classes of the three server objects.
inline constexpr char kAPIObjectClass[] = "ZandrelServer.APIObject";
inline constexpr char kGroupwareClass[] = "ZandrelServer.Groupware";
inline constexpr char kAccountObjectClass[] = "ZandrelServer.AccountObject";

/// Groupware folder type of contacts folders.
inline constexpr char ContactClassContact[] = "C";

// ---- Module state (one instance) -------------------------------------------

/// The loaded library; never unloaded. nullptr until `APIInit` loaded it.
extern void* gAPIDll;
/// The bound exports; nullptr when not bound.
extern TAPIObjectCall globalAPICall;
extern TAPIFreeResult gAPIFree;
/// Handle texts of the server's objects (valid when neither empty nor "0").
extern AnsiString gAPIInstance;
extern AnsiString gGWInstance;
extern AnsiString gAccountInstance;
/// The groupware super-user, read from the API object. The password goes to
/// the login call only and is never written anywhere.
extern AnsiString GWSuperUser;
extern AnsiString GWSuperPass;
/// Console log switch (false by default) and the last line given to `Log`.
extern bool verbose;
extern AnsiString ProgressStr;
/// SQL text appended (after a space) to the Roundcube users query and to the
/// contacts query; configuration, empty by default.
extern AnsiString DBSelectFromUserOptions;
extern AnsiString DBSelectFromContactsOptions;

// ---- Routines ----------------------------------------------------------------

/// True when a handle text is valid: not empty and not "0".
bool IsValidHandle(std::string_view Handle);

/// Loads the library (first that loads: the bare name by the system's search
/// order, then beside the running program, then `kAPILibrarySibling`, then
/// `kAPILibraryServer` relative to the program's folder), binds both exports,
/// creates the API object; with a valid handle reads `GWSuperUser` and
/// `GWSuperPass` and creates the groupware object; with a valid handle the
/// account object. True only when all three handles are valid. A missing
/// library or export gives false.
bool APIInit();
/// Releases the API, the account and the groupware object, in that order,
/// each whose handle is not empty (a call with an empty method); answers
/// are ignored. The library stays loaded.
void APIDone();
/// Passes the seven strings (object first) to the library and returns a copy
/// of its answer, which is then handed back to the library's free routine.
/// Empty when the exports are not bound or the answer is null (a null
/// answer is not handed back).
/// A string of `CallAPI`: a zero-terminated text borrowed from a string or
/// a literal, or copied from any other view (which need not be terminated).
class TAPIText {
 public:
  TAPIText() : Text("") {}
  TAPIText(const char* S) : Text(S ? S : "") {}
  TAPIText(const std::string& S) : Text(S.c_str()) {}
  TAPIText(std::string_view S) : Own(S), Text(nullptr) {}
  TAPIText(const TAPIText&) = delete;
  TAPIText& operator=(const TAPIText&) = delete;
  const char* c_str() const { return Text ? Text : Own.c_str(); }

 private:
  std::string Own;
  const char* Text;
};

AnsiString CallAPI(const TAPIText& Obj, const TAPIText& Method, const TAPIText& P1 = {}, const TAPIText& P2 = {},
                   const TAPIText& P3 = {}, const TAPIText& P4 = {}, const TAPIText& P5 = {});
/// A groupware "FunctionCall" on the groupware object: `CallAPI(gGWInstance,
/// "FunctionCall", Function, P2, P3, P4)`.
AnsiString GWFunction(const TAPIText& Function, const TAPIText& P2 = {}, const TAPIText& P3 = {},
                      const TAPIText& P4 = {});

/// `ProgressStr` := S; when `verbose` or Show, S and a line end go to
/// standard output (flushed). Nothing is logged anywhere else.
void Log(std::string_view S, bool Show = false);
/// Lets the memory of one contact serve the next: the C library's heap
/// keeps what a contact freed (up to a bound) instead of handing it back
/// to the system, which would have to give fresh zeroed pages for the next
/// contact again. The programs call it at start.
void KeepHeapBetweenContacts();
/// `Log(S, true)`.
void SLog(std::string_view S);
/// Writes S and a line end to standard error (flushed): why a step failed,
/// beside the console lines, which stay as they are.
void ReportCause(std::string_view S);
/// The groupware's last error of the session that SessionID (a session,
/// group or folder session id) belongs to ("GetLastError"), in words:
/// "groupware error <code> (<meaning>)", then ": " and the store's message
/// when the groupware gives a message that is not empty; "groupware session
/// unknown" when it answers nothing.
AnsiString GWErrorText(std::string_view SessionID);

/// What `LoadInputFile` found.
enum TInputFileState { ifsRead, ifsMissing, ifsUnreadable };
/// Reads a file a program was given (its name in UTF-8) whole into Bytes:
/// `ifsMissing` when there is no file of that name (a folder of that name
/// does not count); `ifsUnreadable` when it is there but cannot be read,
/// Cause then the system's reason ("Permission denied"); else `ifsRead`.
TInputFileState LoadInputFile(std::string_view FileName, AnsiString& Bytes, AnsiString& Cause);

/// Logs in as the super-user ("loginuser"; SID := its answer, success when
/// not empty), takes over Address ("substituteuser"; success only for the
/// answer "1") and opens the groups ("opengroup" with "*", or with an empty
/// parameter when PrimaryGroupOnly; GID := its answer, success when not
/// empty). Each step runs only when the one before succeeded and is
/// preceded by a verbose line; a failure logs "failed" (verbose) and says
/// why on standard error (`ReportCause`). SID keeps
/// the login's answer also after a later failure. True on success.
bool GWLoginAs(std::string_view Address, AnsiString& SID, AnsiString& GID, bool PrimaryGroupOnly);
/// FolderName := the `Fdr_id` of the first row of the group's folder list
/// ("getfolderlist") whose `FdrType` equals FolderType and whose
/// `Fdr_Default` is "1"; empty when none (or when the answer is no table).
void GetDefaultFolderOfType(std::string_view GID, std::string_view FolderType, AnsiString& FolderName);
/// Opens a folder of the group: the given name when not empty, else the
/// default folder of FolderType (none: false). FID := the "OpenFolder"
/// answer; true when not empty. An error raised by the call counts as a
/// failed open. When a given name failed to open: for the mail-folder type
/// "M" with DoNotCreateInGW the result is true with an empty FID; otherwise
/// the folder is created ("AddFolder", answer "1") and opened once more.
/// Without a given name nothing is ever created.
bool OpenGWFolder(std::string_view GID, std::string_view FolderType, AnsiString& FID, std::string_view Given,
                  bool DoNotCreateInGW);
/// Runs Statement on the database of Connection through a private query of
/// the database layer (`TDBQueryCache::GetQueryWithoutCache`, empty base
/// path; an SQLite file is opened only when it exists, never made) and
/// returns the open query, owned by the caller (free it with
/// `TDBQueryCache::CloseQueryWithoutCache`). Raises rtl::Exception "DB
/// connection problem", preceded by the database's own message and ": ",
/// when no query could be had; an error of the back end while opening frees
/// the query and passes on.
std::unique_ptr<DBInterface::TDBQuery> DoQuery(std::string_view Connection, std::string_view Statement);
/// How many rows Statement (a SELECT) gives on Connection: counted by the
/// database as a derived table, or, when that statement is refused, by
/// stepping through the rows. An error of the back end passes on.
int CountQueryRows(std::string_view Connection, std::string_view Statement);
/// The Roundcube users query for Address: all columns of `users` whose
/// `username` equals Address, the address written as a string literal
/// escaped for the database's dialect (so no text in it can change the
/// statement), then a space and `DBSelectFromUserOptions`.
AnsiString UsersQuery(std::string_view Address, std::string_view Connection);
/// Why the `vcard` text of a Roundcube contact cannot be a card, before the
/// server is asked: "the vcard column is empty" (empty or NULL), "no
/// BEGIN:VCARD found" (no card in the text); empty when it may be one.
/// A text of blanks only counts as empty.
AnsiString VCardTextFault(std::string_view VCard);
/// Copies the Roundcube contacts of Address into the group's default
/// contacts folder: the account must have exactly one `users` row; its
/// `user_id` selects the `contacts` rows (plus `DBSelectFromContactsOptions`)
/// whose `vcard` texts are added in order with "AddVCard". Every contact is
/// tried: Count grows by one per stored contact, NotStored by one per
/// contact that was not (a text with no card in it, `VCardTextFault`, is not
/// handed to the server), and each of those is named on standard error by
/// its `contact_id` with the cause: "Contact contact_id=<id> of <address>
/// was not stored: <cause>", the cause the text's fault or the groupware's
/// error (`GWErrorText`). False when the users row is missing or not
/// unique, when the account has no default contacts folder (none is
/// created; both said on standard error), or when any contact was not
/// stored. Errors of the database layer pass on.
bool MigrateUser(std::string_view GID, std::string_view Address, std::string_view Connection, int32_t& Count,
                 int32_t& NotStored);

/// The close-down of the module: clears the handle texts, the super-user
/// credentials (the password's bytes are wiped), `ProgressStr` and the two
/// SQL suffixes. The library stays loaded.
void DoneGeneralMigrationUnit();

}  // namespace GeneralMigrationUnit
