#define _GNU_SOURCE
#include "regex_engine.h"

#include <dlfcn.h>
#include <pthread.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>

/* regex_lib.c exports functions named regexec and regfree with other
 * arguments, and inside this library a plain call binds to those. The C
 * library's own versions are therefore taken from libc by name. */
typedef int (*regexec_fn)(const regex_t*, const char*, size_t, regmatch_t*, int);
typedef void (*regfree_fn)(regex_t*);
static regexec_fn c_regexec_ptr;
static regfree_fn c_regfree_ptr;
static pthread_once_t c_once = PTHREAD_ONCE_INIT;

static void bind_c_library(void) {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (!libc) libc = dlopen("libc.so.6", RTLD_NOW);
  if (!libc) return;
  c_regexec_ptr = (regexec_fn)dlvsym(libc, "regexec", "GLIBC_2.3.4");
  if (!c_regexec_ptr) c_regexec_ptr = (regexec_fn)dlsym(libc, "regexec");
  c_regfree_ptr = (regfree_fn)dlsym(libc, "regfree");
}

static int c_regexec(const regex_t* r, const char* s, size_t n, regmatch_t* m, int flags) {
  pthread_once(&c_once, bind_c_library);
  return c_regexec_ptr ? c_regexec_ptr(r, s, n, m, flags) : REG_NOMATCH;
}

static void c_regfree(regex_t* r) {
  pthread_once(&c_once, bind_c_library);
  if (c_regfree_ptr) c_regfree_ptr(r);
}

/* Slot i holds handle i + 1. */
static regex_t** slots;
static int32_t slot_count;
static pthread_mutex_t slot_lock = PTHREAD_MUTEX_INITIALIZER;

static regex_t* lookup(int32_t handle) {
  regex_t* r = NULL;
  pthread_mutex_lock(&slot_lock);
  if (handle > 0 && handle <= slot_count) r = slots[handle - 1];
  pthread_mutex_unlock(&slot_lock);
  return r;
}

int32_t zr_compile(const char* pattern, int32_t flags) {
  if (!pattern) return 0;
  regex_t* r = malloc(sizeof *r);
  if (!r) return 0;
  int cflags = 0;
  if (flags & ZR_FLAG_EXTENDED) cflags |= REG_EXTENDED;
  if (flags & ZR_FLAG_CASELESS) cflags |= REG_ICASE;
  if (flags & ZR_FLAG_NEWLINE) cflags |= REG_NEWLINE;
  if (regcomp(r, pattern, cflags) != 0) {
    free(r);
    return 0;
  }
  int32_t handle = 0;
  pthread_mutex_lock(&slot_lock);
  for (int32_t i = 0; i < slot_count; ++i)
    if (!slots[i]) {
      handle = i + 1;
      break;
    }
  if (!handle && slot_count < ZR_MAX_PATTERNS) {
    int32_t grown = slot_count ? slot_count * 2 : 16;
    if (grown > ZR_MAX_PATTERNS) grown = ZR_MAX_PATTERNS;
    regex_t** bigger = realloc(slots, (size_t)grown * sizeof *bigger);
    if (bigger) {
      memset(bigger + slot_count, 0, (size_t)(grown - slot_count) * sizeof *bigger);
      slots = bigger;
      handle = slot_count + 1;
      slot_count = grown;
    }
  }
  if (handle) slots[handle - 1] = r;
  pthread_mutex_unlock(&slot_lock);
  if (!handle) {
    c_regfree(r);
    free(r);
  }
  return handle;
}

int32_t zr_match(int32_t handle, const char* subject, int32_t start, int32_t length,
                 int32_t* offsets, int32_t pairs) {
  regex_t* r = lookup(handle);
  if (!r || !subject) return 0;
  size_t len = length < 0 ? strlen(subject) : (size_t)length;
  if (start < 0 || (size_t)start > len) return 0;
  size_t groups = r->re_nsub + 1;
  regmatch_t* m = calloc(groups, sizeof *m);
  if (!m) return 0;
  m[0].rm_so = start;
  m[0].rm_eo = (regoff_t)len;
  int rc = c_regexec(r, subject, groups, m, REG_STARTEND);
  int32_t result = 0;
  if (rc == 0) {
    if (pairs < 0) pairs = 0;
    size_t filled = groups < (size_t)pairs ? groups : (size_t)pairs;
    for (size_t i = 0; offsets && i < filled; ++i) {
      offsets[2 * i] = (int32_t)m[i].rm_so;
      offsets[2 * i + 1] = (int32_t)m[i].rm_eo;
    }
    result = filled > 0 ? (int32_t)filled : 1;
  }
  free(m);
  return result;
}

void zr_free(int32_t handle) {
  regex_t* r = NULL;
  pthread_mutex_lock(&slot_lock);
  if (handle > 0 && handle <= slot_count) {
    r = slots[handle - 1];
    slots[handle - 1] = NULL;
  }
  pthread_mutex_unlock(&slot_lock);
  if (r) {
    c_regfree(r);
    free(r);
  }
}

/* Releases what is left when the library is unloaded. */
__attribute__((destructor)) static void zr_unload(void) {
  pthread_mutex_lock(&slot_lock);
  for (int32_t i = 0; i < slot_count; ++i)
    if (slots[i]) {
      c_regfree(slots[i]);
      free(slots[i]);
    }
  free(slots);
  slots = NULL;
  slot_count = 0;
  pthread_mutex_unlock(&slot_lock);
}
