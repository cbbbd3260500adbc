# accounts/wldap32: the wide-character LDAP client library that the Windows
# LDAP driver binds (built as wldap32.so over libldap, which it loads at run
# time). The account and groupware tests load it by its path; the test
# executables are made after this file is included, so the wiring is
# deferred to the end of the top directory.
add_library(wldap32 SHARED ${CMAKE_SOURCE_DIR}/accounts/wldap32/wldap32.cpp)
target_include_directories(wldap32 PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(wldap32 PROPERTIES
  PREFIX "" OUTPUT_NAME "wldap32" SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/wldap32
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(wldap32 PRIVATE ${CMAKE_DL_LIBS})
# The same library without its SSL entry point, for the driver's tests.
add_library(wldap32_nossl SHARED EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/accounts/wldap32/wldap32.cpp)
target_include_directories(wldap32_nossl PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(wldap32_nossl PRIVATE WLDAP32_WITHOUT_SSLINIT)
set_target_properties(wldap32_nossl PROPERTIES
  PREFIX "" OUTPUT_NAME "wldap32" SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/wldap32/nossl
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(wldap32_nossl PRIVATE ${CMAKE_DL_LIBS})
# The library stands in for one of the platform, whose entry points the
# driver calls through its own pointer types: no function-type checks here.
foreach(t wldap32 wldap32_nossl)
  target_compile_options(${t} PRIVATE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
endforeach()
function(zandrel_wire_wldap32)
  foreach(t test_accounts test_groupware)
    if(TARGET ${t})
      target_compile_definitions(${t} PRIVATE ZANDREL_WLDAP32_SO="$<TARGET_FILE:wldap32>"
        ZANDREL_WLDAP32_NOSSL_SO="$<TARGET_FILE:wldap32_nossl>")
      add_dependencies(${t} wldap32 wldap32_nossl)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_wire_wldap32)
