/* A filter library for the delivery engine's tests. Both procedures catch
   a message whose envelope sender contains "catch" and write what they were
   given to the message file's name + ".seen" (one "tag=value" line each; the
   first procedure writes "proc1", "from", "to" and "file").
   "LusenFilterProc2" answers with reply items 500, 501, 502 when it catches,
   and with a score item 505 of -20 for a sender that contains "score".
   Built without WITH_PROC2 the library exports "LusenFilterProc" only. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef struct {
  char szOriginalAddress[256];
  char szRecipientAddress[256];
  char szFileName[256];
} TExternalFilter;

static FILE* open_seen(const char* file) {
  char name[300];
  snprintf(name, sizeof name, "%s.seen", file);
  return fopen(name, "wb");
}

EXPORT int32_t LusenFilterProc(TExternalFilter* f) {
  FILE* out = open_seen(f->szFileName);
  if (out) {
    fprintf(out, "proc1\nfrom=%s\nto=%s\nfile=%s\n", f->szOriginalAddress, f->szRecipientAddress, f->szFileName);
    fclose(out);
  }
  return strstr(f->szOriginalAddress, "catch") != NULL;
}

#ifdef WITH_PROC2
static unsigned char* put(unsigned char* p, uint16_t tag, const void* data, uint16_t len) {
  p[0] = (unsigned char)(tag & 0xFF);
  p[1] = (unsigned char)(tag >> 8);
  p[2] = (unsigned char)(len & 0xFF);
  p[3] = (unsigned char)(len >> 8);
  memcpy(p + 4, data, len);
  return p + 4 + len;
}

EXPORT int32_t LusenFilterProc2(unsigned char* in, unsigned char* out, int32_t* size) {
  const char* from = "";
  const char* file = "";
  const char* items[16] = {0};
  for (unsigned char* p = in;;) {
    uint16_t tag = (uint16_t)(p[0] | (p[1] << 8));
    uint16_t len = (uint16_t)(p[2] | (p[3] << 8));
    if (tag == 0) break;
    if (tag < 16) items[tag] = (const char*)(p + 4);
    p += 4 + len;
  }
  if (items[2]) from = items[2];
  if (items[7]) file = items[7];
  FILE* seen = open_seen(file);
  if (seen) {
    fprintf(seen, "proc2\n");
    for (int t = 1; t < 16; ++t)
      if (items[t]) fprintf(seen, "%d=%s\n", t, items[t]);
    fclose(seen);
  }
  int catch_it = strstr(from, "catch") != NULL;
  unsigned char* p = out;
  if (catch_it) {
    p = put(p, 500, "550", 4);
    p = put(p, 501, "5.7.1", 6);
    p = put(p, 502, "caught by the test filter", 26);
  }
  if (strstr(from, "score")) {
    int32_t score = -20;
    unsigned char b[4] = {(unsigned char)score, (unsigned char)(score >> 8), (unsigned char)(score >> 16),
                          (unsigned char)(score >> 24)};
    p = put(p, 505, b, 4);
  }
  p = put(p, 0, "", 0);
  (void)size;
  return catch_it;
}
#endif
