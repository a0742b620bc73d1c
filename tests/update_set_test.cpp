// SPDX-License-Identifier: MIT
// Sets of updates under one lock, committed as one, and an account's line
// read and put under the locks.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "update.h"

namespace {

struct Account {
    const char *file;
    const char *before;
    const char *line;
};
const Account account_files[] = {
    {"group", "root:x:0:\nusers:x:100:\n", "alice:x:1000:"},
    {"gshadow", "root:*::\nusers:!::\n", "alice:!::"},
    {"passwd", "root:x:0:0:root:/root:/bin/sh\n", "alice:x:1000:1000::/home/alice:/bin/sh"},
    {"shadow", "root:*:19000:0:99999:7:::\n", "alice:!:19000:0:99999:7:::"},
};

class Set : public Update {
public:
    void SetUp() override
    {
        Update::SetUp();
        for (const auto &a : account_files) {
            spit(path(a.file), a.before);
            spit(path(std::string(a.file) + "-"), std::string("earlier ") + a.file + "\n");
        }
    }
    // The set's four updates, in the table's order, each with alice put.
    std::vector<pwent_update *> begin_all(int wait = 0)
    {
        std::vector<pwent_update *> set;
        for (const auto &a : account_files) {
            pwent_update *u = set.empty()
                                  ? pwent_update_begin(path(a.file).c_str(), wait, 0)
                                  : pwent_update_also(set[0], path(a.file).c_str(), wait, 0);
            EXPECT_NE(u, nullptr) << a.file << ": " << errno_name(errno);
            if (u == nullptr)
                break;
            set.push_back(u);
            EXPECT_EQ(pwent_update_put_line(u, "alice", a.line), 0)
                << a.file << ": " << errno_name(errno);
        }
        return set;
    }
    void expect_as_before() const
    {
        for (const auto &a : account_files) {
            EXPECT_EQ(slurp(path(a.file)), a.before) << a.file;
            EXPECT_EQ(slurp(path(std::string(a.file) + "-")),
                      std::string("earlier ") + a.file + "\n");
        }
    }
    Names expected_names() const
    {
        Names n{".pwd.lock"};
        for (const auto &a : account_files) {
            n.insert(a.file);
            n.insert(std::string(a.file) + "-");
        }
        return n;
    }
    // Whether another process can take .pwd.lock now.
    bool directory_lock_free() const
    {
        return in_child([&] { return take_lock(path(".pwd.lock"), 0600) >= 0 ? "" : "held"; })
            .empty();
    }
};

TEST_F(Set, CommitAllRenamesEveryFileAndKeepsEachOldOneAsBackup)
{
    auto set = begin_all();
    ASSERT_EQ(set.size(), 4u);
    EXPECT_FALSE(directory_lock_free());
    ASSERT_EQ(pwent_update_commit_all(set.data(), set.size()), 0) << errno_name(errno);
    for (const auto &a : account_files) {
        EXPECT_EQ(slurp(path(a.file)), std::string(a.before) + a.line + "\n") << a.file;
        EXPECT_EQ(slurp(path(std::string(a.file) + "-")), a.before) << a.file;
    }
    EXPECT_EQ(names(), expected_names());
    EXPECT_TRUE(directory_lock_free());
}

TEST_F(Set, EachUpdateOfASetMayEndOnItsOwnAndTheLockGoesWithTheLast)
{
    auto set = begin_all();
    ASSERT_EQ(set.size(), 4u);
    pwent_update_abort(set[1]);
    ASSERT_EQ(pwent_update_commit(set[0]), 0) << errno_name(errno);
    EXPECT_EQ(slurp(path("group")),
              std::string(account_files[0].before) + account_files[0].line + "\n");
    EXPECT_FALSE(directory_lock_free());
    pwent_update *rest[] = {set[3], set[2]};
    ASSERT_EQ(pwent_update_commit_all(rest, 2), 0) << errno_name(errno);
    EXPECT_EQ(slurp(path("gshadow")), account_files[1].before);
    EXPECT_TRUE(directory_lock_free());
    EXPECT_EQ(names(), expected_names());
}

TEST_F(Set, AlsoRefusesWhatTheSetCannotTake)
{
    TempDir other{"pwent-other"};
    spit(other.at("passwd"), "x\n");
    pwent_update *first = pwent_update_begin(path("passwd").c_str(), 0, 0);
    ASSERT_NE(first, nullptr) << errno_name(errno);
    Sleeper holder;
    spit(path("shadow.lock"), std::to_string(holder.pid()) + "\n");
    const struct {
        pwent_update *first;
        std::string path;
        unsigned flags;
        int error;
    } rows[] = {
        {nullptr, path("group"), 0, EINVAL},   {first, "", 0, EINVAL},
        {first, path("group"), 2, EINVAL},     {first, dir.path() + "/", 0, EINVAL},
        {first, other.at("passwd"), 0, EXDEV}, {first, path("passwd"), 0, EDEADLK},
        {first, path("shadow"), 0, EAGAIN},
    };
    for (const auto &row : rows) {
        errno = 0;
        auto start = Clock::now();
        EXPECT_EQ(pwent_update_also(row.first, row.path.c_str(), 0, row.flags), nullptr)
            << row.path;
        EXPECT_EQ(errno, row.error) << row.path << ": " << errno_name(errno);
        EXPECT_LT(seconds_since(start), 1.0) << row.path;
    }
    // The set holds on, its locks too.
    pwent_update *group = pwent_update_also(first, path("group").c_str(), 0, 0);
    ASSERT_NE(group, nullptr) << errno_name(errno);
    pwent_update *both[] = {first, group};
    EXPECT_EQ(pwent_update_commit_all(both, 2), 0) << errno_name(errno);
    unlink(path("shadow.lock").c_str());
    EXPECT_EQ(names(), expected_names());
}

TEST_F(Set, CommitAllRefusesAListItCannotCommitAndAbandonsWhatItNames)
{
    TempDir other{"pwent-other"};
    spit(other.at("passwd"), "x\n");
    for (int row = 0; row < 5; ++row) {
        SCOPED_TRACE(row);
        auto set = begin_all();
        ASSERT_EQ(set.size(), 4u);
        std::vector<pwent_update *> list = set;
        pwent_update *stranger = nullptr;
        if (row == 0)
            list[2] = nullptr;
        if (row == 1)
            list.push_back(set[0]);
        if (row == 2) {
            stranger = pwent_update_begin(other.at("passwd").c_str(), 0, 0);
            ASSERT_NE(stranger, nullptr) << errno_name(errno);
            list.push_back(stranger);
        }
        errno = 0;
        if (row == 3) {
            EXPECT_EQ(pwent_update_commit_all(nullptr, 4), -1);
        } else if (row == 4)
            EXPECT_EQ(pwent_update_commit_all(list.data(), 0), -1);
        else
            EXPECT_EQ(pwent_update_commit_all(list.data(), list.size()), -1);
        EXPECT_EQ(errno, EINVAL) << errno_name(errno);
        if (row == 0)
            pwent_update_abort(set[2]);
        if (row >= 3) {
            for (pwent_update *u : set)
                pwent_update_abort(u);
        }
        expect_as_before();
        EXPECT_EQ(names(), expected_names());
        EXPECT_EQ(slurp(other.at("passwd")), "x\n");
        EXPECT_TRUE(directory_lock_free());
    }
}

TEST_F(Set, ASecondBeginInADirectoryTheThreadHoldsFailsAtOnce)
{
    pwent_update *first = pwent_update_begin(path("passwd").c_str(), 0, 0);
    ASSERT_NE(first, nullptr) << errno_name(errno);
    auto start = Clock::now();
    errno = 0;
    EXPECT_EQ(pwent_update_begin(path("shadow").c_str(), 3, 0), nullptr);
    EXPECT_EQ(errno, EDEADLK) << errno_name(errno);
    EXPECT_LT(seconds_since(start), 0.5);
    // Another thread waits for it as another process would, and gets it
    // once the first thread lets it go.
    std::atomic<int> error{0};
    std::atomic<bool> started{false};
    std::thread other([&] {
        started = true;
        pwent_update *u = pwent_update_begin(path("shadow").c_str(), 10, 0);
        error = u == nullptr ? errno : 0;
        if (u != nullptr)
            pwent_update_abort(u);
    });
    while (!started)
        std::this_thread::yield();
    errno = 0;
    EXPECT_EQ(in_child([&] {
                  pwent_update *u = pwent_update_begin(path("group").c_str(), 0, 0);
                  return u == nullptr && errno == EAGAIN ? "" : "not shut out";
              }),
              "");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pwent_update_abort(first);
    other.join();
    EXPECT_EQ(error.load(), 0) << errno_name(error);
    // Once it has let go, the thread may begin there again.
    pwent_update *again = pwent_update_begin(path("shadow").c_str(), 0, 0);
    EXPECT_NE(again, nullptr) << errno_name(errno);
    pwent_update_abort(again);
}

TEST_F(Set, OnlyTheProcessThatBeganLetsTheLocksGo)
{
    auto set = begin_all();
    ASSERT_EQ(set.size(), 4u);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        // The child's copies: its commit is refused, and what it abandons
        // is only its own.
        errno = 0;
        int refused = pwent_update_commit_all(set.data(), 2) == -1 && errno == EPERM;
        pwent_update_abort(set[2]);
        refused = refused && pwent_update_also(set[3], path("subuid").c_str(), 0, 0) == nullptr &&
                  errno == EPERM;
        char byte;
        (void)!read(go[0], &byte, 1);
        _exit(refused ? 0 : 1);
    }
    close(go[0]);
    // The child has ended its copies of the first three; the parent's
    // hold on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(directory_lock_free());
    for (const auto &a : account_files)
        EXPECT_TRUE(names().count(std::string(a.file) + ".lock")) << a.file;
    ASSERT_EQ(pwent_update_commit_all(set.data(), set.size()), 0) << errno_name(errno);
    // Let go while the child lives on.
    EXPECT_TRUE(directory_lock_free());
    EXPECT_EQ(names(), expected_names());
    close(go[1]);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
}

