/* A filter library for the content-filter tests, exporting the second
 * filter procedure. What it answers is chosen by the message file's name
 * (the text after the last "/", up to the first "."):
 *   reply3      answers 1 with items 500, 501 and 502
 *   only502     answers 1 with item 502 only
 *   score       answers 0 with item 505 holding -20
 *   bigsize     answers 1, writes a size far past the buffer and item 502
 *               whose length runs past the buffer
 *   longitem    answers 1 with an item 500 whose length runs past the end
 *   zerosize    answers 1 with items but sets the size to 0
 *   full        answers 1 and fills the 1024 bytes with items, no end item
 * Every call first writes the data buffer it got to the message file's
 * name + ".items" so that a test can read back what the procedure saw. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static unsigned char* put(unsigned char* p, uint16_t code, uint16_t len, const void* data, size_t n) {
  p[0] = (unsigned char)(code & 0xFF);
  p[1] = (unsigned char)(code >> 8);
  p[2] = (unsigned char)(len & 0xFF);
  p[3] = (unsigned char)(len >> 8);
  memcpy(p + 4, data, n);
  return p + 4 + n;
}

static unsigned char* text(unsigned char* p, uint16_t code, const char* s) {
  size_t n = strlen(s) + 1;
  return put(p, code, (uint16_t)n, s, n);
}

EXPORT int32_t LusenFilterProc2(const unsigned char* in, unsigned char* out, int32_t* size) {
  /* The data buffer: items up to code 0; item 7 is the file name. */
  const unsigned char* p = in;
  const char* file = "";
  size_t total = 0;
  for (;;) {
    uint16_t code = (uint16_t)(p[0] | (p[1] << 8));
    uint16_t len = (uint16_t)(p[2] | (p[3] << 8));
    if (code == 7) file = (const char*)(p + 4);
    p += 4 + len;
    total = (size_t)(p - in);
    if (code == 0) break;
  }
  char dump[1024];
  snprintf(dump, sizeof dump, "%s.items", file);
  FILE* f = fopen(dump, "wb");
  if (f) {
    fwrite(in, 1, total, f);
    fclose(f);
  }
  const char* base = strrchr(file, '/');
  base = base ? base + 1 : file;
  char mode[64];
  size_t i = 0;
  while (base[i] && base[i] != '.' && i + 1 < sizeof mode) {
    mode[i] = base[i];
    ++i;
  }
  mode[i] = 0;
  unsigned char* o = out;
  memset(out, 0, (size_t)*size);
  if (!strcmp(mode, "reply3")) {
    o = text(o, 500, " 550 ");
    o = text(o, 501, "5.7.1");
    o = text(o, 502, "Rejected by the test filter ");
    return 1;
  }
  if (!strcmp(mode, "only502")) {
    text(o, 502, "Spam found");
    return 1;
  }
  if (!strcmp(mode, "score")) {
    int32_t s = -20;
    unsigned char b[4] = {(unsigned char)(s & 0xFF), (unsigned char)((s >> 8) & 0xFF),
                          (unsigned char)((s >> 16) & 0xFF), (unsigned char)((s >> 24) & 0xFF)};
    put(o, 505, 4, b, 4);
    return 0;
  }
  if (!strcmp(mode, "bigsize")) {
    *size = 1 << 30;
    put(o, 502, 60000, "x", 1);
    return 1;
  }
  if (!strcmp(mode, "longitem")) {
    o = text(o, 501, "5.7.1");
    put(o, 500, 1100, "550", 3);
    return 1;
  }
  if (!strcmp(mode, "zerosize")) {
    text(o, 502, "never read");
    *size = 0;
    return 1;
  }
  if (!strcmp(mode, "full")) {
    /* 1020 bytes of one item 600, then item 502 of length 0 filling the
     * last four bytes; nothing ends the list. */
    static unsigned char pad[1016];
    memset(pad, 'p', sizeof pad);
    o = put(o, 600, 1016, pad, sizeof pad);
    put(o, 502, 0, "", 0);
    return 1;
  }
  return 0;
}
