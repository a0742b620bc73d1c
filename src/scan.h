// SPDX-License-Identifier: MIT
// The span of a text: how many bytes come before the first that is a NUL,
// a colon or a line feed, as strcspn(text, ":\n") counts.  The password
// file has no escapes, so a text fits in a field only when that byte is
// its NUL: a colon would shift the fields and a line feed would let one
// text forge an account line of its own.
//
// One scan a file; each copy of the routine uses one, as copies.h lists.
// bytes reads the text and nothing past its NUL; the others read the
// aligned blocks that hold it, which cannot fault but is not what a
// sanitizer allows.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_HWADDRESS__)
#define PWENT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer) || __has_feature(hwaddress_sanitizer)
#define PWENT_SANITIZED 1
#endif
#endif
