// SPDX-License-Identifier: MIT
// Sixteen bytes a step with SSE2, on x86.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <emmintrin.h>

// The feature the scan is compiled for, which copies.h lists it with.
#define PWENT_SCAN_SSE2 "sse2"
// As PWENT_SCAN_AVX2_ASSUMED, for copies.h's #if.
#if defined(__SSE2__)
#define PWENT_SCAN_SSE2_ASSUMED 1
#endif

namespace pwent {

// One bit for each byte of x that is a NUL, a colon or a line feed.
[[gnu::target(PWENT_SCAN_SSE2)]] inline unsigned stops_in(__m128i x)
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
[[gnu::target(PWENT_SCAN_SSE2)]] inline size_t span_sse2(const char *text)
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

} // namespace pwent
