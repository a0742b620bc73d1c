// SPDX-License-Identifier: MIT
// The record mix every measure writes: what a real password file holds.
#pragma once

#include "streams.h"

#include <pwd.h>
#include <stdio.h>

#include <string>
#include <vector>

inline std::vector<passwd> record_mix()
{
    return {
        record("root", "x", 0, 0, "root", "/root", "/bin/bash"),
        record("daemon", "x", 1, 1, "daemon", "/usr/sbin", "/usr/sbin/nologin"),
        record("www-data", "x", 33, 33, "www-data", "/var/www", "/usr/sbin/nologin"),
        record("_apt", "x", 42, 65534, "", "/nonexistent", "/usr/sbin/nologin"),
        record("systemd-network", "x", 998, 998, "systemd Network Management", "/",
               "/usr/sbin/nologin"),
        record("alice", "x", 1000, 1000,
               "Alice Liddell,Room 101,+1 555 0100,+1 555 0199,alice@example.org", "/home/alice",
               "/bin/bash"),
        record("bob", "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$X3DX6M94c7o.9agCG9G317fhZg9SqC.5i5rd.RhAtQ7",
               1001, 1001, "Bob Builder,,,", "/home/bob", "/bin/sh"),
        record("carol",
               "$6$rounds=656000$YQKMBktZ9Rl3Kd4$0w1LoDa8nAkJmIFb5ZWv7oCdGqr4uEKNd1DXnVnsVyHhyO"
               "QeRmC4PTaqhfMJ3Vv.Xx6AB9H7lKQGIt8rIMIaV1",
               1002, 100, "Carol Shaw,Lab 3,,,", "/home/carol", "/usr/bin/zsh"),
        record("guest", nullptr, 1003, 1003, nullptr, nullptr, nullptr),
        record("nfs", "*", 4294967294u, 4294967294u, "NFS nobody", "/var/lib/nfs", "/bin/false"),
        record("maxid", "!", 4294967295u, 4294967295u, "", "/", ""),
        record("nobody", "x", 65534, 65534, "nobody", "/nonexistent", "/usr/sbin/nologin"),
    };
}

// One record of five 4 KiB texts.
inline std::vector<passwd> long_record()
{
    static const std::string text(4096, 'L');
    char *t = const_cast<char *>(text.c_str());
    return {record(t, t, 4294967295u, 4294967295u, t, t, t)};
}

// The same records with absent texts already empty, for the bare fprintf.
inline std::vector<passwd> filled(std::vector<passwd> mix)
{
    static char empty[] = "";
    for (auto &pw : mix)
        for (char **text : {&pw.pw_passwd, &pw.pw_gecos, &pw.pw_dir, &pw.pw_shell})
            if (*text == nullptr)
                *text = empty;
    return mix;
}

// The floor: the one fprintf that putpwent makes, without its checks.
inline int bare_fprintf(const passwd &pw, FILE *sink)
{
    return fprintf(sink, "%s:%s:%u:%u:%s:%s:%s\n", pw.pw_name, pw.pw_passwd, pw.pw_uid, pw.pw_gid,
                   pw.pw_gecos, pw.pw_dir, pw.pw_shell);
}

inline std::string line_of(const passwd &pw)
{
    return std::string(pw.pw_name) + ':' + pw.pw_passwd + ':' + std::to_string(pw.pw_uid) + ':' +
           std::to_string(pw.pw_gid) + ':' + pw.pw_gecos + ':' + pw.pw_dir + ':' + pw.pw_shell +
           '\n';
}

// A stream that costs nothing past its buffer.
inline FILE *null_sink()
{
    FILE *sink = fopen("/dev/null", "w");
    static char buffer[1 << 16];
    if (sink != nullptr && setvbuf(sink, buffer, _IOFBF, sizeof buffer) != 0) {
        (void)fclose(sink);
        return nullptr;
    }
    return sink;
}

// The bytes of one pass over the records.
inline size_t bytes_of(const std::vector<passwd> &mix)
{
    size_t bytes = 0;
    for (const passwd &pw : filled(mix))
        bytes += line_of(pw).size(); // cppcheck-suppress useStlAlgorithm ; a plain sum reads best
    return bytes;
}
