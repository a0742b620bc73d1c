#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# toolchains.sh [--emulator COMMAND] SOURCE_DIR LIBRARY_DIR [FLAG...]
# Builds callers of <pwent.h> the ways distributions build programs: gcc
# and clang, each with bfd, gold and lld, with and without link-time
# optimisation and --as-needed, and statically; tcc and pcc, with -lpwent
# after the C library and before it; gcc and g++ with -Wredundant-decls
# -Werror, <pwd.h> included before and after, the header found through -I
# and through -isystem.  Then the library as a distribution's drop-in: a
# library linked BIND_NOW against the C library alone, or against
# libpwent, under each name it exports, in a program that preloads
# libpwent.so or links it before or after that library; and a shared
# library with libpwent.a built into it.
#
# Each must reach this library's routine: the loader's bindings say so
# before any call is made (it relocates everything, BIND_NOW, and runs
# nothing, as for ldd -r); then the program runs, lazily and BIND_NOW,
# with nothing on standard error, and checks the line it writes.  FLAGs
# (-m32) go to every compile and link; the programs run under the
# emulator COMMAND (words), where it is given and not empty.  Exit 77 if no
# combination could be built.
set -uo pipefail
emulator=()
if [ "${1:-}" = --emulator ]; then
  read -ra emulator <<<"$2"
  shift 2