// Forks taken while another thread is in the calls, at any moment: each
// child updates a file of its own at once, as nothing of the library's is
// left held in it.
TEST_F(Set, AChildForkedWhileAThreadIsInTheCallsMayUseThem)
{
    if (ADDRESS_SANITIZED)
        GTEST_SKIP() << "the address sanitizer's allocator may be locked by the other thread at "
                        "the fork, and stay locked in the child";
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
            auto set = begin_all();
            if (set.size() == 4)
                pwent_update_commit_all(set.data(), set.size());
            else
                for (pwent_update *u : set)
                    pwent_update_abort(u);
        }
    });
    TempDir own{"pwent-child"};
    for (int i = 0; i < 20; ++i) {
        std::string report = in_child(
            [&]() -> std::string {
                const std::string file = own.at("passwd" + std::to_string(i));
                pwent_update *u = pwent_update_begin(file.c_str(), 0, 0);
                pwent_update *also =
                    u != nullptr ? pwent_update_also(u, own.at("shadow").c_str(), 0, 0) : nullptr;
                if (also == nullptr)
                    return "begin: " + errno_name(errno);
                pwent_update *both[] = {u, also};
                return pwent_update_put_line(u, "a", "a:x:1:1:::") == 0 &&
                               pwent_update_commit_all(both, 2) == 0
                           ? ""
                           : "commit: " + errno_name(errno);
            },
            10);
        EXPECT_EQ(report, "") << "fork " << i;
    }
    stop = true;
    busy.join();
}

