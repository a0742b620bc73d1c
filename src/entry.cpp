// SPDX-License-Identifier: MIT
// One account's line read, changed, added or removed in an account file,
// as chfn, chsh, usermod and userdel need: every other line is copied as
// the bytes it is, never parsed nor formatted again.  The old file is read
// here by its descriptor at given offsets, so that its stream, which the
// caller may be reading, neither moves nor shares a buffer with it.
#include "errors.h"
#include "update.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

using namespace pwent;

namespace {

// A colon or line feed in the name would let "NAME:" match across a field or line boundary: "a:b"
// would match a line of account "a" whose next field is "b". find_line relies on this when it
// looks for line feeds.
bool valid_name(const char *name)
{
    return name != nullptr && name[0] != '\0' && strpbrk(name, ":\n") == nullptr;
}

// A write may take fewer bytes than asked, so the loop goes on from where the last one stopped. On
// false, part of the bytes may already be in the file.
bool write_all(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = retry([&] { return write(fd, bytes, length); });
        if (n < 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The old file's bytes from `from` to `to` (-1: its end) onto the new
// file, copied by the kernel where it can.
bool copy_range(pwent_update &u, off_t from, off_t to)
{
    // The kernel advances `at` itself, while the null output offset makes it write at the new
    // descriptor's own position, just after what write_all put there.
    off_t at = from;
    bool by_kernel = true;
    while (to < 0 || at < to) {
        size_t want = to < 0 ? size_t{1} << 30 : static_cast<size_t>(to - at);
        ssize_t n;
        if (by_kernel) {
            n = retry([&] { return copy_file_range(u.old_fd, &at, u.new_fd, nullptr, want, 0); });
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
                // A failed call leaves `at` alone, so the pread branch goes on from the same byte
                // even if earlier calls copied some.
                by_kernel = false;
                continue;
            }
        } else {
            size_t size = want < sizeof u.read_buffer ? want : sizeof u.read_buffer;
            n = retry([&] { return pread(u.old_fd, u.read_buffer, size, at); });
            if (n > 0 && !write_all(u.new_fd, u.read_buffer, static_cast<size_t>(n)))
                return false;
            at += n > 0 ? n : 0;
        }
        if (n < 0)
            return false;
        // End of file is success when the copy was to run to the end. With a fixed `to` it means
        // that the old file is shorter than the range, which is an error.
        if (n == 0)
            return to < 0 || fail(EIO);
    }
    return true;
}

// A stream that only counts, on which putpwent shows whether it takes an
// entry before a byte of the new file is written.
ssize_t count(void *, const char *, size_t size)
{
    return static_cast<ssize_t>(size);
}

// Formats the entry into the counting stream, so a refusal shows with putpwent's errno. That errno
// is saved because fclose may change it.
bool takes(const passwd *entry)
{
    FILE *probe =
        fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, count, nullptr, nullptr});
    if (probe == nullptr)
        return false;
    bool taken = putpwent(entry, probe) == 0;
    int error = errno;
    (void)fclose(probe);
    errno = error;
    return taken;
}

// The new file, whole: the old one with NAME's line replaced by what
// `write_line` writes, or removed where it writes nothing.
template <typename WriteLine>
int put(pwent_update &u, const char *name, const char *new_name, size_t new_length,
        WriteLine write_line)
{
    if (fflush(u.next) != 0)
        return -1;
    // The put needs an untouched new file: EINVAL after an earlier successful put, or if the
    // stream stands anywhere but at its start.
    if (u.put || ftello(u.next) != 0)
        return errno = EINVAL, -1;
    size_t length = strlen(name);
    bool removes = new_name == nullptr;
    // A rename must not collide with another account. Changing "ann" to "anna" differs in length
    // (3 and 4), so "anna" is looked up first, without copying, and EEXIST leaves the new file
    // empty. The new name is compared by length since it may be the front of a whole line, with no
    // NUL after it.
    if (!removes && (new_length != length || memcmp(new_name, name, length) != 0)) {
        Line other;
        if (!find_line(u, new_name, new_length, other, false))
            return -1;
        if (other.found)
            return errno = EEXIST, -1;
    }
    // One pass: what comes before the line is written as it is read.
    u.spoiled = true;
    Line line;
    if (!find_line(u, name, length, line, true))
        return -1;
    // By now the search has copied the whole old file. Cutting the new file to nothing and
    // rewinding both descriptor and stream restores the starting state, so another put may follow
    // the ENOENT.
    if (!line.found && removes) {
        // Nothing is written after all.
        if (ftruncate(u.new_fd, 0) != 0 || lseek(u.new_fd, 0, SEEK_SET) != 0 ||
            fseeko(u.next, 0, SEEK_SET) != 0)
            return -1;
        u.spoiled = false;
        return errno = ENOENT, -1;
    }
    bool written = true;
    // The old file's last line lacks its line feed, so one is added before the new line; otherwise
    // the two would run together. An empty file counts as ending in one and gets no blank line.
    if (!line.found && !line.ends_in_line_feed)
        written = write_all(u.new_fd, "\n", 1);
    written = written && (removes || write_line());
    if (written && line.found)
        written = copy_range(u, line.end, -1);
    // The stream takes up where the descriptor's writes end.
    if (!written || fseeko(u.next, 0, SEEK_END) != 0)
        return -1;
    // If the position cannot be read, put_size is negative: the update stays spoiled and is not
    // marked as put.
    u.put_size = ftello(u.next);
    u.put = u.put_size >= 0;
    u.spoiled = !u.put;
    return u.put ? 0 : -1;
}

} // namespace

