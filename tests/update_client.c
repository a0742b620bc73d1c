/* SPDX-License-Identifier: MIT */
/* update_client PATH NAME [WAIT]: adds NAME to the password file PATH
   through pwent_update_entry, or replaces NAME's line, waiting up to WAIT
   seconds (default 15) for the locks.  Exits 0, or 1 saying why. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pwent.h"

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        (void)fputs("usage: update_client PATH NAME [WAIT]\n", stderr);
        return 2;
    }
    int wait = argc == 4 ? (int)strtol(argv[3], NULL, 10) : 15;
    struct passwd pw = {0};
    pw.pw_name = argv[2];
    pw.pw_passwd = "x";
    pw.pw_uid = 3000;
    pw.pw_gid = 100;
    pw.pw_gecos = "";
    pw.pw_dir = "/";
    pw.pw_shell = "";
    if (pwent_update_entry(argv[1], argv[2], &pw, wait) != 0) {
        int error = errno;
        (void)fprintf(stderr, "update_client: %s %s: %s\n",
                      error == EAGAIN ? "cannot lock" : "cannot update", argv[1], strerror(error));
        return 1;
    }
    return 0;
}
