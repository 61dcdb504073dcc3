# Installs the build into a prefix inside the build tree, checks that exactly
# the public headers went there, then builds the example program as an
# outside project against that prefix alone and runs it.
#
# Variables: BUILD_DIR, EXAMPLES_DIR, WORK_DIR, GENERATOR, CXX_COMPILER,
# CXX_FLAGS, PUBLIC_HEADERS.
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

run("configuring the example" ${CMAKE_COMMAND} -S ${EXAMPLES_DIR} -B ${example_build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}")
run("building the example" ${CMAKE_COMMAND} --build ${example_build})
file(GLOB shared_library ${example_build}/libvorlek_example_shared.so)
if(NOT shared_library)
  message(FATAL_ERROR "the shared library with the engine inside was not built")
endif()
run("running the example" ${example_build}/vorlek_example ${data})

set(expected "2 Second book\n3 Third book (notes: 600 bytes)\n")
string(FIND "${run_output}" "${expected}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "the example printed:\n${run_output}\nexpected to find:\n${expected}")
endif()
message(STATUS "${run_output}")
