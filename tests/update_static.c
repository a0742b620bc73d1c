/* SPDX-License-Identifier: MIT */
/* The update calls from a C program linked with the C compiler alone:
   statically against libpwent.a, which must need no C++ runtime, and
   against libpwent.so under memcheck, where every block the calls take is
   given back.  Works in a directory of its own under $TMPDIR or /tmp. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pwent.h"

/* Runs a chain of updates on one passwd file through the C calls and compares the exact bytes on
   disk after them. The steps share the static path buffers and the files themselves, so their
   order matters: one step creates the file, the next copies it with an added line, later ones edit
   entries, drop an update and commit two files as a set. A failed check is counted and reported
   while the run goes on, and main turns the count into the exit status. */
static int failures;

/* Callers that go on to use a pointer must still test it themselves, since a failed check returns
   like a passed one. */
static void check(int ok, const char *what)
{
    if (!ok) {
        (void)fprintf(stderr, "failed: %s (errno %s)\n", what, strerror(errno));
        ++failures;
    }
}

/* dir is smaller than the others so that a suffix always fits: at most 3999 characters plus the 10
   of "/.pwd.lock" and a null stay below 4096. */
static char dir[4000], path[4096], backup[4096], lock[4096], shadow[4096];

/* The file's bytes, compared with text. */
static int holds(const char *name, const char *text)
{
    char bytes[4096];
    FILE *in = fopen(name, "rb");
    if (in == NULL)
        return 0;
    /* A file longer than text gives a larger n and so fails; comparing the lengths first also
       keeps memcmp inside text. */
    size_t n = fread(bytes, 1, sizeof bytes, in);
    (void)fclose(in);
    return n == strlen(text) && memcmp(bytes, text, n) == 0;
}

/* The record only borrows name and gecos, and its other strings are literals, so nothing here is
   to be freed or written through. */
static struct passwd record(char *name, unsigned uid, char *gecos)
{
    struct passwd pw = {0};
    pw.pw_name = name;
    pw.pw_passwd = "x";
    pw.pw_uid = uid;
    pw.pw_gid = 100;
    pw.pw_gecos = gecos;
    pw.pw_dir = "/home";
    pw.pw_shell = "/bin/sh";
    return pw;
}

static void first_update(void)
{
    struct pwent_update *update = pwent_update_begin(path, 0, 0);
    check(update != NULL, "begin with no file");
    if (update == NULL)
        return;
    /* Cleared so that the ENOENT tested next comes from this call and not from an earlier one. */
    errno = 0;
    check(pwent_update_old(update) == NULL && errno == ENOENT, "no old file");
    FILE *out = pwent_update_new(update);
    struct passwd root = record("root", 0, "root");
    check(out != NULL && putpwent(&root, out) == 0 && fputs("# end\n", out) >= 0,
          "the new file takes lines");
    check(pwent_update_commit(update) == 0, "commit the first file");
    check(holds(path, "root:x:0:100:root:/home:/bin/sh\n# end\n"), "the first file's bytes");
    struct stat st;
    /* The mask drops the file type but keeps the set-ID and sticky bits, so a stray one of those
       would fail too. */
    check(stat(path, &st) == 0 && (st.st_mode & 07777) == 0600, "a new file is 0600");
}

/* Copies the old file's lines, adding one after the first. */
static void second_update(void)
{
    struct pwent_update *update = pwent_update_begin(path, 5, 0);
    check(update != NULL, "begin with a file");
    if (update == NULL)
        return;
    FILE *in = pwent_update_old(update), *out = pwent_update_new(update);
    check(in != NULL && out != NULL, "both streams");
    if (in == NULL || out == NULL) {
        pwent_update_abort(update);
        return;
    }
    char line[256];
    int n = 0;
    struct passwd added = record("added", 1000, "Added, Room 1");
    /* fgets keeps the newline, so fputs copies a line unchanged. The lines here fit in 256 bytes;
       a longer one would arrive in pieces and n would count each piece. */
    while (fgets(line, sizeof line, in) != NULL) {
        check(fputs(line, out) >= 0, "a copied line");
        if (++n == 1)
            check(putpwent(&added, out) == 0, "an added line");
    }
    check(pwent_update_commit(update) == 0, "commit the second file");
    check(holds(path, "root:x:0:100:root:/home:/bin/sh\n"
                      "added:x:1000:100:Added, Room 1:/home:/bin/sh\n"
                      "# end\n"),
          "the second file's bytes");
    /* Checked here because these are the bytes from before this commit, and later updates of the
       same path may replace the backup. */
    check(holds(backup, "root:x:0:100:root:/home:/bin/sh\n# end\n"), "the backup's bytes");
}

