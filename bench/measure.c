/* SPDX-License-Identifier: MIT */
/* measure FIGURES COMMAND [ARGUMENT]...
 *
 * Runs COMMAND and writes to the file FIGURES its wall-clock time in
 * seconds and its peak resident memory in KiB (wait4's ru_maxrss), on one
 * line; exits as COMMAND did.  Nothing to install, unlike /usr/bin/time. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
    struct timespec t;
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    struct rusage usage;
    double start;
    FILE *figures;
    pid_t child;
    int status;

    if (argc < 3) {
        (void)fputs("usage: measure FIGURES COMMAND [ARGUMENT]...\n", stderr);
        return 2;
    }
    figures = fopen(argv[1], "w");
    if (figures == NULL) {
        perror(argv[1]);
        return 2;
    }
    start = now();
    child = fork();
    if (child == 0) {
        (void)execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    if (child < 0 || wait4(child, &status, 0, &usage) != child) {
        perror("measure");
        (void)fclose(figures);
        return 2;
    }
    (void)fprintf(figures, "%.6f %ld\n", now() - start, usage.ru_maxrss);
    if (fclose(figures) != 0) {
        perror(argv[1]);
        return 2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
