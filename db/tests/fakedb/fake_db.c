/* A storage library for the binding's tests: it exports only a few entry
   points and writes each shutdown call, with the host's bound flag as seen
   at that moment, to a file the test names. Built once with DBTerminate and
   once without. */
#include <stdbool.h>
#include <stdio.h>

#define EXPORT __attribute__((visibility("default")))

static char LogPath[4096];
static const bool* HostBound;

static void Record(const char* Call) {
  if (!LogPath[0]) return;
  FILE* F = fopen(LogPath, "a");
  if (!F) return;
  fprintf(F, "%s bound=%d\n", Call, HostBound ? (int)*HostBound : -1);
  fclose(F);
}

EXPORT void FakeSetLog(const char* Path, const bool* Bound) {
  snprintf(LogPath, sizeof LogPath, "%s", Path ? Path : "");
  HostBound = Bound;
}

EXPORT void DBDoneConnection(void) { Record("DBDoneConnection"); }

#ifdef WITH_TERMINATE
EXPORT void DBTerminate(void) { Record("DBTerminate"); }
#endif

EXPORT void DBGetErrorString(void) {}
EXPORT void DBProcessQuery(void) {}