namespace pwent {

// Scans the old file block by block for the first line that starts with "NAME:"; later duplicates
// are not looked at. Returns true even when there is no such line, so callers must test
// line.found; false means an I/O error. The match state outlives a block, since a name may
// straddle two reads.
bool find_line(pwent_update &u, const char *name, size_t length, Line &line, bool copy)
{
    line = Line{};
    off_t offset = 0, start = 0;
    // At a line's start, how much of "NAME:" its first bytes have matched.
    size_t matched = 0;
    bool candidate = true;
    char last = '\n';
    // Copying, what is written: all before the line that is being matched,
    // whose bytes are held back until it is known not to be NAME's.
    off_t written = 0;
    auto emit = [&](off_t to) {
        bool ok = to <= written || write_all(u.new_fd, u.read_buffer + (written - offset),
                                             static_cast<size_t>(to - written));
        written = to > written ? to : written;
        return ok;
    };
    // Held bytes from before this block are the name's own.
    auto emit_held = [&](off_t to) {
        bool ok = to <= written || write_all(u.new_fd, name, static_cast<size_t>(to - written));
        written = to > written ? to : written;
        return ok;
    };
    // A negative descriptor skips the loop and so acts as an empty file.
    while (u.old_fd >= 0) {
        ssize_t got =
            retry([&] { return pread(u.old_fd, u.read_buffer, sizeof u.read_buffer, offset); });
        if (got < 0)
            return false;
        if (got == 0)
            break;
        const char *p = u.read_buffer, *end = p + got;
        last = end[-1];
        while (p < end) {
            if (line.found) {
                const auto *lf =
                    static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
                if (lf != nullptr) {
                    line.end = offset + (lf + 1 - u.read_buffer);
                    line.ends_in_line_feed = true;
                    return true;
                }
                break;
            }
            if (candidate) {
                // n is how much of "NAME:" is still to match, clipped to the block; in_name is the
                // part of n before the colon. With "ann", 2 matched and 10 bytes left, n is 2 and
                // in_name 1: one "n" is compared, then the colon. The colon is tested apart
                // because name[length] need not be one.
                size_t n = length + 1 - matched, left = static_cast<size_t>(end - p);
                n = n < left ? n : left;
                size_t in_name =
                    matched < length ? (n < length - matched ? n : length - matched) : 0;
                if (memcmp(p, name + matched, in_name) == 0 &&
                    (in_name == n || p[in_name] == ':')) {
                    matched += n;
                    p += n;
                    if (matched == length + 1) {
                        line.found = true;
                        line.start = start;
                        if (copy && !emit(start))
                            return false;
                        copy = false;
                    }
                    continue;
                }
                // p stays at the mismatching bytes, so a line feed among them is still found
                // below. If the last block ended in "an" and this one starts with "d", the held
                // "an" is now written out from the name.
                candidate = false;
                matched = 0;
                if (copy && !emit_held(offset))
                    return false;
            }
            const auto *lf =
                static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (lf == nullptr)
                break;
            p = lf + 1;
            start = offset + (p - u.read_buffer);
            candidate = true;
        }
        // This must happen before the next read overwrites the buffer. A line that may still be
        // NAME's is held back from its start; anything else goes out whole.
        if (copy && !emit(candidate ? start : offset + got))
            return false;
        offset += got;
    }
    // The file ended inside a possible match, such as "ann" with no colon: that is not the
    // account's line, so its held bytes are copied too.
    if (copy && !emit_held(offset))
        return false;
    // Reached with line.found set when the account's line is the last and has no line feed; its
    // end is then the end of the file.
    line.end = line.size = offset;
    line.ends_in_line_feed = last == '\n';
    return true;
}

} // namespace pwent

