// SPDX-License-Identifier: MIT
// Real files for the tests: a temporary directory, its listing and a
// snapshot of it, a real unprivileged user in a child process, and another
// process that holds the account tools' lock.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary) << data;
}

inline struct stat stat_of(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

// The names in dir, without "." and "..".
inline std::set<std::string> listing(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        ADD_FAILURE() << dir << ": " << strerror(errno);
        return names;
    }
    for (;;) {
        errno = 0;
        // cppcheck-suppress readdirCalled ; readdir_r is the deprecated one
        const dirent *e = readdir(d);
        if (e == nullptr) {
            if (errno != 0)
                ADD_FAILURE() << dir << ": " << strerror(errno);
            break;
        }
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    }
    closedir(d);
    return names;
}

// A fresh directory under /tmp, removed with all it holds.
class TempDir {
public:
    explicit TempDir(const char *prefix = "pwent-test")
    {
        std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
        if (mkdtemp(&tmpl[0]) != nullptr)
            path_ = tmpl;
    }
    ~TempDir() { remove_all(path_); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string at(const std::string &name) const { return path_ + "/" + name; }

    static void remove_all(const std::string &path)
    {
        if (!path.empty())
            (void)nftw(
                path.c_str(),
                [](const char *name, const struct stat *, int, FTW *) { return remove(name); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }

private:
    std::string path_;
};

struct Entry {
    std::string bytes;
    struct stat st {};
};

// The kernel's form of a POSIX ACL: a version, then tag, permissions and
// ID per entry, little-endian.
inline std::string acl_bytes(std::initializer_list<std::array<uint32_t, 3>> entries)
{
    std::string bytes{2, 0, 0, 0};
    for (const auto &e : entries)
        for (auto [value, size] : {std::pair{e[0], 2}, std::pair{e[1], 2}, std::pair{e[2], 4}})
            for (int i = 0; i < size; ++i)
                bytes += static_cast<char>(value >> (8 * i) & 0xff);
    return bytes;
}

// Every entry of dir, with its bytes (a link's target) and metadata; ".."
// only with `parent`, as other tests change the parent of theirs.
inline std::map<std::string, Entry> snapshot(const std::string &dir, bool parent = false)
{
    std::map<std::string, Entry> entries;
    DIR *d = opendir(dir.c_str());
    // cppcheck-suppress readdirCalled ; readdir_r is the deprecated one
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
        if (!parent && strcmp(e->d_name, "..") == 0)
            continue;
        Entry &entry = entries[e->d_name];
        std::string path = dir + "/" + e->d_name;
        lstat(path.c_str(), &entry.st);
        if (S_ISREG(entry.st.st_mode)) {
            entry.bytes = slurp(path);
        } else if (S_ISLNK(entry.st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(path.c_str(), target, sizeof target);
            entry.bytes.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
        }
    }
    if (d != nullptr)
        closedir(d);
    return entries;
}

inline void expect_same(const std::map<std::string, Entry> &before,
                        const std::map<std::string, Entry> &after)
{
    EXPECT_EQ(before.size(), after.size()) << "an entry was made or removed";
    for (const auto &[name, was] : before) {
        SCOPED_TRACE(name);
        auto now = after.find(name);
        ASSERT_NE(now, after.end());
        EXPECT_EQ(now->second.bytes, was.bytes);
        EXPECT_EQ(now->second.st.st_ino, was.st.st_ino);
        EXPECT_EQ(now->second.st.st_nlink, was.st.st_nlink);
        EXPECT_EQ(now->second.st.st_mode, was.st.st_mode);
        EXPECT_EQ(now->second.st.st_uid, was.st.st_uid);
        EXPECT_EQ(now->second.st.st_gid, was.st.st_gid);
        if (S_ISREG(was.st.st_mode)) {
            EXPECT_EQ(now->second.st.st_mtim.tv_sec, was.st.st_mtim.tv_sec);
            EXPECT_EQ(now->second.st.st_mtim.tv_nsec, was.st.st_mtim.tv_nsec);
        }
    }
}

// The unprivileged user that attacks root's runs.
constexpr uid_t nobody = 65534;

// Runs `act` as the unprivileged user, in a child; in the background
// (returning its process ID) or waited for (returning 0 on success).
template <typename Act>
pid_t as_nobody(Act act, bool background = false)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(nobody, nobody, nobody) != 0)
            _exit(3);
        _exit(act() ? 0 : 1);
    }
    if (background || pid < 0)
        return pid;
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

// Takes the fcntl lock that lckpwdf() and the account tools take on path,
// making the file with `mode` if it is not there: the descriptor that
// holds it, or -1.
inline int take_lock(const std::string &path, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd >= 0 && fcntl(fd, F_SETLK, &lock) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Another process, the unprivileged user's or root's, that takes that lock
// on path, holds it until `until` returns, then does `then` and ends, which
// lets the lock go: its process ID once it holds the lock, else -1.
template <typename Until, typename Then>
pid_t hold_lock(const std::string &path, mode_t mode, bool as_user, Until until, Then then)
{
    int ready[2];
    // Close-on-exec, as every pipe of the holder's: a program started
    // meanwhile must not keep one open.
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    auto hold = [&] {
        close(ready[0]);
        if (take_lock(path, mode) < 0 || write(ready[1], "", 1) != 1)
            return false;
        until();
        return then();
    };
    // as_nobody's child ends in it; only root's returns here.
    pid_t pid = as_user ? as_nobody(hold, true) : fork();
    if (pid == 0)
        _exit(hold() ? 0 : 1);
    close(ready[1]);
    char byte;
    bool locked = pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (pid > 0 && !locked)
        waitpid(pid, nullptr, 0);
    return locked ? pid : -1;
}

// As the user, holds that lock on path for a second, then does `then` and
// ends: a race against whoever waits for the lock meanwhile.
template <typename Then>
pid_t user_holds_lock_then(const std::string &path, Then then)
{
    return hold_lock(
        path, 0644, true, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); }, then);
}

// Root's process that holds that lock on path until release(), then does
// `then` and ends.
class LockHolder {
public:
    explicit LockHolder(const std::string &path, const std::function<bool()> &then = nullptr)
    {
        int go[2];
        if (pipe2(go, O_CLOEXEC) != 0)
            return;
        pid_ = hold_lock(
            path, 0600, false,
            [&] {
                close(go[1]);
                char byte;
                (void)!read(go[0], &byte, 1);
            },
            [&] { return then == nullptr || then(); });
        close(go[0]);
        go_ = go[1];
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    bool locked() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The holder's exit status, once it has done `then` and ended.
    int release()
    {
        if (go_ >= 0) {
            close(go_);
            go_ = -1;
            if (pid_ > 0)
                waitpid(pid_, &status_, 0);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    int status_ = -1;
};

// A process that has ended and been reaped: its ID names no live process
// (until the kernel hands it out again, which takes pid_max others).
inline pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return pid;
}
