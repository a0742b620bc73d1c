// SPDX-License-Identifier: MIT
// instructions put|libc|floor typical|long alone|threaded ROUNDS
// instructions best|libc
//
// Writes a record mix ROUNDS times through putpwent, by the name <pwent.h>
// gives it or by the C library's version of its name (libc), or through
// the bare fprintf it makes: the typical mix, or one record of five 4 KiB
// texts; with the process single-threaded, or with a second thread alive,
// which makes all three take the stream's lock.  Run under callgrind with
// --toggle-collect on the measure_ function to count the instructions each
// takes; it prints the number of records written.
//
// "best" names the first copy in the list, the one the bars are for, and
// the processor features it needs.  It asks nothing of the processor here:
// the code that would ask would change the program's symbols, and with
// them the dynamic linker's work on the first call that is counted.
// "libc" names the C library's version, where libpwent.so answers to it.
#include "copies.h"
#include "pwent.h"
#include "records.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#if defined(PWENT_LIBC_VERSION)
// The name a program built against the C library alone calls.
extern "C" int pwent_libc_name(const passwd *, FILE *);
__asm__(".symver pwent_libc_name, putpwent@" PWENT_LIBC_VERSION);
constexpr const char *libc_version = PWENT_LIBC_VERSION;
#else
constexpr const char *libc_version = nullptr;
#endif

// Whether the C library's name reaches libpwent here: its routine is never
// called in its place.
bool libc_name_reaches_libpwent()
{
#if defined(PWENT_LIBC_VERSION)
    Dl_info info{};
    return dladdr(reinterpret_cast<void *>(&pwent_libc_name), &info) != 0 &&
           info.dli_fname != nullptr && strstr(info.dli_fname, "libpwent.so") != nullptr;
#else
    return false;
#endif
}

extern "C" __attribute__((noinline)) int measure_put(const std::vector<passwd> &mix, FILE *sink,
                                                     int rounds)
{
    int failures = 0;
    for (int i = 0; i < rounds; ++i)
        for (const passwd &pw : mix)
            failures += putpwent(&pw, sink) != 0;
    return failures;
}

extern "C" __attribute__((noinline)) int measure_libc(const std::vector<passwd> &mix, FILE *sink,
                                                      int rounds)
{
    int failures = 0;
#if defined(PWENT_LIBC_VERSION)
    for (int i = 0; i < rounds; ++i)
        for (const passwd &pw : mix)
            failures += pwent_libc_name(&pw, sink) != 0;
#else
    (void)mix, (void)sink, (void)rounds;
    failures = 1;
#endif
    return failures;
}

extern "C" __attribute__((noinline)) int measure_floor(const std::vector<passwd> &mix, FILE *sink,
                                                       int rounds)
{
    int failures = 0;
    for (int i = 0; i < rounds; ++i)
        for (const passwd &pw : mix)
            // cppcheck-suppress useStlAlgorithm ; the loop measured must be as plain as put's
            failures += bare_fprintf(pw, sink) < 0;
    return failures;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "best") == 0) {
        printf("%s %s\n", pwent_list[0].name, pwent_list[0].features);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "libc") == 0) {
        if (libc_name_reaches_libpwent())
            printf("%s\n", libc_version);
        return 0;
    }
    bool usage = argc != 5;
    bool put = !usage && strcmp(argv[1], "put") == 0;
    bool libc = !usage && strcmp(argv[1], "libc") == 0;
    bool typical = !usage && strcmp(argv[2], "typical") == 0;
    bool threaded = !usage && strcmp(argv[3], "threaded") == 0;
    if (usage || (!put && !libc && strcmp(argv[1], "floor") != 0) ||
        (!typical && strcmp(argv[2], "long") != 0) ||
        (!threaded && strcmp(argv[3], "alone") != 0)) {
        (void)fprintf(stderr,
                      "usage: instructions put|libc|floor typical|long alone|threaded ROUNDS\n"
                      "       instructions best|libc\n");
        return 2;
    }
    if (libc && !libc_name_reaches_libpwent()) {
        (void)fprintf(stderr, "instructions: the C library's name does not reach libpwent here\n");
        return 2;
    }
    char *end = nullptr;
    long asked = strtol(argv[4], &end, 10);
    if (*end != '\0' || asked <= 0 || asked > INT_MAX) {
        (void)fprintf(stderr, "instructions: ROUNDS must be a positive number\n");
        return 2;
    }
    int rounds = static_cast<int>(asked);
    FILE *sink = null_sink();
    if (sink == nullptr)
        return 1;
    std::vector<passwd> mix = typical ? record_mix() : long_record();
    if (!put && !libc)
        mix = filled(mix);

    // The second thread waits on a pipe until the count is done.
    int idle[2];
    if (pipe(idle) != 0)
        return 1;
    std::thread waiting;
    if (threaded)
        waiting = std::thread([&] {
            char byte;
            return read(idle[0], &byte, 1);
        });
    // One line first, so that neither count includes the stream's set-up.
    if (fputs("\n", sink) == EOF)
        return 1;
    int failures = put    ? measure_put(mix, sink, rounds)
                   : libc ? measure_libc(mix, sink, rounds)
                          : measure_floor(mix, sink, rounds);
    if (write(idle[1], "", 1) != 1)
        return 1;
    if (threaded)
        waiting.join();
    if (failures != 0 || fclose(sink) != 0)
        return 1;
    printf("%zu\n", mix.size() * static_cast<size_t>(rounds));
    return 0;
}
