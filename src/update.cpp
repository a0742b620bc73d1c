// SPDX-License-Identifier: MIT
#include "update.h"
#include "errors.h"
#include "nscd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Temporary names: .pwent-<pid>-<n>-<what>, unique among this process's
// threads, and recognised as a dead process's by the next update.
bool temporary_name(Name &name, const char *what)
{
    static unsigned count;
    unsigned n = __atomic_fetch_add(&count, 1, __ATOMIC_RELAXED);
    if (snprintf(name, sizeof name, ".pwent-%ld-%u-%s", static_cast<long>(getpid()), n, what) >=
        static_cast<int>(sizeof name))
        return fail(ENAMETOOLONG);
    return true;
}

// The kernel's struct statx, read at the offsets the kernel fixes, as a C
// library's headers may lack it (musl's): its attributes at 8 and the
// mask of those the file system knows at 56.
constexpr size_t statx_size = 256, attributes_at = 8, attributes_mask_at = 56;
constexpr uint64_t attribute_mount_root = 0x2000;

// A file mounted on its name, as containers mount /etc/passwd, cannot be
// replaced by a rename, and rewriting it in place would let a reader or a
// crash see it half-written.
bool is_mount_point(int dir, const char *name, const struct stat &st)
{
    struct stat parent {};
    if (fstat(dir, &parent) == 0 && parent.st_dev != st.st_dev)
        return true;
#if defined(SYS_statx)
    alignas(8) unsigned char x[statx_size] = {};
    uint64_t attributes = 0, known = 0;
    if (syscall(SYS_statx, dir, name, AT_SYMLINK_NOFOLLOW, 0, x) == 0) {
        memcpy(&attributes, x + attributes_at, sizeof attributes);
        memcpy(&known, x + attributes_mask_at, sizeof known);
        if ((known & attribute_mount_root) != 0)
            return (attributes & attribute_mount_root) != 0;
    }
#endif
    return false;
}

