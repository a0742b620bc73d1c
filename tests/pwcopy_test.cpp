// SPDX-License-Identifier: MIT
// pwcopy, run as a separate process on real files.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "files.h"
#include "streams.h"

namespace {

mode_t mode_of(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A file's extended attribute, or "" (and errno) if it has none by that name.
std::string attribute_of(const std::string &path, const char *name)
{
    std::string value(256, '\0');
    ssize_t n = getxattr(path.c_str(), name, &value[0], value.size());
    value.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return value;
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

// In a child process: become pwcopy with these arguments.
[[noreturn]] void exec_pwcopy(const std::vector<std::string> &args)
{
    // An emulator and its arguments first, when the tests run under one.
    std::istringstream launcher(PWCOPY_LAUNCHER);
    std::vector<std::string> words{std::istream_iterator<std::string>(launcher), {}};
    // The same tests on another build of pwcopy, or with its threads
    // chosen, as the test's environment says.
    const char *binary = getenv("PWCOPY_UNDER_TEST");
    const char *extra = getenv("PWCOPY_EXTRA_ARGS");
    std::istringstream options(extra != nullptr ? extra : "");
    std::vector<std::string> chosen{std::istream_iterator<std::string>(options), {}};
    std::vector<char *> argv;
    argv.reserve(words.size() + chosen.size() + args.size() + 2);
    for (auto &word : words)
        argv.push_back(&word[0]); // cppcheck-suppress useStlAlgorithm ; plainer than transform
    argv.push_back(const_cast<char *>(binary != nullptr ? binary : PWCOPY));
    for (auto &option : chosen)
        argv.push_back(&option[0]); // cppcheck-suppress useStlAlgorithm ; plainer than transform
    for (const auto &a : args)
        // cppcheck-suppress useStlAlgorithm ; plainer than transform
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// A resource limit for the run, such as a cap on file size or memory.
struct Limit {
    int resource = -1;
    rlim_t value = RLIM_INFINITY;
};

// In the child before pwcopy starts, as root: what only its process ID
// lets an attacker plant.
using BeforeRun = void (*)(pid_t self, const std::string &dir);

Outcome pwcopy(const std::vector<std::string> &args, const std::string &input = "",
               Limit limit = {}, BeforeRun before = nullptr, const std::string &where = "")
{
    FILE *in = tmpfile(), *out = tmpfile(), *err = tmpfile();
    EXPECT_NE(fputs(input.c_str(), in), EOF);
    rewind(in);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(in), 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        if (limit.resource >= 0) {
            (void)signal(SIGXFSZ, SIG_IGN);
            rlimit value{limit.value, limit.value};
            setrlimit(limit.resource, &value);
        }
        if (before != nullptr)
            before(getpid(), where);
        // A run that hangs ends, and fails its test, rather than the suite.
        alarm(60);
        exec_pwcopy(args);
    }
    Outcome run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    for (auto [file, text] : {std::pair{out, &run.out}, std::pair{err, &run.err}}) {
        rewind(file);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file)) > 0)
            text->append(buf, n);
        (void)fclose(file);
    }
    (void)fclose(in);
    return run;
}

class Pwcopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = tmp.path();
        ASSERT_FALSE(dir.empty());
        sample = slurp(SAMPLE);
        ASSERT_FALSE(sample.empty());
    }
    std::string path(const char *name) const { return dir + "/" + name; }

    TempDir tmp{"pwcopy-test"};
    std::string dir, sample;
};

TEST_F(Pwcopy, CopiesTheSampleByteForByte)
{
    Outcome to_stdout = pwcopy({SAMPLE});
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.out, sample);

    Outcome from_stdin = pwcopy({"-"}, sample);
    EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_EQ(from_stdin.out, sample);

    Outcome to_file = pwcopy({SAMPLE, path("passwd")});
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(slurp(path("passwd")), sample);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(mode_of(path("passwd")), 0666 & ~mask);
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "passwd"}));
}

// The old file is replaced whole by a new one, not rewritten in place: a
// second link to it still sees the old bytes, and its mode carries over.
// The old file stays as passwd-, as the account tools keep it, with its
// owner, group and mode, unless --no-backup.
TEST_F(Pwcopy, ReplacesOutputAtomicallyKeepingItsModeAndTheOldFile)
{
    spit(path("passwd"), "old:x:1:1:::\n");
    chmod(path("passwd").c_str(), 0640);
    ASSERT_EQ(chown(path("passwd").c_str(), 1, 2), 0);
    ASSERT_EQ(link(path("passwd").c_str(), path("second").c_str()), 0);
    spit(path("passwd-"), "an older backup\n");

    Outcome run = pwcopy({SAMPLE, path("passwd")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(slurp(path("passwd")), sample);
    EXPECT_EQ(mode_of(path("passwd")), 0640u);
    EXPECT_EQ(slurp(path("second")), "old:x:1:1:::\n");
    EXPECT_EQ(slurp(path("passwd-")), "old:x:1:1:::\n");
    struct stat st {};
    ASSERT_EQ(stat(path("passwd-").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_EQ(st.st_gid, 2u);
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "passwd", "passwd-", "second"}));

    Outcome without = pwcopy({"--no-backup", "-", path("passwd")}, "new:x:2:2:::\n");
    EXPECT_EQ(without.status, 0) << without.err;
    EXPECT_EQ(slurp(path("passwd")), "new:x:2:2:::\n");
    EXPECT_EQ(slurp(path("passwd-")), "old:x:1:1:::\n");
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "passwd", "passwd-", "second"}));
}