// Who holds the locks once a wait has run out, as a tool reports it.
TEST_F(Set, HolderNamesTheLockStillHeldAndItsProcess)
{
    char lock[4096];
    errno = 0;
    EXPECT_EQ(pwent_update_holder(path().c_str(), lock, sizeof lock), -1);
    EXPECT_EQ(errno, ENOENT) << "nothing is held";
    {
        LockHolder classic(path(".pwd.lock"));
        ASSERT_TRUE(classic.locked());
        EXPECT_EQ(pwent_update_holder(path().c_str(), lock, sizeof lock), classic.pid());
        EXPECT_EQ(lock, path(".pwd.lock"));
    }
    // An update holds .pwd.lock by its open file description, which names
    // no process, and PATH.lock names its process.
    pwent_update *u = pwent_update_begin(path().c_str(), 0, 0);
    ASSERT_NE(u, nullptr) << errno_name(errno);
    EXPECT_EQ(pwent_update_holder(path().c_str(), lock, sizeof lock), getpid());
    EXPECT_EQ(lock, path("passwd.lock"));
    pwent_update_abort(u);
    int fd = open(path(".pwd.lock").c_str(), O_RDWR | O_CLOEXEC);
    struct flock ofd {};
    ofd.l_type = F_WRLCK;
    ofd.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &ofd), 0) << errno_name(errno);
    EXPECT_EQ(pwent_update_holder(path().c_str(), lock, sizeof lock), 0);
    EXPECT_EQ(lock, path(".pwd.lock"));
    close(fd);
    Sleeper live;
    const struct {
        std::string text;
        long holder;
        int error;
    } rows[] = {
        {std::to_string(live.pid()) + "\n", live.pid(), 0},
        {"", -1, ESRCH},
        {"tool", -1, ESRCH},
    };
    for (const auto &row : rows) {
        spit(path("passwd.lock"), row.text);
        errno = 0;
        EXPECT_EQ(pwent_update_holder(path().c_str(), lock, sizeof lock), row.holder) << row.text;
        EXPECT_EQ(errno, row.error) << errno_name(errno);
        EXPECT_EQ(lock, path("passwd.lock"));
    }
    errno = 0;
    EXPECT_EQ(pwent_update_holder(path().c_str(), lock, path().size() + 5), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(pwent_update_holder(nullptr, lock, sizeof lock), -1);
    EXPECT_EQ(pwent_update_holder(path().c_str(), nullptr, sizeof lock), -1);
    unlink(path("passwd.lock").c_str());
}

