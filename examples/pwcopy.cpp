// SPDX-License-Identifier: MIT
// pwcopy [OPTION]... INPUT [OUTPUT]
//
// Copies a password file through putpwent, the way an account tool
// rewrites one: every line is parsed into a record and written back as it
// is read.  With OUTPUT the copy goes to a temporary file beside the file
// OUTPUT names (through any symbolic links), under the account tools' lock
// OUTPUT.lock; it takes on OUTPUT's owner, group, extended attributes and
// mode, is synced, and only then replaces OUTPUT, so OUTPUT is either the
// old file or the whole new one.  A malformed line, a read error or a write
// error stops the copy and leaves OUTPUT as it was.  To standard output,
// the lines before the one that stopped it have been written.
//
// Exit status: 0 copied, 1 refused or failed, 2 usage; a fatal signal
// removes the temporary file and the lock, then ends the run as usual.
#include <pwent.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char usage[] = "usage: pwcopy [--] INPUT [OUTPUT]\n"
                     "Copy the password file INPUT through putpwent to OUTPUT, replacing it\n"
                     "whole, or to standard output.  '-' is standard input or output.\n"
                     "  -h, --help     show this help\n"
                     "      --version  show the version\n"
                     "\n"
                     "INPUT is read a line at a time, so memory stays flat; a well-formed file\n"
                     "comes out byte for byte.  With OUTPUT, pwcopy takes the account tools'\n"
                     "lock OUTPUT.lock (a stale lock is taken over), writes a temporary file\n"
                     "beside the file OUTPUT names (a symbolic link stays a link), gives it\n"
                     "OUTPUT's owner, group, extended attributes and mode, syncs it and renames\n"
                     "it over OUTPUT, so OUTPUT is always the old file or the whole new one.\n"
                     "An INPUT with no entries, a line ending in a carriage return and any\n"
                     "malformed line are refused, naming INPUT and the line.\n"
                     "\n"
                     "Exit status: 0 copied, 1 refused or failed, 2 usage error.\n";

void report(const std::string &message)
{
    (void)fprintf(stderr, "pwcopy: %s\n", message.c_str());
}