// A backup that cannot take its name stops the update before the rename:
// OUTPUT stays, and so does nothing of the run's.
TEST_F(Pwcopy, AFailedBackupLeavesOutputAndNothingBehind)
{
    spit(path("passwd"), "old:x:1:1:::\n");
    ASSERT_EQ(mkdir(path("passwd-").c_str(), 0755), 0);
    spit(path("passwd-/kept"), "");
    Outcome run = pwcopy({SAMPLE, path("passwd")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pwcopy: " + path("passwd") + ": cannot replace it: Is a directory; " +
                           path("passwd") + " is unchanged\n");
    EXPECT_EQ(slurp(path("passwd")), "old:x:1:1:::\n");
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "passwd", "passwd-"}));
    EXPECT_EQ(unlink(path("passwd-/kept").c_str()), 0);
    EXPECT_EQ(rmdir(path("passwd-").c_str()), 0);
}

struct Malformed {
    std::string line;
    std::string reason;
};

TEST_F(Pwcopy, RefusesMalformedLinesByNumberLeavingOutputAlone)
{
    const Malformed cases[] = {
        {"nolf:x:1:1:::", "no line feed at the end"},
        {"six:x:1:1::\n", "has 6 fields, not 7"},
        {"eight:x:1:1::/:/bin/sh:\n", "has 8 fields, not 7"},
        {"+:x:1:1::/:/bin/sh:\n", "has 8 fields, not 7"},
        {"+nis:x:abc:1::/:\n", "user ID 'abc' is not a plain decimal number"},
        {std::string("nul:x:1:1:a\0b:/:/bin/sh\n", 24), "holds a NUL byte"},
        {"e:x::1::/:/bin/sh\n", "user ID '' is empty"},
        {"e:x:1::/:/:/bin/sh\n", "group ID '' is empty"},
        {"neg:x:-1:1::/:\n", "user ID '-1' is not a plain decimal number"},
        {"pos:x:+1:1::/:\n", "user ID '+1' is not a plain decimal number"},
        {"sp:x: 1:1::/:\n", "user ID ' 1' is not a plain decimal number"},
        {"hex:x:0x10:1::/:\n", "user ID '0x10' is not a plain decimal number"},
        {"zero:x:01:1::/:\n", "user ID '01' has a leading zero"},
        {"big:x:1:4294967296::/:\n", "group ID '4294967296' is larger than 4294967295"},
        {"huge:x:99999999999999999999:1::/:\n",
         "user ID '99999999999999999999' is larger than 4294967295"},
        {"dos:x:1:1::/:/bin/sh\r\n", "DOS line ending (a carriage return before the line feed)"},
        {"ctl:x:\x01\x1b[2J:1::/:\n", "user ID '\\x01\\x1b[2J' is not a plain decimal number"},
    };
    const std::string good = "root:x:0:0:root:/root:/bin/bash\nmax:*:4294967295:4294967295::/:\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        // Each sits on line 3, the last line when it has no line feed.
        std::string text = good + c.line + (c.line.back() == '\n' ? "guest::1:1:::\n" : "");
        spit(path("input"), text);
        spit(path("passwd"), "old:x:1:1:::\n");
        chmod(path("passwd").c_str(), 0640);

        Outcome run = pwcopy({path("input"), path("passwd")});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "pwcopy: " + path("input") + ":3: " + c.reason + "\n");
        EXPECT_EQ(slurp(path("passwd")), "old:x:1:1:::\n");
        EXPECT_EQ(mode_of(path("passwd")), 0640u);
        EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "input", "passwd"}));

        // A filter stops at the bad line, having passed on those before it.
        Outcome to_stdout = pwcopy({path("input")});
        EXPECT_EQ(to_stdout.status, 1);
        EXPECT_EQ(to_stdout.out, good);
    }
}

TEST_F(Pwcopy, FailingOutputLeavesOutputAndNoTemporaryFile)
{
    Outcome missing = pwcopy({SAMPLE, path("no/such/dir/passwd")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "pwcopy: " + path("no/such/dir/passwd") +
                               ": No such file or directory; " + path("no/such/dir/passwd") +
                               " is unchanged\n");

    // A file-size limit makes the write fail part-way, as a full disk would.
    spit(path("passwd"), "old:x:1:1:::\n");
    Outcome limited = pwcopy({SAMPLE, path("passwd")}, "", {RLIMIT_FSIZE, 256});
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.err, "pwcopy: " + path("passwd") + ": cannot write: File too large; " +
                               path("passwd") + " is unchanged\n");
    EXPECT_EQ(slurp(path("passwd")), "old:x:1:1:::\n");
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "passwd"}));
}

// Only a regular file is replaced: a device or a pipe named as OUTPUT stays.
TEST_F(Pwcopy, RefusesToReplaceAnythingButARegularFile)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    Outcome run = pwcopy({SAMPLE, path("fifo")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pwcopy: " + path("fifo") + ": Operation not permitted; " + path("fifo") +
                           " is unchanged\n");
    struct stat st {};
    ASSERT_EQ(lstat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "fifo"}));
}

TEST_F(Pwcopy, FailingStandardOutputIsAnError)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 1);
        exec_pwcopy({SAMPLE});
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Whatever stops the copy, OUTPUT keeps its bytes and nothing is left beside it.
TEST_F(Pwcopy, RefusesEmptyInputAndLeavesOutputAlone)
{
    spit(path("empty"), "");
    spit(path("passwd"), "old:x:1:1:::\n");
    Outcome run = pwcopy({path("empty"), path("passwd")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pwcopy: " + path("empty") + ": no entries\n");
    Outcome piped = pwcopy({"-", path("passwd")}, "");
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, "pwcopy: standard input: no entries\n");
    Outcome dos = pwcopy({"-", path("passwd")}, "root:x:0:0::/root:/bin/sh\r\n");
    EXPECT_EQ(
        dos.err,
        "pwcopy: standard input:1: DOS line ending (a carriage return before the line feed)\n");
    EXPECT_EQ(slurp(path("passwd")), "old:x:1:1:::\n");
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "empty", "passwd"}));
}

