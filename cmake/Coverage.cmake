# SPDX-License-Identifier: MIT
# After the suite has run (the coverage workflow's second test step), prints
# the lines it ran in src/ and examples/.  The figure is for reading: no
# threshold.  A test process killed at a random moment, as the kill -9
# tests do, may be killed while it merges its counts into the files, which
# then disagree: gcov prints a negative branch count, and gcovr passes
# over that line rather than failing the report.
find_program(GCOVR gcovr REQUIRED)
pwent_add_test(coverage_report
  COMMAND ${GCOVR} --root ${PROJECT_SOURCE_DIR} --object-directory ${PROJECT_BINARY_DIR}
          --filter ${PROJECT_SOURCE_DIR}/src/ --filter ${PROJECT_SOURCE_DIR}/examples/
          --gcov-ignore-parse-errors --print-summary)
set_tests_properties(coverage_report PROPERTIES LABELS coverage_report)
