# SPDX-License-Identifier: MIT
# cmake -DABIDIFF=abidiff [-DABIDW=abidw -DDOC=CONTRIBUTING.md] -DBASELINE=libpwent.so.1.abi
#       -DLIBRARY=libpwent.so -DHEADERS=include -DWORK=dir -DLIBC_VERSION=GLIBC_x
#       -P CheckAbi.cmake
# Fails unless the abidw command that DOC (if given) gives for recording
# the baseline makes it again, byte for byte, from the library (a stale
# record would hide a change from abidiff); unless the baseline records
# src/pwent.map.in's exports and the C library's version of putpwent;
# unless the library's ABI is the baseline's, and unless the check
# would see a change to putpwent's signature: where putpwent is chosen at
# load, the record of its symbol is the resolver's, which returns a
# pointer to the routine's type.  A copy of the baseline in which that
# record takes an extra int must differ, and abidiff must name the
# routine's type in saying so.  struct pwent_update is opaque to callers:
# its layout, which the record holds, is the library's own, so only what
# the public headers define is compared.
if(DOC)
  file(STRINGS ${DOC} command REGEX "^abidw .* --out-file abi/libpwent\\.so\\.1\\.abi build/default/libpwent\\.so$")
  list(LENGTH command lines)
  if(NOT lines EQUAL 1)
    message(FATAL_ERROR "${DOC} has no single line 'abidw ... --out-file abi/libpwent.so.1.abi build/default/libpwent.so'")
  endif()
  string(REGEX REPLACE "^abidw (.*) --out-file .*" "\\1" flags "${command}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  execute_process(COMMAND ${ABIDW} ${flags} --out-file ${WORK}/recorded.abi ${LIBRARY} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "abidw ${flags} failed on ${LIBRARY}")
  endif()
  file(SHA256 ${WORK}/recorded.abi now)
  file(SHA256 ${BASELINE} then)
  if(NOT now STREQUAL then)
    execute_process(COMMAND diff -u ${BASELINE} ${WORK}/recorded.abi OUTPUT_VARIABLE report)
    message(FATAL_ERROR "${BASELINE} is not what ${DOC}'s abidw command records from ${LIBRARY}; "
                        "record it again as ${DOC} says if the change is meant:\n${report}")
  endif()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/ExportMap.cmake)
pwent_export_map(${CMAKE_CURRENT_LIST_DIR}/../src/pwent.map.in nodes exports)
file(READ ${BASELINE} abi)
string(REGEX MATCHALL "<elf-symbol name='[^']+' version='[^']+' is-default-version='[a-z]+'" recorded
  "${abi}")
list(TRANSFORM recorded REPLACE "^<elf-symbol name='([^']+)' version='([^']+)' is-default-version='yes'"
  "\\1@@\\2")
list(TRANSFORM recorded REPLACE "^<elf-symbol name='([^']+)' version='([^']+)' is-default-version='no'"
  "\\1@\\2")
list(APPEND exports "putpwent@${LIBC_VERSION}")
list(SORT recorded)
list(SORT exports)
if(NOT recorded STREQUAL exports)
  message(FATAL_ERROR "${BASELINE} records [${recorded}], not src/pwent.map.in's [${exports}]")
endif()

execute_process(COMMAND ${ABIDIFF} --hd2 ${HEADERS} ${BASELINE} ${LIBRARY}
  RESULT_VARIABLE status OUTPUT_VARIABLE report)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} differs from ${BASELINE}:\n${report}")
endif()

# Every exported function's type must be in the record, or a change to its
# signature would pass unseen; an alias shares the record of the symbol
# that names it.
string(REGEX MATCHALL "<elf-symbol name='[^']+' version='[^']+' is-default-version='yes'[^>]*>"
  symbols "${abi}")
set(aliases "")
foreach(symbol IN LISTS symbols)
  if(symbol MATCHES "alias='([^']+)'")
    string(REPLACE "," ";" named "${CMAKE_MATCH_1}")
    list(APPEND aliases ${named})
  endif()
endforeach()
foreach(symbol IN LISTS symbols)
  string(REGEX MATCH "name='([^']+)' version='([^']+)'" parts "${symbol}")
  set(id "${CMAKE_MATCH_1}@@${CMAKE_MATCH_2}")
  string(FIND "${abi}" "elf-symbol-id='${id}'" recorded)
  list(FIND aliases "${id}" alias)
  if(recorded EQUAL -1 AND alias EQUAL -1)
    message(FATAL_ERROR "${BASELINE} has no record of ${id}'s type: record it with abidw's "
                        "--exported-interfaces-only, as ${DOC} says")
  endif()
endforeach()

string(REGEX MATCH "<type-decl name='int' size-in-bits='32' id='([^']+)'/>" int "${abi}")
set(int ${CMAKE_MATCH_1})
list(FILTER exports INCLUDE REGEX "^putpwent@@")
# abidw files the record of symbols that alias one another under one of
# their names, which may change as exports are added: putpwent's is
# looked for under each name of its symbol.
set(names ${exports})
foreach(symbol IN LISTS symbols)
  if(symbol MATCHES "name='([^']+)' version='([^']+)'[^>]* alias='([^']+)'")
    string(REPLACE "," ";" named "${CMAKE_MATCH_1}@@${CMAKE_MATCH_2};${CMAKE_MATCH_3}")
    list(FIND named "${exports}" found)
    if(NOT found EQUAL -1)
      list(APPEND names ${named})
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(TRANSFORM names REPLACE "\\." "\\\\.")
list(JOIN names "|" names)
set(record "(<function-decl [^>]* elf-symbol-id='(${names})'>\n)")
if(NOT int OR NOT abi MATCHES "${record}")
  message(FATAL_ERROR "${BASELINE} has no record of ${exports} under any of its names")
endif()
string(REGEX REPLACE "${record}" "\\1      <parameter type-id='${int}'/>\n" changed "${abi}")
file(WRITE ${WORK}/changed.abi "${changed}")
execute_process(COMMAND ${ABIDIFF} --hd2 ${HEADERS} ${WORK}/changed.abi ${LIBRARY}
  RESULT_VARIABLE status OUTPUT_VARIABLE report)
if(status EQUAL 0 OR NOT report MATCHES "int \\(const passwd\\*, FILE\\*\\)")
  message(FATAL_ERROR "abidiff does not see putpwent's signature change:\n${report}")
endif()
message(STATUS "${LIBRARY} matches ${BASELINE}, and a change to putpwent's signature would show")
