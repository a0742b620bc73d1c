#include "pwent.h"

#include <errno.h>

#include <initializer_list>

namespace {

// The password file has no escapes: a colon would shift the fields and a
// line feed would let one text forge an account line of its own.  One
// table look-up a byte finds both, and the NUL that ends the text.
constexpr struct Stops {
    bool at[256] = {};
    constexpr Stops()
    {
        for (unsigned char c : {'\0', ':', '\n'})
            at[c] = true;
    }
} stops;

// Four bytes a turn cuts the loop's own overhead; a byte is read only
// once the one before it is known not to be the NUL.
[[gnu::always_inline]] inline bool fits(const char *text)
{
    auto p = reinterpret_cast<const unsigned char *>(text);
    for (;; p += 4) {
        if (stops.at[p[0]])
            return p[0] == '\0';
        if (stops.at[p[1]])
            return p[1] == '\0';
        if (stops.at[p[2]])
            return p[2] == '\0';
        if (stops.at[p[3]])
            return p[3] == '\0';
    }
}

const char *or_empty(const char *text)
{
    return text != nullptr ? text : "";
}

} // namespace

extern "C" __attribute__((visibility("default")))
int putpwent(const struct passwd *__restrict p, FILE *__restrict stream)
{
    if (p == nullptr || stream == nullptr || p->pw_name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const char *passwd = or_empty(p->pw_passwd);
    const char *gecos = or_empty(p->pw_gecos);
    const char *dir = or_empty(p->pw_dir);
    const char *shell = or_empty(p->pw_shell);
    if (!fits(p->pw_name) || !fits(passwd) || !fits(gecos) || !fits(dir) || !fits(shell)) {
        errno = EINVAL;
        return -1;
    }
    // One call, so that the stream's own lock keeps the line whole.
    int written = fprintf(stream, "%s:%s:%u:%u:%s:%s:%s\n", p->pw_name, passwd,
                          p->pw_uid, p->pw_gid, gecos, dir, shell);
    return written < 0 ? -1 : 0;
}
