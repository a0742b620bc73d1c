/* SPDX-License-Identifier: MIT */
#ifndef PWENT_H
#define PWENT_H

#include <pwd.h>
#include <stdio.h>

/* The release this header comes from, for tests at compile time. */
#define PWENT_VERSION_MAJOR 1
#define PWENT_VERSION_MINOR 2
#define PWENT_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* Written to match the C library's own declaration, so that a file may
   include both this header and <pwd.h> with any feature macros.  The
   parameters are unnamed, so that no macro of the caller's can touch them,
   and neither pointer is declared nonnull: a null argument is a defined
   input.  Where the compiler takes an assembler name, the caller's
   reference is to pwent_putpwent, which only this library defines: the C
   library's putpwent cannot satisfy it, however the caller is linked.  */
#if defined(__GNUC__)
extern int putpwent(const struct passwd *__restrict, FILE *__restrict) __asm__("pwent_putpwent");
#else
extern int putpwent(const struct passwd *__restrict, FILE *__restrict);
#endif

#ifdef __cplusplus
}
#endif

#endif
