# Antivirus: libarchive lists the names inside non-ZIP archives for the
# blocked-file check. The engine stand-ins (filters/avengines/) are
# libraries of our own over libclamav that the tests load in place of the
# engines' libraries; wired to test_filters and bench_antivirus at the end
# of the top directory.
find_library(ARCHIVE_LIBRARY archive REQUIRED)
target_link_libraries(serverlib PUBLIC ${ARCHIVE_LIBRARY})
if(BUILD_TESTING OR BUILD_BENCH)
  find_library(CLAMAV_LIBRARY clamav REQUIRED)
  foreach(engine kavi32 aswengin symcsapi)
    add_library(avengine_${engine} SHARED EXCLUDE_FROM_ALL
      ${CMAKE_SOURCE_DIR}/filters/avengines/${engine}.cpp
      ${CMAKE_SOURCE_DIR}/filters/avengines/StandIn.cpp)
    set_target_properties(avengine_${engine} PROPERTIES
      PREFIX "" OUTPUT_NAME "${engine}" SUFFIX ".so"
      CXX_VISIBILITY_PRESET hidden
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/avengines)
    target_include_directories(avengine_${engine} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(avengine_${engine} PRIVATE ${CLAMAV_LIBRARY})
  endforeach()
  function(zandrel_wire_avengines)
    if(TARGET test_filters)
      target_compile_definitions(test_filters PRIVATE
        ZANDREL_AVENGINE_DIR="${CMAKE_BINARY_DIR}/avengines")
      add_dependencies(test_filters avengine_kavi32 avengine_aswengin avengine_symcsapi)
    endif()
    # bench/bench_antivirus.cpp: the dispatcher through the stand-in beside
    # bare libclamav.
    if(TARGET bench_antivirus)
      target_compile_definitions(bench_antivirus PRIVATE
        ZANDREL_AVENGINE_DIR="${CMAKE_BINARY_DIR}/avengines")
      target_link_libraries(bench_antivirus PRIVATE ${CLAMAV_LIBRARY})
      add_dependencies(bench_antivirus avengine_kavi32)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zandrel_wire_avengines)
endif()
