// SPDX-License-Identifier: MIT
#include "pwcopy.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Room for the longest line and a read's worth beyond it, so that each
// read asks for a large block whatever part of a line is pending.
constexpr size_t buffer_size = longest_line + (64 << 10);

// openat2's argument as the kernel defines it, whose headers may be
// missing.
struct open_how {
    uint64_t flags, mode, resolve;
};
constexpr uint64_t resolve_no_magiclinks = 0x02, resolve_no_symlinks = 0x04;

// The name in dir, refused as a link (ELOOP) if it is one.
int open_component(int dir, const char *name, int flags)
{
    int fd = openat(dir, name, flags | O_NOFOLLOW);
    struct stat st {};
    int error = errno;
    if (fd < 0 && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        error = ELOOP;
    errno = error;
    return fd;
}

// A component at a time, where the kernel has no openat2 (before 5.6, or
// an emulator's).  The root is named by absolute names rather than opened,
// so that an emulator that maps a target's root (qemu-user's -L) finds the
// files the kernel does.
int open_without_links(const char *name, int flags)
{
    int dir = AT_FDCWD;
    bool root = name[0] == '/';
    for (const char *rest = name;;) {
        rest += strspn(rest, "/");
        size_t length = strcspn(rest, "/");
        const char *after = rest + length + strspn(rest + length, "/");
        bool last = *after == '\0';
        char part[NAME_MAX + 2];
        int fd = -1;
        errno = ENAMETOOLONG;
        // "/" and "dir/" end in the directory itself.
        if (length <= NAME_MAX &&
            snprintf(part, sizeof part, "%s%.*s", root ? "/" : "",
                     length == 0 ? 1 : static_cast<int>(length), length == 0 ? "." : rest) > 0)
            fd = open_component(dir, part, last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC);
        int error = errno;
        if (dir != AT_FDCWD)
            close(dir);
        errno = error;
        if (fd < 0 || last)
            return fd;
        dir = fd;
        root = false;
        rest = after;
    }
}

} // namespace

int open_input(const char *name, Links links)
{
    if (strcmp(name, "-") == 0)
        return STDIN_FILENO;
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    if (links == Links::followed) {
        fd = open(name, flags);
    } else {
        open_how how{flags | O_NOFOLLOW, 0, resolve_no_symlinks | resolve_no_magiclinks};
#if defined(SYS_openat2)
        fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how));
#else
        errno = ENOSYS;
#endif
        // A container's filter may refuse the call as not permitted.
        if (fd < 0 && (errno == ENOSYS || errno == EPERM))
            fd = open_without_links(name, flags);
    }
    // Reads wait again, now that a pipe with no writer did not stop the open.
    if (fd >= 0 && fcntl(fd, F_SETFL, 0) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

Reader::Reader(int fd) : fd_(fd), buffer_(static_cast<char *>(malloc(buffer_size))) {}

Reader::~Reader()
{
    free(buffer_);
}

Read Reader::next(char *&line, size_t &length)
{
    for (;;) {
        char *from = buffer_ + searched_;
        auto *lf = static_cast<char *>(memchr(from, '\n', end_ - searched_));
        if (lf != nullptr) {
            line = buffer_ + start_;
            length = static_cast<size_t>(lf + 1 - line);
            start_ = searched_ = static_cast<size_t>(lf + 1 - buffer_);
            if (length > longest_line)
                return Read::too_long;
            return Read::line;
        }
        searched_ = end_;
        if (end_ - start_ >= longest_line)
            return Read::too_long;
        if (ended_ && start_ == end_)
            return Read::end;
        if (ended_) {
            line = buffer_ + start_;
            length = end_ - start_;
            start_ = searched_ = end_;
            return Read::line;
        }
        Read got = fill();
        if (got != Read::line)
            return got;
    }
}

// More of INPUT after what is pending, moved to the front.  A signal that
// the run ignores may still cut a read short under an emulator such as
// qemu-user; the read is then made again.
Read Reader::fill()
{
    size_t pending = end_ - start_;
    if (start_ != 0) {
        memmove(buffer_, buffer_ + start_, pending);
        searched_ -= start_;
        start_ = 0;
        end_ = pending;
    }
    for (;;) {
        if (!wait_unless_signalled(fd_, nullptr))
            return Read::signalled;
        ssize_t n = read(fd_, buffer_ + end_, buffer_size - end_);
        if (n > 0) {
            end_ += static_cast<size_t>(n);
            return Read::line;
        }
        if (n == 0) {
            ended_ = true;
            return Read::line;
        }
        if (errno != EINTR)
            return Read::error;
    }
}
