# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the instruction counts: a bar is for the best copy in the
# list, which the instructions probe names, so it is skipped, with exit
# status 77, where /proc/cpuinfo lacks a feature that copy needs, by the
# kernel's name for it in src/cpu.h's table of features.
# skip_unless_best_copy PROBE BAR: returns if BAR is empty or the
# processor runs the best copy.
skip_unless_best_copy() {
  local probe=$1 bar=$2 best features feature kernel
  local cpu_h
  cpu_h=$(dirname "${BASH_SOURCE[0]}")/../src/cpu.h
  [ -n "$bar" ] || return 0
  read -r best features < <("$probe" best)
  for feature in ${features//,/ }; do
    # As the kernel names it: the last column of its row in src/cpu.h.
    kernel=$(sed -n "s/^ *ROW($feature, [^,]*, \"\([^\"]*\)\").*/\1/p" "$cpu_h")
    if [ -z "$kernel" ]; then
      echo "$cpu_h has no row for $feature" >&2
      exit 1
    fi
    if ! grep -qw "$kernel" /proc/cpuinfo; then
      echo "skipped: the bar is for the $best copy, and this processor lacks $kernel"
      exit 77
    fi
  done
}
