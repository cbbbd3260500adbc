/* An IM module of the tests: it keeps what it was started with and, on
 * request of the test (through its own exported "TestCall"), calls the
 * server's callback with any command and hands back the answer. */
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef intptr_t (*callback_t)(const char* mid, const char* jid, void* sid, const char* data, uint8_t command);

static callback_t server_callback;
static char started_mid[256];
static char started_params[4096];
static int done_calls;

EXPORT int32_t ModuleInit(const char* mid, const char* params, callback_t callback) {
  strncpy(started_mid, mid, sizeof started_mid - 1);
  strncpy(started_params, params, sizeof started_params - 1);
  server_callback = callback;
  /* A module id starting with "refuse" does not start. */
  return strncmp(mid, "refuse", 6) == 0 ? 1 : 0;
}

EXPORT int32_t ModuleDone(const char* mid) {
  (void)mid;
  return ++done_calls;
}

EXPORT int32_t ModuleXML(const char* mid, const char* jid, void* sid, const char* data, uint8_t command) {
  (void)mid, (void)jid, (void)sid, (void)data, (void)command;
  return 0;
}

/* For the test: the parameters the module was started with. */
EXPORT const char* TestParams(void) { return started_params; }

/* For the test: one callback call as the module would make it. */
EXPORT intptr_t TestCall(const char* jid, void* sid, const char* data, uint8_t command) {
  return server_callback ? server_callback(started_mid, jid, sid, data, command) : -1;
}
