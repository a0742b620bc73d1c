// instructions put|floor ROUNDS
//
// Writes the record mix ROUNDS times through putpwent or through the bare
// fprintf it makes.  Run under callgrind with --toggle-collect on the
// measure_ function to count the instructions each takes; it prints the
// number of records written.
#include "pwent.h"
#include "records.h"

#include <stdlib.h>
#include <string.h>

extern "C" __attribute__((noinline)) int measure_put(const std::vector<passwd> &mix, FILE *sink,
                                                     int rounds)
{
    int failures = 0;
    for (int i = 0; i < rounds; ++i)
        for (const passwd &pw : mix)
            failures += putpwent(&pw, sink) != 0;
    return failures;
}

extern "C" __attribute__((noinline)) int measure_floor(const std::vector<passwd> &mix, FILE *sink,
                                                       int rounds)
{
    int failures = 0;
    for (int i = 0; i < rounds; ++i)
        for (const passwd &pw : mix)
            failures += bare_fprintf(pw, sink) < 0;
    return failures;
}

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "put") != 0 && strcmp(argv[1], "floor") != 0)) {
        fprintf(stderr, "usage: instructions put|floor ROUNDS\n");
        return 2;
    }
    int rounds = atoi(argv[2]);
    FILE *sink = null_sink();
    if (sink == nullptr)
        return 1;
    bool put = strcmp(argv[1], "put") == 0;
    std::vector<passwd> mix = put ? record_mix() : filled(record_mix());
    // One line first, so that neither count includes the stream's set-up.
    fputs("\n", sink);
    int failures = put ? measure_put(mix, sink, rounds) : measure_floor(mix, sink, rounds);
    if (failures != 0 || fclose(sink) != 0)
        return 1;
    printf("%zu\n", mix.size() * static_cast<size_t>(rounds));
    return 0;
}
