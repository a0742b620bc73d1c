#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# pwcopy-instructions.sh INSTRUCTIONS MAKE_PASSWD PWCOPY LINES [BAR]
# Counts under callgrind the instructions of `pwcopy F F` on a generated
# password file of LINES lines, the whole run from exec to exit, and
# divides by LINES; fails when that is above BAR, if one is given, or when
# the copy is not the file byte for byte.  As with callgrind-ratio.sh, the
# bar is for the best copy of putpwent, which INSTRUCTIONS names, and is
# skipped where the processor cannot run it.  The cost of a line past the
# start-up, measured against a 1,000-line file, is shown beside.
set -euo pipefail
probe=$1 make_passwd=$2 pwcopy=$3 lines=$4 bar=${5:-}
# shellcheck source=SCRIPTDIR/best-copy.sh
. "$(dirname "$0")/best-copy.sh"
skip_unless_best_copy "$probe" "$bar"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints the instructions that `pwcopy F F` takes on a file of $1 lines.
count() {
  "$make_passwd" "$1" >"$work/passwd"
  cp "$work/passwd" "$work/expected"
  valgrind --tool=callgrind --callgrind-out-file="$work/out" \
           "$pwcopy" "$work/passwd" "$work/passwd" 2>"$work/log" ||
    { cat "$work/log" >&2; exit 1; }
  cmp "$work/expected" "$work/passwd" >&2 || exit 1
  awk '/^summary:/ { print $2 }' "$work/out"
}
small=$(count 1000)
total=$(count "$lines")
per=$(awk -v t="$total" -v s="$small" -v n="$lines" \
          'BEGIN { printf "%.1f a line (%.1f a line past the first 1,000, which take %d)", t / n, (t - s) / (n - 1000), s }')
echo "pwcopy F F on $lines lines, $(wc -c <"$work/expected") bytes: $total instructions, $per${bar:+ (bar $bar)}"
[ -z "$bar" ] || awk -v t="$total" -v n="$lines" -v b="$bar" 'BEGIN { exit !(t / n <= b) }'
