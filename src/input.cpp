// SPDX-License-Identifier: MIT
// A file that root reads on another user's behalf, such as the input of
// a copy, is reached only as the update calls reach PATH: a user's link
// or directory cannot lead root to a file that user may not read.
#include "resolve.h"
#include "update.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

using namespace pwent;

extern "C" __attribute__((visibility("default"))) FILE *pwent_open_input(const char *path)
{
    NoCancel hold;
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    Split split;
    if (!split_path(path, split))
        return nullptr;
    char name[NAME_MAX + 1];
    size_t dir_length = split.dir_length;
    // A name that is a directory's is read as the directory, which fails
    // as reading it would.
    if (split.directory) {
        memcpy(name, ".", 2);
        if (strcmp(split.base, "..") == 0)
            dir_length = split.length;
    } else {
        memcpy(name, split.base, split.base_length + 1);
    }
    Place place;
    int fd = -1;
    if (open_directory(path, dir_length, place) && follow(place, name)) {
        struct stat st {};
        fd = open_to_read(place, name, st, false);
    }
    int error = errno;
    if (place.dir >= 0)
        close(place.dir);
    FILE *stream = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (stream == nullptr && fd >= 0) {
        error = errno;
        close(fd);
    }
    errno = error;
    return stream;
}
