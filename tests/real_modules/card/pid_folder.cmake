# Run by ctest around the card tests: pcscd makes /run/pcscd for its pid
# file, and card tests that run side by side cannot tell which of them made
# it. "setup" notes whether the folder was there before any of them ran;
# "cleanup" removes it after all of them only if it was not and is empty.
#   cmake -DACTION=setup|cleanup -DSTATE=<file> -P pid_folder.cmake
set(folder /run/pcscd)
if(ACTION STREQUAL "setup")
  if(EXISTS ${folder})
    file(WRITE ${STATE} "present")
  else()
    file(WRITE ${STATE} "absent")
  endif()
elseif(ACTION STREQUAL "cleanup")
  if(EXISTS ${STATE})
    file(READ ${STATE} before)
    file(GLOB left ${folder}/*)
    if(before STREQUAL "absent" AND IS_DIRECTORY ${folder} AND NOT left)
      # rmdir: only an empty folder goes, should a pcscd have started since.
      execute_process(COMMAND rmdir ${folder} RESULT_VARIABLE ignored ERROR_QUIET)
    endif()
    file(REMOVE ${STATE})
  endif()
else()
  message(FATAL_ERROR "ACTION must be setup or cleanup")
endif()
