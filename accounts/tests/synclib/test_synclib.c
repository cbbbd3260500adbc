/* An external account-synchronisation library for the account tests.
 *
 * Authenticate accepts a password equal to the value it is handed (an
 * empty value accepts "no value"); EditConfiguration accepts any non-empty
 * file name; GetAccountList lists two accounts of the page asked for, and
 * fails for the configuration file "fail". TestSyncState reports what the
 * library has seen. Built without EditConfiguration when WITHOUT_EDIT is
 * defined, to stand for a library that lacks an entry point. */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef void (*TLoggingProc)(const char* Msg, uint8_t Level);

static TLoggingProc Log;
static int InitCalls, AuthCalls, Destroyed;
static char Folder[512];

EXPORT bool Initialize(TLoggingProc LoggingProc, const char* InstallFolder) {
  Log = LoggingProc;
  ++InitCalls;
  snprintf(Folder, sizeof Folder, "%s", InstallFolder ? InstallFolder : "");
  if (Log) Log("test synchronisation library ready", 2);
  return true;
}

EXPORT bool Authenticate(const char* AuthModeValue, const char* Password) {
  ++AuthCalls;
  if (!AuthModeValue || !Password) return false;
  if (!*AuthModeValue) return strcmp(Password, "no value") == 0;
  return strcmp(AuthModeValue, Password) == 0;
}

#ifndef WITHOUT_EDIT
EXPORT bool EditConfiguration(const char* ConfFile) { return ConfFile && *ConfFile; }
#endif

EXPORT char* GetAccountList(const char* ConfFile, int32_t StartIndex, int32_t PageSize, bool* Full) {
  if (!ConfFile || strcmp(ConfFile, "fail") == 0) return NULL;
  char* Text = malloc(128);
  if (!Text) return NULL;
  snprintf(Text, 128, "user%d@example.com\r\nuser%d@example.com", (int)StartIndex, (int)(StartIndex + 1));
  if (Full) *Full = PageSize >= 2;
  return Text;
}

EXPORT void DestroyString(char* Text) {
  ++Destroyed;
  free(Text);
}

/* Counters and the installation folder handed to Initialize. */
EXPORT void TestSyncState(int* Inits, int* Auths, int* Frees, const char** InstallFolder) {
  *Inits = InitCalls;
  *Auths = AuthCalls;
  *Frees = Destroyed;
  *InstallFolder = Folder;
}
