// SPDX-License-Identifier: MIT
#include "pwcopy.h"

#include <pwent.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Standard input as it comes; a file opened only now, under the locks,
// so that what is read is what no account tool is changing.  A file is
// closed with the Input.
struct Input {
    FILE *stream = nullptr;
    std::string shown;

    Input() = default;
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    ~Input()
    {
        if (stream != nullptr && stream != stdin)
            (void)fclose(stream); // read-only: the reads saw any error
    }
    // Without waiting on a pipe that no one writes.
    bool open(const char *name)
    {
        bool standard = strcmp(name, "-") == 0;
        shown = standard ? "standard input" : escaped(name);
        if (standard) {
            stream = stdin;
            return true;
        }
        int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && fcntl(fd, F_SETFL, 0) == 0)
            return adopt(fd);
        report(shown + ": " + reason(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    bool adopt(int fd)
    {
        stream = fdopen(fd, "r");
        if (stream != nullptr)
            return true;
        report(shown + ": " + reason(errno));
        close(fd);
        return false;
    }
};

enum class Read { line, end, error, too_long };

// One line into line, its line feed included; at most longest_line bytes.
Read read_line(FILE *in, std::string &line)
{
    line.clear();
    for (;;) {
        int c = getc_unlocked(in);
        if (c == EOF && ferror(in) && errno == EINTR) {
            // Nothing was read.  Every signal pwcopy catches ends the run,
            // but an emulator such as qemu-user lets one the run ignores
            // cut a read short.
            clearerr(in);
            continue;
        }
        if (c == EOF)
            return ferror(in) ? Read::error : line.empty() ? Read::end : Read::line;
        if (line.size() == longest_line)
            return Read::too_long;
        line += static_cast<char>(c);
        if (c == '\n')
            return Read::line;
    }
}

// Streams every line from in to out: account entries through putpwent,
// kept lines as they stand.  False once a problem is reported.
bool copy(const Input &in, const Output &out)
{
    std::string line;
    line.reserve(4096);
    long number = 0, entries = 0;
    auto line_shown = [&] { return in.shown + ":" + std::to_string(number + 1); };
    for (;;) {
        errno = 0;
        Read got = read_line(in.stream, line);
        const std::string where = line_shown();
        if (got == Read::error) {
            report(where + ": cannot be read: " + reason(errno));
            return false;
        }
        if (got == Read::too_long) {
            report(where + ": longer than " + std::to_string(longest_line) + " bytes");
            return false;
        }
        if (got == Read::end) {
            if (entries == 0)
                report(in.shown + ": no entries");
            return entries != 0;
        }
        ++number;
        passwd pw{};
        std::string problem;
        Line kind = parse(&line[0], line.size(), pw, problem);
        if (kind == Line::refused) {
            report(where + ": " + std::move(problem));
            return false;
        }
        if (kind == Line::entry || line[0] == '+' || line[0] == '-')
            ++entries;
        bool written = kind == Line::entry
                           ? putpwent(&pw, out.stream) == 0
                           : fwrite(line.data(), 1, line.size(), out.stream) == line.size();
        if (!written) {
            output_failed(out, "cannot write", errno);
            return false;
        }
    }
}

// The names of a file's extended attributes, which carry ACLs and
// security labels; none on a file system without them.
bool attribute_names(int fd, std::vector<std::string> &names)
{
    ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP;
    std::vector<char> list(static_cast<size_t>(size) + 1);
    size = flistxattr(fd, list.data(), list.size());
    if (size < 0)
        return false;
    for (const char *name = list.data(); name < list.data() + size; name += strlen(name) + 1)
        names.emplace_back(name);
    return true;
}

// The new file's attributes become the old one's, and only those: a
// default ACL of the directory that the new file took does not stay.
bool copy_attributes(int from, int to, std::string &failed)
{
    std::vector<std::string> old_names, new_names;
    if (!attribute_names(from, old_names) || !attribute_names(to, new_names))
        return false;
    for (const auto &name : new_names) {
        failed = name;
        if (std::find(old_names.begin(), old_names.end(), name) == old_names.end() &&
            fremovexattr(to, name.c_str()) != 0)
            return false;
    }
    for (const auto &name : old_names) {
        failed = name;
        ssize_t length = fgetxattr(from, name.c_str(), nullptr, 0);
        if (length < 0)
            return false;
        std::vector<char> value(static_cast<size_t>(length) + 1);
        length = fgetxattr(from, name.c_str(), value.data(), value.size());
        if (length < 0 ||
            fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(length), 0) != 0)
            return false;
    }
    return true;
}

// The replacement takes on what the old file is: owner and group first,
// since changing them clears the set-ID bits, then its extended attributes,
// then its mode, so set-ID bits survive only where they were.
bool keep_what_it_is(int old, const struct stat *st, int fd, const Output &out)
{
    if (st == nullptr) {
        mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, 0666 & ~mask) == 0)
            return true;
        output_failed(out, "cannot set the new file's mode", errno);
        return false;
    }
    if (fchown(fd, st->st_uid, st->st_gid) != 0) {
        output_failed(out, "cannot keep its owner and group", errno);
        return false;
    }
    std::string attribute;
    if (!copy_attributes(old, fd, attribute)) {
        std::string what = "cannot keep its extended attribute " + escaped(attribute);
        output_failed(out, attribute.empty() ? "cannot read its extended attributes" : what.c_str(),
                      errno);
        return false;
    }
    if (fchmod(fd, st->st_mode & 07777) != 0) {
        output_failed(out, "cannot keep its mode", errno);
        return false;
    }
    return true;
}

