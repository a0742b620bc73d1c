# SPDX-License-Identifier: MIT
# What starts this build's programs for its tests.  A build for another
# architecture names its emulator in its toolchain file.  Any other build
# for a named system (32-bit x86 on an x86_64 host, say) builds a program
# and asks tests/launcher.sh: a kernel may be built without 32-bit support,
# and the tests then run under qemu-i386, as the foreign builds run under
# theirs.  Configured with -DPWENT_NATIVE_RUNS=OFF, they run under the
# emulator whatever the kernel does.
# Sets, for the tests:
#   CMAKE_CROSSCOMPILING_EMULATOR  what starts this build's programs, if anything
#   PWENT_EMULATED_BECAUSE         why a build of this host's kind is emulated, or empty
#   PWENT_TESTS_CANNOT_RUN         why no test can run here, or empty
# and keeps PWENT_EMULATED_BECAUSE in the cache too, for CI to read: a
# build whose kernel made it emulated needs no second, forced one.
option(PWENT_NATIVE_RUNS "Run the tests' programs natively where the kernel can (OFF: under the emulator)" ON)
set(PWENT_EMULATED_BECAUSE "")
set(PWENT_TESTS_CANNOT_RUN "")
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(probe_dir ${PROJECT_BINARY_DIR}/CMakeFiles/native-runs)
  file(WRITE ${probe_dir}/probe.c "int main(void) { return 0; }\n")
  try_compile(built ${probe_dir}/build SOURCES ${probe_dir}/probe.c
    COPY_FILE ${probe_dir}/probe OUTPUT_VARIABLE log)
  if(NOT built)
    message(FATAL_ERROR "Cannot build a program to run:\n${log}")
  endif()
  set(emulate "")
  if(NOT PWENT_NATIVE_RUNS)
    set(emulate --emulate)
  endif()
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/tests/launcher.sh ${emulate} ${probe_dir}/probe
    OUTPUT_VARIABLE launcher ERROR_VARIABLE reason RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    set(PWENT_TESTS_CANNOT_RUN "${reason}")
    message(WARNING "The tests cannot run: ${reason}")
  elseif(launcher)
    separate_arguments(CMAKE_CROSSCOMPILING_EMULATOR UNIX_COMMAND "${launcher}")
    set(PWENT_EMULATED_BECAUSE "${reason}")
    message(STATUS "The tests run under ${launcher}: ${reason}")
  else()
    message(STATUS "The tests run natively: this kernel runs ${CMAKE_SYSTEM_PROCESSOR} programs")
  endif()
endif()
set(PWENT_EMULATED_BECAUSE "${PWENT_EMULATED_BECAUSE}" CACHE INTERNAL "why this build's tests run under an emulator" FORCE)
