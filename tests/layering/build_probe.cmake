# Builds one layering probe target in the build tree and checks the outcome:
# EXPECTED "can" (it builds), or "cannot": it fails because HEADER is not found (a failure for
# any other reason is no proof of the layering).
#
# cmake -DBUILD_DIR=... -DCONFIG=... -DTARGET=... -DEXPECTED=can|cannot -DHEADER=... -P build_probe.cmake

execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --config ${CONFIG} --target ${TARGET}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

# gcc: "fatal error: tokens/failure.hpp: No such file or directory";
# clang: "fatal error: 'tokens/failure.hpp' file not found".
string(REPLACE "." "\\." header_pattern "${HEADER}")
set(not_found "${header_pattern}'?:? (No such file or directory|file not found)")

if(EXPECTED STREQUAL "can")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TARGET} should build, but:\n${output}")
  endif()
elseif(EXPECTED STREQUAL "cannot")
  if(status EQUAL 0)
    message(FATAL_ERROR "${TARGET} built: ${HEADER} was reachable from a layer below it")
  endif()
  if(NOT output MATCHES "${not_found}")
    message(FATAL_ERROR "${TARGET} failed, but not because ${HEADER} was not found:\n${output}")
  endif()
else()
  message(FATAL_ERROR "EXPECTED must be can or cannot, not '${EXPECTED}'")
endif()
message(STATUS "${TARGET}: ${EXPECTED} include ${HEADER}, as it should")
