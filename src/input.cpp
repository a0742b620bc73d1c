// SPDX-License-Identifier: MIT
// A file that root reads on another user's behalf, such as the input of
// a copy, is reached only as the update calls reach PATH: a user's link
// or directory cannot lead root to a file that user may not read.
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
    bool found = open_directory(path, dir_length, place) && follow(place, name);
    struct stat st {
    }, now{};
    int fd = -1;
    if (found && fstatat(place.dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!may_pass(place.from, st.st_uid))
            errno = EACCES;
        else
            fd = open_at(place.dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    int error = errno;
    if (place.dir >= 0)
        close(place.dir);
    // The file checked is the file opened, and reads wait for a pipe's
    // writer once it has one.
    if (fd >= 0) {
        bool same = fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
        if (!same || fcntl(fd, F_SETFL, 0) != 0) {
            error = same ? errno : ESTALE;
            close(fd);
            fd = -1;
        }
    }
    FILE *stream = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (stream == nullptr && fd >= 0) {
        error = errno;
        close(fd);
    }
    errno = error;
    return stream;
}
