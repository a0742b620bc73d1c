/* SPDX-License-Identifier: MIT */
/* The routine's promises checked from C alone, so that they hold on a C
   library with no C++ runtime (musl here) and with either library. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "pwent.h"

/* Failed checks are counted here and the run goes on, so one run reports each broken promise; main
   turns the count into the exit status at the end. */
static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        (void)fprintf(stderr, "failed: %s\n", what);
        ++failures;
    }
}

/* Stores the pointers without copying the texts, so the caller's arrays must outlive the record.
   Members not set here stay zero. */
static struct passwd record(char *name, char *passwd, unsigned uid, unsigned gid, char *gecos,
                            char *dir, char *shell)
{
    struct passwd pw = {0};
    pw.pw_name = name;
    pw.pw_passwd = passwd;
    pw.pw_uid = uid;
    pw.pw_gid = gid;
    pw.pw_gecos = gecos;
    pw.pw_dir = dir;
    pw.pw_shell = shell;
    return pw;
}

/* What putpwent wrote to a fresh memory stream, or NULL; *result is its
   result and *error the errno it left, from 1234 before the call. */
static char *written(const struct passwd *pw, int *result, int *error)
{
    /* The memory stream sets data and size only when it is flushed or closed, so data may be read
       only after fclose. The buffer then belongs to the caller, who frees it. */
    char *data = NULL;
    size_t size = 0;
    FILE *stream = open_memstream(&data, &size);
    if (stream == NULL)
        return NULL;
    /* A nonzero mark no call here is expected to set: finding it afterwards shows that errno was
       not touched, which a zero could not tell from a reset. The errno is saved before fclose,
       which may change it. */
    errno = 1234;
    *result = putpwent(pw, stream);
    *error = errno;
    if (fclose(stream) != 0) {
        free(data);
        return NULL;
    }
    return data;
}

/* Where no stream could be opened, the zeros set here stay, so the errno check fails as well as
   the text check. */
static void expect_line(struct passwd pw, const char *line, const char *what)
{
    int result = 0, error = 0;
    char *data = written(&pw, &result, &error);
    check(data != NULL && strcmp(data, line) == 0, what);
    check(result == 0 && error == 1234, "success returns 0 and leaves errno alone");
    free(data);
}

static void expect_refused(struct passwd pw, const char *what)
{
    int result = 0, error = 0;
    char *data = written(&pw, &result, &error);
    /* A closed memory stream that took nothing yields an empty string, not NULL, so this proves
       that not even part of the line went out before the refusal. */
    check(data != NULL && data[0] == '\0', what);
    check(result == -1 && error == EINVAL, what);
    free(data);
}

/* Streams that fail without naming a reason: glibc's output fails, and the
   routine names EIO; musl's wide-oriented stream takes the line, and its
   full memory stream drops what does not fit, both with success. */
static void wide_and_full_streams(void)
{
    /* The line is 55 bytes long and space holds 16, so it runs out within the second 1000. */
    char name[] = "alice", x[] = "x", gecos[] = "Alice Liddell,,,", dir[] = "/home/alice",
         shell[] = "/bin/sh", space[16];
    struct passwd pw = record(name, x, 1000, 1000, gecos, dir, shell);
    FILE *wide = fopen("/dev/null", "w");
    FILE *full = fmemopen(space, sizeof space, "w");
    int on_wide, wide_error, on_full, full_error;

    /* Orientation has to be fixed before the first output. With no buffer, the full stream meets
       its limit inside putpwent instead of at a later flush. */
    if (wide == NULL || fwide(wide, 1) <= 0 || full == NULL ||
        setvbuf(full, NULL, _IONBF, 0) != 0) {
        check(0, "a wide-oriented and an unbuffered memory stream open");
        return;
    }
    errno = 1234;
    on_wide = putpwent(&pw, wide);
    wide_error = errno;
    errno = 1234;
    on_full = putpwent(&pw, full);
    full_error = errno;
#if defined(__GLIBC__)
    check(on_wide == -1 && wide_error == EIO, "glibc: a wide-oriented stream fails with EIO");
    check(on_full == -1 && full_error == EIO, "glibc: a full memory stream fails with EIO");
#else
    check(on_wide == 0 && wide_error == 1234, "musl: a wide-oriented stream takes the line");
    /* The fflush shows that the loss is not reported later either. */
    check(on_full == 0 && full_error == 1234 && fflush(full) == 0,
          "musl: a full memory stream succeeds and drops the rest");
#endif
    (void)fclose(wide);
    (void)fclose(full);
}

int main(void)
{
    char name[] = "daemon", x[] = "x", gecos[] = "daemon", dir[] = "/usr/sbin",
         shell[] = "/usr/sbin/nologin", bad_colon[] = "a:b",
         bad_lf[] = "a\nevil::0:0::/:", empty[] = "";
    /* A colon would shift the fields after it. The line feed would end the entry early and start
       another, evil, with no password and uid 0. */
    char *bad[] = {bad_colon, bad_lf};
    size_t i;
    FILE *full;

    expect_line(record(name, x, 1, 1, gecos, dir, shell),
                "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n", "the exact line");
    /* 4294967295 is the largest 32-bit uid; printed as signed it would come out as -1. */
    expect_line(record(name, NULL, 4294967295u, 0, NULL, NULL, NULL), "daemon::4294967295:0:::\n",
                "absent texts are empty");
    /* An empty name is written, while a null one is refused below. */
    expect_line(record(empty, x, 0, 0, empty, empty, empty), ":x:0:0:::\n", "an empty name");

    /* Two bad texts in each of five fields make ten refusals, each with the other fields valid so
       that only the bad one can cause it. */
    for (i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        expect_refused(record(bad[i], x, 1, 1, gecos, dir, shell), "a bad name is refused");
        expect_refused(record(name, bad[i], 1, 1, gecos, dir, shell), "a bad password is refused");
        expect_refused(record(name, x, 1, 1, bad[i], dir, shell), "a bad comment is refused");
        expect_refused(record(name, x, 1, 1, gecos, bad[i], shell), "a bad home is refused");
        expect_refused(record(name, x, 1, 1, gecos, dir, bad[i]), "a bad shell is refused");
    }
    expect_refused(record(NULL, x, 1, 1, gecos, dir, shell), "a null name is refused");
    errno = 0;
    check(putpwent(NULL, stdout) == -1 && errno == EINVAL, "a null record is refused");
    errno = 0;
    {
        struct passwd pw = record(name, x, 1, 1, gecos, dir, shell);
        check(putpwent(&pw, NULL) == -1 && errno == EINVAL, "a null stream is refused");
    }

    /* A stream that fails: an unbuffered /dev/full takes nothing. */
    full = fopen("/dev/full", "w");
    /* A buffered stream could hold so short a line until a flush, and the device's error would
       then miss the call. */
    if (full == NULL || setvbuf(full, NULL, _IONBF, 0) != 0) {
        check(0, "/dev/full opens unbuffered");
    } else {
        struct passwd pw = record(name, x, 1, 1, gecos, dir, shell);
        int result, error;
        errno = 0;
        result = putpwent(&pw, full);
        error = errno;
        check(result == -1 && error == ENOSPC, "a full device fails with ENOSPC");
        (void)fclose(full);
    }
    wide_and_full_streams();
    /* The count itself would not do as a status: only its low eight bits reach the parent, so 256
       failures would look like success. */
    return failures == 0 ? 0 : 1;
}
