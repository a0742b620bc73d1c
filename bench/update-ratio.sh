#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# update-ratio.sh [-b BUILD] [-n LINES] [-p PAIRS] DIR...
# Times whole updates of a generated password file of LINES lines (a
# million by default) in a new directory under each DIR, in PAIRS rounds
# (5 by default), each running every program once, in turn, on its own
# copy of the file, and divides every time by the same round's block copy:
#   block copy            the floor: the file read and written in 1 MiB
#                         blocks (durable-copy -b), synced, renamed over
#                         the old one, the directory synced;
#   copy_file_range copy  the same, the kernel copying the file whole
#                         (durable-copy -c), as update-entry copies the
#                         lines after the one it changes;
#   4 KiB stdio copy      the same, line by line with getline and fputs
#                         through 4 KiB stream buffers (durable-copy -s);
#   putpwent copy         the same with each entry written by putpwent
#                         through 256 KiB buffers (durable-copy -p): the
#                         least that one thread writing the file through
#                         putpwent costs;
#   pwcopy F F            the file copied onto itself through putpwent, as
#                         a user runs it (one thread for each processor it
#                         may run on);
#   pwcopy --threads=N    the same on 2 and on 4 threads;
#   update-entry          one entry in the middle changed, pwent_update_entry;
#   useradd -P            one user added by the account tool;
#   systemd-sysusers      one user added by sysusers --root, from a
#                         one-line configuration.
# A program that is not there, or a --threads that pwcopy --help does not
# list, makes its row say skipped, and why.  Neither tool needs root: the
# tree it is given is the caller's own.
# The two tools' trees hold passwd and a two-line group file, no shadow.
# Each run's dirty pages are synced before the next starts, so that no run
# pays for another's writeback.  Prints how many processors this process
# may run on and the load average, as the bars are for processors that
# are free; then for each program the median time, the ratio of its time
# to the block copy's of the same round (median, min-max) and its peak
# resident memory, then the peaks on a file of one 1 MiB line, with PASS
# or FAIL beside each of the bars:
#   pwcopy F F at most 1.25 times the block copy on ext4, 1.4 on tmpfs;
#   pwcopy --threads=2 at most 1.6 times the block copy on ext4, 2.4 on
#   tmpfs;
#   pwcopy --threads=4 at most 0.6 times the putpwent copy;
#   update-entry at most 0.7 times the block copy;
#   pwcopy and update-entry at most 8 MB (10^6 bytes) at peak, on either
#   file.
# For reading, like wallclock-ratio.sh: times vary with the machine's load,
# so it exits 0 whatever it measured; only a missing program or a bad
# argument fails it.  Programs come from BUILD (build/bench by default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build/bench lines=1000000 pairs=5
usage() {
  echo "usage: update-ratio.sh [-b BUILD] [-n LINES] [-p PAIRS] DIR..." >&2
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
make_passwd=$build/bench/make-passwd measure=$build/bench/measure copy=$build/bench/durable-copy
for program in "$make_passwd" "$measure" "$copy"; do
  [ -x "$program" ] || { echo "update-ratio.sh: $program is not built" >&2; exit 1; }
done

pwcopy=$build/examples/pwcopy
declare -A command_of=([pwcopy]="$pwcopy" [pwcopy2]="$pwcopy" [pwcopy4]="$pwcopy"
                       [entry]="$build/bench/update-entry" [useradd]=useradd
                       [sysusers]=systemd-sysusers)
declare -A label=([block]="block copy" [range]="copy_file_range copy" [stdio]="4 KiB stdio copy"
                  [putpwent]="putpwent copy" [pwcopy]="pwcopy F F" [pwcopy2]="pwcopy --threads=2"
                  [pwcopy4]="pwcopy --threads=4" [entry]=update-entry [useradd]="useradd -P"
                  [sysusers]=systemd-sysusers)
# The table's rows, in order; the programs run, those of them found.
rows=(block range stdio putpwent pwcopy pwcopy2 pwcopy4 entry useradd sysusers)
tools=(block range stdio putpwent)
declare -A skipped=()
for tool in "${rows[@]:4}"; do
  if ! command -v "${command_of[$tool]}" >/dev/null; then
    skipped[$tool]="${command_of[$tool]} is not there"
  elif [[ $tool = pwcopy[24] ]] && ! "$pwcopy" --help 2>/dev/null | grep -q -e '--threads='; then
    skipped[$tool]="pwcopy --help lists no --threads"
  else
    tools+=("$tool")
  fi
done
echo "processors this process may run on: $(nproc) (sched_getaffinity) of $(nproc --all);" \
     "the bars are for processors that are free"

works=() suffix=
trap 'rm -rf "${works[@]}"' EXIT

# run TOOL ROUND COMMAND...: one timed run, as "TOOL ROUND SECONDS KIB"
# in the results (TOOL-long for the long line's), or a line saying it failed.
run() {
  local tool=$1 round=$2 seconds kib
  shift 2
  if "$measure" "$work/figures" "$@" >"$work/log" 2>&1; then
    read -r seconds kib <"$work/figures"
    echo "$tool$suffix $round $seconds $kib" >>"$work/results"
  else
    echo "${label[$tool]}, round $round: failed: $(head -c 300 "$work/log")"
  fi
  sync -f "$work"
}

# round TOOL ROUND: TOOL's run of that round, in its own tree.
round() {
  local tool=$1 i=$2 t=$work/$1
  case $tool in
    block) run block "$i" "$copy" -b "$t/passwd" "$t/passwd" ;;
    range) run range "$i" "$copy" -c "$t/passwd" "$t/passwd" ;;
    stdio) run stdio "$i" "$copy" -s "$t/passwd" "$t/passwd" ;;
    putpwent) run putpwent "$i" "$copy" -p "$t/passwd" "$t/passwd" ;;
    pwcopy) run pwcopy "$i" "$pwcopy" "$t/passwd" "$t/passwd" ;;
    pwcopy2) run pwcopy2 "$i" "$pwcopy" --threads=2 "$t/passwd" "$t/passwd" ;;
    pwcopy4) run pwcopy4 "$i" "$pwcopy" --threads=4 "$t/passwd" "$t/passwd" ;;
    entry) run entry "$i" "${command_of[entry]}" "$t/passwd" "$middle" 4000000 "Changed $i,,," ;;
    useradd) run useradd "$i" useradd -P "$t" -M -N -l -g 100 -u $((4000000 + i)) "bench$i" ;;
    sysusers)
      run sysusers "$i" systemd-sysusers --root "$t" \
          --inline "u bench$i $((4000000 + i)) \"Bench user\" /nonexistent"
      ;;
  esac
}

