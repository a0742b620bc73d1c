// SPDX-License-Identifier: MIT
#include "pwcopy.h"

#include <pwent.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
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
    bool open(const char *name)
    {
        bool standard = strcmp(name, "-") == 0;
        shown = standard ? "standard input" : escaped(name);
        stream = standard ? stdin : fopen(name, "re");
        if (stream == nullptr)
            report(shown + ": " + reason(errno));
        return stream != nullptr;
    }
};

// Streams every line from in to out: account entries through putpwent,
// kept lines as they stand.  False once a problem is reported.
bool copy(const Input &in, const Output &out)
{
    char *line = nullptr;
    size_t capacity = 0;
    long number = 0, entries = 0;
    bool copied = false;
    for (;;) {
        errno = 0;
        ssize_t length = getline(&line, &capacity, in.stream);
        if (length < 0) {
            // Running out of memory sets neither end-of-file nor the error flag.
            if (!feof(in.stream) || ferror(in.stream))
                report(in.shown + ":" + std::to_string(number + 1) +
                       ": cannot be read: " + reason(errno));
            else if (entries == 0)
                report(in.shown + ": no entries");
            else
                copied = true;
            break;
        }
        ++number;
        passwd pw{};
        std::string problem;
        Line kind = parse(line, static_cast<size_t>(length), pw, problem);
        if (kind == Line::refused) {
            report(in.shown + ":" + std::to_string(number) + ": " + problem);
            break;
        }
        if (kind == Line::entry || line[0] == '+' || line[0] == '-')
            ++entries;
        bool written = kind == Line::entry ? putpwent(&pw, out.stream) == 0
                                           : fwrite(line, 1, static_cast<size_t>(length),
                                                    out.stream) == static_cast<size_t>(length);
        if (!written) {
            output_failed(out, "cannot write", errno);
            break;
        }
    }
    free(line);
    return copied;
}

// The file that path finally names: a symbolic link stays as it is, and
// the file it points to is the one replaced.
bool follow_links(std::string &path, const std::string &shown)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        std::string target(PATH_MAX, '\0');
        ssize_t n = readlink(path.c_str(), &target[0], target.size());
        if (n < 0 || static_cast<size_t>(n) == target.size()) {
            report(shown + ": cannot read the link: " + reason(n < 0 ? errno : ENAMETOOLONG));
            return false;
        }
        target.resize(static_cast<size_t>(n));
        if (target[0] != '/')
            target.insert(0, directory_of(path) + "/");
        path = target;
    }
    report(shown + ": " + reason(ELOOP));
    return false;
}

// Extended attributes carry ACLs and security labels; a file system
// without them has none to keep.
bool copy_attributes(const char *from, int to, std::string &failed)
{
    ssize_t size = llistxattr(from, nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP;
    std::vector<char> names(static_cast<size_t>(size) + 1);
    size = llistxattr(from, names.data(), names.size());
    if (size < 0)
        return false;
    for (const char *name = names.data(); name < names.data() + size; name += strlen(name) + 1) {
        failed = name;
        ssize_t length = lgetxattr(from, name, nullptr, 0);
        if (length < 0)
            return false;
        std::vector<char> value(static_cast<size_t>(length) + 1);
        length = lgetxattr(from, name, value.data(), value.size());
        if (length < 0 || fsetxattr(to, name, value.data(), static_cast<size_t>(length), 0) != 0)
            return false;
    }
    return true;
}

// The replacement takes on what the old file is: owner and group first,
// since changing them clears the set-ID bits, then its extended attributes,
// then its mode, so set-ID bits survive only where they were.
bool keep_what_it_is(const char *old, const struct stat *st, int fd, const Output &out)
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

// The new file, in the directory of the file it replaces.  Where the file
// system can, it has no name until it is complete (O_TMPFILE), so that a
// run killed outright leaves nothing; elsewhere its name holds our process
// ID, so that a later run can tell it is a dead run's.
struct NewFile {
    int fd = -1;
    bool anonymous = false;
};

bool create_new_file(const std::string &dir, Owned &temp, NewFile &file, const Output &out)
{
    file.fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (file.fd >= 0) {
        file.anonymous = true;
        return true;
    }
    const std::string name = dir + "/.pwcopy-" + std::to_string(getpid()) + "-XXXXXX";
    if (temp.create(name, [&](char *path) {
            file.fd = mkostemp(path, O_CLOEXEC);
            return file.fd >= 0;
        }))
        return true;
    output_failed(out, ("cannot create a temporary file in " + escaped(dir)).c_str(), errno);
    return false;
}

// Gives an anonymous file a temporary name, through /proc, or directly
// where the process may (CAP_DAC_READ_SEARCH).
bool name_new_file(const std::string &dir, int fd, Owned &temp)
{
    const std::string name = dir + "/.pwcopy-" + std::to_string(getpid()) + "-new";
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    unlink(name.c_str()); // a dead run of the same process ID may have left it
    return temp.create(name, [&](char *path) {
        return linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0 ||
               linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0;
    });
}

} // namespace

// The new file is complete, like the old, and on disk before it takes the
// old file's name; the directory is synced so that the rename lasts.
int replace(const char *input, const char *output)
{
    Output out{nullptr, escaped(output), true};
    std::string file = output;
    if (file.back() == '/') {
        report(out.shown + ": names a directory, not a file");
        return 1;
    }
    if (!follow_links(file, out.shown))
        return 1;
    const std::string dir = directory_of(file);
    // Declared first, so that they go last: the locks in their reverse
    // order, after the temporary file.
    Locks locks;
    Owned temp(temp_slot);
    if (!locks.take(output, out))
        return 1;
    remove_leftovers(output, file);

    Input in;
    if (!in.open(input))
        return 1;
    struct stat old {};
    bool exists = stat(file.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) {
        output_failed(out, "cannot be read", errno);
        return 1;
    }
    if (exists && !S_ISREG(old.st_mode)) {
        report(out.shown + ": not a regular file");
        return 1;
    }
    NewFile next;
    if (!create_new_file(dir, temp, next, out)) {
        return 1;
    }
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
    done = done && keep_what_it_is(file.c_str(), exists ? &old : nullptr, next.fd, out);
    if (done && fsync(next.fd) != 0) {
        output_failed(out, "cannot sync", errno);
        done = false;
    }
    // With the signals blocked, the new file takes a name and then the old
    // file's: a signal then would leave the temporary name behind.
    sigset_t mask;
    block_fatal_signals(&mask);
    if (done && next.anonymous && !name_new_file(dir, next.fd, temp)) {
        output_failed(out, "cannot give the new file a name", errno);
        done = false;
    }
    if (fclose(out.stream) != 0 && done) {
        output_failed(out, "cannot write", errno);
        done = false;
    }
    bool renamed = done && rename(temp.path(), file.c_str()) == 0;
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
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || fsync(dir_fd) != 0) {
        report(out.shown + ": is replaced, but its directory cannot be synced: " + reason(errno));
        if (dir_fd >= 0)
            close(dir_fd);
        return 1;
    }
    close(dir_fd);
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
