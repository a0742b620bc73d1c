# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the instruction counts: a bar is for the best copy in the
# list, which the instructions probe names, with the features it needs as
# the kernel names them, so it is skipped, with exit status 77, where
# /proc/cpuinfo lacks a feature that copy needs.
# skip_unless_best_copy PROBE BAR: returns if BAR is empty or the
# processor runs the best copy.
skip_unless_best_copy() {
  local probe=$1 bar=$2 best features feature
  [ -n "$bar" ] || return 0
  read -r best features < <("$probe" best)
  for feature in ${features//,/ }; do
    if ! grep -qw "$feature" /proc/cpuinfo; then
      echo "skipped: the bar is for the $best copy, and this processor lacks $feature"
      exit 77
    fi
  done
}
