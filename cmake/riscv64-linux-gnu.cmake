# SPDX-License-Identifier: MIT
# 64-bit RISC-V (RV64GC, LP64D).
set(PWENT_TRIPLE riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(PWENT_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
