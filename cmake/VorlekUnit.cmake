# One static library per subsystem folder, built from every source in it, and
# one test program from the sources in its tests/ folder.
function(vorlek_unit name)
  cmake_parse_arguments(U "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB unit_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT unit_sources)
    # A folder without code yet is still a library that passes its
    # dependencies on, so that the units above it link and install.
    set(unit_sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_no_code.cpp)
    file(WRITE ${unit_sources} "// This unit has no code yet.\n")
  endif()
  add_library(${name} STATIC ${unit_sources})
  # Position-independent, so that a program's shared library can hold them.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ${VORLEK_POSITION_INDEPENDENT})
  # Installed, the headers sit under include/vorlek with their folders.
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vorlek>)
  target_link_libraries(${name} PUBLIC ${U_DEPS})
  # VORLEK::lib, VORLEK::core, ... in the installed package.
  string(REGEX REPLACE "^vorlek_" "" export_name ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${export_name})
  set_property(GLOBAL APPEND PROPERTY VORLEK_UNITS ${name})
  if(VORLEK_BUILD_TESTS)
    if(test_sources)
      add_executable(${name}_tests ${test_sources})
      target_link_libraries(${name}_tests PRIVATE ${name} ${U_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()
