/* SPDX-License-Identifier: MIT */
/* Built with nothing but `pkg-config --cflags --libs pwent`. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pwent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void)
{
    Dl_info info;
    struct passwd pw = {0};

    /* The C library may supply putpwent too, so linking alone does not prove which one was bound. */
    if (dladdr((void *)&putpwent, &info) == 0 || strstr(info.dli_fname, "libpwent.so") == NULL)
        return 2;
    pw.pw_name = "pkgconfig";
    pw.pw_passwd = "x";
    /* All 32 bits set: formatted as signed, it would print -1. */
    pw.pw_uid = 4294967295u;
    pw.pw_gid = 0;
    pw.pw_gecos = "pkg-config consumer,,,";
    pw.pw_dir = "/nonexistent";
    /* Without the flush, a failed write of buffered output would go unnoticed. */
    if (putpwent(&pw, stdout) != 0 || fflush(stdout) == EOF)
        return EXIT_FAILURE;
    return EXIT_SUCCESS;
}
