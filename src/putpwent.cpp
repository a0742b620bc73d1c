#include "pwent.h"
#include "scan.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

namespace {

struct Entry {
    const char *name, *passwd;
    uint32_t uid, gid;
    const char *gecos, *dir, *shell;
};

const char *or_empty(const char *text)
{
    return text != nullptr ? text : "";
}

unsigned digits(uint32_t n)
{
    unsigned count = 1;
    for (; n >= 10; n /= 10)
        ++count;
    return count;
}

int print(FILE *stream, const Entry &e)
{
    return fprintf(stream, "%s:%s:%u:%u:%s:%s:%s\n", e.name, e.passwd, e.uid, e.gid, e.gecos,
                   e.dir, e.shell);
}

void unlock(void *stream)
{
    funlockfile(static_cast<FILE *>(stream));
}

// The C library's formatted output lets go of an unbuffered stream's lock
// part-way through a long line, so the line is held whole here.  A thread
// cancelled while the output blocks lets go of the lock as it unwinds.
[[gnu::noinline]] int print_locked(FILE *stream, const Entry &e)
{
    int written;
    flockfile(stream);
    pthread_cleanup_push(unlock, stream);
    written = print(stream, e);
    pthread_cleanup_pop(1);
    return written;
}

// Where the C library can tell, a process with one thread skips the lock.
bool single_threaded()
{
#if __has_include(<sys/single_threaded.h>)
    return __libc_single_threaded;
#else
    return false;
#endif
}

template <size_t (*length)(const char *)>
[[gnu::always_inline]] inline int write_entry(const passwd *p, FILE *stream)
{
    if (p == nullptr || stream == nullptr || p->pw_name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const Entry e{p->pw_name, or_empty(p->pw_passwd), p->pw_uid, p->pw_gid,
                  or_empty(p->pw_gecos), or_empty(p->pw_dir), or_empty(p->pw_shell)};
    // A line longer than fprintf can count would reach the stream before
    // fprintf failed, so it is refused before any byte.
    const char *const texts[] = {e.name, e.passwd, e.gecos, e.dir, e.shell};
    size_t total = 0;
    for (const char *text : texts) {
        size_t n = length(text);
        if (n == pwent::no_fit) {
            errno = EINVAL;
            return -1;
        }
        total += n;
        if (total > INT_MAX) {
            errno = EOVERFLOW;
            return -1;
        }
    }
    if (total > INT_MAX - 27 && total + 7 + digits(e.uid) + digits(e.gid) > INT_MAX) {
        errno = EOVERFLOW;
        return -1;
    }

    int *error = &errno;
    int saved = *error;
    *error = 0;
    int written = single_threaded() ? print(stream, e) : print_locked(stream, e);
    if (written < 0) {
        // Some failures, such as a wide-oriented stream, leave no reason.
        if (*error == 0)
            *error = EIO;
        return -1;
    }
    // Output that succeeds may still leave errno changed (a buffer's first
    // allocation asks whether the file is a terminal).
    *error = saved;
    return 0;
}

} // namespace

#if defined(__i386__) && !defined(__SSE2__) && !defined(PWENT_SANITIZED)
#include <cpuid.h>

// 32-bit x86 may lack SSE2, so the routine comes in two copies and the
// dynamic linker calls pick() once, at load, to bind putpwent to one of
// them.  An ifunc needs no pointer of ours and no indirect call.
namespace {
[[gnu::target("sse2")]] int putpwent_sse2(const passwd *p, FILE *stream)
{
    return write_entry<pwent::length_sse2>(p, stream);
}

int putpwent_bytes(const passwd *p, FILE *stream)
{
    return write_entry<pwent::length_bytes>(p, stream);
}
} // namespace

extern "C" {
static decltype(&putpwent_bytes) pick()
{
    unsigned eax, ebx, ecx, edx;
    bool sse2 = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (edx & bit_SSE2) != 0;
    return sse2 ? putpwent_sse2 : putpwent_bytes;
}

__attribute__((visibility("default"), ifunc("pick")))
int putpwent(const struct passwd *__restrict p, FILE *__restrict stream);
}
#else
extern "C" __attribute__((visibility("default")))
int putpwent(const struct passwd *__restrict p, FILE *__restrict stream)
{
#if defined(PWENT_SANITIZED)
    return write_entry<pwent::length_bytes>(p, stream);
#elif defined(__SSE2__)
    return write_entry<pwent::length_sse2>(p, stream);
#else
    return write_entry<pwent::length_words>(p, stream);
#endif
}
#endif
