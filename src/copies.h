// SPDX-License-Identifier: MIT
// Every copy of the routine that this build makes, one per scan it can
// use, for the tests to run each copy the processor can, not only the one
// chosen at load.  Hidden in libpwent.so; the tests reach them through
// libpwent.a.
#pragma once

#include <pwd.h>
#include <stddef.h>
#include <stdio.h>

struct pwent_copy {
    const char *name;
    int (*put)(const passwd *, FILE *);
    bool (*runs_here)(); // null: every processor the build is for
};

extern "C" [[gnu::visibility("hidden")]] const pwent_copy pwent_copies[];
extern "C" [[gnu::visibility("hidden")]] const size_t pwent_copy_count;
