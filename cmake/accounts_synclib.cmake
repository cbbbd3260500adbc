# accounts/tests/synclib: external account-synchronisation libraries that
# the account tests install in a server root's externalsync/ folder and
# load: a complete one, and one without its EditConfiguration entry. The
# test executables are made after this file is included, so the wiring is
# deferred to the end of the top directory.
if(BUILD_TESTING)
  foreach(kind full noedit)
    add_library(synclib_${kind} SHARED EXCLUDE_FROM_ALL
      ${CMAKE_SOURCE_DIR}/accounts/tests/synclib/test_synclib.c)
    set_target_properties(synclib_${kind} PROPERTIES
      PREFIX "" OUTPUT_NAME "testsync32" SUFFIX ".so"
      C_VISIBILITY_PRESET hidden
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/synclib/${kind})
  endforeach()
  target_compile_definitions(synclib_noedit PRIVATE WITHOUT_EDIT)
  function(zandrel_wire_synclib)
    if(TARGET test_accounts)
      target_compile_definitions(test_accounts PRIVATE
        ZANDREL_SYNCLIB_FULL="$<TARGET_FILE:synclib_full>"
        ZANDREL_SYNCLIB_NOEDIT="$<TARGET_FILE:synclib_noedit>")
      add_dependencies(test_accounts synclib_full synclib_noedit)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_wire_synclib)
endif()
