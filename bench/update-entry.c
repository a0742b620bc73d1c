/* SPDX-License-Identifier: MIT */
/* update-entry PATH NAME UID GECOS
 *
 * Changes one account of the password file PATH with pwent_update_entry:
 * NAME's line becomes NAME:x:UID:UID:GECOS:/home/NAME:/bin/bash, every
 * other line stays as it is, and the old file is kept as PATH-. */
#include <pwent.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    char home[4096], *end = NULL, password[] = "x", shell[] = "/bin/bash";
    struct passwd entry;
    unsigned long uid;

    if (argc != 5) {
        (void)fputs("usage: update-entry PATH NAME UID GECOS\n", stderr);
        return 2;
    }
    errno = 0;
    uid = strtoul(argv[3], &end, 10);
    if (*argv[3] == '\0' || *end != '\0' || errno != 0 || uid > 4294967295ul) {
        (void)fprintf(stderr, "update-entry: UID must be a number up to 4294967295\n");
        return 2;
    }
    (void)snprintf(home, sizeof home, "/home/%s", argv[2]);
    memset(&entry, 0, sizeof entry);
    entry.pw_name = argv[2];
    entry.pw_passwd = password;
    entry.pw_uid = (uid_t)uid;
    entry.pw_gid = (gid_t)uid;
    entry.pw_gecos = argv[4];
    entry.pw_dir = home;
    entry.pw_shell = shell;
    if (pwent_update_entry(argv[1], argv[2], &entry, 15) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
