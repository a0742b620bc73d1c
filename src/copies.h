// SPDX-License-Identifier: MIT
// The copies of the routine that a build makes, best first.  Each is one
// scan, pwent::span_NAME from scan_NAME.h, compiled for the processor
// features that scan_NAME.h names once, as PWENT_SCAN_NAME.  CHOICE copies
// are taken where the processor has all their features, and are asked
// about at load; the LAST needs nothing that the compiler does not already
// assume, and is bound where none of the others runs or nothing may be
// asked (musl has no ifuncs).  Where the compiler assumes a better copy's
// features, that copy is the last: it is bound with no choice at all.
// putpwent.cpp checks all of this.
//
// The table built from the list reaches the tests, the fuzzer and the
// benchmark through libpwent.a; libpwent.so keeps it hidden.
#pragma once

#include <pwd.h>
#include <stddef.h>
#include <stdio.h>

#include "cpu.h"
#include "scan.h"

#if defined(PWENT_SANITIZED)
// A sanitizer allows only the scan that reads nothing past the NUL.
#include "scan_bytes.h"
#define PWENT_COPIES(CHOICE, LAST) LAST(bytes, PWENT_SCAN_BYTES)
#elif defined(__x86_64__)
#include "scan_avx2.h"
#include "scan_sse2.h"
#if defined(PWENT_SCAN_AVX2_ASSUMED)
#define PWENT_COPIES(CHOICE, LAST) LAST(avx2, PWENT_SCAN_AVX2)
#else
#define PWENT_COPIES(CHOICE, LAST) CHOICE(avx2, PWENT_SCAN_AVX2) LAST(sse2, PWENT_SCAN_SSE2)
#endif
#elif defined(__i386__)
// 32-bit x86 may lack SSE2.
#include "scan_bytes.h"
#include "scan_sse2.h"
#if defined(PWENT_SCAN_SSE2_ASSUMED)
#define PWENT_COPIES(CHOICE, LAST) LAST(sse2, PWENT_SCAN_SSE2)
#else
#define PWENT_COPIES(CHOICE, LAST) CHOICE(sse2, PWENT_SCAN_SSE2) LAST(bytes, PWENT_SCAN_BYTES)
#endif
#else
#include "scan_words.h"
#define PWENT_COPIES(CHOICE, LAST) LAST(words, PWENT_SCAN_WORDS)
#endif

// Whether the processor is asked at load: where there is a choice, and
// the C library's dynamic linker can make it.
#define PWENT_ONE(name, features) +1 // NOLINT(bugprone-macro-parentheses): a term of a sum
#define PWENT_NONE(name, features)
#if (0 PWENT_COPIES(PWENT_ONE, PWENT_NONE)) > 0 && defined(__GLIBC__)
#define PWENT_ASKED_AT_LOAD 1
#endif

// The list as data, for a program that reaches only libpwent.so.
struct pwent_listed {
    const char *name;
    const char *features;
    unsigned needs; // the features' bits
};
#define PWENT_LISTED(name, features) {#name, features, pwent::feature_bits(features)},
inline constexpr pwent_listed pwent_list[] = {PWENT_COPIES(PWENT_LISTED, PWENT_LISTED)};
constexpr size_t pwent_list_size = sizeof pwent_list / sizeof pwent_list[0];

struct pwent_copy : pwent_listed {
    int (*put)(const passwd *, FILE *);
};

// Its definition fails to compile unless it has an entry for each in the list.
extern "C" [[gnu::visibility("hidden")]] const pwent_copy pwent_copies[pwent_list_size];
