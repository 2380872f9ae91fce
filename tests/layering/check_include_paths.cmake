# Fails when a file in SOURCE_DIR includes a project file by a path that
# starts with "." or "/": such a path bypasses the layers' include roots.
#
# cmake -DSOURCE_DIR=.../src -P check_include_paths.cmake

file(GLOB_RECURSE files ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.c)
set(offenders "")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][./]")
  foreach(line ${lines})
    file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
    string(STRIP "${line}" line)
    list(APPEND offenders "${name}: ${line}")
  endforeach()
endforeach()
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no sources found in ${SOURCE_DIR}")
endif()
if(offenders)
  list(JOIN offenders "\n  " listing)
  message(FATAL_ERROR "includes that leave the layers' include roots:\n  ${listing}")
endif()
message(STATUS "${count} files, every include inside the include roots")
