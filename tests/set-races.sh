#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# set-races.sh CLIENT [ROUNDS]
# Sets of updates (CLIENT, tests/set_client.c) beside the account tools, in
# a temporary tree:
#   adds     the client adds accounts to group, gshadow, passwd and shadow
#            as one set while useradd -P adds others to the same files
#            and groupadd -P groups to group and gshadow; every account
#            and group added is then in each of its files once, no other
#            line is lost, doubled or added, and every file parses;
#   fields   two clients each set one field of one account (gecos, shell)
#            from the line as the file holds it under the locks, while
#            usermod -P sets a third (home); no writer ever finds its own
#            last value gone, and each one's last value stands at the end;
#   kills    a client adding an account to the four files is killed at
#            random moments: each file is then whole, old or new (a set
#            killed among its renames may be half renamed), an update that
#            runs to its end finds the locks free and leaves nothing of any
#            dead one, and the last one leaves nothing beside the files.
# Run as root, for the account tools; never on this machine's own /etc.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "set races skipped: needs root, for the account tools with -P"
  exit 77
fi
if ! command -v useradd >/dev/null || ! command -v usermod >/dev/null ||
   ! command -v groupadd >/dev/null; then
  echo "set races skipped: useradd, usermod and groupadd (the passwd package) are not installed"
  exit 77
fi
client=$(realpath "$1") rounds=${2:-40}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
etc=$work/root/etc
files=(group gshadow passwd shadow)
failed=0

# Where strace is, the tools run under it with each rename held back, so
# that they hold their locks long enough for the client to meet them; and
# so does the client that is killed, so that kills fall among its renames.
tool=() slow=()
if command -v strace >/dev/null; then
  renames=rename,renameat,renameat2
  trace=(strace -f --seccomp-bpf -qq -o /dev/null -e "trace=$renames")
  tool=("${trace[@]}" -e "inject=$renames:delay_enter=5000")
  slow=("${trace[@]}" -e "inject=$renames:delay_enter=2000")
  # A sanitized client's leak check cannot run under ptrace.
  export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
else
  echo "strace is not installed: the races run with no rename held back"
fi

tree() {
  rm -rf "$work/root" "$work/out"
  mkdir -p "$etc" "$work/out"
  printf 'root:x:0:\nusers:x:100:\n' >"$etc/group"
  printf 'root:*::\nusers:*::\n' >"$etc/gshadow"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$etc/passwd"
  printf 'root:*:19000:0:99999:7:::\n' >"$etc/shadow"
  : >"$etc/login.defs"
}

# line FILE NAME ID: the line the client adds for NAME to FILE.
line() {
  case $1 in
    group) printf '%s:x:%s:\n' "$2" "$3" ;;
    gshadow) printf '%s:!::\n' "$2" ;;
    passwd) printf '%s:x:%s:%s::/home/%s:/bin/sh\n' "$2" "$3" "$3" "$2" ;;
    shadow) printf '%s:!:19000:0:99999:7:::\n' "$2" ;;
  esac
}

# Names in the directory other than the files, their backups and the locks
# that stay.
leftovers() {
  find "$etc" -mindepth 1 ! -name login.defs ! -name .pwd.lock \
    ! -name group ! -name group- ! -name gshadow ! -name gshadow- \
    ! -name passwd ! -name passwd- ! -name shadow ! -name shadow- -printf '%f '
}

# Lines of FILE that are not its kind's fields: seven in passwd, nine in
# shadow, four in group and gshadow, the IDs decimal; and a last line with
# no line feed.
unparsed() {
  local fields=4 ids=0
  case $1 in
    passwd) fields=7 ids=2 ;;
    shadow) fields=9 ;;
    group) ids=1 ;;
  esac
  awk -F: -v fields="$fields" -v ids="$ids" \
    'NF != fields || (ids >= 1 && $3 !~ /^[0-9]+$/) || (ids == 2 && $4 !~ /^[0-9]+$/)' "$etc/$1"
  if [ -s "$etc/$1" ] && [ -n "$(tail -c 1 "$etc/$1")" ]; then
    echo "(no line feed at the end)"
  fi
}

# useradd -P takes no .pwd.lock, and locks passwd, group, gshadow, shadow,
# trying again a second later where a lock is held while it holds the
# ones before: a set that took group first would starve it, and be
# starved.  The set beside it locks in its order; the killed ones lock
# group first.
useradd_order=(passwd group gshadow shadow)
kill_order=(group gshadow passwd shadow)

