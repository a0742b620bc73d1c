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
#                [COMMAND arg...] [GTEST] [PREFIX prefix] [FILTER pattern] [HOST]
#                [PROPERTIES prop value...])
#   With SOURCES, builds the program NAME.  Then the test NAME, which runs
#   COMMAND, or the program alone; or, with GTEST, a test for each of the
#   program's GoogleTest cases that FILTER (a --gtest_filter) lets in, named
#   PREFIX and the case.  PROPERTIES go to each test: SKIP_RETURN_CODE 77
#   where the test may say it cannot run.  HOST marks a test of this machine
#   and its tools rather than of the build (label host): a build that is
#   only being checked again leaves it out with PWENT_HOST_TESTS=OFF, and
#   it is skipped, saying where it runs.
#
# pwent_add_test(NAME SKIPPED reason)
#   A test that cannot run in this build: it prints why and counts as
#   skipped, rather than vanish.
# Its default may come from the environment, for a harness that runs a
# README's commands as written.
set(pwent_host_tests ON)
if(DEFINED ENV{PWENT_HOST_TESTS})
  set(pwent_host_tests $ENV{PWENT_HOST_TESTS})
endif()
option(PWENT_HOST_TESTS "Run the tests of this machine and its tools (label host) too" ${pwent_host_tests})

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
  cmake_parse_arguments(PARSE_ARGV 1 arg "GTEST;HOST" "PREFIX;SKIPPED;FILTER" "COMMAND;PROPERTIES")
  if(arg_HOST AND NOT PWENT_HOST_TESTS)
    set(arg_SKIPPED "left out here (PWENT_HOST_TESTS is OFF): it tests this machine and its tools, not this build, and runs in CI's default preset")
    set(arg_UNPARSED_ARGUMENTS "")
  endif()
  if(arg_HOST)
    list(APPEND arg_PROPERTIES LABELS host)
  endif()
  if(DEFINED arg_SKIPPED)
    # The reason goes as an argument, so that no quote in it can break the command.
    add_test(NAME ${name}
      COMMAND sh -c "printf '%s: %s skipped\\n' \"$1\" \"$0\"; exit 77" ${name} ${arg_SKIPPED})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 ${arg_PROPERTIES})
    return()
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    pwent_add_program(${name} ${arg_UNPARSED_ARGUMENTS})
  endif()
  if(arg_GTEST)
    set(options "")
    if(arg_PREFIX)
      list(APPEND options TEST_PREFIX ${arg_PREFIX})
    endif()
    if(arg_FILTER)
      list(APPEND options TEST_FILTER ${arg_FILTER})
    endif()
    set(properties "")
    if(arg_PROPERTIES)
      set(properties PROPERTIES ${arg_PROPERTIES})
    endif()
    gtest_discover_tests(${name} ${options} ${properties})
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