extern "C" {

__attribute__((visibility("default"))) int pwent_update_get_line(pwent_update *update,
                                                                 const char *name, char *buffer,
                                                                 size_t size)
{
    NoCancel hold;
    if (update == nullptr || !valid_name(name) || buffer == nullptr)
        return errno = EINVAL, -1;
    Line line;
    if (!find_line(*update, name, strlen(name), line, false))
        return -1;
    if (!line.found)
        return errno = ENOENT, -1;
    off_t length = line.end - line.start - (line.ends_in_line_feed ? 1 : 0);
    // The NUL needs a byte as well: a line of 20 characters needs a size of at least 21, and a
    // size of 0 always gives ERANGE.
    if (static_cast<uint64_t>(length) >= size)
        return errno = ERANGE, -1;
    for (off_t done = 0; done < length;) {
        ssize_t n = retry([&] {
            return pread(update->old_fd, buffer + done, static_cast<size_t>(length - done),
                         line.start + done);
        });
        if (n <= 0)
            return errno = n == 0 ? EIO : errno, -1;
        done += n;
    }
    buffer[length] = '\0';
    return 0;
}

// Splits the line in place, so the entry's strings point into the caller's buffer and last only as
// long as it does. The entry is filled in only after every check has passed, but a refused line
// may leave the buffer cut up.
__attribute__((visibility("default"))) int pwent_update_get_entry(pwent_update *update,
                                                                  const char *name, passwd *entry,
                                                                  char *buffer, size_t size)
{
    if (entry == nullptr)
        return errno = EINVAL, -1;
    if (pwent_update_get_line(update, name, buffer, size) != 0)
        return -1;
    char *fields[7];
    char *p = buffer;
    for (int i = 0; i < 7; ++i) {
        fields[i] = p;
        char *colon = strchr(p, ':');
        // Exactly seven fields: a colon must follow each of the first six, and none may be in the
        // seventh.
        if ((colon == nullptr) != (i == 6))
            return errno = EINVAL, -1;
        if (colon != nullptr) {
            *colon = '\0';
            p = colon + 1;
        }
    }
    uint32_t ids[2];
    for (int i = 0; i < 2; ++i) {
        const char *digits = fields[2 + i];
        uint64_t value = 0;
        if (*digits == '\0')
            return errno = EINVAL, -1;
        for (; *digits != '\0'; ++digits) {
            if (*digits < '0' || *digits > '9')
                return errno = EINVAL, -1;
            value = value * 10 + static_cast<unsigned>(*digits - '0');
            // Testing after each digit keeps the 64-bit value from overflowing however long the
            // field is: 4294967295 passes, 4294967296 is refused.
            if (value > UINT32_MAX)
                return errno = EINVAL, -1;
        }
        ids[i] = static_cast<uint32_t>(value);
    }
    entry->pw_name = fields[0];
    entry->pw_passwd = fields[1];
    entry->pw_uid = ids[0];
    entry->pw_gid = ids[1];
    entry->pw_gecos = fields[4];
    entry->pw_dir = fields[5];
    entry->pw_shell = fields[6];
    return 0;
}

// A null line removes the account. Otherwise the text up to its first colon is the new name, which
// may differ from `name`; the line is not checked for seven fields, and its line feed is added
// here.
__attribute__((visibility("default"))) int pwent_update_put_line(pwent_update *update,
                                                                 const char *name, const char *line)
{
    NoCancel hold;
    if (update == nullptr || !valid_name(name))
        return errno = EINVAL, -1;
    size_t length = line != nullptr ? strlen(line) : 0;
    size_t name_length = line != nullptr ? strcspn(line, ":") : 0;
    if (line != nullptr && (name_length == 0 || strchr(line, '\n') != nullptr))
        return errno = EINVAL, -1;
    return put(*update, name, line, name_length, [&] {
        return write_all(update->new_fd, line, length) && write_all(update->new_fd, "\n", 1);
    });
}

__attribute__((visibility("default"))) int pwent_update_put_entry(pwent_update *update,
                                                                  const char *name,
                                                                  const passwd *entry)
{
    NoCancel hold;
    if (update == nullptr || !valid_name(name))
        return errno = EINVAL, -1;
    // Asked before put so that a refused entry leaves the new file untouched and the update
    // usable.
    if (entry != nullptr && !takes(entry))
        return -1;
    const char *new_name = entry != nullptr ? entry->pw_name : nullptr;
    return put(*update, name, new_name, new_name != nullptr ? strlen(new_name) : 0, [&] {
        // find_line wrote through the descriptor, so the stream must first move to the end. The
        // flush then gets the entry into the file before copy_range adds the remaining lines
        // behind it.
        return fseeko(update->next, 0, SEEK_END) == 0 && putpwent(entry, update->next) == 0 &&
               fflush(update->next) == 0;
    });
}

__attribute__((visibility("default"))) int pwent_update_entry(const char *path, const char *name,
                                                              const passwd *entry, int wait)
{
    NoCancel hold;
    // Checked before the update begins, so a bad name takes no lock.
    if (!valid_name(name))
        return errno = EINVAL, -1;
    pwent_update *u = pwent_update_begin(path, wait, 0);
    if (u == nullptr)
        return -1;
    if (pwent_update_put_entry(u, name, entry) != 0) {
        // Keeps the errno of the failed put, which the abort could overwrite.
        int error = errno;
        pwent_update_abort(u);
        errno = error;
        return -1;
    }
    return pwent_update_commit(u);
}
}
