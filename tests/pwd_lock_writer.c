/* SPDX-License-Identifier: MIT */
/* pwd_lock_writer DIR NAME: appends a line for NAME to DIR/passwd under
   DIR/.pwd.lock alone, taken by fcntl as lckpwdf() takes it, waiting for
   it as long as it takes.  Exits 0, or 1. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

/* Appends NAME's line to PATH through NEXT, renamed over it. */
static int append(const char *path, const char *next, const char *name)
{
    char line[8192];
    FILE *in = fopen(path, "r"), *out = fopen(next, "w");
    int failed = in == NULL || out == NULL;
    while (!failed && fgets(line, sizeof line, in) != NULL)
        failed = fputs(line, out) == EOF;
    if (!failed && fprintf(out, "%s:x:2000:100::/:\n", name) < 0)
        failed = 1;
    if (out != NULL && fclose(out) != 0)
        failed = 1;
    if (in != NULL)
        (void)fclose(in);
    return failed || rename(next, path) != 0;
}

int main(int argc, char **argv)
{
    char path[4096], next[4096], lock_path[4096];
    struct flock lock = {0};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (argc != 3)
        return 2;
    (void)snprintf(path, sizeof path, "%s/passwd", argv[1]);
    (void)snprintf(next, sizeof next, "%s/passwd+", argv[1]);
    (void)snprintf(lock_path, sizeof lock_path, "%s/.pwd.lock", argv[1]);
    int fd = open(lock_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && fcntl(fd, F_SETLKW, &lock) != 0) {
        (void)close(fd);
        fd = -1;
    }
    if (fd < 0)
        return 1;
    int failed = append(path, next, argv[2]);
    (void)close(fd);
    return failed;
}
