# filters/tests/filterlib: the filter library that the content-filter tests
# load as an outside filter. Wired to test_filters at the end of the top
# directory.
if(BUILD_TESTING)
  add_library(filterlib_cf SHARED EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/filters/tests/filterlib/cf_filter.c)
  set_target_properties(filterlib_cf PROPERTIES
    PREFIX "" OUTPUT_NAME "testfilter_cf" SUFFIX ".so"
    C_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/filterlib)
  function(zandrel_wire_cf_filterlib)
    if(TARGET test_filters)
      target_compile_definitions(test_filters PRIVATE ZANDREL_CF_FILTERLIB="$<TARGET_FILE:filterlib_cf>")
      add_dependencies(test_filters filterlib_cf)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_wire_cf_filterlib)
endif()