# report FS: the table, from the results.
report() {
  local tool labels='' reasons=''
  for tool in "${!label[@]}"; do labels+="$tool=${label[$tool]};"; done
  for tool in "${!skipped[@]}"; do reasons+="$tool=${skipped[$tool]};"; done
  awk -v fs="$1" -v order="${rows[*]}" -v labels="$labels" -v reasons="$reasons" '
    function median(list, n,   i, j, t) {
      for (i = 2; i <= n; ++i)
        for (j = i; j > 1 && list[j - 1] > list[j]; --j) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
      return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
    }
    function verdict(value, bar) { return value <= bar ? "PASS" : "FAIL" }
    # The rounds ratio of TOOL to BASE: their count, and in ratio, low and
    # high the median and the range.
    function ratios(tool, base,   i, n, r) {
      n = 0
      for (i in rounds)
        if (((tool, i) in seconds) && ((base, i) in seconds) && seconds[base, i] > 0) {
          r[++n] = seconds[tool, i] / seconds[base, i]
          if (n == 1 || r[n] < low) low = r[n]
          if (n == 1 || r[n] > high) high = r[n]
        }
      if (n > 0) ratio = median(r, n)
      return n
    }
    $1 !~ /-long$/ { seconds[$1, $2] = $3; rounds[$2] = 1; if ($4 > peak[$1]) peak[$1] = $4 }
    $1 ~ /-long$/ { long[substr($1, 1, length($1) - 5)] = $4 }
    END {
      n = split(labels, pairs, ";")
      for (k = 1; k <= n; ++k)
        if ((at = index(pairs[k], "=")) > 0) names[substr(pairs[k], 1, at - 1)] = substr(pairs[k], at + 1)
      n = split(reasons, pairs, ";")
      for (k = 1; k <= n; ++k)
        if ((at = index(pairs[k], "=")) > 0) why[substr(pairs[k], 1, at - 1)] = substr(pairs[k], at + 1)
      if (fs == "ext4") { time_bar["pwcopy"] = "1.25"; time_bar["pwcopy2"] = "1.6" }
      if (fs == "tmpfs") { time_bar["pwcopy"] = "1.4"; time_bar["pwcopy2"] = "2.4" }
      time_bar["entry"] = "0.7"
      putpwent_bar["pwcopy4"] = "0.6"
      memory_bar["pwcopy"] = memory_bar["pwcopy2"] = memory_bar["pwcopy4"] = memory_bar["entry"] = "8"
      printf "%-20s %9s %30s %9s\n", "", "median s", "to the block copy (min-max)", "peak MB"
      n = split(order, tools, " ")
      for (k = 1; k <= n; ++k) {
        tool = tools[k]; times = 0; delete t
        if (tool in why) { printf "%-20s skipped: %s\n", names[tool], why[tool]; continue }
        for (i in rounds)
          if ((tool, i) in seconds) t[++times] = seconds[tool, i]
        if (times == 0) { printf "%-20s no run succeeded\n", names[tool]; continue }
        mb = peak[tool] * 1024 / 1e6
        line = sprintf("%-20s %9.3f", names[tool], median(t, times))
        if ((counted = ratios(tool, "block")) > 0)
          line = line sprintf(" %30s", sprintf("%.3f (%.3f-%.3f)", ratio, low, high))
        else
          line = line sprintf(" %30s", "")
        line = line sprintf(" %9.1f", mb)
        if (tool in time_bar && counted > 0)
          line = line sprintf("  time bar %s %s", time_bar[tool], verdict(ratio, time_bar[tool] + 0))
        if (tool in putpwent_bar && ratios(tool, "putpwent") > 0)
          line = line sprintf("  to the putpwent copy %.3f (%.3f-%.3f), bar %s %s", ratio, low, high,
                              putpwent_bar[tool], verdict(ratio, putpwent_bar[tool] + 0))
        if (tool in memory_bar)
          line = line sprintf("  memory bar %s MB %s", memory_bar[tool], verdict(mb, memory_bar[tool] + 0))
        print line
      }
      line = ""
      for (k = 1; k <= n; ++k) {
        tool = tools[k]
        if (!(tool in long)) continue
        mb = long[tool] * 1024 / 1e6
        line = line sprintf("%s%s %.1f MB", line == "" ? "" : "; ", names[tool], mb)
        if (tool in memory_bar)
          line = line sprintf(" (bar %s MB %s)", memory_bar[tool], verdict(mb, memory_bar[tool] + 0))
      }
      if (line != "") print "one 1 MiB line, peak: " line
    }' "$work/results"
}

