// SPDX-License-Identifier: MIT
#include "update.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace pwent;

// The update is made in the memory malloc gave it, without <new>, which a
// build against a C library with no C++ headers of its own (musl's) lacks.
namespace pwent {
struct InPlace {};
constexpr InPlace in_place{};
} // namespace pwent
inline void *operator new(size_t, void *memory, InPlace) noexcept
{
    return memory;
}

namespace {

pwent_update *refuse(int error)
{
    errno = error;
    return nullptr;
}

bool fail(int error)
{
    errno = error;
    return false;
}

// The file that PATH leads to, as it is once the locks are held.  In a
// directory that others can write, a file of theirs is not the caller's
// to replace: its owner and mode would hand the caller's data to them.
bool open_old(pwent_update &u)
{
    if (fstatat(u.file.dir, u.name, &u.old_st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISREG(u.old_st.st_mode))
        return fail(S_ISDIR(u.old_st.st_mode) ? EISDIR : EPERM);
    struct stat dir {};
    if (fstat(u.file.dir, &dir) != 0)
        return false;
    if (!may_pass(u.file.from, u.old_st.st_uid))
        return fail(EACCES);
    if (others_can_write(u.file.dir, dir) && u.old_st.st_uid != geteuid())
        return fail(EPERM);
    u.old_fd = open_at(u.file.dir, u.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat now {};
    if (u.old_fd < 0 || fstat(u.old_fd, &now) != 0)
        return false;
    if (now.st_dev != u.old_st.st_dev || now.st_ino != u.old_st.st_ino)
        return fail(ESTALE);
    if (fcntl(u.old_fd, F_SETFL, 0) != 0)
        return false;
    u.old = fdopen(u.old_fd, "r");
    if (u.old == nullptr)
        return false;
    return setvbuf(u.old, u.old_buffer, _IOFBF, sizeof u.old_buffer) == 0 || fail(ENOMEM);
}

// The new file, beside the file it replaces.  Where the file system can,
// it has no name until it is complete (O_TMPFILE), so that a process
// killed outright leaves nothing; elsewhere its name holds the process ID,
// so that the next update can tell it is a dead process's.
bool create_new(pwent_update &u)
{
    u.new_fd = open_at(u.file.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (u.new_fd < 0) {
        if (!temporary_name(u.temp, "new"))
            return false;
        u.new_fd =
            open_at(u.file.dir, u.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (u.new_fd < 0) {
            u.temp[0] = '\0';
            return false;
        }
    }
    // 0600 whatever the umask, until the commit gives it the old file's mode.
    if (fchmod(u.new_fd, 0600) != 0)
        return false;
    u.next = fdopen(u.new_fd, "w");
    if (u.next == nullptr)
        return false;
    return setvbuf(u.next, u.new_buffer, _IOFBF, sizeof u.new_buffer) == 0 || fail(ENOMEM);
}

// Everything the update holds goes, the new file's name too; PATH stays.
void release(pwent_update *u)
{
    int error = errno;
    if (u->old != nullptr)
        (void)fclose(u->old);
    else if (u->old_fd >= 0)
        close(u->old_fd);
    if (u->next != nullptr)
        (void)fclose(u->next);
    else if (u->new_fd >= 0)
        close(u->new_fd);
    if (u->temp[0] != '\0')
        unlinkat(u->file.dir, u->temp, 0);
    if (u->file.dir >= 0)
        close(u->file.dir);
    release_locks(u->locks);
    if (u->lock_dir >= 0)
        close(u->lock_dir);
    u->~pwent_update();
    free(u);
    errno = error;
}

// The attributes that say who may read the file and how it is labelled:
// its ACL and its security labels.  Others (user.*, trusted.*) are not
// the file's to pass on.
bool kept_attribute(const char *name)
{
    return strcmp(name, "system.posix_acl_access") == 0 || strncmp(name, "security.", 9) == 0;
}

// The names of a file's extended attributes, in a block the caller frees;
// none on a file system without them.
char *attribute_names(int fd, ssize_t &size)
{
    for (;;) {
        size = flistxattr(fd, nullptr, 0);
        if (size < 0) {
            if (errno != ENOTSUP)
                return nullptr;
            size = 0;
        }
        auto *list = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
        if (list == nullptr)
            return nullptr;
        ssize_t got = size == 0 ? 0 : flistxattr(fd, list, static_cast<size_t>(size));
        if (got >= 0) {
            size = got;
            return list;
        }
        free(list);
        // The list grew meanwhile.
        if (errno != ERANGE)
            return nullptr;
    }
}

bool listed(const char *list, ssize_t size, const char *name)
{
    for (const char *n = list; n < list + size; n += strlen(n) + 1)
        if (strcmp(n, name) == 0)
            return true;
    return false;
}

bool copy_attribute(int from, int to, const char *name)
{
    ssize_t length = fgetxattr(from, name, nullptr, 0);
    if (length < 0)
        return false;
    auto *value = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (value == nullptr)
        return false;
    length = fgetxattr(from, name, value, static_cast<size_t>(length) + 1);
    bool copied = length >= 0 && fsetxattr(to, name, value, static_cast<size_t>(length), 0) == 0;
    int error = errno;
    free(value);
    errno = error;
    return copied;
}

// The new file's kept attributes become the old one's: a default ACL of
// the directory that the new file took does not stay where the old file
// had none.
bool copy_attributes(int from, int to)
{
    ssize_t old_size = 0, new_size = 0;
    char *old_names = attribute_names(from, old_size);
    char *new_names = old_names != nullptr ? attribute_names(to, new_size) : nullptr;
    bool copied = new_names != nullptr;
    for (const char *n = new_names; copied && n < new_names + new_size; n += strlen(n) + 1)
        if (kept_attribute(n) && !listed(old_names, old_size, n))
            copied = fremovexattr(to, n) == 0;
    for (const char *n = old_names; copied && n < old_names + old_size; n += strlen(n) + 1)
        if (kept_attribute(n))
            copied = copy_attribute(from, to, n);
    int error = errno;
    free(old_names);
    free(new_names);
    errno = error;
    return copied;
}

// The replacement takes on what the old file is: owner and group first,
// since changing them clears the set-ID bits, then its attributes, then
// its mode, so set-ID bits survive only where they were.
bool keep_what_it_is(const pwent_update &u)
{
    return fchown(u.new_fd, u.old_st.st_uid, u.old_st.st_gid) == 0 &&
           copy_attributes(u.old_fd, u.new_fd) && fchmod(u.new_fd, u.old_st.st_mode & 07777) == 0;
}

// Gives the open file a new, temporary name in dir, through /proc, or
// directly where the process may (CAP_DAC_READ_SEARCH); the name is made
// new, so it is this file and nothing planted.
bool link_open_file(int fd, int dir, char (&name)[NAME_MAX + 1], const char *what)
{
    if (!temporary_name(name, what))
        return false;
    char proc[32];
    (void)snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0 ||
        linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0)
        return true;
    name[0] = '\0';
    return false;
}

// The old file as PATH-, as the account tools keep /etc/passwd-, unless
// PATH- is already the old file.
bool keep_backup(pwent_update &u)
{
    char kept[NAME_MAX + 1], temp[NAME_MAX + 1];
    if (snprintf(kept, sizeof kept, "%s-", u.name) >= static_cast<int>(sizeof kept))
        return fail(ENAMETOOLONG);
    struct stat st {};
    if (fstatat(u.file.dir, kept, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == u.old_st.st_dev &&
        st.st_ino == u.old_st.st_ino)
        return true;
    if (!link_open_file(u.old_fd, u.file.dir, temp, "old"))
        return false;
    bool renamed = renameat(u.file.dir, temp, u.file.dir, kept) == 0;
    int error = errno;
    // Gone if renamed, unless PATH- became the old file meanwhile: a
    // rename between two names of one file does nothing.
    (void)unlinkat(u.file.dir, temp, 0);
    return renamed || fail(error);
}

// The new file is complete, like the old one's, and on disk before it
// takes the old file's name; the directory is synced so that the rename
// lasts.
int commit(pwent_update &u)
{
    if (ferror(u.next)) {
        errno = EIO;
        return -1;
    }
    if (fflush(u.next) != 0)
        return -1;
    if (u.old_fd >= 0 && !keep_what_it_is(u))
        return -1;
    if (fsync(u.new_fd) != 0)
        return -1;
    if (u.old_fd >= 0 && (u.flags & PWENT_UPDATE_NO_BACKUP) == 0 && !keep_backup(u))
        return -1;
    if (u.temp[0] == '\0' && !link_open_file(u.new_fd, u.file.dir, u.temp, "new"))
        return -1;
    // A tool that took PATH.lock over as stale while it was being taken
    // holds it now and may have changed PATH since it was read.
    if (!still_held(u.locks)) {
        errno = EAGAIN;
        return -1;
    }
    if (renameat(u.file.dir, u.temp, u.file.dir, u.name) != 0)
        return -1;
    u.temp[0] = '\0';
    return fsync(u.file.dir) == 0 ? 0 : -1;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) pwent_update *pwent_update_begin(const char *path, int wait,
                                                                        unsigned flags)
{
    NoCancel hold;
    if (path == nullptr || path[0] == '\0' || wait < 0 || (flags & ~PWENT_UPDATE_NO_BACKUP) != 0)
        return refuse(EINVAL);
    Split split;
    if (!split_path(path, split))
        return nullptr;
    if (split.directory)
        return refuse(EINVAL);

    void *memory = malloc(sizeof(pwent_update));
    if (memory == nullptr)
        return refuse(ENOMEM);
    auto *u = new (memory, in_place) pwent_update;
    u->flags = flags;
    memcpy(u->name, split.base, split.base_length + 1);
    // PATH's directory is resolved once; every step after works on what
    // was opened.  The locks are taken there, and only under them are
    // PATH's own links followed and the old file read.
    Place dir;
    bool begun = open_directory(path, split.dir_length, dir);
    u->lock_dir = dir.dir;
    begun = begun && take_locks(u->locks, u->lock_dir, u->name, wait);
    if (begun) {
        u->file.dir = fcntl(u->lock_dir, F_DUPFD_CLOEXEC, 0);
        u->file.from = dir.from;
        u->file.links = dir.links;
        begun = u->file.dir >= 0 && follow(u->file, u->name);
    }
    if (begun)
        remove_leftovers(u->lock_dir, split.base, u->file.dir);
    begun = begun && open_old(*u) && create_new(*u);
    if (!begun) {
        release(u);
        return nullptr;
    }
    return u;
}

__attribute__((visibility("default"))) FILE *pwent_update_old(pwent_update *update)
{
    if (update == nullptr || update->old == nullptr)
        errno = update == nullptr ? EINVAL : ENOENT;
    return update != nullptr ? update->old : nullptr;
}

__attribute__((visibility("default"))) FILE *pwent_update_new(pwent_update *update)
{
    if (update == nullptr)
        errno = EINVAL;
    return update != nullptr ? update->next : nullptr;
}

__attribute__((visibility("default"))) int pwent_update_commit(pwent_update *update)
{
    NoCancel hold;
    if (update == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int result = commit(*update);
    release(update);
    return result;
}

__attribute__((visibility("default"))) void pwent_update_abort(pwent_update *update)
{
    NoCancel hold;
    if (update != nullptr)
        release(update);
}
}
