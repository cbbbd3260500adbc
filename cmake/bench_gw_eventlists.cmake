# bench/bench_gw_eventlists.cpp lists events beside bare sqlite3 C API
# SELECTs, so that benchmark (only) links the system SQLite library; the
# library itself binds SQLite at run time. The bench targets are made after
# this file is included, so the linking is deferred to the end of the top
# directory.
function(zandrel_link_bench_gw_eventlists)
  if(TARGET bench_gw_eventlists)
    find_package(SQLite3 REQUIRED)
    target_link_libraries(bench_gw_eventlists PRIVATE SQLite::SQLite3)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_link_bench_gw_eventlists)
