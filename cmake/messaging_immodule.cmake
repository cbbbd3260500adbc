# messaging/tests/immodule: an IM module library of the tests' own that
# drives every callback command. Wired to test_messaging at the end of the
# top directory.
if(BUILD_TESTING)
  add_library(imtest_module SHARED EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/messaging/tests/immodule/im_test_module.c)
  set_target_properties(imtest_module PROPERTIES
    PREFIX "" OUTPUT_NAME "imtestmodule" SUFFIX ".so"
    C_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/immodule)
  function(zandrel_wire_imtest_module)
    if(TARGET test_messaging)
      target_compile_definitions(test_messaging PRIVATE ZANDREL_IMTEST_MODULE="$<TARGET_FILE:imtest_module>")
      add_dependencies(test_messaging imtest_module)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_wire_imtest_module)
endif()
