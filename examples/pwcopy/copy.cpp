// SPDX-License-Identifier: MIT
#include "pwcopy.h"

#include <pwent.h>

#include <errno.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Copied { done, failed, signalled };

// Streams every line of INPUT to out: account entries through putpwent,
// kept lines as they stand.  Failed once a problem is reported.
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

// The copy into the update's new file, and the commit that makes it
// OUTPUT, with the fatal signals held off: the commit is short and leaves
// OUTPUT either as it was or replaced.
bool copy_and_commit(pwent_update *update, Reader &in, const std::string &input, const char *output,
                     Output &out)
{
    out.stream = pwent_update_new(update);
    // pwcopy has one thread, so the stream's own lock, taken and let go
    // for each record, guards nothing.
    (void)__fsetlocking(out.stream, FSETLOCKING_BYCALLER);
    Copied copied = copy(in, input, out);
    if (copied == Copied::signalled) {
        pwent_update_abort(update);
        end_by(fatal_signal());
    }
    bool done = copied == Copied::done;
    if (done && pwent_update_old(update) == nullptr)
        done = give_new_mode(out);
    // Written out here, so that a full disk is told from a failed rename.
    if (done && fflush(out.stream) != 0) {
        output_failed(out, "cannot write", errno);
        done = false;
    }
    sigset_t mask;
    block_fatal_signals(&mask);
    if (int signal = fatal_signal()) {
        pwent_update_abort(update);
        end_by(signal);
    }
    if (!done) {
        pwent_update_abort(update);
        restore_signals(&mask);
        return false;
    }
    struct stat made {};
    (void)fstat(fileno(out.stream), &made);
    int committed = pwent_update_commit(update);
    int error = errno;
    restore_signals(&mask);
    if (int signal = fatal_signal())
        end_by(signal);
    if (committed == 0)
        return true;
    // The update fails after the rename only if the directory cannot be
    // synced; a look at OUTPUT tells.
    struct stat now {};
    if (stat(output, &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
        report(out.shown + ": is replaced, but its directory cannot be synced: " + reason(error));
    else
        output_failed(out, "cannot replace it", error);
    return false;
}

} // namespace

int replace(const char *input, const char *output, const Options &options)
{
    Output out{nullptr, escaped(output), true};
    catch_fatal_signals();
    pwent_update *update = begin_update(output, options, out);
    if (update == nullptr)
        return 1;
    // INPUT is opened only under the locks; OUTPUT as its own INPUT is read
    // through what the update opened as OUTPUT.
    FILE *old = pwent_update_old(update);
    bool itself = strcmp(input, output) == 0;
    const std::string shown = itself ? out.shown : input_shown(input);
    // Under the locks INPUT is reached by the library's rules for PATH,
    // so that a user's link cannot hand root's secrets to a file they read.
    FILE *file = nullptr;
    int fd = -1;
    if (itself && old != nullptr)
        fd = fileno(old);
    else if (itself)
        errno = ENOENT;
    else if (strcmp(input, "-") == 0)
        fd = STDIN_FILENO;
    else if ((file = pwent_open_input(input)) != nullptr)
        fd = fileno(file);
    if (fd < 0) {
        int error = errno;
        pwent_update_abort(update);
        output_refused(out, shown + ": " + reason(error));
        return 1;
    }
    bool done = false;
    {
        Reader in(fd);
        if (in.ready()) {
            done = copy_and_commit(update, in, shown, output, out);
        } else {
            pwent_update_abort(update);
            report(shown + ": cannot be read: " + reason(ENOMEM));
        }
    }
    // The update closes its own.
    if (file != nullptr)
        (void)fclose(file);
    return done ? 0 : 1;
}

int to_standard_output(const char *input)
{
    Output out{stdout, "standard output", false};
    const std::string shown = input_shown(input);
    // Root's standard output may be a file others read: INPUT is reached
    // by the same rules as with OUTPUT.
    FILE *file = strcmp(input, "-") == 0 ? nullptr : pwent_open_input(input);
    int fd = strcmp(input, "-") == 0 ? STDIN_FILENO : file != nullptr ? fileno(file) : -1;
    if (fd < 0) {
        report(shown + ": " + reason(errno));
        return 1;
    }
    bool done = false;
    {
        Reader in(fd);
        if (in.ready()) {
            done = copy(in, shown, out) == Copied::done;
            if (fflush(stdout) != 0 && done) {
                output_failed(out, "cannot write", errno);
                done = false;
            }
        } else {
            report(shown + ": cannot be read: " + reason(ENOMEM));
        }
    }
    if (file != nullptr)
        (void)fclose(file);
    return done ? 0 : 1;
}
