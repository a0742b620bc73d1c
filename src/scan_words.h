// SPDX-License-Identifier: MIT
// A word at a time, for machines without a vector scan of their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

// It needs no processor feature.
#define PWENT_SCAN_WORDS ""

namespace pwent {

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

} // namespace pwent
