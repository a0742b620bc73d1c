// SPDX-License-Identifier: MIT
// One account's line changed, added or removed in a password file, as
// chfn, chsh, usermod and userdel need: every other line is copied as the
// bytes it is, never parsed nor formatted again.
#include "update.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

using namespace pwent;

namespace {

ssize_t read_some(int fd, char *buffer, size_t size)
{
    ssize_t got;
    while ((got = read(fd, buffer, size)) < 0 && errno == EINTR) {
    }
    return got;
}

bool put(FILE *out, const char *bytes, size_t length)
{
    return length == 0 || fwrite(bytes, 1, length, out) == length;
}

// What follows the changed line, copied by the kernel where it can.
bool copy_rest(pwent_update &u, char *buffer, size_t size)
{
    if (fflush(u.next) != 0)
        return false;
    for (;;) {
        ssize_t n = copy_file_range(u.old_fd, nullptr, u.new_fd, nullptr, size_t{1} << 30, 0);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            break;
    }
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return false;
    for (;;) {
        ssize_t got = read_some(u.old_fd, buffer, size);
        if (got <= 0)
            return got == 0;
        if (!put(u.next, buffer, static_cast<size_t>(got)))
            return false;
    }
}

class Rewrite {
public:
    Rewrite(pwent_update &u, const char *name, const passwd *entry)
        : u_(u), name_(name), length_(strlen(name)), entry_(entry)
    {
    }
    int run();

private:
    // The name field and its colon, from byte `at` of the name, against
    // the n bytes at p.
    bool key_matches(size_t at, const char *p, size_t n) const
    {
        size_t in_name = at < length_ ? (n < length_ - at ? n : length_ - at) : 0;
        return memcmp(p, name_ + at, in_name) == 0 && (in_name == n || p[in_name] == ':');
    }
    bool block(const char *p, const char *end);
    bool replace() { return entry_ == nullptr || putpwent(entry_, u_.next) == 0; }

    pwent_update &u_;
    const char *name_;
    size_t length_;
    const passwd *entry_;
    // At a line's start, `matched` bytes of its name field are the name's
    // and held back; in the middle of another line; in the line being
    // replaced; past it.
    enum { start, middle, skip, tail } state_ = start;
    size_t matched_ = 0;
};

bool Rewrite::block(const char *p, const char *end)
{
    const char *pending = p;
    while (p < end) {
        if (state_ == start) {
            size_t left = static_cast<size_t>(end - p), want = length_ + 1 - matched_;
            size_t n = left < want ? left : want;
            if (!key_matches(matched_, p, n)) {
                if (!put(u_.next, name_, matched_))
                    return false;
                matched_ = 0;
                state_ = middle;
                continue;
            }
            if (!put(u_.next, pending, static_cast<size_t>(p - pending)))
                return false;
            p += n;
            pending = p;
            if (n < want) {
                matched_ += n;
                continue;
            }
            if (!replace())
                return false;
            state_ = skip;
            continue;
        }
        if (state_ == tail)
            break;
        const auto *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        p = lf != nullptr ? lf + 1 : end;
        if (state_ == skip)
            pending = p;
        if (lf != nullptr)
            state_ = state_ == skip ? tail : start;
    }
    return put(u_.next, pending, static_cast<size_t>(end - pending));
}

int Rewrite::run()
{
    char last = '\n';
    while (u_.old_fd >= 0 && state_ != tail) {
        ssize_t got = read_some(u_.old_fd, u_.old_buffer, sizeof u_.old_buffer);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        last = u_.old_buffer[got - 1];
        if (!block(u_.old_buffer, u_.old_buffer + got))
            return -1;
    }
    if (state_ == tail)
        return copy_rest(u_, u_.old_buffer, sizeof u_.old_buffer) ? 0 : -1;
    if (state_ == skip)
        return 0;
    // The name was not found: what was held back of a last line is that
    // line's, and the entry goes at the end, on a line of its own.
    if (!put(u_.next, name_, matched_))
        return -1;
    if (entry_ == nullptr) {
        errno = ENOENT;
        return -1;
    }
    if (last != '\n' && !put(u_.next, "\n", 1))
        return -1;
    return replace() ? 0 : -1;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int pwent_update_entry(const char *path,
                                                                         const char *name,
                                                                         const passwd *entry,
                                                                         int wait)
{
    NoCancel hold;
    if (name == nullptr || name[0] == '\0' || strpbrk(name, ":\n") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    pwent_update *u = pwent_update_begin(path, wait, 0);
    if (u == nullptr)
        return -1;
    if (Rewrite(*u, name, entry).run() != 0) {
        int error = errno;
        pwent_update_abort(u);
        errno = error;
        return -1;
    }
    return pwent_update_commit(u);
}
