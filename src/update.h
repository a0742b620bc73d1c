// SPDX-License-Identifier: MIT
// The parts of an update of an account file: the walk that resolves its
// names, the account tools' locks, and the update itself.  The caller may
// be root on ground that other users control, so every name is resolved
// once, on descriptors, and each step is checked before it is taken.
#pragma once

#include "pwent.h"

#include <limits.h>
#include <pthread.h>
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

bool process_is_alive(long pid);

// The account tools' locks on the file `name` in dir, in their order: an
// open-file-description write lock on .pwd.lock there, which conflicts
// with lckpwdf()'s and with other threads' updates, then name.lock,
// linked from name.<pid>.  Each is waited for up to `wait` seconds, by
// polling.
struct Locks {
    int directory_lock = -1;
    int dir = -1;
    bool linked = false;
    char lock[NAME_MAX + 1] = {};
    // The file linked as name.lock.
    dev_t dev = 0;
    ino_t ino = 0;
};
bool take_locks(Locks &locks, int dir, const char *name, int wait);
// Whether name.lock is still the one linked: a tool that judged it stale
// as it was taken over from a dead process removes it and links its own.
bool still_held(const Locks &locks);
void release_locks(Locks &locks);
// Under the locks: what killed runs left, the temporary files in the
// file's directory and the lock's own files in the lock's.
void remove_leftovers(int lock_dir, const char *name, int file_dir);

// Temporary names: .pwent-<pid>-<n>-<what>, unique among this process's
// threads, and recognised as a dead process's by the next update.
bool temporary_name(char (&name)[NAME_MAX + 1], const char *what);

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

} // namespace pwent

struct pwent_update {
    unsigned flags = 0;
    pwent::Locks locks;
    int lock_dir = -1;
    // The file the update replaces, where PATH's links lead.
    pwent::Place file;
    char name[NAME_MAX + 1] = {};
    int old_fd = -1;
    struct stat old_st {};
    FILE *old = nullptr;
    int new_fd = -1;
    FILE *next = nullptr;
    // The new file's name while it has one before the rename.
    char temp[NAME_MAX + 1] = {};
    char old_buffer[pwent::stream_buffer];
    char new_buffer[pwent::stream_buffer];
};
