#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# toolchains.sh SOURCE_DIR LIBRARY_DIR [FLAG...]
# Builds a caller of <pwent.h> the ways distributions build programs: gcc
# and clang, each with bfd, gold and lld, with and without link-time
# optimisation and --as-needed, and statically.  Each must reach this
# library's routine: the loader's bindings say so before any call is made
# (LD_BIND_NOW), then the caller checks the line it writes.  FLAGs (-m32)
# go to every compile and link.  Exit 77 if no combination could be built.
set -uo pipefail
source=$1 libdir=$(realpath "$2")
shift 2
flags=()
for flag; do [ -z "$flag" ] || flags+=("$flag"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
library=$(realpath "$libdir/libpwent.so.1")
ran=0 failed=0

fail() { echo "FAIL $*" >&2; failed=$((failed + 1)); }

for cc in gcc clang; do
  command -v "$cc" >/dev/null || { echo "skipped: $cc is not installed"; continue; }
  for ld in bfd gold lld; do
    if ! "$cc" "${flags[@]}" -fuse-ld="$ld" -x c - -o "$work/probe" <<<'int main(void){return 0;}' 2>/dev/null; then
      echo "skipped: $cc cannot link with $ld here"
      continue
    fi
    for lto in "" -flto; do
      if [ -n "$lto" ] && ! "$cc" "${flags[@]}" -flto -fuse-ld="$ld" -x c - -o "$work/probe" \
           <<<'int main(void){return 0;}' 2>/dev/null; then
        echo "skipped: $cc -flto with $ld (no plugin that reads $cc's objects)"
        continue
      fi
      for needed in "" -Wl,--as-needed; do
        name="$cc${lto:+ $lto} $ld${needed:+ --as-needed}"
        exe=$work/caller
        if ! "$cc" "${flags[@]}" -O2 $lto -I"$source/include" "$source/tests/c_caller.c" -o "$exe" \
             -fuse-ld="$ld" $needed -L"$libdir" -lpwent -Wl,-rpath,"$libdir" 2>"$work/log"; then
          fail "$name: link"; cat "$work/log" >&2; continue
        fi
        ran=$((ran + 1))
        # The program's own references, as the loader bound them.
        LD_BIND_NOW=1 LD_DEBUG=bindings "$exe" 2>"$work/bindings" >/dev/null
        status=$?
        bound=$(grep -E "binding file $exe \[0\] to .*symbol \`(pwent_)?putpwent'" "$work/bindings" |
                sed -E 's/.* to ([^ ]+) \[.*/\1/')
        if [ -z "$bound" ] || [ "$(realpath "$bound")" != "$library" ]; then
          fail "$name: putpwent bound to ${bound:-nothing}, not $library"
        elif [ "$status" -ne 0 ]; then
          fail "$name: the caller exited $status"
        else
          echo "ok   $name: $bound"
        fi
      done
    done
  done
  # A static program: the link map names the archive member that
  # defined the routine.
  for lto in "" -flto; do
    name="$cc${lto:+ $lto} -static"
    if ! "$cc" "${flags[@]}" -O2 $lto -static -I"$source/include" "$source/tests/c_caller.c" \
         -o "$work/static" "$libdir/libpwent.a" -Wl,-Map="$work/static.map" 2>"$work/log"; then
      if grep -q -- '-lc' "$work/log"; then
        echo "skipped: $name (no static C library)"
      else
        fail "$name: link"; cat "$work/log" >&2
      fi
      continue
    fi
    ran=$((ran + 1))
    if ! cmake -DMAP="$work/static.map" -P "$source/cmake/CheckStaticOrigin.cmake" >/dev/null; then
      fail "$name: putpwent does not come from libpwent.a"
    elif ! "$work/static"; then
      fail "$name: the caller failed"
    else
      echo "ok   $name: libpwent.a"
    fi
  done
done

echo "$ran built, $failed failed"
[ "$failed" -eq 0 ] || exit 1
[ "$ran" -gt 0 ] || exit 77
