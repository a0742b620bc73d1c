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
#include <unistd.h>

namespace pwent {

namespace {

// nscd's protocol: a version, a request and the length of its key, which
// here is the database's name with its NUL.
constexpr int32_t nscd_version = 2, invalidate = 10;
// nscd answers at once; a hung one does not hold up the commit for long.
constexpr int answer_ms = 1000;

} // namespace

void tell_nscd(const char *database)
{
    int error = errno;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, "/var/run/nscd/socket", sizeof "/var/run/nscd/socket");
    struct {
        int32_t version, type, key_length;
        char key[16];
    } request{nscd_version, invalidate, static_cast<int32_t>(strlen(database) + 1), {}};
    memcpy(request.key, database, static_cast<size_t>(request.key_length));
    size_t length = 3 * sizeof(int32_t) + static_cast<size_t>(request.key_length);
    if (fd >= 0 && retry([&] {
            return connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        }) == 0 &&
        retry([&] { return send(fd, &request, length, MSG_NOSIGNAL); }) ==
            static_cast<ssize_t>(length)) {
        pollfd ready{fd, POLLIN, 0};
        int32_t answer;
        if (retry([&] { return poll(&ready, 1, answer_ms); }) == 1)
            (void)retry([&] { return recv(fd, &answer, sizeof answer, 0); });
    }
    if (fd >= 0)
        close(fd);
    errno = error;
}

} // namespace pwent
