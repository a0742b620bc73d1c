/* SPDX-License-Identifier: MIT */
/* pwent.h for a C89 caller, built once with the C library's own
   declaration of putpwent in view (_DEFAULT_SOURCE), which it must agree
   with, and once without; a caller's macros named like the parameters a
   header might name must not touch it. */
#define p "a caller's macro"
#define stream "a caller's macro"
#include "pwent.h"

int main(void)
{
    return putpwent(NULL, NULL) == -1 ? 0 : 1;
}
