// SPDX-License-Identifier: MIT
// The update calls on real files, with real processes, threads and users:
// begin, commit and abort, the paths they take and the locks they hold.

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "update.h"

namespace {

// The old file is replaced whole, not rewritten: a second name of it keeps
// the old bytes, and the old file itself (its inode) becomes PATH-, unless
// the caller asks for no backup or PATH- is the old file already.
TEST_F(Update, CommitPutsTheNewBytesInPlaceAndKeepsTheOldFileAsBackup)
{
    const std::string old = "root:x:0:0:root:/root:/bin/bash\nold:x:1:1:::\n";
    const std::string older = "an older backup\n";
    const std::string written = "root:x:0:0:root:/root:/bin/sh\nnew:x:2:2::/home/new:/bin/false\n";
    struct Row {
        const char *what;
        unsigned flags;
        bool backup_is_old_file;
        const std::string &backup_after;
    };
    const Row rows[] = {
        {"a backup", 0, false, old},
        {"no backup asked for", PWENT_UPDATE_NO_BACKUP, false, older},
        {"PATH- already the old file", 0, true, old},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        clear();
        spit(path(), old);
        ASSERT_EQ(chmod(path().c_str(), 0644), 0);
        ASSERT_EQ(link(path().c_str(), path("second").c_str()), 0);
        if (row.backup_is_old_file) {
            ASSERT_EQ(link(path().c_str(), path("passwd-").c_str()), 0);
        } else {
            spit(path("passwd-"), older);
        }
        const ino_t old_inode = stat_of(path()).st_ino,
                    older_inode = stat_of(path("passwd-")).st_ino;

        pwent_update *update = pwent_update_begin(path().c_str(), 0, row.flags);
        ASSERT_NE(update, nullptr) << strerror(errno);
        FILE *in = pwent_update_old(update);
        ASSERT_NE(in, nullptr) << strerror(errno);
        EXPECT_EQ(read_all(in), old);
        FILE *out = pwent_update_new(update);
        ASSERT_NE(out, nullptr) << strerror(errno);
        passwd root = record("root", "x", 0, 0, "root", "/root", "/bin/sh");
        EXPECT_EQ(putpwent(&root, out), 0);
        EXPECT_NE(fputs("new:x:2:2::/home/new:/bin/false\n", out), EOF);
        EXPECT_EQ(pwent_update_commit(update), 0) << strerror(errno);

        EXPECT_EQ(slurp(path()), written);
        EXPECT_NE(stat_of(path()).st_ino, old_inode);
        EXPECT_EQ(slurp(path("second")), old);
        EXPECT_EQ(slurp(path("passwd-")), row.backup_after);
        EXPECT_EQ(stat_of(path("passwd-")).st_ino,
                  row.flags == PWENT_UPDATE_NO_BACKUP ? older_inode : old_inode);
        EXPECT_EQ(names(), (Names{".pwd.lock", "passwd", "passwd-", "second"}));
        struct stat lock = stat_of(path(".pwd.lock"));
        EXPECT_TRUE(S_ISREG(lock.st_mode));
        EXPECT_EQ(lock.st_mode & 07777, 0600u);
    }
}

// With no file to replace, the new one is made 0600 and the caller's,
// whatever the umask, unless the caller changes that through its
// descriptor; nothing becomes PATH-.
TEST_F(Update, WithNoOldFileTheNewFileIsTheCallers0600UnlessTheCallerChangesIt)
{
    const bool root = geteuid() == 0;
    struct Row {
        const char *what;
        mode_t umask;
        int fchmod;
        bool fchown;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    const Row rows[] = {
        {"umask 022", 022, -1, false, 0600, geteuid(), getegid()},
        {"umask 0", 0, -1, false, 0600, geteuid(), getegid()},
        {"umask 077", 077, -1, false, 0600, geteuid(), getegid()},
        {"the caller's fchmod", 022, 0644, false, 0644, geteuid(), getegid()},
        {"the caller's fchmod to set-user-ID", 077, 04750, false, 04750, geteuid(), getegid()},
        {"the caller's fchown, as root", 022, -1, true, 0600, 1001, 42},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.fchown && !root)
            continue;
        clear();
        mode_t mask = umask(row.umask);
        pwent_update *update = pwent_update_begin(path().c_str(), 0, 0);
        umask(mask);
        ASSERT_NE(update, nullptr) << strerror(errno);
        errno = 0;
        EXPECT_EQ(pwent_update_old(update), nullptr);
        EXPECT_EQ(errno, ENOENT);
        FILE *out = pwent_update_new(update);
        ASSERT_NE(out, nullptr) << strerror(errno);
        EXPECT_TRUE(write_all(out, "first:x:1:1:::\n"));
        if (row.fchmod >= 0) {
            EXPECT_EQ(fchmod(fileno(out), static_cast<mode_t>(row.fchmod)), 0);
        }
        if (row.fchown) {
            EXPECT_EQ(fchown(fileno(out), row.uid, row.gid), 0);
        }
        EXPECT_EQ(pwent_update_commit(update), 0) << strerror(errno);
        EXPECT_EQ(slurp(path()), "first:x:1:1:::\n");
        struct stat st = stat_of(path());
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        EXPECT_EQ(st.st_uid, row.uid);
        EXPECT_EQ(st.st_gid, row.gid);
        EXPECT_EQ(names(), (Names{".pwd.lock", "passwd"}));
    }
    if (!root)
        GTEST_SKIP() << "not root: a new file given to another owner is not tried";
}

// The new file takes the old one's owner, group and mode, set-ID bits
// included (set after the owner, which would clear them), over whatever
// the caller set on it.
TEST_F(Update, TheNewFileTakesTheOldFilesOwnerGroupAndMode)
{
    const bool root = geteuid() == 0;
    struct Row {
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    const Row rows[] = {
        {geteuid(), getegid(), 0640},
        {geteuid(), getegid(), 0444},
        {1001, 42, 04755},
        {0, 42, 02640},
        {nobody, nobody, 06711},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << row.uid << ":" << row.gid << " " << std::oct << row.mode);
        if ((row.uid != geteuid() || row.gid != getegid()) && !root)
            continue;
        clear();
        spit(path(), "old:x:1:1:::\n");
        ASSERT_EQ(chown(path().c_str(), row.uid, row.gid), 0);
        ASSERT_EQ(chmod(path().c_str(), row.mode), 0);

        pwent_update *update = pwent_update_begin(path().c_str(), 0, 0);
        ASSERT_NE(update, nullptr) << strerror(errno);
        FILE *out = pwent_update_new(update);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(fchmod(fileno(out), 0666), 0);
        EXPECT_TRUE(write_all(out, "new:x:2:2:::\n"));
        EXPECT_EQ(pwent_update_commit(update), 0) << strerror(errno);
        struct stat st = stat_of(path());
        EXPECT_EQ(slurp(path()), "new:x:2:2:::\n");
        EXPECT_EQ(st.st_uid, row.uid);
        EXPECT_EQ(st.st_gid, row.gid);
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        EXPECT_EQ(names(), (Names{".pwd.lock", "passwd", "passwd-"}));
    }
    if (!root)
        GTEST_SKIP() << "not root: other owners and groups are not tried";
}

// PATH's own links lead to the file, which is replaced where it is, with
// its backup beside it; the locks are taken where PATH's name is, as the
// tools take them.  A link on the way is a directory like any other, and
// a name with no slash is in the working directory.
TEST_F(Update, LinksLeadToTheFileAndTheLocksAreWherePATHsNameIs)
{
    for (const char *name : {"a", "b", "c"})
        ASSERT_EQ(mkdir(path(name).c_str(), 0755), 0);
    ASSERT_EQ(symlink("../b/passwd", path("a/passwd").c_str()), 0);
    ASSERT_EQ(symlink("../b", path("c/b").c_str()), 0);
    struct Row {
        const char *what;
        std::string name;
        bool from_working_directory;
        Names a, b;
    };
    const Row rows[] = {
        {"PATH a link", "a/passwd", false, {".pwd.lock", "passwd"}, {"passwd", "passwd-"}},
        {"a link on the way", "c/b/passwd", false, {"passwd"}, {".pwd.lock", "passwd", "passwd-"}},
        {"a name in the working directory, a link",
         "passwd",
         true,
         {".pwd.lock", "passwd"},
         {"passwd", "passwd-"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        for (const char *leftover : {"a/.pwd.lock", "b/.pwd.lock", "b/passwd-"})
            unlink(path(leftover).c_str());
        spit(path("b/passwd"), "old:x:1:1:::\n");
        int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(here, 0);
        if (row.from_working_directory) {
            ASSERT_EQ(chdir(path("a").c_str()), 0);
        }
        int result =
            update_to(row.from_working_directory ? row.name : path(row.name), "new:x:2:2:::\n");
        int error = errno;
        EXPECT_EQ(fchdir(here), 0);
        close(here);
        EXPECT_EQ(result, 0) << strerror(error);
        EXPECT_EQ(slurp(path("b/passwd")), "new:x:2:2:::\n");
        EXPECT_EQ(slurp(path("b/passwd-")), "old:x:1:1:::\n");
        EXPECT_TRUE(S_ISLNK(stat_of(path("a/passwd")).st_mode));
        EXPECT_TRUE(S_ISLNK(stat_of(path("c/b")).st_mode));
        EXPECT_EQ(listing(path("a")), row.a);
        EXPECT_EQ(listing(path("b")), row.b);
        EXPECT_EQ(listing(path("c")), Names{"b"});
    }
}

// Forty links are followed, one more is a loop, wherever they are on the
// way: at PATH's end, in its directory, or some in each.
TEST_F(Update, FortyLinksAreFollowedAndMoreAreALoop)
{
    spit(path(), "old:x:1:1:::\n");
    // l1 -> passwd, l2 -> l1, ...; d1 -> ".", d2 -> d1, ...
    for (int i = 1; i <= 41; ++i) {
        std::string file = i == 1 ? "passwd" : "l" + std::to_string(i - 1);
        std::string directory = i == 1 ? "." : "d" + std::to_string(i - 1);
        ASSERT_EQ(symlink(file.c_str(), path("l" + std::to_string(i)).c_str()), 0);
        ASSERT_EQ(symlink(directory.c_str(), path("d" + std::to_string(i)).c_str()), 0);
    }
    const std::pair<const char *, int> rows[] = {
        {"l40", 0},     {"l41", ELOOP},     {"d40/passwd", 0}, {"d41/passwd", ELOOP},
        {"d20/l20", 0}, {"d21/l20", ELOOP},
    };
    int n = 0;
    for (const auto &[name, error] : rows) {
        SCOPED_TRACE(name);
        const std::string text = "new" + std::to_string(++n) + ":x:2:2:::\n";
        const std::string was = slurp(path());
        errno = 0;
        int result = update_to(path(name), text);
        if (error == 0) {
            EXPECT_EQ(result, 0) << strerror(errno);
            EXPECT_EQ(slurp(path()), text);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errno, error) << errno_name(errno);
            EXPECT_EQ(slurp(path()), was);
        }
    }
}

// Each refusal is NULL and the errno the contract names, with nothing made
// but (where the directory was reached) .pwd.lock.
TEST_F(Update, BeginRefusesWhatNamesNoFileItCanUpdate)
{
    spit(path(), "old:x:1:1:::\n");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
    const std::string pid = std::to_string(getpid());
    // What the locks add to a name: ".lock", or "." and this process's ID.
    const size_t added = std::max<size_t>(strlen(".lock"), 1 + pid.size());
    std::string dots;
    while (dots.size() <= PATH_MAX)
        dots += "./";
    struct Row {
        const char *what;
        std::optional<std::string> name; // in the directory, but for the rows below
        int wait;
        unsigned flags;
        int error;
    };
    // Names refused as they are written, before any file is looked at.
    const Names as_given = {"", ".", "..", "/", "/."};
    std::vector<Row> rows = {
        {"a null path", std::nullopt, 0, 0, EINVAL},
        {"an empty path", std::string(), 0, 0, EINVAL},
        {"a negative wait", "passwd", -1, 0, EINVAL},
        {"the most negative wait", "passwd", INT_MIN, 0, EINVAL},
        {"an unknown flag", "passwd", 0, 2u, EINVAL},
        {"an unknown flag beside a known one", "passwd", 0, PWENT_UPDATE_NO_BACKUP | 4u, EINVAL},
        {"the highest flag", "passwd", 0, 0x80000000u, EINVAL},
        {"a trailing slash after a file", "passwd/", 0, 0, EINVAL},
        {"a trailing slash after nothing", "missing/", 0, 0, EINVAL},
        {"a trailing slash after a directory", "sub/", 0, 0, EINVAL},
        {"the root", "/", 0, 0, EINVAL},
        {"the root's '.'", "/.", 0, 0, EINVAL},
        {"'.'", ".", 0, 0, EINVAL},
        {"'..'", "..", 0, 0, EINVAL},
        {"a last component '.'", "sub/.", 0, 0, EINVAL},
        {"a last component '..'", "sub/..", 0, 0, EINVAL},
        {"'..' after a file", "passwd/..", 0, 0, EINVAL},
        {"a name longer than NAME_MAX", std::string(NAME_MAX + 1, 'n'), 0, 0, ENAMETOOLONG},
        {"a name that cannot take '.lock'", std::string(NAME_MAX - 4, 'n'), 0, 0, ENAMETOOLONG},
        {"a name that cannot take what the locks add", std::string(NAME_MAX - added + 1, 'n'), 0, 0,
         ENAMETOOLONG},
        {"a directory name longer than NAME_MAX", std::string(NAME_MAX + 1, 'd') + "/passwd", 0, 0,
         ENAMETOOLONG},
        {"a path longer than PATH_MAX", dots + "passwd", 0, 0, ENAMETOOLONG},
        {"a missing directory", "no/such/passwd", 0, 0, ENOENT},
        {"a file on the way", "passwd/passwd", 0, 0, ENOTDIR},
        {"a directory as PATH", "sub", 0, 0, EISDIR},
        {"a pipe as PATH", "fifo", 0, 0, EPERM},
        {"a link to itself", "loop", 0, 0, ELOOP},
        {"a link to itself on the way", "loop/passwd", 0, 0, ELOOP},
    };
    if (1 + pid.size() > strlen(".lock"))
        rows.push_back({"a name that takes '.lock' but not '.<pid>'",
                        std::string(NAME_MAX - strlen(".lock"), 'n'), 0, 0, ENAMETOOLONG});
    const Names before = names();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string full;
        if (row.name)
            full = as_given.count(*row.name) != 0 ? *row.name : path(*row.name);
        errno = 0;
        pwent_update *update =
            pwent_update_begin(row.name ? full.c_str() : nullptr, row.wait, row.flags);
        EXPECT_EQ(update, nullptr);
        EXPECT_EQ(errno, row.error) << "errno " << errno_name(errno);
        if (update != nullptr)
            pwent_update_abort(update);
        Names now = names();
        now.erase(".pwd.lock");
        EXPECT_EQ(now, before);
        EXPECT_EQ(slurp(path()), "old:x:1:1:::\n");
    }
    // The longest name that takes both is taken.
    const std::string longest(NAME_MAX - added, 'n');
    EXPECT_EQ(update_to(path(longest), "new:x:2:2:::\n"), 0) << strerror(errno);
    EXPECT_EQ(slurp(path(longest)), "new:x:2:2:::\n");
}

// PATH is split as pwent_update_begin splits it, with the same limits, but
// a name that only a directory has is opened as that directory, and it is
// the reading that fails.
TEST_F(Update, OpenInputTakesPathsAsBeginDoesAndOpensWhatNamesADirectory)
{
    spit(path(), "old:x:1:1:::\n");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    const std::string longest(NAME_MAX, 'n');
    spit(path(longest), "longest:x:2:2:::\n");
    // The file, named in `length` bytes by repeating a slash.
    const auto padded = [&](size_t length) {
        std::string name = dir.path();
        name.append(length - name.size() - strlen("/passwd"), '/');
        return name + "/passwd";
    };
    struct Row {
        const char *what;
        std::optional<std::string> path;
        int error;
        // What the stream reads, when it opens.
        std::string file;
    };
    const std::vector<Row> rows = {
        {"a null path", std::nullopt, EINVAL, {}},
        {"an empty path", std::string(), EINVAL, {}},
        {"a file", path(), 0, path()},
        {"the longest name", path(longest), 0, path(longest)},
        {"a name longer than NAME_MAX", path(longest + "n"), ENAMETOOLONG, {}},
        {"a directory name longer than NAME_MAX", path(longest + "d/passwd"), ENAMETOOLONG, {}},
        {"the longest path", padded(PATH_MAX - 1), 0, path()},
        {"a path of PATH_MAX bytes", padded(PATH_MAX), ENAMETOOLONG, {}},
        {"a directory", path("sub"), 0, path("sub")},
        {"a trailing slash after a directory", path("sub/"), 0, path("sub")},
        {"a last component '.'", path("sub/."), 0, path("sub")},
        {"a last component '..'", path("sub/.."), 0, dir.path()},
        {"the root", "/", 0, "/"},
        {"the root's '.'", "/.", 0, "/"},
        {"a trailing slash after a file", path("passwd/"), ENOTDIR, {}},
        {"'..' after a file", path("passwd/.."), ENOTDIR, {}},
        {"a trailing slash after nothing", path("missing/"), ENOENT, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        errno = 0;
        FILE *in = pwent_open_input(row.path ? row.path->c_str() : nullptr);
        if (row.error != 0) {
            EXPECT_EQ(in, nullptr);
            EXPECT_EQ(errno, row.error) << "errno " << errno_name(errno);
            if (in != nullptr)
                (void)fclose(in);
            continue;
        }
        ASSERT_NE(in, nullptr) << strerror(errno);
        // The file as this process opens it: under an emulator with a
        // system root of its own, "/" opens as that root, not as the stat
        // of "/" gives it.
        struct stat expected = {};
        int fd = open(row.file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(fstat(fd, &expected), 0);
        close(fd);
        struct stat opened = {};
        ASSERT_EQ(fstat(fileno(in), &opened), 0);
        EXPECT_EQ(opened.st_dev, expected.st_dev);
        EXPECT_EQ(opened.st_ino, expected.st_ino);
        errno = 0;
        std::string text = read_all(in);
        if (S_ISDIR(expected.st_mode)) {
            EXPECT_TRUE(ferror(in));
            EXPECT_EQ(errno, EISDIR) << "errno " << errno_name(errno);
        } else {
            EXPECT_FALSE(ferror(in)) << strerror(errno);
            EXPECT_EQ(text, slurp(row.file));
        }
        EXPECT_EQ(fclose(in), 0);
    }
}

TEST_F(Update, CallsOnANullUpdateAreRefusedAndAbortingOneDoesNothing)
{
    errno = 0;
    EXPECT_EQ(pwent_update_old(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(pwent_update_new(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(pwent_update_commit(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    pwent_update_abort(nullptr);
}

// Whatever stops a commit, PATH keeps its bytes and inode, nothing of the
// update is left, and its locks are let go.
TEST_F(Update, AFailedCommitLeavesThePathAsItWasAndNothingBehind)
{
    const std::string old = "old:x:1:1:::\n";
    struct Row {
        const char *what;
        int error; // 0: any
        bool backup_directory;
        rlim_t size_limit;
        std::string text;
        std::function<bool(FILE *)> spoil;
    };
    const Row rows[] = {
        {"the new stream's error indicator set", EIO, false, RLIM_INFINITY, "new:x:2:2:::\n",
         [](FILE *out) {
             // Reading a stream open only for writing sets its error indicator.
             (void)fgetc(out);
             return ferror(out) != 0;
         }},
        {"a write the caller saw fail (file size limit)", EIO, false, 64 << 10,
         std::string(16 << 20, 'w'), [](FILE *out) { return ferror(out) != 0; }},
        {"the file size limit met as commit writes the buffer", EFBIG, false, 1024,
         std::string(3000, 'w'), nullptr},
        {"PATH- a directory", 0, true, RLIM_INFINITY, "new:x:2:2:::\n", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        clear();
        spit(path(), old);
        spit(path(".pwd.lock"), "");
        ASSERT_EQ(chmod(path(".pwd.lock").c_str(), 0600), 0);
        if (row.backup_directory) {
            ASSERT_EQ(mkdir(path("passwd-").c_str(), 0755), 0);
            spit(path("passwd-/kept"), "");
        }
        const auto was = snapshot(dir.path());
        // In a child, where the limit is the child's own and a signal for
        // it ignored, as a caller may have it.
        std::string report = in_child([&]() -> std::string {
            if (row.size_limit != RLIM_INFINITY) {
                (void)signal(SIGXFSZ, SIG_IGN);
                rlimit limit{row.size_limit, row.size_limit};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    return "no limit";
            }
            pwent_update *update = pwent_update_begin(path().c_str(), 0, 0);
            if (update == nullptr)
                return "begin: " + errno_name(errno);
            FILE *out = pwent_update_new(update);
            if (out == nullptr)
                return "new: " + errno_name(errno);
            bool wrote = write_all(out, row.text);
            if (row.spoil != nullptr && !row.spoil(out))
                return "the stream's error indicator could not be set";
            if (row.spoil == nullptr && !wrote)
                return "the write failed before commit: " + errno_name(errno);
            errno = 0;
            int result = pwent_update_commit(update);
            int error = errno;
            if (result != -1)
                return "commit returned " + std::to_string(result);
            if (row.error != 0 && error != row.error)
                return "commit failed with errno " + errno_name(error);
            if (error == 0)
                return "commit failed with errno 0";
            return "";
        });
        EXPECT_EQ(report, "");
        expect_same(was, snapshot(dir.path()));
        if (row.backup_directory) {
            EXPECT_EQ(listing(path("passwd-")), Names{"kept"});
        }
        // The locks were let go: the next update goes ahead at once.
        EXPECT_EQ(update_to(path(), "next:x:3:3:::\n", PWENT_UPDATE_NO_BACKUP), 0)
            << strerror(errno);
    }
}

// An update that is given up leaves PATH, and nothing of its own.
TEST_F(Update, AbortLeavesThePathAsItWasAndNothingOfTheUpdate)
{
    struct Row {
        const char *what;
        std::string text;
        bool old_file;
        bool read_old;
    };
    const Row rows[] = {
        {"nothing written", "", true, false},
        {"a line written, the old file half read", "new:x:2:2:::\n", true, true},
        {"more than a buffer written", std::string(1 << 20, 'x'), true, false},
        {"no old file", "new:x:2:2:::\n", false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        clear();
        if (row.old_file)
            spit(path(), "old:x:1:1:::\nsecond:x:2:2:::\n");
        spit(path(".pwd.lock"), "");
        ASSERT_EQ(chmod(path(".pwd.lock").c_str(), 0600), 0);
        const auto was = snapshot(dir.path());
        pwent_update *update = pwent_update_begin(path().c_str(), 0, 0);
        ASSERT_NE(update, nullptr) << strerror(errno);
        if (row.read_old) {
            char line[64];
            ASSERT_NE(fgets(line, sizeof line, pwent_update_old(update)), nullptr);
        }
        EXPECT_TRUE(write_all(pwent_update_new(update), row.text));
        pwent_update_abort(update);
        expect_same(was, snapshot(dir.path()));
        EXPECT_EQ(update_to(path(), "next:x:3:3:::\n"), 0) << strerror(errno);
    }
}

// .pwd.lock held as lckpwdf() holds it, by another process: one try with
// no wait, else tries for the wait and then EAGAIN, taking nothing.
TEST_F(Update, ADirectoryLockHeldElsewhereIsWaitedForThenRefused)
{
    spit(path(), "old:x:1:1:::\n");
    LockHolder holder(path(".pwd.lock"));
    ASSERT_TRUE(holder.locked());
    for (int wait : {0, 2}) {
        SCOPED_TRACE(wait);
        auto start = Clock::now();
        errno = 0;
        pwent_update *update = pwent_update_begin(path().c_str(), wait, 0);
        double took = seconds_since(start);
        EXPECT_EQ(update, nullptr);
        EXPECT_EQ(errno, EAGAIN) << errno_name(errno);
        if (update != nullptr)
            pwent_update_abort(update);
        if (wait == 0) {
            // One try: even a second's poll would be a wait.
            EXPECT_LT(took, 1.0);
        } else {
            EXPECT_GE(took, wait);
        }
        EXPECT_EQ(slurp(path()), "old:x:1:1:::\n");
        EXPECT_EQ(names(), (Names{".pwd.lock", "passwd"}));
    }
    EXPECT_EQ(holder.release(), 0);
    EXPECT_EQ(update_to(path(), "new:x:2:2:::\n"), 0) << strerror(errno);
}

// PATH.lock as the tools make it: the process ID of its holder.  A live
// holder's lock is waited for and never removed; a holder that is gone
// loses it; a lock that names no process is taken as held.
TEST_F(Update, TheLinkLockOfALiveProcessIsHeldAndADeadOnesIsTakenOver)
{
    Sleeper live;
    ASSERT_GT(live.pid(), 0);
    const pid_t gone = dead_pid();
    ASSERT_GT(gone, 0);
    struct Row {
        const char *what;
        std::string lock;
        bool held;
        int wait;
    };
    const Row rows[] = {
        {"a live process", std::to_string(live.pid()), true, 0},
        {"a live process, waited for", std::to_string(live.pid()), true, 1},
        {"a process that is gone", std::to_string(gone), false, 0},
        {"empty", "", true, 0},
        {"not a number", "garbage", true, 0},
        {"a gone process's ID and more", std::to_string(gone) + "x", true, 0},
        {"zero", "0", true, 0},
        {"minus one", "-1", true, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        clear();
        spit(path(), "old:x:1:1:::\n");
        spit(path("passwd.lock"), row.lock);
        auto start = Clock::now();
        errno = 0;
        pwent_update *update = pwent_update_begin(path().c_str(), row.wait, 0);
        int error = errno;
        double took = seconds_since(start);
        if (row.held) {
            EXPECT_EQ(update, nullptr);
            EXPECT_EQ(error, EAGAIN) << errno_name(error);
            if (update != nullptr)
                pwent_update_abort(update);
            EXPECT_GE(took, row.wait);
            EXPECT_EQ(slurp(path("passwd.lock")), row.lock);
            EXPECT_EQ(names(), (Names{".pwd.lock", "passwd", "passwd.lock"}));
        } else {
            ASSERT_NE(update, nullptr) << strerror(error);
            EXPECT_EQ(slurp(path("passwd.lock")), std::to_string(getpid()));
            EXPECT_TRUE(write_all(pwent_update_new(update), "new:x:2:2:::\n"));
            EXPECT_EQ(pwent_update_commit(update), 0) << strerror(errno);
            EXPECT_EQ(slurp(path()), "new:x:2:2:::\n");
            EXPECT_EQ(names(), (Names{".pwd.lock", "passwd", "passwd-"}));
        }
        EXPECT_EQ(slurp(path()), row.held ? "old:x:1:1:::\n" : "new:x:2:2:::\n");
    }
}

// A lock file is taken only as a plain file with one name: never through
// a link, never a pipe that would block, never another file's second name.
// A tool that read a dead process's ID from PATH.lock as the update took
// that lock over removes the update's lock in its turn and links its own,
// then rewrites PATH under it.  The update that no longer holds PATH.lock
// replaces nothing, and leaves the tool's lock to the tool.
TEST_F(Update, NoCommitThroughALinkLockThatAToolTookOver)
{
    Sleeper tool;
    const std::string pid = std::to_string(tool.pid()), theirs = path("passwd." + pid);
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "abandoned");
        clear();
        spit(path(), "old:x:1:1:::\n");
        pwent_update *update = pwent_update_begin(path().c_str(), 0, 0);
        ASSERT_NE(update, nullptr) << strerror(errno);
        spit(theirs, pid);
        ASSERT_EQ(unlink(path("passwd.lock").c_str()), 0);
        ASSERT_EQ(link(theirs.c_str(), path("passwd.lock").c_str()), 0);
        ASSERT_EQ(unlink(theirs.c_str()), 0);
        ASSERT_TRUE(write_all(pwent_update_new(update), "new:x:2:2:::\n"));
        if (commit) {
            errno = 0;
            EXPECT_EQ(pwent_update_commit(update), -1);
            EXPECT_EQ(errno, EAGAIN) << errno_name(errno);
        } else {
            pwent_update_abort(update);
        }
        EXPECT_EQ(slurp(path()), "old:x:1:1:::\n");
        EXPECT_EQ(slurp(path("passwd.lock")), pid);
    }
}

TEST_F(Update, RefusesLockFilesThatAreNotPlainFilesWithOneName)
{
    const pid_t gone = dead_pid();
    struct Row {
        const char *what;
        std::function<bool(const Update &)> plant;
    };
    const Row rows[] = {
        {".pwd.lock a dangling link",
         [](const Update &t) { return symlink("made", t.path(".pwd.lock").c_str()) == 0; }},
        {".pwd.lock a link to a file",
         [](const Update &t) { return symlink("other", t.path(".pwd.lock").c_str()) == 0; }},
        {".pwd.lock a pipe",
         [](const Update &t) { return mkfifo(t.path(".pwd.lock").c_str(), 0600) == 0; }},
        {".pwd.lock a directory",
         [](const Update &t) { return mkdir(t.path(".pwd.lock").c_str(), 0700) == 0; }},
        {".pwd.lock a second name",
         [](const Update &t) {
             return link(t.path("other").c_str(), t.path(".pwd.lock").c_str()) == 0;
         }},
        {"passwd.lock a link to a gone process's lock",
         [gone](const Update &t) {
             spit(t.path("stale"), std::to_string(gone));
             return symlink("stale", t.path("passwd.lock").c_str()) == 0;
         }},
        {"passwd.lock a pipe",
         [](const Update &t) { return mkfifo(t.path("passwd.lock").c_str(), 0600) == 0; }},
        {"passwd.lock a directory",
         [](const Update &t) { return mkdir(t.path("passwd.lock").c_str(), 0700) == 0; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        clear();
        spit(path(), "old:x:1:1:::\n");
        spit(path("other"), "another file\n");
        ASSERT_TRUE(row.plant(*this));
        if (stat_of(path(".pwd.lock")).st_mode == 0)
            spit(path(".pwd.lock"), "");
        const auto was = snapshot(dir.path());
        errno = 0;
        pwent_update *update = pwent_update_begin(path().c_str(), 0, 0);
        EXPECT_EQ(update, nullptr);
        EXPECT_EQ(errno, EPERM) << errno_name(errno);
        if (update != nullptr)
            pwent_update_abort(update);
        expect_same(was, snapshot(dir.path()));
    }
}

// While an update holds its locks, another process cannot take .pwd.lock
// and PATH.lock names this process, with one name; both go with the update.
TEST_F(Update, HeldLocksShutOutOtherProcessesAndNameTheHolder)
{
    spit(path(), "old:x:1:1:::\n");
    const auto try_lock = [this]() -> std::string {
        int fd = open(path(".pwd.lock").c_str(), O_WRONLY | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0)
            return "cannot open .pwd.lock: " + errno_name(errno);
        return fcntl(fd, F_SETLK, &lock) == 0 ? "taken" : "refused";
    };
    pwent_update *update = pwent_update_begin(path().c_str(), 0, 0);
    ASSERT_NE(update, nullptr) << strerror(errno);
    EXPECT_EQ(in_child(try_lock), "refused");
    EXPECT_EQ(slurp(path("passwd.lock")), std::to_string(getpid()));
    struct stat lock = stat_of(path("passwd.lock"));
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    EXPECT_EQ(lock.st_nlink, 1u) << "passwd." << getpid() << " was not removed";
    Names during = names();
    for (auto it = during.begin(); it != during.end();)
        it = it->rfind(".pwent-" + std::to_string(getpid()) + "-", 0) == 0 ? during.erase(it)
                                                                           : std::next(it);
    EXPECT_EQ(during, (Names{".pwd.lock", "passwd", "passwd.lock"}));
    EXPECT_TRUE(write_all(pwent_update_new(update), "new:x:2:2:::\n"));
    EXPECT_EQ(pwent_update_commit(update), 0) << strerror(errno);
    EXPECT_EQ(in_child(try_lock), "taken");
    EXPECT_EQ(names(), (Names{".pwd.lock", "passwd", "passwd-"}));
}

// The old file is the one that stands once the locks are taken: another
// process holding .pwd.lock changes it, under its own link lock, and lets
// go; the update, waiting all the while without taking either lock, reads
// the changed file.  The longest wait there is must wait, not overflow.
TEST_F(Update, ReadsTheFileOnlyUnderTheLocks)
{
    spit(path(), "root:x:0:0::/root:/bin/sh\n");
    const std::string changed = "root:x:0:0::/root:/bin/sh\nadded:x:1000:1000::/home/added:\n";
    LockHolder holder(path(".pwd.lock"), [&] {
        spit(path("passwd.lock"), std::to_string(getpid()));
        spit(path("passwd.new"), changed);
        return rename(path("passwd.new").c_str(), path().c_str()) == 0 &&
               unlink(path("passwd.lock").c_str()) == 0;
    });
    ASSERT_TRUE(holder.locked());
    std::atomic<bool> done{false};
    std::string old;
    int result = -2, error = 0;
    std::thread updater([&] {
        pwent_update *update = pwent_update_begin(path().c_str(), INT_MAX, 0);
        if (update != nullptr) {
            FILE *in = pwent_update_old(update);
            old = in != nullptr ? read_all(in) : "(no old file)";
            write_all(pwent_update_new(update), old + "mine:x:1001:1001:::\n");
            result = pwent_update_commit(update);
        } else {
            result = -1;
        }
        error = errno;
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(done) << "begin went on while .pwd.lock was held";
    EXPECT_EQ(names(), (Names{".pwd.lock", "passwd"})) << "a lock was taken under another's";
    EXPECT_EQ(holder.release(), 0);
    updater.join();
    EXPECT_EQ(result, 0) << strerror(error);
    EXPECT_EQ(old, changed);
    EXPECT_EQ(slurp(path()), changed + "mine:x:1001:1001:::\n");
    EXPECT_EQ(names(), (Names{".pwd.lock", "passwd", "passwd-"}));
}

// Threads of one process exclude each other as processes do: each update
// reads what the last one wrote.
TEST_F(Update, ThreadsUpdatingOneFileLoseNothing)
{
    constexpr int threads = 8, rounds = 10;
    const std::string initial = "root:x:0:0::/root:/bin/sh\n# comment\n\n";
    spit(path(), initial);
    std::mutex failures_lock;
    std::vector<std::string> failures;
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int k = 0; k < rounds; ++k) {
                std::string failure;
                pwent_update *update = pwent_update_begin(path().c_str(), 120, 0);
                if (update == nullptr) {
                    failure = "begin: " + errno_name(errno);
                } else {
                    std::string text = read_all(pwent_update_old(update));
                    text += "t" + std::to_string(t) + "-" + std::to_string(k) + ":x:1:1:::\n";
                    if (!write_all(pwent_update_new(update), text))
                        failure = "write: " + errno_name(errno);
                    if (pwent_update_commit(update) != 0)
                        failure = "commit: " + errno_name(errno);
                }
                if (!failure.empty()) {
                    std::lock_guard<std::mutex> hold(failures_lock);
                    failures.push_back(failure);
                }
            }
        });
    for (auto &worker : workers)
        worker.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    std::string text = slurp(path());
    EXPECT_EQ(text.rfind(initial, 0), 0u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + threads * rounds);
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < rounds; ++k) {
            std::string line = "t" + std::to_string(t) + "-" + std::to_string(k) + ":x:1:1:::\n";
            size_t at = text.find(line);
            EXPECT_NE(at, std::string::npos) << line;
            EXPECT_EQ(text.find(line, at + 1), std::string::npos) << line;
        }
    EXPECT_EQ(names(), (Names{".pwd.lock", "passwd", "passwd-"}));
}

TEST_F(Update, AnUpdateHeldByOneThreadShutsOutTheOthers)
{
    spit(path(), "old:x:1:1:::\n");
    pwent_update *held = pwent_update_begin(path().c_str(), 0, 0);
    ASSERT_NE(held, nullptr) << strerror(errno);
    errno = 0;
    EXPECT_EQ(pwent_update_begin(path().c_str(), 0, 0), nullptr) << "in the same thread";
    EXPECT_EQ(errno, EDEADLK);
    for (int wait : {0, 1}) {
        SCOPED_TRACE(wait);
        pwent_update *other = nullptr;
        int error = 0;
        double took = 0;
        std::thread([&] {
            auto start = Clock::now();
            other = pwent_update_begin(path().c_str(), wait, 0);
            error = errno;
            took = seconds_since(start);
        }).join();
        EXPECT_EQ(other, nullptr);
        EXPECT_EQ(error, EAGAIN) << errno_name(error);
        EXPECT_GE(took, wait);
        if (other != nullptr)
            pwent_update_abort(other);
    }
    pwent_update_abort(held);
    pwent_update *after = nullptr;
    std::thread([&] { after = pwent_update_begin(path().c_str(), 0, 0); }).join();
    EXPECT_NE(after, nullptr) << "the abort did not let the locks go";
    pwent_update_abort(after);
}

// A thread cancelled while begin waits is cancelled only once the call has
// ended: begin returns its update, which the caller can then give back.
struct Cancelled {
    std::string path;
    std::atomic<pwent_update *> update{nullptr};
    std::atomic<bool> returned{false};
};

void *begin_then_meet_cancellation(void *arg)
{
    auto *c = static_cast<Cancelled *>(arg);
    c->update = pwent_update_begin(c->path.c_str(), 30, 0);
    c->returned = true;
    pthread_testcancel();
    return nullptr;
}

TEST_F(Update, ACancelledThreadEndsOnlyAfterTheCall)
{
    spit(path(), "old:x:1:1:::\n");
    LockHolder holder(path(".pwd.lock"));
    ASSERT_TRUE(holder.locked());
    Cancelled c;
    c.path = path();
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, begin_then_meet_cancellation, &c), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(pthread_cancel(thread), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(holder.release(), 0);
    void *ended = nullptr;
    ASSERT_EQ(pthread_join(thread, &ended), 0);
    EXPECT_EQ(ended, PTHREAD_CANCELED);
    EXPECT_TRUE(c.returned) << "the thread was cancelled inside begin";
    EXPECT_NE(c.update.load(), nullptr);
    pwent_update_abort(c.update);
    EXPECT_EQ(update_to(path(), "new:x:2:2:::\n"), 0) << strerror(errno);
    EXPECT_EQ(names(), (Names{".pwd.lock", "passwd", "passwd-"}));
}

// The waits need no signal and no timer: with every signal blocked and no
// room for a timer's signal, begin still gives up after its wait, and the
// caller's signal dispositions, mask, pending set and alarm are as they were.
struct Disposition {
    int result;
    struct sigaction action;
};

std::vector<Disposition> dispositions()
{
    std::vector<Disposition> all(NSIG);
    for (int sig = 1; sig < NSIG; ++sig) {
        all[sig].action = {};
        all[sig].result = sigaction(sig, nullptr, &all[sig].action);
    }
    return all;
}

// The signals in one set and not the other; the C library leaves the
// bytes of a set past those the kernel has as they fall.
bool same_set(const sigset_t &a, const sigset_t &b)
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&a, sig) != sigismember(&b, sig))
            return false;
    return true;
}

std::string compare_dispositions(const std::vector<Disposition> &before,
                                 const std::vector<Disposition> &after)
{
    std::string changed;
    for (int sig = 1; sig < NSIG; ++sig) {
        const auto &was = before[sig], &now = after[sig];
        if (was.result != now.result ||
            reinterpret_cast<void *>(was.action.sa_handler) !=
                reinterpret_cast<void *>(now.action.sa_handler) ||
            was.action.sa_flags != now.action.sa_flags ||
            !same_set(was.action.sa_mask, now.action.sa_mask))
            changed += " " + std::to_string(sig);
    }
    return changed.empty() ? "" : "the dispositions of signals" + changed + " changed; ";
}

void on_signal(int) {}

TEST_F(Update, WaitsWithEverySignalBlockedAndNoTimers)
{
    spit(path(), "old:x:1:1:::\n");
    for (bool link_lock : {false, true}) {
        SCOPED_TRACE(link_lock ? "passwd.lock held by a live process" : ".pwd.lock held elsewhere");
        int fd = -1;
        if (link_lock) {
            spit(path("passwd.lock"), std::to_string(getpid()));
        } else {
            // This process holds it, as lckpwdf() does; the update runs in a child.
            fd = take_lock(path(".pwd.lock"), 0600);
            ASSERT_GE(fd, 0) << strerror(errno);
        }
        std::string report = in_child(
            [&]() -> std::string {
                struct sigaction caught {};
                caught.sa_handler = on_signal;
                sigemptyset(&caught.sa_mask);
                sigaddset(&caught.sa_mask, SIGTERM);
                caught.sa_flags = SA_RESTART;
                sigaction(SIGALRM, &caught, nullptr);
                sigaction(SIGRTMIN, &caught, nullptr);
                sigaction(SIGCHLD, &caught, nullptr);
                (void)signal(SIGUSR1, SIG_IGN);
                (void)alarm(1000);
                sigset_t all, blocked, mask, pending;
                sigfillset(&all);
                pthread_sigmask(SIG_SETMASK, &all, nullptr);
                pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
                rlimit none{0, 0};
                if (setrlimit(RLIMIT_SIGPENDING, &none) != 0)
                    return "no limit: " + errno_name(errno);
                const auto before = dispositions();

                auto start = Clock::now();
                errno = 0;
                pwent_update *update = pwent_update_begin(path().c_str(), 1, 0);
                int error = errno;
                double took = seconds_since(start);

                std::string failures = compare_dispositions(before, dispositions());
                if (update != nullptr)
                    failures += "begin took a held lock; ";
                else if (error != EAGAIN)
                    failures += "begin failed with errno " + errno_name(error) + "; ";
                if (took < 1.0)
                    failures += "begin gave up after " + std::to_string(took) + " s; ";
                if (took > 10.0)
                    failures += "begin waited " + std::to_string(took) + " s for a 1 s wait; ";
                pthread_sigmask(SIG_SETMASK, nullptr, &mask);
                sigemptyset(&pending);
                sigpending(&pending);
                for (int sig = 1; sig < NSIG; ++sig) {
                    if (sigismember(&mask, sig) != sigismember(&blocked, sig))
                        failures += "signal " + std::to_string(sig) + "'s mask changed; ";
                    if (sigismember(&pending, sig) == 1)
                        failures += "signal " + std::to_string(sig) + " is pending; ";
                }
                unsigned left = alarm(0);
                if (left < 900)
                    failures += "the alarm was changed (" + std::to_string(left) + " s left); ";
                return failures;
            },
            30);
        EXPECT_EQ(report, "");
        if (fd >= 0)
            close(fd);
        unlink(path("passwd.lock").c_str());
        EXPECT_EQ(slurp(path()), "old:x:1:1:::\n");
    }
}

// pwent_update_entry on a file with every kind of line: only the first
// line whose name field is NAME changes, every other byte stays.

} // namespace
