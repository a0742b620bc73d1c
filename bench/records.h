// The record mix every measure writes: what a real password file holds.
#pragma once

#include <pwd.h>
#include <stdio.h>

#include <string>
#include <vector>

inline std::vector<passwd> record_mix()
{
    auto r = [](const char *name, const char *pass, uid_t uid, gid_t gid, const char *gecos,
                const char *dir, const char *shell) {
        passwd pw{};
        pw.pw_name = const_cast<char *>(name);
        pw.pw_passwd = const_cast<char *>(pass);
        pw.pw_uid = uid;
        pw.pw_gid = gid;
        pw.pw_gecos = const_cast<char *>(gecos);
        pw.pw_dir = const_cast<char *>(dir);
        pw.pw_shell = const_cast<char *>(shell);
        return pw;
    };
    return {
        r("root", "x", 0, 0, "root", "/root", "/bin/bash"),
        r("daemon", "x", 1, 1, "daemon", "/usr/sbin", "/usr/sbin/nologin"),
        r("www-data", "x", 33, 33, "www-data", "/var/www", "/usr/sbin/nologin"),
        r("_apt", "x", 42, 65534, "", "/nonexistent", "/usr/sbin/nologin"),
        r("systemd-network", "x", 998, 998, "systemd Network Management", "/", "/usr/sbin/nologin"),
        r("alice", "x", 1000, 1000, "Alice Liddell,Room 101,+1 555 0100,+1 555 0199,alice@example.org",
          "/home/alice", "/bin/bash"),
        r("bob", "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$X3DX6M94c7o.9agCG9G317fhZg9SqC.5i5rd.RhAtQ7", 1001,
          1001, "Bob Builder,,,", "/home/bob", "/bin/sh"),
        r("carol", "$6$rounds=656000$YQKMBktZ9Rl3Kd4$0w1LoDa8nAkJmIFb5ZWv7oCdGqr4uEKNd1DXnVnsVyHhyO"
                   "QeRmC4PTaqhfMJ3Vv.Xx6AB9H7lKQGIt8rIMIaV1",
          1002, 100, "Carol Shaw,Lab 3,,,", "/home/carol", "/usr/bin/zsh"),
        r("guest", nullptr, 1003, 1003, nullptr, nullptr, nullptr),
        r("nfs", "*", 4294967294u, 4294967294u, "NFS nobody", "/var/lib/nfs", "/bin/false"),
        r("maxid", "!", 4294967295u, 4294967295u, "", "/", ""),
        r("nobody", "x", 65534, 65534, "nobody", "/nonexistent", "/usr/sbin/nologin"),
    };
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

inline std::string line_of(const passwd &pw)
{
    return std::string(pw.pw_name) + ':' + pw.pw_passwd + ':' + std::to_string(pw.pw_uid) + ':' +
           std::to_string(pw.pw_gid) + ':' + pw.pw_gecos + ':' + pw.pw_dir + ':' + pw.pw_shell +
           '\n';
}

// A stream that costs nothing past its buffer.
inline FILE *null_sink()
{
    static char buffer[1 << 16];
    FILE *sink = fopen("/dev/null", "w");
    if (sink != nullptr)
        setvbuf(sink, buffer, _IOFBF, sizeof buffer);
    return sink;
}
