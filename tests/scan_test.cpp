// SPDX-License-Identifier: MIT
// Every scan the routine may use, on this machine, with the bytes around
// the text set to catch a scan that looks outside it or past its NUL.
#include "copies.h"
#include "scan_bytes.h"
#include "scan_words.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "streams.h"

namespace {

using Span = size_t (*)(const char *);

struct Scan {
    const char *name;
    unsigned needs;
    Span span;
};

// The scans of the build's copies, then the portable two, which other
// builds' lists use.
#define PWENT_SCAN(name, features) {#name, pwent::feature_bits(features), pwent::span_##name},
std::vector<Scan> scans()
{
    std::vector<Scan> all = {PWENT_COPIES(PWENT_SCAN, PWENT_SCAN)};
    for (Scan portable : {Scan{"bytes", 0, pwent::span_bytes}, Scan{"words", 0, pwent::span_words}})
        if (std::none_of(all.begin(), all.end(),
                         [&](const Scan &s) { return strcmp(s.name, portable.name) == 0; }))
            all.push_back(portable);
    return all;
}

// Word and vector scans read whole aligned blocks around the text: sound,
// but not what a sanitizer allows, so there only the byte scan runs.
template <typename Check>
void for_each_scan(Check check)
{
    for (const Scan &scan : scans()) {
        SCOPED_TRACE(scan.name);
        if (!pwent::processor_runs(scan.needs)) {
            printf("skipping the %s scan: this processor cannot run it\n", scan.name);
            continue;
        }
#if defined(PWENT_SANITIZED)
        if (scan.span != pwent::span_bytes) {
            printf("skipping the %s scan: it reads aligned blocks, which the sanitizer reports\n",
                   scan.name);
            continue;
        }
#endif
        check(scan.span);
    }
}

const unsigned char stops[] = {'\0', ':', '\n'};
// Bytes one bit or one borrow away from a stop byte, and bytes past 0x7f.
const unsigned char near_misses[] = {0x01, 0x09, 0x0b, 0x39, 0x3b, 0x3a ^ 0x80, 0x0a ^ 0x80, 0x80,
                                     0xff, 0x7f, 0xfe, 0x1a, 0x2a, 0x3e,        0xba,        0x8a};

TEST(Scan, EveryStopAtEveryOffsetFromEveryAlignment)
{
    for_each_scan([](Span span) {
        // Past four 32-byte blocks, so that a scan's longest step is run.
        alignas(64) char buffer[64 * 6];
        for (unsigned char stop : stops) {
            for (size_t align = 0; align < 32; ++align) {
                for (size_t at = 0; at < 200; ++at) {
                    // Junk before the text holds every stop byte; the text
                    // itself cycles through the near misses.
                    memset(buffer, ':', sizeof buffer);
                    char *text = buffer + 64 + align;
                    text[-1] = '\n';
                    text[-2] = '\0';
                    for (size_t i = 0; i < at; ++i)
                        text[i] = static_cast<char>(near_misses[i % sizeof near_misses]);
                    text[at] = static_cast<char>(stop);
                    text[at + 1] = '\0';
                    text[at + 2] = '\n';
                    ASSERT_EQ(span(text), at)
                        << "stop " << int{stop} << " at " << at << ", alignment " << align;
                }
            }
        }
    });
}

TEST(Scan, EmptyAndNearMissTexts)
{
    for_each_scan([](Span span) {
        EXPECT_EQ(span(""), 0u);
        std::string all_but_stops;
        for (int c = 1; c < 256; ++c)
            if (c != ':' && c != '\n')
                all_but_stops += static_cast<char>(c);
        for (const char *end : {"", ":tail", "\ntail"}) {
            std::string text = all_but_stops + end;
            EXPECT_EQ(span(text.c_str()), all_but_stops.size());
            EXPECT_EQ(span(text.c_str()), strcspn(text.c_str(), ":\n"));
        }
    });
}

// Run under memcheck too: each scan's reads past a heap block must be the
// partial loads of aligned blocks that it accepts.
TEST(Scan, TextsInExactSizeHeapBlocks)
{
    for_each_scan([](Span span) {
        for (size_t length = 0; length <= 200; ++length) {
            std::unique_ptr<char, decltype(&free)> block(static_cast<char *>(malloc(length + 1)),
                                                         free);
            ASSERT_NE(block, nullptr);
            char *text = block.get();
            memset(text, 't', length);
            text[length] = '\0';
            EXPECT_EQ(span(text), length);
            if (length > 0) {
                text[length - 1] = '\n';
                EXPECT_EQ(span(text), length - 1);
            }
        }
    });
}

// Three pages, the outer two inaccessible: a scan that reads across a page
// it has no business in faults.
class GuardedPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *map = mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED); // cppcheck-suppress memleak ; a failed mmap maps nothing
        base_ = static_cast<char *>(map);
        ASSERT_EQ(mprotect(page(), page_, PROT_READ | PROT_WRITE), 0);
        memset(page(), 'p', page_);
    }
    void TearDown() override { munmap(base_, 3 * page_); }

    char *page() { return base_ + page_; }
    char *page_end() { return page() + page_; }

    size_t page_ = 0;
    char *base_ = nullptr;
};

TEST_F(GuardedPage, TextsEndingAtTheLastByteOrStartingAtTheFirst)
{
    for_each_scan([&](Span span) {
        for (size_t size = 0; size < 200; ++size) {
            SCOPED_TRACE(size);
            for (char stop : {'\0', ':', '\n'}) {
                page_end()[-1] = stop;
                EXPECT_EQ(span(page_end() - 1 - size), size);
                page_end()[-1] = 'p';
                page()[size] = stop;
                EXPECT_EQ(span(page()), size);
                page()[size] = 'p';
            }
        }
    });
}

} // namespace
