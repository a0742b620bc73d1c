// SPDX-License-Identifier: MIT
#include "resolve.h"
#include "errors.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace pwent {

namespace {

// The kernel's headers may be missing (musl's), so openat2's argument is
// spelled out here as the kernel defines it.
struct open_how {
    // cppcheck-suppress unusedStructMember ; the kernel reads them
    uint64_t flags, mode, resolve;
};
constexpr uint64_t resolve_no_magiclinks = 0x02, resolve_no_symlinks = 0x04;
#if defined(SYS_openat2)
constexpr long openat2_number = SYS_openat2;
#else
constexpr long openat2_number = -1;
#endif
// Set once the kernel has said it has no openat2 (before 5.6, or an
// emulator's).
int no_openat2;

// The kernel's rule (fs.protected_symlinks), applied whatever it is set
// to: in a sticky directory that others can write, such as /tmp, a link is
// followed only if it is the follower's own or the directory owner's.
bool may_follow(const struct stat &dir, const struct stat &link)
{
    bool shared = (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !shared || link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

// The walk's position: a directory held open, or the root, which is
// named by absolute names rather than opened, so that an emulator that
// maps a target's root (qemu-user's -L) finds the files the kernel does.
struct Here {
    int fd = -1;
    bool root = false;
    uid_t from = 0;

    Here() = default;
    Here(const Here &) = delete;
    Here &operator=(const Here &) = delete;
    ~Here() { leave(); }
    int at() const { return root ? AT_FDCWD : fd; }
    // The component's name as it is opened from here.
    const char *name(const char *part, char (&full)[NAME_MAX + 2]) const
    {
        if (!root)
            return part;
        full[0] = '/';
        memcpy(full + 1, part, strlen(part) + 1);
        return full;
    }
    bool stat(struct stat &st) const { return root ? ::stat("/", &st) == 0 : fstat(fd, &st) == 0; }
    void leave()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
        root = false;
    }
    bool go_to_root()
    {
        struct stat st {};
        leave();
        root = true;
        if (::stat("/", &st) != 0)
            return false;
        if (!may_pass(from, st.st_uid))
            return fail(EACCES);
        from = st.st_uid;
        return true;
    }
};

// The path still to walk, components separated by slashes, kept at the
// end of a buffer so that a link's target is put in front of it.
struct Rest {
    char text[2 * PATH_MAX];
    size_t start = sizeof text;

    bool push(const char *part, size_t length)
    {
        size_t need = length + (start < sizeof text ? 1 : 0);
        if (need > start)
            return fail(ENAMETOOLONG);
        if (start < sizeof text)
            text[--start] = '/';
        start -= length;
        memcpy(text + start, part, length);
        return true;
    }
    // The next component into part, "" once there is none.
    bool next(char (&part)[NAME_MAX + 1])
    {
        for (;;) {
            while (start < sizeof text && text[start] == '/')
                ++start;
            const char *begin = text + start;
            const char *slash = static_cast<const char *>(memchr(begin, '/', sizeof text - start));
            size_t length = (slash != nullptr ? slash : text + sizeof text) - begin;
            if (length > NAME_MAX)
                return fail(ENAMETOOLONG);
            memcpy(part, begin, length);
            part[length] = '\0';
            start += length;
            if (length == 1 && part[0] == '.')
                continue;
            return true;
        }
    }
};

// Reads the link `name` in here, whose metadata is `link`, if it may be
// followed from here; the target is put in front of what is left.
bool take_link(const Here &here, const char *name, const struct stat &link, int &links, Rest &rest)
{
    struct stat dir {};
    if (!here.stat(dir))
        return false;
    if (!may_follow(dir, link) || !may_pass(here.from, link.st_uid))
        return fail(EACCES);
    if (++links > most_links)
        return fail(ELOOP);
    // The link judged is the link read: in a directory that others can
    // write, another link may take its name between the look and the read.
    int fd = openat(here.at(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat now {};
    if (fd < 0 || fstat(fd, &now) != 0) {
        int error = errno;
        if (fd >= 0)
            close(fd);
        return fail(error);
    }
    char target[PATH_MAX];
    ssize_t n = -1;
    if (now.st_dev == link.st_dev && now.st_ino == link.st_ino && now.st_uid == link.st_uid &&
        S_ISLNK(now.st_mode))
        n = readlinkat(fd, "", target, sizeof target);
    else
        errno = ESTALE;
    int error = errno;
    close(fd);
    errno = error;
    if (n < 0)
        return false;
    if (n == 0 || static_cast<size_t>(n) == sizeof target)
        return fail(n == 0 ? ENOENT : ENAMETOOLONG);
    return rest.push(target, static_cast<size_t>(n));
}

// Walks rest from here, a component at a time: each directory is opened
// without following a link, each link read and judged before it is taken.
bool walk(Here &here, Rest &rest, int &links)
{
    char part[NAME_MAX + 1], full[NAME_MAX + 2];
    for (;;) {
        if (!rest.next(part))
            return false;
        if (part[0] == '\0')
            return true;
        const char *name = here.name(part, full);
        struct stat st {};
        if (fstatat(here.at(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (S_ISLNK(st.st_mode)) {
            if (!take_link(here, name, st, links, rest))
                return false;
            here.from = st.st_uid;
            if (rest.text[rest.start] == '/' && !here.go_to_root())
                return false;
            continue;
        }
        int next = open_at(here.at(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 || fstat(next, &st) != 0) {
            int error = errno;
            if (next >= 0)
                close(next);
            return fail(error);
        }
        uid_t from = here.from;
        here.leave();
        here.fd = next;
        if (!may_pass(from, st.st_uid))
            return fail(EACCES);
        here.from = st.st_uid;
    }
}

bool start(Here &here, const char *path)
{
    if (path[0] == '/') {
        here.from = 0;
        return here.go_to_root();
    }
    struct stat st {};
    here.fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here.fd < 0 || fstat(here.fd, &st) != 0)
        return false;
    here.from = st.st_uid;
    return true;
}

bool finish(Here &here, Place &place)
{
    if (here.root)
        here.fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here.fd < 0)
        return false;
    place.dir = here.fd;
    place.from = here.from;
    here.fd = -1;
    here.root = false;
    return true;
}

} // namespace

int open_at(int dir, const char *name, int flags, mode_t mode)
{
    if (openat2_number >= 0 && __atomic_load_n(&no_openat2, __ATOMIC_RELAXED) == 0) {
        open_how how{static_cast<uint64_t>(flags),
                     (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<uint64_t>(mode) : 0,
                     resolve_no_symlinks | resolve_no_magiclinks};
        long fd = syscall(openat2_number, dir, name, &how, sizeof how);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return static_cast<int>(fd);
        // A container's filter may refuse the call as not permitted.
        if (errno == ENOSYS)
            __atomic_store_n(&no_openat2, 1, __ATOMIC_RELAXED);
    }
    return openat(dir, name, flags | O_NOFOLLOW, mode);
}

bool others_can_write(int fd, const struct stat &dir)
{
    if (dir.st_uid != geteuid() || (dir.st_mode & S_IWOTH) != 0 ||
        ((dir.st_mode & S_IWGRP) != 0 && dir.st_gid != getegid()))
        return true;
    if ((dir.st_mode & S_IWGRP) == 0)
        return false;
    // With an access ACL the group bits are its mask, which lets its named
    // users and groups write as well: version 2, then entries of a tag, the
    // permissions and an ID, little-endian.
    unsigned char acl[4096];
    ssize_t size = fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
    if (size < 0)
        return errno != ENODATA && errno != ENOTSUP;
    for (ssize_t at = 4; at + 8 <= size; at += 8) {
        unsigned tag = acl[at] | acl[at + 1] << 8, perm = acl[at + 2] | acl[at + 3] << 8;
        uint32_t id = acl[at + 4] | acl[at + 5] << 8 | acl[at + 6] << 16 |
                      static_cast<uint32_t>(acl[at + 7]) << 24;
        if ((perm & 2) != 0 && ((tag == 2 && id != geteuid()) || (tag == 8 && id != getegid())))
            return true;
    }
    return false;
}

bool split_path(const char *path, Split &split)
{
    split.length = strnlen(path, PATH_MAX);
    if (split.length == PATH_MAX)
        return fail(ENAMETOOLONG);
    const char *slash = static_cast<const char *>(memrchr(path, '/', split.length));
    split.base = slash != nullptr ? slash + 1 : path;
    split.base_length = split.length - static_cast<size_t>(split.base - path);
    if (split.base_length > NAME_MAX)
        return fail(ENAMETOOLONG);
    split.directory =
        split.base_length == 0 || strcmp(split.base, ".") == 0 || strcmp(split.base, "..") == 0;
    split.dir_length = slash == nullptr ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
    return true;
}

bool open_directory(const char *path, size_t length, Place &place)
{
    Here here;
    Rest rest;
    place.links = 0;
    if (!start(here, path) || !rest.push(path, length) || !walk(here, rest, place.links))
        return false;
    return finish(here, place);
}

bool follow(Place &place, char (&name)[NAME_MAX + 1])
{
    for (int &links = place.links;;) {
        struct stat st {};
        if (fstatat(place.dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            return true;
        Here here;
        here.fd = place.dir;
        here.from = place.from;
        place.dir = -1;
        Rest rest;
        if (!take_link(here, name, st, links, rest))
            return false;
        here.from = st.st_uid;
        // The target's last component is the file; the rest is walked.
        const char *text = rest.text + rest.start;
        size_t length = sizeof rest.text - rest.start;
        while (length > 0 && text[length - 1] != '/')
            --length;
        size_t base = sizeof rest.text - rest.start - length;
        if (base == 0 || base > NAME_MAX || (base == 1 && text[length] == '.') ||
            (base == 2 && text[length] == '.' && text[length + 1] == '.'))
            return fail(base > NAME_MAX ? ENAMETOOLONG : EISDIR);
        memcpy(name, text + length, base);
        name[base] = '\0';
        bool absolute = text[0] == '/';
        memmove(rest.text + sizeof rest.text - length, text, length);
        rest.start = sizeof rest.text - length;
        if (absolute && !here.go_to_root())
            return false;
        if (!walk(here, rest, links) || !finish(here, place))
            return false;
    }
}

int open_to_read(const Place &place, const char *name, struct stat &st, bool plain)
{
    if (fstatat(place.dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    int refused = plain && !S_ISREG(st.st_mode)      ? (S_ISDIR(st.st_mode) ? EISDIR : EPERM)
                  : !may_pass(place.from, st.st_uid) ? EACCES
                                                     : 0;
    if (refused != 0) {
        errno = refused;
        return -1;
    }
    int fd = open_at(place.dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The file checked is the file opened, and reads wait for a pipe's
    // writer once it has one.
    struct stat now {};
    bool same = fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    if (!same || fcntl(fd, F_SETFL, 0) != 0) {
        int error = same ? errno : ESTALE;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace pwent
