#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# consumers.sh BUILD_DIR SOURCE_DIR LIBDIR WERROR
# Installs a build into a fresh prefix and uses it the ways its users do:
# pkg-config, find_package and add_subdirectory.  Each consumer writes one
# record to standard output, compared here byte for byte.
set -euo pipefail
build=$1 source=$2 libdir=$3
# Warnings fail the consumers only where the build makes them errors, so a
# newer compiler's new warning cannot break a distribution's build.
werror=()
case $4 in ON | 1 | TRUE | YES) werror=(-Werror) ;; esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in include/pwent.h "$libdir/libpwent.so" "$libdir/libpwent.so.1" "$libdir/libpwent.a" \
            "$libdir/cmake/pwent/pwentConfig.cmake" "$libdir/cmake/pwent/pwentConfigVersion.cmake" \
            "$libdir/pkgconfig/pwent.pc" share/man/man3/putpwent.3pwent; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
cmake -DLIBRARY="$prefix/$libdir/libpwent.so" -P "$source/cmake/CheckExports.cmake"

expect() {
  local name=$1 expected=$2
  shift 2
  "$@" >"$work/$name.out"
  if ! printf '%s' "$expected" | cmp -s - "$work/$name.out"; then
    echo "$name wrote:" >&2
    cat -A "$work/$name.out" >&2
    exit 1
  fi
  echo "$name: ok"
}

PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc -Wall -Wextra "${werror[@]}" "$source/tests/pkg-config-test/main.c" -o "$work/pkg-config-test" \
   $(pkg-config --cflags --libs pwent)
expect pkg-config-test $'pkgconfig:x:4294967295:0:pkg-config consumer,,,:/nonexistent:\n' \
  env LD_LIBRARY_PATH="$prefix/$libdir" "$work/pkg-config-test"

for project in find-package-test add-subdirectory-test; do
  cmake -S "$source/tests/$project" -B "$work/$project" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_COMPILE_WARNING_AS_ERROR="$4" >/dev/null
  cmake --build "$work/$project" >/dev/null
  expect "$project" $'cmake:*:1000:100::/home/cmake:/bin/sh\n' "$work/$project/consumer"
done
"$work/find-package-test/static_consumer"
if readelf -d "$work/find-package-test/static_consumer" | grep -Eq 'libpwent|libstdc\+\+'; then
  echo "static_consumer needs libpwent.so or the C++ library" >&2
  exit 1
fi
echo "find-package-test static_consumer: ok"
