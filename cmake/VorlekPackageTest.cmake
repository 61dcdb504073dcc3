# Installs the build into a prefix inside the build tree, checks that exactly
# the public headers went there and that each of them compiles on its own
# with no flags but the language level (with clang++ too, when installed),
# then builds the example program as an outside project against that prefix
# alone and runs it; without sanitizer flags the example is built and run
# with clang++ as well.
#
# Variables: BUILD_DIR, EXAMPLES_DIR, WORK_DIR, GENERATOR, CXX_COMPILER,
# CXX_FLAGS, PUBLIC_HEADERS, CLANG_CXX_COMPILER (empty: none installed).
set(prefix ${WORK_DIR}/prefix)
set(example_build ${WORK_DIR}/example-build)
set(data ${WORK_DIR}/data)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${data})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${output}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Exactly the public headers, in their folders.
file(GLOB_RECURSE installed RELATIVE ${prefix}/include/vorlek ${prefix}/include/vorlek/*)
list(SORT installed)
list(SORT PUBLIC_HEADERS)
if(NOT installed STREQUAL PUBLIC_HEADERS)
  message(FATAL_ERROR "installed headers differ from the public ones:\n${installed}\n---\n${PUBLIC_HEADERS}")
endif()
foreach(library components remote sql cursor expr core lib)
  file(GLOB_RECURSE found ${prefix}/lib*/libvorlek_${library}.a)
  if(NOT found)
    message(FATAL_ERROR "library vorlek_${library} was not installed")
  endif()
endforeach()

set(compilers ${CXX_COMPILER})
if(CLANG_CXX_COMPILER AND NOT CLANG_CXX_COMPILER STREQUAL CXX_COMPILER)
  list(APPEND compilers ${CLANG_CXX_COMPILER})
endif()

# Each public header alone in a translation unit of its own, compiled as a
# program that found the package compiles it: no flags of the engine's own
# build (a header that needs one fails here).
set(header_check_source ${WORK_DIR}/header-check)
file(MAKE_DIRECTORY ${header_check_source})
file(WRITE ${header_check_source}/CMakeLists.txt
     "cmake_minimum_required(VERSION 3.25)\n"
     "project(VORLEKHeaderCheck LANGUAGES CXX)\n"
     "set(CMAKE_CXX_STANDARD 20)\n"
     "set(CMAKE_CXX_STANDARD_REQUIRED ON)\n"
     "find_package(VORLEK 4.22 REQUIRED)\n"
     "file(GLOB sources \${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)\n"
     "add_library(header_check OBJECT \${sources})\n"
     "target_link_libraries(header_check PRIVATE VORLEK::components)\n")
foreach(header IN LISTS PUBLIC_HEADERS)
  string(MAKE_C_IDENTIFIER "${header}" unit)
  file(WRITE ${header_check_source}/${unit}.cpp "#include \"${header}\"\n")
endforeach()
set(index 0)
foreach(compiler IN LISTS compilers)
  math(EXPR index "${index} + 1")
  set(header_check_build ${WORK_DIR}/header-check-build-${index})
  run("configuring the header check with ${compiler}" ${CMAKE_COMMAND} -S ${header_check_source}
      -B ${header_check_build} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${compiler} -DCMAKE_PREFIX_PATH=${prefix})
  run("compiling each public header alone with ${compiler}" ${CMAKE_COMMAND} --build ${header_check_build})
endforeach()

function(build_and_run_example compiler example_build flags)
  run("configuring the example with ${compiler}" ${CMAKE_COMMAND} -S ${EXAMPLES_DIR} -B ${example_build}
      -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${compiler} -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
  run("building the example with ${compiler}" ${CMAKE_COMMAND} --build ${example_build})
  file(GLOB shared_library ${example_build}/libvorlek_example_shared.so)
  if(NOT shared_library)
    message(FATAL_ERROR "the shared library with the engine inside was not built")
  endif()
  file(REMOVE_RECURSE ${data})
  file(MAKE_DIRECTORY ${data})
  run("running the example built with ${compiler}" ${example_build}/vorlek_example ${data})

  set(expected "2 Second book\n3 Third book (notes: 600 bytes)\n")
  string(FIND "${run_output}" "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the example printed:\n${run_output}\nexpected to find:\n${expected}")
  endif()
  message(STATUS "${compiler}: ${run_output}")
endfunction()

build_and_run_example(${CXX_COMPILER} ${example_build} "${CXX_FLAGS}")
# The sanitizer runtimes of two compilers do not mix: clang++ builds the
# example only against a build without them.
if(CLANG_CXX_COMPILER AND NOT CLANG_CXX_COMPILER STREQUAL CXX_COMPILER AND NOT CXX_FLAGS)
  build_and_run_example(${CLANG_CXX_COMPILER} ${WORK_DIR}/example-build-clang "")
endif()
