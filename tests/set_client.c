/* SPDX-License-Identifier: MIT */
/* set_client add DIR NAME ID WAIT FILE...: adds NAME, with ID for its user
   and its group, to DIR/group, DIR/gshadow, DIR/passwd and DIR/shadow as
   one set, locked in the order the FILEs name them (each of the four once)
   and committed in the order group, gshadow, passwd, shadow.
   set_client field PATH NAME gecos|shell VALUE WAIT: sets that field
   of NAME's line in the password file PATH to VALUE, as the file holds the
   line under the locks.
   Each waits up to WAIT seconds for each lock.  Exits 0, or 1 saying why. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pwent.h"

static const char *const files[] = {"group", "gshadow", "passwd", "shadow"};
enum { FILES = sizeof files / sizeof files[0] };

static int fail(const char *what, const char *path)
{
    int error = errno;
    (void)fprintf(stderr, "set_client: %s %s: %s\n", what, path, strerror(error));
    return 1;
}

/* The set is locked in the order of ORDER, the indexes in FILES. */
static int add(const char *dir, const char *name, const char *id, int wait, const int *order)
{
    char paths[FILES][4096], lines[FILES][512];
    struct pwent_update *set[FILES] = {NULL};
    for (int i = 0; i < FILES; ++i)
        (void)snprintf(paths[i], sizeof paths[i], "%s/%s", dir, files[i]);
    (void)snprintf(lines[0], sizeof lines[0], "%s:x:%s:", name, id);
    (void)snprintf(lines[1], sizeof lines[1], "%s:!::", name);
    (void)snprintf(lines[2], sizeof lines[2], "%s:x:%s:%s::/home/%s:/bin/sh", name, id, id, name);
    (void)snprintf(lines[3], sizeof lines[3], "%s:!:19000:0:99999:7:::", name);
    for (int i = 0; i < FILES; ++i) {
        int file = order[i];
        set[file] = i == 0 ? pwent_update_begin(paths[file], wait, 0)
                           : pwent_update_also(set[order[0]], paths[file], wait, 0);
        if (set[file] == NULL || pwent_update_put_line(set[file], name, lines[file]) != 0) {
            int error = errno;
            const char *what =
                set[file] == NULL && error == EAGAIN ? "cannot lock" : "cannot update";
            for (int j = 0; j < FILES; ++j)
                if (set[j] != NULL)
                    pwent_update_abort(set[j]);
            errno = error;
            return fail(what, paths[file]);
        }
    }
    if (pwent_update_commit_all(set, FILES) != 0)
        return fail("cannot commit the set in", dir);
    return 0;
}

static int field(const char *path, const char *name, const char *which, char *value, int wait)
{
    char buffer[4096];
    struct passwd pw;
    struct pwent_update *update = pwent_update_begin(path, wait, 0);
    if (update == NULL)
        return fail(errno == EAGAIN ? "cannot lock" : "cannot begin", path);
    if (pwent_update_get_entry(update, name, &pw, buffer, sizeof buffer) != 0) {
        int error = errno;
        pwent_update_abort(update);
        errno = error;
        return fail("cannot read the line in", path);
    }
    if (strcmp(which, "gecos") == 0)
        pw.pw_gecos = value;
    else
        pw.pw_shell = value;
    if (pwent_update_put_entry(update, name, &pw) != 0) {
        int error = errno;
        pwent_update_abort(update);
        errno = error;
        return fail("cannot write", path);
    }
    if (pwent_update_commit(update) != 0)
        return fail("cannot commit", path);
    return 0;
}

/* The indexes in FILES of the COUNT names at NAMES, each of them once. */
static int lock_order(char **names, int count, int *order)
{
    unsigned seen = 0;
    if (count != FILES)
        return -1;
    for (int i = 0; i < FILES; ++i) {
        order[i] = -1;
        for (int file = 0; file < FILES; ++file)
            if (strcmp(names[i], files[file]) == 0 && (seen & 1u << file) == 0)
                order[i] = file;
        if (order[i] < 0)
            return -1;
        seen |= 1u << order[i];
    }
    return 0;
}

int main(int argc, char **argv)
{
    int order[FILES];
    if (argc >= 6 && strcmp(argv[1], "add") == 0 && lock_order(argv + 6, argc - 6, order) == 0)
        return add(argv[2], argv[3], argv[4], (int)strtol(argv[5], NULL, 10), order);
    if (argc == 7 && strcmp(argv[1], "field") == 0 &&
        (strcmp(argv[4], "gecos") == 0 || strcmp(argv[4], "shell") == 0))
        return field(argv[2], argv[3], argv[4], argv[5], (int)strtol(argv[6], NULL, 10));
    (void)fputs("usage: set_client add DIR NAME ID WAIT group|gshadow|passwd|shadow...\n"
                "       set_client field PATH NAME gecos|shell VALUE WAIT\n",
                stderr);
    return 2;
}
