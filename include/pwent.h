/* SPDX-License-Identifier: MIT */
#ifndef PWENT_H
#define PWENT_H

#include <pwd.h>
#include <stddef.h>
#include <stdio.h>

/* The release this header comes from, for tests at compile time. */
#define PWENT_VERSION_MAJOR 1
#define PWENT_VERSION_MINOR 4
#define PWENT_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* Written to match the C library's own declaration, so that a file may
   include both this header and <pwd.h> with any feature macros.  The
   parameters are unnamed, so that no macro of the caller's can touch them,
   and neither pointer is declared nonnull: a null argument is a defined
   input.  Where the compiler takes an assembler name (GCC and the
   compilers that pass for it, tcc), the caller's reference is to
   pwent_putpwent, which only this library defines: the C library's
   putpwent cannot satisfy it, however the caller is linked.  <pwd.h> may
   have declared the routine already, which -Wredundant-decls would call
   redundant.  */
#if defined(__GNUC__) || defined(__TINYC__)
#if defined(__GNUC__) && __GNUC__ * 100 + __GNUC_MINOR__ >= 406
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wredundant-decls"
#endif
extern int putpwent(const struct passwd *__restrict, FILE *__restrict) __asm__("pwent_putpwent");
#if defined(__GNUC__) && __GNUC__ * 100 + __GNUC_MINOR__ >= 406
#pragma GCC diagnostic pop
#endif
#else
extern int putpwent(const struct passwd *__restrict, FILE *__restrict);
#endif

/* One safe update of an account file (pwent_update(3pwent)): the account
   tools' locks, the old file read under them, a new file beside it that
   takes the old one's place whole or not at all.  No call installs a
   signal handler or prints; each failure is a result and errno. */
struct pwent_update;

/* Leave PATH- as it is rather than keep the old file there. */
#define PWENT_UPDATE_NO_BACKUP 1u

extern struct pwent_update *pwent_update_begin(const char *, int, unsigned);
extern FILE *pwent_update_old(struct pwent_update *);
extern FILE *pwent_update_new(struct pwent_update *);
extern int pwent_update_commit(struct pwent_update *);
extern void pwent_update_abort(struct pwent_update *);
extern int pwent_update_entry(const char *, const char *, const struct passwd *, int);
/* Several account files under one .pwd.lock, committed as one; an
   account's line read and replaced as the file holds it under the locks. */
extern struct pwent_update *pwent_update_also(struct pwent_update *, const char *, int, unsigned);
extern int pwent_update_commit_all(struct pwent_update *const *, size_t);
extern int pwent_update_get_line(struct pwent_update *, const char *, char *, size_t);
extern int pwent_update_get_entry(struct pwent_update *, const char *, struct passwd *, char *,
                                  size_t);
extern int pwent_update_put_line(struct pwent_update *, const char *, const char *);
extern int pwent_update_put_entry(struct pwent_update *, const char *, const struct passwd *);
/* After a wait for PATH's locks ran out: the lock still held, and its
   holder's process ID (0 where the kernel does not name it). */
extern long pwent_update_holder(const char *, char *, size_t);
/* A file to read, such as an update's input, opened by the same rules
   as the update calls trust PATH: the caller closes it. */
extern FILE *pwent_open_input(const char *);

#ifdef __cplusplus
}
#endif

#endif
