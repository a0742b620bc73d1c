// SPDX-License-Identifier: MIT
// An update of an account file, and the set of updates in one directory
// that share its .pwd.lock.
#pragma once

#include "locks.h"
#include "pwent.h"
#include "resolve.h"

#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

struct pwent_update;

namespace pwent {

// Holds off cancellation for a call, which must not leave its locks held
// by a live process, or its files, behind.
struct NoCancel {
    int state = 0;
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state); }
    ~NoCancel() { pthread_setcancelstate(state, nullptr); }
    NoCancel(const NoCancel &) = delete;
    NoCancel &operator=(const NoCancel &) = delete;
};

// Large enough that a 100 MB file is read and written in a few hundred
// calls; glibc takes a size only with a buffer.
constexpr size_t stream_buffer = size_t{256} << 10;
// The old file's own reader, apart from its stream.
constexpr size_t read_buffer = size_t{256} << 10;

// The updates that share a directory's lock; it is let go with the last.
struct Set {
    DirectoryLock lock;
    // Its updates, listed through their `also`, under `busy`.
    pwent_update *members = nullptr;
    bool busy = false;
};

// A temporary name in the update's directory, "" while it names nothing.
using Name = char[NAME_MAX + 1];

} // namespace pwent

struct pwent_update {
    unsigned flags = 0;
    pwent::Set *set = nullptr;
    pwent_update *also = nullptr;
    pwent::LinkLock lock;
    // The file the update replaces, where PATH's links lead.
    pwent::Place file;
    pwent::Name name = {};
    int old_fd = -1;
    struct stat old_st {};
    FILE *old = nullptr;
    int new_fd = -1;
    FILE *next = nullptr;
    // Once the whole new file is written by put_line, its length, which
    // nothing may be added to.
    bool put = false;
    off_t put_size = 0;
    // A put that failed part-way, which leaves nothing to commit.
    bool spoiled = false;
    // The commit's names: the new file before the rename, the old file
    // while it may have to be put back, the old file on its way to PATH-,
    // and the PATH- it replaces.
    pwent::Name temp = {}, was = {}, backup = {}, kept = {};
    bool backs_up = false;
    char old_buffer[pwent::stream_buffer];
    char new_buffer[pwent::stream_buffer];
    char read_buffer[pwent::read_buffer];
};

namespace pwent {

// Where NAME's line is in the old file, read by the update's own reader;
// with `copy`, what comes before it is written to the new file as it is
// read, and the whole file where there is no such line.
struct Line {
    bool found = false;
    off_t start = 0;
    // After its line feed, or the end of the file.
    off_t end = 0;
    // Of the whole file, where the line was not found.
    off_t size = 0;
    bool ends_in_line_feed = true;
};
bool find_line(pwent_update &u, const char *name, size_t length, Line &line, bool copy);

} // namespace pwent