// A read error, here a directory as INPUT, is never taken for the end of
// INPUT; an endless line is refused at the cap, under a memory limit far
// below what it would take.
TEST_F(Pwcopy, ReadErrorIsNotTheEndOfInputAndLinesAreBounded)
{
    spit(path("passwd"), sample);
    Outcome unreadable = pwcopy({dir, path("passwd")});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.err, "pwcopy: " + dir + ":1: cannot be read: Is a directory\n");

    const Limit memory = *PWCOPY_LAUNCHER == '\0' && !ADDRESS_SANITIZED
                             ? Limit{RLIMIT_AS, 64u << 20}
                             : Limit{}; // the limit would fall on the emulator or the shadow memory
    for (const char *input : {"/dev/zero", "long"}) {
        SCOPED_TRACE(input);
        spit(path("long"), "long:x:1:1:" + std::string(1 << 20, 'g') + ":/:\n");
        Outcome run = pwcopy({input[0] == '/' ? input : path(input), path("passwd")}, "", memory);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "pwcopy: " + (input[0] == '/' ? std::string(input) : path(input)) +
                               ":1: longer than 1048576 bytes\n");
    }
    spit(path("long"), "long:x:1:1:" + std::string((1 << 20) - 17, 'g') + ":/:\n");
    Outcome longest = pwcopy({path("long"), path("passwd")});
    EXPECT_EQ(longest.status, 0) << longest.err;
    EXPECT_EQ(slurp(path("passwd")), slurp(path("long")));
    unlink(path("long").c_str());
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "passwd", "passwd-"}));
}

// The link stays a link; the file it names is the one replaced, and the
// locks are the ones the account tools take for the link's name.
TEST_F(Pwcopy, ReplacesTheFileASymbolicLinkNames)
{
    ASSERT_EQ(mkdir(path("etc").c_str(), 0755), 0);
    spit(path("etc/real"), "old:x:1:1:::\n");
    ASSERT_EQ(symlink("etc/real", path("link").c_str()), 0);
    Outcome run = pwcopy({SAMPLE, path("link")});
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat st {};
    ASSERT_EQ(lstat(path("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(slurp(path("etc/real")), sample);
    EXPECT_EQ(slurp(path("etc/real-")), "old:x:1:1:::\n");
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "etc", "link"}));
    EXPECT_EQ(unlink(path("etc/real").c_str()), 0);
    EXPECT_EQ(unlink(path("etc/real-").c_str()), 0);
    EXPECT_EQ(rmdir(path("etc").c_str()), 0) << "something was left beside the file";
}

// INPUT, opened under the locks, is reached by the rules that the update
// trusts OUTPUT by: links of one's own are followed, a file's or a
// directory's, and a loop is refused.  The hostile table has the links
// that are not.
TEST_F(Pwcopy, InputWithOutputFollowsTheLinksRootMayTrust)
{
    spit(path("input"), sample);
    ASSERT_EQ(symlink("input", path("link").c_str()), 0);
    ASSERT_EQ(symlink(".", path("here").c_str()), 0);
    ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
    for (const char *input : {"link", "here/input", "here/link"}) {
        SCOPED_TRACE(input);
        spit(path("passwd"), "old:x:1:1:::\n");
        Outcome run = pwcopy({"--no-backup", path(input), path("passwd")});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(slurp(path("passwd")), sample);
    }
    Outcome run = pwcopy({path("loop"), path("passwd")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pwcopy: " + path("loop") + ": " + strerror(ELOOP) + "; " + path("passwd") +
                           " is unchanged\n");
    EXPECT_EQ((listing(dir)),
              (std::set<std::string>{".pwd.lock", "here", "input", "link", "loop", "passwd"}));
}

// The new file takes on the old one's owner and group, its ACL, then its
// mode, set-ID bits included.  Other extended attributes (user.*) are not
// the file's to pass on.
TEST_F(Pwcopy, KeepsOwnerGroupModeAndExtendedAttributes)
{
    spit(path("passwd"), "old:x:1:1:::\n");
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path("passwd").c_str(), 1001, 42), 0);
    }
    const unsigned mode = root ? 04755 : 0640;
    ASSERT_EQ(chmod(path("passwd").c_str(), mode), 0);
    // The mode's own permissions, and user 65534 with the group's.
    const uint32_t user = mode >> 6 & 7, group = mode >> 3 & 7, other = mode & 7, none = ~0u;
    const std::string acl = acl_bytes({{0x01, user, none},
                                       {0x02, group, 65534},
                                       {0x04, group, none},
                                       {0x10, group, none},
                                       {0x20, other, none}});
    bool acls =
        setxattr(path("passwd").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    const std::string kept = attribute_of(path("passwd"), "system.posix_acl_access");
    bool attributes = setxattr(path("passwd").c_str(), "user.pwcopy", "dropped", 7, 0) == 0;

    Outcome run = pwcopy({SAMPLE, path("passwd")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(slurp(path("passwd")), sample);
    struct stat st {};
    ASSERT_EQ(stat(path("passwd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    if (acls) {
        EXPECT_FALSE(kept.empty());
        EXPECT_EQ(attribute_of(path("passwd"), "system.posix_acl_access"), kept);
    }
    if (attributes) {
        EXPECT_LT(getxattr(path("passwd").c_str(), "user.pwcopy", nullptr, 0), 0);
        EXPECT_EQ(errno, ENODATA);
    }
    if (!root)
        GTEST_SKIP() << "not root: the owner and the set-user-ID bit are not tried";
    EXPECT_EQ(st.st_uid, 1001u);
    EXPECT_EQ(st.st_gid, 42u);
    if (!acls || !attributes)
        GTEST_SKIP() << "this file system keeps no ACLs or no user extended attributes";
}

// The account tools' link lock: a live holder is waited for, 15 seconds,
// then refused; a dead one's lock is taken over, and no lock is left once
// the copy is done.
TEST_F(Pwcopy, HonoursTheAccountToolsLinkLock)
{
    spit(path("passwd"), "old:x:1:1:::\n");
    spit(path("passwd.lock"), std::to_string(getpid()));
    auto start = std::chrono::steady_clock::now();
    Outcome held = pwcopy({"--lock-wait=2", SAMPLE, path("passwd")});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(held.err, "pwcopy: " + path("passwd") + " is locked by process " +
                            std::to_string(getpid()) + " (" + path("passwd.lock") +
                            ", held for more than 2 seconds); it is unchanged\n");
    EXPECT_EQ(slurp(path("passwd")), "old:x:1:1:::\n");
    EXPECT_EQ(slurp(path("passwd.lock")), std::to_string(getpid()));
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "passwd", "passwd.lock"}));

    const pid_t gone = dead_pid();
    ASSERT_GT(gone, 0);
    spit(path("passwd.lock"), std::to_string(gone) + "\n");
    Outcome stale = pwcopy({SAMPLE, path("passwd")});
    EXPECT_EQ(stale.status, 0) << stale.err;
    EXPECT_EQ(slurp(path("passwd")), sample);
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "passwd", "passwd-"}));
}

