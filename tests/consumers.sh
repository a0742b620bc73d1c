#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# consumers.sh BUILD_DIR SOURCE_DIR LIBDIR WERROR [LIBC_VERSION]
# Installs a build into a fresh prefix and uses it the ways its users do:
# pkg-config, find_package (installed-consumers.sh) and add_subdirectory.
# A build whose LIBDIR is absolute, as distributions configure, is staged
# under a fresh DESTDIR instead, as their package builds stage it.
set -euo pipefail
build=$1 source=$2 libdir=$3
# WERROR: warnings fail the consumers only where the build makes them
# errors, so a newer compiler's new warning cannot break a distribution's build.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "consumers: $*" >&2; exit 1; }

if [[ $libdir = /* ]]; then
  root=$work/root
  DESTDIR=$root cmake --install "$build" >/dev/null
  PKG_CONFIG_PATH=$root$libdir/pkgconfig
  # pkg-config reads the staged tree as it will be installed.
  PKG_CONFIG_SYSROOT_DIR=$root
  export PKG_CONFIG_SYSROOT_DIR
  said=$(PKG_CONFIG_SYSROOT_DIR='' PKG_CONFIG_PATH=$PKG_CONFIG_PATH pkg-config --variable=libdir pwent)
  expected=$libdir
else
  cmake --install "$build" --prefix "$prefix" >/dev/null
  PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  said=$(PKG_CONFIG_PATH=$PKG_CONFIG_PATH pkg-config --variable=libdir pwent)
  expected=$prefix/$libdir
fi
export PKG_CONFIG_PATH
[ "$said" = "$expected" ] || fail "pwent.pc gives libdir $said, not $expected"
lib=$(pkg-config --variable=libdir pwent)
for file in "$(pkg-config --variable=includedir pwent)/pwent.h" "$lib/libpwent.so" "$lib/libpwent.so.1" \
            "$lib/libpwent.a" "$lib/cmake/pwent/pwentConfig.cmake" "$lib/cmake/pwent/pwentConfigVersion.cmake" \
            "$lib/cmake/pwent/pwentStaticTargets.cmake" "$lib/pkgconfig/pwent.pc" \
            "$(pkg-config --variable=prefix pwent)/share/man/man3/"{putpwent,pwent_update,pwent_open_input}.3pwent \
            "$(pkg-config --variable=prefix pwent)/share/man/man3/pwent_update_"{begin,old,new,commit,abort,entry}.3pwent; do
  [ -e "$file" ] || fail "not installed: $file"
done
cmake -DLIBRARY="$lib/libpwent.so" -DLIBC_VERSION="${5:-}" -P "$source/cmake/CheckExports.cmake"

if [[ $libdir = /* ]]; then
  # CMake's exports name the absolute directories, which are not there yet.
  FIND_PACKAGE="the staged package's CMake files name $libdir" \
    WERROR=$4 bash "$source/tests/installed-consumers.sh" "$source" "$work"
  exit 0
fi
PWENT_DIR=$lib/cmake/pwent WERROR=$4 bash "$source/tests/installed-consumers.sh" "$source" "$work" "$prefix"

# The example as the packages ship it, built on its own against the install.
cmake -S "$source/examples" -B "$work/example" -Dpwent_DIR="$lib/cmake/pwent" \
      -DCMAKE_COMPILE_WARNING_AS_ERROR="$4" >/dev/null
cmake --build "$work/example" >/dev/null
"$work/example/pwcopy" "$source/examples/passwd" | cmp - "$source/examples/passwd"
echo "examples, on their own: ok"

# As a -devel package without the static library: the shared one is still
# found, and only a consumer that asks for the static one is refused.
rm "$lib/libpwent.a" "$lib"/cmake/pwent/pwentStaticTargets*.cmake
cmake -S "$source/tests/find-package-test" -B "$work/shared-only" -Dpwent_DIR="$lib/cmake/pwent" \
      -DWITH_STATIC=OFF >/dev/null
cmake --build "$work/shared-only" >/dev/null
sed -n 's/^cmake //p' "$source/tests/consumers.expected" | cmp - <("$work/shared-only/consumer")
if cmake -S "$source/tests/find-package-test" -B "$work/static-missing" -Dpwent_DIR="$lib/cmake/pwent" \
         >"$work/static-missing.log" 2>&1; then
  fail "find_package(pwent COMPONENTS static) succeeds without libpwent.a"
fi
grep -q 'static' "$work/static-missing.log" || fail "find_package(pwent COMPONENTS static) fails, but not for libpwent.a"
echo "find-package-test without libpwent.a: ok"

# A project that builds this tree as its own part needs no install.
cmake -S "$source/tests/add-subdirectory-test" -B "$work/add-subdirectory-test" \
      -DCMAKE_COMPILE_WARNING_AS_ERROR="$4" >/dev/null
cmake --build "$work/add-subdirectory-test" >/dev/null
sed -n 's/^cmake //p' "$source/tests/consumers.expected" | cmp - <("$work/add-subdirectory-test/consumer")
echo "add-subdirectory-test: ok"