std::string temporary_name(const char *what)
{
    return ".pwcopy-" + std::to_string(getpid()) + "-" + what;
}

// The new file, in the directory of the file it replaces.  Where the file
// system can, it has no name until it is complete (O_TMPFILE), so that a
// run killed outright leaves nothing; elsewhere its name holds our process
// ID, so that a later run can tell it is a dead run's.
struct NewFile {
    int fd = -1;
    bool anonymous = false;
};

bool create_new_file(int dir, Owned &temp, NewFile &file, const Output &out)
{
    file.fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (file.fd >= 0) {
        file.anonymous = true;
        return true;
    }
    for (int n = 0; n < 100; ++n) {
        if (temp.create(
                dir, temporary_name(std::to_string(n).c_str()), [&](int at, const char *name) {
                    file.fd = openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                     0600);
                    return file.fd >= 0;
                }))
            return true;
        if (errno != EEXIST)
            break;
    }
    output_failed(out, "cannot create a temporary file beside it", errno);
    return false;
}

// Gives the file open as fd a new name in dir, through /proc, or directly
// where the process may (CAP_DAC_READ_SEARCH): the name is made new, like
// O_EXCL, so it is the file read or written and nothing planted.
bool link_open_file(int fd, int dir, Owned &slot, const char *what)
{
    const std::string name = temporary_name(what);
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    (void)unlinkat(dir, name.c_str(), 0); // a dead run of the same process ID may have left it
    return slot.create(dir, name, [&](int at, const char *path) {
        return linkat(AT_FDCWD, proc.c_str(), at, path, AT_SYMLINK_FOLLOW) == 0 ||
               linkat(fd, "", at, path, AT_EMPTY_PATH) == 0;
    });
}

// The file that OUTPUT leads to, as it is once the locks are held.  In a
// directory that others can write, a file of theirs is not root's to
// replace: its owner and mode would pass root's copy to them.
struct Old {
    Fd fd;
    struct stat st {};
};