TEST_F(Pwcopy, TakesArgumentsLikeAUnixTool)
{
    for (const char *help : {"-h", "--help"}) {
        Outcome run = pwcopy({SAMPLE, help});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind("usage: pwcopy", 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");
        // It fits a terminal, and says what a newcomer trips on: the
        // range --lock-wait takes (tried below) and who may replace
        // /etc/passwd.
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LT(line.size(), 80u) << line;
        EXPECT_NE(run.out.find("from 0 to 3600"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("/etc/passwd"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("needs root"), std::string::npos) << run.out;
    }
    for (const char *threads : {"--threads=1", "--threads=8"}) {
        Outcome copied = pwcopy({threads, SAMPLE});
        EXPECT_EQ(copied.status, 0) << threads << copied.err;
        EXPECT_EQ(copied.out, sample) << threads;
    }
    EXPECT_EQ(pwcopy({"--lock-wait=3600", "--version"}).status, 0);
    EXPECT_EQ(pwcopy({"--lock-wait=3601", "--version"}).status, 2);
    Outcome version = pwcopy({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "pwcopy (pwent) " PWENT_VERSION "\n");

    // Long options may be abbreviated, as getopt_long takes them.
    Outcome abbreviated = pwcopy({"--vers"});
    EXPECT_EQ(abbreviated.status, 0);
    EXPECT_EQ(abbreviated.out, version.out);
    Outcome he = pwcopy({"--he"});
    EXPECT_EQ(he.status, 0);
    EXPECT_EQ(he.out.rfind("usage: pwcopy", 0), 0u) << he.out;

    // Every usage error says what is wrong, then where to look.
    const std::string try_help = "Try 'pwcopy --help' for more information.\n";
    const std::pair<std::vector<std::string>, std::string> usage_errors[] = {
        {{"-x", SAMPLE}, "pwcopy: invalid option -- 'x'\n"},
        {{"--frobnicate", SAMPLE}, "pwcopy: unrecognized option '--frobnicate'\n"},
        {{SAMPLE, ""}, "pwcopy: an empty file name names no file\n"},
        {{}, "pwcopy: no INPUT given\n"},
        {{SAMPLE, path("a"), path("b")}, "pwcopy: too many file names\n"},
        {{"--threads=0", SAMPLE}, "pwcopy: --threads takes a whole number from 1 to 8, not '0'\n"},
        {{"--threads=9", SAMPLE}, "pwcopy: --threads takes a whole number from 1 to 8, not '9'\n"},
        {{"--threads=2x", SAMPLE},
         "pwcopy: --threads takes a whole number from 1 to 8, not '2x'\n"},
    };
    for (const auto &[args, message] : usage_errors) {
        Outcome run = pwcopy(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, message + try_help);
    }

    // After "--" a name that looks like an option is a name; "-" is
    // standard input and output.
    spit(path("--help"), sample);
    Outcome dashed = pwcopy({"--", path("--help"), "-"});
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_EQ(dashed.out, sample);
    EXPECT_EQ((listing(dir)), (std::set<std::string>{"--help"}));
}

// Any name the file system takes with room for what the locks add to it
// works: ".lock", and the lock's own file's "." and process ID, seven
// digits at most on Linux.  The temporary name is short and fixed.
TEST_F(Pwcopy, WorksWithTheLongestNameThatTakesALock)
{
    const std::string name(NAME_MAX - strlen(".4194304"), 'n');
    spit(path(name.c_str()), "old:x:1:1:::\n");
    Outcome run = pwcopy({SAMPLE, path(name.c_str())});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(slurp(path(name.c_str())), sample);
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", name, name + "-"}));
}

// pwcopy copying from a pipe into OUTPUT, in the background: it holds its
// locks and waits for more of INPUT until the writer closes the pipe.
struct Running {
    pid_t pid = -1;
    int input = -1;
};

Running start_pwcopy(const std::vector<std::string> &args, int ignored = 0)
{
    int fds[2];
    Running run;
    if (pipe(fds) != 0)
        return run;
    run.pid = fork();
    if (run.pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        if (ignored != 0)
            (void)signal(ignored, SIG_IGN);
        exec_pwcopy(args);
    }
    close(fds[0]);
    run.input = fds[1];
    return run;
}

int finish(Running &run)
{
    if (run.input >= 0)
        close(run.input);
    run.input = -1;
    int status = -1;
    return waitpid(run.pid, &status, 0) == run.pid ? status : -1;
}

// Waits until a file of that name exists, for up to 20 seconds.
bool appears(const std::string &path)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Every signal whose default action ends the process removes what pwcopy
// holds, and the run ends by that signal; OUTPUT is as it was.
TEST_F(Pwcopy, FatalSignalLeavesOutputAndNothingBehind)
{
    spit(path("passwd"), sample);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                    SIGXFSZ, SIGVTALRM, SIGPROF}) {
        SCOPED_TRACE(strsignal(sig));
        Running run = start_pwcopy({"-", path("passwd")});
        ASSERT_GT(run.pid, 0);
        // Some lines, and the writer holds the rest back: pwcopy waits for
        // them with its locks and its new file.
        ASSERT_EQ(write(run.input, sample.data(), sample.size()),
                  static_cast<ssize_t>(sample.size()));
        ASSERT_TRUE(appears(path("passwd.lock")));
        ASSERT_EQ(kill(run.pid, sig), 0);
        int status = finish(run);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(slurp(path("passwd")), sample);
        EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "passwd"}));
    }
}

