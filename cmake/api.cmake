# api.so: our own server API library (api/), the migration
# programs' route into this system's accounts and groupware engine. It links
# the whole library but exports only its two entry points (version script,
# hidden visibility), so that its copy of the library never mixes with the
# one of the program that loads it. Built into its own api/ folder: a
# server root holds it as <root>/api/api.so.
set(api_dir "${CMAKE_SOURCE_DIR}/api")
file(GLOB api_srcs CONFIGURE_DEPENDS "${api_dir}/*.cpp")
add_library(api SHARED ${api_srcs})
target_compile_options(api PRIVATE ${LIBRARY_OPTIONS})
set_target_properties(api PROPERTIES
  PREFIX "" OUTPUT_NAME "api" SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/api
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${api_dir}/api.map)
target_link_libraries(api PRIVATE serverlib)
target_link_options(api PRIVATE
  "-Wl,--version-script=${api_dir}/api.map"
  "-Wl,--exclude-libs,ALL")
# clang's sanitizer run-time lives in the executable that loads the
# library, so only without it can every symbol be required at link time.
if(NOT ((ASAN OR TSAN) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
  target_link_options(api PRIVATE "-Wl,--no-undefined")
endif()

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
