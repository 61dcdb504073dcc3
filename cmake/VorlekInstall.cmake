# Installing the engine as a library: `cmake --install` puts the public
# headers, the static libraries and a CMake package in place, so that a
# program needs only
#
#   find_package(VORLEK REQUIRED)
#   target_link_libraries(app PRIVATE VORLEK::components)
#
# The public headers are those of the dataset components and every header
# they include, followed through the whole engine; the rest stay internal and
# are not installed.
include(CMakePackageConfigHelpers)

set(VORLEK_PACKAGE_VERSION 4.22.1)
set(VORLEK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/VORLEK)

# The headers that the given headers include, directly or not, the given ones
# among them (paths relative to the source tree).
function(vorlek_header_closure out)
  set(pending ${ARGN})
  set(seen)
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST seen)
      continue()
    endif()
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "public header ${header} does not exist")
    endif()
    list(APPEND seen ${header})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${PROJECT_SOURCE_DIR}/${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      list(APPEND pending ${included})
    endforeach()
  endwhile()
  list(SORT seen)
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

file(GLOB component_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/engine/components/*.h)
vorlek_header_closure(VORLEK_PUBLIC_HEADERS ${component_headers})

foreach(header IN LISTS VORLEK_PUBLIC_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorlek/${folder}
          COMPONENT VORLEK_Development)
endforeach()

get_property(vorlek_units GLOBAL PROPERTY VORLEK_UNITS)
install(TARGETS ${vorlek_units} EXPORT VORLEKTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT VORLEK_Development)
install(EXPORT VORLEKTargets NAMESPACE VORLEK:: DESTINATION ${VORLEK_INSTALL_CMAKEDIR}
        COMPONENT VORLEK_Development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VORLEKConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/VORLEKConfig.cmake
                              INSTALL_DESTINATION ${VORLEK_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VORLEKConfigVersion.cmake
                                 VERSION ${VORLEK_PACKAGE_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VORLEKConfig.cmake ${PROJECT_BINARY_DIR}/VORLEKConfigVersion.cmake
        DESTINATION ${VORLEK_INSTALL_CMAKEDIR} COMPONENT VORLEK_Development)

# The example program, built and run against the package installed into the
# build tree.
if(VORLEK_BUILD_TESTS)
  # clang++ checks the installed headers and builds the example too, when
  # it is installed.
  find_program(VORLEK_CLANG_CXX NAMES clang++)
  if(NOT VORLEK_CLANG_CXX)
    set(VORLEK_CLANG_CXX "")
  endif()
  set(package_test_flags "")
  if(VORLEK_SANITIZE_FLAGS)
    list(JOIN VORLEK_SANITIZE_FLAGS " " package_test_flags)
  endif()
  add_test(NAME InstalledPackage.ExampleBuildsAndRuns
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DEXAMPLES_DIR=${PROJECT_SOURCE_DIR}/examples
                   -DWORK_DIR=${PROJECT_BINARY_DIR}/package-test
                   -DGENERATOR=${CMAKE_GENERATOR}
                   -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
                   -DCXX_FLAGS=${package_test_flags}
                   -DCLANG_CXX_COMPILER=${VORLEK_CLANG_CXX}
                   "-DPUBLIC_HEADERS=${VORLEK_PUBLIC_HEADERS}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/VorlekPackageTest.cmake)
  set_tests_properties(InstalledPackage.ExampleBuildsAndRuns PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
endif()
