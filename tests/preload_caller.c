/* SPDX-License-Identifier: MIT */
/* Built against the C library alone and run with libpwent.so preloaded:
   the drop-in case.  It proves where putpwent resolves before calling it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void)
{
    Dl_info info;
    struct passwd pw = {0};
    char *data = NULL;
    size_t size = 0;
    FILE *stream;
    int result;

    if (dladdr((void *)&putpwent, &info) == 0 || info.dli_fname == NULL ||
        strstr(info.dli_fname, "libpwent.so") == NULL) {
        (void)fprintf(stderr, "putpwent does not resolve to libpwent.so\n");
        return 1;
    }
    stream = open_memstream(&data, &size);
    if (stream == NULL)
        return 2;
    pw.pw_name = "evil\nroot";
    pw.pw_uid = 0;
    pw.pw_gid = 0;
    errno = 0;
    result = putpwent(&pw, stream);
    if (result != -1 || errno != EINVAL)
        return 1;
    pw.pw_name = "guest";
    pw.pw_uid = 4294967295u;
    result = putpwent(&pw, stream);
    if (fclose(stream) != 0)
        return 2;
    if (result != 0 || strcmp(data, "guest::4294967295:0:::\n") != 0) {
        (void)fprintf(stderr, "putpwent gave %d and \"%s\"\n", result, data);
        return 1;
    }
    free(data);
    return 0;
}
