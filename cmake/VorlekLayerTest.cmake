# Checks that the engine's units include one another in one direction only:
# a unit's files (its tests among them) may include the headers of the units
# listed before it in LAYERS, never of those after it. A header reached
# upward ties the two libraries into a circle that linking in order hides
# until a symbol goes missing. The BCD image sits below the conversions that
# use it, inside one unit, and is checked the same way.
#
# Variables: SOURCE_DIR, LAYERS (the units from the bottom up).
set(failures "")

# Appends to failures every include line of the files under folder (matching
# globs) that names a header under one of the given folders or paths.
function(check_includes folder globs)
  set(forbidden ${ARGN})
  set(patterns "")
  foreach(glob IN LISTS globs)
    list(APPEND patterns ${SOURCE_DIR}/${folder}/${glob})
  endforeach()
  file(GLOB_RECURSE files ${patterns})
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      foreach(target IN LISTS forbidden)
        string(FIND "${included}" "${target}" at)
        if(at EQUAL 0)
          file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
          set(failures "${failures}  ${shown} includes ${included}\n" PARENT_SCOPE)
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

list(LENGTH LAYERS count)
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  list(GET LAYERS ${index} unit)
  set(above "")
  math(EXPR next "${index} + 1")
  if(next LESS count)
    foreach(higher RANGE ${next} ${last})
      list(GET LAYERS ${higher} name)
      list(APPEND above engine/${name}/)
    endforeach()
    check_includes(engine/${unit} "*.h;*.cpp" ${above})
  endif()
endforeach()

check_includes(engine/lib "bcd.h;bcd.cpp" engine/lib/conversions.h)

if(failures)
  message(FATAL_ERROR "includes that reach a layer above:\n${failures}")
endif()
