# SPDX-License-Identifier: MIT
# A Linux target built with clang on a Debian host: the caller sets
# PWENT_TRIPLE, CMAKE_SYSTEM_PROCESSOR and PWENT_QEMU.  g++-multilib, which
# the i386 build needs, conflicts with Debian's g++-<triple> packages, so the
# compiler is clang; it finds the target's C and C++ libraries
# (libstdc++-12-dev-<arch>-cross) under /usr/<triple> and links with GNU ld
# from binutils-<triple>.  Tests run under qemu-user, which no binfmt
# handler starts, so CMake starts it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${PWENT_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${PWENT_TRIPLE})
set(CMAKE_LIBRARY_ARCHITECTURE ${PWENT_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${PWENT_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_NM /usr/bin/${PWENT_TRIPLE}-nm)
set(CMAKE_READELF /usr/bin/${PWENT_TRIPLE}-readelf)
find_program(PWENT_QEMU_PATH ${PWENT_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PWENT_QEMU_PATH} -L /usr/${PWENT_TRIPLE})
