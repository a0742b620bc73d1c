// SPDX-License-Identifier: MIT
#include "pwcopy.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>

namespace {

constexpr int fatal_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,   SIGALRM,
                                 SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
sigset_t fatal;
volatile sig_atomic_t caught;

void on_fatal_signal(int signal)
{
    if (caught == 0)
        caught = signal;
}

} // namespace

// Without SA_RESTART, so that a read or a wait that the signal cuts short
// returns to the loop that looks at the record.
void catch_fatal_signals()
{
    sigemptyset(&fatal);
    for (int s : fatal_signals)
        sigaddset(&fatal, s);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_mask = fatal;
    for (int s : fatal_signals) {
        struct sigaction was {};
        if (sigaction(s, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            (void)sigaction(s, &action, nullptr);
    }
}

int fatal_signal()
{
    return caught;
}

void end_by(int signal)
{
    (void)::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)raise(signal);
    _Exit(128 + signal);
}

void block_fatal_signals(sigset_t *old)
{
    (void)sigprocmask(SIG_BLOCK, &fatal, old);
}

void restore_signals(const sigset_t *old)
{
    (void)sigprocmask(SIG_SETMASK, old, nullptr);
}

bool wait_unless_signalled(int fd, const timespec *timeout)
{
    sigset_t old;
    block_fatal_signals(&old);
    pollfd input{fd, POLLIN, 0};
    // An error other than a signal is left to the read that follows.
    while (caught == 0 && ppoll(&input, 1, timeout, &old) < 0 && errno == EINTR && fd >= 0) {
    }
    restore_signals(&old);
    return caught == 0;
}
