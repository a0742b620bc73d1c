// The check on every text of an entry: its length up to the NUL, or
// no_fit when a colon or a line feed comes first.  The password file has
// no escapes: a colon would shift the fields and a line feed would let one
// text forge an account line of its own.
//
// Three scans, one of which the routine uses: bytes reads exactly the text
// and nothing past its NUL; words and sse2 read whole aligned blocks, which
// is safe but not what a sanitizer can check.
#pragma once

// Sanitizers check every byte a program reads, so under them the check
// reads the text alone.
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

constexpr size_t no_fit = SIZE_MAX;

constexpr bool is_stop(unsigned char c)
{
    return c == '\0' || c == ':' || c == '\n';
}

// A table look-up a byte, four a turn; a byte is read only once the one
// before it is known not to be the NUL.
inline size_t length_bytes(const char *text)
{
    static constexpr struct Stops {
        bool at[256] = {};
        constexpr Stops()
        {
            for (int c = 0; c < 256; ++c)
                at[c] = is_stop(static_cast<unsigned char>(c));
        }
    } stops;
    auto begin = reinterpret_cast<const unsigned char *>(text);
    for (auto p = begin;; p += 4) {
        int i = stops.at[p[0]] ? 0 : stops.at[p[1]] ? 1 : stops.at[p[2]] ? 2 : stops.at[p[3]] ? 3 : -1;
        if (i >= 0)
            return p[i] == '\0' ? static_cast<size_t>(p + i - begin) : no_fit;
    }
}

// Eight bytes a step.  Each byte of the result is 0x80 where that byte of
// x is zero and 0 elsewhere, exactly: the sum of the low seven bits never
// carries into the next byte.  The cheaper (x - 0x01..) & ~x form is exact
// only for the first zero on little-endian; its borrows mark earlier bytes
// on big-endian ones.
inline uint64_t zero_bytes(uint64_t x)
{
    constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7fu;
    return ~(((x & low7) + low7) | x | low7);
}

inline size_t length_words(const char *text)
{
    typedef uint64_t __attribute__((may_alias)) word;
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr bool big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    auto start = reinterpret_cast<uintptr_t>(text);
    uintptr_t offset = start % 8;
    // An aligned word never crosses a page, so reading the bytes around the
    // text within its first and last word cannot fault.
    auto block = reinterpret_cast<const word *>(start - offset);
    uint64_t x = *block;
    uint64_t stops = zero_bytes(x) | zero_bytes(x ^ ones * ':') | zero_bytes(x ^ ones * '\n');
    stops &= big_endian ? ~uint64_t{0} >> (8 * offset) : ~uint64_t{0} << (8 * offset);
    while (stops == 0) {
        x = *++block;
        stops = zero_bytes(x) | zero_bytes(x ^ ones * ':') | zero_bytes(x ^ ones * '\n');
    }
    int first = (big_endian ? __builtin_clzll(stops) : __builtin_ctzll(stops)) / 8;
    auto at = reinterpret_cast<const char *>(block) + first;
    return *at == '\0' ? static_cast<size_t>(at - text) : no_fit;
}

#if defined(__SSE2__) || defined(__i386__)
// The bytes of x that are a NUL, a colon or a line feed, one bit each.
[[gnu::target("sse2")]] inline unsigned stops_sse2(__m128i x)
{
    __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_setzero_si128()), _mm_cmpeq_epi8(x, _mm_set1_epi8(':')));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8('\n')));
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

// Sixteen bytes a step.  __m128i is declared may_alias, so the loads
// alias the caller's chars lawfully.
[[gnu::target("sse2")]] inline size_t length_sse2(const char *text)
{
    auto start = reinterpret_cast<uintptr_t>(text);
    uintptr_t offset = start % 16;
    // An aligned 16-byte load never crosses a page, so reading the bytes
    // around the text within its first and last block cannot fault.
    auto block = reinterpret_cast<const __m128i *>(start - offset);
    unsigned stops = stops_sse2(_mm_load_si128(block)) >> offset << offset;
    while (stops == 0)
        stops = stops_sse2(_mm_load_si128(++block));
    auto at = reinterpret_cast<const char *>(block) + __builtin_ctz(stops);
    return *at == '\0' ? static_cast<size_t>(at - text) : no_fit;
}
#endif

} // namespace pwent