// A signal ignored when pwcopy starts stays ignored, as under nohup.  A
// hundred of them while it waits for input: under qemu-user one in a few
// dozen cuts the read short.
TEST_F(Pwcopy, IgnoredHangupStaysIgnored)
{
    spit(path("passwd"), "old:x:1:1:::\n");
    Running run = start_pwcopy({"-", path("passwd")}, SIGHUP);
    ASSERT_GT(run.pid, 0);
    ASSERT_EQ(write(run.input, sample.data(), sample.size()), static_cast<ssize_t>(sample.size()));
    ASSERT_TRUE(appears(path("passwd.lock")));
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(kill(run.pid, SIGHUP), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    int status = finish(run);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(slurp(path("passwd")), sample);
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "passwd", "passwd-"}));
}

// Whether the process has a handler of its own for the signal, as
// /proc/PID/status lists them, for up to 20 seconds.
bool catches(pid_t pid, int sig)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The wait for a lock is no shelter from a signal: once pwcopy catches
// them, a signal ends it at once, as it says, and nothing is left.
TEST_F(Pwcopy, FatalSignalEndsTheWaitForTheLocks)
{
    spit(path("passwd"), "old:x:1:1:::\n");
    LockHolder holder(path(".pwd.lock"));
    ASSERT_TRUE(holder.locked());

    // INPUT is a file, not a pipe it could wait on: were the lock free,
    // the run would be over within the pause, with passwd replaced.
    Running run = start_pwcopy({"--lock-wait=3600", SAMPLE, path("passwd")});
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(catches(run.pid, SIGTERM));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = -1;
    if (waitpid(run.pid, &status, WNOHANG) != 0) {
        finish(run);
        FAIL() << "pwcopy did not wait for the held lock: " << status;
    }
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    // Not an hour: a run that has not ended in 20 seconds is still waiting.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(run.pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (kill(run.pid, 0) == 0) {
        ADD_FAILURE() << "the signal did not end the wait";
        kill(run.pid, SIGKILL);
    }
    finish(run);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(slurp(path("passwd")), "old:x:1:1:::\n");
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "passwd"}));
}

// Once the wait is over, the holder is named: another update's lock on
// .pwd.lock (one of an open file description) names no process, so the
// process that its OUTPUT.lock names is; an OUTPUT.lock that names none is
// for someone to look at.
TEST_F(Pwcopy, NamesTheHolderOfTheLocksItCannotTake)
{
    spit(path("passwd"), "old:x:1:1:::\n");
    Running first = start_pwcopy({"-", path("passwd")});
    ASSERT_GT(first.pid, 0);
    ASSERT_EQ(write(first.input, sample.data(), sample.size()),
              static_cast<ssize_t>(sample.size()));
    ASSERT_TRUE(appears(path("passwd.lock")));
    Outcome second = pwcopy({"--lock-wait=0", SAMPLE, path("passwd")});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "pwcopy: " + path("passwd") + " is locked by process " +
                              std::to_string(first.pid) + " (" + path("passwd.lock") +
                              ", held for more than 0 seconds); it is unchanged\n");
    int status = finish(first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(slurp(path("passwd")), sample);

    spit(path("passwd.lock"), "not a process");
    Outcome garbled = pwcopy({"--lock-wait=0", SAMPLE, path("passwd")});
    EXPECT_EQ(garbled.status, 1);
    EXPECT_EQ(garbled.err, "pwcopy: " + path("passwd.lock") +
                               " names no process; remove it if no account tool is running; " +
                               path("passwd") + " is unchanged\n");
    EXPECT_EQ((listing(dir)),
              (std::set<std::string>{".pwd.lock", "passwd", "passwd-", "passwd.lock"}));
}

// A run killed outright leaves its lock, and perhaps its lock's own file
// and a temporary file; the next run takes the stale lock over and removes
// what any dead run left, and nothing but OUTPUT and .pwd.lock remains.
TEST_F(Pwcopy, WhatAKilledRunLeftTheNextRemoves)
{
    spit(path("passwd"), sample);
    Running killed = start_pwcopy({"-", path("passwd")});
    ASSERT_GT(killed.pid, 0);
    ASSERT_EQ(write(killed.input, "half:x:1:1:::\n", 14), 14);
    ASSERT_TRUE(appears(path("passwd.lock")));
    ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
    int status = finish(killed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(slurp(path("passwd")), sample);

    // What a kill at another moment leaves, from a process that is gone.
    const pid_t gone = dead_pid();
    ASSERT_GT(gone, 0);
    const std::string dead = std::to_string(gone);
    spit(path(("passwd." + dead).c_str()), dead);
    const pid_t also_gone = dead_pid();
    ASSERT_GT(also_gone, 0);
    spit(path(("passwd." + std::to_string(also_gone)).c_str()), ""); // killed as it was made
    spit(path((".pwcopy-" + dead + "-a1B2c3").c_str()), "half:x:1:1:::\n");
    spit(path((".pwcopy-" + dead + "-new").c_str()), "half:x:1:1:::\n");
    // Files that only look alike are someone else's and stay.
    spit(path("passwd.1"), "not a lock");
    spit(path((".pwcopy-" + std::to_string(getpid()) + "-x").c_str()), "a live run's");

    Outcome next = pwcopy({"-", path("passwd")}, "root:x:0:0::/root:/bin/sh\n");
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(slurp(path("passwd")), "root:x:0:0::/root:/bin/sh\n");
    EXPECT_EQ((listing(dir)),
              (std::set<std::string>{".pwd.lock", "passwd", "passwd-", "passwd.1",
                                     ".pwcopy-" + std::to_string(getpid()) + "-x"}));
}

// The account tools' locks in their order, and INPUT read only under them:
// while another process holds .pwd.lock, pwcopy takes neither lock and
// reads nothing; that process then takes passwd.lock too, changes passwd
// and lets both go, and pwcopy's copy of passwd has the change.
TEST_F(Pwcopy, TakesTheToolsLocksInTheirOrderAndReadsOnlyUnderThem)
{
    spit(path("passwd"), "root:x:0:0::/root:/bin/sh\n");
    LockHolder holder(path(".pwd.lock"), [&] {
        spit(path("passwd.lock"), std::to_string(getpid()));
        spit(path("passwd.new"), "root:x:0:0::/root:/bin/sh\nadded:x:1000:1000::/home/added:\n");
        return rename(path("passwd.new").c_str(), path("passwd").c_str()) == 0 &&
               unlink(path("passwd.lock").c_str()) == 0;
    });
    ASSERT_TRUE(holder.locked());

    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        exec_pwcopy({path("passwd"), path("passwd")});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "passwd"}))
        << "pwcopy went on while .pwd.lock was held";
    ASSERT_EQ(holder.release(), 0);

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(slurp(path("passwd")),
              "root:x:0:0::/root:/bin/sh\nadded:x:1000:1000::/home/added:\n");
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "passwd", "passwd-"}));
}

