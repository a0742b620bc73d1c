// SPDX-License-Identifier: MIT
// The update calls' cases are built once and linked twice, with
// libpwent.so (update_test) and with libpwent.a (update_static_test): this
// alone is built for each, and proves which library the program calls.

#include "pwent.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "files.h"

namespace {

#if defined(PWENT_UPDATE_STATIC)
// Asks the dynamic loader, through dladdr, which loaded object holds the code of a call. With
// PWENT_UPDATE_STATIC defined, that object must be the running program itself. Without it, the
// object must be libpwent.so, and the symbol found must be the call that was asked for.
TEST(UpdateBinding, TheProgramHoldsTheCallsFromLibpwentA)
{
    char self[PATH_MAX] = {};
    // readlink does not end its result with a null byte; the zeroed buffer and the size less one
    // make sure there is one.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    for (void *call : {reinterpret_cast<void *>(&pwent_update_begin),
                       reinterpret_cast<void *>(&pwent_update_commit),
                       reinterpret_cast<void *>(&pwent_update_entry),
                       reinterpret_cast<void *>(&pwent_open_input)}) {
        Dl_info info{};
        ASSERT_NE(dladdr(call, &info), 0);
        ASSERT_NE(info.dli_fname, nullptr);
        struct stat program = stat_of(self), holder{};
        ASSERT_EQ(stat(info.dli_fname, &holder), 0) << info.dli_fname;
        // Inodes are compared because dli_fname may spell the program as it was started, while the
        // link in /proc gives a resolved path.
        EXPECT_EQ(holder.st_ino, program.st_ino) << info.dli_fname << " is not " << self;
    }
}
#else
TEST(UpdateBinding, ReachesThisLibrary)
{
    const std::pair<const char *, void *> calls[] = {
        {"pwent_update_begin", reinterpret_cast<void *>(&pwent_update_begin)},
        {"pwent_update_old", reinterpret_cast<void *>(&pwent_update_old)},
        {"pwent_update_new", reinterpret_cast<void *>(&pwent_update_new)},
        {"pwent_update_commit", reinterpret_cast<void *>(&pwent_update_commit)},
        {"pwent_update_abort", reinterpret_cast<void *>(&pwent_update_abort)},
        {"pwent_update_entry", reinterpret_cast<void *>(&pwent_update_entry)},
        {"pwent_open_input", reinterpret_cast<void *>(&pwent_open_input)},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        Dl_info info{};
        ASSERT_NE(dladdr(call, &info), 0);
        ASSERT_NE(info.dli_fname, nullptr);
        // A search within the path, so that a directory before the name or a version after it does
        // not matter.
        EXPECT_NE(std::string(info.dli_fname).find("libpwent.so"), std::string::npos)
            << info.dli_fname;
        ASSERT_NE(info.dli_sname, nullptr);
        // dladdr gives the nearest symbol at or below the address, so the name must be checked
        // too.
        EXPECT_STREQ(info.dli_sname, name);
        // The default search takes the first object that defines the name, so equal addresses show
        // that nothing loaded earlier supplies it.
        EXPECT_EQ(dlsym(RTLD_DEFAULT, name), call);
    }
}
#endif

} // namespace
