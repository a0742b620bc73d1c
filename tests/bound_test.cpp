// SPDX-License-Identifier: MIT
// Which copy of the routine a program's calls reach, through libpwent.so
// (putpwent_test) and through libpwent.a (copies_test): the first in the
// list that this processor runs, where the processor is asked at load, and
// the last where it is not.  The address that putpwent has in the program
// is named from the symbol table of the file that holds it.
#include "pwent.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "copies.h"

namespace {

#if defined(PWENT_ASKED_AT_LOAD)
constexpr bool asked = true;
#else
constexpr bool asked = false;
#endif

struct Symbol {
    std::string name;
    ElfW(Addr) value;
    unsigned type;
};

// The symbols of an ELF file of this machine's class, from .symtab.
std::vector<Symbol> symbols_of(const char *path)
{
    std::vector<Symbol> found;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return found;
    struct stat st {};
    void *map = fstat(fd, &st) == 0
                    ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                    : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED)
        return found;
    auto base = static_cast<const char *>(map);
    auto header = reinterpret_cast<const ElfW(Ehdr) *>(base);
    auto sections = reinterpret_cast<const ElfW(Shdr) *>(base + header->e_shoff);
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_SYMTAB)
            continue;
        auto syms = reinterpret_cast<const ElfW(Sym) *>(base + sections[i].sh_offset);
        const char *names = base + sections[sections[i].sh_link].sh_offset;
        for (size_t k = 0; k < sections[i].sh_size / sizeof(ElfW(Sym)); ++k)
            found.push_back({names + syms[k].st_name, syms[k].st_value,
                             static_cast<unsigned>(ELF64_ST_TYPE(syms[k].st_info))});
    }
    munmap(map, static_cast<size_t>(st.st_size));
    return found;
}

// The first copy this processor runs where it is asked; the last, which
// every processor the build is for runs, where it is not.
size_t expected_copy()
{
    if (asked)
        for (size_t i = 0; i < pwent_list_size; ++i)
            if (pwent::processor_runs(pwent_list[i].needs))
                return i;
    return pwent_list_size - 1;
}

TEST(Bound, IsTheFirstCopyTheProcessorRuns)
{
    size_t expected = expected_copy();
    printf("the copies, best first, %s:\n",
           asked ? "the processor asked at load" : "bound with no choice at load");
    for (size_t i = 0; i < pwent_list_size; ++i)
        printf("  %-6s needs {%s}%s\n", pwent_list[i].name, pwent_list[i].features,
               i == expected                                 ? ": bound"
               : !pwent::processor_runs(pwent_list[i].needs) ? ": this processor cannot run it"
                                                             : "");

    auto bound = reinterpret_cast<void *>(&putpwent);
    Dl_info info{};
    link_map *object = nullptr;
    ASSERT_NE(dladdr1(bound, &info, reinterpret_cast<void **>(&object), RTLD_DL_LINKMAP), 0);
    const char *file = object->l_name[0] != '\0' ? object->l_name : "/proc/self/exe";
    std::vector<Symbol> symbols = symbols_of(file);
    if (symbols.empty())
        GTEST_SKIP() << file << " has no symbol table to name the copies by";

    std::string reached;
    unsigned entry_type = STT_NOTYPE;
    for (const Symbol &s : symbols) {
        if (s.type == STT_FUNC && s.name.rfind("pwent_put_", 0) == 0 &&
            object->l_addr + s.value == reinterpret_cast<ElfW(Addr)>(bound))
            reached = s.name;
        if (s.name == "pwent_putpwent")
            entry_type = s.type;
    }
    EXPECT_EQ(reached, std::string("pwent_put_") + pwent_list[expected].name) << "in " << file;
    // A resolver only where there is something to ask.
    EXPECT_EQ(entry_type, asked ? unsigned{STT_GNU_IFUNC} : unsigned{STT_FUNC});
#if defined(PWENT_EVERY_COPY)
    static_assert(sizeof pwent_copies / sizeof pwent_copies[0] == pwent_list_size);
    for (size_t i = 0; i < pwent_list_size; ++i)
        EXPECT_STREQ(pwent_copies[i].name, pwent_list[i].name);
    EXPECT_EQ(reinterpret_cast<void *>(pwent_copies[expected].put), bound);
#endif
}

#if (defined(__x86_64__) || defined(__i386__)) && !defined(PWENT_EVERY_COPY)
// The features the copies are chosen by, as the kernel reports them.
TEST(Features, AreThoseTheKernelReports)
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, flags;
    while (std::getline(cpuinfo, line))
        if (line.rfind("flags", 0) == 0) {
            flags = line.substr(line.find(':') + 1) + ' ';
            break;
        }
    if (flags.empty())
        GTEST_SKIP() << "/proc/cpuinfo names no flags";
    for (size_t i = 0; i < pwent::feature_count; ++i) {
        std::string name = pwent::features[i].name;
        bool reported =
            flags.find(std::string(" ") + pwent::features[i].kernel + ' ') != std::string::npos;
        EXPECT_EQ(pwent::processor_runs(1u << i), reported) << name;
        if ((pwent::assumed_features >> i & 1) != 0) {
            EXPECT_TRUE(reported) << "the compiler assumes " << name;
        }
    }
}
#endif

} // namespace
