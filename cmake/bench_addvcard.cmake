# bench/bench_addvcard.cpp sets the contact import path (one AddvCard call
# per card) beside the bare sqlite3 C API baseline, so that benchmark
# (only) links the system SQLite library; the library itself binds SQLite
# at run time. The bench targets are made after this file is included, so
# the linking is deferred to the end of the top directory.
function(zandrel_link_bench_addvcard)
  if(TARGET bench_addvcard)
    find_package(SQLite3 REQUIRED)
    target_link_libraries(bench_addvcard PRIVATE SQLite::SQLite3)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_link_bench_addvcard)
