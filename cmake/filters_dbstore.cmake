# The content filter's database condition runs through our storage library
# (db.so): the filters' tests load it.
function(zandrel_filters_dbstore_tests)
  if(TARGET test_filters AND TARGET dbstore)
    target_compile_definitions(test_filters PRIVATE ZANDREL_DB_SO="$<TARGET_FILE:dbstore>")
    add_dependencies(test_filters dbstore)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_filters_dbstore_tests)
