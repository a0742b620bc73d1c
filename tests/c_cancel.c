/* SPDX-License-Identifier: MIT */
/* A thread cancelled while its long line blocks on a full pipe: the line
   must still come out whole, the cancellation must be acted on at the
   writer's next cancellation point, and the stream must be free for the
   next line, in every buffering mode.  In C, so that it runs on musl too. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "pwent.h"

enum { comment_size = 70000 };

static char comment[comment_size + 1];
static FILE *stream;
static int written = 99;

/* The record is static: the thread ends by unwinding out of this frame,
   which would leave AddressSanitizer's marks on a record held in it. */
static void *writer(void *unused)
{
    static struct passwd pw;
    (void)unused;
    pw.pw_name = "blocked";
    pw.pw_passwd = "x";
    pw.pw_uid = 1;
    pw.pw_gid = 1;
    pw.pw_gecos = comment;
    pw.pw_dir = "/";
    pw.pw_shell = "/bin/sh";
    written = putpwent(&pw, stream);
    pthread_testcancel();
    return NULL;
}

struct drain {
    int fd;
    char *data;
    size_t size;
};

static void *reader(void *arg)
{
    struct drain *d = arg;
    size_t room = 1 << 17;
    ssize_t got;
    d->data = malloc(room);
    while (d->data != NULL && (got = read(d->fd, d->data + d->size, room - d->size)) > 0) {
        d->size += (size_t)got;
        if (d->size == room) {
            char *more = realloc(d->data, room *= 2);
            if (more == NULL)
                free(d->data);
            d->data = more;
        }
    }
    return NULL;
}

static void pause_ms(long ms)
{
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = ms % 1000 * 1000000;
    (void)nanosleep(&t, NULL);
}

/* 0 when the mode passes; a message and 1 otherwise. */
static int run(int mode, const char *name)
{
    static const char after[] = "after:x:2:2::/:/bin/sh\n";
    struct passwd pw = {0};
    struct drain d = {0};
    pthread_t w, r;
    void *result = NULL;
    int fds[2], queued = 0, tries, ok;
    size_t head;

    if (pipe(fds) != 0 || (stream = fdopen(fds[1], "w")) == NULL ||
        setvbuf(stream, NULL, mode, 0) != 0 || pthread_create(&w, NULL, writer, NULL) != 0)
        return fprintf(stderr, "%s: set-up failed: %s\n", name, strerror(errno)), 1;
    /* The writer is blocked once the pipe is full and nobody reads it. */
    for (tries = 0; queued < fcntl(fds[0], F_GETPIPE_SZ); ++tries) {
        if (tries == 20000 || ioctl(fds[0], FIONREAD, &queued) != 0)
            return fprintf(stderr, "%s: the writer never filled the pipe\n", name), 1;
        pause_ms(1);
    }
    if (pthread_cancel(w) != 0)
        return fprintf(stderr, "%s: pthread_cancel failed\n", name), 1;
    /* Time for a cancellation to be acted on, if the call let it. */
    pause_ms(200);
    d.fd = fds[0];
    if (pthread_create(&r, NULL, reader, &d) != 0 || pthread_join(w, &result) != 0)
        return fprintf(stderr, "%s: threads failed\n", name), 1;

    pw.pw_name = "after";
    pw.pw_passwd = "x";
    pw.pw_uid = 2;
    pw.pw_gid = 2;
    pw.pw_dir = "/";
    pw.pw_shell = "/bin/sh";
    ok = putpwent(&pw, stream) == 0;
    ok &= fclose(stream) == 0;
    ok &= pthread_join(r, NULL) == 0;
    close(fds[0]);

    head = strlen("blocked:x:1:1:");
    ok &= written == 0 && result == PTHREAD_CANCELED && d.data != NULL;
    ok &= d.size == head + comment_size + strlen(":/:/bin/sh\n") + strlen(after);
    ok = ok && memcmp(d.data, "blocked:x:1:1:", head) == 0 &&
         memcmp(d.data + head, comment, comment_size) == 0 &&
         memcmp(d.data + head + comment_size, ":/:/bin/sh\nafter:x:2:2::/:/bin/sh\n",
                strlen(":/:/bin/sh\n") + strlen(after)) == 0;
    if (!ok) {
        (void)fprintf(stderr,
                      "%s: putpwent gave %d, the writer %s cancelled, %zu bytes came out; "
                      "the output ends \"%.40s\"\n",
                      name, written, result == PTHREAD_CANCELED ? "was" : "was not", d.size,
                      d.data != NULL && d.size > 40 ? d.data + d.size - 40 : "");
    } else {
        (void)printf("%s: the whole %zu-byte line, then the next; the writer was cancelled "
                     "after its call\n",
                     name, d.size - strlen(after));
    }
    free(d.data);
    return !ok;
}

int main(void)
{
    int failures = 0;
    memset(comment, 'c', comment_size);
    /* A stream left locked would block the next writer for ever. */
    alarm(60);
    failures += run(_IOFBF, "fully buffered");
    failures += run(_IOLBF, "line buffered");
    failures += run(_IONBF, "unbuffered");
    return failures == 0 ? 0 : 1;
}
