# SPDX-License-Identifier: MIT
# 32-bit Arm, hard float (Debian armhf: ARMv7, VFPv3-D16, Thumb-2).
set(PWENT_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(PWENT_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
