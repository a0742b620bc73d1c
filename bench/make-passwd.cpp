// SPDX-License-Identifier: MIT
// make-passwd [--shadow | --group | --gshadow] [LINES [SEED]]
// make-passwd --line BYTES
//
// Writes a password file to standard output: LINES lines (a million by
// default) as a large site's file holds them, the same bytes for the same
// SEED on every machine.  A comment heads it, the system accounts follow,
// then people's accounts with a hash now and then, full GECOS texts with
// commas, homes and shells, and a comment and a blank line every 100,000
// lines; NIS compat lines end it.  Every line is one pwcopy writes back
// byte for byte.  Lines average about 106 bytes.
//
// --shadow, --group and --gshadow write instead the site's other account
// files, LINES account lines each and nothing else, for the same people
// under the same names: shadow with a hash for nearly every person, the
// system groups then each person's own group (GID = UID), now and then
// with members, and gshadow's lines for the same groups.
//
// --line writes one account entry of BYTES bytes, its line feed included,
// nearly all of them GECOS text.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// SplitMix64: the same numbers from the same seed everywhere, which the
// standard library's distributions do not promise.
struct Random {
    uint64_t state;
    uint64_t operator()()
    {
        uint64_t z = state += 0x9e3779b97f4a7c15u;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
};

const char *const system_accounts[] = {
    "root:x:0:0:root:/root:/bin/bash",
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin",
    "bin:x:2:2:bin:/bin:/usr/sbin/nologin",
    "sys:x:3:3:sys:/dev:/usr/sbin/nologin",
    "sync:x:4:65534:sync:/bin:/bin/sync",
    "games:x:5:60:games:/usr/games:/usr/sbin/nologin",
    "man:x:6:12:man:/var/cache/man:/usr/sbin/nologin",
    "lp:x:7:7:lp:/var/spool/lpd:/usr/sbin/nologin",
    "mail:x:8:8:mail:/var/mail:/usr/sbin/nologin",
    "news:x:9:9:news:/var/spool/news:/usr/sbin/nologin",
    "uucp:x:10:10:uucp:/var/spool/uucp:/usr/sbin/nologin",
    "proxy:x:13:13:proxy:/bin:/usr/sbin/nologin",
    "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin",
    "backup:x:34:34:backup:/var/backups:/usr/sbin/nologin",
    "list:x:38:38:Mailing List Manager:/var/list:/usr/sbin/nologin",
    "irc:x:39:39:ircd:/run/ircd:/usr/sbin/nologin",
    "_apt:x:42:65534::/nonexistent:/usr/sbin/nologin",
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin",
    "systemd-network:x:998:998:systemd Network Management:/:/usr/sbin/nologin",
    "systemd-timesync:x:997:997:systemd Time Synchronization:/:/usr/sbin/nologin",
    "messagebus:x:100:107::/nonexistent:/usr/sbin/nologin",
    "sshd:x:101:65534::/run/sshd:/usr/sbin/nologin",
    "postfix:x:102:109::/var/spool/postfix:/usr/sbin/nologin",
    "ntp:x:103:110::/nonexistent:/usr/sbin/nologin",
    "nfsnobody:*:4294967294:4294967294:Anonymous NFS User:/var/lib/nfs:/bin/false",
};

const char *const compat_lines[] = {"+@admins::::::", "-olduser", "+"};

const char *const first_names[] = {
    "Alice", "Bob",    "Carol",   "David",    "Eve",    "Frank", "Grace",  "Heidi",
    "Ivan",  "Judy",   "Mallory", "Niaj",     "Olivia", "Peggy", "Rupert", "Sybil",
    "Trent", "Victor", "Walter",  "Margaret", "Zoe",    "Yusuf", "Ingrid", "Kwame",
};
const char *const surnames[] = {
    "Smith",   "Jones",     "Taylor",    "Brown",    "Williams", "Wilson",  "Johnson",
    "Davies",  "Robinson",  "Wright",    "Thompson", "Evans",    "Walker",  "White",
    "Roberts", "Green",     "Hall",      "Wood",     "Jackson",  "Clarke",  "Nakamura",
    "Okafor",  "Lindqvist", "Fernandez", "Kowalski", "Haddad",   "Ivanova", "Chen",
};
const char *const shells[] = {"/bin/bash", "/bin/bash",     "/bin/bash",        "/usr/bin/zsh",
                              "/bin/sh",   "/usr/bin/fish", "/usr/sbin/nologin"};
const char salt_chars[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

template <size_t N>
const char *pick(Random &rng, const char *const (&from)[N])
{
    return from[rng() % N];
}

void append_salt(std::string &line, Random &rng, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        line += salt_chars[rng() % (sizeof salt_chars - 1)];
}

// Mostly "x", with the shadow file elsewhere; now and then a yescrypt or
// SHA-512 hash left in the file, or a locked account.
void append_password(std::string &line, Random &rng)
{
    unsigned kind = rng() % 100;
    if (kind < 86) {
        line += 'x';
    } else if (kind < 94) {
        line += "$y$j9T$";
        append_salt(line, rng, 22);
        line += '$';
        append_salt(line, rng, 43);
    } else if (kind < 98) {
        line += "$6$";
        append_salt(line, rng, 16);
        line += '$';
        append_salt(line, rng, 86);
    } else {
        line += kind == 98 ? "!" : "*";
    }
}

void append_phone(std::string &line, Random &rng)
{
    line += "+1 555 0";
    line += std::to_string(100 + rng() % 900);
}

// The full name, then often room, work and home telephones and another
// field; sometimes only the commas of the fields left empty.
void append_gecos(std::string &line, Random &rng, const char *first, const char *surname)
{
    unsigned kind = rng() % 10;
    if (kind == 0)
        return;
    line += first;
    line += ' ';
    line += surname;
    if (kind < 3)
        return;
    if (kind < 5) {
        line += ",,,";
        return;
    }
    line += ",Room ";
    line += std::to_string(rng() % 4000);
    line += ',';
    append_phone(line, rng);
    line += ',';
    append_phone(line, rng);
    line += ',';
    if (kind < 8)
        return;
    for (const char *c = first; *c != '\0'; ++c)
        line += static_cast<char>(*c | 0x20);
    line += '.';
    for (const char *c = surname; *c != '\0'; ++c)
        line += static_cast<char>(*c | 0x20);
    line += "@example.org";
}

// Account number `index` of the people's: a name made unique by its
// number, uid 1000 up, its own group or users.
void append_person(std::string &line, Random &rng, unsigned long index)
{
    const char *first = pick(rng, first_names), *surname = pick(rng, surnames);
    std::string name(1, static_cast<char>(first[0] | 0x20));
    for (const char *c = surname; *c != '\0'; ++c)
        name += static_cast<char>(*c | 0x20);
    name += std::to_string(index);
    unsigned long uid = 1000 + index;
    line += name;
    line += ':';
    append_password(line, rng);
    line += ':';
    line += std::to_string(uid);
    line += ':';
    line += rng() % 10 < 6 ? std::to_string(uid) : "100";
    line += ':';
    append_gecos(line, rng, first, surname);
    line += ":/home/";
    line += name;
    line += ':';
    line += pick(rng, shells);
}

const char *const system_groups[] = {
    "root",    "daemon", "bin",  "sys",   "adm",      "tty",    "disk",
    "lp",      "mail",   "news", "uucp",  "man",      "proxy",  "kmem",
    "dialout", "cdrom",  "sudo", "audio", "www-data", "backup", "operator",
    "list",    "irc",    "src",  "staff", "games",    "users",  "nogroup",
};
const unsigned system_gids[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 12, 13,  15,
                                20, 24, 27, 29, 33, 34, 37, 38, 39, 40, 50, 60, 100, 65534};
static_assert(sizeof system_groups / sizeof *system_groups ==
                  sizeof system_gids / sizeof *system_gids,
              "a GID for each system group");

enum class Kind { passwd, shadow, group, gshadow };

// A person's shadow fields after the name: mostly a yescrypt hash, now
// and then SHA-512 or a locked account; the day of the last change, the
// usual ageing.
void append_shadow(std::string &line, Random &rng)
{
    unsigned kind = rng() % 100;
    line += ':';
    if (kind < 90) {
        line += "$y$j9T$";
        append_salt(line, rng, 22);
        line += '$';
        append_salt(line, rng, 43);
    } else if (kind < 98) {
        line += "$6$";
        append_salt(line, rng, 16);
        line += '$';
        append_salt(line, rng, 86);
    } else {
        line += '!';
    }
    line += ':';
    line += std::to_string(17000 + rng() % 3800);
    line += ":0:99999:7:::";
}

// One group in ten lists members: its person and one or two of the
// people before.  Group and gshadow draw the same, so their lists agree.
void append_members(std::string &line, Random &rng, const std::string &name,
                    const std::string (&recent)[2])
{
    if (rng() % 10 != 0)
        return;
    line += name;
    for (unsigned n = 1 + rng() % 2, i = 0; i < n && !recent[i].empty(); ++i) {
        line += ',';
        line += recent[i];
    }
}

bool put(const std::string &line)
{
    return fwrite(line.data(), 1, line.size(), stdout) == line.size() && putchar('\n') != EOF;
}

bool write_file(unsigned long lines, unsigned long seed)
{
    Random rng{seed};
    std::string line =
        "# /etc/passwd: accounts of a large site (seed " + std::to_string(seed) + ")";
    unsigned long written = 0;
    const size_t system_count = sizeof system_accounts / sizeof *system_accounts;
    const size_t compat_count = sizeof compat_lines / sizeof *compat_lines;
    if (lines > 0 && !put(line))
        return false;
    for (written = 1; written < lines && written <= system_count; ++written)
        if (!put(system_accounts[written - 1]))
            return false;
    for (unsigned long person = 0; written + compat_count < lines; ++written) {
        if (written % 100000 == 0) {
            line = "# accounts from " + std::to_string(1000 + person) + " on";
            if (!put(line) || ++written + compat_count >= lines || !put(""))
                return false;
            continue;
        }
        line.clear();
        append_person(line, rng, person++);
        if (!put(line))
            return false;
    }
    for (size_t i = 0; written < lines; ++i, ++written)
        if (!put(compat_lines[i % compat_count]))
            return false;
    return true;
}

// Another account file of the site write_file writes: the names are
// write_file's, drawn from the same numbers, and the rest from numbers of
// their own.
bool write_other_file(Kind kind, unsigned long lines, unsigned long seed)
{
    Random rng{seed}, own{seed ^ 0x5eed5eed5eed5eedu};
    std::string line, recent[2];
    unsigned long written = 0;
    if (kind == Kind::shadow) {
        for (const char *account : system_accounts) {
            if (written == lines)
                return true;
            line.assign(account, strchr(account, ':'));
            line += ":*:19000:0:99999:7:::";
            if (!put(line))
                return false;
            ++written;
        }
    } else {
        for (size_t i = 0; i < sizeof system_groups / sizeof *system_groups; ++i) {
            if (written == lines)
                return true;
            line = system_groups[i];
            line += kind == Kind::group ? ":x:" + std::to_string(system_gids[i]) + ":" : ":*::";
            if (!put(line))
                return false;
            ++written;
        }
    }
    for (unsigned long person = 0; written < lines; ++written, ++person) {
        line.clear();
        append_person(line, rng, person);
        std::string name = line.substr(0, line.find(':'));
        line = name;
        if (kind == Kind::shadow) {
            append_shadow(line, own);
        } else {
            line += kind == Kind::group ? ":x:" + std::to_string(1000 + person) + ":" : ":!::";
            append_members(line, own, name, recent);
        }
        if (!put(line))
            return false;
        recent[1] = recent[0];
        recent[0] = name;
    }
    return true;
}

bool write_long_line(unsigned long bytes)
{
    const std::string head = "longline:x:1000:1000:", tail = ":/home/longline:/bin/sh";
    const char filler[] = "Long Gecos Text,Room 1,+1 555 0100,";
    if (bytes < head.size() + tail.size() + 1)
        return false;
    std::string line = head;
    for (size_t i = 0; line.size() + tail.size() + 1 < bytes; ++i)
        line += filler[i % (sizeof filler - 1)];
    return put(line + tail);
}

bool number(const char *text, unsigned long &value)
{
    char *end = nullptr;
    errno = 0;
    value = strtoul(text, &end, 10);
    return *text >= '0' && *text <= '9' && *end == '\0' && errno == 0;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned long lines = 1000000, seed = 1;
    Kind kind = Kind::passwd;
    bool done;
    if (argc >= 2 && strcmp(argv[1], "--shadow") == 0)
        kind = Kind::shadow;
    else if (argc >= 2 && strcmp(argv[1], "--group") == 0)
        kind = Kind::group;
    else if (argc >= 2 && strcmp(argv[1], "--gshadow") == 0)
        kind = Kind::gshadow;
    if (kind != Kind::passwd) {
        --argc;
        ++argv;
    }
    if (kind == Kind::passwd && argc == 3 && strcmp(argv[1], "--line") == 0 &&
        number(argv[2], lines))
        done = write_long_line(lines);
    else if (argc <= 3 && (argc < 2 || number(argv[1], lines)) &&
             (argc < 3 || number(argv[2], seed)))
        done = kind == Kind::passwd ? write_file(lines, seed) : write_other_file(kind, lines, seed);
    else {
        (void)fputs("usage: make-passwd [--shadow | --group | --gshadow] [LINES [SEED]]\n"
                    "       make-passwd --line BYTES\n",
                    stderr);
        return 2;
    }
    if (!done || fflush(stdout) != 0) {
        perror("make-passwd");
        return 1;
    }
    return 0;
}
