# Fails when the includes of SOURCE_DIR climb: when some file includes one
# that, directly or through others, includes it back. A file is taken
# together with its header (x.cpp with x.hpp, a platform implementation
# with the header it implements), so that a header including the header of
# a file above it shows as the cycle it makes.
#
# cmake -DSOURCE_DIR=.../src -P check_include_cycles.cmake

cmake_minimum_required(VERSION 3.20)

file(GLOB_RECURSE files ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.c
     ${SOURCE_DIR}/*.def ${SOURCE_DIR}/*.in)
if(NOT files)
  message(FATAL_ERROR "no sources found in ${SOURCE_DIR}")
endif()

# "tokens/location.cpp" and "tokens/include/tokens/location.hpp" -> "tokens/location";
# "platform/posix/x.cpp" -> "platform/x"
function(unit_of path out)
  string(REGEX REPLACE "^[a-z0-9_]+/include/" "" unit "${path}")
  string(REGEX REPLACE "\\.[a-z.]+$" "" unit "${unit}")
  string(REGEX REPLACE "^platform/(posix|windows)/" "platform/" unit "${unit}")
  set(${out} "${unit}" PARENT_SCOPE)
endfunction()

set(units "")
foreach(file ${files})
  file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
  unit_of(${name} unit)
  list(APPEND units ${unit})
endforeach()
list(REMOVE_DUPLICATES units)

foreach(file ${files})
  file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
  unit_of(${name} unit)
  string(MAKE_C_IDENTIFIER "${unit}" id)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
    unit_of(${included} target)
    if(NOT target STREQUAL unit AND target IN_LIST units)
      list(APPEND edges_${id} ${target})
      list(APPEND why_${id} "${name} includes ${included}")
    endif()
  endforeach()
endforeach()

# Takes away, again and again, every unit that includes nothing left or
# that nothing left includes; what remains lies on a cycle.
set(remaining ${units})
set(changed TRUE)
while(changed)
  set(changed FALSE)
  set(included_by_remaining "")
  foreach(unit ${remaining})
    string(MAKE_C_IDENTIFIER "${unit}" id)
    list(APPEND included_by_remaining ${edges_${id}})
  endforeach()
  foreach(unit ${remaining})
    string(MAKE_C_IDENTIFIER "${unit}" id)
    set(leads_on FALSE)
    foreach(target ${edges_${id}})
      if(target IN_LIST remaining)
        set(leads_on TRUE)
        break()
      endif()
    endforeach()
    if(NOT leads_on OR NOT unit IN_LIST included_by_remaining)
      list(REMOVE_ITEM remaining ${unit})
      set(changed TRUE)
    endif()
  endforeach()
endwhile()

if(remaining)
  set(offenders "")
  foreach(unit ${remaining})
    string(MAKE_C_IDENTIFIER "${unit}" id)
    set(index 0)
    foreach(target ${edges_${id}})
      if(target IN_LIST remaining)
        list(GET why_${id} ${index} reason)
        list(APPEND offenders "${reason}")
      endif()
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES offenders)
  list(JOIN offenders "\n  " listing)
  message(FATAL_ERROR "includes that climb (each lies on a cycle):\n  ${listing}")
endif()
list(LENGTH units count)
message(STATUS "${count} files and their headers, no include that climbs")
