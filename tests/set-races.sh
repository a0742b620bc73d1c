#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# set-races.sh CLIENT [ROUNDS]
# Sets of updates (CLIENT, tests/set_client.c) beside the account tools, in
# a temporary tree:
#   adds     the client adds accounts to group, gshadow, passwd and shadow
#            as one set while useradd -P adds others to the same files;
#            every account either side added is then in each file once,
#            every file parses, and an add refused is in no file;
#   fields   two clients each set one field of one account (gecos, shell)
#            from the line as the file holds it under the locks, while
#            usermod -P sets a third (home); no writer ever finds its own
#            last value gone, and each one's last value stands at the end;
#   kills    a client adding an account to the four files is killed at
#            random moments: each file is then whole, old or new (a set
#            killed among its renames may be half renamed), an update that
#            runs to its end finds the locks free and leaves nothing of any
#            dead one, and the last one leaves nothing beside the files.
# Run as root, for useradd and usermod; never on this machine's own /etc.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "set races skipped: needs root, for useradd -P and usermod -P"
  exit 77
fi
if ! command -v useradd >/dev/null || ! command -v usermod >/dev/null; then
  echo "set races skipped: useradd and usermod (the passwd package) are not installed"
  exit 77
fi
client=$(realpath "$1") rounds=${2:-40}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
etc=$work/root/etc
files=(group gshadow passwd shadow)
failed=0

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

adds() {
  local i ours refused=0 theirs_refused=0 bad=0 file
  tree
  for file in "${files[@]}"; do
    cut -d: -f1 "$etc/$file" >"$work/out/$file.names"
    cp "$etc/$file" "$work/out/$file.lines"
  done
  (
    for ((i = 0; i < rounds; ++i)); do
      if "$client" add "$etc" "s$i" $((70000 + i)) 5 "${useradd_order[@]}" \
           2>>"$work/out/client.err"; then
        echo "s$i" >>"$work/out/ours"
      else
        echo "s$i" >>"$work/out/refused"
      fi
      # An add takes a quarter of useradd's time: both loops last as long.
      sleep 0.01
    done
  ) &
  ours=$!
  for ((i = 0; i < rounds; ++i)); do
    if useradd -P "$work/root" -M -U "u$i" >>"$work/out/useradd.err" 2>&1; then
      echo "u$i" >>"$work/out/theirs"
    else
      theirs_refused=$((theirs_refused + 1))
    fi
  done
  wait "$ours"
  touch "$work/out/ours" "$work/out/refused" "$work/out/theirs"
  refused=$(wc -l <"$work/out/refused")
  while read -r name; do
    for file in "${files[@]}"; do
      line "$file" "$name" $((70000 + ${name#s})) >>"$work/out/$file.lines"
    done
  done <"$work/out/ours"
  for file in "${files[@]}"; do
    local unexpected missing wrong
    # Each name once: those the file began with, and every account added.
    unexpected=$(diff <(cut -d: -f1 "$etc/$file" | sort) \
                      <(sort "$work/out/$file.names" "$work/out/ours" "$work/out/theirs") |
                 sed -n 's/^[<>] //p' | tr '\n' ' ') || true
    missing=$(grep -Fxv -f "$etc/$file" "$work/out/$file.lines" | tr '\n' ' ') || true
    wrong=$(unparsed "$file" | head -n 3 | tr '\n' ' ')
    if [ -n "$unexpected" ] || [ -n "$missing" ] || [ -n "$wrong" ]; then
      bad=1
      echo "  $file:${unexpected:+ names not there once, or not added: $unexpected;}" \
           "${missing:+ lines lost: $missing;}${wrong:+ lines that do not parse: $wrong}"
    fi
  done
  local left
  left=$(leftovers)
  [ -z "$left" ] || { bad=1; echo "  left behind: $left"; }
  echo "adds beside useradd -P: $rounds each, $refused refusals of the client," \
       "$theirs_refused of useradd"
  if [ "$bad" -ne 0 ] || [ "$refused" -eq "$rounds" ]; then
    failed=1
    sed 's/^/  /' "$work/out/client.err"
  fi
}

# The account's field COLUMN in passwd.
field_of() { awk -F: -v column="$1" '$1 == "acct" { print $column }' "$etc/passwd"; }
write_gecos() { "$client" field "$etc/passwd" acct gecos "$1" 10; }
write_shell() { "$client" field "$etc/passwd" acct shell "$1" 10; }
write_home() { usermod -P "$work/root" -d "$1" acct; }
# writes KIND COLUMN PREFIX: ROUNDS values PREFIX1.. written by write_KIND,
# each round first checking that the last one written still stands.
writes() {
  local kind=$1 column=$2 prefix=$3 last=0 lost=0 refused=0 i now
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
  done
  echo "$last $lost $refused" >"$work/out/$kind"
}

fields() {
  local writers=() pid kind column prefix last lost refused bad=0 now left
  tree
  printf 'acct:x:5000:100:a0:/home/m0:/bin/b0\n' >>"$etc/passwd"
  printf 'acct:!:19000:0:99999:7:::\n' >>"$etc/shadow"
  cp "$etc/passwd" "$work/out/passwd.before"
  writes gecos 5 a &
  writers+=($!)
  writes shell 7 /bin/b &
  writers+=($!)
  writes home 6 /home/m &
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

# Where strace is, each rename of the client's is held back, so that
# kills fall among its renames too.
slow=()
if command -v strace >/dev/null; then
  slow=(strace -f -qq -o /dev/null -e "trace=rename,renameat,renameat2"
        -e "inject=rename,renameat,renameat2:delay_enter=2000")
fi

# add NAME ID: the client adding NAME, under strace where it is; its own
# process ID in $work/out/pid once it runs, strace's (or its own) in $runner.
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
  local i file status delay whole=0 none=0 half=0 torn=0 done=0 bad=0 left span runner
  [ "${#slow[@]}" -ne 0 ] || echo "strace is not installed: no rename is held back"
  tree
  mkdir "$work/old"
  # Files long enough that a copy cut short is seen.
  for file in "${files[@]}"; do
    for ((i = 0; i < 4000; ++i)); do
      line "$file" "p$i" "$i"
    done >"$etc/$file"
  done
  # The span of the delays: a little longer than one add takes in full.
  span=$(($(date +%s%N) / 1000))
  add first 79999
  status=0
  wait "$runner" || status=$?
  span=$(($(date +%s%N) / 1000 - span))
  span=$((span + span / 4))
  if [ "$status" -ne 0 ]; then
    echo "kills: the first add failed:"
    sed 's/^/  /' "$work/out/kill.err"
    failed=1
    return
  fi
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
      done=$((done + 1))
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
  echo "kills: $rounds sets killed within ${span} us: $whole committed, $none left as they were," \
       "$half half renamed, $done ran to their end, $torn files torn"
  [ "$bad" -eq 0 ] || failed=1
}

adds
fields
kills
[ "$failed" -eq 0 ]
