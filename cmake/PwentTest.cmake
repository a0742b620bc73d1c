# SPDX-License-Identifier: MIT
# The one way a test is added, for tests/, bench/ and fuzz/, after
# {fmt}'s add_fmt_test.
#
# pwent_add_program(NAME SOURCES file... [LIBRARIES lib...] [OPTIONS flag...]
#                   [DEFINITIONS def...] [INCLUDES dir...] [C_STANDARD n])
#   A program a test runs, built with the tree's warnings (pwent_warnings)
#   and OPTIONS, linked with LIBRARIES.  A C standard is kept strict.
#
# pwent_add_test(NAME [SOURCES file... and pwent_add_program's arguments]
#                [COMMAND arg...] [GTEST] [PREFIX prefix] [PROPERTIES prop value...])
#   With SOURCES, builds the program NAME.  Then the test NAME, which runs
#   COMMAND, or the program alone; or, with GTEST, a test for each of the
#   program's GoogleTest cases, named PREFIX and the case.  PROPERTIES go to
#   each test: SKIP_RETURN_CODE 77 where the test may say it cannot run.
#
# pwent_add_test(NAME SKIPPED reason)
#   A test that cannot run in this build: it prints why and counts as
#   skipped, rather than vanish.
function(pwent_add_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "C_STANDARD" "SOURCES;LIBRARIES;OPTIONS;DEFINITIONS;INCLUDES")
  add_executable(${name} ${arg_SOURCES})
  target_compile_options(${name} PRIVATE ${pwent_warnings} ${arg_OPTIONS})
  if(arg_LIBRARIES)
    target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  endif()
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_INCLUDES)
    target_include_directories(${name} PRIVATE ${arg_INCLUDES})
  endif()
  if(arg_C_STANDARD)
    set_target_properties(${name} PROPERTIES C_STANDARD ${arg_C_STANDARD} C_EXTENSIONS OFF)
  endif()
endfunction()

function(pwent_add_test name)
  # pwent_add_program's arguments are left unparsed here, and passed on.
  cmake_parse_arguments(PARSE_ARGV 1 arg "GTEST" "PREFIX;SKIPPED" "COMMAND;PROPERTIES")
  if(DEFINED arg_SKIPPED)
    # The reason goes as an argument, so that no quote in it can break the command.
    add_test(NAME ${name}
      COMMAND sh -c "printf '%s: %s skipped\\n' \"$1\" \"$0\"; exit 77" ${name} ${arg_SKIPPED})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
    return()
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    pwent_add_program(${name} ${arg_UNPARSED_ARGUMENTS})
  endif()
  if(arg_GTEST)
    set(prefix "")
    if(arg_PREFIX)
      set(prefix TEST_PREFIX ${arg_PREFIX})
    endif()
    set(properties "")
    if(arg_PROPERTIES)
      set(properties PROPERTIES ${arg_PROPERTIES})
    endif()
    gtest_discover_tests(${name} ${prefix} ${properties})
    return()
  endif()
  if(NOT arg_COMMAND)
    set(arg_COMMAND ${name})
  endif()
  add_test(NAME ${name} COMMAND ${arg_COMMAND})
  if(arg_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${arg_PROPERTIES})
  endif()
endfunction()
