# smtp/tests/filterlib: filter libraries that the delivery engine's tests
# load as external filters: one exporting both filter procedures, one with
# the first only. Wired to test_smtp at the end of the top directory.
if(BUILD_TESTING)
  foreach(kind both proc1)
    add_library(filterlib_${kind} SHARED EXCLUDE_FROM_ALL
      ${CMAKE_SOURCE_DIR}/smtp/tests/filterlib/test_filter.c)
    set_target_properties(filterlib_${kind} PROPERTIES
      PREFIX "" OUTPUT_NAME "testfilter_${kind}" SUFFIX ".so"
      C_VISIBILITY_PRESET hidden
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/filterlib)
  endforeach()
  target_compile_definitions(filterlib_both PRIVATE WITH_PROC2)
  function(zandrel_wire_filterlib)
    if(TARGET test_smtp)
      target_compile_definitions(test_smtp PRIVATE
        ZANDREL_FILTERLIB_BOTH="$<TARGET_FILE:filterlib_both>"
        ZANDREL_FILTERLIB_PROC1="$<TARGET_FILE:filterlib_proc1>")
      add_dependencies(test_smtp filterlib_both filterlib_proc1)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_wire_filterlib)
endif()
