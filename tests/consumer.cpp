// SPDX-License-Identifier: MIT
// A C++ program that uses the library as its CMake users do.
#include <pwent.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

int main()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&putpwent), &info) == 0 ||
        std::strstr(info.dli_fname, "libpwent.so") == nullptr)
        return 2;
    passwd pw{};
    pw.pw_name = const_cast<char *>("cmake");
    pw.pw_passwd = const_cast<char *>("*");
    pw.pw_uid = 1000;
    pw.pw_gid = 100;
    pw.pw_dir = const_cast<char *>("/home/cmake");
    pw.pw_shell = const_cast<char *>("/bin/sh");
    return putpwent(&pw, stdout) == 0 && fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
