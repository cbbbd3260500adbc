/*
 * Loads the database library at run time and points a set of function variables at its entry
 * points, found by name. InitDBFunctionsDLL tries several places, keeps the handle and fills the
 * variables through the Entries table; callers then call straight through them. DoneDBUnit lets
 * the library shut down, clears the variables and unloads it. Nothing here takes a lock, so
 * loading and unloading must not overlap each other or calls through the variables.
 */
#include "db/DBUnit.h"

#include <string>

#include "core/CommandUnitConfig.h"
#include "platform/rtl/DynLib.h"

namespace DBUnit {

// Set once the library is loaded and the variables are filled, and cleared as the first step of
// DoneDBUnit. A failed load leaves it false, so a later call tries again.
bool DBInitialized = false;
// The library's handle, held from a successful load until DoneDBUnit frees it.
void* LB = nullptr;

// These variables are null before a load and after DoneDBUnit, so calls through them belong in
// between. A new one also needs its line in Entries and in DBEntryPointNames, and
// DBEntryPointCount has to grow with them.
TDBEntryPoint DBGetErrorString = nullptr;
TDBEntryPoint DBCheckConnection = nullptr;
TDBDoneConnection DBDoneConnection = nullptr;
TDBTerminate DBTerminate = nullptr;
TDBSetConnection DBSetConnection = nullptr;
TDBEntryPoint DBGetConnection = nullptr;
TDBEntryPoint DBCreateTables = nullptr;
TDBEntryPoint DBDropTables = nullptr;
TDBSaveUsers DBSaveUsers = nullptr;
TDBEntryPoint DBDeleteUsers = nullptr;
TDBGetLocalUser DBGetLocalUser = nullptr;
TDBGetLocalUserEx DBGetLocalUserEx = nullptr;
TDBAuthenticateUser DBAuthenticateUser = nullptr;
TDBAuthenticateNext DBAuthenticateNext = nullptr;
TDBAuthenticateDone DBAuthenticateDone = nullptr;
TDBEntryPoint DBFindUserString = nullptr;
TDBEntryPoint DBGetTotalUsers = nullptr;
TDBGetUsers DBGetUsers = nullptr;
// Has the same signature as DBGetUsers but is looked up under its own name, so the two can lead to
// different code.
TDBGetUsers DBGetUsersReal = nullptr;
TDBGetUsersIndex DBGetUsersIndex = nullptr;
TDBInitUsers DBInitUsers = nullptr;
TDBNextUser DBNextUser = nullptr;
TDBDoneUsers DBDoneUsers = nullptr;
TDBEntryPoint DBCheckNewAlias = nullptr;
TDBEntryPoint DBCheckForMailbox = nullptr;
TDBEntryPoint DBMigrateDatabase = nullptr;
TDBGetDomain DBGetDomain = nullptr;
TDBSetDomain DBSetDomain = nullptr;
TDBEntryPoint DBGetDomains = nullptr;
TDBEntryPoint DBGetDomainList = nullptr;
TDBEntryPoint DBReleaseDomainList = nullptr;
TDBEntryPoint DBGetDomainCount = nullptr;
TDBEntryPoint DBAddDomain = nullptr;
TDBEntryPoint DBRenameDomain = nullptr;
TDBEntryPoint DBDeleteDomain = nullptr;
TDBTouchDomain DBTouchDomain = nullptr;
TDBEntryPoint DBSetDomainIP = nullptr;
TDBEntryPoint DBMakeDomainPrimary = nullptr;
TDBUserAccessGetUserInfo DBUserAccessGetUserInfo = nullptr;
TDBUserAccessGetIMAPPOPLogin DBUserAccessGetIMAPPOPLogin = nullptr;
TDBUserAccessStoreCache DBUserAccessStoreCache = nullptr;
TDBUserAccessGetAllData DBUserAccessGetAllData = nullptr;
TDBEmailFile DBEmailFile = nullptr;
TDBRemoveEmailList DBRemoveEmailList = nullptr;
TDBDoLog DBDoLog = nullptr;
TDBEntryPoint DBCreateLogTables = nullptr;
TDBEntryPoint DBDropLogTables = nullptr;
TDBLoadConfig DBLoadConfig = nullptr;
TDBEntryPoint DBGLDeleteOld = nullptr;
TDBEntryPoint DBGLGet = nullptr;
TDBEntryPoint DBGLSet = nullptr;
TDBEntryPoint DBConvertStorage = nullptr;
TDBEntryPoint DBSenderChallenge = nullptr;
TDBEntryPoint DBAddSenderChallenge = nullptr;
TDBEntryPoint DBSetSenderChallenge = nullptr;
TDBEntryPoint DBGetChallengeOlderFolders = nullptr;
TDBEntryPoint DBDeleteChallengeFolder = nullptr;
TDBEntryPoint DBChallengeCreateTables = nullptr;
TDBEntryPoint DBChallengeDropTables = nullptr;
TDBEntryPoint DBChallengeGetList = nullptr;
TDBEntryPoint DBFreeList = nullptr;
TDBEntryPoint DBChallengeDeleteEmail = nullptr;
TDBEntryPoint DBUpdateDB = nullptr;
TDBEntryPoint DBUpdateDBVersion = nullptr;
TDBEntryPoint DBGetChallengeFolder = nullptr;
TDBEntryPoint DBGLGetList = nullptr;
TDBChallengeUpdateUser DBChallengeUpdateUser = nullptr;
TDBEntryPoint DBChallengeDeleteDomain = nullptr;
TDBEntryPoint DBChallengeRenameDomain = nullptr;
TDBProcessQuery DBProcessQuery = nullptr;

namespace {

/// One entry point: its name and the variable that holds its address.
struct TEntry {
  const char* Name;
  // Holds the address of the variable, not its value, so the table can be constant while the
  // variables it leads to are filled and cleared.
  void (**Slot)();
};

// Gives variables of many function types one common slot type, so a single loop can handle them.
// This relies on function pointers of all types having the same size and form.
template <typename F>
void (**SlotOf(F* Var))() {
  return reinterpret_cast<void (**)()>(Var);
}

// Name and address come from the same word, so an entry cannot pair one function's name with
// another's variable. The list must have exactly DBEntryPointCount entries: more do not compile,
// and fewer leave null slots that the loops below would write through.
#define DB_ENTRY(N) TEntry{#N, SlotOf(&N)}
// The order in which the library's entry points are taken.
const TEntry Entries[DBEntryPointCount] = {
    DB_ENTRY(DBGetErrorString),        DB_ENTRY(DBCheckConnection),        DB_ENTRY(DBDoneConnection),
    DB_ENTRY(DBTerminate),             DB_ENTRY(DBSetConnection),          DB_ENTRY(DBGetConnection),
    DB_ENTRY(DBCreateTables),          DB_ENTRY(DBDropTables),             DB_ENTRY(DBSaveUsers),
    DB_ENTRY(DBDeleteUsers),           DB_ENTRY(DBGetLocalUser),           DB_ENTRY(DBGetLocalUserEx),
    DB_ENTRY(DBAuthenticateUser),      DB_ENTRY(DBAuthenticateNext),       DB_ENTRY(DBAuthenticateDone),
    DB_ENTRY(DBFindUserString),        DB_ENTRY(DBGetTotalUsers),          DB_ENTRY(DBGetUsers),
    DB_ENTRY(DBGetUsersReal),          DB_ENTRY(DBGetUsersIndex),          DB_ENTRY(DBInitUsers),
    DB_ENTRY(DBNextUser),              DB_ENTRY(DBDoneUsers),              DB_ENTRY(DBCheckNewAlias),
    DB_ENTRY(DBCheckForMailbox),       DB_ENTRY(DBMigrateDatabase),        DB_ENTRY(DBGetDomain),
    DB_ENTRY(DBSetDomain),             DB_ENTRY(DBGetDomains),             DB_ENTRY(DBGetDomainList),
    DB_ENTRY(DBReleaseDomainList),     DB_ENTRY(DBGetDomainCount),         DB_ENTRY(DBAddDomain),
    DB_ENTRY(DBRenameDomain),          DB_ENTRY(DBDeleteDomain),           DB_ENTRY(DBTouchDomain),
    DB_ENTRY(DBSetDomainIP),           DB_ENTRY(DBMakeDomainPrimary),      DB_ENTRY(DBUserAccessGetUserInfo),
    DB_ENTRY(DBUserAccessGetIMAPPOPLogin), DB_ENTRY(DBUserAccessStoreCache), DB_ENTRY(DBUserAccessGetAllData),
    DB_ENTRY(DBEmailFile),             DB_ENTRY(DBRemoveEmailList),        DB_ENTRY(DBDoLog),
    DB_ENTRY(DBCreateLogTables),       DB_ENTRY(DBDropLogTables),          DB_ENTRY(DBLoadConfig),
    DB_ENTRY(DBGLDeleteOld),           DB_ENTRY(DBGLGet),                  DB_ENTRY(DBGLSet),
    DB_ENTRY(DBConvertStorage),        DB_ENTRY(DBSenderChallenge),        DB_ENTRY(DBAddSenderChallenge),
    DB_ENTRY(DBSetSenderChallenge),    DB_ENTRY(DBGetChallengeOlderFolders), DB_ENTRY(DBDeleteChallengeFolder),
    DB_ENTRY(DBChallengeCreateTables), DB_ENTRY(DBChallengeDropTables),    DB_ENTRY(DBChallengeGetList),
    DB_ENTRY(DBFreeList),              DB_ENTRY(DBChallengeDeleteEmail),   DB_ENTRY(DBUpdateDB),
    DB_ENTRY(DBUpdateDBVersion),       DB_ENTRY(DBGetChallengeFolder),     DB_ENTRY(DBGLGetList),
    DB_ENTRY(DBChallengeUpdateUser),   DB_ENTRY(DBChallengeDeleteDomain),  DB_ENTRY(DBChallengeRenameDomain),
    DB_ENTRY(DBProcessQuery),
};
#undef DB_ENTRY

void TakeEntryPoints(void* Handle) {
  // Each variable takes whatever GetProcAddress returns for its name, and the result is not
  // checked here. Code that must cope with a library lacking an entry point tests the variable
  // first, as DoneDBUnit does.
  for (const TEntry& E : Entries)
    *E.Slot = reinterpret_cast<void (*)()>(rtl::GetProcAddress(Handle, E.Name));
}

void ClearEntryPoints() {
  // Leaves no variable pointing into a library that is about to be unloaded.
  for (const TEntry& E : Entries) *E.Slot = nullptr;
}

// A leading slash is the whole test, so an empty path counts as relative.
bool IsAbsolute(const std::string& Path) { return !Path.empty() && Path.front() == '/'; }

}  // namespace

// The same names in the same order as Entries, kept as plain text without the variables. Change
// both lists together; a list that is too short would end in empty names.
const std::string_view DBEntryPointNames[DBEntryPointCount] = {
#define DB_NAME(N) std::string_view(#N)
    DB_NAME(DBGetErrorString), DB_NAME(DBCheckConnection), DB_NAME(DBDoneConnection), DB_NAME(DBTerminate),
    DB_NAME(DBSetConnection), DB_NAME(DBGetConnection), DB_NAME(DBCreateTables), DB_NAME(DBDropTables),
    DB_NAME(DBSaveUsers), DB_NAME(DBDeleteUsers), DB_NAME(DBGetLocalUser), DB_NAME(DBGetLocalUserEx),
    DB_NAME(DBAuthenticateUser), DB_NAME(DBAuthenticateNext), DB_NAME(DBAuthenticateDone),
    DB_NAME(DBFindUserString), DB_NAME(DBGetTotalUsers), DB_NAME(DBGetUsers), DB_NAME(DBGetUsersReal),
    DB_NAME(DBGetUsersIndex), DB_NAME(DBInitUsers), DB_NAME(DBNextUser), DB_NAME(DBDoneUsers),
    DB_NAME(DBCheckNewAlias), DB_NAME(DBCheckForMailbox), DB_NAME(DBMigrateDatabase), DB_NAME(DBGetDomain),
    DB_NAME(DBSetDomain), DB_NAME(DBGetDomains), DB_NAME(DBGetDomainList), DB_NAME(DBReleaseDomainList),
    DB_NAME(DBGetDomainCount), DB_NAME(DBAddDomain), DB_NAME(DBRenameDomain), DB_NAME(DBDeleteDomain),
    DB_NAME(DBTouchDomain), DB_NAME(DBSetDomainIP), DB_NAME(DBMakeDomainPrimary),
    DB_NAME(DBUserAccessGetUserInfo), DB_NAME(DBUserAccessGetIMAPPOPLogin), DB_NAME(DBUserAccessStoreCache),
    DB_NAME(DBUserAccessGetAllData), DB_NAME(DBEmailFile), DB_NAME(DBRemoveEmailList), DB_NAME(DBDoLog),
    DB_NAME(DBCreateLogTables), DB_NAME(DBDropLogTables), DB_NAME(DBLoadConfig), DB_NAME(DBGLDeleteOld),
    DB_NAME(DBGLGet), DB_NAME(DBGLSet), DB_NAME(DBConvertStorage), DB_NAME(DBSenderChallenge),
    DB_NAME(DBAddSenderChallenge), DB_NAME(DBSetSenderChallenge), DB_NAME(DBGetChallengeOlderFolders),
    DB_NAME(DBDeleteChallengeFolder), DB_NAME(DBChallengeCreateTables), DB_NAME(DBChallengeDropTables),
    DB_NAME(DBChallengeGetList), DB_NAME(DBFreeList), DB_NAME(DBChallengeDeleteEmail), DB_NAME(DBUpdateDB),
    DB_NAME(DBUpdateDBVersion), DB_NAME(DBGetChallengeFolder), DB_NAME(DBGLGetList),
    DB_NAME(DBChallengeUpdateUser), DB_NAME(DBChallengeDeleteDomain), DB_NAME(DBChallengeRenameDomain),
    DB_NAME(DBProcessQuery),
#undef DB_NAME
};

bool InitDBUnit() { return InitDBFunctionsDLL(); }

bool InitDBFunctionsDLL() {
  // A repeated call keeps the loaded library and its variables and reports success.
  if (DBInitialized) return true;
  try {
    const std::string Root = CommandUnit::InstallPath;
    const std::string Name(DBLibraryName);
    // The parts are joined without a separator, so the install path has to end in a slash. With
    // "/opt/app/" the places are /opt/app/, /opt/app/lib/, the platform's own search and
    // /opt/app/../db/, in that order.
    const std::string Candidates[4] = {Root + Name, Root + "lib/" + Name, Name, Root + "../" + "db/" + Name};
    void* Handle = nullptr;
    for (int i = 0; i < 4 && !Handle; ++i) {
      // The bare name goes to the platform's search, which skips the
      // current folder; the others must not be relative to it.
      if (i != 2 && !IsAbsolute(Candidates[i])) continue;
      // The first candidate that loads ends the loop; a null handle moves on to the next.
      Handle = rtl::LoadLibrary(Candidates[i]);
    }
    if (!Handle) {
      // The error names only the first candidate, although the other places may have been tried as
      // well.
      CommandUnit::SystemFunctionError("LoadLibrary", Candidates[0], false, 0);
      return false;
    }
    LB = Handle;
    TakeEntryPoints(Handle);
    // Set last, so an exception while the variables are being filled does not leave the unit
    // marked as ready.
    DBInitialized = true;
    return true;
  } catch (...) {
    // Building the paths can raise, for example when memory runs out; the caller then gets false,
    // as for a library that was not found.
    return false;
  }
}

void DoneDBUnit() {
  // Makes a second call, or one without a successful load, do nothing; otherwise a null handle
  // would reach FreeLibrary.
  if (!DBInitialized) return;
  // Cleared before the library's own code runs, so a nested call to DoneDBUnit returns at once
  // instead of unloading twice.
  DBInitialized = false;
  try {
    // The connection is closed before the library is terminated, and both calls need it still
    // loaded. If the first one raises, the second is skipped, but the clearing and unloading below
    // still happen.
    if (DBDoneConnection) DBDoneConnection();
    if (DBTerminate) DBTerminate();
  } catch (...) {
  }
  // The variables have to be cleared before the library goes, because afterwards their addresses
  // lead to unmapped code.
  ClearEntryPoints();
  // The local copy lets LB be null already when the library is freed.
  void* Handle = LB;
  LB = nullptr;
  rtl::FreeLibrary(Handle);
}

}  // namespace DBUnit
