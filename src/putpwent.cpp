// SPDX-License-Identifier: MIT
#include "pwent.h"
#include "copies.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

namespace {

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

[[gnu::always_inline]] inline int print(FILE *stream, const passwd *p)
{
    return fprintf(stream, "%s:%s:%u:%u:%s:%s:%s\n", p->pw_name, or_empty(p->pw_passwd), p->pw_uid,
                   p->pw_gid, or_empty(p->pw_gecos), or_empty(p->pw_dir), or_empty(p->pw_shell));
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

// A thread cancelled part-way through its line would leave the cut line in
// the stream, and the next line written there would be glued to it, so
// cancellation waits until the whole line is in: a request that comes
// meanwhile is acted on at the caller's next cancellation point.  The C
// library's formatted output lets go of an unbuffered stream's lock
// part-way through a long line, so with several threads the line is held
// whole under that lock.
[[gnu::always_inline]] inline int print_whole(FILE *stream, const passwd *p)
{
    if (__builtin_expect(single_threaded(), 1))
        return print(stream, p);
    int state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    flockfile(stream);
    int written = print(stream, p);
    funlockfile(stream);
    pthread_setcancelstate(state, nullptr);
    return written;
}

// Hands the line to the stream, naming a reason for any failure and
// leaving errno as it was on success.
[[gnu::always_inline]] inline int write_line(const passwd *p, FILE *stream, int *error)
{
    int saved = *error;
    *error = 0;
    int written = print_whole(stream, p);
    if (written < 0) {
        // Some failures, such as a wide-oriented stream, leave no reason.
        if (*error == 0)
            *error = EIO;
        return -1;
    }
    // Output that succeeds may still change errno: a stream's first buffer
    // asks whether its file is a terminal.
    *error = saved;
    return 0;
}

// fprintf can count no more than INT_MAX bytes, and would write a longer
// line before failing, so such a line is refused before any byte.
[[gnu::cold, gnu::noinline]] int write_long_line(const passwd *p, FILE *stream, int *error)
{
    const char *const texts[] = {p->pw_passwd, p->pw_gecos, p->pw_dir, p->pw_shell};
    uint64_t total = 7 + digits(p->pw_uid) + digits(p->pw_gid) + strlen(p->pw_name);
    for (const char *text : texts)
        // cppcheck-suppress useStlAlgorithm ; the routine takes nothing from the C++ library
        total += strlen(or_empty(text));
    if (total > INT_MAX) {
        *error = EOVERFLOW;
        return -1;
    }
    return write_line(p, stream, error);
}

template <size_t (*span)(const char *)>
[[gnu::always_inline]] inline int write_entry(const passwd *p, FILE *stream)
{
    int *error = &errno;
    if (p == nullptr || stream == nullptr || p->pw_name == nullptr) {
        *error = EINVAL;
        return -1;
    }
    const char *const texts[] = {p->pw_name, or_empty(p->pw_passwd), or_empty(p->pw_gecos),
                                 or_empty(p->pw_dir), or_empty(p->pw_shell)};
    // A text fits in its field when its span ends at its NUL.  The five
    // are all scanned before one test: refusals are rare.
    size_t bits = 0;
    unsigned stop = 0;
#pragma GCC unroll 5
    for (const char *text : texts) {
        size_t length = span(text);
        stop |= static_cast<unsigned char>(text[length]);
        // A first block's span, shorter than 32, is known to be short; so
        // told, the compiler keeps it out of the count.
        if (__builtin_expect(length >= 32, 0))
            bits |= length;
    }
    if (stop != 0) {
        *error = EINVAL;
        return -1;
    }
    // Five texts shorter than 2^28 bytes each make a line far shorter than
    // INT_MAX bytes; longer ones are measured exactly.
    if (bits >= size_t{1} << 28)
        return write_long_line(p, stream, error);
    return write_line(p, stream, error);
}

} // namespace

// The copies, one per scan that copies.h lists, and the choice among
// them.  Where the processor decides, the dynamic linker calls
// pwent_pick() once, at load, to bind pwent_putpwent to a copy: an ifunc needs
// no pointer of ours and no indirect call.  Each copy is kept even where
// only the resolver reaches it: clang 14's link-time optimisation would
// drop it.  The compiler clears the vector registers' upper halves
// (vzeroupper) before the call into the stream output and on the way out;
// the scans are inlined whole, as a call would make the vector registers
// be saved.
#define PWENT_DEFINE(name, ...)                                                              \
    [[gnu::visibility("hidden"), gnu::used, gnu::flatten]] __VA_ARGS__ int pwent_put_##name( \
        const passwd *p, FILE *stream)                                                       \
    {                                                                                        \
        return write_entry<pwent::span_##name>(p, stream);                                   \
    }
#define PWENT_DEFINE_CHOICE(name, features) PWENT_DEFINE(name, [[gnu::target(features)]])
#define PWENT_DEFINE_LAST(name, features) PWENT_DEFINE(name, )
#define PWENT_ENTRY(name, features) {PWENT_LISTED(name, features) pwent_put_##name},
#define PWENT_SYMBOL(name, features) "pwent_put_" #name

