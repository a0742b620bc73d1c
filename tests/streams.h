// SPDX-License-Identifier: MIT
// Real streams for the tests: a growing memory stream, and a cookie stream
// that fails on purpose.
#pragma once

// GCC names AddressSanitizer with a macro, clang 14 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADDRESS_SANITIZED 1
#endif
#endif
#ifndef ADDRESS_SANITIZED
#define ADDRESS_SANITIZED 0
#endif

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <string>

// The stream made unbuffered, or null (and closed) if it cannot be.
inline FILE *unbuffered(FILE *stream)
{
    if (stream != nullptr && setvbuf(stream, nullptr, _IONBF, 0) != 0) {
        (void)fclose(stream);
        return nullptr;
    }
    return stream;
}

class MemStream {
public:
    MemStream() : stream_(open_memstream(&data_, &size_)) {}
    ~MemStream()
    {
        (void)fclose(stream_);
        free(data_);
    }
    MemStream(const MemStream &) = delete;
    MemStream &operator=(const MemStream &) = delete;

    FILE *get() const { return stream_; }
    std::string str()
    {
        if (fflush(stream_) != 0)
            return "(the memory stream failed)";
        return std::string(data_, size_);
    }

private:
    char *data_ = nullptr;
    size_t size_ = 0;
    FILE *stream_;
};

// Takes `accept` bytes, then fails with `error`, in the write that crosses
// the limit as a device would.
struct FailingSink {
    size_t accept = 0;
    int error = EIO;
    std::string taken;
};

// Unbuffered, so that each write reaches the sink while the routine runs.
inline FILE *open_failing(FailingSink &sink)
{
    cookie_io_functions_t io{};
    io.write = [](void *cookie, const char *buf, size_t size) -> ssize_t {
        auto &s = *static_cast<FailingSink *>(cookie);
        size_t room = s.accept - s.taken.size();
        size_t n = size < room ? size : room;
        s.taken.append(buf, n);
        if (n < size) {
            errno = s.error;
            return n > 0 ? static_cast<ssize_t>(n) : -1;
        }
        return static_cast<ssize_t>(n);
    };
    return unbuffered(fopencookie(&sink, "w", io));
}

// Counts the bytes it is given and keeps none of them.
inline FILE *open_counting(size_t &count)
{
    cookie_io_functions_t io{};
    io.write = [](void *cookie, const char *, size_t size) -> ssize_t {
        *static_cast<size_t *>(cookie) += size;
        return static_cast<ssize_t>(size);
    };
    return fopencookie(&count, "w", io);
}

// struct passwd holds non-const pointers; the routine only reads them.
inline passwd record(const char *name, const char *pass, uid_t uid, gid_t gid, const char *gecos,
                     const char *dir, const char *shell)
{
    passwd pw{};
    pw.pw_name = const_cast<char *>(name);
    pw.pw_passwd = const_cast<char *>(pass);
    pw.pw_uid = uid;
    pw.pw_gid = gid;
    pw.pw_gecos = const_cast<char *>(gecos);
    pw.pw_dir = const_cast<char *>(dir);
    pw.pw_shell = const_cast<char *>(shell);
    return pw;
}
