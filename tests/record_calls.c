/* SPDX-License-Identifier: MIT */
/* Preloaded into a program, appends a line for each call that decides
   what reaches the disk and in which order to the file that
   PWENT_RECORD_CALLS names: the call, what it was given (a descriptor as
   its file's inode and type), and the object that called it.  Each line
   is one write, so that the record keeps the calls' order. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int record_fd = -2;

static const char *caller_of(const void *address)
{
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == NULL)
        return "?";
    const char *slash = strrchr(info.dli_fname, '/');
    return slash != NULL ? slash + 1 : info.dli_fname;
}

/* " ino=N dir|file" for a descriptor, or " fd=N" when it names nothing. */
static void describe(char *out, size_t size, int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0)
        (void)snprintf(out, size, " ino=%llu %s", (unsigned long long)st.st_ino,
                       S_ISDIR(st.st_mode)   ? "dir"
                       : S_ISREG(st.st_mode) ? "file"
                                             : "other");
    else
        (void)snprintf(out, size, " fd=%d", fd);
}

static void record(const void *caller, const char *fmt, ...)
{
    if (record_fd == -2) {
        const char *name = getenv("PWENT_RECORD_CALLS");
        record_fd = name != NULL ? open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }
    if (record_fd < 0)
        return;
    char line[8192];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(line, sizeof line - 64, fmt, args);
    va_end(args);
    if (n < 0)
        return;
    if ((size_t)n > sizeof line - 64)
        n = (int)(sizeof line - 64);
    n += snprintf(line + n, 64, " caller=%s\n", caller_of(caller));
    (void)!write(record_fd, line, (size_t)n);
}

#define NEXT(name) ((__typeof__(&(name)))dlsym(RTLD_NEXT, #name))
#define CALLER __builtin_return_address(0)

static void record_fd_call(const void *caller, const char *call, int fd)
{
    char what[64];
    describe(what, sizeof what, fd);
    record(caller, "%s%s", call, what);
}

int fsync(int fd)
{
    record_fd_call(CALLER, "fsync", fd);
    return NEXT(fsync)(fd);
}

int fdatasync(int fd)
{
    record_fd_call(CALLER, "fdatasync", fd);
    return NEXT(fdatasync)(fd);
}

int syncfs(int fd)
{
    record_fd_call(CALLER, "syncfs", fd);
    return NEXT(syncfs)(fd);
}

void sync(void)
{
    record(CALLER, "sync");
    NEXT(sync)();
}

int close(int fd)
{
    if (fd != record_fd)
        record_fd_call(CALLER, "close", fd);
    return NEXT(close)(fd);
}

int rename(const char *from, const char *to)
{
    record(CALLER, "rename %s %s", from, to);
    return NEXT(rename)(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    record(CALLER, "renameat %s %s", from, to);
    return NEXT(renameat)(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    record(CALLER, "renameat2 %s %s", from, to);
    return NEXT(renameat2)(from_dir, from, to_dir, to, flags);
}

int link(const char *from, const char *to)
{
    record(CALLER, "link %s %s", from, to);
    return NEXT(link)(from, to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    if (*from == '\0') {
        char what[64];
        describe(what, sizeof what, from_dir);
        record(CALLER, "linkat%s %s", what, to);
    } else {
        record(CALLER, "linkat %s %s", from, to);
    }
    return NEXT(linkat)(from_dir, from, to_dir, to, flags);
}

/* A name among syscall()'s arguments, which come as longs. */
static const char *text(long argument)
{
    return (const char *)argument; /* NOLINT(performance-no-int-to-ptr) */
}

/* The same calls made through syscall(), as a library may make those its
   C library has no wrapper for. */
long syscall(long number, ...)
{
    va_list args;
    long a[6];
    va_start(args, number);
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(args, long);
    va_end(args);
    const void *caller = CALLER;
    switch (number) {
    case SYS_fsync:
        record_fd_call(caller, "fsync", (int)a[0]);
        break;
    case SYS_fdatasync:
        record_fd_call(caller, "fdatasync", (int)a[0]);
        break;
#ifdef SYS_renameat
    case SYS_renameat:
        record(caller, "renameat %s %s", text(a[1]), text(a[3]));
        break;
#endif
#ifdef SYS_renameat2
    case SYS_renameat2:
        record(caller, "renameat2 %s %s", text(a[1]), text(a[3]));
        break;
#endif
    case SYS_linkat:
        record(caller, "linkat %s %s", text(a[1]), text(a[3]));
        break;
    default:
        break;
    }
    return NEXT(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