TEST_F(Set, GetLineGivesTheLineAsTheFileHoldsItUnderTheLocks)
{
    std::string long_gecos(70000, 'g');
    spit(path("passwd"), "alicia:x:1:1::/:\nalice:x:2:2::/:/bin/sh\nalice:x:3:3::/:\nbob\n" +
                             std::string("long:x:4:4:") + long_gecos + ":/:\nlast:x:5:5::/:");
    pwent_update *u = pwent_update_begin(path("passwd").c_str(), 0, 0);
    ASSERT_NE(u, nullptr) << errno_name(errno);
    char line[80000];
    const struct {
        const char *name;
        size_t size;
        int error;
        std::string line;
    } rows[] = {
        {"alice", sizeof line, 0, "alice:x:2:2::/:/bin/sh"},
        {"alic", sizeof line, ENOENT, ""},
        {"bob", sizeof line, ENOENT, ""},
        {"long", sizeof line, 0, "long:x:4:4:" + long_gecos + ":/:"},
        {"last", sizeof line, 0, "last:x:5:5::/:"},
        {"last", 15, 0, "last:x:5:5::/:"},
        {"last", 14, ERANGE, ""},
        {"nobody", sizeof line, ENOENT, ""},
        {"", sizeof line, EINVAL, ""},
        {"a:b", sizeof line, EINVAL, ""},
    };
    for (const auto &row : rows) {
        errno = 0;
        int got = pwent_update_get_line(u, row.name, line, row.size);
        EXPECT_EQ(got, row.error == 0 ? 0 : -1) << row.name;
        EXPECT_EQ(errno, row.error) << row.name << ": " << errno_name(errno);
        if (got == 0) {
            EXPECT_EQ(line, row.line) << row.name;
        }
    }
    EXPECT_EQ(pwent_update_get_line(nullptr, "alice", line, sizeof line), -1);
    EXPECT_EQ(pwent_update_get_line(u, "alice", nullptr, sizeof line), -1);
    // The old stream is where it was.
    char first[32] = {};
    ASSERT_NE(fgets(first, sizeof first, pwent_update_old(u)), nullptr);
    EXPECT_STREQ(first, "alicia:x:1:1::/:\n");
    pwent_update_abort(u);

    unlink(path("passwd").c_str());
    u = pwent_update_begin(path("passwd").c_str(), 0, 0);
    ASSERT_NE(u, nullptr) << errno_name(errno);
    errno = 0;
    EXPECT_EQ(pwent_update_get_line(u, "alice", line, sizeof line), -1);
    EXPECT_EQ(errno, ENOENT);
    pwent_update_abort(u);
}

