# SPDX-License-Identifier: MIT
# cmake -P WorkflowPresets.cmake
# Prints the names of CMakePresets.json's workflow presets, one a line, in
# the file's order: the builds CI runs.
file(READ ${CMAKE_CURRENT_LIST_DIR}/../CMakePresets.json presets)
string(JSON count LENGTH "${presets}" workflowPresets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${presets}" workflowPresets ${i} name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${name})
endforeach()
