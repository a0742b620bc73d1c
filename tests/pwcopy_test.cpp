// pwcopy, run as a separate process on real files.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// file_limit, when set, caps the size of any file pwcopy writes.
Outcome pwcopy(const std::vector<std::string> &args, const std::string &input = "",
               rlim_t file_limit = RLIM_INFINITY)
{
    FILE *in = tmpfile(), *out = tmpfile(), *err = tmpfile();
    EXPECT_NE(fputs(input.c_str(), in), EOF);
    rewind(in);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(in), 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        if (file_limit != RLIM_INFINITY) {
            (void)signal(SIGXFSZ, SIG_IGN);
            rlimit limit{file_limit, file_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char *> argv{const_cast<char *>(PWCOPY)};
        for (const auto &a : args)
            // cppcheck-suppress useStlAlgorithm ; plainer than transform
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(PWCOPY, argv.data());
        _exit(127);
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
        if (DIR *d = opendir(dir.c_str())) {
            // cppcheck-suppress readdirCalled ; readdir_r is the deprecated one
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.insert(e->d_name);
            closedir(d);
        }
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

        Outcome to_stdout = pwcopy({path("input")});
        EXPECT_EQ(to_stdout.status, 1);
        EXPECT_EQ(to_stdout.out, "");
    }
}

TEST_F(Pwcopy, FailingOutputLeavesOutputAndNoTemporaryFile)
{
    Outcome missing = pwcopy({SAMPLE, path("no/such/dir/passwd")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot create a temporary file"), std::string::npos) << missing.err;

    // A file-size limit makes the write fail part-way, as a full disk would.
    spit(path("passwd"), "old:x:1:1:::\n");
    Outcome limited = pwcopy({SAMPLE, path("passwd")}, "", 256);
    EXPECT_EQ(limited.status, 1);
    EXPECT_NE(limited.err.find("File too large"), std::string::npos) << limited.err;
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
        execl(PWCOPY, PWCOPY, SAMPLE, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

} // namespace
