/* SPDX-License-Identifier: MIT */
/* A plugin linked with -lpwent, as a PAM module or a language binding is:
   its references to putpwent must reach libpwent whatever else the
   program has loaded.  Built with PLUGIN_LIBC, it is one built against the
   C library alone, which names the C library's putpwent. */
#if defined(PLUGIN_LIBC)
/* musl declares it only for _GNU_SOURCE. */
#define _GNU_SOURCE
#include <pwd.h>
#include <stdio.h>
#else
#include "pwent.h"
#endif

typedef int (*routine)(const struct passwd *, FILE *);

routine plugin_routine(void)
{
    return putpwent;
}

int plugin_write(const struct passwd *pw, FILE *stream)
{
    return putpwent(pw, stream);
}
