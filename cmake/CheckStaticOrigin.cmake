# SPDX-License-Identifier: MIT
# cmake -DMAP=program.map -P CheckStaticOrigin.cmake
# Fails unless the statically linked program took the routine from
# libpwent.a, under either of its names (pwent_putpwent where the caller
# included <pwent.h>), and took no member of the C library's archive that
# defines its own.
file(READ ${MAP} map)
if(NOT map MATCHES "libpwent\\.a\\([^)\n]+\\)\n[^\n]*\\((pwent_)?putpwent\\)")
  message(FATAL_ERROR "${MAP}: putpwent does not come from libpwent.a")
endif()
if(map MATCHES "libc\\.a\\(putpwent\\.o\\)")
  message(FATAL_ERROR "${MAP}: the C library's own putpwent was linked in as well")
endif()
message(STATUS "${MAP}: putpwent comes from libpwent.a")
