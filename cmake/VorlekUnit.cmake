# One static library per subsystem folder, built from every source in it, and
# one test program from the sources in its tests/ folder.
function(vorlek_unit name)
  cmake_parse_arguments(U "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB unit_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT unit_sources)
    # A folder without code yet still passes its dependencies on, so that the
    # units above it link.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${U_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${unit_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${U_DEPS})
  if(VORLEK_BUILD_TESTS)
    if(test_sources)
      add_executable(${name}_tests ${test_sources})
      target_link_libraries(${name}_tests PRIVATE ${name} ${U_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()
