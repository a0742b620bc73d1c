#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# consumers.sh BUILD_DIR SOURCE_DIR LIBDIR WERROR LIBC_VERSION
# Installs a build into a fresh prefix and uses it the ways its users do:
# pkg-config, find_package (installed-consumers.sh) and add_subdirectory.
set -euo pipefail
build=$1 source=$2 libdir=$3
# WERROR: warnings fail the consumers only where the build makes them
# errors, so a newer compiler's new warning cannot break a distribution's build.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in include/pwent.h "$libdir/libpwent.so" "$libdir/libpwent.so.1" "$libdir/libpwent.a" \
            "$libdir/cmake/pwent/pwentConfig.cmake" "$libdir/cmake/pwent/pwentConfigVersion.cmake" \
            "$libdir/pkgconfig/pwent.pc" share/man/man3/putpwent.3pwent; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
cmake -DLIBRARY="$prefix/$libdir/libpwent.so" -DLIBC_VERSION="$5" -P "$source/cmake/CheckExports.cmake"

PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_PATH
WERROR=$4 bash "$source/tests/installed-consumers.sh" "$source" "$work" "$prefix"

# A project that builds this tree as its own part needs no install.
cmake -S "$source/tests/add-subdirectory-test" -B "$work/add-subdirectory-test" \
      -DCMAKE_COMPILE_WARNING_AS_ERROR="$4" >/dev/null
cmake --build "$work/add-subdirectory-test" >/dev/null
printf 'cmake:*:1000:100::/home/cmake:/bin/sh\n' | cmp - <("$work/add-subdirectory-test/consumer")
echo "add-subdirectory-test: ok"
