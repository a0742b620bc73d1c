#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# set-ratio.sh [-b BUILD] [-n LINES] [-p PAIRS] DIR...
# Times the addition of one account to the four account files, passwd,
# shadow, group and gshadow, generated with LINES lines each (100,000 by
# default), in a new directory under each DIR, in PAIRS rounds (5 by
# default), each running both programs in turn on fresh copies of the
# four files:
#   update-set   one set of updates: pwent_update_begin on group,
#                pwent_update_also on gshadow, passwd and shadow, the
#                account's line put in each, pwent_update_commit_all;
#   useradd -P   the account tool adding the same account, the same
#                lines (-U: its own group), with no home or mail spool
#                (-M, and no /etc/default/useradd in the tree) and no
#                lastlog or faillog entry (-l).
# Neither needs root: each tree is the caller's own.  Each run's dirty
# pages are synced before the next starts.  Prints for each the median
# time and peak resident memory, and the ratio of update-set's time to
# useradd's in the same round (median, min-max), with PASS or FAIL beside
# the bar: at most 0.2.  For reading, like update-ratio.sh: it exits 0
# whatever it measured; only a missing program or a bad argument fails it.
# Programs come from BUILD (build/bench by default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build/bench lines=100000 pairs=5
usage() {
  echo "usage: set-ratio.sh [-b BUILD] [-n LINES] [-p PAIRS] DIR..." >&2
  exit 2
}
while getopts b:n:p: option; do
  case $option in
    b) build=$OPTARG ;;
    n) lines=$OPTARG ;;
    p) pairs=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -eq 0 ] || ! [[ $lines =~ ^[0-9]+$ && $pairs =~ ^[1-9][0-9]*$ ]]; then
  usage
fi
make_passwd=$build/bench/make-passwd measure=$build/bench/measure set=$build/bench/update-set
for program in "$make_passwd" "$measure" "$set"; do
  [ -x "$program" ] || { echo "set-ratio.sh: $program is not built" >&2; exit 1; }
done
# A build for another machine, or one this kernel runs only under an
# emulator, has nothing to time here.
if ! "$make_passwd" 1 >/dev/null 2>&1; then
  echo "set-ratio.sh: skipped, $build's programs do not run on this machine"
  exit 0
fi
tools=(set)
if command -v useradd >/dev/null; then
  tools+=(useradd)
else
  echo "useradd -P: skipped, useradd is not there"
fi

works=()
trap 'rm -rf "${works[@]}"' EXIT
files=(passwd shadow group gshadow)

# run TOOL ROUND COMMAND...: one timed run, as "TOOL ROUND SECONDS KIB"
# in the results, or a line saying it failed.
run() {
  local tool=$1 round=$2 seconds kib
  shift 2
  if "$measure" "$work/figures" "$@" >"$work/log" 2>&1; then
    read -r seconds kib <"$work/figures"
    echo "$tool $round $seconds $kib" >>"$work/results"
  else
    echo "$tool, round $round: failed: $(head -c 300 "$work/log")"
  fi
}

# round TOOL ROUND: TOOL's run of that round, on fresh copies of the files.
round() {
  local tool=$1 i=$2 t=$work/$1 file
  rm -rf "$t"
  mkdir -p "$t/etc"
  for file in "${files[@]}"; do
    cp -p "$work/$file" "$t/etc/$file"
  done
  # UID_MAX and GID_MAX let useradd give the account the group ID that is
  # its user ID, as update-set does, and keep it from warning.
  printf 'UID_MAX 4294967294\nGID_MAX 4294967294\n' >"$t/etc/login.defs"
  sync -f "$work"
  case $tool in
    set) run set "$i" "$set" "$t/etc" "bench$i" $((4000000 + i)) ;;
    useradd) run useradd "$i" useradd -P "$t" -M -l -U -u $((4000000 + i)) -s /bin/sh "bench$i" ;;
  esac
  sync -f "$work"
}

report() {
  awk -v bar=0.2 -v order="${tools[*]}" '
    function median(list, n,   i, j, t) {
      for (i = 2; i <= n; ++i)
        for (j = i; j > 1 && list[j - 1] > list[j]; --j) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
      return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
    }
    { seconds[$1, $2] = $3; rounds[$2] = 1; if ($4 > peak[$1]) peak[$1] = $4 }
    END {
      name["set"] = "update-set"; name["useradd"] = "useradd -P"
      printf "%-12s %9s %9s\n", "", "median s", "peak MB"
      count = split(order, tools, " ")
      for (k = 1; k <= count; ++k) {
        tool = tools[k]; n = 0; delete t
        for (i in rounds)
          if ((tool, i) in seconds) t[++n] = seconds[tool, i]
        if (n > 0)
          printf "%-12s %9.4f %9.1f\n", name[tool], median(t, n), peak[tool] * 1024 / 1e6
        else
          printf "%-12s no run succeeded\n", name[tool]
      }
      n = 0
      for (i in rounds)
        if (("set", i) in seconds && ("useradd", i) in seconds && seconds["useradd", i] > 0) {
          r[++n] = seconds["set", i] / seconds["useradd", i]
          if (n == 1 || r[n] < low) low = r[n]
          if (n == 1 || r[n] > high) high = r[n]
        }
      if (n > 0) {
        ratio = median(r, n)
        printf "update-set / useradd -P: %.4f (%.4f-%.4f), bar %s %s\n", ratio, low, high, bar,
               ratio <= bar ? "PASS" : "FAIL"
      }
    }' "$work/results"
}

for dir in "$@"; do
  # Absolute, as useradd -P wants its prefix.
  work=$(realpath "$(mktemp -d "$dir/set-ratio.XXXXXX")")
  works+=("$work")
  fs=$(findmnt -n -f -o FSTYPE -T "$work" 2>/dev/null || stat -f -c %T "$work")
  : >"$work/results"
  "$make_passwd" "$lines" >"$work/passwd"
  for file in shadow group gshadow; do
    "$make_passwd" "--$file" "$lines" >"$work/$file"
  done
  chmod 640 "$work/shadow" "$work/gshadow"
  echo "== $work: $fs, $lines lines each ($(cat "$work/passwd" "$work/shadow" "$work/group" "$work/gshadow" | wc -c) bytes), $pairs rounds"
  for ((i = 1; i <= pairs; ++i)); do
    for tool in "${tools[@]}"; do
      round "$tool" "$i"
    done
  done
  report
  rm -rf "$work"
done