TEST_F(Set, GetEntryTakesOnlySevenFieldsWithThirtyTwoBitIDs)
{
    const struct {
        std::string line;
        int error;
    } rows[] = {
        {"alice:x:4294967295:0:Alice:/home/alice:/bin/sh", 0},
        {"alice::0:0:::", 0},
        {"alice:x:4294967296:0::/:", EINVAL},
        {"alice:x:0:-1::/:", EINVAL},
        {"alice:x::0::/:", EINVAL},
        {"alice:x:0:0x1::/:", EINVAL},
        {"alice:x:0:0::/", EINVAL},
        {"alice:x:0:0::/::", EINVAL},
    };
    for (const auto &row : rows) {
        spit(path("passwd"), "root:x:0:0::/:\n" + row.line + "\n");
        pwent_update *u = pwent_update_begin(path("passwd").c_str(), 0, 0);
        ASSERT_NE(u, nullptr) << errno_name(errno);
        passwd entry{};
        char buffer[256];
        errno = 0;
        int got = pwent_update_get_entry(u, "alice", &entry, buffer, sizeof buffer);
        EXPECT_EQ(got, row.error == 0 ? 0 : -1) << row.line;
        EXPECT_EQ(errno, row.error) << row.line << ": " << errno_name(errno);
        if (got == 0) {
            // Written back by putpwent, the entry is the line it came from.
            EXPECT_EQ(pwent_update_put_entry(u, "alice", &entry), 0) << errno_name(errno);
            ASSERT_EQ(pwent_update_commit(u), 0) << errno_name(errno);
            EXPECT_EQ(slurp(path("passwd")), "root:x:0:0::/:\n" + row.line + "\n");
        } else {
            pwent_update_abort(u);
        }
    }
}

TEST_F(Set, PutLineWritesTheOldFileWithOneLineChanged)
{
    std::string big(100000, 'b');
    // A line whose name ends one block of the library's reader and whose
    // colon starts the next, and one held there that proves another's.
    const std::string edge = "a:" + std::string((size_t{256} << 10) - 4, 'x') + "\n";
    const struct {
        std::string before;
        const char *name;
        const char *line;
        int error;
        std::string after;
    } rows[] = {
        {"a:1\nb:2\nc:3\n", "b", "b:9", 0, "a:1\nb:9\nc:3\n"},
        {"a:1\nb:2\nc:3\n", "b", nullptr, 0, "a:1\nc:3\n"},
        {"a:1\nb:2\nc:3\n", "d", "d:4", 0, "a:1\nb:2\nc:3\nd:4\n"},
        {"a:1\nb:2\nc:3", "d", "d:4", 0, "a:1\nb:2\nc:3\nd:4\n"},
        {"a:1\nb:2\nc:3", "c", "c:4", 0, "a:1\nb:2\nc:4\n"},
        {"a:1\nb:2\nc:3", "c", nullptr, 0, "a:1\nb:2\n"},
        {"", "a", "a:1", 0, "a:1\n"},
        {"a:1\nb:2\n", "b", "e:2", 0, "a:1\ne:2\n"},
        {"a:1\n" + big + "\nb:2\n" + big + "\n", "b", "b:3", 0,
         "a:1\n" + big + "\nb:3\n" + big + "\n"},
        {edge + "b:2\nc:3\n", "b", "b:4", 0, edge + "b:4\nc:3\n"},
        {edge + "bb:2\nb:3\n", "b", "b:4", 0, edge + "bb:2\nb:4\n"},
        {edge + "b", "b", "b:4", 0, edge + "b\nb:4\n"},
        {edge + "bb:2\n", "b", nullptr, ENOENT, ""},
        {"a:1\nb:2\n", "d", nullptr, ENOENT, ""},
        {"a:1\nb:2\n", "b", "a:2", EEXIST, ""},
        {"a:1\nb:2\n", "b", "b:2\nroot::0:0:::", EINVAL, ""},
        {"a:1\nb:2\n", "b", ":2", EINVAL, ""},
        {"a:1\nb:2\n", "", "b:2", EINVAL, ""},
        {"a:1\nb:2\n", "b:", "b:2", EINVAL, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.before.substr(0, 20) + " " + row.name);
        spit(path("shadow"), row.before);
        pwent_update *u = pwent_update_begin(path("shadow").c_str(), 0, PWENT_UPDATE_NO_BACKUP);
        ASSERT_NE(u, nullptr) << errno_name(errno);
        errno = 0;
        int got = pwent_update_put_line(u, row.name, row.line);
        EXPECT_EQ(got, row.error == 0 ? 0 : -1);
        EXPECT_EQ(errno, row.error) << errno_name(errno);
        if (got == 0) {
            ASSERT_EQ(pwent_update_commit(u), 0) << errno_name(errno);
            EXPECT_EQ(slurp(path("shadow")), row.after);
        } else {
            pwent_update_abort(u);
            EXPECT_EQ(slurp(path("shadow")), row.before);
        }
    }
}

