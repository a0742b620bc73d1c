// SPDX-License-Identifier: MIT
#include "locks.h"
#include "errors.h"
#include "resolve.h"

#include <ctype.h>
#include <pthread.h>
#include <stdint.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace pwent {

namespace {

int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Waiting is polling: a sleep that grows to a tenth of a second, so that
// no timer or signal is needed, and a caller with every signal blocked or
// no timers left waits as long as it asked and no longer.
struct Deadline {
    int64_t end;
    int64_t step = 1000000;

    explicit Deadline(int seconds) : end(now_ns() + static_cast<int64_t>(seconds) * 1000000000) {}
    // False once the time is up.
    bool pause()
    {
        int64_t left = end - now_ns();
        if (left <= 0)
            return false;
        int64_t nap = step < left ? step : left;
        step = step * 2 < 100000000 ? step * 2 : 100000000;
        timespec t{static_cast<time_t>(nap / 1000000000), static_cast<long>(nap % 1000000000)};
        // A signal cuts it short; the loop asks again.
        (void)nanosleep(&t, nullptr);
        return true;
    }
};

// A lock file that anyone could have put there is opened without
// following a link or waiting on a pipe, and is taken only as a plain
// file.  The one that is locked must have one name: a second could be
// another directory's lock.
int open_lock_file(int dir, const char *name, int flags, bool one_name)
{
    int fd = open_at(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    // The kernel refuses a planted link with EACCES where it protects
    // sticky directories, ELOOP elsewhere, and a directory opened for
    // writing with EISDIR, which would name PATH; none is a plain file.
    if (fd < 0 && (errno == ELOOP || errno == ENXIO || errno == EISDIR ||
                   (errno == EACCES && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode))))
        errno = EPERM;
    if (fd >= 0 &&
        (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (one_name && st.st_nlink != 1))) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// The process ID a lock file names: 0 if it names none, -1 and errno if it
// cannot be read or is not a plain file.  The file read goes in `opened`.
long lock_holder(int dir, const char *lock, struct stat *opened = nullptr)
{
    char text[32] = {};
    int fd = open_lock_file(dir, lock, O_RDONLY, false);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    if (opened != nullptr && fstat(fd, opened) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    ssize_t n = retry([&] { return read(fd, text, sizeof text - 1); });
    close(fd);
    if (n <= 0 || !isdigit(static_cast<unsigned char>(text[0])))
        return 0;
    char *end = nullptr;
    long pid = strtol(text, &end, 10);
    bool whole = *end == '\0' || strcmp(end, "\n") == 0;
    return whole && pid > 0 && pid <= INT_MAX ? pid : 0;
}

// The write lock on .pwd.lock.  Open-file-description locks conflict with
// the classic ones that lckpwdf() and the account tools take, and with
// each other within a process, so that threads exclude each other too;
// a kernel without them (before 3.15) has the classic lock alone.
bool try_directory_lock(DirectoryLock &lock)
{
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (fcntl(lock.fd, F_OFD_SETLK, &l) == 0)
        return true;
    if (errno != EINVAL)
        return false;
    lock.classic = true;
    return fcntl(lock.fd, F_SETLK, &l) == 0;
}

// The directories whose .pwd.lock each thread holds, so that a second
// update there fails at once rather than waiting on itself.  A fixed table
// read and written with atomics alone: a fork, from any thread at any
// moment, leaves no lock of ours held in the child, whose process ID no
// entry of the parent's carries.
struct Held {
    uintptr_t thread;
    pid_t pid;
    dev_t dev;
    ino_t ino;
};
constexpr int most_held = 64;
// An entry being filled in.
constexpr uintptr_t claimed = 1;
Held held[most_held];

// A thread-local variable would make the library need the dynamic
// linker's TLS call; the thread's own ID does as well.
uintptr_t this_thread()
{
    pthread_t self = pthread_self();
    uintptr_t id = 0;
    memcpy(&id, &self, sizeof self < sizeof id ? sizeof self : sizeof id);
    return id;
}

bool held_here(dev_t dev, ino_t ino)
{
    pid_t pid = getpid();
    for (Held &h : held)
        if (__atomic_load_n(&h.thread, __ATOMIC_ACQUIRE) == this_thread() &&
            __atomic_load_n(&h.pid, __ATOMIC_RELAXED) == pid && h.dev == dev && h.ino == ino)
            return true;
    return false;
}

// A free entry, or one that a parent process left in this one's copy.
int list_held(dev_t dev, ino_t ino)
{
    pid_t pid = getpid();
    for (int i = 0; i < most_held; ++i) {
        Held &h = held[i];
        uintptr_t was = __atomic_load_n(&h.thread, __ATOMIC_ACQUIRE);
        if (was != 0 && (was == claimed || __atomic_load_n(&h.pid, __ATOMIC_RELAXED) == pid))
            continue;
        if (!__atomic_compare_exchange_n(&h.thread, &was, claimed, false, __ATOMIC_ACQUIRE,
                                         __ATOMIC_RELAXED))
            continue;
        __atomic_store_n(&h.pid, pid, __ATOMIC_RELAXED);
        h.dev = dev;
        h.ino = ino;
        __atomic_store_n(&h.thread, this_thread(), __ATOMIC_RELEASE);
        return i;
    }
    return -1;
}

// name.<pid>, made new and holding our process ID, from which name.lock
// is linked: whatever a dead run or anyone else left under that name is
// removed, never written through.
bool make_own_file(int dir, const char *own, const char *pid)
{
    (void)unlinkat(dir, own, 0);
    int fd = open_at(dir, own, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t length = strlen(pid);
    bool written = write(fd, pid, length) == static_cast<ssize_t>(length);
    int error = errno;
    if (close(fd) == 0 && written)
        return true;
    unlinkat(dir, own, 0);
    return fail(written ? errno : error);
}

// name.lock: link() makes it only if no one holds it.  A live holder, or a
// lock that names no process (one a tool is still writing, or cannot be
// told from one), is waited for; one whose process is gone is taken over.
bool link_lock(LinkLock &locks, int dir, const char *own, Deadline deadline)
{
    for (int takeovers = 0;;) {
        if (linkat(dir, own, dir, locks.name, 0) == 0) {
            struct stat st {};
            if (fstatat(dir, own, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                int error = errno;
                unlinkat(dir, locks.name, 0);
                return fail(error);
            }
            locks.linked = true;
            locks.dev = st.st_dev;
            locks.ino = st.st_ino;
            return true;
        }
        if (errno != EEXIST)
            return false;
        struct stat stale {
        }, now{};
        long pid = lock_holder(dir, locks.name, &stale);
        if (pid < 0)
            return false;
        // One that names this process is one it failed to remove: under
        // .pwd.lock, no other update of this process holds it.
        if (pid == 0 || (pid != getpid() && process_is_alive(pid))) {
            if (!deadline.pause())
                return fail(EAGAIN);
            continue;
        }
        if (++takeovers > 3)
            return fail(EAGAIN);
        // Only the dead process's lock is removed: a tool that took it over
        // meanwhile has linked its own in its place.
        if (fstatat(dir, locks.name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            now.st_dev != stale.st_dev || now.st_ino != stale.st_ino)
            continue;
        if (unlinkat(dir, locks.name, 0) != 0 && errno != ENOENT)
            return false;
    }
}

// The process ID that `entry` carries after `prefix`, up to a dash (or the
// end, where `whole`), or 0.
long pid_in(const char *entry, const char *prefix, bool whole)
{
    size_t length = strlen(prefix);
    if (strncmp(entry, prefix, length) != 0 || !isdigit(static_cast<unsigned char>(entry[length])))
        return 0;
    char *after = nullptr;
    long pid = strtol(entry + length, &after, 10);
    if (whole ? *after != '\0' : *after != '-')
        return 0;
    return pid;
}

// Removes the plain files in dir that `leftover` names as a dead run's.
template <typename Leftover>
void sweep(int dir, Leftover leftover)
{
    // Its own open of the directory: a duplicate would share the offset.
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0)
            close(fd);
        return;
    }
    // cppcheck-suppress readdirCalled ; readdir_r is the deprecated one
    while (const dirent *e = readdir(d)) {
        struct stat st {};
        if (e->d_name[0] != '.' && strchr(e->d_name, '.') == nullptr)
            continue;
        if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            leftover(e->d_name, st))
            unlinkat(dir, e->d_name, 0);
    }
    closedir(d);
}

} // namespace

long holder(int dir, const char *name, bool &directory_lock)
{
    // The directory's lock first, as it is taken first.
    directory_lock = false;
    int fd = open_lock_file(dir, ".pwd.lock", O_RDONLY, false);
    if (fd >= 0) {
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        int got = fcntl(fd, F_OFD_GETLK, &l);
        if (got != 0 && errno == EINVAL) {
            l = {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            got = fcntl(fd, F_GETLK, &l);
        }
        close(fd);
        // An open file description's lock has no process the kernel names.
        directory_lock = got == 0 && l.l_type != F_UNLCK;
        if (directory_lock && l.l_pid > 0)
            return l.l_pid;
    }
    char lock[NAME_MAX + 1];
    if (snprintf(lock, sizeof lock, "%s.lock", name) >= static_cast<int>(sizeof lock)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st {};
    long pid = lock_holder(dir, lock, &st);
    if (pid > 0 && process_is_alive(pid)) {
        directory_lock = false;
        return pid;
    }
    if (directory_lock)
        return 0;
    if (pid == 0 && fstatat(dir, lock, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return names_none;
    errno = ENOENT;
    return -1;
}

bool process_is_alive(long pid)
{
    return pid > 0 && pid <= INT_MAX && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

bool take_directory_lock(DirectoryLock &lock, int dir, int wait)
{
    struct stat st {};
    if (fstat(dir, &st) != 0)
        return false;
    if (held_here(st.st_dev, st.st_ino))
        return fail(EDEADLK);
    lock.fd = open_lock_file(dir, ".pwd.lock", O_WRONLY | O_CREAT, true);
    if (lock.fd < 0)
        return false;
    for (Deadline deadline(wait); !try_directory_lock(lock);) {
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
            return false;
        if (!deadline.pause())
            return fail(EAGAIN);
    }
    lock.pid = getpid();
    lock.dev = st.st_dev;
    lock.ino = st.st_ino;
    lock.dir = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (lock.dir < 0)
        return false;
    lock.slot = list_held(st.st_dev, st.st_ino);
    return lock.slot >= 0 || fail(ENOLCK);
}

void release_directory_lock(DirectoryLock &lock)
{
    int error = errno;
    if (lock.slot >= 0)
        __atomic_store_n(&held[lock.slot].thread, uintptr_t{0}, __ATOMIC_RELEASE);
    // Closing lets the lock go only where no forked child shares it.
    if (lock.fd >= 0 && lock.pid == getpid()) {
        struct flock l {};
        l.l_type = F_UNLCK;
        l.l_whence = SEEK_SET;
        (void)fcntl(lock.fd, lock.classic ? F_SETLK : F_OFD_SETLK, &l);
    }
    if (lock.fd >= 0)
        close(lock.fd);
    if (lock.dir >= 0)
        close(lock.dir);
    lock.fd = lock.dir = lock.slot = -1;
    errno = error;
}

bool take_link_lock(LinkLock &lock, int dir, const char *name, int wait)
{
    char pid[16], own[NAME_MAX + 1];
    (void)snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    if (snprintf(own, sizeof own, "%s.%s", name, pid) >= static_cast<int>(sizeof own) ||
        snprintf(lock.name, sizeof lock.name, "%s.lock", name) >=
            static_cast<int>(sizeof lock.name))
        return fail(ENAMETOOLONG);
    lock.pid = getpid();
    lock.dir = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (lock.dir < 0 || !make_own_file(dir, own, pid))
        return false;
    bool taken = link_lock(lock, dir, own, Deadline(wait));
    int error = errno;
    unlinkat(dir, own, 0);
    errno = error;
    return taken;
}

int still_held(const LinkLock &lock)
{
    struct stat st {};
    if (!lock.linked)
        return 0;
    if (fstatat(lock.dir, lock.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    return st.st_dev == lock.dev && st.st_ino == lock.ino ? 1 : 0;
}

void release_link_lock(LinkLock &lock)
{
    int error = errno;
    // Another's lock, linked after it took ours over, is theirs to remove,
    // and a forked child's copy is the parent's.  A lock that names this
    // live process is taken over by no other, so one that cannot be looked
    // at is still ours.
    if (lock.pid == getpid() && still_held(lock) != 0)
        unlinkat(lock.dir, lock.name, 0);
    lock.linked = false;
    if (lock.dir >= 0)
        close(lock.dir);
    lock.dir = -1;
    errno = error;
}

void remove_leftovers(int lock_dir, const char *name, int file_dir)
{
    // Temporary files: this library's, and pwcopy 1.2's.
    sweep(file_dir, [](const char *entry, const struct stat &) {
        long pid = pid_in(entry, ".pwent-", false);
        if (pid == 0)
            pid = pid_in(entry, ".pwcopy-", false);
        return pid != 0 && !process_is_alive(pid);
    });
    // A lock's own file, name.<pid>, which holds that process ID, or is
    // still empty when its run was killed as it made it.
    char base[NAME_MAX + 2];
    if (snprintf(base, sizeof base, "%s.", name) >= static_cast<int>(sizeof base))
        return;
    sweep(lock_dir, [&](const char *entry, const struct stat &st) {
        long pid = pid_in(entry, base, true);
        return pid != 0 && !process_is_alive(pid) &&
               (st.st_size == 0 || lock_holder(lock_dir, entry) == pid);
    });
}

} // namespace pwent
