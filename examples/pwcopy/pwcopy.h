// SPDX-License-Identifier: MIT
// pwcopy's parts: messages, the files a run holds and the fatal signals
// that must not leave them behind, the account tools' locks, the parsing
// of lines, and the copy that replaces OUTPUT.
#pragma once

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>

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

// A file this run has made and must not leave behind.  Each is marked held
// with the fatal signals blocked, so that the handler never misses one nor
// removes one that is not ours.
struct Slot {
    char path[PATH_MAX];
    volatile sig_atomic_t held;
};

class Owned {
public:
    explicit Owned(Slot &slot) : slot_(slot) {}
    ~Owned() { remove(); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;

    const char *path() const { return slot_.path; }
    // make(path) creates the file at path, which it may fill in (mkstemp).
    template <typename Make>
    bool create(const std::string &path, Make make);
    // With the signals blocked, so that the handler cannot remove the name
    // again once another process may have taken it.
    void remove();
    // The file has a new name, or is no longer ours to remove.
    void release() { slot_.held = 0; }

private:
    Slot &slot_;
};

// The run's files: the new file while it has a temporary name, the lock,
// and the file the lock is linked from.
extern Slot temp_slot, lock_slot, link_slot;

// Every signal whose default action ends the process removes the files
// held and then ends it as the signal says; one ignored at the start stays
// ignored.
void catch_fatal_signals();
void block_fatal_signals(sigset_t *old);
void restore_signals(const sigset_t *old);

template <typename Make>
bool Owned::create(const std::string &path, Make make)
{
    if (path.size() >= sizeof slot_.path) {
        errno = ENAMETOOLONG;
        return false;
    }
    path.copy(slot_.path, path.size());
    slot_.path[path.size()] = '\0';
    sigset_t old;
    block_fatal_signals(&old);
    bool made = make(slot_.path);
    int error = errno;
    slot_.held = made;
    restore_signals(&old);
    errno = error;
    return made;
}

std::string directory_of(const std::string &path);
std::string base_of(const std::string &path);
bool process_is_alive(long pid);

// The account tools' locks on the file named `name`, in their order: an
// fcntl write lock on .pwd.lock in its directory, then name.lock, linked
// from name.<pid>.  Each is waited for up to 15 seconds.  Released in the
// reverse order when the Locks go.
class Locks {
public:
    Locks() = default;
    ~Locks();
    Locks(const Locks &) = delete;
    Locks &operator=(const Locks &) = delete;
    bool take(const std::string &name, const Output &out);

private:
    int directory_lock_ = -1;
    Owned lock_{lock_slot}, link_{link_slot};
};

// Under the locks: removes what runs that were killed left in these
// directories, the temporary files and the lock's own files whose process
// is gone.
void remove_leftovers(const std::string &lock_name, const std::string &file);

// A line of INPUT: an account entry, split in place into pw, or a line
// kept as it stands (blank, a comment, or a compat entry that is not a
// record); otherwise why it is refused.
enum class Line { entry, kept, refused };
Line parse(char *line, size_t length, passwd &pw, std::string &problem);

int replace(const char *input, const char *output);
int to_standard_output(const char *input);