TEST_F(Set, PutIsTheWholeNewFileOnceAndNothingAfter)
{
    spit(path("passwd"), "root:x:0:0::/:\nalice:x:1:1::/:\n");
    // After the caller's own writing, before a second put, after which
    // nothing may be added.
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        pwent_update *u = pwent_update_begin(path("passwd").c_str(), 0, 0);
        ASSERT_NE(u, nullptr) << errno_name(errno);
        if (row == 0) {
            ASSERT_EQ(fputs("root:x:0:0::/:\n", pwent_update_new(u)), 1);
            errno = 0;
            EXPECT_EQ(pwent_update_put_line(u, "alice", nullptr), -1);
            EXPECT_EQ(errno, EINVAL);
            pwent_update_abort(u);
            continue;
        }
        ASSERT_EQ(pwent_update_put_line(u, "alice", "alice:x:2:2::/:"), 0) << errno_name(errno);
        errno = 0;
        if (row == 1) {
            EXPECT_EQ(pwent_update_put_line(u, "root", nullptr), -1);
            EXPECT_EQ(errno, EINVAL);
            pwent_update_abort(u);
        } else {
            ASSERT_EQ(fputs("bob:x:3:3::/:\n", pwent_update_new(u)), 1);
            EXPECT_EQ(pwent_update_commit(u), -1);
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(slurp(path("passwd")), "root:x:0:0::/:\nalice:x:1:1::/:\n");
    }
}

TEST_F(Set, PutEntryRefusesWhatPutpwentRefusesAndANameAnotherLineHas)
{
    spit(path("passwd"), "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n");
    passwd root{};
    root.pw_name = const_cast<char *>("alice");
    root.pw_passwd = const_cast<char *>("x");
    root.pw_dir = const_cast<char *>("/root");
    root.pw_shell = const_cast<char *>("/bin/sh");
    passwd bad = root;
    bad.pw_name = const_cast<char *>("carol");
    bad.pw_gecos = const_cast<char *>("a:b");
    const struct {
        const char *name;
        passwd *entry;
        int error;
    } rows[] = {
        // uid 0 renamed onto alice, whose password shadow holds by name.
        {"root", &root, EEXIST},
        {"root", &bad, EINVAL},
        {"carol", nullptr, ENOENT},
    };
    for (const auto &row : rows) {
        pwent_update *u = pwent_update_begin(path("passwd").c_str(), 0, 0);
        ASSERT_NE(u, nullptr) << errno_name(errno);
        errno = 0;
        EXPECT_EQ(pwent_update_put_entry(u, row.name, row.entry), -1) << row.name;
        EXPECT_EQ(errno, row.error) << row.name << ": " << errno_name(errno);
        EXPECT_EQ(pwent_update_put_entry(u, "alice", nullptr), 0)
            << "a refused put wrote something: " << errno_name(errno);
        pwent_update_abort(u);
    }
    errno = 0;
    EXPECT_EQ(pwent_update_entry(path("passwd").c_str(), "root", &root, 0), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(slurp(path("passwd")),
              "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n");
}

TEST_F(Set, AFileMountedOnItsNameIsRefusedWithEBUSY)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "binding a file over another needs root";
    spit(path("passwd"), "root:x:0:0::/:\n");
    spit(path("host"), "host:x:0:0::/:\n");
    std::string report = in_child([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(path("host").c_str(), path("passwd").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("SKIP ") + strerror(errno);
        errno = 0;
        pwent_update *u = pwent_update_begin(path("passwd").c_str(), 0, 0);
        if (u != nullptr || errno != EBUSY)
            return "begun, or " + errno_name(errno);
        if (pwent_update_entry(path("passwd").c_str(), "root", nullptr, 0) == 0 || errno != EBUSY)
            return "entry: " + errno_name(errno);
        return "";
    });
    if (report.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << "no mount namespace here: " << report.substr(5);
    EXPECT_EQ(report, "");
    EXPECT_EQ(slurp(path("passwd")), "root:x:0:0::/:\n");
}

} // namespace
