// pwcopy INPUT [OUTPUT]
//
// Copies a password file through putpwent, the way an account tool
// rewrites one: every line is parsed into a record and written back.  With
// OUTPUT the copy goes to a temporary file beside it, which replaces OUTPUT
// only once every byte is written and synced, so OUTPUT is either the old
// file or the whole new one.  A malformed line stops the copy: nothing is
// skipped, nothing is written.
#include <pwent.h>

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Entry {
    long line;
    std::string text[7]; // the fields as read; the two IDs are also parsed below
    uint32_t uid = 0, gid = 0;
};

void report(const std::string &message)
{
    (void)fprintf(stderr, "pwcopy: %s\n", message.c_str());
}

// Digits only, no sign, no leading zero (it would not survive the copy),
// and no more than 32 bits.
const char *id_problem(const std::string &text, uint32_t &value)
{
    if (text.empty())
        return "is empty";
    if (text.find_first_not_of("0123456789") != std::string::npos)
        return "is not a plain decimal number";
    if (text.size() > 1 && text[0] == '0')
        return "has a leading zero";
    uint64_t n = 0;
    for (char c : text) {
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > UINT32_MAX)
            return "is larger than 4294967295";
    }
    value = static_cast<uint32_t>(n);
    return nullptr;
}

std::string parse(const std::string &line, Entry &entry)
{
    if (line.find('\0') != std::string::npos)
        return "holds a NUL byte";
    size_t fields = 0, start = 0;
    for (;;) {
        size_t end = line.find(':', start);
        if (fields < 7)
            entry.text[fields] = line.substr(start, end - start);
        ++fields;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (fields != 7)
        return "has " + std::to_string(fields) + (fields == 1 ? " field" : " fields") + ", not 7";
    if (const char *problem = id_problem(entry.text[2], entry.uid))
        return "user ID '" + entry.text[2] + "' " + problem;
    if (const char *problem = id_problem(entry.text[3], entry.gid))
        return "group ID '" + entry.text[3] + "' " + problem;
    return "";
}

bool read_entries(const char *name, std::vector<Entry> &entries)
{
    bool from_stdin = strcmp(name, "-") == 0;
    FILE *in = from_stdin ? stdin : fopen(name, "r");
    if (in == nullptr) {
        report(std::string(name) + ": " + strerror(errno));
        return false;
    }
    std::string problem;
    char *buffer = nullptr;
    size_t capacity = 0;
    ssize_t length;
    long number = 0;
    while (problem.empty() && (length = getline(&buffer, &capacity, in)) > 0) {
        Entry entry;
        entry.line = ++number;
        std::string line(buffer, static_cast<size_t>(length));
        if (line.back() != '\n')
            problem = "no line feed at the end";
        else
            problem = parse(line.substr(0, line.size() - 1), entry);
        entries.push_back(entry);
    }
    free(buffer);
    bool failed_read = ferror(in) != 0;
    int read_errno = errno;
    if (!from_stdin)
        (void)fclose(in); // read-only: the reads above saw any error
    if (!problem.empty()) {
        report(std::string(name) + ":" + std::to_string(number) + ": " + problem);
        return false;
    }
    if (failed_read) {
        report(std::string(name) + ": " + strerror(read_errno));
        return false;
    }
    return true;
}

bool write_entries(const char *input, const std::vector<Entry> &entries, FILE *out)
{
    for (const Entry &e : entries) {
        passwd pw{};
        pw.pw_name = const_cast<char *>(e.text[0].c_str());
        pw.pw_passwd = const_cast<char *>(e.text[1].c_str());
        pw.pw_uid = e.uid;
        pw.pw_gid = e.gid;
        pw.pw_gecos = const_cast<char *>(e.text[4].c_str());
        pw.pw_dir = const_cast<char *>(e.text[5].c_str());
        pw.pw_shell = const_cast<char *>(e.text[6].c_str());
        if (putpwent(&pw, out) != 0) {
            report(std::string(input) + ":" + std::to_string(e.line) +
                   ": cannot be written: " + strerror(errno));
            return false;
        }
    }
    return true;
}

// The new file is complete and on disk before it takes OUTPUT's name.
bool replace(const char *input, const std::vector<Entry> &entries, const std::string &output)
{
    size_t slash = output.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
    std::string base = slash == std::string::npos ? output : output.substr(slash + 1);
    std::string temp = dir + "/." + base + ".XXXXXX";

    mode_t mode;
    struct stat old;
    if (stat(output.c_str(), &old) == 0) {
        if (!S_ISREG(old.st_mode)) {
            report(output + ": not a regular file");
            return false;
        }
        mode = old.st_mode & 07777;
    } else if (errno == ENOENT) {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    } else {
        report(output + ": " + strerror(errno));
        return false;
    }

    int fd = mkstemp(&temp[0]);
    if (fd < 0) {
        report(output + ": cannot create a temporary file in " + dir + ": " + strerror(errno));
        return false;
    }
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
        report(temp + ": " + strerror(errno));
        close(fd);
        unlink(temp.c_str());
        return false;
    }
    std::string failed; // the step that failed, with errno in `error`
    int error = 0;
    if (fchmod(fd, mode) != 0)
        failed = "cannot set its mode", error = errno;
    else if (!write_entries(input, entries, out))
        failed = "-"; // already reported
    else if (fflush(out) != 0)
        failed = "cannot write", error = errno;
    else if (fsync(fd) != 0)
        failed = "cannot sync", error = errno;
    if (fclose(out) != 0 && failed.empty())
        failed = "cannot close", error = errno;
    if (failed.empty() && rename(temp.c_str(), output.c_str()) != 0)
        failed = "cannot replace " + output, error = errno;
    if (failed.empty())
        return true;
    if (failed != "-")
        report(temp + ": " + failed + ": " + strerror(error) + "; " + output + " is unchanged");
    unlink(temp.c_str());
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        (void)fprintf(stderr, "usage: pwcopy INPUT [OUTPUT]\n");
        return 2;
    }
    std::vector<Entry> entries;
    if (!read_entries(argv[1], entries))
        return 1;
    if (argc == 3)
        return replace(argv[1], entries, argv[2]) ? 0 : 1;
    if (!write_entries(argv[1], entries, stdout))
        return 1;
    if (fflush(stdout) != 0) {
        report(std::string("standard output: ") + strerror(errno));
        return 1;
    }
    return 0;
}
