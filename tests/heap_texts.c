/* SPDX-License-Identifier: MIT */
/* Texts in heap blocks of their exact size, for every length up to 80 and
   every field, and fields that point into one parsed line, as a program
   that reads the password file holds them.  Run under valgrind's memcheck,
   which reports any read of the scans past the blocks that it does not
   take as the partial load of an aligned block. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pwent.h"

static int failures;

/* putpwent's line for pw, from a fresh memory stream; *result is its result. */
static char *line_of(const struct passwd *pw, int *result)
{
    char *data = NULL;
    size_t size = 0;
    FILE *stream = open_memstream(&data, &size);
    if (stream == NULL)
        return NULL;
    *result = putpwent(pw, stream);
    if (fclose(stream) != 0) {
        free(data);
        return NULL;
    }
    return data;
}

static void expect(const struct passwd *pw, int result, const char *line, const char *what,
                   size_t length)
{
    int got = 0;
    char *data = line_of(pw, &got);
    if (data == NULL || got != result || strcmp(data, line) != 0) {
        (void)fprintf(stderr, "%s, length %zu: gave %d and \"%s\"\n", what, length, got,
                      data != NULL ? data : "(no stream)");
        ++failures;
    }
    free(data);
}

int main(void)
{
    static const char *const names[] = {"name", "password", "comment", "home", "shell"};
    char line[256];
    size_t length, field;

    for (length = 0; length <= 80; ++length) {
        for (field = 0; field < 5; ++field) {
            char *texts[5] = {"n", "x", "c", "/h", "/s"};
            char *own = malloc(length + 1);
            struct passwd pw = {0};
            int i;
            if (own == NULL)
                return 2;
            for (i = 0; i < (int)length; ++i)
                own[i] = (char)('a' + i % 26);
            own[length] = '\0';
            texts[field] = own;
            pw.pw_name = texts[0];
            pw.pw_passwd = texts[1];
            pw.pw_uid = 1;
            pw.pw_gid = 2;
            pw.pw_gecos = texts[2];
            pw.pw_dir = texts[3];
            pw.pw_shell = texts[4];
            (void)snprintf(line, sizeof line, "%s:%s:1:2:%s:%s:%s\n", texts[0], texts[1], texts[2],
                           texts[3], texts[4]);
            expect(&pw, 0, line, names[field], length);
            /* A colon as the block's last text byte is still found. */
            if (length > 0) {
                own[length - 1] = ':';
                errno = 0;
                expect(&pw, -1, "", names[field], length);
                if (errno != EINVAL)
                    ++failures;
            }
            free(own);
        }
    }

    /* One parsed line: each field points into the one exact-size block. */
    for (length = 0; length <= 80; ++length) {
        char *block, *at[7];
        struct passwd pw = {0};
        size_t size;
        int n = 1;
        char *p;
        (void)snprintf(
            line, sizeof line, "user:x:1000:100:%.*s:/home/user:/bin/sh", (int)length,
            "Comment,Room,Work,Home,Other,Comment,Room,Work,Home,Other,Comment,Room,Work,"
            "Home,Other");
        size = strlen(line) + 1;
        block = malloc(size);
        if (block == NULL)
            return 2;
        memcpy(block, line, size);
        at[0] = block;
        for (p = block; *p != '\0'; ++p)
            if (*p == ':' && n < 7) {
                *p = '\0';
                at[n++] = p + 1;
            }
        pw.pw_name = at[0];
        pw.pw_passwd = at[1];
        pw.pw_uid = 1000;
        pw.pw_gid = 100;
        pw.pw_gecos = at[4];
        pw.pw_dir = at[5];
        pw.pw_shell = at[6];
        line[size - 1] = '\n';
        line[size] = '\0';
        expect(&pw, 0, line, "a parsed line", length);
        free(block);
    }
    if (failures == 0)
        (void)printf("texts of every length 0-80 in exact-size heap blocks: all written exactly\n");
    return failures == 0 ? 0 : 1;
}
