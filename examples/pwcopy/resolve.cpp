// SPDX-License-Identifier: MIT
#include "pwcopy.h"

#include <fcntl.h>

#include <vector>

namespace {

// As many as the kernel follows in one path.
constexpr int most_links = 40;

// The kernel's rule (fs.protected_symlinks): in a sticky directory that
// anyone can write, such as /tmp, a link is followed only if it is the
// follower's own or the directory owner's.
bool may_follow(const struct stat &dir, const struct stat &link)
{
    bool shared = (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !shared || link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

// The link `name` in dir, whose metadata is here, if root may follow it;
// "" and why if not.
std::string trusted_target(int dir, const char *name, const struct stat &here,
                           const struct stat &link, std::string &problem)
{
    if (!may_follow(here, link)) {
        problem = "a symbolic link of user " + std::to_string(link.st_uid) +
                  " in a sticky directory that others can write, which root does not follow";
        return "";
    }
    std::string target(PATH_MAX, '\0');
    ssize_t n = readlinkat(dir, name, &target[0], target.size());
    if (n <= 0 || static_cast<size_t>(n) == target.size()) {
        problem = "cannot read the link: " + reason(n < 0 ? errno : ENAMETOOLONG);
        return "";
    }
    target.resize(static_cast<size_t>(n));
    return target;
}

// Pushes the components of path, first on top.
void push_components(const std::string &path, std::vector<std::string> &stack)
{
    std::vector<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = slash + 1;
    }
    stack.insert(stack.end(), parts.rbegin(), parts.rend());
}

// The directory a walk has reached: one held open, or the root, which is
// named by absolute paths rather than opened, as an emulator that maps a
// target's root (qemu-user's -L) then finds the same files the kernel does.
struct Here {
    int fd = -1;
    bool root = false;
    int dir() const { return root ? AT_FDCWD : fd; }
    std::string name(const std::string &part) const { return root ? "/" + part : part; }
    bool stat(struct stat &st) const { return root ? ::stat("/", &st) == 0 : fstat(fd, &st) == 0; }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        root = false;
    }
};

// Walks path from at, a component at a time: each directory is opened
// with O_NOFOLLOW, and each link is read and checked before it is taken.
int walk(int at, const std::string &path, int &links, std::string &problem)
{
    Here here;
    if (path[0] == '/')
        here.root = true;
    else
        here.fd = fcntl(at, F_DUPFD_CLOEXEC, 0);
    std::vector<std::string> rest;
    push_components(path, rest);
    while ((here.root || here.fd >= 0) && !rest.empty()) {
        const std::string part = here.name(rest.back());
        rest.pop_back();
        struct stat st {};
        if (fstatat(here.dir(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            std::string target;
            struct stat dir {};
            if (!here.stat(dir))
                problem = reason(errno);
            else
                target = trusted_target(here.dir(), part.c_str(), dir, st, problem);
            if (target.empty() || ++links > most_links) {
                if (problem.empty())
                    problem = reason(ELOOP);
                here.close();
                return -1;
            }
            push_components(target, rest);
            if (target[0] == '/') {
                here.close();
                here.root = true;
            }
            continue;
        }
        int next =
            openat(here.dir(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        here.close();
        here.fd = next;
        errno = error;
    }
    if (here.root)
        here.fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here.fd < 0 && problem.empty())
        problem = reason(errno);
    return here.fd;
}

} // namespace

bool others_can_write(const struct stat &dir)
{
    return dir.st_uid != geteuid() || (dir.st_mode & S_IWOTH) != 0 ||
           ((dir.st_mode & S_IWGRP) != 0 && dir.st_gid != getegid());
}

int open_directory(const std::string &path, std::string &problem)
{
    int links = 0;
    Fd here(path[0] == '/' ? -1 : open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (here.fd < 0 && path[0] != '/') {
        problem = reason(errno);
        return -1;
    }
    return walk(here.fd, path, links, problem);
}

bool resolve(int dir, const std::string &name, Place &place, std::string &problem)
{
    place.dir.fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    place.name = name;
    for (int links = 0; place.dir.fd >= 0;) {
        struct stat st {};
        if (fstatat(place.dir.fd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode))
            return true;
        struct stat here {};
        if (fstat(place.dir.fd, &here) != 0) {
            problem = reason(errno);
            return false;
        }
        std::string target = trusted_target(place.dir.fd, place.name.c_str(), here, st, problem);
        if (target.empty())
            return false;
        if (++links > most_links) {
            problem = reason(ELOOP);
            return false;
        }
        place.name = base_of(target);
        if (place.name.empty() || place.name == "." || place.name == "..") {
            problem = "the link names a directory, not a file";
            return false;
        }
        int next = walk(place.dir.fd, directory_of(target), links, problem);
        close(place.dir.fd);
        place.dir.fd = next;
    }
    return false;
}
