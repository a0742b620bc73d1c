# SPDX-License-Identifier: MIT
# Sets PWENT_LIBC_VERSION to the symbol version that the C library gives its
# own putpwent, as a program linked against it names it (GLIBC_2.2.5 on
# x86_64, say), or to "" where the C library has no symbol versions (musl)
# or no putpwent.  The probe is linked, never run, so this works for a
# cross build too.
set(probe_dir ${CMAKE_BINARY_DIR}/libc-version)
file(WRITE ${probe_dir}/probe.c [[
#include <pwd.h>
#include <stdio.h>
int putpwent(const struct passwd *, FILE *);
int (*volatile routine)(const struct passwd *, FILE *) = putpwent;
int main(void) { return routine == 0; }
]])
try_compile(probe_linked ${probe_dir}/build SOURCES ${probe_dir}/probe.c
  COPY_FILE ${probe_dir}/probe)
set(PWENT_LIBC_VERSION "")
if(probe_linked)
  find_program(PWENT_READELF NAMES ${CMAKE_READELF} readelf REQUIRED)
  execute_process(COMMAND ${PWENT_READELF} -W --dyn-syms ${probe_dir}/probe
    OUTPUT_VARIABLE probe_symbols COMMAND_ERROR_IS_FATAL ANY)
  if(probe_symbols MATCHES " putpwent@([A-Za-z0-9_.]+)")
    set(PWENT_LIBC_VERSION ${CMAKE_MATCH_1})
  endif()
endif()
message(STATUS "The C library's putpwent: version '${PWENT_LIBC_VERSION}'")
