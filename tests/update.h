// SPDX-License-Identifier: MIT
// What the update calls' tests share: a whole update in one call, a child
// process that reports, a live process that does nothing, and the fixture
// of a fresh directory.
#pragma once

#include "pwent.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include "files.h"
#include "streams.h"

using Names = std::set<std::string>;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string read_all(FILE *in)
{
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        text.append(buf, n);
    return text;
}

inline bool write_all(FILE *out, const std::string &text)
{
    return fwrite(text.data(), 1, text.size(), out) == text.size();
}

// One whole update that writes `text`: commit's result, or -1 when begin
// fails; errno as the call that failed left it.
inline int update_to(const std::string &path, const std::string &text, unsigned flags = 0,
                     int wait = 0)
{
    pwent_update *update = pwent_update_begin(path.c_str(), wait, flags);
    if (update == nullptr)
        return -1;
    FILE *out = pwent_update_new(update);
    if (out == nullptr || !write_all(out, text)) {
        int error = errno;
        pwent_update_abort(update);
        errno = error;
        return -1;
    }
    return pwent_update_commit(update);
}

inline std::string errno_name(int error)
{
    return std::to_string(error) + " (" + strerror(error) + ")";
}

// Runs `body` in a child process: what it returns is its report, empty
// when everything went as it should.  A child still running after
// `limit` seconds is killed, and says so.
template <typename Body>
std::string in_child(Body body, int limit = 60)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string report = body();
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    auto deadline = Clock::now() + std::chrono::seconds(limit);
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            report += "the child did not end in " + std::to_string(limit) + " seconds";
            break;
        }
        pollfd ready{fds[0], POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[512];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        report.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += " (the child ended with status " + std::to_string(status) + ")";
    return report;
}

// A live process that does nothing until it is ended.
class Sleeper {
public:
    Sleeper() : pid_(fork())
    {
        if (pid_ == 0) {
            for (;;)
                pause();
        }
    }
    ~Sleeper()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Sleeper(const Sleeper &) = delete;
    Sleeper &operator=(const Sleeper &) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

class Update : public ::testing::Test {
public:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()) << strerror(errno); }
    std::string path(const std::string &name = "passwd") const { return dir.at(name); }
    Names names() const { return listing(dir.path()); }
    // Removes the files the rows of a table make, so each starts afresh.
    void clear() const
    {
        for (const auto &name : names())
            TempDir::remove_all(path(name));
    }

    TempDir dir{"pwent-update"};
};
