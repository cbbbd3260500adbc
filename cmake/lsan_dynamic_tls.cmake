# The test programs that load outside libraries with thread-local variables
# (test_db: the Firebird client and engine; test_accounts and
# test_groupware: GnuTLS and p11-kit under libldap) take the leak checker
# option of testsupport/lsan_dynamic_tls.cpp, which says why. The test
# executables are made after this file is included.
function(zandrel_dynamic_tls_tests)
  foreach(t test_db test_accounts test_groupware)
    if(TARGET ${t})
      target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/testsupport/lsan_dynamic_tls.cpp)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_dynamic_tls_tests)
