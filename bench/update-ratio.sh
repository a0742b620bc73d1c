#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# update-ratio.sh [-b BUILD] [-n LINES] [-p PAIRS] DIR...
# Times whole updates of a generated password file of LINES lines (a
# million by default) in a new directory under each DIR, against the least
# a durable rewrite costs (durable-copy: getline, fputs, fsync, rename,
# fsync of the directory), in PAIRS rounds (5 by default), each running
# every program once, in turn, on its own copy of the file:
#   durable copy       the baseline;
#   putpwent copy      the same copy with each entry written by putpwent
#                      (durable-copy -p): the least that any program
#                      writing the file through putpwent costs;
#   block copy         the file copied whole by the kernel (durable-copy
#                      -b): the least that an update changing one line
#                      and copying the rest costs;
#   pwcopy F F         the file copied onto itself through putpwent;
#   update-entry       one entry in the middle changed, pwent_update_entry;
#   useradd -P         one user added by the account tool;
#   systemd-sysusers   one user added by sysusers --root, from a one-line
#                      configuration.
# Neither tool needs root: the tree it is given is the caller's own.
# The two tools' trees hold passwd and a two-line group file, no shadow.
# Each run's dirty pages are synced before the next starts, so that no run
# pays for another's writeback.  Prints for each the median time, the ratio
# of its time to the durable copy's of the same round (median, min-max)
# and its peak resident memory, and update-entry's ratio to the block
# copy of the same round too, then the peaks on a file of one 1 MiB
# line, with PASS or FAIL beside each of the bars:
#   pwcopy at most 1.10 times the copy on ext4, 2.3 on tmpfs;
#   update-entry at most 0.6 times the copy on ext4;
#   pwcopy and update-entry at most 8 MB (10^6 bytes) at peak, on either file.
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

declare -A command_of=([pwcopy]="$build/examples/pwcopy"
                       [entry]="$build/bench/update-entry" [useradd]=useradd
                       [sysusers]=systemd-sysusers)
declare -A label=([copy]="durable copy" [floor]="putpwent copy" [block]="block copy" [pwcopy]="pwcopy F F"
                  [entry]=update-entry [useradd]="useradd -P" [sysusers]=systemd-sysusers)
tools=(copy floor block)
for tool in pwcopy entry useradd sysusers; do
  if ! command -v "${command_of[$tool]}" >/dev/null; then
    echo "${label[$tool]}: skipped, ${command_of[$tool]} is not there"
  else
    tools+=("$tool")
  fi
done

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
    copy) run copy "$i" "$copy" "$t/passwd" "$t/passwd" ;;
    floor) run floor "$i" "$copy" -p "$t/passwd" "$t/passwd" ;;
    block) run block "$i" "$copy" -b "$t/passwd" "$t/passwd" ;;
    pwcopy) run pwcopy "$i" "${command_of[pwcopy]}" "$t/passwd" "$t/passwd" ;;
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
  local tool labels=
  for tool in "${!label[@]}"; do labels+="$tool=${label[$tool]};"; done
  awk -v fs="$1" -v order="${tools[*]}" -v labels="$labels" '
    function median(list, n,   i, j, t) {
      for (i = 2; i <= n; ++i)
        for (j = i; j > 1 && list[j - 1] > list[j]; --j) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
      return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
    }
    function verdict(value, bar) { return value <= bar ? "PASS" : "FAIL" }
    $1 !~ /-long$/ { seconds[$1, $2] = $3; rounds[$2] = 1; if ($4 > peak[$1]) peak[$1] = $4 }
    $1 ~ /-long$/ { long[substr($1, 1, length($1) - 5)] = $4 }
    END {
      n = split(labels, pairs, ";")
      for (k = 1; k <= n; ++k)
        if (split(pairs[k], pair, "=") == 2) names[pair[1]] = pair[2]
      if (fs == "ext4") { time_bar["pwcopy"] = "1.10"; time_bar["entry"] = "0.6" }
      if (fs == "tmpfs") time_bar["pwcopy"] = "2.3"
      memory_bar["pwcopy"] = memory_bar["entry"] = "8"
      printf "%-18s %9s %27s %9s\n", "", "median s", "to the copy: median (min-max)", "peak MB"
      n = split(order, tools, " ")
      for (k = 1; k <= n; ++k) {
        tool = tools[k]; times = ratios = 0; delete t; delete r
        for (i in rounds) {
          if (!((tool, i) in seconds)) continue
          t[++times] = seconds[tool, i]
          if ((("copy", i) in seconds) && seconds["copy", i] > 0) {
            r[++ratios] = seconds[tool, i] / seconds["copy", i]
            if (ratios == 1 || r[ratios] < low) low = r[ratios]
            if (ratios == 1 || r[ratios] > high) high = r[ratios]
          }
        }
        if (times == 0) { printf "%-18s no run succeeded\n", names[tool]; continue }
        mb = peak[tool] * 1024 / 1e6
        line = sprintf("%-18s %9.3f", names[tool], median(t, times))
        if (ratios > 0) {
          ratio = median(r, ratios)
          line = line sprintf(" %12.3f (%.3f-%.3f)", ratio, low, high)
        } else {
          line = line sprintf(" %27s", "")
        }
        line = line sprintf(" %9.1f", mb)
        if (tool in time_bar && ratios > 0)
          line = line sprintf("  time bar %s %s", time_bar[tool], verdict(ratio, time_bar[tool] + 0))
        if (tool in memory_bar)
          line = line sprintf("  memory bar %s MB %s", memory_bar[tool], verdict(mb, memory_bar[tool] + 0))
        print line
      }
      ratios = 0; delete r
      for (i in rounds)
        if ((("entry", i) in seconds) && (("block", i) in seconds) && seconds["block", i] > 0) {
          r[++ratios] = seconds["entry", i] / seconds["block", i]
          if (ratios == 1 || r[ratios] < low) low = r[ratios]
          if (ratios == 1 || r[ratios] > high) high = r[ratios]
        }
      if (ratios > 0)
        printf "update-entry to the block copy: %.3f (%.3f-%.3f)\n", median(r, ratios), low, high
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
  echo "== $work: $fs, $lines lines, $(wc -c <"$work/passwd") bytes, $pairs rounds; update-entry changes $middle"
  for ((i = 1; i <= pairs; ++i)); do
    for tool in "${tools[@]}"; do
      round "$tool" "$i"
    done
  done
  # The library's callers and the baseline on a file of one 1 MiB line.
  for tool in copy pwcopy entry; do
    [[ " ${tools[*]} " = *" $tool "* ]] || continue
    "$make_passwd" --line 1048576 >"$work/$tool/passwd"
    [ "$tool" = entry ] && middle=longline
    suffix=-long round "$tool" 0
  done
  report "$fs"
  rm -rf "$work"
done
