// SPDX-License-Identifier: MIT
// pwcopy [OPTION]... INPUT [OUTPUT]
//
// Copies a password file through putpwent, the way an account tool
// rewrites one: every account entry is parsed into a record and written
// back as it is read, and the lines that are not entries are kept as they
// stand.  With OUTPUT the copy is one update of the library's
// (pwent_update_begin): under the account tools' locks, into a new file
// beside the file OUTPUT names, which replaces OUTPUT whole or not at all.
//
// Exit status: 0 copied, 1 refused or failed, 2 usage; a fatal signal
// removes what the run holds, then ends it as the signal says.
#include "pwcopy.h"

#include <pwent.h>

#include <errno.h>
#include <getopt.h>
#include <string.h>

#include <charconv>
#include <vector>

namespace {

#define PWCOPY_TEXT(x) #x
#define PWCOPY_NUMBER(x) PWCOPY_TEXT(x)
#define PWCOPY_LOCK_WAIT_TEXT PWCOPY_NUMBER(PWCOPY_LOCK_WAIT)
#define PWCOPY_LONGEST_LOCK_WAIT_TEXT PWCOPY_NUMBER(PWCOPY_LONGEST_LOCK_WAIT)
#define PWCOPY_LONGEST_LINE_TEXT PWCOPY_NUMBER(PWCOPY_LONGEST_LINE_MIB)
#define PWCOPY_MOST_THREADS_TEXT PWCOPY_NUMBER(PWCOPY_MOST_THREADS)

const char usage[] = "usage: pwcopy [OPTION]... [--] INPUT [OUTPUT]\n"
                     "Copy the password file INPUT through putpwent to OUTPUT, replacing it\n"
                     "whole, or to standard output.  '-' is standard input or output.\n"
                     "Replacing /etc/passwd, or any OUTPUT in a directory that only root may\n"
                     "write, needs root.\n"
                     "\n"
                     "      --lock-wait=SECONDS  wait up to SECONDS for the locks, a whole\n"
                     "                           number from 0 to " PWCOPY_LONGEST_LOCK_WAIT_TEXT
                     " (default " PWCOPY_LOCK_WAIT_TEXT ")\n"
                     "      --no-backup          do not keep the old OUTPUT as OUTPUT-\n"
                     "      --threads=N          format the records on N threads, from 1 to\n"
                     "                           " PWCOPY_MOST_THREADS_TEXT
                     " (default: one for each processor it may run\n"
                     "                           on, up to " PWCOPY_MOST_THREADS_TEXT ")\n"
                     "  -h, --help               show this help\n"
                     "      --version            show the version\n"
                     "\n"
                     "INPUT is read a line at a time, so memory stays flat; a line longer\n"
                     "than " PWCOPY_LONGEST_LINE_TEXT
                     " MiB is refused.  A well-formed file comes out byte for byte.\n"
                     "Blank lines, comments (#) and compat entries (+ or - lines that are\n"
                     "not whole records) are kept as they stand.\n"
                     "\n"
                     "With OUTPUT, pwcopy updates it through libpwent, as the account tools\n"
                     "would: it takes their locks in their order, an fcntl lock on .pwd.lock\n"
                     "in OUTPUT's directory, then OUTPUT.lock, waiting for them as long as\n"
                     "--lock-wait says (a stale OUTPUT.lock is taken over).  Only then does it\n"
                     "follow OUTPUT's link, if it is one, and open INPUT, by the same rules as\n"
                     "OUTPUT.  It writes a new file beside the file OUTPUT names (a link stays\n"
                     "a link), gives it OUTPUT's owner, group, ACL, security labels and mode,\n"
                     "syncs it, keeps the old file as OUTPUT- and renames the new one over\n"
                     "OUTPUT, so OUTPUT is always the old file or the whole new one.  It\n"
                     "follows a link only as fs.protected_symlinks lets root, never from one\n"
                     "user's file or directory into another user's, and refuses another\n"
                     "user's file in a directory that others can write, and lock files that\n"
                     "are links, pipes or second names of other files.  A signal that ends\n"
                     "it removes what it holds first; what a killed run left, the next\n"
                     "removes.  An INPUT with no entries, a line ending in a carriage return\n"
                     "and any malformed entry are refused, naming INPUT and the line.\n"
                     "\n"
                     "Exit status: 0 copied, 1 refused or failed, 2 usage error.\n";

#define PWCOPY_VERSION(major, minor, patch) \
    PWCOPY_TEXT(major) "." PWCOPY_TEXT(minor) "." PWCOPY_TEXT(patch)
// The release of the <pwent.h> it was built with.
const char version_text[] = "pwcopy (pwent) " PWCOPY_VERSION(
    PWENT_VERSION_MAJOR, PWENT_VERSION_MINOR, PWENT_VERSION_PATCH) "\n";

int usage_error(const std::string &message)
{
    if (!message.empty())
        report(message);
    (void)fputs("Try 'pwcopy --help' for more information.\n", stderr);
    return 2;
}

// The help or the version, which the caller asked for and must get.
int show(const char *text, const char *what)
{
    if (fputs(text, stdout) == EOF || fflush(stdout) != 0) {
        report(std::string("cannot write the ") + what + ": " + reason(errno));
        return 1;
    }
    return 0;
}

// A whole number from `least` to `most`, for --lock-wait and --threads.
bool parse_number(const char *text, int least, int most, int &number)
{
    const char *end = text + strlen(text);
    auto [stop, error] = std::from_chars(text, end, number);
    return error == std::errc() && stop == end && *text != '\0' && number >= least &&
           number <= most;
}

} // namespace

int main(int argc, char **argv)
{
    enum { lock_wait = 256, no_backup, threads, version };
    static const option options[] = {{"help", no_argument, nullptr, 'h'},
                                     {"lock-wait", required_argument, nullptr, lock_wait},
                                     {"no-backup", no_argument, nullptr, no_backup},
                                     {"threads", required_argument, nullptr, threads},
                                     {"version", no_argument, nullptr, version},
                                     {}};
    Options chosen;
    // getopt's own diagnostics name the program by argv[0].
    argv[0] = const_cast<char *>("pwcopy");
    for (int option; (option = getopt_long(argc, argv, "h", options, nullptr)) != -1;) {
        if (option == 'h')
            return show(usage, "help");
        if (option == version)
            return show(version_text, "version");
        if (option == no_backup) {
            chosen.backup = false;
            continue;
        }
        if (option == lock_wait &&
            parse_number(optarg, 0, PWCOPY_LONGEST_LOCK_WAIT, chosen.lock_wait))
            continue;
        if (option == threads && parse_number(optarg, 1, PWCOPY_MOST_THREADS, chosen.threads))
            continue;
        if (option == threads)
            return usage_error("--threads takes a whole number from 1 to " PWCOPY_MOST_THREADS_TEXT
                               ", not '" +
                               escaped(optarg) + "'");
        if (option == lock_wait)
            return usage_error(
                "--lock-wait takes whole seconds from 0 to " PWCOPY_LONGEST_LOCK_WAIT_TEXT
                ", not '" +
                escaped(optarg) + "'");
        return usage_error("");
    }
    std::vector<const char *> names(argv + optind, argv + argc);
    if (names.empty() || names.size() > 2)
        return usage_error(names.empty() ? "no INPUT given" : "too many file names");
    if (*names[0] == '\0' || (names.size() == 2 && *names[1] == '\0'))
        return usage_error("an empty file name names no file");

    if (names.size() == 2 && strcmp(names[1], "-") != 0)
        return replace(names[0], names[1], chosen);
    return to_standard_output(names[0], chosen);
}
