# SPDX-License-Identifier: MIT
# Format, clang-tidy, cppcheck and shellcheck as tests, so one workflow runs
# them all and CI fails on any finding.  The C and C++ checks read this
# build's compile database.
find_program(CLANG_FORMAT NAMES clang-format-14 clang-format REQUIRED)
find_program(RUN_CLANG_TIDY NAMES run-clang-tidy-14 run-clang-tidy REQUIRED)
find_program(CLANG_TIDY NAMES clang-tidy-14 clang-tidy REQUIRED)
find_program(CPPCHECK cppcheck REQUIRED)
find_program(SHELLCHECK shellcheck REQUIRED)

set(lint_dirs src examples tests fuzz bench include)
list(TRANSFORM lint_dirs APPEND "/*.[ch]" OUTPUT_VARIABLE globs_c)
list(TRANSFORM lint_dirs APPEND "/*.cpp" OUTPUT_VARIABLE globs_cpp)
file(GLOB_RECURSE lint_sources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
  ${globs_c} ${globs_cpp})
list(TRANSFORM lint_sources PREPEND "${PROJECT_SOURCE_DIR}/")
set(compiled ${lint_sources})
list(FILTER compiled INCLUDE REGEX "\\.(c|cpp)$")

pwent_add_test(clang_format
  COMMAND ${CLANG_FORMAT} --dry-run --Werror ${lint_sources})
pwent_add_test(clang_tidy
  COMMAND ${RUN_CLANG_TIDY} -quiet -clang-tidy-binary ${CLANG_TIDY} -p ${PROJECT_BINARY_DIR}
          ${compiled})
# Headers are checked through the files that include them.
pwent_add_test(cppcheck
  COMMAND ${CPPCHECK} --project=${PROJECT_BINARY_DIR}/compile_commands.json
          --file-filter=${PROJECT_SOURCE_DIR}/* --enable=warning,style,performance,portability
          --library=googletest --library=posix --library=gnu
          --inline-suppr --error-exitcode=1 --quiet -j 4)
# Every shell script: those named .sh, and the extensionless ones CI runs.
file(GLOB_RECURSE shell_scripts CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.sh
  ${PROJECT_SOURCE_DIR}/tests/*.sh ${PROJECT_SOURCE_DIR}/examples/*.sh)
list(APPEND shell_scripts ${PROJECT_SOURCE_DIR}/.ci/run ${PROJECT_SOURCE_DIR}/.ci/packages
  ${PROJECT_SOURCE_DIR}/.ci/rpm ${PROJECT_SOURCE_DIR}/.ci/readme-walk
  ${PROJECT_SOURCE_DIR}/debian/tests/installed-consumers)
pwent_add_test(shellcheck COMMAND ${SHELLCHECK} ${shell_scripts})
set_tests_properties(clang_format clang_tidy cppcheck shellcheck PROPERTIES LABELS lint)
