/* regex.so: the regular-expression library the server loads at run time.
 * Four entry points over the C library's POSIX regular expressions:
 *
 *   recomp(pattern, flags)            -> handle, 0 when the pattern is rejected
 *   regexec(handle, subject)          -> 1 on a match, 0 otherwise
 *   regexec_ex(handle, subject, start, length, offsets, pairs)
 *                                     -> pairs filled (1 or more) on a match
 *   regfree(handle)
 *
 * Flags: 1 caseless, 2 newline-sensitive, 256 extended syntax (else basic).
 * length is the subject's byte count, -1 for "up to the terminating zero".
 * offsets receives (start, end) byte pairs, end exclusive, pair 0 the whole
 * match, -1 for a group that took no part.
 *
 * This file must not include <regex.h>: two of its exports share their names
 * with the C library's functions, which regex_engine.c calls. */

#include <stdint.h>

#include "regex_engine.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT int32_t recomp(const char* pattern, int32_t flags) { return zr_compile(pattern, flags); }

EXPORT int32_t regexec(int32_t handle, const char* subject) {
  return zr_match(handle, subject, 0, -1, 0, 0) > 0 ? 1 : 0;
}

EXPORT int32_t regexec_ex(int32_t handle, const char* subject, int32_t start, int32_t length,
                          int32_t* offsets, int32_t pairs) {
  return zr_match(handle, subject, start, length, offsets, pairs);
}

EXPORT void regfree(int32_t handle) { zr_free(handle); }