static void entries(void)
{
    /* The empty gecos shows up as the two adjacent colons after the group in the expected line. */
    struct passwd changed = record("added", 1001, "");
    check(pwent_update_entry(path, "added", &changed, 0) == 0, "replace an entry");
    check(pwent_update_entry(path, "root", NULL, 0) == 0, "remove an entry");
    check(holds(path, "added:x:1001:100::/home:/bin/sh\n# end\n"), "the entries' bytes");
    errno = 0;
    /* The call above has already removed root, so the same removal now finds no entry. */
    check(pwent_update_entry(path, "root", NULL, 0) == -1 && errno == ENOENT,
          "remove a missing one");
    errno = 0;
    check(pwent_update_entry(path, "a:b", &changed, 0) == -1 && errno == EINVAL,
          "a name with a colon");
}

static void aborted(void)
{
    struct pwent_update *update = pwent_update_begin(path, 0, PWENT_UPDATE_NO_BACKUP);
    check(update != NULL, "begin to abort");
    if (update == NULL)
        return;
    FILE *out = pwent_update_new(update);
    check(out != NULL && fputs("lost\n", out) >= 0, "write what is dropped");
    pwent_update_abort(update);
    pwent_update_abort(NULL);
    check(holds(path, "added:x:1001:100::/home:/bin/sh\n# end\n"), "abort leaves the file");
    errno = 0;
    check(pwent_update_begin(NULL, 0, 0) == NULL && errno == EINVAL, "a null path");
}

/* A set of two files: passwd read and changed through an entry, shadow
   by a line, committed as one; then a list that is refused, whose
   updates are abandoned. */
static void set(void)
{
    struct pwent_update *u = pwent_update_begin(path, 0, 0);
    check(u != NULL, "begin a set");
    if (u == NULL)
        return;
    struct pwent_update *s = pwent_update_also(u, shadow, 0, PWENT_UPDATE_NO_BACKUP);
    check(s != NULL, "a second file of the set");
    if (s == NULL) {
        pwent_update_abort(u);
        return;
    }
    struct passwd pw;
    char buffer[256];
    check(pwent_update_get_entry(u, "added", &pw, buffer, sizeof buffer) == 0 &&
              pw.pw_uid == 1001 && strcmp(pw.pw_shell, "/bin/sh") == 0,
          "the entry as the file holds it");
    pw.pw_shell = "/bin/dash";
    check(pwent_update_put_entry(u, "added", &pw) == 0, "put the entry");
    check(pwent_update_put_line(s, "added", "added:!:19000::::::") == 0, "put a line");
    /* Listed in the opposite order to that in which the updates were begun. */
    struct pwent_update *both[] = {s, u};
    check(pwent_update_commit_all(both, 2) == 0, "commit the set");
    check(holds(path, "added:x:1001:100::/home:/bin/dash\n# end\n"), "the set's passwd");
    check(holds(shadow, "added:!:19000::::::\n"), "the set's shadow");

    u = pwent_update_begin(path, 0, 0);
    /* Backups are allowed for shadow this time, yet the refused commit must not leave one: main
       does not unlink it, and rmdir would fail. */
    s = u != NULL ? pwent_update_also(u, shadow, 0, 0) : NULL;
    check(s != NULL, "begin a second set");
    struct pwent_update *twice[] = {u, s, u};
    errno = 0;
    check(pwent_update_commit_all(twice, 3) == -1 && errno == EINVAL, "an update listed twice");
    check(holds(path, "added:x:1001:100::/home:/bin/dash\n# end\n"), "the refused set's passwd");
}

int main(void)
{
    const char *tmp = getenv("TMPDIR");
    (void)snprintf(dir, sizeof dir, "%s/pwent-update-c.XXXXXX", tmp != NULL ? tmp : "/tmp");
    /* mkdtemp fills in the X's within dir itself, so the paths below can be built only after it. */
    if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    (void)snprintf(path, sizeof path, "%s/passwd", dir);
    (void)snprintf(backup, sizeof backup, "%s/passwd-", dir);
    (void)snprintf(lock, sizeof lock, "%s/.pwd.lock", dir);
    (void)snprintf(shadow, sizeof shadow, "%s/shadow", dir);
    /* Each call expects the bytes the one before it left, so these cannot be reordered or run
       alone. */
    first_update();
    second_update();
    entries();
    aborted();
    set();
    check(access(lock, F_OK) == 0, ".pwd.lock stays");
    /* Anything else left in the directory makes rmdir fail. */
    check(unlink(path) == 0 && unlink(backup) == 0 && unlink(shadow) == 0 && unlink(lock) == 0 &&
              rmdir(dir) == 0,
          "nothing but the files, the backup and .pwd.lock is left");
    return failures == 0 ? 0 : 1;
}
