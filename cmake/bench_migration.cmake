# bench/bench_migration.cpp runs the real kestrova and pellomar binaries through the real
# api.so on server roots made by zandrel-mkroot, and compares it with bare
# sqlite3 inserts and bare MariaDB client inserts, so it needs those
# targets' paths and links the system SQLite and MariaDB client libraries. The bench targets are made after this file is included,
# so the wiring is deferred to the end of the top directory.
function(zandrel_wire_bench_migration)
  if(TARGET bench_migration)
    find_package(SQLite3 REQUIRED)
    find_path(ZANDREL_MARIADB_INCLUDE mysql.h PATH_SUFFIXES mariadb REQUIRED)
    find_library(ZANDREL_MARIADB_LIBRARY NAMES mariadb REQUIRED)
    target_include_directories(bench_migration PRIVATE ${ZANDREL_MARIADB_INCLUDE})
    target_link_libraries(bench_migration PRIVATE SQLite::SQLite3 ${ZANDREL_MARIADB_LIBRARY})
    target_compile_definitions(bench_migration PRIVATE
      ZANDREL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
      KESTROVA_EXE="$<TARGET_FILE:kestrova>"
      PELLOMAR_EXE="$<TARGET_FILE:pellomar>"
      ZANDREL_API_SO="$<TARGET_FILE:api>"
      ZANDREL_MKROOT_EXE="$<TARGET_FILE:zandrel-mkroot>")
    add_dependencies(bench_migration kestrova pellomar api zandrel-mkroot)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_wire_bench_migration)
