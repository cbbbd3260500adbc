# db.so: our own storage library (dbstore/), which keeps accounts, domains
# and log lines in an SQLite file under the server root; it exports only its
# entry points. Built into its own db/ folder: a server root holds it as
# <root>/db.so, <root>/lib/db.so or <root>/../db/db.so.
set(dbstore_dir "${CMAKE_SOURCE_DIR}/dbstore")
zandrel_loadable_library(dbstore db ${dbstore_dir} ${dbstore_dir}/db.map ${CMAKE_BINARY_DIR}/db)

# Two small storage libraries for the binding's tests: one with the optional
# DBTerminate, one without.
if(BUILD_TESTING)
  foreach(kind full noterm)
    add_library(fakedb_${kind} SHARED EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/db/tests/fakedb/fake_db.c)
    set_target_properties(fakedb_${kind} PROPERTIES
      PREFIX "" OUTPUT_NAME "db" SUFFIX ".so"
      C_VISIBILITY_PRESET hidden
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/db-fakes/${kind})
  endforeach()
  target_compile_definitions(fakedb_full PRIVATE WITH_TERMINATE)
endif()

function(zandrel_db_tests)
  if(TARGET test_db)
    target_compile_definitions(test_db PRIVATE
      ZANDREL_DB_SO="$<TARGET_FILE:dbstore>"
      ZANDREL_FAKEDB_FULL="$<TARGET_FILE:fakedb_full>"
      ZANDREL_FAKEDB_NOTERM="$<TARGET_FILE:fakedb_noterm>")
    add_dependencies(test_db dbstore fakedb_full fakedb_noterm)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_db_tests)
