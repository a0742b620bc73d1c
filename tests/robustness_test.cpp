// SPDX-License-Identifier: MIT
// The routine under faults and threads, and its use of the heap.
#include "pwent.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "streams.h"

// Every allocation in the process is counted while `counting` is set.  The
// C library's allocator does the work; under AddressSanitizer, which owns
// malloc, its hooks do the counting instead.
namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
void note_allocation()
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

#if ADDRESS_SANITIZED
// Declared here: GCC ships no header for the sanitizers' allocator hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void *));
namespace {
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void *, size_t) { note_allocation(); }, [](const volatile void *) {});
}
#else
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t size)
{
    note_allocation();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size)
{
    note_allocation();
    return __libc_calloc(count, size);
}
void *realloc(void *old, size_t size)
{
    note_allocation();
    return __libc_realloc(old, size);
}
void *memalign(size_t alignment, size_t size)
{
    note_allocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size)
{
    note_allocation();
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}
void *aligned_alloc(size_t alignment, size_t size)
{
    note_allocation();
    return __libc_memalign(alignment, size);
}
void free(void *p)
{
    __libc_free(p);
}
}
#endif

namespace {

long allocations_during(const std::function<void()> &work)
{
    allocations = 0;
    counting = true;
    work();
    counting = false;
    return allocations.load();
}

TEST(Robustness, CountsAllocationsAtAll)
{
    EXPECT_EQ(allocations_during([] {
                  void *volatile p = malloc(64);
                  free(p);
              }),
              1);
}

TEST(Robustness, MakesNoHeapAllocationOnceTheStreamHasItsBuffer)
{
    static char buffer[1024];
    FILE *sink = fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    ASSERT_EQ(setvbuf(sink, buffer, _IOFBF, sizeof buffer), 0);

    for (size_t length : {0u, 40u, 4096u, 1u << 20}) {
        SCOPED_TRACE(length);
        std::string text(length, 'x');
        passwd pw = record(text.c_str(), text.c_str(), 4294967295u, 0, text.c_str(), text.c_str(),
                           text.c_str());
        passwd absent = record(text.c_str(), nullptr, 1, 1, nullptr, nullptr, nullptr);
        ASSERT_EQ(putpwent(&pw, sink), 0);
        EXPECT_EQ(allocations_during([&] {
                      for (int i = 0; i < 10; ++i) {
                          EXPECT_EQ(putpwent(&pw, sink), 0);
                          EXPECT_EQ(putpwent(&absent, sink), 0);
                          EXPECT_EQ(putpwent(nullptr, sink), -1);
                      }
                  }),
                  0);
    }
    EXPECT_EQ(fclose(sink), 0);
}

TEST(Robustness, ErrorIndicatorIsPerThread)
{
    std::atomic<bool> other_ready{false}, refused{false};
    int other_errno = 0, failing_errno = 0, failing_result = 0;

    std::thread other([&] {
        errno = EXDEV;
        other_ready = true;
        while (!refused)
            std::this_thread::yield();
        other_errno = errno;
    });
    std::thread failing([&] {
        while (!other_ready)
            std::this_thread::yield();
        errno = 0;
        failing_result = putpwent(nullptr, stdout);
        failing_errno = errno;
        refused = true;
    });
    failing.join();
    other.join();
    EXPECT_EQ(failing_result, -1);
    EXPECT_EQ(failing_errno, EINVAL);
    EXPECT_EQ(other_errno, EXDEV);
}

// A stream that takes part of the line and then fails: the routine reports
// the stream's own error and leaves what was taken as it is.
TEST(Robustness, OutputFailingPartWay)
{
    passwd pw = record("partial", "x", 1000, 1000, "Part Way", "/home/partial", "/bin/sh");
    const std::string line = "partial:x:1000:1000:Part Way:/home/partial:/bin/sh\n";
    for (size_t accept : {size_t{1}, size_t{8}, line.size() / 2, line.size() - 1}) {
        SCOPED_TRACE(accept);
        FailingSink sink;
        sink.accept = accept;
        sink.error = ENOSPC;
        FILE *stream = open_failing(sink);
        ASSERT_NE(stream, nullptr);
        errno = 0;
        EXPECT_EQ(putpwent(&pw, stream), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(sink.taken, line.substr(0, accept));
        (void)fclose(stream); // fails as the write did
    }
}

// The same on a real descriptor: a full pipe that nobody reads takes what
// fits and then answers EAGAIN.
TEST(Robustness, OutputFailingPartWayIntoAFullPipe)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    FILE *stream = unbuffered(fdopen(fds[1], "w"));
    ASSERT_NE(stream, nullptr);

    std::string gecos(static_cast<size_t>(capacity) * 2, 'g');
    passwd pw = record("pipe", "x", 1, 1, gecos.c_str(), "/", "/bin/sh");
    errno = 0;
    EXPECT_EQ(putpwent(&pw, stream), -1);
    EXPECT_EQ(errno, EAGAIN);

    std::string taken(static_cast<size_t>(capacity) + 1, '\0');
    ssize_t got = read(fds[0], &taken[0], taken.size());
    ASSERT_GT(got, 0);
    taken.resize(static_cast<size_t>(got));
    EXPECT_EQ(taken, ("pipe:x:1:1:" + gecos).substr(0, taken.size()));
    (void)fclose(stream); // fails as the write did
    close(fds[0]);
}

} // namespace
