// SPDX-License-Identifier: MIT
#include "pwent.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "copies.h"
#include "streams.h"

// GoogleTest names a copy by its name.
void PrintTo(const pwent_copy &copy, std::ostream *out)
{
    *out << copy.name;
}

// The routine's promises, run on putpwent as a program reaches it
// (putpwent_test, linked with libpwent.so), or on every copy of it that
// this build makes, each the processor can run (copies_test, linked with
// libpwent.a): the copy chosen at load is only one of them.
namespace {

using Routine = pwent_copy;

std::vector<Routine> routines()
{
#if defined(PWENT_EVERY_COPY)
    return {pwent_copies, pwent_copies + pwent_list_size};
#else
    return {{{"putpwent", "", 0}, putpwent}};
#endif
}

class Putpwent : public ::testing::TestWithParam<Routine> {
protected:
    void SetUp() override
    {
        if (!pwent::processor_runs(GetParam().needs))
            GTEST_SKIP() << "this processor cannot run the " << GetParam().name << " copy";
    }
    static int put(const passwd *pw, FILE *stream) { return GetParam().put(pw, stream); }

    // Every refusal must leave the stream exactly as it was.
    static void expect_refused(const passwd *pw, const char *what)
    {
        SCOPED_TRACE(what);
        MemStream out;
        ASSERT_NE(fputs("before\n", out.get()), EOF);
        errno = 0;
        EXPECT_EQ(put(pw, out.get()), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(out.str(), "before\n");
        EXPECT_EQ(ftell(out.get()), 7);
    }
};

INSTANTIATE_TEST_SUITE_P(Routine, Putpwent, ::testing::ValuesIn(routines()),
                         [](const ::testing::TestParamInfo<Routine> &info) {
                             return std::string(info.param.name);
                         });

#if !defined(PWENT_EVERY_COPY)
TEST(Binding, ReachesThisLibraryNotTheCLibrary)
{
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&putpwent), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    std::string where = info.dli_fname;
    EXPECT_NE(where.find("libpwent.so"), std::string::npos) << where;
    EXPECT_EQ(where.find("libc."), std::string::npos) << where;
}
#endif

struct LineCase {
    const char *what;
    passwd pw;
    std::string line;
};

TEST_P(Putpwent, WritesTheExactLine)
{
    const LineCase cases[] = {
        {"system account", record("root", "x", 0, 0, "root", "/root", "/bin/bash"),
         "root:x:0:0:root:/root:/bin/bash\n"},
        {"full comment and hash",
         record("alice", "$6$rounds=5000$salt$Zm9vYmFy/.hash", 1000, 100,
                "Alice Smith,Room 12,555-0100,555-0199,other", "/home/alice", "/bin/sh"),
         "alice:$6$rounds=5000$salt$Zm9vYmFy/.hash:1000:100:"
         "Alice Smith,Room 12,555-0100,555-0199,other:/home/alice:/bin/sh\n"},
        {"all optional texts absent", record("nobody", nullptr, 0, 0, nullptr, nullptr, nullptr),
         "nobody::0:0:::\n"},
        {"password absent", record("a", nullptr, 1, 2, "c", "/d", "/s"), "a::1:2:c:/d:/s\n"},
        {"comment absent", record("a", "p", 1, 2, nullptr, "/d", "/s"), "a:p:1:2::/d:/s\n"},
        {"home absent", record("a", "p", 1, 2, "c", nullptr, "/s"), "a:p:1:2:c::/s\n"},
        {"shell absent", record("a", "p", 1, 2, "c", "/d", nullptr), "a:p:1:2:c:/d:\n"},
        {"empty texts", record("", "", 0, 0, "", "", ""), "::0:0:::\n"},
        {"IDs with all bits set",
         record("max", "*", 4294967295u, 4294967295u, "", "/", "/bin/false"),
         "max:*:4294967295:4294967295::/:/bin/false\n"},
        {"IDs past the signed range", record("big", "!", 2147483648u, 65534, "", "/", ""),
         "big:!:2147483648:65534::/:\n"},
        {"raw bytes",
         record("j\xc3\xb6rg", "\x01\x7f", 7, 8, "\xff\x80 \t\r,", "/h\xe9", "/bin/sh "),
         "j\xc3\xb6rg:\x01\x7f:7:8:\xff\x80 \t\r,:/h\xe9:/bin/sh \n"},
        {"leading plus and minus", record("+nis", "", 0, 0, "", "", ""), "+nis::0:0:::\n"},
        {"leading minus", record("-bad", nullptr, 0, 0, nullptr, nullptr, nullptr),
         "-bad::0:0:::\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MemStream out;
        EXPECT_EQ(put(&c.pw, out.get()), 0);
        EXPECT_EQ(out.str(), c.line);
    }
}

TEST_P(Putpwent, EmptyNameWithAbsentTextsIsNineBytes)
{
    passwd pw = record("", nullptr, 0, 0, nullptr, nullptr, nullptr);
    MemStream out;
    ASSERT_EQ(put(&pw, out.get()), 0);
    std::string line = out.str();
    EXPECT_EQ(line.size(), 9u);
    EXPECT_EQ(line, "::0:0:::\n");
}

TEST_P(Putpwent, RefusesNullArguments)
{
    passwd pw = record("root", "x", 0, 0, "root", "/root", "/bin/sh");
    expect_refused(nullptr, "null record");

    errno = 0;
    EXPECT_EQ(put(&pw, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(put(nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    pw.pw_name = nullptr;
    expect_refused(&pw, "null name");
}

TEST_P(Putpwent, NullStreamNeverReadsTheRecord)
{
    long page = sysconf(_SC_PAGESIZE);
    void *guard = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED); // cppcheck-suppress memleak ; a failed mmap maps nothing
    errno = 0;
    EXPECT_EQ(put(static_cast<const passwd *>(guard), nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    munmap(guard, page);
}

TEST_P(Putpwent, RefusesColonOrLineFeedInEveryTextField)
{
    char *passwd::*const fields[] = {&passwd::pw_name, &passwd::pw_passwd, &passwd::pw_gecos,
                                     &passwd::pw_dir, &passwd::pw_shell};
    // Each byte offset up to five, for a scan that takes several bytes a step.
    const char *const bad[] = {":",
                               "a:b",
                               "ab:",
                               "abc:",
                               "tail:",
                               "\n",
                               "a\nb",
                               "ab\n",
                               "abc\n",
                               "/bin/sh\n",
                               "x\nevil::0:0::/:/bin/sh"};
    for (auto field : fields) {
        for (const char *text : bad) {
            passwd pw = record("user", "x", 1000, 1000, "User", "/home/user", "/bin/sh");
            pw.*field = const_cast<char *>(text);
            std::string what = "field " + std::to_string(&field - fields) + ": " + text;
            expect_refused(&pw, what.c_str());
        }
    }
}

// Texts that end at the last byte of a page whose next page is
// inaccessible, and start at the first byte of one whose page before is.
TEST_P(Putpwent, WritesTextsThatEndAtAPageBoundary)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 3 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED); // cppcheck-suppress memleak ; a failed mmap maps nothing
    char *first = static_cast<char *>(map) + page;
    ASSERT_EQ(mprotect(first, page, PROT_READ | PROT_WRITE), 0);
    char *shell = first + page - 8;
    memcpy(shell, "/bin/sh", 8);
    memcpy(first, "edge", 5);
    passwd pw = record(first, nullptr, 1, 2, nullptr, nullptr, shell);
    MemStream out;
    EXPECT_EQ(put(&pw, out.get()), 0);
    EXPECT_EQ(out.str(), "edge::1:2:::/bin/sh\n");

    shell[6] = ':';
    errno = 0;
    EXPECT_EQ(put(&pw, out.get()), -1);
    EXPECT_EQ(errno, EINVAL);
    munmap(map, 3 * page);
}

// A line longer than fprintf's int result can count is refused before any
// byte reaches the stream; each text alone still goes through whole.
TEST_P(Putpwent, OversizeLineWritesNothing)
{
    const size_t size = 440u << 20;
    std::unique_ptr<char, decltype(&free)> buffer(static_cast<char *>(malloc(size + 1)), free);
    char *text = buffer.get();
    if (text == nullptr)
        GTEST_SKIP() << "no room for a " << size << "-byte text";
    memset(text, 't', size);
    text[size] = '\0';

    size_t count = 0;
    FILE *stream = open_counting(count);
    ASSERT_NE(stream, nullptr);
    passwd all = record(text, text, 1, 2, text, text, text);
    errno = 0;
    EXPECT_EQ(put(&all, stream), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(fflush(stream), 0);
    EXPECT_EQ(count, 0u);

    // Exactly INT_MAX bytes is the longest line fprintf can report; one
    // byte more is refused.  Texts are tails of the one buffer.
    const size_t rest = INT_MAX - 6 - 1 - 2 * 10 - 4 * size;
    ASSERT_LT(rest, size);
    passwd longest = record(text, text, 4294967295u, 4294967295u, text, text, text + size - rest);
    EXPECT_EQ(put(&longest, stream), 0);
    EXPECT_EQ(fflush(stream), 0);
    EXPECT_EQ(count, size_t{INT_MAX});
    count = 0;
    longest.pw_shell = text + size - rest - 1;
    errno = 0;
    EXPECT_EQ(put(&longest, stream), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(fflush(stream), 0);
    EXPECT_EQ(count, 0u);

    passwd one = record(text, nullptr, 1, 2, nullptr, nullptr, nullptr);
    EXPECT_EQ(put(&one, stream), 0);
    EXPECT_EQ(fflush(stream), 0);
    EXPECT_EQ(count, size + strlen("::1:2:::\n"));
    EXPECT_EQ(fclose(stream), 0);
}

struct FailCase {
    const char *what;
    FILE *(*open)(FailingSink &);
    int error;
};

TEST_P(Putpwent, ReportsTheStreamsOwnErrorWhenOutputFails)
{
    const FailCase cases[] = {
        {"custom stream whose write fails", open_failing, EIO},
        {"read-only stream", [](FailingSink &) { return fopen("/dev/null", "r"); }, EBADF},
        {"unbuffered /dev/full", [](FailingSink &) { return unbuffered(fopen("/dev/full", "w")); },
         ENOSPC},
        {"pipe whose reader is gone",
         [](FailingSink &) {
             int fds[2];
             if (pipe(fds) != 0)
                 return static_cast<FILE *>(nullptr);
             close(fds[0]);
             if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
                 return static_cast<FILE *>(nullptr);
             return unbuffered(fdopen(fds[1], "w"));
         },
         EPIPE},
    };
    passwd pw = record("root", "x", 0, 0, "root", "/root", "/bin/sh");
    passwd forged = record("root", "x", 0, 0, "root\nevil::0:0::/:/bin/sh", "/root", "/bin/sh");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FailingSink sink;
        FILE *stream = c.open(sink);
        ASSERT_NE(stream, nullptr);
        // ferror tells a refusal from a failed output, as errno cannot.
        errno = 0;
        EXPECT_EQ(put(&forged, stream), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(ferror(stream), 0) << "a refused record is no failed output";
        errno = 0;
        EXPECT_EQ(put(&pw, stream), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_NE(ferror(stream), 0) << "a failed output leaves no error on the stream";
        (void)fclose(stream); // fails as the write did
    }
}

// The kernel refuses unaligned writes to a file opened with O_DIRECT: the
// stream's error is then EINVAL, which the routine passes on as it is.
TEST_P(Putpwent, PassesOnEinvalFromTheKernel)
{
    char name[] = "/var/tmp/putpwent-direct-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0); // cppcheck-suppress resourceLeak ; a negative descriptor is none
    unlink(name);
    FILE *stream = fdopen(fd, "w");
    if (stream == nullptr) {
        close(fd);
        FAIL() << "fdopen: " << strerror(errno);
    }
    bool direct = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_DIRECT) == 0;
    if (direct) {
        EXPECT_EQ(setvbuf(stream, nullptr, _IONBF, 0), 0);
        passwd pw = record("root", "x", 0, 0, "root", "/root", "/bin/sh");
        errno = 0;
        EXPECT_EQ(put(&pw, stream), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_NE(ferror(stream), 0) << "the kernel's EINVAL reads as a refusal";
    }
    (void)fclose(stream); // fails as the write did
    if (!direct)
        GTEST_SKIP() << "/var/tmp takes no O_DIRECT here";
}

TEST_P(Putpwent, AppendsLinesInCallOrder)
{
    passwd first = record("root", "x", 0, 0, "root", "/root", "/bin/bash");
    passwd second = record("daemon", "x", 1, 1, "daemon", "/usr/sbin", "/usr/sbin/nologin");
    passwd third = record("nobody", "x", 65534, 65534, "nobody", "/nonexistent", nullptr);
    MemStream out;
    ASSERT_NE(fputs("# kept\n", out.get()), EOF);
    EXPECT_EQ(put(&first, out.get()), 0);
    EXPECT_EQ(put(&second, out.get()), 0);
    EXPECT_EQ(put(&third, out.get()), 0);
    EXPECT_EQ(out.str(), "# kept\n"
                         "root:x:0:0:root:/root:/bin/bash\n"
                         "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                         "nobody:x:65534:65534:nobody:/nonexistent:\n");
}

TEST_P(Putpwent, LongLineReturnsZeroNotItsLength)
{
    std::string gecos(1 << 20, 'g');
    std::string dir = "/home/" + std::string(70000, 'd');
    passwd pw = record("long", "x", 1, 2, gecos.c_str(), dir.c_str(), "/bin/sh");
    MemStream out;
    EXPECT_EQ(put(&pw, out.get()), 0);
    EXPECT_EQ(out.str(), "long:x:1:2:" + gecos + ":" + dir + ":/bin/sh\n");
}

// A new stream on a character device asks, as it takes its buffer, whether
// the device is a terminal, and that question fails with ENOTTY.
TEST_P(Putpwent, LeavesErrnoAloneOnSuccess)
{
    passwd pw = record("root", "x", 0, 0, "root", "/root", "/bin/sh");
    MemStream memory;
    FILE *device = fopen("/dev/null", "w");
    ASSERT_NE(device, nullptr);
    for (FILE *stream : {memory.get(), device}) {
        errno = EXDEV;
        EXPECT_EQ(put(&pw, stream), 0);
        EXPECT_EQ(errno, EXDEV);
    }
    EXPECT_EQ(fclose(device), 0);
}

// Streams whose output fails without saying why: the routine names EIO,
// never 0 and never what errno held before.
TEST_P(Putpwent, AFailureWithoutAReasonFromTheStreamStillGetsOne)
{
    const struct {
        const char *what;
        FILE *(*open)(char *);
    } cases[] = {
        {"wide-oriented stream",
         [](char *) {
             FILE *f = fopen("/dev/null", "w");
             if (f != nullptr && fwide(f, 1) <= 0) {
                 (void)fclose(f);
                 return static_cast<FILE *>(nullptr);
             }
             return f;
         }},
        {"unbuffered 16-byte memory stream",
         [](char *space) { return unbuffered(fmemopen(space, 16, "w")); }},
    };
    passwd pw = record("alice", "x", 1000, 1000, "Alice Liddell,,,", "/home/alice", "/bin/sh");
    for (const auto &c : cases) {
        for (int stale : {0, 1234}) {
            SCOPED_TRACE(std::string(c.what) + ", errno " + std::to_string(stale) + " before");
            char space[16];
            FILE *stream = c.open(space);
            ASSERT_NE(stream, nullptr);
            errno = stale;
            EXPECT_EQ(put(&pw, stream), -1);
            EXPECT_EQ(errno, EIO);
            (void)fclose(stream); // fails as the write did
        }
    }
}

// Lines longer than the stream's buffer and than the C library's 8 KiB
// helper buffer, from many threads at once, in every buffering mode: each
// must come out whole, and every thread's lines must all be there in order.
// The threads start together, so that they write at once from the first
// line; under an emulator a third of the lines then proves the same at a
// third of the cost.
TEST_P(Putpwent, ThreadsOnOneStreamNeverSplitALine)
{
    constexpr int threads = 8;
#if defined(PWENT_EMULATED)
    constexpr int lines = 50;
#else
    constexpr int lines = 150;
#endif
    static char buffer[512];
    const struct {
        const char *what;
        int mode;
    } modes[] = {{"fully buffered", _IOFBF}, {"line buffered", _IOLBF}, {"unbuffered", _IONBF}};
    auto comment = [](int t) { return std::string(300 + 1300 * t, static_cast<char>('a' + t)); };

    for (const auto &mode : modes) {
        SCOPED_TRACE(mode.what);
        FILE *stream = tmpfile();
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(setvbuf(stream, mode.mode == _IONBF ? nullptr : buffer, mode.mode, sizeof buffer),
                  0);

        std::vector<std::thread> workers;
        workers.reserve(threads);
        std::vector<int> failures(threads, 0);
        std::atomic<int> ready{0};
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                std::string name = "t" + std::to_string(t);
                std::string gecos = comment(t);
                ready.fetch_add(1);
                while (ready.load() < threads)
                    std::this_thread::yield();
                for (int i = 0; i < lines; ++i) {
                    passwd pw =
                        record(name.c_str(), "x", i, t, gecos.c_str(), "/home/t", "/bin/sh");
                    failures[t] += put(&pw, stream) != 0;
                }
            });
        }
        for (auto &w : workers)
            w.join();
        ASSERT_EQ(fflush(stream), 0);
        rewind(stream);

        std::vector<long> next(threads, 0);
        char *line = nullptr;
        size_t capacity = 0;
        ssize_t length;
        int total = 0, broken = 0;
        while ((length = getline(&line, &capacity, stream)) > 0) {
            // The numbers are checked by writing the line again from them.
            char *end = line;
            long t = line[0] == 't' ? strtol(line + 1, &end, 10) : -1;
            long i = strncmp(end, ":x:", 3) == 0 ? strtol(end + 3, nullptr, 10) : -1;
            std::string got(line, static_cast<size_t>(length));
            if (t < 0 || t >= threads || i < 0 ||
                got != "t" + std::to_string(t) + ":x:" + std::to_string(i) + ":" +
                           std::to_string(t) + ":" + comment(static_cast<int>(t)) +
                           ":/home/t:/bin/sh\n") {
                ++broken;
                continue;
            }
            EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
            next[t] = i + 1;
            ++total;
        }
        free(line);
        EXPECT_EQ(fclose(stream), 0);
        EXPECT_EQ(broken, 0);
        EXPECT_EQ(total, threads * lines);
        for (int t = 0; t < threads; ++t) {
            EXPECT_EQ(next[t], lines) << "thread " << t;
            EXPECT_EQ(failures[t], 0) << "thread " << t;
        }
    }
}

} // namespace
