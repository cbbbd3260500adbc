// Leak checker option of the sanitizer build for the test programs that load
// outside libraries with thread-local variables (cmake/lsan_dynamic_tls.cmake
// names them): the Firebird client (libfbclient.so.2) with its engine
// (libEngine12.so), and GnuTLS and p11-kit, which libldap brings in.
//
// Such a library, loaded at run time, keeps its thread-local variables in
// dynamic TLS blocks, which glibc allocates with malloc. The sanitizer run
// time of clang 14 (LLVM up to 16) records each block from its
// __tls_get_addr interceptor, and takes a block that starts 16 bytes past a
// page boundary for one of glibc 2.19-2.24, which has a {start, size} header
// in front: it reads the allocator's own chunk header as that pair, and the
// leak check at exit then scans a range that is not mapped and ends with
// "Tracer caught signal 11" after every test has passed. Where the block of
// the main thread lands depends on how many allocations of its size came
// before, and so on the lengths of the paths the program is built with: a
// clone at one path passes, at another it fails
// (https://github.com/google/sanitizers/issues/1322). Without the
// interceptor only that guess goes: leaks are still found and reported.
extern "C" const char* __lsan_default_options() { return "intercept_tls_get_addr=0"; }
