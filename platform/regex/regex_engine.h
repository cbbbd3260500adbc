/* The engine behind regex.so: POSIX regular expressions of the C library,
 * kept in a table of 32-bit handles. Private to the library. */
#ifndef ZANDREL_REGEX_ENGINE_H
#define ZANDREL_REGEX_ENGINE_H

#include <stdint.h>

/* Flag bits of a pattern (the library's own meaning of the flags). */
#define ZR_FLAG_CASELESS 0x0001  /* letters match either case */
#define ZR_FLAG_NEWLINE 0x0002   /* "^", "$" at line breaks; "." and [^...] stop there */
#define ZR_FLAG_EXTENDED 0x0100  /* extended syntax; without it the basic syntax */

/* Most patterns alive at one time; a compile beyond it fails. */
#define ZR_MAX_PATTERNS 65536

/* The most a pattern may cost to compile, counted as the C library builds
 * it: the elements with every repeated copy (a{30000} is 30,000), and the
 * optional copies among them (x?, x*, the m - n optional ones of x{n,m},
 * every copy of a part that can match nothing), which cost it memory by
 * pairs. */
#define ZR_MAX_NODES 100000
#define ZR_MAX_OPTIONAL 1000
/* And the most repetitions of a part that can already match nothing nested
 * in one another ("((a?)+)+" has two): each such layer multiplies what the
 * C library does to compile the pattern. */
#define ZR_MAX_NULLABLE_LAYERS 6

/* Compiles; returns a handle above 0, or 0 when the pattern is rejected
 * (one the C library cannot read, or one beyond the bounds above). */
int32_t zr_compile(const char* pattern, int32_t flags);
/* Matches from byte Start of the first Length bytes of Subject (Length -1 =
 * up to the terminating zero). Fills up to Pairs (start, end) pairs, -1 for
 * a group that took no part. Returns the number of pairs the pattern has
 * (groups + 1, at most Pairs, at least 1) on a match, 0 when there is none
 * or the handle is unknown. */
int32_t zr_match(int32_t handle, const char* subject, int32_t start, int32_t length,
                 int32_t* offsets, int32_t pairs);
void zr_free(int32_t handle);

#endif
