#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# pwcopy-races.sh PWCOPY [ROUNDS]
# Races pwcopy, rewriting a password file in place, against the writers
# beside which it must live, in a temporary directory, and counts the
# updates lost.  pwcopy runs under strace with each link() delayed, which
# holds open the moment between its taking the link lock and its reading
# (link() and linkat(), which pwcopy makes the lock with):
#   useradd -P DIR   the account tool with a prefix: the link lock alone;
#   a C writer       .pwd.lock by fcntl alone, as lckpwdf() takes it;
#   chpasswd -e -R   the tool in a chroot: .pwd.lock, then the link lock;
#                    again with no delay, during a long copy.
# Each writer's "cannot lock" failures are counted too.
# Then kills pwcopy with SIGKILL mid-copy ROUNDS times, counting the times
# OUTPUT was neither the old file nor the whole new one, runs it once
# more, and counts the files left beside OUTPUT other than .pwd.lock and
# the backup, OUTPUT-.
# Run as root, for useradd and chpasswd; never on this machine's own /etc.
set -euo pipefail
pwcopy=$(realpath "$1") rounds=${2:-100}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
delay=(strace -f -qq -o /dev/null -e "trace=link,linkat" -e "inject=link,linkat:delay_enter=100000")

tree() {
  rm -rf "$work/root"
  mkdir -p "$work/root/etc"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$work/root/etc/passwd"
  printf 'root:x:0:\nusers:x:100:\n' >"$work/root/etc/group"
  printf 'root::0:\nusers:::\n' >"$work/root/etc/gshadow"
  : >"$work/root/etc/login.defs"
}

cat >"$work/writer.c" <<'C'
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
/* writer DIR NAME: appends NAME to DIR/passwd under DIR/.pwd.lock alone. */
int main(int argc, char **argv)
{
    char path[4096], next[4096], lock_path[4096], line[8192];
    struct flock lock = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
    (void)argc;
    snprintf(path, sizeof path, "%s/passwd", argv[1]);
    snprintf(next, sizeof next, "%s/passwd+", argv[1]);
    snprintf(lock_path, sizeof lock_path, "%s/.pwd.lock", argv[1]);
    int fd = open(lock_path, O_WRONLY | O_CREAT, 0600);
    if (fd < 0 || fcntl(fd, F_SETLKW, &lock) != 0)
        return 1;
    FILE *in = fopen(path, "r"), *out = fopen(next, "w");
    if (in == NULL || out == NULL)
        return 1;
    while (fgets(line, sizeof line, in) != NULL)
        fputs(line, out);
    fprintf(out, "%s:x:2000:100::/:\n", argv[2]);
    if (fclose(out) != 0 || rename(next, path) != 0)
        return 1;
    return 0;
}
C
cc -o "$work/writer" "$work/writer.c"

# race NAME UPDATE CHECK: UPDATE N makes update N while pwcopy runs;
# CHECK N tells whether the file still has it.
race() {
  local name=$1 update=$2 check=$3 lost=0 failed=0 i
  for ((i = 0; i < rounds; ++i)); do
    "${slow[@]}" "$pwcopy" "$work/root/etc/passwd" "$work/root/etc/passwd" 2>/dev/null &
    sleep 0.02
    if "$update" "$i" >"$work/out" 2>&1; then
      wait $! || true
      "$check" "$i" || lost=$((lost + 1))
    else
      wait $! || true
      grep -q 'cannot lock' "$work/out" && failed=$((failed + 1))
    fi
  done
  echo "$name: $rounds rounds, $lost updates lost, $failed 'cannot lock' failures"
}

add_user() { useradd -P "$work/root" -M -N -g 100 "u$1"; }
append() { "$work/writer" "$work/root/etc" "u$1"; }
has_user() { grep -q "^u$1:" "$work/root/etc/passwd"; }
# With no shadow file, chpasswd sets the password field of passwd itself.
set_password() { printf 'root:%s\n' "hash$1" | chpasswd -e -R "$work/root"; }
has_password() { grep -q "^root:hash$1:" "$work/root/etc/passwd"; }

slow=("${delay[@]}")
tree
race "useradd -P" add_user has_user
tree
race "C writer on .pwd.lock" append has_user
tree
race "chpasswd -e -R" set_password has_password
# A long copy, with no delay: a tool that finds the link lock held while it
# holds .pwd.lock gives up at once.
slow=()
tree
seq 1 50000 | sed 's/.*/user&:x:&:100::\/home\/user&:\/bin\/sh/' >>"$work/root/etc/passwd"
race "chpasswd -e -R during a 50,000-line copy" set_password has_password

tree
seq 1 200000 | sed 's/.*/user&:x:&:100::\/home\/user&:\/bin\/sh/' >"$work/big"
cp "$work/root/etc/passwd" "$work/old"
torn=0
for ((i = 0; i < rounds; ++i)); do
  "$pwcopy" "$work/big" "$work/root/etc/passwd" 2>/dev/null &
  sleep "0.0$((RANDOM % 10))"
  kill -9 $! 2>/dev/null || true
  wait $! 2>/dev/null || true
  cmp -s "$work/root/etc/passwd" "$work/old" || cmp -s "$work/root/etc/passwd" "$work/big" ||
    torn=$((torn + 1))
done
before=$(find "$work/root/etc" -mindepth 1 | wc -l)
"$pwcopy" "$work/root/etc/passwd" "$work/root/etc/passwd" 2>/dev/null || true
left=$(find "$work/root/etc" -mindepth 1 ! -name passwd ! -name passwd- ! -name .pwd.lock ! -name group \
         ! -name gshadow ! -name login.defs)
echo "kill -9: $rounds kills, $torn torn files, left $before entries in etc/; after one more run, $(printf '%s' "$left" | grep -c .) beside OUTPUT${left:+:}"
[ -z "$left" ] || printf '%s\n' "$left" | head -n 5 | sed 's|.*\/|  |'
