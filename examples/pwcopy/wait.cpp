// SPDX-License-Identifier: MIT
#include "pwcopy.h"

#include <pwent.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Between tries at the locks.
constexpr long pause_ns = 50 * 1000 * 1000;

long long now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A file that someone else may have put there, opened only to look: no
// link followed, no pipe waited on.
int open_to_look(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

// The process holding .pwd.lock: 0 if none, -1 if one whose process ID
// the kernel does not tell (an open-file-description lock).
long directory_lock_holder(const std::string &path)
{
    int fd = open_to_look(path);
    if (fd < 0)
        return 0;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int got = fcntl(fd, F_OFD_GETLK, &lock);
    if (got != 0 && errno == EINVAL) {
        lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        got = fcntl(fd, F_GETLK, &lock);
    }
    close(fd);
    if (got != 0 || lock.l_type == F_UNLCK)
        return 0;
    return lock.l_pid > 0 ? lock.l_pid : -1;
}

// The process ID that OUTPUT.lock holds, 0 if it holds none.
long link_lock_holder(const std::string &path)
{
    int fd = open_to_look(path);
    if (fd < 0)
        return 0;
    char text[32] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    char *end = nullptr;
    long pid = n > 0 && text[0] >= '0' && text[0] <= '9' ? strtol(text, &end, 10) : 0;
    return pid > 0 && (*end == '\0' || strcmp(end, "\n") == 0) ? pid : 0;
}

// The locks stayed held for the whole wait: who holds them is found by a
// look afterwards, as the update says only that they were held.  The
// locks are in OUTPUT's directory, the link's where OUTPUT is one.
void report_held(const char *output, const Options &options, const Output &out)
{
    const char *slash = strrchr(output, '/');
    const std::string dir(output, slash != nullptr ? slash + 1 - output : 0);
    const std::string directory_lock = dir + ".pwd.lock", link_lock = std::string(output) + ".lock";
    const std::string held =
        ", held for more than " + std::to_string(options.lock_wait) + " seconds); it is unchanged";
    long holder = directory_lock_holder(directory_lock);
    if (holder > 0) {
        report(out.shown + " is locked by process " + std::to_string(holder) + " (" +
               escaped(directory_lock) + held);
        return;
    }
    long linker = link_lock_holder(link_lock);
    if (linker > 0) {
        report(out.shown + " is locked by process " + std::to_string(linker) + " (" +
               escaped(link_lock) + held);
        return;
    }
    if (holder < 0) {
        report(out.shown + " is locked by another process (" + escaped(directory_lock) + held);
        return;
    }
    if (access(link_lock.c_str(), F_OK) == 0) {
        output_refused(out, escaped(link_lock) +
                                " names no process; remove it if no account tool is running");
        return;
    }
    output_failed(out, "cannot lock", EAGAIN);
}

void report_refused(const Output &out, int error)
{
    // The update's only EINVAL for the arguments pwcopy passes.
    if (error == EINVAL)
        report(out.shown + ": names a directory, not a file");
    else
        output_refused(out, out.shown + ": " + reason(error));
}

} // namespace

// One try at a time, so that a signal during the wait ends the run at once.
pwent_update *begin_update(const char *output, const Options &options, const Output &out)
{
    unsigned flags = options.backup ? 0 : PWENT_UPDATE_NO_BACKUP;
    const long long deadline = now_ns() + options.lock_wait * 1000000000LL;
    for (;;) {
        pwent_update *update = pwent_update_begin(output, 0, flags);
        int error = errno;
        if (int signal = fatal_signal()) {
            pwent_update_abort(update);
            end_by(signal);
        }
        if (update != nullptr)
            return update;
        if (error != EAGAIN) {
            report_refused(out, error);
            return nullptr;
        }
        long long left = deadline - now_ns();
        if (left <= 0) {
            report_held(output, options, out);
            return nullptr;
        }
        long nap = left < pause_ns ? static_cast<long>(left) : pause_ns;
        const timespec pause{0, nap};
        if (!wait_unless_signalled(-1, &pause))
            end_by(fatal_signal());
    }
}
