// SPDX-License-Identifier: MIT
#include "pwcopy.h"

#include <pwent.h>

#include <errno.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

Copied copy(Reader &in, const std::string &input, const Output &out)
{
    long number = 0, entries = 0;
    std::string problem;
    passwd pw{};
    // The line's name in a message, which only a message needs.
    auto where = [&] { return input + ":" + std::to_string(number + 1); };
    for (;;) {
        errno = 0;
        char *line = nullptr;
        size_t length = 0;
        Read got = in.next(line, length);
        if (got == Read::signalled)
            return Copied::signalled;
        if (got == Read::error) {
            report(where() + ": cannot be read: " + reason(errno));
            return Copied::failed;
        }
        if (got == Read::too_long) {
            report(where() + ": longer than " + std::to_string(longest_line) + " bytes");
            return Copied::failed;
        }
        if (got == Read::end) {
            if (entries == 0)
                report(input + ": no entries");
            return entries != 0 ? Copied::done : Copied::failed;
        }
        Line kind = parse(line, length, pw, problem);
        if (kind == Line::refused) {
            report(where() + ": " + problem);
            return Copied::failed;
        }
        ++number;
        if (kind == Line::entry || line[0] == '+' || line[0] == '-')
            ++entries;
        bool written = kind == Line::entry ? putpwent(&pw, out.stream) == 0
                                           : fwrite(line, 1, length, out.stream) == length;
        if (!written) {
            output_failed(out, "cannot write", errno);
            return Copied::failed;
        }
    }
}

namespace {

std::string input_shown(const char *input)
{
    return strcmp(input, "-") == 0 ? "standard input" : escaped(input);
}

// What a new OUTPUT gets where there was none: the mode any new file
// gets, rather than the update's 0600.
bool give_new_mode(const Output &out)
{
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fileno(out.stream), 0666 & ~mask) == 0)
        return true;
    output_failed(out, "cannot set the new file's mode", errno);
    return false;
}

// The update, abandoned unless it is committed: on every way out but a
// fatal signal's, which abandons it first itself.
class Abandon {
public:
    explicit Abandon(pwent_update *update) : update_(update) {}
    ~Abandon() { pwent_update_abort(update_); }
    Abandon(const Abandon &) = delete;
    Abandon &operator=(const Abandon &) = delete;
    pwent_update *get() const { return update_; }
    [[noreturn]] void end_by(int signal)
    {
        pwent_update_abort(update_);
        update_ = nullptr;
        ::end_by(signal);
    }
    int commit()
    {
        pwent_update *update = update_;
        update_ = nullptr;
        return pwent_update_commit(update);
    }

private:
    pwent_update *update_;
};

// INPUT, opened once, by the library's rules for PATH: under the locks
// where there is an update, so that a user's link cannot hand root's
// secrets to a file they read.  OUTPUT as its own INPUT is read through
// what the update opened as OUTPUT.  -1 and errno where it cannot be.
int open_input(const char *input, const char *output, pwent_update *update, FILE *&file)
{
    file = nullptr;
    if (output != nullptr && strcmp(input, output) == 0) {
        FILE *old = pwent_update_old(update);
        if (old == nullptr)
            errno = ENOENT;
        return old != nullptr ? fileno(old) : -1;
    }
    if (strcmp(input, "-") == 0)
        return STDIN_FILENO;
    file = pwent_open_input(input);
    return file != nullptr ? fileno(file) : -1;
}

// The copy from fd, on one thread or on workers.
Copied copy_from(int fd, const std::string &input, const Output &out, int threads)
{
    if (threads > 1)
        return copy_on_workers(fd, input, out, threads);
    Reader in(fd);
    if (in.ready())
        return copy(in, input, out);
    report(input + ": cannot be read: " + reason(ENOMEM));
    return Copied::failed;
}

// The copy into the update's new file, and the commit that makes it
// OUTPUT, with the fatal signals held off: the commit is short and leaves
// OUTPUT either as it was or replaced.
bool copy_and_commit(Abandon &update, int fd, const std::string &input, Output &out, int threads)
{
    out.stream = pwent_update_new(update.get());
    // The stream is written by this thread alone, so its own lock, taken
    // and let go for each record, guards nothing.
    (void)__fsetlocking(out.stream, FSETLOCKING_BYCALLER);
    Copied copied = copy_from(fd, input, out, threads);
    if (copied == Copied::signalled)
        update.end_by(fatal_signal());
    bool done = copied == Copied::done;
    if (done && pwent_update_old(update.get()) == nullptr)
        done = give_new_mode(out);
    // Written out here, so that a full disk is told from a failed rename.
    if (done && fflush(out.stream) != 0) {
        output_failed(out, "cannot write", errno);
        done = false;
    }
    sigset_t mask;
    block_fatal_signals(&mask);
    if (int signal = fatal_signal())
        update.end_by(signal);
    if (!done) {
        restore_signals(&mask);
        return false;
    }
    int committed = update.commit();
    int error = errno;
    restore_signals(&mask);
    if (int signal = fatal_signal())
        end_by(signal);
    if (committed == 0)
        return true;
    output_failed(out, "cannot replace it", error);
    return false;
}

} // namespace

int replace(const char *input, const char *output, const Options &options)
{
    Output out{nullptr, escaped(output), true};
    catch_fatal_signals();
    pwent_update *begun = begin_update(output, options, out);
    if (begun == nullptr)
        return 1;
    Abandon update(begun);
    const std::string shown = strcmp(input, output) == 0 ? out.shown : input_shown(input);
    FILE *file = nullptr;
    int fd = open_input(input, output, update.get(), file);
    if (fd < 0) {
        output_refused(out, shown + ": " + reason(errno));
        return 1;
    }
    bool done = copy_and_commit(update, fd, shown, out, threads_for(options));
    // The update closes its own.
    if (file != nullptr)
        (void)fclose(file);
    return done ? 0 : 1;
}

int to_standard_output(const char *input, const Options &options)
{
    Output out{stdout, "standard output", false};
    const std::string shown = input_shown(input);
    // Root's standard output may be a file others read: INPUT is reached
    // by the same rules as with OUTPUT.
    FILE *file = nullptr;
    int fd = open_input(input, nullptr, nullptr, file);
    if (fd < 0) {
        report(shown + ": " + reason(errno));
        return 1;
    }
    bool done = copy_from(fd, shown, out, threads_for(options)) == Copied::done;
    if (fflush(stdout) != 0 && done) {
        output_failed(out, "cannot write", errno);
        done = false;
    }
    if (file != nullptr)
        (void)fclose(file);
    return done ? 0 : 1;
}
