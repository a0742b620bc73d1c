# SPDX-License-Identifier: MIT
# IBM Z, 64-bit big-endian.
set(PWENT_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(PWENT_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
