// SPDX-License-Identifier: MIT
// Thirty-two bytes a step with AVX2, on x86_64 processors that have it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <immintrin.h>

// The features the scan is compiled for, which copies.h lists it with.
// BMI1 and BMI2 ride with AVX2, as every processor with AVX2 has them:
// tzcnt counts to the first stop and shrx shifts off the bytes before the
// text, each one instruction where plain x86-64 takes more.
#define PWENT_SCAN_AVX2 "avx2,bmi,bmi2"
// Whether the compiler assumes them all, for copies.h's #if, which cannot
// read the string: putpwent.cpp fails to compile where the two disagree.
#if defined(__AVX2__) && defined(__BMI__) && defined(__BMI2__)
#define PWENT_SCAN_AVX2_ASSUMED 1
#endif

namespace pwent {

// Thirty-two NULs, colons and line feeds.
alignas(32) constexpr char stop_bytes[3][32] = {
    {},
    {':', ':', ':', ':', ':', ':', ':', ':', ':', ':', ':', ':', ':', ':', ':', ':',
     ':', ':', ':', ':', ':', ':', ':', ':', ':', ':', ':', ':', ':', ':', ':', ':'},
    {'\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
     '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
     '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'}};

// One bit for each byte of x that is a NUL, a colon or a line feed.
[[gnu::target(PWENT_SCAN_AVX2)]] inline unsigned stops_in(__m256i x, __m256i nuls, __m256i colons,
                                                          __m256i line_feeds)
{
    __m256i hits = _mm256_or_si256(_mm256_cmpeq_epi8(x, nuls), _mm256_cmpeq_epi8(x, colons));
    return static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_or_si256(hits, _mm256_cmpeq_epi8(x, line_feeds))));
}

// As the SSE2 scan, twice as wide: every block read is aligned and holds a
// byte of the text, and the bytes before the text are shifted off.  A long
// text is taken four blocks a turn, each block read only once the one
// before it holds no stop, so that none lies wholly past the NUL.
[[gnu::target(PWENT_SCAN_AVX2)]] inline size_t span_avx2(const char *text)
{
    // For the first block the compares take the stop bytes from memory,
    // through a pointer the compiler cannot see into: as constants it would
    // build them in registers again for each of a record's texts.
    auto stop = reinterpret_cast<const __m256i *>(stop_bytes);
    asm("" : "+r"(stop));
    auto start = reinterpret_cast<uintptr_t>(text);
    auto block = reinterpret_cast<const __m256i *>(text - start % 32);
    unsigned stops = stops_in(_mm256_load_si256(block), _mm256_load_si256(stop),
                              _mm256_load_si256(stop + 1), _mm256_load_si256(stop + 2)) >>
                     start % 32;
    if (__builtin_expect(stops != 0, 1))
        return static_cast<unsigned>(__builtin_ctz(stops));
    const __m256i nuls = _mm256_setzero_si256(), colons = _mm256_set1_epi8(':'),
                  line_feeds = _mm256_set1_epi8('\n');
    for (;;) {
        if ((stops = stops_in(_mm256_load_si256(++block), nuls, colons, line_feeds)) != 0)
            break;
        if ((stops = stops_in(_mm256_load_si256(++block), nuls, colons, line_feeds)) != 0)
            break;
        if ((stops = stops_in(_mm256_load_si256(++block), nuls, colons, line_feeds)) != 0)
            break;
        if ((stops = stops_in(_mm256_load_si256(++block), nuls, colons, line_feeds)) != 0)
            break;
    }
    return static_cast<size_t>(reinterpret_cast<const char *>(block) + __builtin_ctz(stops) - text);
}

} // namespace pwent
