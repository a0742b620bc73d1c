# SPDX-License-Identifier: MIT
# cmake -DABIDIFF=abidiff -DBASELINE=libpwent.so.1.abi -DLIBRARY=libpwent.so
#       -DWORK=dir -P CheckAbi.cmake
# Fails unless the library's ABI is the baseline's, and unless the check
# would see a change to putpwent's signature: where putpwent is chosen at
# load, the record of its symbol is the resolver's, which returns a
# pointer to the routine's type.  A copy of the baseline in which that
# record takes an extra int must differ, and abidiff must name the
# routine's type in saying so.
execute_process(COMMAND ${ABIDIFF} ${BASELINE} ${LIBRARY} RESULT_VARIABLE status OUTPUT_VARIABLE report)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} differs from ${BASELINE}:\n${report}")
endif()

file(READ ${BASELINE} abi)
string(REGEX MATCH "<type-decl name='int' size-in-bits='32' id='([^']+)'/>" int "${abi}")
set(int ${CMAKE_MATCH_1})
set(record "(<function-decl [^>]* elf-symbol-id='putpwent@@PWENT_1'>\n)")
if(NOT int OR NOT abi MATCHES "${record}")
  message(FATAL_ERROR "${BASELINE} has no record of putpwent@@PWENT_1")
endif()
string(REGEX REPLACE "${record}" "\\1      <parameter type-id='${int}'/>\n" changed "${abi}")
file(WRITE ${WORK}/changed.abi "${changed}")
execute_process(COMMAND ${ABIDIFF} ${WORK}/changed.abi ${LIBRARY} RESULT_VARIABLE status OUTPUT_VARIABLE report)
if(status EQUAL 0 OR NOT report MATCHES "int \\(const passwd\\*, FILE\\*\\)")
  message(FATAL_ERROR "abidiff does not see putpwent's signature change:\n${report}")
endif()
message(STATUS "${LIBRARY} matches ${BASELINE}, and a change to putpwent's signature would show")
