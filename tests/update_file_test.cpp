// SPDX-License-Identifier: MIT
// The update calls on real files: the new file's bytes, owner, attributes
// and order on the disk, and an update killed at any moment.

#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "update.h"

namespace {

// Runs updates on files in a fresh directory per test and then inspects what is left: bytes, mode,
// inode, attributes and the names in the directory. This first test drives pwent_update_entry from
// a table, where a row gives the file before, the name, the record or none, and the errno or the
// bytes expected. Later tests use begin, new and commit directly, kill child processes part way,
// or read a log of system calls. Tests that need root, or the preloaded recorder, skip themselves
// where these are lacking.
TEST_F(Update, EntryChangesOneLineAndKeepsEveryOtherByte)
{
    // Holds what a rewrite could easily damage: a comment, a blank line, compat entries, a name
    // that occurs twice, a line without a colon, and a last line with no line feed.
    const char *const file = "# local accounts\n"
                             "root:x:0:0:root:/root:/bin/bash\n"
                             "\n"
                             "+@admins::::::\n"
                             "-baduser::::::\n"
                             "twice:x:10:10:first:/:\n"
                             "nocolon\n"
                             "twice:x:11:11:second:/:\n"
                             "+\n"
                             "last:x:20:20::/:/bin/sh";
    const char *const ended = "a:x:1:1:::\n";
    const char *const empty = "";
    const passwd added = record("new", "x", 1000, 1000, "New User", "/home/new", "/bin/sh");
    struct Row {
        const char *what;
        const char *fixture; // null: no file
        const char *name;
        std::optional<passwd> entry; // none: remove
        int error;
        // Left empty in the rows that expect an error, since those are compared with the fixture
        // instead.
        std::string after;
    };
    // The unterminated last line is the edge to watch. Left alone, it stays unterminated;
    // replaced, it gains a line feed; and an added entry is preceded by one, so that "last" and
    // "new" do not run together. A line counts as an entry for a name only if a colon follows the
    // name: "nocolon" and "+" are therefore added as new lines, and removing them gives ENOENT.
    const Row rows[] = {
        {"replace a line", file, "root",
         record("root", "*", 0, 0, "Super User", "/root", "/bin/sh"), 0,
         "# local accounts\n"
         "root:*:0:0:Super User:/root:/bin/sh\n"
         "\n"
         "+@admins::::::\n"
         "-baduser::::::\n"
         "twice:x:10:10:first:/:\n"
         "nocolon\n"
         "twice:x:11:11:second:/:\n"
         "+\n"
         "last:x:20:20::/:/bin/sh"},
        {"replace the first of two", file, "twice", record("twice", "x", 12, 12, "new", "/", ""), 0,
         "# local accounts\n"
         "root:x:0:0:root:/root:/bin/bash\n"
         "\n"
         "+@admins::::::\n"
         "-baduser::::::\n"
         "twice:x:12:12:new:/:\n"
         "nocolon\n"
         "twice:x:11:11:second:/:\n"
         "+\n"
         "last:x:20:20::/:/bin/sh"},
        {"replace the unterminated last line", file, "last",
         record("last", "x", 21, 21, "", "/", "/bin/zsh"), 0,
         "# local accounts\n"
         "root:x:0:0:root:/root:/bin/bash\n"
         "\n"
         "+@admins::::::\n"
         "-baduser::::::\n"
         "twice:x:10:10:first:/:\n"
         "nocolon\n"
         "twice:x:11:11:second:/:\n"
         "+\n"
         "last:x:21:21::/:/bin/zsh\n"},
        {"add after the unterminated last line", file, "new", added, 0,
         std::string(file) + "\nnew:x:1000:1000:New User:/home/new:/bin/sh\n"},
        {"add a name a line without a colon has", file, "nocolon",
         record("nocolon", "x", 1, 1, "", "", ""), 0, std::string(file) + "\nnocolon:x:1:1:::\n"},
        {"add a compat entry", file, "+", record("+", "", 0, 0, "", "", ""), 0,
         std::string(file) + "\n+::0:0:::\n"},
        {"add to a file that ends a line", ended, "new", added, 0,
         "a:x:1:1:::\nnew:x:1000:1000:New User:/home/new:/bin/sh\n"},
        {"add to an empty file", empty, "new", added, 0,
         "new:x:1000:1000:New User:/home/new:/bin/sh\n"},
        {"add to no file", nullptr, "new", added, 0,
         "new:x:1000:1000:New User:/home/new:/bin/sh\n"},
        {"remove the first of two", file, "twice", std::nullopt, 0,
         "# local accounts\n"
         "root:x:0:0:root:/root:/bin/bash\n"
         "\n"
         "+@admins::::::\n"
         "-baduser::::::\n"
         "nocolon\n"
         "twice:x:11:11:second:/:\n"
         "+\n"
         "last:x:20:20::/:/bin/sh"},
        {"remove a compat entry", file, "-baduser", std::nullopt, 0,
         "# local accounts\n"
         "root:x:0:0:root:/root:/bin/bash\n"
         "\n"
         "+@admins::::::\n"
         "twice:x:10:10:first:/:\n"
         "nocolon\n"
         "twice:x:11:11:second:/:\n"
         "+\n"
         "last:x:20:20::/:/bin/sh"},
        {"remove the unterminated last line", file, "last", std::nullopt, 0,
         "# local accounts\n"
         "root:x:0:0:root:/root:/bin/bash\n"
         "\n"
         "+@admins::::::\n"
         "-baduser::::::\n"
         "twice:x:10:10:first:/:\n"
         "nocolon\n"
         "twice:x:11:11:second:/:\n"
         "+\n"},
        {"remove a missing name", file, "missing", std::nullopt, ENOENT, ""},
        {"remove a name's prefix", file, "roo", std::nullopt, ENOENT, ""},
        {"remove what a line without a colon holds", file, "nocolon", std::nullopt, ENOENT, ""},
        {"remove a compat line without a colon", file, "+", std::nullopt, ENOENT, ""},
        {"remove from no file", nullptr, "root", std::nullopt, ENOENT, ""},
        {"a null name", file, nullptr, added, EINVAL, ""},
        {"an empty name", file, "", added, EINVAL, ""},
        {"an empty name, removing", file, "", std::nullopt, EINVAL, ""},
        {"a name with a colon", file, "root:x", added, EINVAL, ""},
        {"a name with a line feed", file, "ro\not", std::nullopt, EINVAL, ""},
        {"a record with a colon in its comment", file, "root",
         record("root", "x", 0, 0, "a:b", "/root", "/bin/sh"), EINVAL, ""},
        {"a record with a line feed in its shell", file, "new",
         record("new", "x", 1, 1, "", "/", "/bin/sh\n"), EINVAL, ""},
        {"a record refused, no file", nullptr, "new", record("new", "x", 1, 1, "a:b", "/", ""),
         EINVAL, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Without this, a PATH- left by one row would show up in the next row's listing.
        clear();
        if (row.fixture != nullptr) {
            spit(path(), row.fixture);
            // Set outright, so that the 0644 expected after the update does not depend on the
            // umask.
            ASSERT_EQ(chmod(path().c_str(), 0644), 0);
        }
        const struct stat was = stat_of(path());
        errno = 0;
        // A null record asks for removal, so a row without an entry is passed on as a null
        // pointer.
        int result =
            pwent_update_entry(path().c_str(), row.name, row.entry ? &*row.entry : nullptr, 0);
        // Saved at once, because listing the directory may change errno.
        int error = errno;
        Names left = names();
        // Erasing a name that is absent does nothing, so this suits refusals whether or not they
        // got as far as making the lock file.
        left.erase(".pwd.lock");
        if (row.error == 0) {
            EXPECT_EQ(result, 0) << strerror(error);
            EXPECT_EQ(slurp(path()), row.after);
            // A replaced file keeps its mode, here 0644; a file made where there was none gets
            // 0600.
            EXPECT_EQ(stat_of(path()).st_mode & 07777, row.fixture != nullptr ? 0644u : 0600u);
            if (row.fixture != nullptr) {
                // The backup holds the bytes from before the update. With no old file there is
                // nothing to back up, and the other branch expects PATH alone.
                EXPECT_EQ(slurp(path("passwd-")), row.fixture);
                EXPECT_EQ(left, (Names{"passwd", "passwd-"}));
            } else {
                EXPECT_EQ(left, Names{"passwd"});
            }
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, row.error) << errno_name(error);
            if (row.fixture != nullptr) {
                EXPECT_EQ(slurp(path()), row.fixture);
                // Equal bytes would not reveal a file replaced by an identical copy; the same
                // inode shows that a refused update left the file itself in place.
                EXPECT_EQ(stat_of(path()).st_ino, was.st_ino);
                EXPECT_EQ(left, Names{"passwd"});
            } else {
                // A refusal must not create PATH, nor leave a temporary file behind.
                EXPECT_EQ(left, Names{});
            }
        }
    }
    errno = 0;
    // A wait below zero is refused as an argument error, even with a valid name and record.
    EXPECT_EQ(pwent_update_entry(path().c_str(), "new", &added, -1), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Killed outright at any moment, an update leaves PATH whole, the old
// bytes or the new; the next update takes the dead one's lock over, and
// removes what any dead update left, and only that.
TEST_F(Update, AnUpdateKilledAtAnyMomentLeavesThePathWhole)
{
    // Two texts that differ in the user names of all their lines (u0x7 against u1x7) but are
    // equally long, 737780 bytes each. That is far more than a stdio buffer, so the writing takes
    // many calls and a kill can land between them.
    std::string contents[2];
    for (int line = 0; line < 20000; ++line)
        for (int which = 0; which < 2; ++which)
            contents[which] += "u" + std::to_string(which) + "x" + std::to_string(line) +
                               ":x:" + std::to_string(line) + ":100::/home/u:/bin/sh\n";
    std::string current = "root:x:0:0::/root:/bin/sh\n";
    spit(path(), current);

    // Killed half way through its writing.
    int ready[2];
    // The pipe lets the child say that half the text has left its stdio buffer, so the kill below
    // is not a matter of timing.
    ASSERT_EQ(pipe(ready), 0);
    pid_t half = fork();
    if (half == 0) {
        pwent_update *update = pwent_update_begin(path().c_str(), 10, 0);
        FILE *out = update != nullptr ? pwent_update_new(update) : nullptr;
        if (out == nullptr || !write_all(out, contents[0].substr(0, contents[0].size() / 2)) ||
            fflush(out) != 0 || write(ready[1], "", 1) != 1)
            _exit(1);
        // Stays alive with the update open, neither committed nor aborted, until the parent kills
        // it.
        for (;;)
            pause();
    }
    // With the parent's copy of the write end closed, a child that fails early makes the read
    // return 0 instead of blocking for good.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_EQ(kill(half, SIGKILL), 0);
    ASSERT_EQ(waitpid(half, nullptr, 0), half);
    // Half of the new text was written, yet PATH still holds the old line: the writing goes to
    // another file until commit.
    EXPECT_EQ(slurp(path()), current);

    // Killed at random moments.
    std::random_device device;
    const unsigned seed = device();
    // Puts the seed into a failure's message, so that the same delays can be drawn again.
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    // Microseconds: the kill comes between 0 and 40 ms after the fork, plus whatever the scheduler
    // adds.
    std::uniform_int_distribution<int> delay(0, 40000);
    int torn = 0, committed = 0;
    for (int round = 0; round < 50; ++round) {
        // Even rounds write contents[0] and odd ones contents[1], so neighbouring rounds differ.
        const std::string &text = contents[round % 2];
        pid_t child = fork();
        if (child == 0)
            _exit(update_to(path(), text, 0, 30) == 0 ? 0 : 1);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        // The child may have ended already. Until waitpid collects it, its pid cannot pass to
        // another process, so the signal cannot hit a stranger.
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        std::string now = slurp(path());
        if (now == text) {
            ++committed;
            // From here on this is the old text that the next killed update must leave whole.
            current = now;
        } else if (now != current) {
            // Neither the text before the round nor the one being written, so the file was seen
            // torn.
            ++torn;
        }
        // A child that ended before the signal has an exit status, and it must report success: the
        // lock left by the child killed before it may not make it fail.
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
        }
    }
    EXPECT_EQ(torn, 0);
    // Printed for information and not checked, as the number depends on the machine's speed.
    printf("%d of 50 killed updates had committed\n", committed);

    // What dead updates leave, and files that only look alike.
    const std::string dead[] = {std::to_string(dead_pid()), std::to_string(dead_pid()),
                                std::to_string(dead_pid())};
    // Supplies a pid sure to be alive during the cleanup below; its destructor ends the process
    // even if an assertion leaves the test early.
    Sleeper live;
    ASSERT_GT(live.pid(), 0);
    // The sleeper's pid, not that of the test itself.
    const std::string self = std::to_string(live.pid());
    for (const std::string &name :
         {".pwent-" + dead[0] + "-1", ".pwent-" + dead[1] + "-a1B2c3", ".pwcopy-" + dead[0] + "-x"})
        spit(path(name), "half:x:1:1:::\n");
    // A lock file left by a dead process is to go, whether it holds that process's pid or, as on
    // the next line, nothing yet.
    spit(path("passwd." + dead[0]), dead[0]);
    spit(path("passwd." + dead[1]), "");
    // Near misses that must stay: a temporary file whose process lives, a file named like a lock
    // whose text is no pid, a directory, a name with "x" where the pid belongs, and a lock whose
    // pid, 1, is that of a running process.
    const Names kept = {".pwent-" + self + "-1", "passwd." + dead[2], ".pwent-" + dead[2] + "-d",
                        ".pwent-x-1", "passwd.1"};
    spit(path(".pwent-" + self + "-1"), "a live process's");
    spit(path("passwd." + dead[2]), "not a lock");
    ASSERT_EQ(mkdir(path(".pwent-" + dead[2] + "-d").c_str(), 0700), 0);
    spit(path(".pwent-x-1"), "");
    spit(path("passwd.1"), "1");

    EXPECT_EQ(update_to(path(), "root:x:0:0::/root:/bin/sh\n", 0, 30), 0) << strerror(errno);
    EXPECT_EQ(slurp(path()), "root:x:0:0::/root:/bin/sh\n");
    Names expected = kept;
    expected.insert({".pwd.lock", "passwd", "passwd-"});
    // Comparing the whole set catches both errors, a leftover that stayed and a file removed
    // wrongly. It also covers the temporary files of the updates killed above.
    EXPECT_EQ(names(), expected);
}

// None when getxattr fails, which includes an absent attribute and a value over 1024 bytes. An
// attribute that is present but empty gives an empty string instead.
std::optional<std::string> attribute(const std::string &path, const char *name)
{
    char value[1024];
    ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    if (n < 0)
        return std::nullopt;
    return std::string(value, static_cast<size_t>(n));
}

// The new file has the old one's ACL and security attributes, and no
// others: not its user or trusted ones, not those its directory or the
// caller gave the new file.
TEST_F(Update, TheNewFileTakesTheOldFilesACLAndSecurityAttributesAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for trusted.* and security.* attributes";
    constexpr uint32_t any = 0xffffffff;
    // The entry for nobody is more than the mode bits can express, so an update that copied the
    // mode alone would lose it.
    const std::string access = acl_bytes(
        {{0x01, 6, any}, {0x02, 6, nobody}, {0x04, 4, any}, {0x10, 6, any}, {0x20, 0, any}});
    spit(path(), "old:x:1:1:::\n");
    ASSERT_EQ(chmod(path().c_str(), 0640), 0);
    for (auto [name, value] :
         {std::pair{"user.pwent", std::string("u")}, std::pair{"trusted.pwent", std::string("t")},
          std::pair{"security.pwent", std::string("s")},
          std::pair{"system.posix_acl_access", access}})
        if (setxattr(path().c_str(), name, value.data(), value.size(), 0) != 0)
            GTEST_SKIP() << "the file system does not take " << name << ": " << strerror(errno);
    // Read back from the file, so the comparison after the update is with what the file system
    // stored.
    const std::optional<std::string> kept_acl = attribute(path(), "system.posix_acl_access");
    ASSERT_TRUE(kept_acl);
    // Read after the ACL is set, because setting one can change the permission bits that chmod
    // gave.
    const mode_t mode = stat_of(path()).st_mode & 07777;

    pwent_update *update = pwent_update_begin(path().c_str(), 0, 0);
    ASSERT_NE(update, nullptr) << strerror(errno);
    FILE *out = pwent_update_new(update);
    ASSERT_NE(out, nullptr);
    // Planted on the new file through its own descriptor: commit has to remove what the old file
    // did not have, besides copying what it had.
    EXPECT_EQ(fsetxattr(fileno(out), "security.extra", "e", 1, 0), 0) << strerror(errno);
    EXPECT_TRUE(write_all(out, "new:x:2:2:::\n"));
    EXPECT_EQ(pwent_update_commit(update), 0) << strerror(errno);

    EXPECT_EQ(slurp(path()), "new:x:2:2:::\n");
    EXPECT_EQ(attribute(path(), "system.posix_acl_access"), kept_acl);
    EXPECT_EQ(attribute(path(), "security.pwent"), std::optional<std::string>("s"));
    for (const char *gone : {"user.pwent", "trusted.pwent", "security.extra"}) {
        EXPECT_EQ(attribute(path(), gone), std::nullopt) << gone;
    }
    EXPECT_EQ(stat_of(path()).st_mode & 07777, mode);
    // The user attribute that the new file drops is still found on the backup.
    EXPECT_EQ(attribute(path("passwd-"), "user.pwent"), std::optional<std::string>("u"));

    // A default ACL on the directory, which the new file would take, where
    // the old file has none.
    spit(path("plain"), "old:x:1:1:::\n");
    ASSERT_EQ(chmod(path("plain").c_str(), 0644), 0);
    const std::string inherited = acl_bytes(
        {{0x01, 6, any}, {0x02, 7, nobody}, {0x04, 6, any}, {0x10, 7, any}, {0x20, 4, any}});
    // Set after "plain" was made, since a default ACL applies to files created later. The old file
    // thus has no ACL, while the new one would inherit this one.
    ASSERT_EQ(setxattr(dir.path().c_str(), "system.posix_acl_default", inherited.data(),
                       inherited.size(), 0),
              0)
        << strerror(errno);
    EXPECT_EQ(update_to(path("plain"), "new:x:2:2:::\n"), 0) << strerror(errno);
    EXPECT_EQ(slurp(path("plain")), "new:x:2:2:::\n");
    EXPECT_EQ(attribute(path("plain"), "system.posix_acl_access"), std::nullopt);
    // An inherited ACL could also have altered the permission bits, so these are checked as well.
    EXPECT_EQ(stat_of(path("plain")).st_mode & 07777, 0644u);
}

// The order that makes the new file survive a crash: its bytes reach the
// disk before its name replaces PATH (the old file already kept as PATH-),
// and the directory after, as libpwent's own calls show them to a
// preloaded recorder.
TEST_F(Update, TheNewFileReachesTheDiskBeforeItsNameAndTheDirectoryAfter)
{
#if !defined(RECORD_CALLS)
    GTEST_SKIP() << "the calls are recorded by preloading, on native unsanitized glibc builds";
#else
    spit(path(), "root:x:0:0::/root:/bin/sh\n");
    const std::string recorded = path("calls");
    pid_t pid = fork();
    if (pid == 0) {
        // Set in the child after the fork, so the recorder is loaded into the client alone and not
        // into the test program.
        setenv("PWENT_RECORD_CALLS", recorded.c_str(), 1);
        setenv("LD_PRELOAD", RECORD_CALLS, 1);
        execl(UPDATE_CLIENT, UPDATE_CLIENT, path().c_str(), "added", "0",
              static_cast<char *>(nullptr));
        // Reached only if execl fails; the status 127 then fails the check on the child's exit
        // below.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(slurp(path()), "root:x:0:0::/root:/bin/sh\nadded:x:3000:100::/:\n");

    // After the commit PATH is the new file, so its inode finds the earlier records of that file,
    // whatever temporary name it had then.
    const std::string new_file = "ino=" + std::to_string(stat_of(path()).st_ino) + " file";
    const std::string directory = "ino=" + std::to_string(stat_of(dir.path()).st_ino) + " dir";
    std::vector<std::string> calls;
    std::istringstream lines(slurp(recorded));
    for (std::string line; std::getline(lines, line);)
        calls.push_back(line);
    std::string all;
    for (const auto &line : calls)
        all += line + "\n";
    SCOPED_TRACE(all);
    // Gives the index of the first match at or after `from`, or calls.size() if there is none. A
    // call that was not recorded therefore compares as too late, and the order checks below fail.
    const auto find = [&](size_t from, const std::function<bool(const std::string &)> &match) {
        for (size_t i = from; i < calls.size(); ++i)
            if (match(calls[i]))
                return i;
        return calls.size();
    };
    // A rename whose new name, in whatever directory, is `name`.
    const auto named = [](const std::string &line, const char *name) {
        std::istringstream words(line);
        std::string call, from, to;
        words >> call >> from >> to;
        // Matching the start of the call's name accepts renameat and renameat2 too. For
        // "/tmp/d/passwd" the part after the last slash is "passwd"; with no slash, npos + 1 wraps
        // to 0 and the whole word is compared.
        return call.rfind("rename", 0) == 0 && to.substr(to.rfind('/') + 1) == name;
    };
    const auto syncs = [](const std::string &line, const std::string &what) {
        // The spaces around `what` make the match exact: "ino=12 file" is not found in a record of
        // "ino=123 file".
        return (line.rfind("fsync ", 0) == 0 || line.rfind("fdatasync ", 0) == 0) &&
               line.find(" " + what + " ") != std::string::npos;
    };
    size_t over = find(0, [&](const std::string &l) { return named(l, "passwd"); });
    ASSERT_LT(over, calls.size()) << "no rename over passwd was seen";
    size_t backup = find(0, [&](const std::string &l) { return named(l, "passwd-"); });
    size_t new_synced = find(0, [&](const std::string &l) { return syncs(l, new_file); });
    // The search starts at the rename, because a sync of the directory before it would not put the
    // new name on the disk.
    size_t dir_synced = find(over, [&](const std::string &l) { return syncs(l, directory); });
    EXPECT_LT(new_synced, over) << "the new file was not synced before its rename";
    EXPECT_LT(backup, over) << "PATH- was not made before the rename over PATH";
    EXPECT_LT(dir_synced, calls.size()) << "the directory was not synced after the rename";
    for (size_t i : {over, backup, new_synced, dir_synced})
        if (i < calls.size()) {
            // A call made by some other object in the process does not count as the library's own
            // doing. The bound above skips indexes that stand for "not found".
            EXPECT_NE(calls[i].find(" caller=libpwent.so"), std::string::npos) << calls[i];
        }
#endif
}

// The streams are plain stdio streams: the new one takes putpwent's lines
// and the caller's, and a write that failed is not forgotten by commit.
TEST_F(Update, TheNewStreamTakesAnyWriterAndRemembersAFailedWrite)
{
    spit(path(), "root:x:0:0::/root:/bin/sh\n");
    pwent_update *update = pwent_update_begin(path().c_str(), 0, 0);
    ASSERT_NE(update, nullptr) << strerror(errno);
    FILE *in = pwent_update_old(update), *out = pwent_update_new(update);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    char *line = nullptr;
    size_t size = 0;
    // getline keeps the line feed, so the fputs below copies the line whole.
    ASSERT_GT(getline(&line, &size, in), 0);
    passwd pw = record("alice", "x", 1000, 100, "Alice", "/home/alice", "/bin/sh");
    EXPECT_NE(fputs(line, out), EOF);
    free(line);
    EXPECT_EQ(putpwent(&pw, out), 0);
    EXPECT_GT(fprintf(out, "%s:x:%d:%d:::\n", "bob", 1001, 100), 0);
    EXPECT_EQ(fputc('#', out), '#');
    EXPECT_EQ(fwrite("\n", 1, 1, out), 1u);
    // The line feed in the comment field would split the record over two lines, so putpwent must
    // refuse it.
    passwd bad = record("bad", "x", 1, 1, "a\nb", "/", "");
    errno = 0;
    EXPECT_EQ(putpwent(&bad, out), -1);
    EXPECT_EQ(errno, EINVAL);
    // The refusal comes before anything is written. Had it set the stream's error flag, the commit
    // below could not be expected to succeed.
    EXPECT_FALSE(ferror(out)) << "a refused record is not a failed write";
    EXPECT_EQ(pwent_update_commit(update), 0) << strerror(errno);
    // The lines stand in the order they were written, whichever call wrote them, with no trace of
    // the refused record.
    EXPECT_EQ(slurp(path()), "root:x:0:0::/root:/bin/sh\n"
                             "alice:x:1000:100:Alice:/home/alice:/bin/sh\n"
                             "bob:x:1001:100:::\n"
                             "#\n");
}

// Root updates where user 65534 can write: the user's own home and a
// sticky directory anyone can write, as /tmp.  Whatever the user plants,
// root's victim directory keeps every byte, inode, mode and owner, and a
// refusal is the errno the contract names.

} // namespace
