// SPDX-License-Identifier: MIT
// pwcopy, run as a separate process on real files.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "streams.h"

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary) << data;
}

mode_t mode_of(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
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
    std::vector<char *> argv;
    argv.reserve(words.size() + args.size() + 2);
    for (auto &word : words)
        argv.push_back(&word[0]); // cppcheck-suppress useStlAlgorithm ; plainer than transform
    argv.push_back(const_cast<char *>(PWCOPY));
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

Outcome pwcopy(const std::vector<std::string> &args, const std::string &input = "",
               Limit limit = {})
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
        char tmpl[] = "/tmp/pwcopy-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        sample = slurp(SAMPLE);
        ASSERT_FALSE(sample.empty());
    }
    void TearDown() override
    {
        for (const auto &name : listing())
            unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
    std::set<std::string> listing() const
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
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        }
        closedir(d);
        return names;
    }
    std::string path(const char *name) const { return dir + "/" + name; }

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
    EXPECT_EQ(listing(), std::set<std::string>{"passwd"});
}

// The old file is replaced whole by a new one, not rewritten in place: a
// second link to it still sees the old bytes, and its mode carries over.
TEST_F(Pwcopy, ReplacesOutputAtomicallyKeepingItsMode)
{
    spit(path("passwd"), "old:x:1:1:::\n");
    chmod(path("passwd").c_str(), 0640);
    ASSERT_EQ(link(path("passwd").c_str(), path("backup").c_str()), 0);

    Outcome run = pwcopy({SAMPLE, path("passwd")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(slurp(path("passwd")), sample);
    EXPECT_EQ(mode_of(path("passwd")), 0640u);
    EXPECT_EQ(slurp(path("backup")), "old:x:1:1:::\n");
    EXPECT_EQ((listing()), (std::set<std::string>{"backup", "passwd"}));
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
        {"\n", "has 1 field, not 7"},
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
        EXPECT_EQ((listing()), (std::set<std::string>{"input", "passwd"}));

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
                               ": cannot create a lock file in " + path("no/such/dir") +
                               ": No such file or directory; " + path("no/such/dir/passwd") +
                               " is unchanged\n");

    // A file-size limit makes the write fail part-way, as a full disk would.
    spit(path("passwd"), "old:x:1:1:::\n");
    Outcome limited = pwcopy({SAMPLE, path("passwd")}, "", {RLIMIT_FSIZE, 256});
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.err, "pwcopy: " + path("passwd") + ": cannot write: File too large; " +
                               path("passwd") + " is unchanged\n");
    EXPECT_EQ(slurp(path("passwd")), "old:x:1:1:::\n");
    EXPECT_EQ((listing()), (std::set<std::string>{"passwd"}));
}

