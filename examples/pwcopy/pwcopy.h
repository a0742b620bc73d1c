// SPDX-License-Identifier: MIT
// pwcopy's parts: messages, the files a run holds and the fatal signals
// that must not leave them behind, the links and directories it trusts,
// the account tools' locks, the parsing of lines, and the copy that
// replaces OUTPUT.
#pragma once

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Messages: "pwcopy: " and the text, with control bytes from INPUT or the
// command line escaped, so that a message cannot move the terminal's
// cursor or fake a second line.
void report(const std::string &message);
std::string escaped(const std::string &text);
std::string reason(int error);

struct Output {
    FILE *stream;
    std::string shown;
    bool replacing;
};
// A problem with the output; a file being replaced is left as it was.
void output_refused(const Output &out, const std::string &message);
void output_failed(const Output &out, const char *what, int error);

// What the command line chose: how long to wait for each lock, and
// whether the old file is kept as OUTPUT-.
struct Options {
    int lock_wait = 15;
    bool backup = true;
};

// A descriptor that closes with it.
struct Fd {
    int fd = -1;
    explicit Fd(int d = -1) : fd(d) {}
    ~Fd()
    {
        if (fd >= 0)
            (void)close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// A file this run has made and must not leave behind, by its name in a
// directory that the run holds open: a path could lead elsewhere by the
// time it is removed.  Each is marked held with the fatal signals blocked,
// so that the handler never misses one nor removes one that is not ours.
struct Slot {
    int dir;
    char name[NAME_MAX + 1];
    volatile sig_atomic_t held;
};

class Owned {
public:
    explicit Owned(Slot &slot) : slot_(slot) {}
    ~Owned() { remove(); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;

    const char *name() const { return slot_.name; }
    // make(dir, name) creates the file, which must not exist yet: it runs
    // with the fatal signals blocked, so it must not block.
    template <typename Make>
    bool create(int dir, const std::string &name, Make make);
    // With the signals blocked, so that the handler cannot remove the name
    // again once another process may have taken it.
    void remove();
    // The file has a new name, or is no longer ours to remove.
    void release() { slot_.held = 0; }

private:
    Slot &slot_;
};

// The run's files: the new file while it has a temporary name, the old
// one's second name before it becomes OUTPUT-, the lock, and the file the
// lock is linked from.
extern Slot temp_slot, backup_slot, lock_slot, link_slot;

// Every signal whose default action ends the process removes the files
// held and then ends it as the signal says; one ignored at the start stays
// ignored.
void catch_fatal_signals();
void block_fatal_signals(sigset_t *old);
void restore_signals(const sigset_t *old);

template <typename Make>
bool Owned::create(int dir, const std::string &name, Make make)
{
    if (name.size() >= sizeof slot_.name) {
        errno = ENAMETOOLONG;
        return false;
    }
    sigset_t old;
    block_fatal_signals(&old);
    slot_.dir = dir;
    name.copy(slot_.name, name.size());
    slot_.name[name.size()] = '\0';
    bool made = make(dir, slot_.name);
    int error = errno;
    slot_.held = made;
    restore_signals(&old);
    errno = error;
    return made;
}

std::string directory_of(const std::string &path);
std::string base_of(const std::string &path);
bool process_is_alive(long pid);

// Paths are resolved once, into directories held open, and symbolic links
// are followed only where fs.protected_symlinks would let root follow them,
// whatever the kernel is set to: not one owned by another user in a sticky
// directory that others can write.
bool others_can_write(const struct stat &dir);
// The directory that path names, from the working directory; -1 and why
// if not.
int open_directory(const std::string &path, std::string &problem);
// Where the name `name` in dir finally leads, through its links: the
// directory that holds the file, open, and the file's name there.
struct Place {
    Fd dir;
    std::string name;
};
bool resolve(int dir, const std::string &name, Place &place, std::string &problem);

// The account tools' locks on the file `name` in dir, in their order: an
// fcntl write lock on .pwd.lock there, then name.lock, linked from
// name.<pid>.  Each is waited for up to `wait` seconds.  Released in the
// reverse order when the Locks go.  `shown` is the directory as given,
// with its slash, or "" for the working directory.
class Locks {
public:
    Locks() = default;
    ~Locks();
    Locks(const Locks &) = delete;
    Locks &operator=(const Locks &) = delete;
    bool take(int dir, const std::string &name, const std::string &shown, int wait,
              const Output &out);

private:
    int directory_lock_ = -1;
    Owned lock_{lock_slot}, link_{link_slot};
};

// Under the locks: removes what runs that were killed left, the temporary
// files in the file's directory and the lock's own files whose process is
// gone in the lock's.
void remove_leftovers(int lock_dir, const std::string &name, int file_dir);

// The longest line INPUT may hold, line feed included: a file with no line
// feed in sight must not grow memory while the locks are held.
constexpr size_t longest_line = 1 << 20;

// A line of INPUT: an account entry, split in place into pw, or a line
// kept as it stands (blank, a comment, or a compat entry that is not a
// record); otherwise why it is refused.
enum class Line { entry, kept, refused };
Line parse(char *line, size_t length, passwd &pw, std::string &problem);

int replace(const char *input, const char *output, const Options &options);
int to_standard_output(const char *input);