// Text from INPUT or the command line, with control bytes shown escaped so
// that a message cannot move the terminal's cursor or fake a second line.
std::string escaped(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            (void)snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

std::string reason(int error)
{
    return strerror(error != 0 ? error : EIO);
}

// Files this run has made and must not leave behind: the temporary copy,
// the lock, and the file the lock is linked from.  A fatal signal removes
// those held; each is marked held with the signals blocked, so the handler
// never misses one nor removes one that is not ours.
struct Slot {
    char path[PATH_MAX];
    volatile sig_atomic_t held;
};
Slot slots[3];
sigset_t fatal;

void on_fatal_signal(int signal)
{
    for (const Slot &slot : slots)
        if (slot.held)
            unlink(slot.path);
    (void)raise(signal); // the handler was reset: the run ends as the signal says
}

void catch_fatal_signals()
{
    sigemptyset(&fatal);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND;
    for (int s : {SIGHUP, SIGINT, SIGTERM})
        sigaddset(&fatal, s);
    action.sa_mask = fatal;
    for (int s : {SIGHUP, SIGINT, SIGTERM})
        (void)sigaction(s, &action, nullptr);
}

class Owned {
public:
    explicit Owned(Slot &slot) : slot_(slot) {}
    ~Owned() { remove(); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;

    const char *path() const { return slot_.path; }
    // make(path) creates the file at path, which it may fill in (mkstemp).
    template <typename Make>
    bool create(const std::string &path, Make make)
    {
        if (path.size() >= sizeof slot_.path) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(slot_.path, path.c_str(), path.size() + 1);
        sigset_t old;
        sigprocmask(SIG_BLOCK, &fatal, &old);
        bool made = make(slot_.path);
        int error = errno;
        slot_.held = made;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        errno = error;
        return made;
    }
    // With the signals blocked, so that the handler cannot remove the name
    // again once another process may have taken it.
    void remove()
    {
        sigset_t old;
        sigprocmask(SIG_BLOCK, &fatal, &old);
        if (slot_.held)
            unlink(slot_.path);
        slot_.held = 0;
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
    // The file has a new name, or is no longer ours to remove.
    void release() { slot_.held = 0; }

private:
    Slot &slot_;
};

// Digits only, no sign, no leading zero (it would not survive the copy),
// and no more than 32 bits.
const char *id_problem(const char *text, uint32_t &value)
{
    if (*text == '\0')
        return "is empty";
    if (text[strspn(text, "0123456789")] != '\0')
        return "is not a plain decimal number";
    if (text[0] == '0' && text[1] != '\0')
        return "has a leading zero";
    uint64_t n = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        n = n * 10 + static_cast<unsigned>(*c - '0');
        if (n > UINT32_MAX)
            return "is larger than 4294967295";
    }
    value = static_cast<uint32_t>(n);
    return nullptr;
}

// Splits the line in place into the record; "" when it is well formed.
std::string parse(char *line, size_t length, passwd &pw)
{
    if (line[length - 1] != '\n')
        return "no line feed at the end";
    if (memchr(line, '\0', length) != nullptr)
        return "holds a NUL byte";
    if (length >= 2 && line[length - 2] == '\r')
        return "DOS line ending (a carriage return before the line feed)";
    line[length - 1] = '\0';
    char *field[7];
    size_t fields = 0;
    for (char *start = line;; ++fields) {
        char *end = strchr(start, ':');
        if (fields < 7)
            field[fields] = start;
        if (end == nullptr)
            break;
        *end = '\0';
        start = end + 1;
    }
    if (++fields != 7)
        return "has " + std::to_string(fields) + (fields == 1 ? " field" : " fields") + ", not 7";
    if (const char *problem = id_problem(field[2], pw.pw_uid))
        return "user ID '" + escaped(field[2]) + "' " + problem;
    if (const char *problem = id_problem(field[3], pw.pw_gid))
        return "group ID '" + escaped(field[3]) + "' " + problem;
    pw.pw_name = field[0];
    pw.pw_passwd = field[1];
    pw.pw_gecos = field[4];
    pw.pw_dir = field[5];
    pw.pw_shell = field[6];
    return "";
}

struct Input {
    FILE *stream;
    std::string shown;
};

struct Output {
    FILE *stream;
    std::string shown;
    bool replacing;
};

// A problem with the output; a file being replaced is left as it was.
void output_refused(const Output &out, const std::string &message)
{
    report(out.replacing ? message + "; " + out.shown + " is unchanged" : message);
}

void output_failed(const Output &out, const char *what, int error)
{
    output_refused(out, out.shown + ": " + what + ": " + reason(error));
}

// Streams every record from in to out; false once a problem is reported.
bool copy(const Input &in, const Output &out)
{
    char *line = nullptr;
    size_t capacity = 0;
    long number = 0;
    bool copied = false;
    for (;;) {
        errno = 0;
        ssize_t length = getline(&line, &capacity, in.stream);
        if (length < 0) {
            // Running out of memory sets neither end-of-file nor the error flag.
            if (!feof(in.stream) || ferror(in.stream))
                report(in.shown + ":" + std::to_string(number + 1) +
                       ": cannot be read: " + reason(errno));
            else if (number == 0)
                report(in.shown + ": no entries");
            else
                copied = true;
            break;
        }
        ++number;
        passwd pw{};
        std::string problem = parse(line, static_cast<size_t>(length), pw);
        if (!problem.empty()) {
            report(in.shown + ":" + std::to_string(number) + ": " + problem);
            break;
        }
        if (putpwent(&pw, out.stream) != 0) {
            output_failed(out, "cannot write", errno);
            break;
        }
    }
    free(line);
    return copied;
}

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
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

// The process ID a lock file names, or 0 if it names none.
pid_t lock_holder(const char *lock)
{
    char text[32] = {};
    int fd = open(lock, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    char *end = nullptr;
    long pid = strtol(text, &end, 10);
    bool whole = end != text && (*end == '\0' || strcmp(end, "\n") == 0);
    return whole && pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// The account tools' lock: a file holding our process ID, linked to
// FILE.lock, which link() makes only if no one holds it.  A lock whose
// process is gone is taken over once.
bool take_lock(Owned &lock, Owned &mine, const std::string &file, const Output &out)
{
    const std::string name = file + ".lock";
    bool made = mine.create(directory_of(file) + "/.pwlock-XXXXXX", [](char *path) {
        int fd = mkstemp(path);
        if (fd < 0)
            return false;
        std::string pid = std::to_string(getpid());
        bool written = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        if (close(fd) == 0 && written)
            return true;
        int error = errno;
        unlink(path);
        errno = error;
        return false;
    });
    if (!made) {
        output_failed(out, ("cannot create a lock file in " + escaped(directory_of(file))).c_str(),
                      errno);
        return false;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (lock.create(name, [&](char *path) { return link(mine.path(), path) == 0; })) {
            mine.remove();
            return true;
        }
        if (errno != EEXIST) {
            output_refused(out, escaped(name) + ": cannot create the lock: " + reason(errno));
            return false;
        }
        pid_t holder = lock_holder(name.c_str());
        if (holder == 0) {
            output_refused(out, escaped(name) +
                                    " names no process; remove it if no account tool is running");
            return false;
        }
        if (kill(holder, 0) == 0 || errno == EPERM) {
            report(out.shown + " is locked by process " + std::to_string(holder) + " (" +
                   escaped(name) + "); it is unchanged");
            return false;
        }
        if (unlink(name.c_str()) != 0 && errno != ENOENT) {
            output_refused(out, escaped(name) + ": cannot remove the stale lock: " + reason(errno));
            return false;
        }
    }
    output_refused(out, escaped(name) + ": another stale lock took the old one's place");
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

// The new file is complete, like the old, and on disk before it takes the
// old file's name; the directory is synced so that the rename lasts.
int replace(const Input &in, const char *output)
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
    Owned lock(slots[1]), mine(slots[2]), temp(slots[0]);
    if (!take_lock(lock, mine, file, out))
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
    int fd = -1;
    if (!temp.create(dir + "/.pwcopy-XXXXXX", [&](char *path) {
            fd = mkostemp(path, O_CLOEXEC);
            return fd >= 0;
        })) {
        output_failed(out, ("cannot create a temporary file in " + escaped(dir)).c_str(), errno);
        return 1;
    }
    out.stream = fdopen(fd, "w");
    if (out.stream == nullptr) {
        output_failed(out, "cannot write", errno);
        close(fd);
        return 1;
    }
    bool done = copy(in, out);
    if (done && fflush(out.stream) != 0) {
        output_failed(out, "cannot write", errno);
        done = false;
    }
    done = done && keep_what_it_is(file.c_str(), exists ? &old : nullptr, fd, out);
    if (done && fsync(fd) != 0) {
        output_failed(out, "cannot sync", errno);
        done = false;
    }
    if (fclose(out.stream) != 0 && done) {
        output_failed(out, "cannot write", errno);
        done = false;
    }
    if (!done)
        return 1;
    sigset_t old_mask;
    sigprocmask(SIG_BLOCK, &fatal, &old_mask);
    bool renamed = rename(temp.path(), file.c_str()) == 0;
    int error = errno;
    if (renamed)
        temp.release();
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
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

int to_standard_output(const Input &in)
{
    Output out{stdout, "standard output", false};
    bool done = copy(in, out);
    if (fflush(stdout) != 0 && done) {
        output_failed(out, "cannot write", errno);
        done = false;
    }
    return done ? 0 : 1;
}

int usage_error(const std::string &message)
{
    report(message);
    (void)fputs(usage, stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<const char *> names;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (options && strcmp(arg, "--") == 0) {
            options = false;
        } else if (options && arg[0] == '-' && arg[1] != '\0') {
            if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)
                return fputs(usage, stdout) != EOF && fflush(stdout) == 0 ? 0 : 1;
            if (strcmp(arg, "--version") == 0)
                return puts("pwcopy (pwent) " PWENT_VERSION) != EOF && fflush(stdout) == 0 ? 0 : 1;
            return usage_error("unknown option '" + escaped(arg) + "'");
        } else {
            names.push_back(arg);
        }
    }
    if (names.empty() || names.size() > 2)
        return usage_error(names.empty() ? "no INPUT given" : "too many file names");
    if (*names[0] == '\0' || (names.size() == 2 && *names[1] == '\0'))
        return usage_error("an empty file name names no file");

    catch_fatal_signals();
    bool from_stdin = strcmp(names[0], "-") == 0;
    Input in{from_stdin ? stdin : fopen(names[0], "r"),
             from_stdin ? "standard input" : escaped(names[0])};
    if (in.stream == nullptr) {
        report(in.shown + ": " + reason(errno));
        return 1;
    }
    int status = names.size() == 2 && strcmp(names[1], "-") != 0 ? replace(in, names[1])
                                                                 : to_standard_output(in);
    if (!from_stdin)
        (void)fclose(in.stream); // read-only: the reads saw any error
    return status;
}
