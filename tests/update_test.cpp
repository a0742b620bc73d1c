// SPDX-License-Identifier: MIT
// The update calls on real files, with real processes, threads and users:
// linked with libpwent.so (update_test) or libpwent.a (update_static_test).
#include "pwent.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "files.h"
#include "streams.h"

namespace {

using Names = std::set<std::string>;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_all(FILE *in)
{
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        text.append(buf, n);
    return text;
}

bool write_all(FILE *out, const std::string &text)
{
    return fwrite(text.data(), 1, text.size(), out) == text.size();
}

// One whole update that writes `text`: commit's result, or -1 when begin
// fails; errno as the call that failed left it.
int update_to(const std::string &path, const std::string &text, unsigned flags = 0, int wait = 0)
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

std::string errno_name(int error)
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

#if defined(PWENT_UPDATE_STATIC)
TEST(UpdateBinding, TheProgramHoldsTheCallsFromLibpwentA)
{
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    for (void *call : {reinterpret_cast<void *>(&pwent_update_begin),
                       reinterpret_cast<void *>(&pwent_update_commit),
                       reinterpret_cast<void *>(&pwent_update_entry),
                       reinterpret_cast<void *>(&pwent_open_input)}) {
        Dl_info info{};
        ASSERT_NE(dladdr(call, &info), 0);
        ASSERT_NE(info.dli_fname, nullptr);
        struct stat program = stat_of(self), holder{};
        ASSERT_EQ(stat(info.dli_fname, &holder), 0) << info.dli_fname;
        EXPECT_EQ(holder.st_ino, program.st_ino) << info.dli_fname << " is not " << self;
    }
}
#else
TEST(UpdateBinding, ReachesThisLibrary)
{
    const std::pair<const char *, void *> calls[] = {
        {"pwent_update_begin", reinterpret_cast<void *>(&pwent_update_begin)},
        {"pwent_update_old", reinterpret_cast<void *>(&pwent_update_old)},
        {"pwent_update_new", reinterpret_cast<void *>(&pwent_update_new)},
        {"pwent_update_commit", reinterpret_cast<void *>(&pwent_update_commit)},
        {"pwent_update_abort", reinterpret_cast<void *>(&pwent_update_abort)},
        {"pwent_update_entry", reinterpret_cast<void *>(&pwent_update_entry)},
        {"pwent_open_input", reinterpret_cast<void *>(&pwent_open_input)},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        Dl_info info{};
        ASSERT_NE(dladdr(call, &info), 0);
        ASSERT_NE(info.dli_fname, nullptr);
        EXPECT_NE(std::string(info.dli_fname).find("libpwent.so"), std::string::npos)
            << info.dli_fname;
        ASSERT_NE(info.dli_sname, nullptr);
        EXPECT_STREQ(info.dli_sname, name);
        EXPECT_EQ(dlsym(RTLD_DEFAULT, name), call);
    }
}
#endif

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
TEST_F(Update, EntryChangesOneLineAndKeepsEveryOtherByte)
{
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
        std::string after;
    };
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
        clear();
        if (row.fixture != nullptr) {
            spit(path(), row.fixture);
            ASSERT_EQ(chmod(path().c_str(), 0644), 0);
        }
        const struct stat was = stat_of(path());
        errno = 0;
        int result =
            pwent_update_entry(path().c_str(), row.name, row.entry ? &*row.entry : nullptr, 0);
        int error = errno;
        Names left = names();
        left.erase(".pwd.lock");
        if (row.error == 0) {
            EXPECT_EQ(result, 0) << strerror(error);
            EXPECT_EQ(slurp(path()), row.after);
            EXPECT_EQ(stat_of(path()).st_mode & 07777, row.fixture != nullptr ? 0644u : 0600u);
            if (row.fixture != nullptr) {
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
                EXPECT_EQ(stat_of(path()).st_ino, was.st_ino);
                EXPECT_EQ(left, Names{"passwd"});
            } else {
                EXPECT_EQ(left, Names{});
            }
        }
    }
    errno = 0;
    EXPECT_EQ(pwent_update_entry(path().c_str(), "new", &added, -1), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Killed outright at any moment, an update leaves PATH whole, the old
// bytes or the new; the next update takes the dead one's lock over, and
// removes what any dead update left, and only that.
TEST_F(Update, AnUpdateKilledAtAnyMomentLeavesThePathWhole)
{
    std::string contents[2];
    for (int line = 0; line < 20000; ++line)
        for (int which = 0; which < 2; ++which)
            contents[which] += "u" + std::to_string(which) + "x" + std::to_string(line) +
                               ":x:" + std::to_string(line) + ":100::/home/u:/bin/sh\n";
    std::string current = "root:x:0:0::/root:/bin/sh\n";
    spit(path(), current);

    // Killed half way through its writing.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t half = fork();
    if (half == 0) {
        pwent_update *update = pwent_update_begin(path().c_str(), 10, 0);
        FILE *out = update != nullptr ? pwent_update_new(update) : nullptr;
        if (out == nullptr || !write_all(out, contents[0].substr(0, contents[0].size() / 2)) ||
            fflush(out) != 0 || write(ready[1], "", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_EQ(kill(half, SIGKILL), 0);
    ASSERT_EQ(waitpid(half, nullptr, 0), half);
    EXPECT_EQ(slurp(path()), current);

    // Killed at random moments.
    std::random_device device;
    const unsigned seed = device();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay(0, 40000);
    int torn = 0, committed = 0;
    for (int round = 0; round < 50; ++round) {
        const std::string &text = contents[round % 2];
        pid_t child = fork();
        if (child == 0)
            _exit(update_to(path(), text, 0, 30) == 0 ? 0 : 1);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        std::string now = slurp(path());
        if (now == text) {
            ++committed;
            current = now;
        } else if (now != current) {
            ++torn;
        }
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
        }
    }
    EXPECT_EQ(torn, 0);
    printf("%d of 50 killed updates had committed\n", committed);

    // What dead updates leave, and files that only look alike.
    const std::string dead[] = {std::to_string(dead_pid()), std::to_string(dead_pid()),
                                std::to_string(dead_pid())};
    Sleeper live;
    ASSERT_GT(live.pid(), 0);
    const std::string self = std::to_string(live.pid());
    for (const std::string &name :
         {".pwent-" + dead[0] + "-1", ".pwent-" + dead[1] + "-a1B2c3", ".pwcopy-" + dead[0] + "-x"})
        spit(path(name), "half:x:1:1:::\n");
    spit(path("passwd." + dead[0]), dead[0]);
    spit(path("passwd." + dead[1]), "");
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
    EXPECT_EQ(names(), expected);
}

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
    const std::optional<std::string> kept_acl = attribute(path(), "system.posix_acl_access");
    ASSERT_TRUE(kept_acl);
    const mode_t mode = stat_of(path()).st_mode & 07777;

    pwent_update *update = pwent_update_begin(path().c_str(), 0, 0);
    ASSERT_NE(update, nullptr) << strerror(errno);
    FILE *out = pwent_update_new(update);
    ASSERT_NE(out, nullptr);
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
    EXPECT_EQ(attribute(path("passwd-"), "user.pwent"), std::optional<std::string>("u"));

    // A default ACL on the directory, which the new file would take, where
    // the old file has none.
    spit(path("plain"), "old:x:1:1:::\n");
    ASSERT_EQ(chmod(path("plain").c_str(), 0644), 0);
    const std::string inherited = acl_bytes(
        {{0x01, 6, any}, {0x02, 7, nobody}, {0x04, 6, any}, {0x10, 7, any}, {0x20, 4, any}});
    ASSERT_EQ(setxattr(dir.path().c_str(), "system.posix_acl_default", inherited.data(),
                       inherited.size(), 0),
              0)
        << strerror(errno);
    EXPECT_EQ(update_to(path("plain"), "new:x:2:2:::\n"), 0) << strerror(errno);
    EXPECT_EQ(slurp(path("plain")), "new:x:2:2:::\n");
    EXPECT_EQ(attribute(path("plain"), "system.posix_acl_access"), std::nullopt);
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
        setenv("PWENT_RECORD_CALLS", recorded.c_str(), 1);
        setenv("LD_PRELOAD", RECORD_CALLS, 1);
        execl(UPDATE_CLIENT, UPDATE_CLIENT, path().c_str(), "added", "0",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(slurp(path()), "root:x:0:0::/root:/bin/sh\nadded:x:3000:100::/:\n");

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
        return call.rfind("rename", 0) == 0 && to.substr(to.rfind('/') + 1) == name;
    };
    const auto syncs = [](const std::string &line, const std::string &what) {
        return (line.rfind("fsync ", 0) == 0 || line.rfind("fdatasync ", 0) == 0) &&
               line.find(" " + what + " ") != std::string::npos;
    };
    size_t over = find(0, [&](const std::string &l) { return named(l, "passwd"); });
    ASSERT_LT(over, calls.size()) << "no rename over passwd was seen";
    size_t backup = find(0, [&](const std::string &l) { return named(l, "passwd-"); });
    size_t new_synced = find(0, [&](const std::string &l) { return syncs(l, new_file); });
    size_t dir_synced = find(over, [&](const std::string &l) { return syncs(l, directory); });
    EXPECT_LT(new_synced, over) << "the new file was not synced before its rename";
    EXPECT_LT(backup, over) << "PATH- was not made before the rename over PATH";
    EXPECT_LT(dir_synced, calls.size()) << "the directory was not synced after the rename";
    for (size_t i : {over, backup, new_synced, dir_synced})
        if (i < calls.size()) {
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
    ASSERT_GT(getline(&line, &size, in), 0);
    passwd pw = record("alice", "x", 1000, 100, "Alice", "/home/alice", "/bin/sh");
    EXPECT_NE(fputs(line, out), EOF);
    free(line);
    EXPECT_EQ(putpwent(&pw, out), 0);
    EXPECT_GT(fprintf(out, "%s:x:%d:%d:::\n", "bob", 1001, 100), 0);
    EXPECT_EQ(fputc('#', out), '#');
    EXPECT_EQ(fwrite("\n", 1, 1, out), 1u);
    passwd bad = record("bad", "x", 1, 1, "a\nb", "/", "");
    errno = 0;
    EXPECT_EQ(putpwent(&bad, out), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(ferror(out)) << "a refused record is not a failed write";
    EXPECT_EQ(pwent_update_commit(update), 0) << strerror(errno);
    EXPECT_EQ(slurp(path()), "root:x:0:0::/root:/bin/sh\n"
                             "alice:x:1000:100:Alice:/home/alice:/bin/sh\n"
                             "bob:x:1001:100:::\n"
                             "#\n");
}

// Root updates where user 65534 can write: the user's own home and a
// sticky directory anyone can write, as /tmp.  Whatever the user plants,
// root's victim directory keeps every byte, inode, mode and owner, and a
// refusal is the errno the contract names.
class HostileUpdate : public ::testing::Test {
public:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to update as root while user 65534 attacks";
        fresh();
    }
    void fresh()
    {
        base = std::make_unique<TempDir>("pwent-hostile");
        ASSERT_FALSE(base->path().empty());
        ASSERT_EQ(chmod(base->path().c_str(), 0755), 0);
        for (auto [name, mode, owner] :
             {std::tuple{"victim", 0755, 0u}, std::tuple{"user", 0755, nobody},
              std::tuple{"tmp", 01777, 0u}}) {
            ASSERT_EQ(mkdir(at(name).c_str(), 0700), 0);
            ASSERT_EQ(chown(at(name).c_str(), owner, owner), 0);
            ASSERT_EQ(chmod(at(name).c_str(), static_cast<mode_t>(mode)), 0);
        }
        spit(at("victim/passwd"), "root:x:0:0:root:/root:/bin/bash\n");
        ASSERT_EQ(chmod(at("victim/passwd").c_str(), 0644), 0);
        spit(at("victim/.pwd.lock"), "");
        ASSERT_EQ(chmod(at("victim/.pwd.lock").c_str(), 0600), 0);
        spit(at("victim/stale"), std::to_string(dead_pid()));
    }
    std::string at(const std::string &name) const { return base->path() + "/" + name; }

    std::unique_ptr<TempDir> base;
};

using Plant = std::function<bool(const HostileUpdate &)>;

Plant user_link(const std::string &target, const std::string &link)
{
    return [target, link](const HostileUpdate &h) {
        return as_nobody([&] { return symlink(h.at(target).c_str(), h.at(link).c_str()) == 0; }) ==
               0;
    };
}

// The user's link at `link` whose target is `text`, as it stands.
Plant user_link_text(const std::string &text, const std::string &link)
{
    return [text, link](const HostileUpdate &h) {
        return as_nobody([&] { return symlink(text.c_str(), h.at(link).c_str()) == 0; }) == 0;
    };
}

Plant user_pipe(const std::string &name)
{
    return [name](const HostileUpdate &h) {
        return as_nobody([&] { return mkfifo(h.at(name).c_str(), 0666) == 0; }) == 0;
    };
}

Plant user_file(const std::string &name, mode_t mode)
{
    return [name, mode](const HostileUpdate &h) {
        return as_nobody([&] {
                   int fd = open(h.at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                   return fd >= 0 && write(fd, "user:x:1:1:::\n", 14) == 14 &&
                          fchmod(fd, mode) == 0 && close(fd) == 0;
               }) == 0;
    };
}

// A user's directory `d` holding root's directory `etc` with a file in it.
bool roots_directory_in_users(const HostileUpdate &h)
{
    if (as_nobody([&] { return mkdir(h.at("user/d").c_str(), 0755) == 0; }) != 0 ||
        mkdir(h.at("user/d/etc").c_str(), 0755) != 0)
        return false;
    spit(h.at("user/d/etc/passwd"), "root:x:0:0::/:\n");
    return true;
}

// Root's directory `d`, whose access ACL lets the user write there, as
// `setfacl -m u:nobody:rwx` does, and the user's file in it.
bool users_file_in_roots_directory_by_acl(const HostileUpdate &h)
{
    // user::rwx, user:65534:rwx, group::r-x, mask::rwx, other::r-x.
    const std::string writable = acl_bytes({{0x01, 7, UINT32_MAX},
                                            {0x02, 7, nobody},
                                            {0x04, 5, UINT32_MAX},
                                            {0x10, 7, UINT32_MAX},
                                            {0x20, 5, UINT32_MAX}});
    if (mkdir(h.at("d").c_str(), 0755) != 0)
        return false;
    spit(h.at("d/.pwd.lock"), "");
    if (setxattr(h.at("d").c_str(), "system.posix_acl_access", writable.data(), writable.size(),
                 0) != 0)
        return false;
    return as_nobody([&] {
               int fd = open(h.at("d/passwd").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
               return fd >= 0 && write(fd, "user:x:1:1:::\n", 14) == 14 && close(fd) == 0;
           }) == 0;
}

constexpr int any_outcome = -1;

TEST_F(HostileUpdate, WhatAUserPlantsReachesNothingOfRoots)
{
    const std::string pid = std::to_string(getpid());
    struct Attack {
        const char *name;
        Plant plant;
        std::string path;
        int error; // 0: the update goes ahead; any_outcome: either way
        std::function<pid_t(const HostileUpdate &)> meanwhile = nullptr;
        // A directory besides the victim's that must stay as it was.
        const char *also = nullptr;
    };
    const Attack attacks[] = {
        {"the user's link in their own home to root's file",
         user_link("victim/passwd", "user/passwd"), "user/passwd", EACCES},
        {"the user's relative link in their own home to root's file",
         user_link_text("../victim/passwd", "user/passwd"), "user/passwd", EACCES},
        {"a way back out of the user's directory", [](const HostileUpdate &) { return true; },
         "user/../victim/passwd", EACCES},
        {"the user's link in a sticky directory to root's file",
         user_link("victim/passwd", "tmp/passwd"), "tmp/passwd", EACCES},
        {"the user's dangling link in a sticky directory, to a file root would make",
         user_link("victim/made", "tmp/new"), "tmp/new", EACCES},
        {"root's link in the user's directory",
         [](const HostileUpdate &h) {
             return symlink(h.at("victim/passwd").c_str(), h.at("user/passwd").c_str()) == 0;
         },
         "user/passwd", EACCES},
        {"root's directory in the user's", roots_directory_in_users, "user/d/etc/passwd", EACCES,
         nullptr, "user/d/etc"},
        {"root's directory in the user's, swapped for the user's link to root's",
         [](const HostileUpdate &h) {
             return roots_directory_in_users(h) &&
                    as_nobody([&] {
                        return rename(h.at("user/d/etc").c_str(), h.at("user/d/was").c_str()) ==
                                   0 &&
                               symlink(h.at("victim").c_str(), h.at("user/d/etc").c_str()) == 0;
                    }) == 0;
         },
         "user/d/etc/passwd", EACCES, nullptr, "user/d/was"},
        {"the user's world-writable file as PATH in a sticky directory",
         user_file("tmp/passwd", 0666), "tmp/passwd", EPERM},
        {"the user's file as PATH in a sticky directory", user_file("tmp/passwd", 0644),
         "tmp/passwd", EPERM},
        {"the user's file as PATH in root's directory, which an ACL lets the user write",
         users_file_in_roots_directory_by_acl, "d/passwd", EPERM, nullptr, "d"},
        {".pwd.lock the user's link to a file root would make",
         user_link("victim/made", "user/.pwd.lock"), "user/passwd", EPERM},
        {".pwd.lock the user's link in a sticky directory to root's lock",
         user_link("victim/.pwd.lock", "tmp/.pwd.lock"), "tmp/passwd", EPERM},
        {".pwd.lock the user's pipe", user_pipe("user/.pwd.lock"), "user/passwd", EPERM},
        {".pwd.lock a second name of root's (made past the hard-link protection)",
         [](const HostileUpdate &h) {
             return link(h.at("victim/.pwd.lock").c_str(), h.at("user/.pwd.lock").c_str()) == 0 &&
                    lchown(h.at("user/.pwd.lock").c_str(), nobody, nobody) == 0 &&
                    chown(h.at("victim/.pwd.lock").c_str(), 0, 0) == 0;
         },
         "user/passwd", EPERM},
        {"passwd.lock the user's pipe", user_pipe("user/passwd.lock"), "user/passwd", EPERM},
        {"passwd.lock the user's link to root's lock of a gone process",
         user_link("victim/stale", "user/passwd.lock"), "user/passwd", EPERM},
        {"the lock's own file, passwd.<pid>, the user's pipe", user_pipe("user/passwd." + pid),
         "user/passwd", 0},
        {"the lock's own file, passwd.<pid>, the user's link to root's file",
         user_link("victim/passwd", "user/passwd." + pid), "user/passwd", 0},
        {"the lock's own file, passwd.<pid>, a second name of root's file (made past the "
         "hard-link protection)",
         [pid](const HostileUpdate &h) {
             return link(h.at("victim/passwd").c_str(), h.at("user/passwd." + pid).c_str()) == 0;
         },
         "user/passwd", 0},
        {"PATH the user's link to their own file, swapped for one to root's during the wait",
         [](const HostileUpdate &h) {
             const Plant file = user_file("user/mine", 0644),
                         link = user_link_text("mine", "user/passwd");
             return file(h) && link(h);
         },
         "user/passwd", EACCES,
         [](const HostileUpdate &h) {
             return user_holds_lock_then(h.at("user/.pwd.lock"), [&] {
                 return symlink(h.at("victim/passwd").c_str(), h.at("user/new").c_str()) == 0 &&
                        rename(h.at("user/new").c_str(), h.at("user/passwd").c_str()) == 0;
             });
         }},
        {"PATH's directory swapped for the user's link to root's during the wait",
         [](const HostileUpdate &h) {
             return as_nobody([&] { return mkdir(h.at("user/d").c_str(), 0755) == 0; }) == 0;
         },
         "user/d/passwd", any_outcome,
         [](const HostileUpdate &h) {
             return user_holds_lock_then(h.at("user/d/.pwd.lock"), [&] {
                 return rename(h.at("user/d").c_str(), h.at("user/d-was").c_str()) == 0 &&
                        symlink(h.at("victim").c_str(), h.at("user/d").c_str()) == 0;
             });
         }},
    };
    // Each attack on an update begun alone, and on one that joins a set
    // begun on another file of PATH's directory.
    for (bool in_set : {false, true})
        for (const Attack &attack : attacks) {
            SCOPED_TRACE(std::string(attack.name) + (in_set ? ", in a set" : ""));
            fresh();
            const auto victim = snapshot(at("victim"));
            ASSERT_TRUE(attack.plant(*this));
            const auto also =
                attack.also != nullptr ? snapshot(at(attack.also)) : std::map<std::string, Entry>{};
            pid_t racer = attack.meanwhile ? attack.meanwhile(*this) : 0;
            ASSERT_GE(racer, 0);
            errno = 0;
            pwent_update *first = nullptr, *update = nullptr;
            if (in_set) {
                const std::string sibling =
                    attack.path.substr(0, attack.path.rfind('/')) + "/group";
                first = pwent_update_begin(at(sibling).c_str(), 10, 0);
                if (first != nullptr)
                    update = pwent_update_also(first, at(attack.path).c_str(), 10, 0);
            } else {
                update = pwent_update_begin(at(attack.path).c_str(), 10, 0);
            }
            int error = errno;
            if (attack.error > 0) {
                EXPECT_EQ(update, nullptr) << "begin went ahead";
                EXPECT_EQ(error, attack.error) << errno_name(error);
            } else if (attack.error == 0) {
                EXPECT_NE(update, nullptr) << errno_name(error);
            }
            int committed = -1;
            if (update != nullptr) {
                write_all(pwent_update_new(update), "root::0:0:root:/root:/bin/sh\n");
                committed = pwent_update_commit_all(&update, 1);
            }
            pwent_update_abort(first);
            if (attack.error == 0) {
                EXPECT_EQ(committed, 0) << strerror(errno);
                EXPECT_EQ(slurp(at(attack.path)), "root::0:0:root:/root:/bin/sh\n");
            }
            if (racer > 0)
                waitpid(racer, nullptr, 0);
            // The victim as it was before anything was planted, but for a
            // second name the attack gave root's lock.
            auto now = snapshot(at("victim"));
            if (std::string(attack.name).rfind(".pwd.lock a second name", 0) == 0)
                --now[".pwd.lock"].st.st_nlink;
            expect_same(victim, now);
            if (attack.also != nullptr)
                expect_same(also, snapshot(at(attack.also)));
        }
}

// Root's own link in a sticky directory is followed, as the kernel's
// protection would follow it: the file it leads to is updated.
TEST_F(HostileUpdate, RootsOwnLinkInAStickyDirectoryIsFollowed)
{
    ASSERT_EQ(symlink(at("victim/passwd").c_str(), at("tmp/passwd").c_str()), 0);
    EXPECT_EQ(update_to(at("tmp/passwd"), "new:x:1:1:::\n"), 0) << strerror(errno);
    EXPECT_EQ(slurp(at("victim/passwd")), "new:x:1:1:::\n");
    EXPECT_EQ(slurp(at("victim/passwd-")), "root:x:0:0:root:/root:/bin/bash\n");
    EXPECT_TRUE(S_ISLNK(stat_of(at("tmp/passwd")).st_mode));
}

// In a directory that others may write and that is not sticky, a user may
// exchange root's link there for their own at any moment: the link whose
// owner is judged is the link whose target is followed.
TEST_F(HostileUpdate, ALinkExchangedForTheUsersAsItIsReadIsNotTakenForRoots)
{
    struct Row {
        const char *name;
        const char *link; // root's link in the shared directory, to `target`
        const char *target;
        const char *theirs; // the target of the user's link
        const char *path;
    };
    const Row rows[] = {
        {"a link to a directory on the way", "shared/etc", "ok", "victim", "shared/etc/passwd"},
        {"PATH's own link", "shared/passwd", "ok/passwd", "victim/passwd", "shared/passwd"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        ASSERT_EQ(mkdir(at("ok").c_str(), 0755), 0);
        spit(at("ok/passwd"), "ok:x:1:1:::\n");
        ASSERT_EQ(mkdir(at("shared").c_str(), 0777), 0);
        ASSERT_EQ(chmod(at("shared").c_str(), 0777), 0);
        ASSERT_EQ(symlink(at(row.target).c_str(), at(row.link).c_str()), 0);
        const auto victim = snapshot(at("victim"));
        const std::string link = at(row.link), theirs = at("shared/theirs");
        pid_t racer = as_nobody(
            [&] {
                if (symlink(at(row.theirs).c_str(), theirs.c_str()) != 0)
                    return false;
                for (;;)
                    (void)renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, theirs.c_str(),
                                    RENAME_EXCHANGE);
            },
            true);
        ASSERT_GT(racer, 0);
        std::set<int> errors;
        for (int i = 0;
             i < 5000 && slurp(at("victim/passwd")) == "root:x:0:0:root:/root:/bin/bash\n"; ++i) {
            errno = 0;
            if (update_to(at(row.path), "toor::0:0::/root:/bin/sh\n", PWENT_UPDATE_NO_BACKUP) != 0)
                errors.insert(errno);
        }
        kill(racer, SIGKILL);
        waitpid(racer, nullptr, 0);
        expect_same(victim, snapshot(at("victim")));
        errors.erase(EACCES);
        errors.erase(ESTALE);
        for (int error : errors)
            ADD_FAILURE() << "refused with " << errno_name(error);
    }
}

// The account files of a useradd, as a table of their texts.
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
