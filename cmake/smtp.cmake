# The delivery engine's tests load our storage library (db.so) for the
# challenge-response entries.
function(zandrel_smtp_tests)
  if(TARGET test_smtp AND TARGET dbstore)
    target_compile_definitions(test_smtp PRIVATE ZANDREL_DB_SO="$<TARGET_FILE:dbstore>")
    add_dependencies(test_smtp dbstore)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_smtp_tests)
