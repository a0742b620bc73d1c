// SPDX-License-Identifier: MIT
#include "pwcopy.h"

#include <pwent.h>

#include <errno.h>
#include <limits.h>
#include <time.h>

namespace {

// Between tries at the locks.
constexpr long pause_ns = 50L * 1000 * 1000;

long long now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The locks stayed held for the whole wait: the library names the lock
// still held and its holder, as the update says only that they were held.
void report_held(const char *output, const Options &options, const Output &out)
{
    char lock[PATH_MAX + 16];
    long holder = pwent_update_holder(output, lock, sizeof lock);
    const std::string held =
        ", held for more than " + std::to_string(options.lock_wait) + " seconds); it is unchanged";
    if (holder > 0)
        report(out.shown + " is locked by process " + std::to_string(holder) + " (" +
               escaped(lock) + held);
    else if (holder == 0)
        report(out.shown + " is locked by another process (" + escaped(lock) + held);
    else if (errno == ESRCH)
        output_refused(out, escaped(lock) +
                                " names no process; remove it if no account tool is running");
    else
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
