#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# wallclock-ratio.sh PUTPWENT_BENCH [REPETITIONS]
# Times putpwent and its bare fprintf on the typical mix and on one record
# of five 4 KiB texts, their repetitions interleaved at random in one run,
# and prints the ratio of their fastest repetitions.  For reading: times
# vary with the machine's load, so no bar is checked.
set -euo pipefail
bench=$1 repetitions=${2:-7}
"$bench" --benchmark_filter='^BM_(putpwent|floor)_(typical|long)$' \
         --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
         --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, -v n="$repetitions" '
    $1 ~ /_min"$/ { name = $1; gsub(/"|BM_|_min/, "", name); time[name] = $3; unit = $5 }
    END {
      split("typical long", mixes, " ")
      for (i = 1; i <= 2; ++i) {
        m = mixes[i]
        if (!(("putpwent_" m) in time) || !(("floor_" m) in time)) { print "no times for " m > "/dev/stderr"; exit 1 }
        printf "%s records: fastest of %d: putpwent %.1f %s, fprintf %.1f %s, put/floor %.3f\n",
               m, n, time["putpwent_" m], unit, time["floor_" m], unit, time["putpwent_" m] / time["floor_" m]
      }
    }'
