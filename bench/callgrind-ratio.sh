#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# callgrind-ratio.sh INSTRUCTIONS MIX THREADS [BAR]
# MIX is typical or long, THREADS alone or threaded.
# Counts the instructions of putpwent against those of its bare fprintf on
# the same records, and fails when the ratio is above BAR, if one is given.
# putpwent is counted by the name <pwent.h> gives it and, where libpwent.so
# answers to it, by the C library's version of its name, which programs
# built against the C library alone call: BAR holds for both.
# A BAR is for the best copy in the list, so it is skipped, with exit
# status 77, where /proc/cpuinfo lacks a feature that copy needs.
set -euo pipefail
probe=$1 mix=$2 threads=$3 bar=${4:-}
# shellcheck source=SCRIPTDIR/best-copy.sh
. "$(dirname "$0")/best-copy.sh"
skip_unless_best_copy "$probe" "$bar"
rounds=200
[ "$mix" = long ] && rounds=20
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints the instructions per record that the probe's measure_$1 takes.
count() {
  local records
  records=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect="measure_$1" \
                     --callgrind-out-file="$work/$1.out" "$probe" "$1" "$mix" "$threads" "$rounds" \
                     2>"$work/$1.log") ||
    { cat "$work/$1.log" >&2; exit 1; }
  awk -v n="$records" '/^summary:/ { printf "%.1f", $2 / n }' "$work/$1.out"
}
put=$(count put)
floor=$(count floor)
ratio=$(awk -v p="$put" -v f="$floor" 'BEGIN { printf "%.4f", p / f }')
echo "$mix records, $threads: instructions per record: putpwent $put, fprintf $floor"
echo "put/floor $ratio${bar:+ (bar $bar)}"
[ -z "$bar" ] || awk -v r="$ratio" -v b="$bar" 'BEGIN { exit !(r <= b) }'

libc=$("$probe" libc)
[ -n "$libc" ] || exit 0
by_libc=$(count libc)
ratio=$(awk -v p="$by_libc" -v f="$floor" 'BEGIN { printf "%.4f", p / f }')
echo "putpwent@$libc $by_libc, $(awk -v l="$by_libc" -v p="$put" 'BEGIN { printf "%+.1f", l - p }') on pwent_putpwent"
echo "put@$libc/floor $ratio${bar:+ (bar $bar)}"
[ -z "$bar" ] || awk -v r="$ratio" -v b="$bar" 'BEGIN { exit !(r <= b) }'