bool open_old(const Place &file, Old &old, const Output &out)
{
    struct stat dir {};
    if (fstatat(file.dir.fd, file.name.c_str(), &old.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        output_failed(out, "cannot be read", errno);
        return false;
    }
    if (!S_ISREG(old.st.st_mode)) {
        report(out.shown + ": not a regular file");
        return false;
    }
    if (fstat(file.dir.fd, &dir) == 0 && others_can_write(dir) && old.st.st_uid != geteuid()) {
        output_refused(out, out.shown + ": belongs to user " + std::to_string(old.st.st_uid) +
                                ", in a directory that others can write");
        return false;
    }
    old.fd.fd =
        openat(file.dir.fd, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat now {};
    if (old.fd.fd < 0 || fstat(old.fd.fd, &now) != 0 || now.st_dev != old.st.st_dev ||
        now.st_ino != old.st.st_ino) {
        output_failed(out, "cannot be read", old.fd.fd < 0 ? errno : ESTALE);
        return false;
    }
    return true;
}

} // namespace

// The new file is complete, like the old, and on disk before it takes the
// old file's name; the directory is synced so that the rename lasts.
int replace(const char *input, const char *output, const Options &options)
{
    Output out{nullptr, escaped(output), true};
    const std::string path = output, name = base_of(path);
    if (path.back() == '/' || name == "." || name == "..") {
        report(out.shown + ": names a directory, not a file");
        return 1;
    }
    // The locks are OUTPUT's directory's, and so are its links: both are
    // resolved once, and every step after works on what was opened.
    const std::string shown_dir = escaped(path.substr(0, path.size() - name.size()));
    std::string problem;
    Fd dir(open_directory(directory_of(path), problem));
    if (dir.fd < 0) {
        output_refused(out,
                       out.shown + ": cannot open " + escaped(directory_of(path)) + ": " + problem);
        return 1;
    }
    // Declared in this order, so that they go in the reverse: the temporary
    // files, then the locks in their reverse order, and only then the
    // directories that name them.
    Place file;
    Locks locks;
    Owned temp(temp_slot), backup(backup_slot);
    if (!locks.take(dir.fd, name, shown_dir, options.lock_wait, out))
        return 1;
    if (!resolve(dir.fd, name, file, problem)) {
        output_refused(out, out.shown + ": " + problem);
        return 1;
    }
    remove_leftovers(dir.fd, name, file.dir.fd);

    Old old;
    if (!open_old(file, old, out))
        return 1;
    bool exists = old.fd.fd >= 0;
    // OUTPUT as its own INPUT is read through what was opened as OUTPUT.
    Input in;
    if (exists && strcmp(input, output) == 0) {
        in.shown = out.shown;
        if (!in.adopt(fcntl(old.fd.fd, F_DUPFD_CLOEXEC, 0)))
            return 1;
    } else if (!in.open(input)) {
        return 1;
    }
    NewFile next;
    if (!create_new_file(file.dir.fd, temp, next, out))
        return 1;
    out.stream = fdopen(next.fd, "w");
    if (out.stream == nullptr) {
        output_failed(out, "cannot write", errno);
        close(next.fd);
        return 1;
    }
    bool done = copy(in, out);
    if (done && fflush(out.stream) != 0) {
        output_failed(out, "cannot write", errno);
        done = false;
    }
    done = done && keep_what_it_is(old.fd.fd, exists ? &old.st : nullptr, next.fd, out);
    if (done && fsync(next.fd) != 0) {
        output_failed(out, "cannot sync", errno);
        done = false;
    }
    // With the signals blocked, the new file takes a name, the old one its
    // second name and then OUTPUT-, and the new file OUTPUT's: a signal in
    // between would leave a temporary name behind.
    sigset_t mask;
    block_fatal_signals(&mask);
    if (done && next.anonymous && !link_open_file(next.fd, file.dir.fd, temp, "new")) {
        output_failed(out, "cannot give the new file a name", errno);
        done = false;
    }
    if (fclose(out.stream) != 0 && done) {
        output_failed(out, "cannot write", errno);
        done = false;
    }
    if (done && exists && options.backup) {
        const std::string kept = file.name + "-";
        if (!link_open_file(old.fd.fd, file.dir.fd, backup, "old") ||
            renameat(file.dir.fd, backup.name(), file.dir.fd, kept.c_str()) != 0) {
            output_failed(out, ("cannot keep the old file as " + escaped(kept)).c_str(), errno);
            done = false;
        } else {
            backup.release();
        }
    }
    bool renamed = done && renameat(file.dir.fd, temp.name(), file.dir.fd, file.name.c_str()) == 0;
    int error = errno;
    if (renamed)
        temp.release();
    restore_signals(&mask);
    if (!done)
        return 1;
    if (!renamed) {
        output_failed(out, "cannot replace it", error);
        return 1;
    }
    if (fsync(file.dir.fd) != 0) {
        report(out.shown + ": is replaced, but its directory cannot be synced: " + reason(errno));
        return 1;
    }
    return 0;
}

int to_standard_output(const char *input)
{
    Output out{stdout, "standard output", false};
    Input in;
    if (!in.open(input))
        return 1;
    bool done = copy(in, out);
    if (fflush(stdout) != 0 && done) {
        output_failed(out, "cannot write", errno);
        done = false;
    }
    return done ? 0 : 1;
}