// The file that PATH leads to, as it is once the locks are held.  In a
// directory that others can write, a file of theirs is not the caller's
// to replace: its owner and mode would hand the caller's data to them.
bool open_old(pwent_update &u)
{
    u.old_fd = open_to_read(u.file, u.name, u.old_st, true);
    if (u.old_fd < 0)
        return errno == ENOENT;
    struct stat dir {};
    if (fstat(u.file.dir, &dir) != 0)
        return false;
    if (is_mount_point(u.file.dir, u.name, u.old_st))
        return fail(EBUSY);
    if (others_can_write(u.file.dir, dir) && u.old_st.st_uid != geteuid())
        return fail(EPERM);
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

// The set's list of updates, held for a moment.  A forked child's copy is
// its own, and the parent's thread that held it is not there to let go.
struct Members {
    Set &set;
    bool mine;
    explicit Members(Set &s) : set(s), mine(s.lock.pid == getpid())
    {
        while (mine && __atomic_test_and_set(&set.busy, __ATOMIC_ACQUIRE))
            sched_yield();
    }
    ~Members()
    {
        if (mine)
            __atomic_clear(&set.busy, __ATOMIC_RELEASE);
    }
    Members(const Members &) = delete;
    Members &operator=(const Members &) = delete;
};

struct Names {
    Name *name[4];
    Name **begin() { return name; }
    Name **end() { return name + 4; }
};
Names names(pwent_update &u)
{
    return Names{{&u.temp, &u.was, &u.backup, &u.kept}};
}

void forget(Name &name, int dir)
{
    if (name[0] != '\0')
        unlinkat(dir, name, 0);
    name[0] = '\0';
}

// Everything the update holds goes, its temporary names too; PATH stays.
// The set's lock goes with its last update.  A forked child's copy only
// closes what it holds: the names and the locks are the parent's.
void release(pwent_update *u)
{
    int error = errno;
    bool mine = u->lock.pid == getpid();
    if (u->old != nullptr)
        (void)fclose(u->old);
    else if (u->old_fd >= 0)
        close(u->old_fd);
    if (u->next != nullptr)
        (void)fclose(u->next);
    else if (u->new_fd >= 0)
        close(u->new_fd);
    if (mine && u->file.dir >= 0)
        for (Name *name : names(*u))
            forget(*name, u->file.dir);
    if (u->file.dir >= 0)
        close(u->file.dir);
    release_link_lock(u->lock);
    if (Set *set = u->set) {
        bool last;
        {
            Members hold(*set);
            pwent_update **p = &set->members;
            while (*p != nullptr && *p != u)
                p = &(*p)->also;
            if (*p != nullptr)
                *p = u->also;
            last = set->members == nullptr;
        }
        if (last) {
            release_directory_lock(set->lock);
            free(set);
        }
    }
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
bool link_open_file(int fd, int dir, Name &name, const char *what)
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

bool backup_name(const pwent_update &u, Name &kept)
{
    return snprintf(kept, sizeof kept, "%s-", u.name) < static_cast<int>(sizeof kept) ||
           fail(ENAMETOOLONG);
}

// Before anything is renamed: the new file complete, like the old one's,
// and on disk, and every name that the renames, or putting them back,
// will need.  The old file gets a name to be put back from, and another
// to become PATH- by, unless PATH- is the old file already; the PATH- it
// replaces gets one too.
bool prepare(pwent_update &u)
{
    if (ferror(u.next) || u.spoiled)
        return fail(EIO);
    if (fflush(u.next) != 0)
        return false;
    if (u.put && ftello(u.next) != u.put_size)
        return fail(EINVAL);
    if (u.old_fd >= 0 && !keep_what_it_is(u))
        return false;
    if (fsync(u.new_fd) != 0)
        return false;
    if (u.temp[0] == '\0' && !link_open_file(u.new_fd, u.file.dir, u.temp, "new"))
        return false;
    if (u.old_fd < 0)
        return true;
    if (!link_open_file(u.old_fd, u.file.dir, u.was, "was"))
        return false;
    if ((u.flags & PWENT_UPDATE_NO_BACKUP) != 0)
        return true;
    Name kept;
    if (!backup_name(u, kept))
        return false;
    struct stat st {};
    if (fstatat(u.file.dir, kept, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        u.backs_up = errno == ENOENT;
        return u.backs_up && link_open_file(u.old_fd, u.file.dir, u.backup, "old");
    }
    if (st.st_dev == u.old_st.st_dev && st.st_ino == u.old_st.st_ino)
        return true;
    if (S_ISDIR(st.st_mode))
        return fail(EISDIR);
    u.backs_up = true;
    if (!temporary_name(u.kept, "kept"))
        return false;
    if (linkat(u.file.dir, kept, u.file.dir, u.kept, 0) != 0) {
        u.kept[0] = '\0';
        return false;
    }
    return link_open_file(u.old_fd, u.file.dir, u.backup, "old");
}

// A tool that took PATH.lock over as stale while it was being taken
// holds it now and may have changed PATH since it was read.
bool lock_still_held(const pwent_update &u)
{
    int held = still_held(u.lock);
    return held == 1 || (held == 0 && fail(EAGAIN));
}

// The steps that change what the directory shows, two per update: the
// old file to PATH-, then the new file to PATH.
bool take_step(pwent_update &u, int step)
{
    if (step == 0) {
        Name kept;
        if (u.backup[0] == '\0')
            return true;
        if (!backup_name(u, kept) || renameat(u.file.dir, u.backup, u.file.dir, kept) != 0)
            return false;
        u.backup[0] = '\0';
        return true;
    }
    if (renameat(u.file.dir, u.temp, u.file.dir, u.name) != 0)
        return false;
    u.temp[0] = '\0';
    return true;
}

// What a step changed, put back: PATH- and PATH as they were, or gone
// where there was none.
void undo_step(pwent_update &u, int step)
{
    if (step == 0) {
        Name kept;
        // Only a backup that was made is taken back.
        if (!u.backs_up || u.backup[0] != '\0' || !backup_name(u, kept))
            return;
        if (u.kept[0] == '\0')
            (void)unlinkat(u.file.dir, kept, 0);
        else if (renameat(u.file.dir, u.kept, u.file.dir, kept) == 0)
            u.kept[0] = '\0';
        return;
    }
    if (u.was[0] != '\0') {
        if (renameat(u.file.dir, u.was, u.file.dir, u.name) == 0)
            u.was[0] = '\0';
    } else {
        (void)unlinkat(u.file.dir, u.name, 0);
    }
}

// Each directory that a rename changed, synced once.
bool sync_directories(pwent_update *const *updates, size_t count)
{
    bool synced = true;
    int error = 0;
    for (size_t i = 0; i < count; ++i) {
        struct stat st {};
        if (fstat(updates[i]->file.dir, &st) != 0)
            return false;
        bool seen = false;
        for (size_t j = 0; j < i && !seen; ++j) {
            struct stat other {};
            seen = fstat(updates[j]->file.dir, &other) == 0 && other.st_dev == st.st_dev &&
                   other.st_ino == st.st_ino;
        }
        if (!seen && fsync(updates[i]->file.dir) != 0 && synced) {
            synced = false;
            error = errno;
        }
    }
    return synced || fail(error);
}

// The database that a running nscd caches from the file, if the file is
// the system's own: /etc/passwd or /etc/group, wherever their links lead.
const char *cached_database(const pwent_update &u)
{
    struct stat etc {
    }, dir{};
    if (stat("/etc", &etc) != 0 || fstat(u.file.dir, &dir) != 0 || etc.st_dev != dir.st_dev ||
        etc.st_ino != dir.st_ino)
        return nullptr;
    return strcmp(u.name, "passwd") == 0  ? "passwd"
           : strcmp(u.name, "group") == 0 ? "group"
                                          : nullptr;
}

// Every update of the set, or none: each new file is complete and on
// disk before the first rename, and where any later step fails, what the
// renames changed is put back.
int commit_set(pwent_update *const *updates, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (!prepare(*updates[i]))
            return -1;
    for (size_t i = 0; i < count; ++i)
        if (!lock_still_held(*updates[i]))
            return -1;
    size_t done = 0;
    bool committed = true;
    for (; done < 2 * count && committed; ++done)
        committed = take_step(*updates[done / 2], static_cast<int>(done % 2));
    if (!committed)
        --done;
    committed = committed && sync_directories(updates, count);
    if (!committed) {
        int error = errno;
        while (done > 0) {
            --done;
            undo_step(*updates[done / 2], static_cast<int>(done % 2));
        }
        (void)sync_directories(updates, count);
        errno = error;
        return -1;
    }
    const char *told[2] = {};
    for (size_t i = 0; i < count; ++i) {
        const char *database = cached_database(*updates[i]);
        if (database != nullptr && told[0] != database && told[1] != database) {
            told[told[0] == nullptr ? 0 : 1] = database;
            tell_nscd(database);
        }
    }
    return 0;
}

// PATH in the directory that `dir` holds, for an update of the set:
// PATH.lock taken there, then PATH's own links followed and the old file
// read, only under the locks.
bool join(pwent_update &u, const Place &dir, const char *base, int wait)
{
    Set &set = *u.set;
    if (!take_link_lock(u.lock, set.lock.dir, u.name, wait))
        return false;
    u.file.dir = fcntl(set.lock.dir, F_DUPFD_CLOEXEC, 0);
    u.file.from = dir.from;
    u.file.links = dir.links;
    if (u.file.dir < 0 || !follow(u.file, u.name))
        return false;
    remove_leftovers(set.lock.dir, base, u.file.dir);
    return open_old(u) && create_new(u);
}

pwent_update *made(unsigned flags, const Split &split)
{
    void *memory = malloc(sizeof(pwent_update));
    if (memory == nullptr)
        return refuse(ENOMEM);
    auto *u = new (memory, in_place) pwent_update;
    u->flags = flags;
    u->lock.pid = getpid();
    memcpy(u->name, split.base, split.base_length + 1);
    return u;
}

bool checked(const char *path, int wait, unsigned flags, Split &split)
{
    if (path == nullptr || path[0] == '\0' || wait < 0 || (flags & ~PWENT_UPDATE_NO_BACKUP) != 0)
        return fail(EINVAL);
    if (!split_path(path, split))
        return false;
    return !split.directory || fail(EINVAL);
}

// A set of its own for u, which is let go with its last member.
bool new_set(pwent_update *u)
{
    void *memory = malloc(sizeof(Set));
    if (memory == nullptr)
        return fail(ENOMEM);
    u->set = new (memory, in_place) Set;
    u->set->members = u;
    return true;
}

// Whether an update of the set holds name's lock already.
bool holds(Set &set, const char *name)
{
    Members hold(set);
    char lock[NAME_MAX + 1];
    if (snprintf(lock, sizeof lock, "%s.lock", name) >= static_cast<int>(sizeof lock))
        return false;
    for (const pwent_update *m = set.members; m != nullptr; m = m->also)
        if (strcmp(m->lock.name, lock) == 0)
            return true;
    return false;
}

void add_member(Set &set, pwent_update *u)
{
    Members hold(set);
    u->set = &set;
    u->also = set.members;
    set.members = u;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) pwent_update *pwent_update_begin(const char *path, int wait,
                                                                        unsigned flags)
{
    NoCancel hold;
    Split split;
    if (!checked(path, wait, flags, split))
        return nullptr;
    pwent_update *u = made(flags, split);
    if (u == nullptr)
        return nullptr;
    if (!new_set(u)) {
        release(u);
        return nullptr;
    }
    // PATH's directory is resolved once; every step after works on what
    // was opened.
    Place dir;
    bool begun = open_directory(path, split.dir_length, dir) &&
                 take_directory_lock(u->set->lock, dir.dir, wait) &&
                 join(*u, dir, split.base, wait);
    if (dir.dir >= 0)
        close(dir.dir);
    if (!begun) {
        release(u);
        return nullptr;
    }
    return u;
}

__attribute__((visibility("default"))) pwent_update *pwent_update_also(pwent_update *first,
                                                                       const char *path, int wait,
                                                                       unsigned flags)
{
    NoCancel hold;
    Split split;
    if (first == nullptr || !checked(path, wait, flags, split))
        return refuse(EINVAL);
    Set &set = *first->set;
    if (set.lock.pid != getpid())
        return refuse(EPERM);
    Place dir;
    struct stat st {};
    bool here = open_directory(path, split.dir_length, dir) && fstat(dir.dir, &st) == 0;
    int error = errno;
    if (!here) {
        if (dir.dir >= 0)
            close(dir.dir);
        return refuse(error);
    }
    pwent_update *u = nullptr;
    if (st.st_dev != set.lock.dev || st.st_ino != set.lock.ino)
        errno = EXDEV;
    else if (holds(set, split.base))
        errno = EDEADLK;
    else
        u = made(flags, split);
    if (u != nullptr) {
        add_member(set, u);
        if (!join(*u, dir, split.base, wait)) {
            release(u);
            u = nullptr;
        }
    }
    error = errno;
    close(dir.dir);
    errno = error;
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

__attribute__((visibility("default"))) int pwent_update_commit_all(pwent_update *const *updates,
                                                                   size_t count)
{
    NoCancel hold;
    if (updates == nullptr || count == 0) {
        errno = EINVAL;
        return -1;
    }
    bool valid = true;
    for (size_t i = 0; i < count; ++i) {
        valid = valid && updates[i] != nullptr && updates[i]->set == updates[0]->set;
        for (size_t j = 0; j < i && valid; ++j)
            valid = updates[j] != updates[i];
    }
    int result = -1;
    if (!valid)
        errno = EINVAL;
    else if (updates[0]->set->lock.pid != getpid())
        errno = EPERM;
    else
        result = commit_set(updates, count);
    // Each distinct update listed, once.
    for (size_t i = 0; i < count; ++i) {
        bool seen = updates[i] == nullptr;
        for (size_t j = 0; j < i && !seen; ++j)
            seen = updates[j] == updates[i];
        if (!seen)
            release(updates[i]);
    }
    return result;
}

__attribute__((visibility("default"))) int pwent_update_commit(pwent_update *update)
{
    return pwent_update_commit_all(&update, 1);
}

__attribute__((visibility("default"))) long pwent_update_holder(const char *path, char *lock,
                                                                size_t size)
{
    NoCancel hold;
    Split split;
    if (!checked(path, 0, 0, split) || lock == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    Place dir;
    bool directory_lock = false;
    long pid = open_directory(path, split.dir_length, dir)
                   ? holder(dir.dir, split.base, directory_lock)
                   : -1;
    int error = errno;
    if (dir.dir >= 0)
        close(dir.dir);
    errno = error;
    if (pid == -1)
        return -1;
    // The lock as PATH names it: beside PATH's name, in its directory.
    int prefix = static_cast<int>(split.base - path);
    int n = directory_lock ? snprintf(lock, size, "%.*s.pwd.lock", prefix, path)
                           : snprintf(lock, size, "%s.lock", path);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ERANGE;
        return -1;
    }
    if (pid == names_none) {
        errno = ESRCH;
        return -1;
    }
    return pid;
}

__attribute__((visibility("default"))) void pwent_update_abort(pwent_update *update)
{
    NoCancel hold;
    if (update != nullptr)
        release(update);
}
}
