// SPDX-License-Identifier: MIT
#include "pwcopy.h"

#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

Slot temp_slot, backup_slot, lock_slot, link_slot;

namespace {

constexpr int fatal_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,   SIGALRM,
                                 SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
sigset_t fatal;

void on_fatal_signal(int signal)
{
    for (Slot *slot : {&temp_slot, &backup_slot, &lock_slot, &link_slot})
        if (slot->held)
            unlinkat(slot->dir, slot->name, 0);
    // The handler was reset: the signal, pending until the handler returns,
    // ends the run as it would have.
    (void)raise(signal);
}

volatile sig_atomic_t lock_wait_over;

// Either lock, held by another process for longer than the wait.
void report_held(const Output &out, const std::string &lock, long holder, int wait)
{
    report(out.shown + " is locked by process " + std::to_string(holder) + " (" + lock +
           ", held for more than " + std::to_string(wait) + " seconds); it is unchanged");
}

// A lock file that anyone could have put there is opened without following
// a link or waiting on a pipe, and is taken only as a plain file.  The
// one that is locked must have one name: a second could be another
// directory's lock.  The link lock has two for a moment as a tool takes it.
int open_lock_file(int dir, const char *name, int flags, bool one_name)
{
    int fd = openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd >= 0 &&
        (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (one_name && st.st_nlink != 1))) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// The process ID a lock file names, 0 if it names none, -1 if it is not a
// plain file.
pid_t lock_holder(int dir, const char *lock)
{
    char text[32] = {};
    int fd = open_lock_file(dir, lock, O_RDONLY, false);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    char *end = nullptr;
    long pid = strtol(text, &end, 10);
    bool whole = end != text && (*end == '\0' || strcmp(end, "\n") == 0);
    return whole && pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// The fcntl lock on .pwd.lock that lckpwdf() and the account tools take:
// F_SETLKW, cut short by a timer after the tools' wait.  The timer's
// signal is one of the real-time ones, so that SIGALRM stays the caller's.
int wait_for_directory_lock(int dir, const std::string &path, int seconds, const Output &out)
{
    int fd = open_lock_file(dir, ".pwd.lock", O_WRONLY | O_CREAT, true);
    if (fd < 0) {
        if (errno == EPERM || errno == ELOOP || errno == ENXIO)
            output_refused(out, path + ": not a plain file with one name (a link, a pipe or a "
                                       "second name of another file); it is not taken");
        else
            output_failed(out, ("cannot open " + path).c_str(), errno);
        return -1;
    }
    struct sigaction wake {
    }, old_action{};
    wake.sa_handler = [](int) { lock_wait_over = 1; };
    sigemptyset(&wake.sa_mask);
    sigaction(SIGRTMIN, &wake, &old_action);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGRTMIN;
    timer_t timer{};
    bool timed = timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
    itimerspec wait{};
    wait.it_value.tv_sec = seconds;
    lock_wait_over = 0;
    if (timed)
        timed = timer_settime(timer, 0, &wait, nullptr) == 0;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int taken;
    int error = 0;
    while ((taken = fcntl(fd, F_SETLKW, &lock)) != 0 && errno == EINTR && !lock_wait_over) {
    }
    if (taken != 0)
        error = errno;
    if (timed)
        timer_delete(timer);
    sigaction(SIGRTMIN, &old_action, nullptr);
    if (taken == 0 && timed)
        return fd;
    if (taken == 0) {
        close(fd);
        output_failed(out, "cannot set a timer for the lock", ENOTSUP);
        return -1;
    }
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    if (error == EINTR && fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK)
        report_held(out, path, holder.l_pid, seconds);
    else
        output_refused(out, path + ": cannot lock: " + reason(error == EINTR ? ETIMEDOUT : error));
    close(fd);
    return -1;
}

void pause_a_second()
{
    timespec second{1, 0};
    while (nanosleep(&second, &second) != 0 && errno == EINTR) {
    }
}

} // namespace

void catch_fatal_signals()
{
    sigemptyset(&fatal);
    for (int s : fatal_signals)
        sigaddset(&fatal, s);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND;
    action.sa_mask = fatal;
    for (int s : fatal_signals) {
        struct sigaction was {};
        if (sigaction(s, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            (void)sigaction(s, &action, nullptr);
    }
}

void block_fatal_signals(sigset_t *old)
{
    sigprocmask(SIG_BLOCK, &fatal, old);
}

void restore_signals(const sigset_t *old)
{
    sigprocmask(SIG_SETMASK, old, nullptr);
}

void Owned::remove()
{
    sigset_t old;
    block_fatal_signals(&old);
    if (slot_.held)
        unlinkat(slot_.dir, slot_.name, 0);
    slot_.held = 0;
    restore_signals(&old);
}

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool process_is_alive(long pid)
{
    return pid > 0 && pid <= INT_MAX && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

Locks::~Locks()
{
    link_.remove();
    lock_.remove();
    if (directory_lock_ >= 0)
        close(directory_lock_);
}

bool Locks::take(int dir, const std::string &name, const std::string &shown, int wait,
                 const Output &out)
{
    directory_lock_ = wait_for_directory_lock(dir, shown + ".pwd.lock", wait, out);
    if (directory_lock_ < 0)
        return false;

    // name.lock, linked from name.<pid>, which holds our process ID: link()
    // makes it only if no one holds it.  A live holder is waited for, once
    // a second; a lock whose process is gone is taken over.  name.<pid> is
    // made new: whatever a dead run or anyone else left there is removed,
    // never written through.
    const std::string lock = name + ".lock", lock_shown = shown + escaped(lock);
    const std::string pid = std::to_string(getpid()), own = name + "." + pid;
    (void)unlinkat(dir, own.c_str(), 0);
    bool made = link_.create(dir, own, [&](int at, const char *file) {
        int fd = openat(at, file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        bool written = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        if (close(fd) == 0 && written)
            return true;
        int error = errno;
        unlinkat(at, file, 0);
        errno = error;
        return false;
    });
    if (!made) {
        output_failed(
            out, ("cannot create a lock file in " + (shown.empty() ? "." : shown)).c_str(), errno);
        return false;
    }
    for (int waited = 0, takeovers = 0;;) {
        if (lock_.create(dir, lock, [&](int at, const char *file) {
                return linkat(at, link_.name(), at, file, 0) == 0;
            })) {
            link_.remove();
            return true;
        }
        if (errno != EEXIST) {
            output_refused(out, lock_shown + ": cannot create the lock: " + reason(errno));
            return false;
        }
        pid_t holder = lock_holder(dir, lock.c_str());
        if (holder < 0) {
            output_refused(out, lock_shown + ": not a plain file with one name; it is not taken");
            return false;
        }
        if (holder == 0) {
            output_refused(out, lock_shown +
                                    " names no process; remove it if no account tool is running");
            return false;
        }
        if (process_is_alive(holder)) {
            if (waited++ == wait) {
                report_held(out, lock_shown, holder, wait);
                return false;
            }
            pause_a_second();
            continue;
        }
        if (++takeovers > 3) {
            output_refused(out, lock_shown + ": other stale locks keep taking its place");
            return false;
        }
        if (unlinkat(dir, lock.c_str(), 0) != 0 && errno != ENOENT) {
            output_refused(out, lock_shown + ": cannot remove the stale lock: " + reason(errno));
            return false;
        }
    }
}

namespace {

// The process ID that `name` carries after `prefix`, up to `end`, or 0.
long pid_in(const std::string &name, const std::string &prefix, const std::string &end)
{
    if (name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    const char *digits = name.c_str() + prefix.size();
    char *after = nullptr;
    long pid = strtol(digits, &after, 10);
    if (after == digits || !isdigit(static_cast<unsigned char>(*digits)) ||
        std::string(after).compare(0, end.size(), end) != 0 || (end.empty() && *after != '\0'))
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
        if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            leftover(std::string(e->d_name), st))
            unlinkat(dir, e->d_name, 0);
    }
    closedir(d);
}

} // namespace

void remove_leftovers(int lock_dir, const std::string &name, int file_dir)
{
    // Temporary files: .pwcopy-<pid>-...
    sweep(file_dir, [](const std::string &entry, const struct stat &) {
        long pid = pid_in(entry, ".pwcopy-", "-");
        return pid != 0 && !process_is_alive(pid);
    });
    // A lock's own file, name.<pid>, which holds that process ID, or is
    // still empty when its run was killed as it made it.
    std::string base = name + ".";
    sweep(lock_dir, [&](const std::string &entry, const struct stat &st) {
        long pid = pid_in(entry, base, "");
        return pid != 0 && !process_is_alive(pid) &&
               (st.st_size == 0 || lock_holder(lock_dir, entry.c_str()) == pid);
    });
}
