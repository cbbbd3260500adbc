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

/* ---- What a pattern costs the C library to compile ----------------------
 * The C library builds a repeated part once per copy: x{n,m} is m copies of
 * x, x{n,} n + 1, x+ two, and repetitions of repetitions multiply, so that
 * a short pattern ("a++++...", "((a{99}){99}){99}") can take gigabytes.
 * Optional copies (x?, x*, the m - n of x{n,m}) cost more: each reaches
 * every following one without reading a character, which the compiler
 * records for each pair of them ("(a?){5000}" takes about 2 GB). The walk
 * below counts both the way the compiler builds them and refuses a pattern
 * beyond either bound, as it refuses one it cannot read.
 * A repetition of a part that can already match nothing ("(a?)+", "a?*")
 * costs it more with every such layer around it: each layer multiplies the
 * work of finding what the parts reach without reading a character (seven
 * nested layers take it a tenth of a second, nine several seconds), so the
 * walk counts those layers as well. */

/* A group being read: its finished branches and the branch at hand. An
 * operand (atom, group or repetition) counts its elements, its optional
 * copies, and whether it can match nothing at all (a?, a*, (a|)), since the
 * copies of such an operand can all be passed by. */
typedef struct {
  double done_nodes, done_optional; /* the finished branches */
  int done_nullable;                /* one of them can match nothing */
  int done_layers;                  /* the most layers in one of them */
  double nodes, optional;           /* the branch at hand */
  int layers;                       /* the most layers in one of its operands */
  int prefix_nullable;              /* all of it before its last operand can match nothing */
  int has_last;
  double last_nodes, last_optional;
  int last_nullable;
  int last_layers; /* repetitions of a part that could match nothing, nested, in the last operand */
} zr_frame;

static void zr_begin_branch(zr_frame* f) {
  f->nodes = f->optional = 0;
  f->layers = 0;
  f->prefix_nullable = 1;
  f->has_last = 0;
}

static int zr_branch_nullable(const zr_frame* f) { return f->prefix_nullable && (!f->has_last || f->last_nullable); }

static void zr_operand(zr_frame* f, double nodes, double optional, int nullable, int layers) {
  if (f->has_last) f->prefix_nullable = f->prefix_nullable && f->last_nullable;
  f->nodes += nodes;
  f->optional += optional;
  f->last_nodes = nodes;
  f->last_optional = optional;
  f->last_nullable = nullable;
  f->last_layers = layers;
  if (layers > f->layers) f->layers = layers;
  f->has_last = 1;
}

/* What the whole pattern has cost so far. */
typedef struct {
  double nodes, optional;
  int layers; /* the most nested repetitions of a part that could match nothing */
} zr_total;

static void zr_atom(zr_frame* f, zr_total* t) {
  zr_operand(f, 1, 0, 0, 0);
  t->nodes += 1;
}

/* Reads "n}", "n,}", "n,m}" or ",m}" after an opening brace (Close: the
 * closing text, "}" or "\\}"); answers the end of it, or NULL when it is no
 * interval. Counts above the C library's limit are capped there (it
 * refuses them itself). */
/* Reads the digits at P into Value (0 when there are none); answers the
 * end of them. */
static const char* zr_number(const char* p, double* value) {
  *value = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    if (*value < 100000) *value = *value * 10 + (*p - '0');
  return p;
}

static const char* zr_interval(const char* p, const char* close, double* low, double* high, int* unbounded) {
  double n, m;
  const char* start = p;
  p = zr_number(p, &n);
  if (p == start && *p != ',') return NULL; /* "{,m}" is "{0,m}" */
  *unbounded = 0;
  m = n;
  if (*p == ',') {
    start = ++p;
    p = zr_number(p, &m);
    if (p == start) *unbounded = 1;
  }
  const size_t k = strlen(close);
  if (strncmp(p, close, k) != 0) return NULL;
  *low = n;
  *high = m;
  return p + k;
}

/* The last operand repeated: built Copies times, Optional of them may be
 * passed by, and at least Low are needed. */
static void zr_repeat(zr_frame* f, zr_total* t, double copies, double optional, double low) {
  if (!f->has_last) { /* nothing to repeat: the character stands for itself */
    zr_atom(f, t);
    return;
  }
  double per_copy = f->last_optional;
  if (f->last_nullable && per_copy < 1) per_copy = 1;
  const double nodes = f->last_nodes * copies + 1;
  const double opt = f->last_nullable ? per_copy * copies : per_copy * copies + optional;
  f->nodes += nodes - f->last_nodes;
  f->optional += opt - f->last_optional;
  t->nodes += nodes - f->last_nodes;
  t->optional += opt - f->last_optional;
  f->last_nodes = nodes;
  f->last_optional = opt;
  if (f->last_nullable) {
    ++f->last_layers;
    if (f->last_layers > f->layers) f->layers = f->last_layers;
    if (f->last_layers > t->layers) t->layers = f->last_layers;
  }
  f->last_nullable = f->last_nullable || low == 0;
}

