# SPDX-License-Identifier: MIT
# 64-bit POWER, big-endian, ELFv1.
set(PWENT_TRIPLE powerpc64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64)
set(PWENT_QEMU qemu-ppc64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
