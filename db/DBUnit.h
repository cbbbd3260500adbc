#pragma once
// DBUnit: the binding of the storage library "db.so".
//
// The server can keep its accounts, domains, logs and other records in a
// database through the storage library, a separate shared library loaded at
// run time. This module finds and loads it, takes each of its 70 entry points
// by name into the process-wide procedure variable of the same name (null
// where the library does not export the name), says whether the library is
// bound (`DBInitialized`) and unbinds it again.
//
// Binding does not configure the library: `CommandUnit::DBInit` hands it the
// connection string and the configuration folder.
//
// Text crosses the boundary as `std::string_view` (at most 255 single-byte
// characters are meant; the callee works on its own copy); records are the
// system's shared types. Both sides are built from this header, so they
// agree on the calling convention.
//
// The binding takes no lock: `DBInitialized` and the variables are plain
// process-wide values, set by whichever thread binds first. Nothing here
// raises.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/CommandUnit.h"
#include "core/StructureUnit.h"

namespace ObjectCollection {
class THashObjectCollection;
}

namespace AccountUnit {
struct TUserAccessInfo;
class TCacheLine;
}  // namespace AccountUnit

namespace DBUnit {

using StructureUnit::TDomainConfig;
using StructureUnit::TUserAccessFileData;
using StructureUnit::TUserInfo;
using StructureUnit::TUserSetting;

/// Records of the account module's user-access recorder (opaque here;
/// accounts/AccountUnitUserAccess.h).
using AccountUnit::TCacheLine;
using AccountUnit::TUserAccessInfo;

/// The library's file name in each place it is looked for.
inline constexpr std::string_view DBLibraryName = "db.so";
/// Number of entry points bound.
inline constexpr int DBEntryPointCount = 70;

/// True once the library is loaded and its entry points taken; false at
/// start, after a failed binding and after `DoneDBUnit`.
extern bool DBInitialized;
/// The library handle; null while unbound.
extern void* LB;

// ---- Entry points with the parameters their callers pass --------------------------------

using TDBSetConnection = void (*)(std::string_view Connection);
using TDBLoadConfig = void (*)(std::string_view ConfigFolder);
/// Connection string, log kind, type, then service id, who, thread id
/// (hexadecimal), time "yyyy-mm-dd hh:nn:ss" and the first line of the text.
using TDBDoLog = bool (*)(std::string_view Connection, CommandUnit::TLogType LogType, int32_t FType,
                          std::string_view ServiceID, std::string_view Who, std::string_view ThreadID,
                          std::string_view Time, std::string_view Text);
using TDBTouchDomain = bool (*)(std::string_view Domain);
using TDBDoneConnection = void (*)();
using TDBTerminate = void (*)();
using TDBGetLocalUser = bool (*)(std::string_view Address, TUserSetting& User);
using TDBGetLocalUserEx = bool (*)(std::string_view Address, TUserSetting& User, int32_t& Index);
using TDBSaveUsers = bool (*)(std::string_view DomainStr, TUserSetting& User, int32_t& Index);
using TDBGetUsers = int32_t (*)(std::string_view DomainStr, TUserSetting& User, int32_t Index);
using TDBGetUsersIndex = int32_t (*)(std::string_view DomainStr, std::string_view Alias);
using TDBInitUsers = bool (*)(std::string_view Domain, TUserInfo& FInfo, int32_t Count, int32_t FPosition);
using TDBNextUser = bool (*)(TUserInfo& FInfo);
using TDBDoneUsers = void (*)(TUserInfo& FInfo);
using TDBAuthenticateUser = void* (*)(std::string_view Address, bool Flag);
using TDBAuthenticateNext = bool (*)(void* Handle, bool Flag, TUserSetting& User, int32_t& Index,
                                     std::string& Domain);
using TDBAuthenticateDone = bool (*)(void* Handle, bool Flag, int32_t Value, std::string_view Text,
                                     TUserSetting& User);
using TDBGetDomain = bool (*)(std::string_view DomainName, TDomainConfig& Domain);
/// Stores the domain's record (new or replaced); true when stored. No code
/// of the server core calls it; our own library and tools use it.
using TDBSetDomain = bool (*)(std::string_view DomainName, const TDomainConfig& Domain);
using TDBUserAccessGetUserInfo = bool (*)(int32_t ID, TUserAccessInfo& Info);
using TDBUserAccessGetIMAPPOPLogin = bool (*)(int32_t ID, double& Time, std::string& Text);
using TDBUserAccessGetAllData = bool (*)(int32_t ID, TUserAccessFileData& Data);
using TCacheLineCallback = void (*)(TCacheLine& Line);
using TDBUserAccessStoreCache = void (*)(ObjectCollection::THashObjectCollection* Hash, TCacheLineCallback First,
                                         TCacheLineCallback Second);
using TDBEmailFile = bool (*)(std::string_view A, std::string_view B, std::string_view C, const char* Data);
using TDBRemoveEmailList = bool (*)(std::string_view A, std::string_view B, std::string_view C);
using TDBChallengeUpdateUser = bool (*)(std::string_view A, std::string_view B, std::string_view C, bool Flag);
using TDBProcessQuery = bool (*)(std::string_view Connection, const char* SQL, bool Flag);
/// An entry point that no code of the system calls: bound all the same,
/// its parameters are the library's own.
using TDBEntryPoint = void (*)();

extern TDBEntryPoint DBGetErrorString;
extern TDBEntryPoint DBCheckConnection;
extern TDBDoneConnection DBDoneConnection;
extern TDBTerminate DBTerminate;
extern TDBSetConnection DBSetConnection;
extern TDBEntryPoint DBGetConnection;
extern TDBEntryPoint DBCreateTables;
extern TDBEntryPoint DBDropTables;
extern TDBSaveUsers DBSaveUsers;
extern TDBEntryPoint DBDeleteUsers;
extern TDBGetLocalUser DBGetLocalUser;
extern TDBGetLocalUserEx DBGetLocalUserEx;
extern TDBAuthenticateUser DBAuthenticateUser;
extern TDBAuthenticateNext DBAuthenticateNext;
extern TDBAuthenticateDone DBAuthenticateDone;
extern TDBEntryPoint DBFindUserString;
extern TDBEntryPoint DBGetTotalUsers;
extern TDBGetUsers DBGetUsers;
extern TDBGetUsers DBGetUsersReal;
extern TDBGetUsersIndex DBGetUsersIndex;
extern TDBInitUsers DBInitUsers;
extern TDBNextUser DBNextUser;
extern TDBDoneUsers DBDoneUsers;
extern TDBEntryPoint DBCheckNewAlias;
extern TDBEntryPoint DBCheckForMailbox;
extern TDBEntryPoint DBMigrateDatabase;
extern TDBGetDomain DBGetDomain;
extern TDBSetDomain DBSetDomain;
extern TDBEntryPoint DBGetDomains;
extern TDBEntryPoint DBGetDomainList;
extern TDBEntryPoint DBReleaseDomainList;
extern TDBEntryPoint DBGetDomainCount;
extern TDBEntryPoint DBAddDomain;
extern TDBEntryPoint DBRenameDomain;
extern TDBEntryPoint DBDeleteDomain;
extern TDBTouchDomain DBTouchDomain;
extern TDBEntryPoint DBSetDomainIP;
extern TDBEntryPoint DBMakeDomainPrimary;
extern TDBUserAccessGetUserInfo DBUserAccessGetUserInfo;
extern TDBUserAccessGetIMAPPOPLogin DBUserAccessGetIMAPPOPLogin;
extern TDBUserAccessStoreCache DBUserAccessStoreCache;
extern TDBUserAccessGetAllData DBUserAccessGetAllData;
extern TDBEmailFile DBEmailFile;
extern TDBRemoveEmailList DBRemoveEmailList;
extern TDBDoLog DBDoLog;
extern TDBEntryPoint DBCreateLogTables;
extern TDBEntryPoint DBDropLogTables;
extern TDBLoadConfig DBLoadConfig;
extern TDBEntryPoint DBGLDeleteOld;
extern TDBEntryPoint DBGLGet;
extern TDBEntryPoint DBGLSet;
extern TDBEntryPoint DBConvertStorage;
extern TDBEntryPoint DBSenderChallenge;
extern TDBEntryPoint DBAddSenderChallenge;
extern TDBEntryPoint DBSetSenderChallenge;
extern TDBEntryPoint DBGetChallengeOlderFolders;
extern TDBEntryPoint DBDeleteChallengeFolder;
extern TDBEntryPoint DBChallengeCreateTables;
extern TDBEntryPoint DBChallengeDropTables;
extern TDBEntryPoint DBChallengeGetList;
extern TDBEntryPoint DBFreeList;
extern TDBEntryPoint DBChallengeDeleteEmail;
extern TDBEntryPoint DBUpdateDB;
extern TDBEntryPoint DBUpdateDBVersion;
extern TDBEntryPoint DBGetChallengeFolder;
extern TDBEntryPoint DBGLGetList;
extern TDBChallengeUpdateUser DBChallengeUpdateUser;
extern TDBEntryPoint DBChallengeDeleteDomain;
extern TDBEntryPoint DBChallengeRenameDomain;
extern TDBProcessQuery DBProcessQuery;

/// The 70 entry-point names in the order they are bound.
extern const std::string_view DBEntryPointNames[DBEntryPointCount];

// ---- Binding ------------------------------------------------------------------------------

/// Binds the library (`InitDBFunctionsDLL`); true when it is bound.
bool InitDBUnit();

/// The binding. When already bound: true, nothing is loaded again.
/// Otherwise tries, in this order, stopping at the first that loads:
///   1. `CommandUnit::InstallPath` + "db.so"
///   2. `InstallPath` + "lib/" + "db.so"
///   3. "db.so" by the platform's library search (`rtl::LoadLibrary`: the
///      program's folder, then the system's search)
///   4. `InstallPath` + "../" + "db/" + "db.so"
/// The pieces are joined as they stand (InstallPath is expected to end with
/// "/"). A name that is not an absolute path (InstallPath empty or
/// relative) is skipped: the library is never looked for in the current
/// folder. On a load: keeps the handle in `LB`, looks up every entry point
/// by name (null where absent, not reported), sets `DBInitialized`, true.
/// When none loads: `CommandUnit::SystemFunctionError("LoadLibrary",
/// InstallPath + "db.so", ...)` and false; the next call tries again.
bool InitDBFunctionsDLL();

/// Unbinds: when bound, clears `DBInitialized`, calls `DBDoneConnection`
/// (when exported), then `DBTerminate` when exported, releases the library
/// and nulls every entry point. Does nothing when unbound. The module's
/// close-down: the hosting program calls it before it ends (not from a
/// static destructor, which could run after the library's own).
void DoneDBUnit();

}  // namespace DBUnit
