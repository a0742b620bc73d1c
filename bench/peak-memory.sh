#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# peak-memory.sh MAKE_PASSWD MEASURE BAR_MB PWCOPY [UPDATE_ENTRY [UPDATE_SET]]
# The peak resident memory (ru_maxrss) of `pwcopy F F` and, if given, of
# update-entry changing the middle line, on a generated password file of
# a million lines and on one of a single 1 MiB line, and of update-set
# adding an account to passwd, shadow, group and gshadow of a million
# lines each and to four files of that one line; fails when any is above
# BAR_MB (10^6 bytes), or when a run fails.  Memory must not grow with the
# files nor with their longest line.
set -euo pipefail
make_passwd=$1 measure=$2 bar=$3 pwcopy=$4 update_entry=${5:-} update_set=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# check WHAT COMMAND...: runs it and holds its peak to the bar.
check() {
  local what=$1 seconds kib
  shift
  "$measure" "$work/figures" "$@" || { echo "$what: failed"; failed=1; return; }
  read -r seconds kib <"$work/figures"
  awk -v k="$kib" -v b="$bar" -v w="$what" -v s="$seconds" 'BEGIN {
        mb = k * 1024 / 1e6
        printf "%s: peak %.2f MB (bar %s MB) %s, %.2f s\n", w, mb, b, mb <= b ? "PASS" : "FAIL", s
        exit !(mb <= b) }' || failed=1
}

"$make_passwd" 1000000 >"$work/passwd"
middle=$(sed -n 500000p "$work/passwd")
check "pwcopy F F, 1000000 lines" "$pwcopy" "$work/passwd" "$work/passwd"
[ -z "$update_entry" ] ||
  check "update-entry, 1000000 lines" "$update_entry" "$work/passwd" "${middle%%:*}" 4000000 "Changed,,,"
if [ -n "$update_set" ]; then
  mkdir "$work/set"
  mv "$work/passwd" "$work/set/passwd"
  for file in shadow group gshadow; do
    "$make_passwd" "--$file" 1000000 >"$work/set/$file"
  done
  check "update-set, 4 files of 1000000 lines" "$update_set" "$work/set" bench 4000000
  rm -r "$work/set"
fi
"$make_passwd" --line 1048576 >"$work/passwd"
check "pwcopy F F, one 1 MiB line" "$pwcopy" "$work/passwd" "$work/passwd"
[ -z "$update_entry" ] ||
  check "update-entry, one 1 MiB line" "$update_entry" "$work/passwd" longline 4000000 "Changed,,,"
if [ -n "$update_set" ]; then
  mkdir "$work/set"
  for file in passwd shadow group gshadow; do
    "$make_passwd" --line 1048576 >"$work/set/$file"
  done
  check "update-set, 4 files of one 1 MiB line" "$update_set" "$work/set" bench 4000000
fi
exit "$failed"
