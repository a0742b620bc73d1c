# SPDX-License-Identifier: MIT
# cmake -DLIBRARY=libpwent.so [-DLIBC_VERSION=GLIBC_x] [-DNM=nm] [-DREADELF=readelf]
#       -P CheckExports.cmake
# Fails unless the library exports its calls alone: the routine as
# pwent_putpwent (the name <pwent.h> gives it) at PWENT_1.2, as putpwent by
# default at PWENT_1 and, where the C library versions its own putpwent
# (LIBC_VERSION), under that version too, as a plain function; the update
# calls and pwent_open_input at PWENT_1.3; and needs only the C library.  A
# cross build passes the target's nm and readelf.
if(NOT NM)
  set(NM nm)
endif()
if(NOT READELF)
  set(READELF readelf)
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
# The C library's version is never an ifunc: a library built against the C
# library alone reaches it, and may be relocated before this one, when the
# dynamic linker would complain that it calls a resolver too early.
string(REPLACE "." "\\." libc_name "putpwent@${LIBC_VERSION}")
if(LIBC_VERSION AND symbols MATCHES " i ${libc_name}\n")
  message(FATAL_ERROR "${LIBRARY}: putpwent@${LIBC_VERSION} is an ifunc")
endif()
# A function is T; i where it is chosen at load (an ifunc), and D on 64-bit
# POWER's ELFv1, where the symbol names its descriptor.
string(REGEX REPLACE " [iD] (putpwent|pwent_putpwent|pwent_update_[a-z]+|pwent_open_input)" " T \\1"
  symbols "${symbols}")
string(REGEX MATCHALL " [A-Za-z] [^ \n]+" names "${symbols}")
list(TRANSFORM names STRIP)
list(SORT names)
# Each version node is also an absolute symbol of its own name.
set(expected "A PWENT_1" "T putpwent@@PWENT_1" "A PWENT_1.2" "T pwent_putpwent@@PWENT_1.2" "A PWENT_1.3"
  "T pwent_open_input@@PWENT_1.3")
foreach(call begin old new commit abort entry)
  list(APPEND expected "T pwent_update_${call}@@PWENT_1.3")
endforeach()
if(LIBC_VERSION)
  list(APPEND expected "A ${LIBC_VERSION}" "T putpwent@${LIBC_VERSION}")
endif()
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "${LIBRARY} exports [${names}], not [${expected}]")
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY}
  OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
# glibc's soname is libc.so.6, musl's libc.so.
if(NOT needed MATCHES "^Shared library: \\[(libc\\.so(\\.6)?)\\]$")
  message(FATAL_ERROR "${LIBRARY} needs [${needed}], not the C library alone")
endif()
message(STATUS "${LIBRARY}: exports [${names}] alone, needs ${CMAKE_MATCH_1} alone")
