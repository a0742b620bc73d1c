// SPDX-License-Identifier: MIT
#pragma once

namespace pwent {

// A running nscd's cache of `database` ("passwd", "group") invalidated,
// as nscd -i does; nothing where none runs, and errno as it was.
void tell_nscd(const char *database);

} // namespace pwent
