// SPDX-License-Identifier: MIT
// The portable scan: a table look-up a byte, reading the text and nothing
// past its NUL, as a sanitizer allows.
#pragma once

#include <stddef.h>

// It needs no processor feature.
#define PWENT_SCAN_BYTES ""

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

} // namespace pwent
