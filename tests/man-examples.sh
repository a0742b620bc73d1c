#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# man-examples.sh [--emulator COMMAND] USERADD CHSH
# Runs the manual page's useradd-like and chsh-like examples, as built from
# the page, on account files in a folder of its own, and checks every
# file's bytes after each run: what a success changes, and that a refusal
# changes nothing and leaves nothing behind.  COMMAND (one command line)
# starts the programs under an emulator.
set -euo pipefail
emulator=()
if [ "${1:-}" = --emulator ]; then
  read -ra emulator <<< "$2"
  shift 2
fi
useradd=$1
chsh=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/man-examples.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The files as they are laid; gshadow's last line has no line feed, so
# that bob's line comes after one.
declare -A old=(
  [passwd]=$'root:x:0:0:root:/root:/bin/bash\n# kept as it is\nalice:x:1000:1000:Alice Liddell,,,:/home/alice:/bin/sh\nbroken:x:1002\n'
  [shadow]=$'root:*:19000:0:99999:7:::\nalice:!:19000:0:99999:7:::\n'
  [group]=$'root:x:0:\nalice:x:1000:\n'
  [gshadow]=$'root:*::\nalice:!::'
)
declare -A bob=(
  [passwd]='bob:x:1001:1001::/home/bob:/bin/sh'
  [shadow]='bob:!:::::::'
  [group]='bob:x:1001:'
  [gshadow]='bob:!::'
)
files=(passwd shadow group gshadow)

# A fresh folder DIR holding the four files, or those named.
lay() {
  local dir=$1 file
  shift
  rm -rf "$dir"
  mkdir "$dir"
  for file in "${@:-${files[@]}}"; do
    printf '%s' "${old[$file]}" > "$dir/$file"
  done
}

# FILE's laid text with bob's line added, after a line feed that ends an
# unterminated last line.
with_bob() {
  local text=${old[$1]}
  if [ -n "$text" ] && [ "${text: -1}" != $'\n' ]; then text+=$'\n'; fi
  printf '%s%s\n' "$text" "${bob[$1]}"
}

# holds FILE TEXT WHAT: FILE's bytes are TEXT exactly.
holds() {
  if [ ! -f "$1" ] || ! cmp -s "$1" <(printf '%s' "$2"); then
    fail "$3: $1 is not as expected:"
    if [ -f "$1" ]; then od -c "$1" | head -20 >&2; else echo "(missing)" >&2; fi
  fi
}

# only DIR NAMES WHAT: DIR holds those names and no other (lock files and
# temporary files are gone).
only() {
  local listed
  listed=$(find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | tr '\n' ' ')
  if [ "$listed" != "$2 " ]; then
    fail "$3: $1 holds '$listed', not '$2 '"
  fi
}

# run WHAT STATUS EXPECTED_ERROR PROGRAM ARG...: the program's exit status
# is STATUS (0 or 1) and its standard error EXPECTED_ERROR.
run() {
  local what=$1 want=$2 error=$3 status=0
  shift 3
  "${emulator[@]}" "$@" 2> "$work/stderr" || status=$?
  if [ "$status" != "$want" ] || [ "$(cat "$work/stderr")" != "$error" ]; then
    fail "$what: exit $status, not $want; standard error '$(cat "$work/stderr")', not '$error'"
  fi
}

# useradd: bob added to all four files in one set, each old file kept as
# FILE-.
lay "$work/etc"
run "useradd" 0 "" "$useradd" "$work/etc"
for file in "${files[@]}"; do
  holds "$work/etc/$file" "$(with_bob "$file")"$'\n' "useradd"
  holds "$work/etc/$file-" "${old[$file]}" "useradd's backup"
done
only "$work/etc" ".pwd.lock group group- gshadow gshadow- passwd passwd- shadow shadow-" "useradd"

# useradd refused where any one file has bob already: no file changes,
# none is backed up.
for file in "${files[@]}"; do
  lay "$work/etc"
  with_bob "$file" > "$work/etc/$file"
  before=$(cd "$work/etc" && od -c passwd shadow group gshadow)
  run "useradd with bob in $file" 1 "$file: File exists" "$useradd" "$work/etc"
  if [ "$(cd "$work/etc" && od -c passwd shadow group gshadow)" != "$before" ]; then
    fail "useradd with bob in $file changed a file"
  fi
  only "$work/etc" ".pwd.lock group gshadow passwd shadow" "useradd with bob in $file"
done

# useradd with no shadow file makes one, root's and group shadow's, 0640.
if [ "$(id -u)" != 0 ]; then
  echo "useradd with no shadow file: skipped, not run as root (the example gives the new file to root)"
elif ! shadow_gid=$(getent group shadow | cut -d: -f3) || [ -z "$shadow_gid" ]; then
  echo "useradd with no shadow file: skipped, this system has no group shadow"
else
  lay "$work/etc" passwd group gshadow
  run "useradd with no shadow file" 0 "" "$useradd" "$work/etc"
  holds "$work/etc/shadow" "${bob[shadow]}"$'\n' "useradd with no shadow file"
  owner=$(stat -c '%u %g %a' "$work/etc/shadow")
  if [ "$owner" != "0 $shadow_gid 640" ]; then
    fail "useradd with no shadow file: the new shadow file's owner, group and mode are '$owner', not '0 $shadow_gid 640'"
  fi
  holds "$work/etc/passwd" "$(with_bob passwd)"$'\n' "useradd with no shadow file"
fi

# chsh: alice's shell changed, every other byte kept.
lay "$work/etc" passwd
run "chsh" 0 "" "$chsh" "$work/etc/passwd" alice /bin/bash
holds "$work/etc/passwd" $'root:x:0:0:root:/root:/bin/bash\n# kept as it is\nalice:x:1000:1000:Alice Liddell,,,:/home/alice:/bin/bash\nbroken:x:1002\n' "chsh"
holds "$work/etc/passwd-" "${old[passwd]}" "chsh's backup"
only "$work/etc" ".pwd.lock passwd passwd-" "chsh"

# chsh refused: no file changes.  Name, shell, and the error.
while IFS='|' read -r name shell error; do
  lay "$work/etc" passwd
  run "chsh $name '$shell'" 1 "$error" "$chsh" "$work/etc/passwd" "$name" "$shell"
  holds "$work/etc/passwd" "${old[passwd]}" "chsh $name '$shell'"
  only "$work/etc" ".pwd.lock passwd" "chsh $name '$shell'"
done <<'EOF'
nobody|/bin/bash|nobody: No such file or directory
alice|/bin:/bin/sh|/bin:/bin/sh: Invalid argument
broken|/bin/bash|broken: Invalid argument
EOF

if [ "$failures" -gt 0 ]; then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "the examples did what the page says"
