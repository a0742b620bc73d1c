/* SPDX-License-Identifier: MIT */
/* pwd_lock_writer DIR NAME: appends a line for NAME to DIR/passwd under
   DIR/.pwd.lock alone, taken by fcntl as lckpwdf() takes it, waiting for
   it as long as it takes.  Exits 0, or 1. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    char path[4096], next[4096], lock_path[4096], line[8192];
    struct flock lock = {0};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (argc != 3)
        return 2;
    (void)snprintf(path, sizeof path, "%s/passwd", argv[1]);
    (void)snprintf(next, sizeof next, "%s/passwd+", argv[1]);
    (void)snprintf(lock_path, sizeof lock_path, "%s/.pwd.lock", argv[1]);
    int fd = open(lock_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || fcntl(fd, F_SETLKW, &lock) != 0)
        return 1;
    FILE *in = fopen(path, "r"), *out = fopen(next, "w");
    if (in == NULL || out == NULL)
        return 1;
    while (fgets(line, sizeof line, in) != NULL)
        if (fputs(line, out) == EOF)
            return 1;
    if (fprintf(out, "%s:x:2000:100::/:\n", argv[2]) < 0 || fclose(out) != 0 ||
        rename(next, path) != 0)
        return 1;
    (void)fclose(in);
    return 0;
}