// A .pwd.lock held past the wait is a clear refusal, naming it and its
// holder, after that wait: ARGS choose it, or leave pwcopy's default.
static void refuses_a_directory_lock_held_past(const std::string &dir,
                                               std::vector<std::string> args, int seconds)
{
    spit(dir + "/passwd", "old:x:1:1:::\n");
    LockHolder holder(dir + "/.pwd.lock");
    ASSERT_TRUE(holder.locked());
    args.insert(args.end(), {SAMPLE, dir + "/passwd"});
    auto start = std::chrono::steady_clock::now();
    Outcome run = pwcopy(args);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(seconds));
    holder.release();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pwcopy: " + dir + "/passwd is locked by process " +
                           std::to_string(holder.pid()) + " (" + dir + "/.pwd.lock" +
                           ", held for more than " + std::to_string(seconds) +
                           " seconds); it is unchanged\n");
    EXPECT_EQ(slurp(dir + "/passwd"), "old:x:1:1:::\n");
    EXPECT_EQ((listing(dir)), (std::set<std::string>{".pwd.lock", "passwd"}));
}

TEST_F(Pwcopy, RefusesADirectoryLockHeldPastTheWait)
{
    refuses_a_directory_lock_held_past(dir, {"--lock-wait=2"}, 2);
}

// The default wait, waited out in full: the build runs it once, as a test
// of this machine (it proves nothing the short wait above does not, but
// the default's length).
class PwcopyDefaultWait : public Pwcopy {};

TEST_F(PwcopyDefaultWait, IsFifteenSeconds)
{
    refuses_a_directory_lock_held_past(dir, {}, 15);
}