for dir in "$@"; do
  # Absolute, as useradd -P wants its prefix.
  work=$(realpath "$(mktemp -d "$dir/update-ratio.XXXXXX")")
  works+=("$work")
  fs=$(findmnt -n -f -o FSTYPE -T "$work" 2>/dev/null || stat -f -c %T "$work")
  : >"$work/results"
  "$make_passwd" "$lines" >"$work/passwd"
  # The entry changed: the first account at or past the middle line.
  middle=$(awk -F: -v m=$((lines / 2)) 'NR >= m && NF == 7 && $1 !~ /^[#+-]/ { print $1; exit }' \
               "$work/passwd")
  for tool in "${tools[@]}"; do
    case $tool in
      useradd | sysusers)
        mkdir -p "$work/$tool/etc"
        cp "$work/passwd" "$work/$tool/etc/passwd"
        printf 'root:x:0:\nusers:x:100:\n' >"$work/$tool/etc/group"
        : >"$work/$tool/etc/login.defs"
        ;;
      *)
        mkdir "$work/$tool"
        cp "$work/passwd" "$work/$tool/passwd"
        ;;
    esac
  done
  sync -f "$work"
  echo "== $work: $fs, $lines lines, $(wc -c <"$work/passwd") bytes, $pairs rounds;" \
       "update-entry changes $middle; load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
  for ((i = 1; i <= pairs; ++i)); do
    for tool in "${tools[@]}"; do
      round "$tool" "$i"
    done
  done
  # The library's callers and the floor on a file of one 1 MiB line.
  for tool in block pwcopy pwcopy2 pwcopy4 entry; do
    [[ " ${tools[*]} " = *" $tool "* ]] || continue
    "$make_passwd" --line 1048576 >"$work/$tool/passwd"
    [ "$tool" = entry ] && middle=longline
    suffix=-long round "$tool" 0
  done
  report "$fs"
  echo "load average after: $(cut -d ' ' -f 1-3 /proc/loadavg)"
  rm -rf "$work"
done
