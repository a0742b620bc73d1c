// SPDX-License-Identifier: MIT
// The processor features that a copy of the routine may be compiled for:
// which of them the compiler already assumes, and which this processor
// has.  A copy names its features as its target attribute does, and needs
// every one of them.
#pragma once

#include <stddef.h>

// One row per feature, its bit its place here: its name as the target
// attribute and __builtin_cpu_supports spell it, the macro the compiler
// defines where it assumes it, and the kernel's name for it among the
// flags of /proc/cpuinfo.
#if defined(__x86_64__) || defined(__i386__)
#define PWENT_FEATURES(ROW)     \
    ROW(sse2, __SSE2__, "sse2") \
    ROW(avx2, __AVX2__, "avx2") \
    ROW(bmi, __BMI__, "bmi1")   \
    ROW(bmi2, __BMI2__, "bmi2")
#else
#define PWENT_FEATURES(ROW)
#endif

// A macro the compiler defines is 1; one it does not stays its own name.
#define PWENT_FEATURE_MACRO_(...) #__VA_ARGS__
#define PWENT_FEATURE_MACRO(macro) PWENT_FEATURE_MACRO_(macro)

namespace pwent {

struct feature {
    const char *name;   // as the target attribute spells it
    const char *macro;  // "1" where the compiler assumes it
    const char *kernel; // as /proc/cpuinfo spells it
};

#define PWENT_FEATURE_ROW(name, macro, kernel) {#name, PWENT_FEATURE_MACRO(macro), kernel},
// The last row is none, so that a build with no features has an array.
inline constexpr feature features[] = {PWENT_FEATURES(PWENT_FEATURE_ROW){"", "", ""}};
#undef PWENT_FEATURE_ROW
constexpr size_t feature_count = sizeof features / sizeof features[0] - 1;

constexpr bool same(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b)
        ++a, ++b;
    return *a == *b;
}

constexpr unsigned assumed_bits()
{
    unsigned bits = 0;
    // The last row, none, matches nothing here or below.
    for (size_t i = 0; i < sizeof features / sizeof features[0]; ++i)
        if (same(features[i].macro, "1"))
            bits |= 1u << i;
    return bits;
}
constexpr unsigned assumed_features = assumed_bits();

// Whether this processor has every feature of `needs`.  Safe in an ifunc
// resolver, which runs before the C library is ready and before this
// library's relocations: libgcc reads cpuid itself, and the names are the
// builtin's literals, not the table's pointers.
inline bool processor_runs(unsigned needs)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
#endif
    unsigned bit = 1;
#define PWENT_FEATURE_RUNS(name, macro, kernel)               \
    if ((needs & bit) != 0 && !__builtin_cpu_supports(#name)) \
        return false;                                         \
    bit <<= 1;
    PWENT_FEATURES(PWENT_FEATURE_RUNS)
#undef PWENT_FEATURE_RUNS
    // A bit past the table's is a feature no processor is known to have.
    return needs < bit;
}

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
        for (size_t i = 0; i < sizeof features / sizeof features[0]; ++i) {
            const char *name = features[i].name;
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
