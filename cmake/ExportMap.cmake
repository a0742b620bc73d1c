# SPDX-License-Identifier: MIT
# include(ExportMap.cmake); pwent_export_map(MAP NODES SYMBOLS)
# cmake -P ExportMap.cmake
# Reads the version script, src/pwent.map.in, the one list of the names
# libpwent.so exports and their versions: NODES becomes its version nodes,
# oldest first, and SYMBOLS its names, each as NAME@@NODE.  For each node,
# pwent_release_<NODE> is the release that brought it, from the comment
# after its opening brace.
function(pwent_export_map map nodes_var symbols_var)
  file(READ ${map} text)
  string(REGEX REPLACE "/\\*[^*]*\\*+([^/*][^*]*\\*+)*/" "" bare "${text}")
  # A semicolon would split CMake's lists.
  string(REPLACE ";" " " bare "${bare}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_.]* *{[^}]*}" blocks "${bare}")
  string(REGEX MATCHALL "\n[A-Za-z_][A-Za-z0-9_.]* *{ */\\* *[0-9.]+ *\\*/" releases "\n${text}")
  set(nodes "")
  set(symbols "")
  foreach(block IN LISTS blocks)
    string(REGEX MATCH "^([A-Za-z_][A-Za-z0-9_.]*) *{(.*)}$" parts "${block}")
    set(node ${CMAKE_MATCH_1})
    set(body "${CMAKE_MATCH_2}")
    list(APPEND nodes ${node})
    string(REGEX REPLACE "local:[^}]*" "" body "${body}")
    string(REGEX REPLACE "global:" "" body "${body}")
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${body}")
    foreach(name IN LISTS names)
      list(APPEND symbols "${name}@@${node}")
    endforeach()
  endforeach()
  foreach(release IN LISTS releases)
    string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_.]*) *{ */\\* *([0-9.]+)" parts "${release}")
    set(pwent_release_${CMAKE_MATCH_1} ${CMAKE_MATCH_2} PARENT_SCOPE)
  endforeach()
  if(NOT symbols)
    message(FATAL_ERROR "${map} names no exports")
  endif()
  set(${nodes_var} ${nodes} PARENT_SCOPE)
  set(${symbols_var} ${symbols} PARENT_SCOPE)
endfunction()

# cmake -P ExportMap.cmake prints the nodes, one a line, for a script.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  pwent_export_map(${CMAKE_CURRENT_LIST_DIR}/../src/pwent.map.in nodes exports)
  foreach(node IN LISTS nodes)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${node})
  endforeach()
endif()
