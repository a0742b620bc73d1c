#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# update-races.sh CLIENT WRITER [ROUNDS]
# Races pwent_update_entry (CLIENT, which adds one user a run) against the
# other writers of a password file, in a temporary tree, and counts the
# updates lost: a change that its writer said it made and that is not in
# the file once both are done.  The writers:
#   useradd -P DIR   the account tool with a prefix: the link lock alone;
#   chpasswd -e -R   the tool in a chroot: .pwd.lock, then the link lock;
#   WRITER           .pwd.lock by fcntl alone, as lckpwdf() takes it.
# Where strace is, the client runs under it with each link() and rename()
# delayed, which holds open the moments between its two locks and between
# its reading and its rename; the other writer starts meanwhile.  A writer
# that gives up on a held lock is counted, not lost.  Then no lock or
# temporary file may be left beside the file.
# Run as root, for useradd and chpasswd; never on this machine's own /etc.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "update races skipped: needs root, for useradd -P and chpasswd -R"
  exit 77
fi
if ! command -v useradd >/dev/null || ! command -v chpasswd >/dev/null; then
  echo "update races skipped: useradd and chpasswd (the passwd package) are not installed"
  exit 77
fi
client=$(realpath "$1") writer=$(realpath "$2") rounds=${3:-20}
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT

slow=()
if command -v strace >/dev/null; then
  slow=(strace -f -qq -o /dev/null -e "trace=link,linkat,rename,renameat,renameat2"
        -e "inject=link,linkat,rename,renameat,renameat2:delay_enter=100000")
else
  echo "strace is not installed: the races run with no delay"
fi

tree() {
  rm -rf "$work/root"
  mkdir -p "$work/root/etc"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$work/root/etc/passwd"
  printf 'root:x:0:\nusers:x:100:\n' >"$work/root/etc/group"
  printf 'root::0:\nusers:::\n' >"$work/root/etc/gshadow"
  : >"$work/root/etc/login.defs"
}

has() { grep -q "^$1:" "$work/root/etc/passwd"; }
add_user() { useradd -P "$work/root" -M -N -g 100 "u$1"; }
has_user() { has "u$1"; }
append() { "$writer" "$work/root/etc" "w$1"; }
appended() { has "w$1"; }
# With no shadow file, chpasswd sets the password field of passwd itself.
set_password() { printf 'root:%s\n' "hash$1" | chpasswd -e -R "$work/root"; }
has_password() { grep -q "^root:hash$1:" "$work/root/etc/passwd"; }

failed=0
# race NAME UPDATE CHECK: UPDATE N makes change N while the client adds
# cN; CHECK N tells whether the file still has change N.
race() {
  local name=$1 update=$2 check=$3 lost=0 refused=0 client_refused=0 i
  tree
  for ((i = 0; i < rounds; ++i)); do
    "${slow[@]}" "$client" "$work/root/etc/passwd" "c$i" 30 2>"$work/client.err" &
    sleep 0.05
    local theirs=0 ours=0
    "$update" "$i" >"$work/out" 2>&1 || theirs=$?
    wait $! || ours=$?
    if [ "$theirs" -eq 0 ]; then
      "$check" "$i" || { lost=$((lost + 1)); echo "  round $i: $name's change is lost"; }
    else
      refused=$((refused + 1))
    fi
    if [ "$ours" -eq 0 ]; then
      has "c$i" || { lost=$((lost + 1)); echo "  round $i: the client's user is lost"; }
    else
      client_refused=$((client_refused + 1))
      sed 's/^/  /' "$work/client.err"
    fi
  done
  local left
  left=$(find "$work/root/etc" -mindepth 1 ! -name passwd ! -name passwd- ! -name .pwd.lock \
           ! -name group ! -name group- ! -name gshadow ! -name gshadow- ! -name login.defs)
  echo "$name: $rounds rounds, $lost updates lost, $refused refusals of $name," \
       "$client_refused of the client${left:+; left behind: }${left//$work\/root\/etc\//}"
  if [ "$lost" -ne 0 ] || [ -n "$left" ]; then
    failed=1
  fi
}

# A stale PATH.lock that the client and useradd both take over: the client
# is held between reading the dead process's ID and removing its lock,
# useradd between its reading of the file and its rename.  Neither may
# remove the lock the other linked meanwhile.
race_stale() {
  local lost=0 i gone theirs ours
  if [ "${#slow[@]}" -eq 0 ]; then
    echo "useradd -P over a stale lock: skipped, strace is not installed"
    return
  fi
  tree
  for ((i = 0; i < 5 && i < rounds; ++i)); do
    (exit 0) &
    gone=$!
    wait "$gone"
    printf '%s' "$gone" >"$work/root/etc/passwd.lock"
    strace -f -qq -o /dev/null -e trace=kill -e inject=kill:delay_enter=300000 \
      "$client" "$work/root/etc/passwd" "s$i" 30 2>"$work/client.err" &
    sleep 0.05
    theirs=0 ours=0
    strace -f -qq -o /dev/null -e "trace=rename,renameat,renameat2" \
      -e "inject=rename,renameat,renameat2:delay_enter=500000" \
      useradd -P "$work/root" -M -N -g 100 "t$i" >"$work/out" 2>&1 || theirs=$?
    wait $! || ours=$?
    if [ "$theirs" -eq 0 ] && ! has "t$i"; then
      lost=$((lost + 1))
      echo "  round $i: useradd's change is lost"
    fi
    if [ "$ours" -eq 0 ] && ! has "s$i"; then
      lost=$((lost + 1))
      echo "  round $i: the client's user is lost"
    fi
  done
  echo "useradd -P over a stale lock: $i rounds, $lost updates lost"
  if [ "$lost" -ne 0 ]; then
    failed=1
  fi
}

# The races go on at once, each in a tree of its own (they share nothing
# but the processors); their reports are printed in this order.
pids=()
start() {
  local n=${#pids[@]}
  (
    work=$base/$n
    mkdir "$work"
    "$@"
    exit "$failed"
  ) >"$base/$n.log" 2>&1 &
  pids+=($!)
}
start race "useradd -P" add_user has_user
start race "chpasswd -e -R" set_password has_password
start race "a .pwd.lock writer" append appended
start race_stale
for n in "${!pids[@]}"; do
  wait "${pids[n]}" || failed=1
  cat "$base/$n.log"
done
[ "$failed" -eq 0 ]
