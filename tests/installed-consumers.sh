#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# installed-consumers.sh SOURCE_DIR WORK_DIR [PREFIX]
# Builds programs against an installed pwent the ways its users do, and
# runs them: pkg-config with the shared and the static library, and
# find_package with pwent::pwent and pwent::pwent_static.  pkg-config's
# search path is the caller's; PREFIX, if given, is where CMake looks.
# FIND_PACKAGE, if set, says why find_package cannot be tried; PWENT_DIR,
# if set, is the directory of pwentConfig.cmake, for a library directory
# that CMake does not search under a prefix on this host (lib64 on Debian).
# CFLAGS (-m32, say) goes to every compile; WERROR=ON makes warnings errors.
# BOUND_TO, if set, is the directory whose libpwent.so.1 each program
# linked with the shared library must bind pwent_putpwent to.  LAUNCHER, if
# set, starts each program (an emulator and its arguments: launcher.sh's).
# The tests (consumers.sh), the Debian autopkgtest and .ci/rpm all run
# this one check; the lines the consumers write are tests/consumers.expected's.
set -euo pipefail
source=$1 work=$2 prefix=${3:-}
read -ra flags <<<"${CFLAGS:-}"
read -ra launcher <<<"${LAUNCHER:-}"
werror=OFF
case ${WERROR:-OFF} in ON | 1 | TRUE | YES) werror=ON ;; esac
warnings=(-Wall -Wextra)
[ "$werror" = ON ] && warnings+=(-Werror)

# expect NAME CONSUMER COMMAND...: COMMAND must write CONSUMER's line of
# tests/consumers.expected, and nothing else.
expect() {
  local name=$1 consumer=$2
  shift 2
  if [ -n "${BOUND_TO:-}" ]; then
    LD_BIND_NOW=1 LD_DEBUG=bindings "$@" >"$work/$name.out" 2>"$work/$name.bindings"
    # The program, the command's last word, binds the name itself.
    grep -qF "binding file ${!#} [0] to $BOUND_TO/libpwent.so.1 [0]: normal symbol \`pwent_putpwent'" \
      "$work/$name.bindings" ||
      { echo "$name does not bind pwent_putpwent to $BOUND_TO/libpwent.so.1" >&2; exit 1; }
  else
    "$@" >"$work/$name.out"
  fi
  if ! sed -n "s/^$consumer //p" "$source/tests/consumers.expected" | cmp -s - "$work/$name.out"; then
    echo "$name wrote:" >&2
    cat -A "$work/$name.out" >&2
    exit 1
  fi
  echo "$name: ok"
}

# Neither the static pkg-config program nor the C one from find_package may
# need libpwent.so or the C++ library.
self_contained() {
  if readelf -d "$1" | grep -Eq 'libpwent|libstdc\+\+'; then
    echo "$1 needs libpwent.so or the C++ library" >&2
    exit 1
  fi
}

# shellcheck disable=SC2046
cc "${flags[@]}" "${warnings[@]}" "$source/tests/pkg-config-test/main.c" -o "$work/pkg-config-shared" \
   $(pkg-config --cflags --libs pwent)
expect pkg-config-shared pkg-config env LD_LIBRARY_PATH="$(pkg-config --variable=libdir pwent)" \
  "${launcher[@]}" "$work/pkg-config-shared"

# shellcheck disable=SC2046
cc "${flags[@]}" "${warnings[@]}" -static "$source/tests/c_check.c" -o "$work/pkg-config-static" \
   $(pkg-config --static --cflags --libs pwent)
"${launcher[@]}" "$work/pkg-config-static"
self_contained "$work/pkg-config-static"
echo "pkg-config-static: ok"

if [ -n "${FIND_PACKAGE:-}" ]; then
  echo "find-package-test skipped: $FIND_PACKAGE"
  exit 0
fi
cmake -S "$source/tests/find-package-test" -B "$work/find-package-test" -DCMAKE_PREFIX_PATH="$prefix" ${PWENT_DIR:+-Dpwent_DIR="$PWENT_DIR"} \
      -DCMAKE_C_FLAGS="${CFLAGS:-}" -DCMAKE_CXX_FLAGS="${CFLAGS:-}" \
      -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" >/dev/null
cmake --build "$work/find-package-test" >/dev/null
expect find-package-test cmake "${launcher[@]}" "$work/find-package-test/consumer"
"${launcher[@]}" "$work/find-package-test/static_consumer"
self_contained "$work/find-package-test/static_consumer"
echo "find-package-test static_consumer: ok"
