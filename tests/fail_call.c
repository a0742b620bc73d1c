/* SPDX-License-Identifier: MIT */
/* Preloaded into a program, fails one call that libpwent makes, as
   PWENT_FAIL_CALL="FUNCTION:K:ERRNO[:NAME]" says: the K-th call of
   FUNCTION that libpwent makes once the program has called
   pwent_fail_call_arm() returns -1 with ERRNO (a name such as EIO, or a
   number) and does nothing.  FUNCTION may be several, "renameat|renameat2",
   counted together.  With NAME, only the calls given that name count: the
   last part of a path, the new name of a rename or link, an attribute's
   name.  Afterwards pwent_fail_call_fired() says which call failed, or
   gives NULL.

   Only libpwent's own calls count, told by their return address, so that
   the program's and the C library's do not.  The stat calls count as
   "fstatat" under every name glibc has given them. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

static struct {
    int parsed;
    char functions[128];
    long k;
    int error;
    char name[256];
} want;

static int armed;
static long counted;
static char fired[512];

void pwent_fail_call_arm(void);
const char *pwent_fail_call_fired(void);

void pwent_fail_call_arm(void)
{
    counted = 0;
    fired[0] = '\0';
    armed = 1;
}

const char *pwent_fail_call_fired(void)
{
    return fired[0] != '\0' ? fired : NULL;
}

static const struct {
    const char *name;
    int value;
} errors[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},         {"EROFS", EROFS},
    {"EXDEV", EXDEV},   {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOTSUP", ENOTSUP},
    {"EINVAL", EINVAL}, {"EPERM", EPERM},   {"EACCES", EACCES},         {"EINTR", EINTR},
    {"ENOENT", ENOENT}, {"EBUSY", EBUSY},   {"ENOMEM", ENOMEM},         {"EMLINK", EMLINK},
    {"ESTALE", ESTALE}, {"EFBIG", EFBIG},   {"EAGAIN", EAGAIN},         {"EBADF", EBADF},
};

static void parse(void)
{
    want.parsed = 1;
    const char *spec = getenv("PWENT_FAIL_CALL");
    if (spec == NULL)
        return;
    char copy[512];
    if (snprintf(copy, sizeof copy, "%s", spec) >= (int)sizeof copy)
        return;
    char *save = NULL;
    const char *function = strtok_r(copy, ":", &save);
    const char *k = strtok_r(NULL, ":", &save);
    const char *error = strtok_r(NULL, ":", &save);
    const char *name = strtok_r(NULL, "", &save);
    if (function == NULL || k == NULL || error == NULL)
        return;
    want.error = (int)strtol(error, NULL, 10);
    for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i)
        if (strcmp(errors[i].name, error) == 0)
            want.error = errors[i].value;
    want.k = strtol(k, NULL, 10);
    (void)snprintf(want.name, sizeof want.name, "%s", name != NULL ? name : "");
    /* "|a|b|", so that "|a|" finds a whole name. */
    (void)snprintf(want.functions, sizeof want.functions, "|%s|", function);
}

static int from_libpwent(const void *address)
{
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == NULL)
        return 0;
    const char *slash = strrchr(info.dli_fname, '/');
    return strncmp(slash != NULL ? slash + 1 : info.dli_fname, "libpwent.so", 11) == 0;
}

static const char *last_part(const char *path)
{
    const char *slash = path != NULL ? strrchr(path, '/') : NULL;
    return slash != NULL ? slash + 1 : path;
}

/* The errno that this call fails with, or 0 where it is to be made. */
static int failure(const char *function, const char *name, const void *caller)
{
    if (!want.parsed)
        parse();
    if (!armed || want.k <= 0)
        return 0;
    char listed[64];
    (void)snprintf(listed, sizeof listed, "|%s|", function);
    if (strstr(want.functions, listed) == NULL)
        return 0;
    if (want.name[0] != '\0' && (name == NULL || strcmp(last_part(name), want.name) != 0))
        return 0;
    if (!from_libpwent(caller) || ++counted != want.k)
        return 0;
    (void)snprintf(fired, sizeof fired, "%s #%ld%s%s", function, counted, name != NULL ? " " : "",
                   name != NULL ? name : "");
    return want.error;
}

#define CALLER __builtin_return_address(0)
/* The next definition of NAME, of type TYPE; a C library without it
   leaves the call failing with ENOSYS. */
