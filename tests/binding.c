/* SPDX-License-Identifier: MIT */
/* binding LIBPWENT [PLUGIN]: where a program's putpwent resolves, reached
   directly (BINDING_DIRECT: a program linked against the unversioned
   1.0.0 library and run against this one), through a plugin linked in
   (BINDING_LINKED), or through a plugin that is dlopened (PLUGIN given).
   It must be LIBPWENT's, or the plugin's own where LIBPWENT is a plugin
   with libpwent.a built into it; the routine is called only once dladdr
   says so, and must then write the exact line. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(BINDING_DIRECT)
/* As a 1.0 or 1.1 caller, which named plain putpwent. */
#include <pwd.h>
#else
#include "pwent.h"
#endif

typedef int (*routine)(const struct passwd *, FILE *);

#if defined(BINDING_LINKED)
routine plugin_routine(void);
int plugin_write(const struct passwd *pw, FILE *stream);
#endif

/* The routine that the program's putpwent reaches, and one that writes
   through that reference; null if the plugin cannot be loaded. */
static routine reach(int argc, char **argv, routine *put)
{
#if defined(BINDING_DIRECT)
    (void)argc;
    (void)argv;
    *put = putpwent;
    return putpwent;
#elif defined(BINDING_LINKED)
    (void)argc;
    (void)argv;
    *put = plugin_write;
    return plugin_routine();
#else
    /* Left loaded: the routine must stay callable. */
    static void *plugin;
    routine (*where)(void) = NULL;
    plugin = argc == 3 ? dlopen(argv[2], RTLD_NOW | RTLD_LOCAL) : NULL;
    if (plugin == NULL) {
        (void)fprintf(stderr, "dlopen: %s\n", argc == 3 ? dlerror() : "no plugin named");
        return NULL;
    }
    *(void **)&where = dlsym(plugin, "plugin_routine");
    *(void **)put = dlsym(plugin, "plugin_write");
    return where != NULL && *put != NULL ? where() : NULL;
#endif
}

int main(int argc, char **argv)
{
    routine reached, put = NULL;
    char expected[PATH_MAX], found[PATH_MAX];
    struct passwd pw = {0};
    Dl_info info;
    char *data = NULL;
    size_t size = 0;
    FILE *stream;
    int result;

#if defined(PWENT_NO_SYMBOL_VERSIONS) && !defined(BINDING_DIRECT)
    (void)fprintf(stderr, "skipped: the C library has no symbol versions, so a plugin's putpwent "
                          "is the first in the lookup order\n");
    return 77;
#endif
    reached = reach(argc, argv, &put);
    if (reached == NULL || argc < 2 || realpath(argv[1], expected) == NULL)
        return 2;
    if (dladdr(*(void **)&reached, &info) == 0 || info.dli_fname == NULL ||
        realpath(info.dli_fname, found) == NULL || strcmp(found, expected) != 0) {
        (void)fprintf(stderr, "putpwent resolves to %s, not %s\n",
                      info.dli_fname != NULL ? info.dli_fname : "nothing", expected);
        return 1;
    }
    (void)printf("putpwent resolves to %s\n", found);

    stream = open_memstream(&data, &size);
    if (stream == NULL)
        return 2;
    pw.pw_name = "plugin";
    pw.pw_passwd = "x";
    pw.pw_uid = 4294967295u;
    pw.pw_gid = 7;
    pw.pw_shell = "/bin/sh";
    result = put(&pw, stream);
    if (fclose(stream) != 0)
        return 2;
    if (result != 0 || strcmp(data, "plugin:x:4294967295:7:::/bin/sh\n") != 0) {
        (void)fprintf(stderr, "putpwent gave %d and \"%s\"\n", result, data);
        return 1;
    }
    free(data);
    return 0;
}
