# regex.so: the regular-expression library that RegEx loads at run time.
# Built beside the programs and test executables so that the bare-name search
# (the program's own folder first) finds it.
add_library(regex SHARED
  ${CMAKE_SOURCE_DIR}/platform/regex/regex_lib.c
  ${CMAKE_SOURCE_DIR}/platform/regex/regex_engine.c)
set_target_properties(regex PROPERTIES
  OUTPUT_NAME regex
  PREFIX ""
  C_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_libraries(regex PRIVATE Threads::Threads ${CMAKE_DL_LIBS})

# Test executables load regex.so at run time from their own folder: make
# sure it is built whenever one of them is.
function(zandrel_tests_need_regex)
  foreach(dir IN LISTS TEST_DIRS)
    string(REPLACE "/" "_" name "${dir}")
    if(TARGET test_${name})
      add_dependencies(test_${name} regex)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_tests_need_regex)
