# SPDX-License-Identifier: MIT
# cmake -DLIBRARY=libpwent.so [-DLIBC_VERSION=GLIBC_x] [-DNM=nm] [-DREADELF=readelf]
#       [-DSYMBOLS=debian/libpwent1.symbols] -P CheckExports.cmake
# Fails unless the library exports its calls alone, each at the version
# src/pwent.map.in gives it: the routine as pwent_putpwent (the name
# <pwent.h> gives it), as putpwent and, where the C library versions its
# own putpwent (LIBC_VERSION), under that version too, as a plain
# function; and needs only the C library.  A cross build passes the
# target's nm and readelf.  With SYMBOLS, the Debian symbols file must
# list the same names and versions, each at its node's release.
include(${CMAKE_CURRENT_LIST_DIR}/ExportMap.cmake)
pwent_export_map(${CMAKE_CURRENT_LIST_DIR}/../src/pwent.map.in nodes exports)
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
list(TRANSFORM exports REPLACE "@@.*" "" OUTPUT_VARIABLE calls)
list(JOIN calls "|" calls)
string(REGEX REPLACE " [iD] (${calls})" " T \\1" symbols "${symbols}")
string(REGEX MATCHALL " [A-Za-z] [^ \n]+" names "${symbols}")
list(TRANSFORM names STRIP)
list(SORT names)
# Each version node is also an absolute symbol of its own name.
set(expected ${nodes})
list(TRANSFORM expected PREPEND "A ")
foreach(export IN LISTS exports)
  list(APPEND expected "T ${export}")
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

if(SYMBOLS)
  # A node's own symbol and each name in it, at the release that brought
  # the node; the C library's version, on each architecture, at
  # putpwent's.
  file(STRINGS ${SYMBOLS} lines REGEX "^ ")
  set(listed "")
  set(libc_lines "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ \\(arch=([^)]+)\\)(.+)$")
      list(APPEND libc_lines "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}")
    else()
      string(STRIP "${line}" line)
      list(APPEND listed "${line}")
    endif()
  endforeach()
  set(wanted "")
  foreach(node IN LISTS nodes)
    list(APPEND wanted "${node}@${node} ${pwent_release_${node}}")
  endforeach()
  foreach(export IN LISTS exports)
    string(REGEX MATCH "^(.*)@@(.*)$" parts "${export}")
    list(APPEND wanted "${CMAKE_MATCH_1}@${CMAKE_MATCH_2} ${pwent_release_${CMAKE_MATCH_2}}")
    if(CMAKE_MATCH_1 STREQUAL "putpwent")
      set(libc_release ${pwent_release_${CMAKE_MATCH_2}})
    endif()
  endforeach()
  list(SORT listed)
  list(SORT wanted)
  if(NOT listed STREQUAL wanted)
    message(FATAL_ERROR "${SYMBOLS} lists [${listed}], not src/pwent.map.in's [${wanted}]")
  endif()
  # On each architecture, its node and putpwent in it, and nothing else.
  list(SORT libc_lines)
  set(libc_wanted "")
  foreach(line IN LISTS libc_lines)
    if(line MATCHES "^([^|]+)[|]([^@ ]+)@" AND NOT CMAKE_MATCH_2 STREQUAL "putpwent")
      list(APPEND libc_wanted "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}@${CMAKE_MATCH_2} ${libc_release}"
                              "${CMAKE_MATCH_1}|putpwent@${CMAKE_MATCH_2} ${libc_release}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES libc_wanted)
  list(SORT libc_wanted)
  if(NOT libc_lines STREQUAL libc_wanted)
    message(FATAL_ERROR "${SYMBOLS} lists the C library's versions as [${libc_lines}], "
                        "not [${libc_wanted}]")
  endif()
  message(STATUS "${SYMBOLS} lists src/pwent.map.in's names and versions")
endif()
