# SPDX-License-Identifier: MIT
# 64-bit Arm, little-endian.
set(PWENT_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PWENT_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