/* "*", "+" or "?" after the last operand. */
static void zr_postfix(zr_frame* f, zr_total* t, char c) {
  if (c == '+')
    zr_repeat(f, t, 2, 1, 1);
  else
    zr_repeat(f, t, 1, 1, 0);
}

static void zr_interval_repeat(zr_frame* f, zr_total* t, double low, double high, int unbounded) {
  if (unbounded)
    zr_repeat(f, t, low + 1, 1, low);
  else
    zr_repeat(f, t, high, high > low ? high - low : 0, low);
}

/* 1 when compiling Pattern stays within ZR_MAX_NODES, ZR_MAX_OPTIONAL and
 * ZR_MAX_NULLABLE_LAYERS. */
static int zr_pattern_fits(const char* pattern, int extended) {
  size_t depth = 0, room = 16;
  zr_frame* frames = calloc(room, sizeof *frames);
  if (!frames) return 0;
  zr_begin_branch(&frames[0]);
  zr_total total = {0, 0, 0};
  zr_total* t = &total;
  int fits = 1;
  const char* p = pattern;
  while (*p && fits) {
    zr_frame* f = &frames[depth];
    const char c = *p;
    int open = 0, close = 0, alternative = 0;
    double low = 0, high = 0;
    int unbounded = 0;
    const char* after = NULL;
    if (c == '\\' && p[1]) {
      const char e = p[1];
      p += 2;
      if (!extended && e == '(') {
        open = 1;
      } else if (!extended && e == ')' && depth > 0) {
        close = 1;
      } else if (!extended && e == '|') {
        alternative = 1;
      } else if (!extended && (e == '+' || e == '?')) {
        zr_postfix(f, t, e);
      } else if (!extended && e == '{' && (after = zr_interval(p, "\\}", &low, &high, &unbounded))) {
        p = after;
        zr_interval_repeat(f, t, low, high, unbounded);
      } else {
        zr_atom(f, t);
      }
    } else if (c == '[') {
      ++p;
      if (*p == '^') ++p;
      if (*p == ']') ++p;
      while (*p && *p != ']') {
        if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
          const char kind = p[1];
          const char* end = p + 2;
          while (*end && !(end[0] == kind && end[1] == ']')) ++end;
          p = *end ? end + 2 : end;
        } else {
          ++p;
        }
      }
      if (*p) ++p;
      zr_atom(f, t);
    } else if (c == '*' || (extended && (c == '+' || c == '?'))) {
      ++p;
      zr_postfix(f, t, c);
    } else if (extended && c == '{' && (after = zr_interval(p + 1, "}", &low, &high, &unbounded))) {
      p = after;
      zr_interval_repeat(f, t, low, high, unbounded);
    } else {
      ++p;
      if (extended && c == '(')
        open = 1;
      else if (extended && c == ')' && depth > 0)
        close = 1;
      else if (extended && c == '|')
        alternative = 1;
      else
        zr_atom(f, t);
    }
    if (open) {
      if (depth + 1 == room) {
        zr_frame* bigger = realloc(frames, room * 2 * sizeof *frames);
        if (!bigger) {
          fits = 0;
          break;
        }
        frames = bigger;
        room *= 2;
      }
      ++depth;
      memset(&frames[depth], 0, sizeof frames[depth]);
      zr_begin_branch(&frames[depth]);
    } else if (alternative) {
      f->done_nodes += f->nodes + 1;
      f->done_optional += f->optional;
      t->nodes += 1;
      f->done_nullable = f->done_nullable || zr_branch_nullable(f);
      if (f->layers > f->done_layers) f->done_layers = f->layers;
      zr_begin_branch(f);
    } else if (close) {
      const int nullable = f->done_nullable || zr_branch_nullable(f);
      const double nodes = f->done_nodes + f->nodes + 1;
      double optional = f->done_optional + f->optional;
      if (nullable && optional < 1) optional = 1;
      t->nodes += 1;
      t->optional += optional - (f->done_optional + f->optional);
      const int layers = f->layers > f->done_layers ? f->layers : f->done_layers;
      --depth;
      zr_operand(&frames[depth], nodes, optional, nullable, layers);
    }
    /* The C library builds the parts as it reads them: what was read so
     * far is spent even when a later {0} drops it again. */
    if (t->nodes > ZR_MAX_NODES || t->optional > ZR_MAX_OPTIONAL || t->layers > ZR_MAX_NULLABLE_LAYERS) fits = 0;
  }
  free(frames);
  return fits;
}

int32_t zr_compile(const char* pattern, int32_t flags) {
  if (!pattern) return 0;
  if (!zr_pattern_fits(pattern, (flags & ZR_FLAG_EXTENDED) != 0)) return 0;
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
