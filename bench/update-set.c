/* SPDX-License-Identifier: MIT */
/* update-set DIR NAME ID
 *
 * Adds the account NAME to the four account files in DIR as useradd -U
 * does, in one set of updates: group first, then gshadow, passwd and
 * shadow taken under its .pwd.lock; NAME refused where any of them holds
 * it already; its line added to each; the four committed as one, in that
 * order.  The lines are NAME:x:ID:, NAME:!::, NAME:x:ID:ID::/home/NAME:/bin/sh
 * and NAME:!:DAY:::::: with DAY today's, as useradd writes them. */
#include <pwent.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define FILES 4

static const char *const files[FILES] = {"group", "gshadow", "passwd", "shadow"};

/* NAME's line added to the file of UPDATE, where it has none yet. */
static int add(struct pwent_update *update, const char *name, const char *line)
{
    char old[4096];
    if (pwent_update_get_line(update, name, old, sizeof old) == 0 || errno == ERANGE) {
        errno = EEXIST;
        return -1;
    }
    return errno == ENOENT ? pwent_update_put_line(update, name, line) : -1;
}

int main(int argc, char **argv)
{
    struct pwent_update *set[FILES];
    char path[FILES][4096], line[FILES][1024], *end = NULL;
    const char *name;
    unsigned long id, day = (unsigned long)(time(NULL) / 86400);
    int i, n = 0, fits = 1;

    if (argc != 4) {
        (void)fputs("usage: update-set DIR NAME ID\n", stderr);
        return 2;
    }
    name = argv[2];
    errno = 0;
    id = strtoul(argv[3], &end, 10);
    if (*argv[3] == '\0' || *end != '\0' || errno != 0 || id > 4294967295ul) {
        (void)fprintf(stderr, "update-set: ID must be a number up to 4294967295\n");
        return 2;
    }
    for (i = 0; i < FILES; ++i)
        fits &= snprintf(path[i], sizeof path[i], "%s/%s", argv[1], files[i]) < (int)sizeof path[i];
    fits &= snprintf(line[0], sizeof line[0], "%s:x:%lu:", name, id) < (int)sizeof line[0];
    fits &= snprintf(line[1], sizeof line[1], "%s:!::", name) < (int)sizeof line[1];
    fits &= snprintf(line[2], sizeof line[2], "%s:x:%lu:%lu::/home/%s:/bin/sh", name, id, id,
                     name) < (int)sizeof line[2];
    fits &= snprintf(line[3], sizeof line[3], "%s:!:%lu::::::", name, day) < (int)sizeof line[3];
    if (!fits) {
        (void)fprintf(stderr, "update-set: name too long\n");
        return 2;
    }

    set[0] = pwent_update_begin(path[0], 15, 0);
    if (set[0] != NULL)
        for (n = 1; n < FILES && (set[n] = pwent_update_also(set[0], path[n], 15, 0)) != NULL; ++n)
            ;
    /* i: the file that failed, or FILES. */
    i = n;
    if (n == FILES)
        for (i = 0; i < FILES && add(set[i], name, line[i]) == 0; ++i)
            ;
    if (i == FILES) {
        if (pwent_update_commit_all(set, FILES) == 0)
            return 0;
        perror(argv[1]);
        return 1;
    }
    perror(path[i]);
    while (n-- > 0)
        pwent_update_abort(set[n]);
    return 1;
}
