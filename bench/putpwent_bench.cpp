// SPDX-License-Identifier: MIT
// putpwent against its floor, the one fprintf it makes, and the limit,
// fwrite of the same lines already formatted, on the same sink; in
// copies_bench, linked with libpwent.a, each copy of the routine too.
#include "copies.h"
#include "pwent.h"
#include "records.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

namespace {

template <typename Write>
void write_mix(benchmark::State &state, const std::vector<passwd> &mix, Write write)
{
    FILE *sink = null_sink();
    size_t bytes = bytes_of(mix);
    for (auto _ : state)
        for (const passwd &pw : mix)
            benchmark::DoNotOptimize(write(pw, sink));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mix.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    if (fclose(sink) != 0)
        state.SkipWithError("the sink failed");
}

int put(const passwd &pw, FILE *sink)
{
    return putpwent(&pw, sink);
}

// The fastest repetition: the least disturbed by the rest of the machine.
double fastest(const std::vector<double> &times)
{
    return *std::min_element(times.begin(), times.end());
}

void BM_putpwent_typical(benchmark::State &state)
{
    write_mix(state, record_mix(), put);
}
BENCHMARK(BM_putpwent_typical)->ComputeStatistics("min", fastest);

void BM_floor_typical(benchmark::State &state)
{
    write_mix(state, filled(record_mix()), bare_fprintf);
}
BENCHMARK(BM_floor_typical)->ComputeStatistics("min", fastest);

// One record of five 4 KiB texts, where the check of each byte tells.
void BM_putpwent_long(benchmark::State &state)
{
    write_mix(state, long_record(), put);
}
BENCHMARK(BM_putpwent_long)->ComputeStatistics("min", fastest);

void BM_floor_long(benchmark::State &state)
{
    write_mix(state, filled(long_record()), bare_fprintf);
}
BENCHMARK(BM_floor_long)->ComputeStatistics("min", fastest);

void BM_limit_fwrite(benchmark::State &state)
{
    std::vector<std::string> lines;
    for (const passwd &pw : filled(record_mix()))
        lines.push_back(line_of(pw)); // cppcheck-suppress useStlAlgorithm ; plainer than transform
    FILE *sink = null_sink();
    size_t bytes = bytes_of(record_mix());
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): Google Benchmark's own loop form
    for (auto _ : state)
        for (const auto &line : lines)
            benchmark::DoNotOptimize(fwrite(line.data(), 1, line.size(), sink));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    if (fclose(sink) != 0)
        state.SkipWithError("the sink failed");
}
BENCHMARK(BM_limit_fwrite);

// One record whose five texts are each state.range(0) bytes long.
template <int (*Write)(const passwd &, FILE *)>
void field_length(benchmark::State &state)
{
    std::string text(static_cast<size_t>(state.range(0)), 'f');
    passwd pw{};
    pw.pw_name = pw.pw_passwd = pw.pw_gecos = pw.pw_dir = pw.pw_shell = &text[0];
    pw.pw_uid = pw.pw_gid = 4294967295u;
    FILE *sink = null_sink();
    for (auto _ : state)
        benchmark::DoNotOptimize(Write(pw, sink));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line_of(pw).size()));
    state.SetComplexityN(state.range(0));
    if (fclose(sink) != 0)
        state.SkipWithError("the sink failed");
}
BENCHMARK(field_length<put>)
    ->Name("BM_putpwent_field_length")
    ->RangeMultiplier(2)
    ->Range(8, 4096)
    ->Complexity(benchmark::oN);
BENCHMARK(field_length<bare_fprintf>)
    ->Name("BM_floor_field_length")
    ->RangeMultiplier(2)
    ->Range(8, 4096)
    ->Complexity(benchmark::oN);

// All threads on one stream, as when several writers share a file.
FILE *shared_sink;

void BM_putpwent_threads(benchmark::State &state)
{
    if (state.thread_index() == 0)
        shared_sink = null_sink();
    const std::vector<passwd> mix = record_mix();
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): Google Benchmark's own loop form
    for (auto _ : state)
        for (const passwd &pw : mix)
            benchmark::DoNotOptimize(putpwent(&pw, shared_sink));
    // Every thread has left the timed loop by now.
    if (state.thread_index() == 0 && fclose(shared_sink) != 0)
        state.SkipWithError("the sink failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mix.size()));
}
BENCHMARK(BM_putpwent_threads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

#if defined(PWENT_EVERY_COPY)
// One copy, by the name the list gives it, on the typical mix or on the
// long record.
void BM_copy(benchmark::State &state, const char *name, bool long_texts)
{
    const pwent_copy *copy = pwent_copies;
    while (strcmp(copy->name, name) != 0)
        ++copy;
    if (!pwent::processor_runs(copy->needs)) {
        state.SkipWithError("this processor cannot run this copy");
        return;
    }
    write_mix(state, long_texts ? long_record() : record_mix(),
              [copy](const passwd &pw, FILE *sink) { return copy->put(&pw, sink); });
}
#define PWENT_BENCH_COPY(name, features)                                                         \
    BENCHMARK_CAPTURE(BM_copy, name##_typical, #name, false)->ComputeStatistics("min", fastest); \
    BENCHMARK_CAPTURE(BM_copy, name##_long, #name, true)->ComputeStatistics("min", fastest);
PWENT_COPIES(PWENT_BENCH_COPY, PWENT_BENCH_COPY)
#endif

} // namespace

BENCHMARK_MAIN();
