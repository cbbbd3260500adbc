# bench/bench_dircache_updates.cpp writes its baseline with the bare sqlite3
# C API, so that benchmark (only) links the system SQLite library; the bench
# targets are made after this file is included, so the linking is deferred
# to the end of the top directory.
function(zandrel_link_bench_dircache_updates)
  if(TARGET bench_dircache_updates)
    find_package(SQLite3 REQUIRED)
    target_link_libraries(bench_dircache_updates PRIVATE SQLite::SQLite3)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_link_bench_dircache_updates)
