/* SPDX-License-Identifier: MIT */
/* durable-copy -b | -c | -s | -p INPUT OUTPUT
 *
 * A durable rewrite of a file at its least: INPUT copied into a new file
 * beside OUTPUT, synced, renamed over OUTPUT, and OUTPUT's directory
 * synced.  No locks, no checks, no attributes kept.  The copy is made
 *
 *   -b  by read and write of 1 MiB blocks on the descriptors: the block
 *       copy, the floor that the update benchmark divides by;
 *   -c  by copy_file_range, the kernel copying the file whole, as an
 *       update that changes one line copies the rest;
 *   -s  line by line (getline, fputs) through 4 KiB stream buffers;
 *   -p  with each line of seven fields split at its colons and written
 *       through putpwent, and the rest as they stand, through stream
 *       buffers as large as an update's: the least that any program
 *       writing the file through putpwent costs, checks left out. */
#define _GNU_SOURCE
#include <pwent.h>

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

/* FROM onto TO through streams with buffers of SIZE bytes; TO synced, and
 * both closed. */
static int copy_lines(int from, int to, size_t size, int through_putpwent)
{
    FILE *in = fdopen(from, "r"), *out = fdopen(to, "w");
    int done = in != NULL && out != NULL && setvbuf(in, in_buffer, _IOFBF, size) == 0 &&
               setvbuf(out, out_buffer, _IOFBF, size) == 0 && copy(in, out, through_putpwent) &&
               fflush(out) == 0 && fsync(to) == 0;
    done = (out != NULL ? fclose(out) : close(to)) == 0 && done;
    (void)(in != NULL ? fclose(in) : close(from));
    return done;
}

static char block[1 << 20];

static int copy_blocks(int from, int to)
{
    ssize_t n, put;
    size_t at;
    while ((n = read(from, block, sizeof block)) > 0)
        for (at = 0; at < (size_t)n; at += (size_t)put)
            if ((put = write(to, block + at, (size_t)n - at)) < 0)
                return 0;
    return n == 0;
}

/* No fallback to read and write: the row is named for copy_file_range. */
static int copy_range(int from, int to)
{
    ssize_t n;
    while ((n = copy_file_range(from, NULL, to, NULL, (size_t)1 << 30, 0)) > 0)
        ;
    return n == 0;
}

int main(int argc, char **argv)
{
    char temp[PATH_MAX], dir[PATH_MAX], mode;
    const char *output, *slash;
    int from, to, fd, done, length;

    if (argc != 4 || strlen(argv[1]) != 2 || argv[1][0] != '-' ||
        strchr("bcsp", argv[1][1]) == NULL) {
        (void)fputs("usage: durable-copy -b | -c | -s | -p INPUT OUTPUT\n", stderr);
        return 2;
    }
    mode = argv[1][1];
    output = argv[3];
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
    from = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        perror(argv[2]);
        return 1;
    }
    to = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (to < 0) {
        perror(temp);
        (void)close(from);
        return 1;
    }
    if (mode == 's' || mode == 'p') {
        done = copy_lines(from, to, mode == 's' ? 4096 : sizeof in_buffer, mode == 'p');
    } else {
        done = (mode == 'b' ? copy_blocks(from, to) : copy_range(from, to)) && fsync(to) == 0;
        done = close(to) == 0 && done;
        (void)close(from);
    }
    if (!done || rename(temp, output) != 0) {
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
