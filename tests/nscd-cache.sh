#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# nscd-cache.sh UPDATE_CLIENT LINE_CLIENT
# Debian's nscd, run for real over a copy of /etc, caching passwd and group
# without watching their files.  For each database, an entry that getent
# has looked up through nscd is changed twice:
#   by rename   a shell replaces the file: getent still gives the old
#               entry, so nscd answers from its cache and does not look at
#               the file again unless it is told to;
#   by commit   the library replaces the file (UPDATE_CLIENT,
#               tests/update_client.c, through pwent_update_entry on
#               /etc/passwd; LINE_CLIENT, tests/line_client.c, through
#               pwent_update_begin, put_line and commit on /etc/group):
#               getent gives the new entry at once.
# Run as root.  The machine's own /etc and nscd are never touched: nscd
# runs in a mount namespace with its own /etc (the copy), its own socket
# and cache directories and its own process IDs, so that whatever happens
# it dies with the namespace.
set -euo pipefail
name=pwent-nscd

if [ "${1-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "nscd cache skipped: needs root, to run nscd in a mount namespace of its own"
    exit 77
  fi
  for tool in nscd unshare getent; do
    if ! command -v "$tool" >/dev/null; then
      echo "nscd cache skipped: $tool is not installed (Debian: apt-get install nscd)"
      exit 77
    fi
  done
  namespace=(unshare --mount --propagation private --pid --fork --mount-proc --kill-child)
  if ! "${namespace[@]}" true 2>/dev/null; then
    echo "nscd cache skipped: no mount and PID namespace can be made here"
    exit 77
  fi
  update_client=$(realpath "$1") line_client=$(realpath "$2")
  work=$(mktemp -d)
  inner=
  # unshare's child, the namespace's first process, dies with unshare, and
  # every process of the namespace with it; unshare ignores SIGTERM.
  trap '[ -z "$inner" ] || kill -KILL "$inner" 2>/dev/null || true
        [ -z "$inner" ] || wait "$inner" 2>/dev/null || true
        rm -rf "$work"' EXIT
  trap 'exit 1' HUP INT TERM
  cp -a /etc "$work/etc"
  # Both databases cached for an hour, found or not, and their files never
  # looked at again.
  {
    printf 'paranoia no\n'
    for db in passwd group; do
      printf '%s %s %s\n' enable-cache "$db" yes positive-time-to-live "$db" 3600 \
        negative-time-to-live "$db" 3600 check-files "$db" no persistent "$db" no shared "$db" yes
    done
    printf 'enable-cache %s no\n' hosts services netgroup
  } >"$work/etc/nscd.conf"
  sed -i -e 's/^passwd:.*/passwd: files/' -e 's/^group:.*/group: files/' "$work/etc/nsswitch.conf"
  printf '%s:x:4100:4100:before:/:/bin/sh\n' "$name" >>"$work/etc/passwd"
  printf '%s:x:4200:\n' "$name" >>"$work/etc/group"
  "${namespace[@]}" bash "$0" --inside "$work" "$update_client" "$line_client" &
  inner=$!
  status=0
  wait "$inner" || status=$?
  inner=
  exit "$status"
fi

# In the namespace.
work=$2 update_client=$3 line_client=$4
mount --bind "$work/etc" /etc
for dir in /var/run/nscd /var/cache/nscd; do
  if [ -d "$dir" ]; then
    mount -t tmpfs -o mode=0755 tmpfs "$dir"
  else
    mount -t tmpfs -o mode=0755 tmpfs "${dir%/*}"
    mkdir "$dir"
  fi
done
nscd -F >"$work/nscd.log" 2>&1 &
nscd=$!
trap 'kill "$nscd" 2>/dev/null || true; wait "$nscd" 2>/dev/null || true' EXIT
# nscd -g answers once nscd serves its socket.
started=0
for ((i = 0; i < 100; ++i)); do
  if nscd -g >/dev/null 2>&1; then
    started=1
    break
  fi
  kill -0 "$nscd" 2>/dev/null || break
  sleep 0.1
done
if [ "$started" -eq 0 ]; then
  echo "nscd did not start:" >&2
  cat "$work/nscd.log" >&2
  exit 1
fi

failed=0
# seen DB WANT WHEN: getent gives WANT for the account, at WHEN.
seen() {
  local got
  got=$(getent "$1" "$name") || got="(no entry)"
  if [ "$got" = "$2" ]; then
    echo "$1, $3: $got"
  else
    echo "$1, $3: getent gives $got, not $2" >&2
    failed=1
  fi
}
# change DB BEFORE RENAMED AFTER CLIENT...: the account's line BEFORE,
# looked up; replaced by RENAMED through a rename that nscd is not told
# of, then by AFTER through CLIENT's commit.
change() {
  local db=$1 before=$2 renamed=$3 after=$4
  shift 4
  seen "$db" "$before" "looked up through nscd"
  awk -F: -v name="$name" -v line="$renamed" '$1 == name { $0 = line } { print }' \
    "/etc/$db" >"/etc/$db.renamed"
  mv "/etc/$db.renamed" "/etc/$db"
  seen "$db" "$before" "file replaced by rename, nscd not told (the cached entry)"
  if ! "$@"; then
    echo "$db: the commit failed" >&2
    failed=1
  fi
  seen "$db" "$after" "at once after the library's commit"
}

change passwd "$name:x:4100:4100:before:/:/bin/sh" "$name:x:4100:4100:renamed:/:/bin/sh" \
  "$name:x:3000:100::/:" "$update_client" /etc/passwd "$name"
change group "$name:x:4200:" "$name:x:4200:renamed" "$name:x:4200:committed" \
  "$line_client" /etc/group "$name" "$name:x:4200:committed"
exit "$failed"
