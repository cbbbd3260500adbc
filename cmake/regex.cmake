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
