# The two console programs, linked against the whole library. Their main
# functions live in programs/ subfolders so that the folder globs of the
# library do not pick them up.
add_executable(kestrova ${CMAKE_SOURCE_DIR}/migration/programs/kestrova.cpp)
target_link_libraries(kestrova PRIVATE serverlib)
add_executable(pellomar ${CMAKE_SOURCE_DIR}/csvimport/programs/pellomar.cpp)
target_link_libraries(pellomar PRIVATE serverlib)

# Test double of the server's API library ("api.so" with the two exports),
# built into its own folder so that no program finds it by accident. The
# program tests copy it where each load place expects it.
add_library(fake_api SHARED ${CMAKE_SOURCE_DIR}/migration/tests/fakeapi/fake_api.cpp)
set_target_properties(fake_api PROPERTIES
  PREFIX "" OUTPUT_NAME "api" SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fakeapi
  CXX_VISIBILITY_PRESET hidden)

# The test executables are made after this file is included: tell them where
# the programs and the double are once the top directory is complete.
function(zandrel_program_tests)
  foreach(t test_migration test_csvimport)
    if(TARGET ${t})
      target_compile_definitions(${t} PRIVATE
        KESTROVA_EXE="$<TARGET_FILE:kestrova>"
        PELLOMAR_EXE="$<TARGET_FILE:pellomar>"
        FAKE_API_SO="$<TARGET_FILE:fake_api>")
      add_dependencies(${t} kestrova pellomar fake_api)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_program_tests)