# adding WHO PREFIX PAUSE COMMAND: ROUNDS adds, PAUSE seconds apart, of
# PREFIX0.. by COMMAND NAME; the names added in $work/out/WHO, those
# refused in $work/out/WHO.refused.
adding() {
  local who=$1 prefix=$2 pause=$3 command=$4 i
  : >"$work/out/$who"
  : >"$work/out/$who.refused"
  for ((i = 0; i < rounds; ++i)); do
    if "$command" "$prefix$i" >>"$work/out/$who.err" 2>&1; then
      echo "$prefix$i" >>"$work/out/$who"
    else
      echo "$prefix$i" >>"$work/out/$who.refused"
    fi
    sleep "$pause"
  done
}
client_add() { "$client" add "$etc" "$1" $((70000 + ${1#s})) 5 "${useradd_order[@]}"; }
tool_useradd() { "${tool[@]}" useradd -P "$work/root" -M -U "$1"; }
tool_groupadd() { "${tool[@]}" groupadd -P "$work/root" "$1"; }

adds() {
  local adders=() pid bad=0 file who name added
  tree
  for file in "${files[@]}"; do
    cut -d: -f1 "$etc/$file" >"$work/out/$file.names"
    cp "$etc/$file" "$work/out/$file.lines"
  done
  # The client's loop lasts about as long as the tools'.
  adding client s 0.02 client_add &
  adders+=($!)
  adding useradd u 0 tool_useradd &
  adders+=($!)
  adding groupadd g 0 tool_groupadd &
  adders+=($!)
  for pid in "${adders[@]}"; do
    wait "$pid"
  done
  while read -r name; do
    for file in "${files[@]}"; do
      line "$file" "$name" $((70000 + ${name#s})) >>"$work/out/$file.lines"
    done
  done <"$work/out/client"
  for file in "${files[@]}"; do
    local unexpected missing wrong
    added=("$work/out/client" "$work/out/useradd")
    case $file in group | gshadow) added+=("$work/out/groupadd") ;; esac
    # Each name once: those the file began with, and every one added.
    unexpected=$(diff <(cut -d: -f1 "$etc/$file" | sort) \
                      <(sort "$work/out/$file.names" "${added[@]}") |
                 sed -n 's/^[<>] //p' | tr '\n' ' ') || true
    missing=$(grep -Fxv -f "$etc/$file" "$work/out/$file.lines" | tr '\n' ' ') || true
    wrong=$(unparsed "$file" | head -n 3 | tr '\n' ' ')
    if [ -n "$unexpected" ] || [ -n "$missing" ] || [ -n "$wrong" ]; then
      bad=1
      echo "  $file:${unexpected:+ names not there once, or not added: $unexpected;}" \
           "${missing:+ lines lost: $missing;}${wrong:+ lines that do not parse: $wrong}"
    fi
  done
  local left summary=""
  left=$(leftovers)
  [ -z "$left" ] || { bad=1; echo "  left behind: $left"; }
  for who in client useradd groupadd; do
    summary+=" $(wc -l <"$work/out/$who.refused") refusals of $who,"
  done
  echo "adds beside useradd -P and groupadd -P: $rounds each;${summary%,}"
  if [ "$bad" -ne 0 ] || ! [ -s "$work/out/client" ]; then
    failed=1
    sed 's/^/  /' "$work/out/client.err"
  fi
}

# The account's field COLUMN in passwd.
field_of() { awk -F: -v column="$1" '$1 == "acct" { print $column }' "$etc/passwd"; }
write_gecos() { "$client" field "$etc/passwd" acct gecos "$1" 10; }
write_shell() { "$client" field "$etc/passwd" acct shell "$1" 10; }
write_home() { "${tool[@]}" usermod -P "$work/root" -d "$1" acct; }
# writes KIND COLUMN PREFIX PAUSE: ROUNDS values PREFIX1.. written by
# write_KIND, PAUSE seconds apart, each round first checking that the last
# one written still stands.
writes() {
  local kind=$1 column=$2 prefix=$3 pause=$4 last=0 lost=0 refused=0 i now
  for ((i = 1; i <= rounds; ++i)); do
    now=$(field_of "$column")
    if [ "$now" != "$prefix$last" ]; then
      lost=$((lost + 1))
      echo "  round $i: $kind finds '$now' where its last value was '$prefix$last'"
    fi
    if "write_$kind" "$prefix$i" >>"$work/out/$kind.err" 2>&1; then
      last=$i
    else
      refused=$((refused + 1))
    fi
    sleep "$pause"
  done
  echo "$last $lost $refused" >"$work/out/$kind"
}

fields() {
  local writers=() pid kind column prefix last lost refused bad=0 now left
  tree
  printf 'acct:x:5000:100:a0:/home/m0:/bin/b0\n' >>"$etc/passwd"
  printf 'acct:!:19000:0:99999:7:::\n' >>"$etc/shadow"
  cp "$etc/passwd" "$work/out/passwd.before"
  # The clients' loops last about as long as usermod's.
  writes gecos 5 a 0.03 &
  writers+=($!)
  writes shell 7 /bin/b 0.03 &
  writers+=($!)
  writes home 6 /home/m 0 &
  writers+=($!)
  for pid in "${writers[@]}"; do
    wait "$pid"
  done
  local summary=""
  for kind in gecos:5:a shell:7:/bin/b home:6:/home/m; do
    IFS=: read -r kind column prefix <<<"$kind"
    read -r last lost refused <"$work/out/$kind"
    now=$(field_of "$column")
    summary+=" $kind: $refused refused, last $prefix$last;"
    if [ "$lost" -ne 0 ] || [ "$now" != "$prefix$last" ] || [ "$last" -eq 0 ]; then
      bad=1
      echo "  $kind: lost $lost times; at the end '$now' where its last was '$prefix$last'"
      sed 's/^/    /' "$work/out/$kind.err"
    fi
  done
  if ! grep -Fxq "$(head -n 1 "$work/out/passwd.before")" "$etc/passwd" ||
     [ "$(wc -l <"$etc/passwd")" -ne 2 ] || [ -n "$(unparsed passwd)" ]; then
    bad=1
    echo "  passwd is not root's line and the account's:"
    sed 's/^/    /' "$etc/passwd"
  fi
  left=$(leftovers)
  [ -z "$left" ] || { bad=1; echo "  left behind: $left"; }
  echo "fields beside usermod -P: $rounds rounds each;$summary"
  [ "$bad" -eq 0 ] || failed=1
}

# add NAME ID: the client adding NAME, under strace where it is; its own
# process ID in $work/out/pid once it runs, strace's (or its own) in $runner.
# It waits for no lock: one that a dead update left and that it did not
# take over fails it at once.
add() {
  rm -f "$work/out/pid"
  # shellcheck disable=SC2016 # expanded by the child's shell
  "${slow[@]}" sh -c 'echo "$$" >"$0"; exec "$@"' "$work/out/pid" \
    "$client" add "$etc" "$1" "$2" 0 "${kill_order[@]}" 2>"$work/out/kill.err" &
  runner=$!
  until [ -s "$work/out/pid" ] || ! kill -0 "$runner" 2>/dev/null; do
    sleep 0.001
  done
}

kills() {
  local i file status delay took span runner left bad=0
  local whole=0 none=0 half=0 torn=0 ended=0
  tree
  mkdir "$work/old"
  # Files long enough that a copy cut short is seen.
  for file in "${files[@]}"; do
    for ((i = 0; i < 4000; ++i)); do
      line "$file" "p$i" "$i"
    done >"$etc/$file"
  done
  # The span of the delays: as long as the shorter of two adds in full.
  for i in 0 1; do
    took=$(($(date +%s%N) / 1000))
    add "first$i" $((79998 + i))
    status=0
    wait "$runner" || status=$?
    took=$(($(date +%s%N) / 1000 - took))
    if [ "$status" -ne 0 ]; then
      echo "kills: an add failed:"
      sed 's/^/  /' "$work/out/kill.err"
      failed=1
      return
    fi
    if [ "$i" -eq 0 ] || [ "$took" -lt "$span" ]; then
      span=$took
    fi
  done
  for file in "${files[@]}"; do
    cp "$etc/$file" "$work/old/$file"
  done
  for ((i = 0; i < rounds; ++i)); do
    add "k$i" $((80000 + i))
    delay=$(((RANDOM * 32768 + RANDOM) % span))
    sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
    if kill -0 "$runner" 2>/dev/null && [ -s "$work/out/pid" ]; then
      kill -KILL "$(cat "$work/out/pid")" 2>/dev/null || true
    fi
    status=0
    { wait "$runner"; } 2>/dev/null || status=$?
    local new=0 old=0
    for file in "${files[@]}"; do
      if cmp -s "$etc/$file" "$work/old/$file"; then
        old=$((old + 1))
      elif cmp -s "$etc/$file" <(cat "$work/old/$file"; line "$file" "k$i" $((80000 + i))); then
        new=$((new + 1))
        cp "$etc/$file" "$work/old/$file"
      else
        torn=$((torn + 1))
        bad=1
        echo "  round $i (killed after ${delay} us): $file is neither its old bytes nor its new"
        cp "$etc/$file" "$work/old/$file"
      fi
    done
    if [ "$new" -eq 4 ]; then
      whole=$((whole + 1))
    elif [ "$old" -eq 4 ]; then
      none=$((none + 1))
    else
      half=$((half + 1))
    fi
    if [ "$status" -ne 137 ]; then
      ended=$((ended + 1))
      left=$(leftovers)
      if [ "$status" -ne 0 ] || [ "$new" -ne 4 ] || [ -n "$left" ]; then
        bad=1
        echo "  round $i: ran to its end with status $status, $new files new${left:+, left behind: $left}"
        sed 's/^/    /' "$work/out/kill.err"
      fi
    fi
  done
  if ! "$client" add "$etc" last 90000 0 "${kill_order[@]}" 2>"$work/out/kill.err"; then
    bad=1
    echo "  the update after the last kill failed:"
    sed 's/^/    /' "$work/out/kill.err"
  fi
  for file in "${files[@]}"; do
    cmp -s "$etc/$file" <(cat "$work/old/$file"; line "$file" last 90000) ||
      { bad=1; echo "  $file: the update after the last kill is not in it"; }
  done
  left=$(leftovers)
  [ -z "$left" ] || { bad=1; echo "  left behind after the last update: $left"; }
  echo "kills: $rounds sets, each killed within ${span} us: $whole committed, $none left as they were," \
       "$half half renamed, $ended ran to their end, $torn files torn"
  [ "$bad" -eq 0 ] || failed=1
}

adds
fields
kills
[ "$failed" -eq 0 ]
