// SPDX-License-Identifier: MIT
// The walk that resolves an update's names.  The caller may be root on
// ground that other users control, so every name is resolved once, on
// descriptors, and each step is checked before it is taken.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace pwent {

// As many as the kernel follows in one path.
constexpr int most_links = 40;

// A walk's place: the directory it has reached, held open, and the owner
// of the last thing it passed through to get there.  Passing from what a
// user owns into what that user does not own is refused; from root's,
// anything may be entered.
struct Place {
    int dir = -1;
    uid_t from = 0;
    // Links followed so far: the kernel's limit is for the whole path.
    int links = 0;
};

// PATH as the directory that holds its last name, and that name.
struct Split {
    // After PATH's last slash, NUL-terminated.
    const char *base = nullptr;
    size_t base_length = 0;
    // The bytes of PATH that name the directory, for open_directory: none
    // for the working directory, the slash alone for the root.
    size_t dir_length = 0;
    size_t length = 0;
    // An empty last name, "." or "..": only a directory's.
    bool directory = false;
};
// False and ENAMETOOLONG if PATH is PATH_MAX bytes or longer, or its last
// name longer than NAME_MAX.
bool split_path(const char *path, Split &split);

// The directory that the first `length` bytes of path name, from the
// working directory or the root; false and errno if it cannot be reached
// or may not be trusted.
bool open_directory(const char *path, size_t length, Place &place);
// Follows the name in place.dir through its links, if it is one: place
// and name become the directory that holds the file and its name there.
bool follow(Place &place, char (&name)[NAME_MAX + 1]);
// Whether the owner `from` may hand the walk on to what `to` owns.
inline bool may_pass(uid_t from, uid_t to)
{
    return from == 0 || from == to;
}
// A directory, open as fd, that someone other than the caller can write
// to, by its mode or its ACL.
bool others_can_write(int fd, const struct stat &dir);

// openat, through openat2 where the kernel has it, so that no link and no
// /proc magic link is followed within the name.
int open_at(int dir, const char *name, int flags, mode_t mode = 0);

// The file `name` in place.dir opened to read, as it was when checked:
// reached from the walk's owner, opened without following a link or
// waiting on a pipe's writer, and only a plain file where `plain`; st is
// what it is.  -1 and errno where it is not there or may not be read.
int open_to_read(const Place &place, const char *name, struct stat &st, bool plain);

} // namespace pwent