fi
source=$1 libdir=$(realpath "$2")
shift 2
flags=()
for flag; do [ -z "$flag" ] || flags+=("$flag"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
library=$(realpath "$libdir/libpwent.so.1")
ran=0 failed=0
preload=

fail() { echo "FAIL $*" >&2; failed=$((failed + 1)); }

# run [NAME=VALUE...] PROGRAM [ARG...]: PROGRAM with those variables set for
# it alone; under an emulator, for the emulated program's loader and not
# for the emulator's own.
run() {
  local vars=()
  while [[ $1 == *=* ]]; do vars+=("$1"); shift; done
  if [ ${#emulator[@]} -eq 0 ]; then
    env "${vars[@]}" "$@"
    return
  fi
  local set=() var
  for var in "${vars[@]}"; do set+=(-E "$var"); done
  "${emulator[@]}" "${set[@]}" "$@"
}

# Whether CC builds a program with FLAGs and the options given.
can_build() {
  local cc=$1
  shift
  "$cc" "${flags[@]}" "$@" -x c - -o "$work/probe" <<<'int main(void){return 0;}' 2>/dev/null
}

# check NAME FILE DEFINER PROGRAM [ARG...]: FILE's references to the
# routine must be bound to DEFINER; then PROGRAM must run cleanly.  $preload,
# where set, is preloaded.
check() {
  local name=$1 file=$2 definer=$3 bound now status
  shift 3
  ran=$((ran + 1))
  rm -f "$work"/bindings.*
  run LD_TRACE_LOADED_OBJECTS=1 LD_WARN=yes LD_BIND_NOW=1 LD_DEBUG=bindings \
    LD_DEBUG_OUTPUT="$work/bindings" LD_PRELOAD="$preload" "$@" >/dev/null 2>&1
  bound=$(cat "$work"/bindings.* 2>/dev/null |
          grep -E "binding file $file \[0\] to .*symbol \`(pwent_)?putpwent'" |
          sed -E 's/.* to ([^ ]+) \[[0-9]+\]: normal symbol (.*)/\1 \2/' | sort -u)
  if [ -z "$bound" ] || [ "$(wc -l <<<"$bound")" -ne 1 ] ||
     [ "$(realpath "${bound%% *}")" != "$(realpath "$definer")" ]; then
    fail "$name: $file's putpwent bound to ${bound:-nothing}, not $definer"
    return
  fi
  for now in "" 1; do
    run LD_BIND_NOW="$now" LD_PRELOAD="$preload" "$@" >/dev/null 2>"$work/stderr"
    status=$?
    if [ "$status" -ne 0 ] || [ -s "$work/stderr" ]; then
      fail "$name${now:+, BIND_NOW}: exited $status, saying: $(cat "$work/stderr")"
      return
    fi
  done
  echo "ok   $name: $bound"
}

# build NAME COMMAND...: runs the compile and link COMMAND, or fails NAME.
build() {
  local name=$1
  shift
  "$@" 2>"$work/log" && return 0
  fail "$name: build"
  cat "$work/log" >&2
  return 1
}

for cc in gcc clang; do
  command -v "$cc" >/dev/null || { echo "skipped: $cc is not installed"; continue; }
  for ld in bfd gold lld; do
    if ! can_build "$cc" -fuse-ld="$ld"; then
      echo "skipped: $cc cannot link with $ld here"
      continue
    fi
    for lto in "" -flto; do
      if [ -n "$lto" ] && ! can_build "$cc" -flto -fuse-ld="$ld"; then
        echo "skipped: $cc -flto with $ld (no plugin that reads $cc's objects)"
        continue
      fi
      for needed in "" -Wl,--as-needed; do
        name="$cc${lto:+ $lto} $ld${needed:+ --as-needed}"
        exe=$work/caller
        build "$name" "$cc" "${flags[@]}" -O2 $lto -I"$source/include" "$source/tests/c_caller.c" \
             -o "$exe" -fuse-ld="$ld" $needed -L"$libdir" -lpwent -Wl,-rpath,"$libdir" &&
          check "$name" "$exe" "$library" "$exe"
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
    elif ! run "$work/static"; then
      fail "$name: the caller failed"
    else
      echo "ok   $name: libpwent.a"
    fi
  done
done

# Compilers that take assembler names without passing for GCC (tcc) or
# pass for an old one (pcc), each with its own linker or driver, which
# puts the libraries where the command line says.
for cc in tcc pcc; do
  if ! command -v "$cc" >/dev/null; then
    echo "skipped: $cc is not installed"
  elif ! can_build "$cc"; then
    echo "skipped: $cc cannot build ${flags[*]:-plain} programs here"
  else
    for order in "-lpwent" "-lc -lpwent"; do
      name="$cc $order"
      exe=$work/caller
      # shellcheck disable=SC2086 # the order is two words or one
      build "$name" "$cc" "${flags[@]}" -I"$source/include" "$source/tests/c_caller.c" -o "$exe" \
           -L"$libdir" -Wl,-rpath,"$libdir" $order &&
        check "$name" "$exe" "$library" "$exe"
    done
  fi
done

# <pwd.h> declares the routine too, with _DEFAULT_SOURCE: the header's
# declaration must not be a redundant one to GCC, whichever comes first and
# wherever the header is found.
for order in "<pwd.h> <pwent.h>" "<pwent.h> <pwd.h>"; do
  read -r first second <<<"$order"
  printf '#define _DEFAULT_SOURCE\n#include %s\n#include %s\n%s\n' "$first" "$second" \
    'int main(void) { return putpwent(NULL, NULL) == -1 ? 0 : 1; }' >"$work/redeclared.c"
  for cc in gcc g++; do
    command -v "$cc" >/dev/null || { echo "skipped: $cc is not installed"; continue; }
    language=c
    [ "$cc" = g++ ] && language=c++
    for include in -I -isystem; do
      name="$cc -Wredundant-decls $include, $first first"
      exe=$work/redeclared
      build "$name" "$cc" "${flags[@]}" -Wall -Wextra -Wredundant-decls -Werror "$include" "$source/include" \
           -x "$language" "$work/redeclared.c" -x none -o "$exe" -L"$libdir" -lpwent -Wl,-rpath,"$libdir" &&
        check "$name" "$exe" "$library" "$exe"
    done
  done
done

# A library linked BIND_NOW, which the loader may relocate before
# libpwent.so: by the C library's name (built against it alone), by
# putpwent@PWENT_1 (built without <pwent.h> against libpwent) and by
# pwent_putpwent.  The program preloads libpwent.so, or links it before or
# after the library.  The loader must say nothing, whatever resolver it
# would call early.
for cc in gcc clang; do
  command -v "$cc" >/dev/null || continue
  for name in libc PWENT_1 PWENT_1.2; do
    plugin=$work/bind-now/libplugin.so
    mkdir -p "$work/bind-now"
    case $name in
      libc) built=(-DPLUGIN_LIBC) ;;
      PWENT_1) built=(-DPLUGIN_LIBC -L"$libdir" -lpwent) ;;
      *) built=(-I"$source/include" -L"$libdir" -lpwent) ;;
    esac
    build "$cc BIND_NOW library, $name" "$cc" "${flags[@]}" -O2 -fPIC -shared -Wl,-z,now \
         -o "$plugin" "$source/tests/plugin.c" "${built[@]}" -Wl,-rpath,"$libdir" || continue
    for how in preloaded first last; do
      case $how in
        preloaded) order=(-L"$work/bind-now" -lplugin) preload=$library ;;
        first) order=(-L"$libdir" -lpwent -L"$work/bind-now" -lplugin) ;;
        last) order=(-L"$work/bind-now" -lplugin -L"$libdir" -lpwent) ;;
      esac
      exe=$work/bind-now/program
      build "$cc BIND_NOW library, $name, $how" "$cc" "${flags[@]}" -O2 -DBINDING_LINKED \
           -I"$source/include" "$source/tests/binding.c" -o "$exe" -Wl,--no-as-needed "${order[@]}" \
           -Wl,-rpath,"$work/bind-now:$libdir" -ldl &&
        check "$cc BIND_NOW library by $name, libpwent $how" "$plugin" "$library" "$exe" "$library"
      preload=
    done
  done
done

# A shared library with libpwent.a in it reaches its own copy.
for cc in gcc clang; do
  command -v "$cc" >/dev/null || continue
  for ld in bfd gold lld; do
    can_build "$cc" -fuse-ld="$ld" || continue
    name="$cc $ld: libpwent.a in a shared library"
    plugin=$work/archive/libplugin.so exe=$work/archive/program
    mkdir -p "$work/archive"
    build "$name" "$cc" "${flags[@]}" -O2 -fPIC -shared -fuse-ld="$ld" -Wl,-z,now -o "$plugin" \
         -I"$source/include" "$source/tests/plugin.c" "$libdir/libpwent.a" &&
      build "$name" "$cc" "${flags[@]}" -O2 -fuse-ld="$ld" -DBINDING_LINKED -I"$source/include" \
           "$source/tests/binding.c" -o "$exe" -L"$work/archive" -lplugin -Wl,-rpath,"$work/archive" -ldl &&
      check "$name" "$plugin" "$plugin" "$exe" "$plugin"
  done
done

echo "$ran built, $failed failed"
[ "$failed" -eq 0 ] || exit 1
[ "$ran" -gt 0 ] || exit 77
