/* SPDX-License-Identifier: MIT */
/* durable-copy [-p | -b] INPUT OUTPUT
 *
 * The least a durable rewrite of a file costs, the baseline that the
 * update benchmark divides by: INPUT copied line by line (getline, fputs)
 * into a new file beside OUTPUT, flushed and synced, renamed over OUTPUT,
 * and OUTPUT's directory synced.  No locks, no checks, no attributes kept.
 *
 * With -p, each line of seven fields is split at its colons and written
 * through putpwent instead, and the rest as they stand, both streams with
 * buffers as large as an update's: the least that any program writing the
 * file through putpwent costs, checks left out.
 *
 * With -b, INPUT is copied whole by the kernel (copy_file_range, else
 * read and write), as an update that changes one line copies the rest:
 * the least that such an update costs. */
#define _GNU_SOURCE
#include <pwent.h>

#include <errno.h>

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* The line, its line feed gone, split into entry; where it has not seven
 * fields, left whole. */
static int split(char *line, struct passwd *entry)
{
    char *field[7], *colon[6];
    int n = 0;
    for (field[0] = line; n < 6 && (colon[n] = strchr(field[n], ':')) != NULL; ++n) {
        *colon[n] = '\0';
        field[n + 1] = colon[n] + 1;
    }
    if (n < 6 || strchr(field[6], ':') != NULL) {
        while (n-- > 0)
            *colon[n] = ':';
        return 0;
    }
    entry->pw_name = field[0];
    entry->pw_passwd = field[1];
    entry->pw_uid = (uid_t)strtoul(field[2], NULL, 10);
    entry->pw_gid = (gid_t)strtoul(field[3], NULL, 10);
    entry->pw_gecos = field[4];
    entry->pw_dir = field[5];
    entry->pw_shell = field[6];
    return 1;
}

/* Blank lines, comments and compat entries are written as they stand. */
static int copy(FILE *in, FILE *out, int through_putpwent)
{
    char *line = NULL;
    size_t size = 0;
    ssize_t length;
    struct passwd entry;
    int done = 1;
    while (done && (length = getline(&line, &size, in)) >= 0) {
        if (through_putpwent && length >= 2 && line[length - 1] == '\n' &&
            strchr("#+-", line[0]) == NULL) {
            line[length - 1] = '\0';
            if (split(line, &entry)) {
                done = putpwent(&entry, out) == 0;
                continue;
            }
            line[length - 1] = '\n';
        }
        done = fputs(line, out) != EOF;
    }
    free(line);
    return done && !ferror(in);
}

static char in_buffer[256 << 10], out_buffer[256 << 10];

/* The whole of IN onto OUT, by their descriptors. */
static int copy_blocks(FILE *in, FILE *out)
{
    int from = fileno(in), to = fileno(out);
    ssize_t n, put;
    size_t at;
    while ((n = copy_file_range(from, NULL, to, NULL, (size_t)1 << 30, 0)) > 0)
        ;
    if (n == 0)
        return 1;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return 0;
    while ((n = read(from, in_buffer, sizeof in_buffer)) > 0)
        for (at = 0; at < (size_t)n; at += (size_t)put)
            if ((put = write(to, in_buffer + at, (size_t)n - at)) < 0)
                return 0;
    return n == 0;
}

int main(int argc, char **argv)
{
    char temp[PATH_MAX], dir[PATH_MAX];
    const char *output, *slash;
    FILE *in, *out;
    int fd, done, length, through_putpwent = argc == 4 && strcmp(argv[1], "-p") == 0,
                          by_blocks = argc == 4 && strcmp(argv[1], "-b") == 0;

    argv += through_putpwent || by_blocks;
    argc -= through_putpwent || by_blocks;
    if (argc != 3) {
        (void)fputs("usage: durable-copy [-p | -b] INPUT OUTPUT\n", stderr);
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
    done = (!through_putpwent || (setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer) == 0 &&
                                  setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer) == 0)) &&
           (by_blocks ? copy_blocks(in, out) : copy(in, out, through_putpwent)) &&
           fflush(out) == 0 && fsync(fileno(out)) == 0;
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
