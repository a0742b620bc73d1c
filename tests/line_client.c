/* SPDX-License-Identifier: MIT */
/* line_client PATH NAME LINE: NAME's line of the account file PATH becomes
   LINE (added where there is none), through pwent_update_begin,
   pwent_update_put_line and pwent_update_commit, waiting up to 15 seconds
   for the locks.  Exits 0, or 1 saying why. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "pwent.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        (void)fputs("usage: line_client PATH NAME LINE\n", stderr);
        return 2;
    }
    struct pwent_update *update = pwent_update_begin(argv[1], 15, 0);
    const char *failed = update == NULL ? "cannot begin" : NULL;
    if (failed == NULL && pwent_update_put_line(update, argv[2], argv[3]) != 0) {
        int error = errno;
        pwent_update_abort(update);
        errno = error;
        failed = "cannot write";
    }
    if (failed == NULL && pwent_update_commit(update) != 0)
        failed = "cannot commit";
    if (failed != NULL) {
        (void)fprintf(stderr, "line_client: %s %s: %s\n", failed, argv[1], strerror(errno));
        return 1;
    }
    return 0;
}