// Blank lines, comments and compat entries that are not records are kept
// as they stand, in place; a compat entry that is a record is written as a
// record; a malformed entry is still refused.
TEST_F(Pwcopy, KeepsLinesThatAreNotEntries)
{
    const std::string text = "# /etc/passwd: local accounts\n"
                             "root:x:0:0:root:/root:/bin/bash\n"
                             "\n"
                             "#disabled:x:2:2::/:\n"
                             "+@admins::::::\n"
                             "-baduser::::::\n"
                             "+nisuser:x:1001:1001::/home/nisuser:/bin/sh\n"
                             "-:::\n"
                             "+\n"
                             "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
    spit(path("passwd"), text);
    Outcome run = pwcopy({path("passwd"), path("passwd")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(slurp(path("passwd")), text);
    Outcome filter = pwcopy({"-"}, text);
    EXPECT_EQ(filter.out, text);

    Outcome comments_only = pwcopy({"-"}, "# nothing\n\n");
    EXPECT_EQ(comments_only.status, 1);
    EXPECT_EQ(comments_only.err, "pwcopy: standard input: no entries\n");
}

// --help and --version that cannot be written say so and fail.
TEST_F(Pwcopy, HelpThatCannotBeWrittenFails)
{
    for (const char *option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        FILE *err = tmpfile();
        ASSERT_NE(err, nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int full = open("/dev/full", O_WRONLY);
            dup2(full, 1);
            dup2(fileno(err), 2);
            exec_pwcopy({option});
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        rewind(err);
        char message[256];
        std::string said(message, fread(message, 1, sizeof message, err));
        (void)fclose(err);
        EXPECT_EQ(said, std::string("pwcopy: cannot write the ") +
                            (strcmp(option, "--help") == 0 ? "help" : "version") +
                            ": No space left on device\n");
    }
}

// Root runs pwcopy where user 65534 can write: its own directory, and a
// sticky one that anyone can write, as /tmp.  Whatever the user plants,
// the victim directory, root's, is unchanged to the byte and the inode.
class Hostile : public ::testing::Test {
public:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to run pwcopy as root and the attacker as user 65534";
        char tmpl[] = "/tmp/pwcopy-hostile.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        for (auto [name, mode, owner] :
             {std::tuple{"victim", 0755, 0u}, std::tuple{"user", 0755, nobody},
              std::tuple{"tmp", 01777, 0u}}) {
            ASSERT_EQ(mkdir(at(name).c_str(), 0700), 0);
            ASSERT_EQ(chown(at(name).c_str(), owner, owner), 0);
            ASSERT_EQ(chmod(at(name).c_str(), static_cast<mode_t>(mode)), 0);
        }
        spit(at("victim/passwd"), "root:x:0:0:root:/root:/bin/bash\n");
        chmod(at("victim/passwd").c_str(), 0644);
        spit(at("victim/.pwd.lock"), "");
        chmod(at("victim/.pwd.lock").c_str(), 0600);
    }
    void TearDown() override { TempDir::remove_all(base); }
    std::string at(const std::string &name) const { return base + "/" + name; }

    std::string base;
};

struct Attack {
    const char *name;
    // As the user, or as root where the attack needs a protection off.
    std::function<bool(const Hostile &)> plant;
    // pwcopy's arguments: a name relative to the run's directory, or an
    // option or absolute path as it stands.
    std::vector<std::string> args;
    // Running as the user meanwhile, if the attack is a race.
    std::function<pid_t(const Hostile &)> meanwhile = nullptr;
    BeforeRun before = nullptr;
    // Whether pwcopy must refuse: where it goes on, it writes only where
    // root meant it to.
    bool refused = false;
};

// Root's directory `name` in the run's directory, with a passwd of root's.
bool roots_etc(const Hostile &h, const std::string &name)
{
    if (mkdir(h.at(name).c_str(), 0755) != 0)
        return false;
    spit(h.at(name + "/passwd"), "root:x:0:0:root:/root:/bin/bash\n");
    return true;
}

// The user's symbolic link at `link` to `target`, both in the run's directory.
std::function<bool(const Hostile &)> user_link(const std::string &target, const std::string &link)
{
    return [target, link](const Hostile &h) {
        return as_nobody([&] { return symlink(h.at(target).c_str(), h.at(link).c_str()) == 0; }) ==
               0;
    };
}

std::function<bool(const Hostile &)> user_pipe(const std::string &name)
{
    return [name](const Hostile &h) {
        return as_nobody([&] { return mkfifo(h.at(name).c_str(), 0666) == 0; }) == 0;
    };
}

TEST_F(Hostile, WhatAUserPlantsReachesNothingOfRoots)
{
    const std::string evil = "root::0:0:root:/root:/bin/sh\n";
    const auto nothing = [](const Hostile &) { return true; };
    const Attack attacks[] = {
        {"OUTPUT's link swapped for the user's file during the lock wait",
         user_link("victim/passwd", "user/passwd"),
         {"--lock-wait=10", "user/passwd", "user/passwd"},
         [&evil](const Hostile &h) {
             return user_holds_lock_then(h.at("user/.pwd.lock"), [&] {
                 std::ofstream(h.at("user/passwd.new")) << evil;
                 return rename(h.at("user/passwd.new").c_str(), h.at("user/passwd").c_str()) == 0;
             });
         },
         nullptr,
         true},
        {"OUTPUT's directory swapped for a link to the victim's mid-run",
         [](const Hostile &h) {
             return as_nobody([&] { return mkdir(h.at("user/d").c_str(), 0755) == 0; }) == 0;
         },
         {"--lock-wait=10", SAMPLE, "user/d/passwd"},
         [](const Hostile &h) {
             return user_holds_lock_then(h.at("user/d/.pwd.lock"), [&] {
                 return rename(h.at("user/d").c_str(), h.at("user/d-was").c_str()) == 0 &&
                        symlink(h.at("victim").c_str(), h.at("user/d").c_str()) == 0;
             });
         }},
        {"a user's link in a sticky directory to root's file",
         user_link("victim/passwd", "tmp/passwd"),
         {SAMPLE, "tmp/passwd"},
         nullptr,
         nullptr,
         true},
        {"a user's dangling link in a sticky directory, to a file root would create",
         user_link("victim/created", "tmp/new"),
         {SAMPLE, "tmp/new"},
         nullptr,
         nullptr,
         true},
        {"a user's world-writable file planted as OUTPUT",
         [](const Hostile &h) {
             return as_nobody([&] {
                        int fd =
                            open(h.at("tmp/passwd").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                        return fd >= 0 && fchmod(fd, 0666) == 0 && close(fd) == 0;
                    }) == 0;
         },
         {"victim/passwd", "tmp/passwd"},
         nullptr,
         nullptr,
         true},
        {".pwd.lock a link to a file root would create",
         user_link("victim/nologin", "tmp/.pwd.lock"),
         {SAMPLE, "tmp/out"},
         nullptr,
         nullptr,
         true},
        {".pwd.lock a second name of the victim's (hard-link protection off)",
         [](const Hostile &h) {
             return link(h.at("victim/.pwd.lock").c_str(), h.at("user/.pwd.lock").c_str()) == 0 &&
                    lchown(h.at("user/.pwd.lock").c_str(), nobody, nobody) == 0 &&
                    chown(h.at("victim/.pwd.lock").c_str(), 0, 0) == 0;
         },
         {SAMPLE, "user/passwd"},
         nullptr,
         nullptr,
         true},
        {"a pipe as .pwd.lock",
         user_pipe("user/.pwd.lock"),
         {SAMPLE, "user/passwd"},
         nullptr,
         nullptr,
         true},
        {"a pipe as OUTPUT.lock",
         user_pipe("user/passwd.lock"),
         {SAMPLE, "user/passwd"},
         nullptr,
         nullptr,
         true},
        {"a pipe as the lock's own file, OUTPUT.<pid>",
         nothing,
         {SAMPLE, "user/passwd"},
         nullptr,
         [](pid_t self, const std::string &base) {
             std::string name = base + "/user/passwd." + std::to_string(self);
             if (mkfifo(name.c_str(), 0666) != 0 || lchown(name.c_str(), nobody, nobody) != 0)
                 _exit(125); // the attack was not set up: the row fails
         }},
        {"root's file as the lock's own file, by a second name (hard-link protection off)",
         nothing,
         {SAMPLE, "user/passwd"},
         nullptr,
         [](pid_t self, const std::string &base) {
             if (link((base + "/victim/passwd").c_str(),
                      (base + "/user/passwd." + std::to_string(self)).c_str()) != 0)
                 _exit(125);
         }},
        // Passing from what a user owns into what another owns: the user
        // could make any such name lead anywhere.
        {"OUTPUT the user's link, in the user's own home, to root's file",
         [&evil](const Hostile &h) {
             return as_nobody([&] {
                        std::ofstream(h.at("user/passwd.new")) << evil;
                        return symlink(h.at("victim/passwd").c_str(),
                                       h.at("user/passwd").c_str()) == 0;
                    }) == 0;
         },
         {"user/passwd.new", "user/passwd"},
         nullptr,
         nullptr,
         true},
        {"INPUT the user's link in a sticky directory to a file only root may read",
         [](const Hostile &h) {
             spit(h.at("victim/shadow"), "secret:x:0:0:the secret:/:\n");
             return chmod(h.at("victim/shadow").c_str(), 0600) == 0 &&
                    as_nobody([&] {
                        return symlink(h.at("victim/shadow").c_str(), h.at("tmp/input").c_str()) ==
                               0;
                    }) == 0;
         },
         {"tmp/input", "victim/passwd"},
         nullptr,
         nullptr,
         true},
        {"OUTPUT in root's directory inside the user's",
         [](const Hostile &h) { return roots_etc(h, "user/etc"); },
         {SAMPLE, "user/etc/passwd"},
         nullptr,
         nullptr,
         true},
        {"OUTPUT's directory, root's inside the user's, swapped for a link to the victim",
         [](const Hostile &h) {
             auto swap = [&] {
                 return rename(h.at("user/etc").c_str(), h.at("user/etc-was").c_str()) == 0 &&
                        symlink(h.at("victim").c_str(), h.at("user/etc").c_str()) == 0;
             };
             return roots_etc(h, "user/etc") && as_nobody(swap) == 0;
         },
         {SAMPLE, "user/etc/passwd"},
         nullptr,
         nullptr,
         true},
    };
    for (const Attack &attack : attacks) {
        SCOPED_TRACE(attack.name);
        TearDown();
        SetUp();
        ASSERT_TRUE(attack.plant(*this));
        auto victim = snapshot(at("victim"), true);
        pid_t racer = attack.meanwhile ? attack.meanwhile(*this) : 0;
        ASSERT_GE(racer, 0);
        std::vector<std::string> args;
        std::transform(
            attack.args.begin(), attack.args.end(), std::back_inserter(args),
            [&](const std::string &arg) { return arg[0] == '/' || arg[0] == '-' ? arg : at(arg); });
        Outcome run = pwcopy(args, "", {}, attack.before, base);
        if (racer > 0)
            waitpid(racer, nullptr, 0);
        EXPECT_NE(run.status, -1) << "pwcopy hung or was killed";
        expect_same(victim, snapshot(at("victim"), true));
        if (run.status != 0) {
            EXPECT_NE(run.err.find(" is unchanged"), std::string::npos) << run.err;
        }
        if (attack.refused) {
            EXPECT_EQ(run.status, 1) << run.err;
        }
    }
}

// Copied to standard output, which may be a file others read, INPUT is
// reached by the same rules as with OUTPUT: the user's link in a sticky
// directory to a file only root may read hands them nothing.
TEST_F(Hostile, InputToStandardOutputIsReachedByTheSameRules)
{
    spit(at("victim/shadow"), "secret:x:0:0:the secret:/:\n");
    ASSERT_EQ(chmod(at("victim/shadow").c_str(), 0600), 0);
    ASSERT_TRUE(user_link("victim/shadow", "tmp/input")(*this));
    for (const auto &args : {std::vector<std::string>{at("tmp/input")},
                             std::vector<std::string>{at("tmp/input"), "-"}}) {
        SCOPED_TRACE(args.size());
        Outcome run = pwcopy(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "pwcopy: " + at("tmp/input") + ": " + strerror(EACCES) + "\n");
    }
}

// A link that root's own rule trusts is still followed: root's link in the
// sticky directory, to a file of root's elsewhere.
TEST_F(Hostile, RootsOwnLinkInAStickyDirectoryIsFollowed)
{
    ASSERT_EQ(symlink(at("victim/passwd").c_str(), at("tmp/passwd").c_str()), 0);
    Outcome run = pwcopy({"-", at("tmp/passwd")}, "new:x:1:1:::\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(slurp(at("victim/passwd")), "new:x:1:1:::\n");
    EXPECT_EQ(slurp(at("victim/passwd-")), "root:x:0:0:root:/root:/bin/bash\n");
}

// A directory's default ACL does not reach the new file when the old file
// had none; the old file's own ACL is kept.
TEST_F(Hostile, TheNewFileHasTheOldFilesACLAndNoOther)
{
    // user::rw-, user:65534:rw-, group::r--, mask::rw-, other::r--.
    const std::string acl = acl_bytes({{0x01, 6, 0xffffffff},
                                       {0x02, 6, nobody},
                                       {0x04, 4, 0xffffffff},
                                       {0x10, 6, 0xffffffff},
                                       {0x20, 4, 0xffffffff}});
    if (setxattr(at("victim").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "the file system takes no ACLs: " << strerror(errno);
    Outcome run = pwcopy({"-", at("victim/passwd")}, "new:x:1:1:::\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LT(getxattr(at("victim/passwd").c_str(), "system.posix_acl_access", nullptr, 0), 0);
    EXPECT_EQ(mode_of(at("victim/passwd")), 0644u);
}

// Control bytes from the command line are escaped in messages: C0, and C1
// raw or in UTF-8, while other UTF-8 stays as it is.
TEST_F(Pwcopy, EscapesControlsInMessages)
{
    Outcome run = pwcopy({"a\x1b[2J\x9b"
                          "2J\xc2\x9b"
                          "2J\xc3\xa9"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pwcopy: a\\x1b[2J\\x9b2J\\xc2\\x9b2J\xc3\xa9: No such file or directory\n");
}

} // namespace
