/* SPDX-License-Identifier: MIT */
/* durable-copy INPUT OUTPUT
 *
 * The least a durable rewrite of a file costs, the baseline that the
 * update benchmark divides by: INPUT copied line by line (getline, fputs)
 * into a new file beside OUTPUT, flushed and synced, renamed over OUTPUT,
 * and OUTPUT's directory synced.  No locks, no checks, no attributes kept. */
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int copy(FILE *in, FILE *out)
{
    char *line = NULL;
    size_t size = 0;
    int done = 1;
    while (done && getline(&line, &size, in) >= 0)
        done = fputs(line, out) != EOF;
    free(line);
    return done && !ferror(in);
}

int main(int argc, char **argv)
{
    char temp[PATH_MAX], dir[PATH_MAX];
    const char *output, *slash;
    FILE *in, *out;
    int fd, done, length;

    if (argc != 3) {
        (void)fputs("usage: durable-copy INPUT OUTPUT\n", stderr);
        return 2;
    }
    output = argv[2];
    slash = strrchr(output, '/');
    length = slash == NULL ? 0 : (int)(slash - output) + 1;
    /* The directory: ".", "/", or OUTPUT up to its last slash. */
    if (snprintf(dir, sizeof dir, "%.*s", length <= 1 ? 1 : length - 1,
                 length == 0 ? "." : output) >= (int)sizeof dir ||
        snprintf(temp, sizeof temp, "%.*s.durable-copy-%ld", length, output, (long)getpid()) >=
            (int)sizeof temp) {
        (void)fprintf(stderr, "%s: name too long\n", output);
        return 1;
    }
    in = fopen(argv[1], "r");
    if (in == NULL) {
        perror(argv[1]);
        return 1;
    }
    out = fopen(temp, "wx");
    if (out == NULL) {
        perror(temp);
        (void)fclose(in);
        return 1;
    }
    done = copy(in, out) && fflush(out) == 0 && fsync(fileno(out)) == 0;
    done = fclose(out) == 0 && done && rename(temp, output) == 0;
    (void)fclose(in);
    if (!done) {
        perror(output);
        (void)unlink(temp);
        return 1;
    }
    fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        perror(dir);
        return 1;
    }
    (void)close(fd);
    return 0;
}
