# The project's own starting values for the per-build-type flags of GCC and
# clang, read by project() after CMake's defaults for the compiler and
# before they become cache entries (CMAKE_USER_MAKE_RULES_OVERRIDE): a value
# given on the command line or by a preset still wins.
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_ID MATCHES "GNU|Clang" AND NOT CMAKE_${lang}_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    # Release builds at -O2 rather than CMake's -O3.
    set(CMAKE_${lang}_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
    # The build type of the sanitizer trees (P11BRIDGE_SANITIZE): -O1, as
    # AddressSanitizer advises, and line tables only, which is all a report
    # needs to name file and line. The whole tree built so took 60 % of the
    # processor time of RelWithDebInfo's -O2 -g.
    set(CMAKE_${lang}_FLAGS_SANITIZE_INIT "-O1 -g1 -DNDEBUG")
  endif()
endforeach()