#define NEXT(type, name)                             \
    static __typeof__(type) next_##name;             \
    if (next_##name == NULL)                         \
        next_##name = (type)dlsym(RTLD_NEXT, #name); \
    if (next_##name == NULL) {                       \
        errno = ENOSYS;                              \
        return -1;                                   \
    }
#define FAIL(function, name)                          \
    do {                                              \
        int error_ = failure(function, name, CALLER); \
        if (error_ != 0) {                            \
            errno = error_;                           \
            return -1;                                \
        }                                             \
    } while (0)

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    FAIL("renameat", to);
    NEXT(int (*)(int, const char *, int, const char *), renameat);
    return next_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    FAIL("renameat2", to);
    NEXT(int (*)(int, const char *, int, const char *, unsigned), renameat2);
    return next_renameat2(from_dir, from, to_dir, to, flags);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    FAIL("linkat", to);
    NEXT(int (*)(int, const char *, int, const char *, int), linkat);
    return next_linkat(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dir, const char *name, int flags)
{
    FAIL("unlinkat", name);
    NEXT(int (*)(int, const char *, int), unlinkat);
    return next_unlinkat(dir, name, flags);
}

int fstatat(int dir, const char *name, struct stat *st, int flags)
{
    FAIL("fstatat", name);
    NEXT(int (*)(int, const char *, struct stat *, int), fstatat);
    return next_fstatat(dir, name, st, flags);
}

#if defined(__GLIBC__)
int fstatat64(int dir, const char *name, struct stat64 *st, int flags)
{
    FAIL("fstatat", name);
    NEXT(int (*)(int, const char *, struct stat64 *, int), fstatat64);
    return next_fstatat64(dir, name, st, flags);
}

/* Before glibc 2.33 the stat calls went through these. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier) */
int __fxstatat(int version, int dir, const char *name, struct stat *st, int flags);
/* NOLINTNEXTLINE(bugprone-reserved-identifier) */
int __fxstatat(int version, int dir, const char *name, struct stat *st, int flags)
{
    FAIL("fstatat", name);
    NEXT(int (*)(int, int, const char *, struct stat *, int), __fxstatat);
    return next___fxstatat(version, dir, name, st, flags);
}

/* NOLINTNEXTLINE(bugprone-reserved-identifier) */
int __fxstatat64(int version, int dir, const char *name, struct stat64 *st, int flags);
/* NOLINTNEXTLINE(bugprone-reserved-identifier) */
int __fxstatat64(int version, int dir, const char *name, struct stat64 *st, int flags)
{
    FAIL("fstatat", name);
    NEXT(int (*)(int, int, const char *, struct stat64 *, int), __fxstatat64);
    return next___fxstatat64(version, dir, name, st, flags);
}
#endif

int fsync(int fd)
{
    FAIL("fsync", NULL);
    NEXT(int (*)(int), fsync);
    return next_fsync(fd);
}

int fdatasync(int fd)
{
    FAIL("fdatasync", NULL);
    NEXT(int (*)(int), fdatasync);
    return next_fdatasync(fd);
}

int fchown(int fd, uid_t owner, gid_t group)
{
    FAIL("fchown", NULL);
    NEXT(int (*)(int, uid_t, gid_t), fchown);
    return next_fchown(fd, owner, group);
}

int fchmod(int fd, mode_t mode)
{
    FAIL("fchmod", NULL);
    NEXT(int (*)(int, mode_t), fchmod);
    return next_fchmod(fd, mode);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
    FAIL("fsetxattr", name);
    NEXT(int (*)(int, const char *, const void *, size_t, int), fsetxattr);
    return next_fsetxattr(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char *name)
{
    FAIL("fremovexattr", name);
    NEXT(int (*)(int, const char *), fremovexattr);
    return next_fremovexattr(fd, name);
}

#if defined(__GLIBC__)
typedef off64_t offset;
#else
typedef off_t offset;
#endif

ssize_t copy_file_range(int in, offset *in_at, int out, offset *out_at, size_t length,
                        unsigned flags)
{
    FAIL("copy_file_range", NULL);
    NEXT(ssize_t(*)(int, offset *, int, offset *, size_t, unsigned), copy_file_range);
    return next_copy_file_range(in, in_at, out, out_at, length, flags);
}

ssize_t write(int fd, const void *bytes, size_t length)
{
    FAIL("write", NULL);
    NEXT(ssize_t(*)(int, const void *, size_t), write);
    return next_write(fd, bytes, length);
}

ssize_t pread(int fd, void *bytes, size_t length, off_t at)
{
    FAIL("pread", NULL);
    NEXT(ssize_t(*)(int, void *, size_t, off_t), pread);
    return next_pread(fd, bytes, length, at);
}

#if defined(__GLIBC__)
ssize_t pread64(int fd, void *bytes, size_t length, off64_t at)
{
    FAIL("pread", NULL);
    NEXT(ssize_t(*)(int, void *, size_t, off64_t), pread64);
    return next_pread64(fd, bytes, length, at);
}
#endif

/* The stream's own writes are the C library's calls, not libpwent's: a
   failed flush is failed here whole, leaving the bytes unwritten. */
int fflush(FILE *stream)
{
    int error = failure("fflush", NULL, CALLER);
    if (error != 0) {
        errno = error;
        return EOF;
    }
    NEXT(int (*)(FILE *), fflush);
    return next_fflush(stream);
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
    const char *function = NULL, *name = NULL;
    switch (number) {
#ifdef SYS_renameat
    case SYS_renameat:
        function = "renameat";
        name = text(a[3]);
        break;
#endif
#ifdef SYS_renameat2
    case SYS_renameat2:
        function = "renameat2";
        name = text(a[3]);
        break;
#endif
    case SYS_linkat:
        function = "linkat";
        name = text(a[3]);
        break;
    case SYS_unlinkat:
        function = "unlinkat";
        name = text(a[1]);
        break;
#if defined(SYS_newfstatat) || defined(SYS_fstatat64)
#ifdef SYS_newfstatat
    case SYS_newfstatat:
#else
    case SYS_fstatat64:
#endif
        function = "fstatat";
        name = text(a[1]);
        break;
#endif
    case SYS_fsync:
        function = "fsync";
        break;
    case SYS_fdatasync:
        function = "fdatasync";
        break;
#ifdef SYS_copy_file_range
    case SYS_copy_file_range:
        function = "copy_file_range";
        break;
#endif
    default:
        break;
    }
    if (function != NULL) {
        int error = failure(function, name, CALLER);
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    NEXT(long (*)(long, ...), syscall);
    return next_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
