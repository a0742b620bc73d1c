// SPDX-License-Identifier: MIT
// The span of a text: how many bytes come before the first that is a NUL,
// a colon or a line feed, as strcspn(text, ":\n") counts.  The password
// file has no escapes, so a text fits in a field only when that byte is
// its NUL: a colon would shift the fields and a line feed would let one
// text forge an account line of its own.
//
// Three scans; the routine uses one.  bytes reads the text and nothing
// past its NUL; words and sse2 read the aligned blocks that hold it, which
// cannot fault but is not what a sanitizer allows.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_HWADDRESS__)
#define PWENT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer) || __has_feature(hwaddress_sanitizer)
#define PWENT_SANITIZED 1
#endif
#endif

#include <stddef.h>
#include <stdint.h>

#if defined(__SSE2__) || defined(__i386__)
#include <emmintrin.h>
#endif

namespace pwent {

// A table look-up a byte, four a turn; a byte is read only once the one
// before it is known not to be the NUL.
inline size_t span_bytes(const char *text)
{
    static constexpr struct Stops {
        bool at[256] = {};
        constexpr Stops() { at[0] = at[unsigned{':'}] = at[unsigned{'\n'}] = true; }
    } stops;
    auto p = reinterpret_cast<const unsigned char *>(text);
    for (;; p += 4) {
        int i = stops.at[p[0]]   ? 0
                : stops.at[p[1]] ? 1
                : stops.at[p[2]] ? 2
                : stops.at[p[3]] ? 3
                                 : -1;
        if (i >= 0)
            return static_cast<size_t>(p + i - reinterpret_cast<const unsigned char *>(text));
    }
}

// A machine word: the widest load a 32-bit machine makes in one piece, so
// that each load holds a byte of the text.
typedef unsigned long word;
constexpr word ones = ~word{0} / 0xff;

// Each byte of the result is 0x80 where that byte of x is zero and 0
// elsewhere, exactly: the sum of the low seven bits never carries into the
// next byte.  The cheaper (x - 0x01..) & ~x is exact only for the first
// zero on little-endian machines; its borrows mark earlier bytes on
// big-endian ones.
inline word zero_bytes(word x)
{
    constexpr word low7 = ones * 0x7f;
    return ~(((x & low7) + low7) | x | low7);
}

inline word stops_in(word x)
{
    return zero_bytes(x) | zero_bytes(x ^ ones * ':') | zero_bytes(x ^ ones * '\n');
}

// A word a step.  The loads go through a may_alias type, so they read the
// caller's chars lawfully.
inline size_t span_words(const char *text)
{
    typedef word __attribute__((may_alias)) aliased;
    constexpr bool big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    auto start = reinterpret_cast<uintptr_t>(text);
    // An aligned word never crosses a page, so reading the bytes around the
    // text within its first and last word cannot fault.
    auto block = reinterpret_cast<const aliased *>(text - start % sizeof(word));
    unsigned before = 8 * (start % sizeof(word));
    word stops = stops_in(*block) & (big_endian ? ~word{0} >> before : ~word{0} << before);
    while (stops == 0)
        stops = stops_in(*++block);
    unsigned first = (big_endian ? __builtin_clzl(stops) : __builtin_ctzl(stops)) / 8;
    return static_cast<size_t>(reinterpret_cast<const char *>(block) + first - text);
}

#if defined(__SSE2__) || defined(__i386__)
// One bit for each byte of x that is a NUL, a colon or a line feed.
[[gnu::target("sse2")]] inline unsigned stops_in(__m128i x)
{
    __m128i hits =
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_setzero_si128()), _mm_cmpeq_epi8(x, _mm_set1_epi8(':')));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8('\n')))));
}

// Sixteen bytes a step; __m128i is declared may_alias.  Every block read
// is aligned and holds at least one byte of the text, as the C library's
// own string routines read: an aligned block never crosses a page, and a
// checker such as memcheck takes the bytes of it outside the text's heap
// block as a partial load.  The bytes before the text are shifted off.
[[gnu::target("sse2")]] inline size_t span_sse2(const char *text)
{
    auto start = reinterpret_cast<uintptr_t>(text);
    auto block = reinterpret_cast<const __m128i *>(text - start % 16);
    unsigned stops = stops_in(_mm_load_si128(block)) >> start % 16;
    if (__builtin_expect(stops != 0, 1))
        return static_cast<unsigned>(__builtin_ctz(stops));
    do
        stops = stops_in(_mm_load_si128(++block));
    while (stops == 0);
    return static_cast<size_t>(reinterpret_cast<const char *>(block) + __builtin_ctz(stops) - text);
}
#endif

} // namespace pwent
