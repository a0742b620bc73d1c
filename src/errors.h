// SPDX-License-Identifier: MIT
// How every step of an update fails: errno set, and a result that says so.
#pragma once

#include <errno.h>

namespace pwent {

inline bool fail(int error)
{
    errno = error;
    return false;
}

// A call that a signal may cut short, made again until it is not.
template <typename Call>
auto retry(Call call) -> decltype(call())
{
    decltype(call()) result;
    while ((result = call()) < 0 && errno == EINTR) {
    }
    return result;
}

} // namespace pwent
