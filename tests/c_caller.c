/* SPDX-License-Identifier: MIT */
/* A C99 caller that includes the C library's <pwd.h> with its own
   declaration visible and this library's header after it: both must agree. */
#define _DEFAULT_SOURCE
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pwent.h"

int main(void)
{
    struct passwd pw = {0};
    char *data = NULL;
    size_t size = 0;
    FILE *stream = open_memstream(&data, &size);
    int result;
    static const char expected[] = "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n";

    pw.pw_name = "daemon";
    pw.pw_passwd = "x";
    pw.pw_uid = 1;
    pw.pw_gid = 1;
    pw.pw_gecos = "daemon";
    pw.pw_dir = "/usr/sbin";
    pw.pw_shell = "/usr/sbin/nologin";
    if (stream == NULL)
        return 2;
    result = putpwent(&pw, stream);
    if (fclose(stream) != 0)
        return 2;
    if (result != 0 || size != strlen(expected) || memcmp(data, expected, size) != 0) {
        (void)fprintf(stderr, "putpwent gave %d and \"%.*s\"\n", result, (int)size, data);
        return 1;
    }
    free(data);
    return 0;
}
