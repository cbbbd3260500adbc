# api.so: our own server API library (api/), the migration
# programs' route into this system's accounts and groupware engine; it
# exports only its two entry points. Built into its own api/ folder: a
# server root holds it as <root>/api/api.so.
set(api_dir "${CMAKE_SOURCE_DIR}/api")
zandrel_loadable_library(api api ${api_dir} ${api_dir}/api.map ${CMAKE_BINARY_DIR}/api)

# zandrel-mkroot: makes a server root (settings, domains, accounts, the
# groupware super-user) for the tests and the demo.
add_executable(zandrel-mkroot ${CMAKE_SOURCE_DIR}/testsupport/zandrel_mkroot.cpp)
target_link_libraries(zandrel-mkroot PRIVATE serverlib)

# The test executables are made after this file is included: tell the ones
# that drive api.so where it and the tool are.
function(zandrel_api_tests)
  foreach(t test_api test_migration test_csvimport)
    if(TARGET ${t})
      target_compile_definitions(${t} PRIVATE
        ZANDREL_API_SO="$<TARGET_FILE:api>"
        ZANDREL_MKROOT_EXE="$<TARGET_FILE:zandrel-mkroot>")
      add_dependencies(${t} api zandrel-mkroot)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_api_tests)
