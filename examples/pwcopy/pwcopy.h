// SPDX-License-Identifier: MIT
// pwcopy's parts: messages, the fatal signals, the reading of INPUT, the
// parsing of its lines, the wait for the update's locks, and the copy.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <time.h>

#include <string>

struct pwent_update;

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

// pwcopy's limits, each named here alone; the help is built from them.
// The seconds it waits for the locks unless told.
#define PWCOPY_LOCK_WAIT 15
// The most --lock-wait takes: an hour.
#define PWCOPY_LONGEST_LOCK_WAIT 3600
// The longest line INPUT may hold, line feed included, in MiB: a file with
// no line feed in sight must not grow memory while the locks are held.
#define PWCOPY_LONGEST_LINE_MIB 1

// The most worker threads that format records: each holds chunks in
// flight, and memory must stay within a few MiB.
#define PWCOPY_MOST_THREADS 8

// What the command line chose: how long to wait for the locks, whether
// the old file is kept as OUTPUT-, and how many threads format the
// records (0: one for each processor it may run on, up to the most).
struct Options {
    int lock_wait = PWCOPY_LOCK_WAIT;
    bool backup = true;
    int threads = 0;
};

// Every signal whose default action ends the process is caught, unless it
// was ignored at the start, and only recorded: the run then lets go of
// what it holds and ends as the signal says.
void catch_fatal_signals();
// The signal caught, 0 if none.
int fatal_signal();
[[noreturn]] void end_by(int signal);
void block_fatal_signals(sigset_t *old);
void restore_signals(const sigset_t *old);
// Waits until fd can be read (fd < 0: for the timeout alone), with the
// fatal signals let in only while it waits, so that none slips in between
// a look at the record and the wait; false once one is caught.
bool wait_unless_signalled(int fd, const timespec *timeout);

// The longest line INPUT may hold, line feed included, in bytes.
constexpr size_t longest_line = size_t{PWCOPY_LONGEST_LINE_MIB} << 20;

// INPUT a line at a time, through one buffer: a line is handed out where
// it lies in the buffer, up to longest_line bytes.
enum class Read { line, end, error, too_long, signalled };
class Reader {
public:
    explicit Reader(int fd);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    bool ready() const { return buffer_ != nullptr; }
    // The next line, its line feed included (but for a last line without
    // one); errno says why after an error.
    Read next(char *&line, size_t &length);
    // The next whole lines, as many as fit in `want` bytes, or the next
    // line alone where it is longer.
    Read chunk(size_t want, char *&lines, size_t &length);

private:
    Read fill();

    int fd_;
    char *buffer_;
    size_t start_ = 0, end_ = 0, searched_ = 0;
    bool ended_ = false;
};

// A line of INPUT: an account entry, split in place into pw, or a line
// kept as it stands (blank, a comment, or a compat entry that is not a
// record); otherwise why it is refused, in problem, which is set only then.
enum class Line { entry, kept, refused };
Line parse(char *line, size_t length, passwd &pw, std::string &problem);

// The update of OUTPUT, its locks waited for up to the chosen time; null
// once the refusal is reported.
pwent_update *begin_update(const char *output, const Options &options, const Output &out);

// The copy of every line of INPUT to out: account entries through
// putpwent, kept lines as they stand; failed once a problem is reported,
// the first in INPUT's order.
enum class Copied { done, failed, signalled };
Copied copy(Reader &in, const std::string &input, const Output &out);
// The same from the descriptor fd, the records formatted on `threads`
// worker threads.
Copied copy_on_workers(int fd, const std::string &input, const Output &out, int threads);
// The threads a copy uses: as chosen, or one for each processor this
// process may run on, up to PWCOPY_MOST_THREADS.
int threads_for(const Options &options);

int replace(const char *input, const char *output, const Options &options);
int to_standard_output(const char *input, const Options &options);
