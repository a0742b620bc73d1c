#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# launcher.sh [--emulate] PROGRAM
# What starts PROGRAM, a program just built for this machine, here: prints
# nothing where the kernel runs it, or, for a 32-bit x86 program where the
# kernel runs no 32-bit programs (or with --emulate), qemu-i386 -L / (the
# host's multiarch libraries are the target's), and says why on standard
# error.  The build and the installed-package checks both ask this, so that
# one rule decides.  Exit 1, saying why, where nothing here can start it.
set -euo pipefail
emulate=
if [ "$1" = --emulate ]; then
  emulate="the native run was turned off"
  shift
fi
program=$1
if [ -z "$emulate" ]; then
  refused=$( ("$program") 2>&1 >/dev/null) && exit 0
  emulate="this kernel runs no 32-bit x86 programs (${refused##*: })"
fi
# ELF, 32-bit, little-endian, machine 3 (Intel 80386).
header=$(od -An -tx1 -N20 "$program" | tr -d ' \n')
if [[ $header != 7f454c460101* || ${header:36:4} != 0300 ]]; then
  echo "$program does not run here, and no emulator is known for it" >&2
  exit 1
fi
qemu=$(command -v qemu-i386) || {
  echo "$emulate, and qemu-i386 (qemu-user) is not installed" >&2
  exit 1
}
echo "$emulate" >&2
echo "$qemu -L /"
