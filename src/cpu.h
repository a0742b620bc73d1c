// SPDX-License-Identifier: MIT
// The processor features that a copy of the routine may be compiled for:
// which of them the compiler already assumes, and which this processor
// has.  A copy names its features as its target attribute does, and needs
// every one of them.
#pragma once

#include <stddef.h>

namespace pwent {

#if defined(__x86_64__) || defined(__i386__)
// Each name as the target attribute and __builtin_cpu_supports spell it;
// the feature's bit is its place here.
constexpr const char *feature_names[] = {"sse2", "avx2", "bmi", "bmi2"};

constexpr unsigned assumed_features = 0
#if defined(__SSE2__)
                                      | 1u << 0
#endif
#if defined(__AVX2__)
                                      | 1u << 1
#endif
#if defined(__BMI__)
                                      | 1u << 2
#endif
#if defined(__BMI2__)
                                      | 1u << 3
#endif
    ;

// Whether this processor has every feature of `needs`.  Safe in an ifunc
// resolver, which runs before the C library is ready: libgcc reads cpuid
// itself.
inline bool processor_runs(unsigned needs)
{
    __builtin_cpu_init();
    return !((needs & 1u << 0) != 0 && !__builtin_cpu_supports("sse2")) &&
           !((needs & 1u << 1) != 0 && !__builtin_cpu_supports("avx2")) &&
           !((needs & 1u << 2) != 0 && !__builtin_cpu_supports("bmi")) &&
           !((needs & 1u << 3) != 0 && !__builtin_cpu_supports("bmi2"));
}
#else
constexpr const char *feature_names[] = {""};
constexpr unsigned assumed_features = 0;
inline bool processor_runs(unsigned needs)
{
    return needs == 0;
}
#endif

constexpr unsigned unknown_feature = ~0u;

// The bits of a comma-separated list of feature names, or unknown_feature.
constexpr unsigned feature_bits(const char *list)
{
    unsigned bits = 0;
    while (*list != '\0') {
        size_t length = 0;
        while (list[length] != '\0' && list[length] != ',')
            ++length;
        unsigned bit = 0;
        for (size_t i = 0; i < sizeof feature_names / sizeof feature_names[0]; ++i) {
            const char *name = feature_names[i];
            size_t at = 0;
            while (at < length && name[at] == list[at])
                ++at;
            if (at == length && name[at] == '\0' && length > 0)
                bit = 1u << i;
        }
        if (bit == 0)
            return unknown_feature;
        bits |= bit;
        list += length + (list[length] == ',');
    }
    return bits;
}

} // namespace pwent