// What the list promises, checked wherever it is compiled.  GCC reads a
// scan's target attribute back, so that the copy and its scan cannot be
// compiled for different features; an empty list is no attribute at all.
#if defined(__has_builtin)
#if __has_builtin(__builtin_has_attribute)
#define PWENT_CHECK_TARGET(name, features)                                             \
    static_assert(features[0] == '\0'                                                  \
                      ? !__builtin_has_attribute(pwent::span_##name, target)           \
                      : __builtin_has_attribute(pwent::span_##name, target(features)), \
                  #name ": the scan's target attribute is not its list entry's features");
#endif
#endif
#if !defined(PWENT_CHECK_TARGET)
#define PWENT_CHECK_TARGET(name, features)
#endif
#define PWENT_CHECK_CHOICE(name, features)                                              \
    static_assert(pwent::feature_bits(features) != pwent::unknown_feature,              \
                  #name ": unknown feature");                                           \
    static_assert((pwent::feature_bits(features) & ~pwent::assumed_features) != 0,      \
                  #name ": the compiler assumes its features, so it is the last copy"); \
    PWENT_CHECK_TARGET(name, features)
#define PWENT_CHECK_LAST(name, features)                                           \
    static_assert(pwent::feature_bits(features) != pwent::unknown_feature,         \
                  #name ": unknown feature");                                      \
    static_assert((pwent::feature_bits(features) & ~pwent::assumed_features) == 0, \
                  #name ": the last copy must run wherever the build does");       \
    PWENT_CHECK_TARGET(name, features)
// target("") would be warned of, in the branch that an empty list skips.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
PWENT_COPIES(PWENT_CHECK_CHOICE, PWENT_CHECK_LAST)
#pragma GCC diagnostic pop

extern "C" {
PWENT_COPIES(PWENT_DEFINE_CHOICE, PWENT_DEFINE_LAST)

const pwent_copy pwent_copies[] = {PWENT_COPIES(PWENT_ENTRY, PWENT_ENTRY)};

// The entry points below are named as the symbols they define, version
// included: <pwent.h>'s putpwent is pwent_putpwent, through its assembler
// name, and is spelt so here.
int pwent_putpwent(const passwd *, FILE *);

#if defined(PWENT_ASKED_AT_LOAD)
// A chain of tests, not a loop over pwent_copies: the dynamic linker may
// call the resolver before it has relocated this library, when the
// table's pointers are not yet addresses.  Each test's features are a
// constant, so no name is read from the table either.
#define PWENT_ASK(name, features)                                                               \
    if (constexpr unsigned needs = pwent::feature_bits(features); pwent::processor_runs(needs)) \
        return pwent_put_##name;
#define PWENT_FALLBACK(name, features) return pwent_put_##name;
[[gnu::visibility("hidden")]] decltype(&pwent_putpwent) pwent_pick()
{
    PWENT_COPIES(PWENT_ASK, PWENT_FALLBACK)
}
#define PWENT_ENTRY_POINT ifunc("pwent_pick")
#else
#define PWENT_ENTRY_POINT alias(PWENT_COPIES(PWENT_NONE, PWENT_SYMBOL))
#endif

// The names the routine answers to, one definition under each.
// pwent_putpwent is the one <pwent.h> gives callers: only this library
// defines it.  Plain putpwent is what 1.0 and 1.1 callers name, as
// putpwent@@PWENT_1 in libpwent.so; there it also takes the C library's
// version, which programs built against the C library alone name, so that
// LD_PRELOAD still stands it in.  Without versions (libpwent.a, musl) the
// one plain putpwent serves both.  The version is given by an attribute
// where the compiler has one, as link-time optimisation drops top-level
// asm's.
__attribute__((visibility("default"), PWENT_ENTRY_POINT)) int pwent_putpwent(const passwd *,
                                                                             FILE *);
#if !defined(PWENT_LIBC_VERSION)
int putpwent_at_libc(const passwd *, FILE *) __asm__("putpwent");
#elif __has_attribute(symver)
__attribute__((visibility("default"), PWENT_ENTRY_POINT, symver("putpwent@@PWENT_1"))) int
putpwent_at_PWENT_1(const passwd *, FILE *);
__attribute__((symver("putpwent@" PWENT_LIBC_VERSION))) int putpwent_at_libc(const passwd *,
                                                                             FILE *);
#else
__asm__(".symver putpwent_at_PWENT_1, putpwent@@PWENT_1");
__asm__(".symver putpwent_at_libc, putpwent@" PWENT_LIBC_VERSION);
__attribute__((visibility("default"), PWENT_ENTRY_POINT)) int putpwent_at_PWENT_1(const passwd *,
                                                                                  FILE *);
#endif

// putpwent_at_libc is the name that libraries built against the C library
// alone reach.  Such a library may be relocated before this one, with
// BIND_NOW or through its GOT, and an ifunc's resolver would then run
// before this library is relocated, which the dynamic linker reports on
// standard error ("Relink ... for IFUNC symbol").  So where the copy is
// chosen at load, that name is a plain function, which jumps to the copy
// through a word that this library's own relocation fills.  The word is
// volatile as the loader writes it: the compiler must read it, not call
// the ifunc in its place, a call that clang cannot link in 32-bit
// position-independent code.
#if defined(PWENT_ASKED_AT_LOAD)
[[gnu::visibility("hidden")]] int pwent_bound(const passwd *, FILE *)
    __attribute__((ifunc("pwent_pick")));
[[gnu::section(".data.rel.ro.pwent")]] static int (*const volatile pwent_bound_copy)(
    const passwd *, FILE *) = pwent_bound;
__attribute__((visibility("default"))) int putpwent_at_libc(const passwd *p, FILE *stream)
{
    return pwent_bound_copy(p, stream);
}
#else
__attribute__((visibility("default"), PWENT_ENTRY_POINT)) int putpwent_at_libc(const passwd *,
                                                                               FILE *);
#endif
}
