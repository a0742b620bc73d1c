// SPDX-License-Identifier: MIT
// nscd keeps answering from its cache until told that a database has
// changed: the request that nscd -i makes, on nscd's socket.
#include "nscd.h"
#include "errors.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace pwent {

namespace {

// nscd's protocol: a version, a request and the length of its key, which
// here is the database's name with its NUL.
constexpr int32_t nscd_version = 2, invalidate = 10;
// nscd answers once the entries are gone, in milliseconds; a hung one
// holds up the commit this long in all, however often a signal cuts the
// wait short.
constexpr int64_t answer_ms = 1000;

int64_t now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void send_and_wait(int fd, const char *database)
{
    size_t key_length = strlen(database) + 1;
    const int32_t header[3] = {nscd_version, invalidate, static_cast<int32_t>(key_length)};
    char request[sizeof header + 16];
    if (key_length > sizeof request - sizeof header)
        return;
    memcpy(request, header, sizeof header);
    memcpy(request + sizeof header, database, key_length);
    size_t length = sizeof header + key_length;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, "/var/run/nscd/socket", sizeof "/var/run/nscd/socket");
    if (retry([&] {
            return connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        }) != 0 ||
        retry([&] { return send(fd, request, length, MSG_NOSIGNAL); }) !=
            static_cast<ssize_t>(length))
        return;

    pollfd ready{fd, POLLIN, 0};
    int64_t end = now_ms() + answer_ms;
    for (int64_t left = answer_ms; left > 0; left = end - now_ms()) {
        int n = poll(&ready, 1, static_cast<int>(left));
        if (n == 1) {
            int32_t answer;
            (void)retry([&] { return recv(fd, &answer, sizeof answer, 0); });
            return;
        }
        if (n == 0 || errno != EINTR)
            return;
    }
}

} // namespace

void tell_nscd(const char *database)
{
    int error = errno;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        send_and_wait(fd, database);
        close(fd);
    }
    errno = error;
}

} // namespace pwent
