// SPDX-License-Identifier: MIT
// The account tools' locks, in their order: an open-file-description
// write lock on .pwd.lock in a directory, which conflicts with lckpwdf()'s
// and with other threads' updates, then name.lock for each file of the
// set, linked from name.<pid>.  Each is waited for, by polling.
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace pwent {

// .pwd.lock, held for a set of updates in one directory.  Only the
// process that took it lets it go: a forked child shares the lock's open
// file description, and its copy is only closed.
struct DirectoryLock {
    int fd = -1;
    // The directory, held open.
    int dir = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    pid_t pid = 0;
    bool classic = false;
    // Where the lock is listed as the taking thread's.
    int slot = -1;
};
// False and EDEADLK at once where the calling thread holds dir's lock
// already, EAGAIN once `wait` seconds have passed.
bool take_directory_lock(DirectoryLock &lock, int dir, int wait);
void release_directory_lock(DirectoryLock &lock);

// name.lock in a directory whose .pwd.lock is held.
struct LinkLock {
    int dir = -1;
    bool linked = false;
    pid_t pid = 0;
    char name[NAME_MAX + 1] = {};
    // The file linked as name.lock.
    dev_t dev = 0;
    ino_t ino = 0;
};
bool take_link_lock(LinkLock &lock, int dir, const char *name, int wait);
// 1 while name.lock is still the one linked, 0 where a tool that judged
// it stale took it over (it removes it and links its own), -1 and errno
// where that cannot be told.
int still_held(const LinkLock &lock);
void release_link_lock(LinkLock &lock);

bool process_is_alive(long pid);

// Who holds the locks on the file `name` in dir, for a report of a wait
// that ran out: the process ID; 0 where .pwd.lock is held by an open file
// description's lock, whose process the kernel does not name;
// names_none where name.lock holds no process ID; -1 and ENOENT where
// neither is held now.  `directory_lock` says which lock it was.
constexpr long names_none = -2;
long holder(int dir, const char *name, bool &directory_lock);

// Under the locks: what killed runs left, the temporary files in the
// file's directory and the lock's own files in the lock's.
void remove_leftovers(int lock_dir, const char *name, int file_dir);

} // namespace pwent
