# SPDX-License-Identifier: MIT
# cmake -DLIBRARY=libpwent.so [-DNM=nm] [-DREADELF=readelf] -P CheckExports.cmake
# Fails unless the library exports putpwent alone and needs only the C library;
# a cross build passes the target's nm and readelf.
if(NOT NM)
  set(NM nm)
endif()
if(NOT READELF)
  set(READELF readelf)
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^ \n]+\n" names "${symbols}")
string(REPLACE "\n" "" names "${names}")
if(NOT names STREQUAL "putpwent")
  message(FATAL_ERROR "${LIBRARY} exports [${names}], not putpwent alone")
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY}
  OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
# glibc's soname is libc.so.6, musl's libc.so.
if(NOT needed MATCHES "^Shared library: \\[(libc\\.so(\\.6)?)\\]$")
  message(FATAL_ERROR "${LIBRARY} needs [${needed}], not the C library alone")
endif()
message(STATUS "${LIBRARY}: exports putpwent alone, needs ${CMAKE_MATCH_1} alone")
