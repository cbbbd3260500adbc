# zandrel-encipher: prints the enciphered form of a database password read
# from standard input, for the password field of a connection string.
add_executable(zandrel-encipher ${CMAKE_SOURCE_DIR}/testsupport/zandrel_encipher.cpp)
target_link_libraries(zandrel-encipher PRIVATE serverlib)

# The database tests read its output back through the connection-string
# reader (the test executables are made after this file is included).
function(zandrel_encipher_tests)
  if(TARGET test_db)
    target_compile_definitions(test_db PRIVATE ZANDREL_ENCIPHER_EXE="$<TARGET_FILE:zandrel-encipher>")
    add_dependencies(test_db zandrel-encipher)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_encipher_tests)
