# core/tests/svchost: a small service program that the core tests install,
# start under the service manager and control as a real process. The test
# executables are made after this file is included, so the wiring is
# deferred to the end of the top directory.
if(BUILD_TESTING)
  add_executable(svchost ${CMAKE_SOURCE_DIR}/core/tests/svchost/svchost.cpp)
  target_link_libraries(svchost PRIVATE serverlib)
  target_compile_options(svchost PRIVATE ${TEST_OPTIONS})
  function(zandrel_wire_svchost)
    if(TARGET test_core)
      target_compile_definitions(test_core PRIVATE ZANDREL_SVCHOST_EXE="$<TARGET_FILE:svchost>")
      add_dependencies(test_core svchost)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_wire_svchost)
endif()