// Only a regular file is replaced: a device or a pipe named as OUTPUT stays.
TEST_F(Pwcopy, RefusesToReplaceAnythingButARegularFile)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    Outcome run = pwcopy({SAMPLE, path("fifo")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pwcopy: " + path("fifo") + ": not a regular file\n");
    struct stat st {};
    ASSERT_EQ(lstat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ((listing()), (std::set<std::string>{"fifo"}));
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
    EXPECT_EQ((listing()), (std::set<std::string>{"empty", "passwd"}));
}

// A read error, here running out of memory on an endless line, is never
// taken for the end of INPUT.
TEST_F(Pwcopy, ReadErrorIsNotTheEndOfInput)
{
#if ADDRESS_SANITIZED
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under a memory limit";
#endif
    if (*PWCOPY_LAUNCHER != '\0')
        GTEST_SKIP() << "under " PWCOPY_LAUNCHER " the memory limit falls on the emulator";
    spit(path("passwd"), sample);
    Outcome run = pwcopy({"/dev/zero", path("passwd")}, "", {RLIMIT_AS, 200u << 20});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pwcopy: /dev/zero:1: cannot be read: Cannot allocate memory\n");
    EXPECT_EQ(slurp(path("passwd")), sample);
    EXPECT_EQ((listing()), (std::set<std::string>{"passwd"}));
}

// The link stays a link; the file it names is the one replaced.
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
    EXPECT_EQ((listing()), (std::set<std::string>{"etc", "link"}));
    EXPECT_EQ(unlink(path("etc/real").c_str()), 0);
    EXPECT_EQ(rmdir(path("etc").c_str()), 0) << "something was left beside the file";
}

TEST_F(Pwcopy, KeepsOwnerGroupModeAndExtendedAttributes)
{
    spit(path("passwd"), "old:x:1:1:::\n");
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path("passwd").c_str(), 1001, 42), 0);
    }
    ASSERT_EQ(chmod(path("passwd").c_str(), root ? 04755 : 0640), 0);
    bool attributes = setxattr(path("passwd").c_str(), "user.pwcopy", "kept", 4, 0) == 0;

    Outcome run = pwcopy({SAMPLE, path("passwd")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(slurp(path("passwd")), sample);
    struct stat st {};
    ASSERT_EQ(stat(path("passwd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, root ? 04755u : 0640u);
    if (attributes) {
        char value[16] = {};
        EXPECT_EQ(getxattr(path("passwd").c_str(), "user.pwcopy", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
    if (!root)
        GTEST_SKIP() << "not root: the owner and the set-user-ID bit are not tried";
    EXPECT_EQ(st.st_uid, 1001u);
    EXPECT_EQ(st.st_gid, 42u);
    if (!attributes)
        GTEST_SKIP() << "this file system keeps no user extended attributes";
}

// The account tools' lock: a live holder is refused, a dead one's lock is
// taken over, and no lock is left once the copy is done.
TEST_F(Pwcopy, HonoursTheAccountToolsLock)
{
    spit(path("passwd"), "old:x:1:1:::\n");
    spit(path("passwd.lock"), std::to_string(getpid()));
    Outcome held = pwcopy({SAMPLE, path("passwd")});
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(held.err, "pwcopy: " + path("passwd") + " is locked by process " +
                            std::to_string(getpid()) + " (" + path("passwd.lock") +
                            "); it is unchanged\n");
    EXPECT_EQ(slurp(path("passwd")), "old:x:1:1:::\n");
    EXPECT_EQ(slurp(path("passwd.lock")), std::to_string(getpid()));
    EXPECT_EQ((listing()), (std::set<std::string>{"passwd", "passwd.lock"}));

    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    spit(path("passwd.lock"), std::to_string(gone) + "\n");
    Outcome stale = pwcopy({SAMPLE, path("passwd")});
    EXPECT_EQ(stale.status, 0) << stale.err;
    EXPECT_EQ(slurp(path("passwd")), sample);
    EXPECT_EQ((listing()), (std::set<std::string>{"passwd"}));
}

TEST_F(Pwcopy, TakesArgumentsLikeAUnixTool)
{
    for (const char *help : {"-h", "--help"}) {
        Outcome run = pwcopy({SAMPLE, help});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind("usage: pwcopy", 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");
    }
    Outcome version = pwcopy({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "pwcopy (pwent) " PWENT_VERSION "\n");

    Outcome stray = pwcopy({"-x", SAMPLE});
    EXPECT_EQ(stray.status, 2);
    EXPECT_EQ(stray.err.rfind("pwcopy: unknown option '-x'\nusage: pwcopy", 0), 0u) << stray.err;
    Outcome empty = pwcopy({SAMPLE, ""});
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.err.rfind("pwcopy: an empty file name names no file\n", 0), 0u) << empty.err;
    EXPECT_EQ(pwcopy({}).status, 2);
    EXPECT_EQ(pwcopy({SAMPLE, path("a"), path("b")}).status, 2);

    // After "--" a name that looks like an option is a name; "-" is
    // standard input and output.
    spit(path("--help"), sample);
    Outcome dashed = pwcopy({"--", path("--help"), "-"});
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_EQ(dashed.out, sample);
    EXPECT_EQ((listing()), (std::set<std::string>{"--help"}));
}

// Any name the file system takes works: the temporary name is short and
// fixed, and only the lock adds to the name.
TEST_F(Pwcopy, WorksWithTheLongestNameThatTakesALock)
{
    const std::string name(NAME_MAX - strlen(".lock"), 'n');
    spit(path(name.c_str()), "old:x:1:1:::\n");
    Outcome run = pwcopy({SAMPLE, path(name.c_str())});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(slurp(path(name.c_str())), sample);
    EXPECT_EQ((listing()), (std::set<std::string>{name}));
}

// A fatal signal while OUTPUT is being written removes the temporary file
// and the lock, and the run ends by that signal.
TEST_F(Pwcopy, FatalSignalLeavesOutputAndNothingBehind)
{
    spit(path("passwd"), sample);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[0], 0);
            close(fds[1]);
            exec_pwcopy({"-", path("passwd")});
        }
        close(fds[0]);
        // Some lines, and the writer holds the rest back: pwcopy waits for
        // them with its temporary file open.
        ASSERT_EQ(write(fds[1], sample.data(), sample.size()), static_cast<ssize_t>(sample.size()));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (listing().size() < 3) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no temporary file appeared";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(fds[1]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(slurp(path("passwd")), sample);
        EXPECT_EQ((listing()), (std::set<std::string>{"passwd"}));
    }
}

} // namespace
