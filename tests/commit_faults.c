/* SPDX-License-Identifier: MIT */
/* commit_faults CASE: updates of a passwd, shadow, group and gshadow with
   their PATH- backups, in a fresh directory each time, made by a child
   process into which fail_call is preloaded to fail one call of libpwent's.
   After each, either the update succeeded and every file it changed is
   new, or it failed and every entry of the directory is as it was, byte
   for byte and inode for inode; either way nothing is left beside them.
   The one thing a failed removal may leave is what it failed to remove.

   CASE is one of
     set, one, entry   each call of each function in turn, through
                       commit_all of the four files, the commit of one, and
                       pwent_update_entry, until the update makes no K-th;
     lock-check        an error on the check of PATH.lock at commit is its own;
     lock-left         a PATH.lock that this process failed to remove is
                       taken over by its next update of PATH;
     rename-backup     a failed rename over PATH leaves PATH- as it was.
   Exit 0, or 1 naming each fault that left the files otherwise. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "pwent.h"

#ifndef LAUNCHER
#define LAUNCHER ""
#endif

/* The second update's wait in lock-left: one that waited for a lock this
   process left would fail once it had passed. */
enum { relock_wait = 2 };

static const struct file {
    const char *name;
    mode_t mode;
    const char *old, *backup, *line, *next;
} files[] = {
    {"passwd", 0644, "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n",
     "root:x:0:0:root:/root:/bin/sh\n", "alice:x:1000:1000:Alice:/home/alice:/bin/bash",
     "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000:Alice:/home/alice:/bin/bash\n"},
    {"shadow", 0640, "root:*:19000:0:99999:7:::\nalice:!:19000:0:99999:7:::\n",
     "root:*:19000:0:99999:7:::\n", "alice:$6$s$h:19500:0:99999:7:::",
     "root:*:19000:0:99999:7:::\nalice:$6$s$h:19500:0:99999:7:::\n"},
    {"group", 0644, "root:x:0:\nalice:x:1000:\n", "root:x:0:\n", "alice:x:1000:bob",
     "root:x:0:\nalice:x:1000:bob\n"},
    {"gshadow", 0640, "root:*::\nalice:!::\n", "root:*::\n", "alice:!::bob",
     "root:*::\nalice:!::bob\n"},
};
enum { file_count = sizeof files / sizeof files[0] };

/* How the child updates: how many of the files, and by which calls. */
enum how { set, one, entry };
static const char *const hows[] = {"set", "one", "entry"};

/* ---- the child, with fail_call preloaded ---- */

static void (*arm)(void);

static void abort_all(struct pwent_update **u, size_t count)
{
    int error = errno;
    for (size_t i = count; i-- > 0;)
        if (u[i] != NULL)
            pwent_update_abort(u[i]);
    errno = error;
}

/* When the fault is armed: at the update's first call, just before its
   commit, or not again. */
enum when { at_begin, at_commit, armed_before };

/* One update of the first file, or of all four. */
static int update(const char *dir, enum how how, int wait, enum when when, const char **step)
{
    char path[file_count][PATH_MAX];
    struct pwent_update *u[file_count] = {NULL};
    size_t count = how == set ? file_count : 1;
    for (size_t i = 0; i < count; ++i)
        (void)snprintf(path[i], sizeof path[i], "%s/%s", dir, files[i].name);
    if (when == at_begin || (when == at_commit && how == entry))
        arm();
    if (how == entry) {
        struct passwd pw = {0};
        pw.pw_name = "alice";
        pw.pw_passwd = "x";
        pw.pw_uid = 1000;
        pw.pw_gid = 1000;
        pw.pw_gecos = "Alice";
        pw.pw_dir = "/home/alice";
        pw.pw_shell = "/bin/bash";
        *step = "entry";
        return pwent_update_entry(path[0], "alice", &pw, wait);
    }
    *step = "begin";
    u[0] = pwent_update_begin(path[0], wait, 0);
    if (u[0] == NULL)
        return -1;
    for (size_t i = 1; i < count; ++i) {
        *step = "also";
        u[i] = pwent_update_also(u[0], path[i], wait, 0);
        if (u[i] == NULL) {
            abort_all(u, i);
            return -1;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        *step = "put_line";
        if (pwent_update_put_line(u[i], "alice", files[i].line) != 0) {
            abort_all(u, count);
            return -1;
        }
    }
    *step = how == set ? "commit_all" : "commit";
    if (when == at_commit)
        arm();
    return how == set ? pwent_update_commit_all(u, count) : pwent_update_commit(u[0]);
}

/* Whether dir/NAME names this process, as a lock it holds does. */
static int names_this_process(const char *dir, const char *name)
{
    char path[PATH_MAX], text[32] = {0};
    (void)snprintf(path, sizeof path, "%s/%s", dir, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    char *end = NULL;
    long pid = strtol(text, &end, 10);
    return pid == (long)getpid() && (*end == '\0' || strcmp(end, "\n") == 0);
}

/* child HOW DIR begin|commit [LOCK]: prints "STEP RESULT ERRNO FIRED".
   With LOCK, the update must leave LOCK naming this process; the same
   update is then made again (STEP "again_..."), waiting relock_wait. */
static int child(int argc, char **argv)
{
    arm = (void (*)(void))dlsym(RTLD_DEFAULT, "pwent_fail_call_arm");
    const char *(*fired)(void) =
        (const char *(*)(void))dlsym(RTLD_DEFAULT, "pwent_fail_call_fired");
    if (arm == NULL || fired == NULL || argc < 3) {
        (void)fprintf(stderr, "commit_faults: fail_call is not preloaded\n");
        return 3;
    }
    /* A hung update ends with the signal, which the parent reports. */
    alarm(120);
    enum how how = strcmp(argv[0], "set") == 0 ? set : strcmp(argv[0], "one") == 0 ? one : entry;
    const char *step = "-";
    errno = 0;
    int result =
        update(argv[1], how, 0, strcmp(argv[2], "commit") == 0 ? at_commit : at_begin, &step);
    int error = errno;
    char again[32] = "";
    if (result == 0 && argc > 3) {
        if (!names_this_process(argv[1], argv[3])) {
            step = "lock";
            result = -1;
            error = 0;
        } else {
            const char *second = "-";
            errno = 0;
            result = update(argv[1], how, relock_wait, armed_before, &second);
            error = errno;
            (void)snprintf(again, sizeof again, "again_%s", second);
            step = again;
        }
    }
    const char *what = fired();
    (void)printf("%s %d %d %s\n", step, result, result == 0 ? 0 : error, what ? what : "-");
    return 0;
}

/* ---- the parent: the directory before and after ---- */

struct entry {
    char name[NAME_MAX + 1];
    struct stat st;
    size_t length;
    char bytes[1024];
    ssize_t acl_length;
    char acl[256];
};

struct snapshot {
    size_t count;
    struct entry entries[32];
};

static int failures;
static const char *context = "";

#define FAILED(...)                         \
    do {                                    \
        ++failures;                         \
        (void)printf("FAIL %s: ", context); \
        (void)printf(__VA_ARGS__);          \
        (void)printf("\n");                 \
    } while (0)

static void take_snapshot(const char *dir, struct snapshot *s)
{
    s->count = 0;
    DIR *d = opendir(dir);
    if (d == NULL) {
        FAILED("%s: %s", dir, strerror(errno));
        return;
    }
    /* cppcheck-suppress readdirCalled ; readdir_r is the deprecated one */
    for (const struct dirent *e; (e = readdir(d)) != NULL;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (s->count == sizeof s->entries / sizeof s->entries[0]) {
            FAILED("more than %zu entries in %s", s->count, dir);
            break;
        }
        struct entry *en = &s->entries[s->count++];
        memset(en, 0, sizeof *en);
        (void)snprintf(en->name, sizeof en->name, "%s", e->d_name);
        int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &en->st) != 0) {
            FAILED("%s/%s: %s", dir, e->d_name, strerror(errno));
        } else {
            ssize_t n = read(fd, en->bytes, sizeof en->bytes);
            en->length = n > 0 ? (size_t)n : 0;
            en->acl_length = fgetxattr(fd, "system.posix_acl_access", en->acl, sizeof en->acl);
        }
        if (fd >= 0)
            close(fd);
    }
    closedir(d);
}

static const struct entry *find(const struct snapshot *s, const char *name)
{
    for (size_t i = 0; i < s->count; ++i)
        if (strcmp(s->entries[i].name, name) == 0)
            return &s->entries[i];
    return NULL;
}

static int same_acl(const struct entry *a, const struct entry *b)
{
    return a->acl_length == b->acl_length &&
           (a->acl_length <= 0 || memcmp(a->acl, b->acl, (size_t)a->acl_length) == 0);
}

static int same_bytes(const struct entry *e, const char *bytes)
{
    return e->length == strlen(bytes) && memcmp(e->bytes, bytes, e->length) == 0;
}

/* Each way NOW is not the entry it was. */
static void expect_as_it_was(const struct entry *was, const struct entry *now)
{
    if (now == NULL) {
        FAILED("%s is gone", was->name);
        return;
    }
    if (now->st.st_ino != was->st.st_ino)
        FAILED("%s is another file (inode %llu, was %llu)", was->name,
               (unsigned long long)now->st.st_ino, (unsigned long long)was->st.st_ino);
    if (now->length != was->length || memcmp(now->bytes, was->bytes, now->length) != 0)
        FAILED("%s holds \"%.*s\", was \"%.*s\"", was->name, (int)now->length, now->bytes,
               (int)was->length, was->bytes);
    if (now->st.st_mode != was->st.st_mode || now->st.st_uid != was->st.st_uid ||
        now->st.st_gid != was->st.st_gid || !same_acl(now, was))
        FAILED("%s's mode, owner or ACL changed", was->name);
    if (now->st.st_nlink != was->st.st_nlink)
        FAILED("%s has %lu links, had %lu", was->name, (unsigned long)now->st.st_nlink,
               (unsigned long)was->st.st_nlink);
    if (now->st.st_mtim.tv_sec != was->st.st_mtim.tv_sec ||
        now->st.st_mtim.tv_nsec != was->st.st_mtim.tv_nsec)
        FAILED("%s was written", was->name);
}

/* Nothing in AFTER that was not BEFORE's, but for LEFT (or "") where a
   removal of it was the call failed. */
static void expect_nothing_new(const struct snapshot *before, const struct snapshot *after,
                               const char *left)
{
    for (size_t i = 0; i < after->count; ++i) {
        const char *name = after->entries[i].name;
        if (find(before, name) == NULL && strcmp(name, left) != 0)
            FAILED("%s was left in the directory", name);
    }
}

static void expect_all_as_it_was(const struct snapshot *before, const struct snapshot *after,
                                 const char *left)
{
    for (size_t i = 0; i < before->count; ++i)
        expect_as_it_was(&before->entries[i], find(after, before->entries[i].name));
    expect_nothing_new(before, after, left);
}

/* The first COUNT files are new, each with its old file's mode, owner and
   ACL, and each old file is its PATH- (where BACKED, else PATH- is the
   new file PATH was before); the others are as they were. */
static void expect_new(const struct snapshot *before, const struct snapshot *after, size_t count,
                       int backed, const char *left)
{
    for (size_t i = 0; i < file_count; ++i) {
        char backup[NAME_MAX + 1];
        (void)snprintf(backup, sizeof backup, "%s-", files[i].name);
        const struct entry *old = find(before, files[i].name), *now = find(after, files[i].name);
        const struct entry *kept = find(after, backup);
        if (i >= count) {
            expect_as_it_was(old, now);
            expect_as_it_was(find(before, backup), kept);
            continue;
        }
        if (now == NULL || kept == NULL) {
            FAILED("%s or %s is gone", files[i].name, backup);
            continue;
        }
        if (!same_bytes(now, files[i].next))
            FAILED("%s holds \"%.*s\"", files[i].name, (int)now->length, now->bytes);
        if (now->st.st_ino == old->st.st_ino)
            FAILED("%s is still the old file", files[i].name);
        if ((now->st.st_mode & 07777) != (old->st.st_mode & 07777) ||
            now->st.st_uid != old->st.st_uid || now->st.st_gid != old->st.st_gid ||
            !same_acl(now, old))
            FAILED("%s has not the old file's mode, owner or ACL", files[i].name);
        if (backed && (kept->st.st_ino != old->st.st_ino || !same_bytes(kept, files[i].old)))
            FAILED("%s is not the old %s", backup, files[i].name);
        if (!backed && !same_bytes(kept, files[i].next))
            FAILED("%s holds \"%.*s\"", backup, (int)kept->length, kept->bytes);
    }
    const struct entry *lock = find(before, ".pwd.lock");
    expect_as_it_was(lock, find(after, ".pwd.lock"));
    expect_nothing_new(before, after, left);
}

/* ---- the parent: one run ---- */

static const char *preload = FAIL_CALL;
static const char *self;
static char root[1024];

/* A POSIX ACL as the kernel stores it: a version, then tag, permissions
   and ID for each entry, little-endian. */
static size_t acl_bytes(unsigned char *out, const uint32_t (*entries)[3], size_t count)
{
    size_t n = 0;
    const uint32_t version = 2;
    for (int b = 0; b < 4; ++b)
        out[n++] = (unsigned char)(version >> (8 * b));
    for (size_t i = 0; i < count; ++i)
        for (int field = 0; field < 3; ++field)
            for (int b = 0; b < (field < 2 ? 2 : 4); ++b)
                out[n++] = (unsigned char)(entries[i][field] >> (8 * b));
    return n;
}

static int acls = 1;

/* The four files with their backups and a .pwd.lock, as /etc has them:
   the shadow files group-owned by group 42 where root can, with an ACL
   that lets user 65534 read them, and a default ACL on the directory, so
   that the commit must both copy an ACL and remove one the new file took. */
static int make_files(const char *dir)
{
    const uint32_t any = UINT32_MAX;
    const uint32_t shadow_acl[][3] = {
        {0x01, 6, any}, {0x02, 4, 65534}, {0x04, 4, any}, {0x10, 4, any}, {0x20, 0, any}};
    const uint32_t default_acl[][3] = {
        {0x01, 6, any}, {0x02, 7, 65534}, {0x04, 6, any}, {0x10, 7, any}, {0x20, 4, any}};
    unsigned char acl[64];
    int at = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int made = at >= 0;
    for (size_t i = 0; made && i < file_count; ++i)
        for (int backup = 0; made && backup < 2; ++backup) {
            char name[NAME_MAX + 1];
            (void)snprintf(name, sizeof name, "%s%s", files[i].name, backup ? "-" : "");
            const char *bytes = backup ? files[i].backup : files[i].old;
            int fd = openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            made = fd >= 0 && write(fd, bytes, strlen(bytes)) == (ssize_t)strlen(bytes) &&
                   (geteuid() != 0 || files[i].mode != 0640 || fchown(fd, 0, 42) == 0) &&
                   fchmod(fd, files[i].mode) == 0;
            size_t size = acl_bytes(acl, shadow_acl, 5);
            if (made && acls && files[i].mode == 0640 &&
                fsetxattr(fd, "system.posix_acl_access", acl, size, 0) != 0) {
                (void)printf("no ACLs here (%s): the commit copies none\n", strerror(errno));
                acls = 0;
            }
            if (fd >= 0)
                close(fd);
        }
    int fd = made ? openat(at, ".pwd.lock", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
    made = fd >= 0;
    if (fd >= 0)
        close(fd);
    size_t size = acl_bytes(acl, default_acl, 5);
    if (made && acls && fsetxattr(at, "system.posix_acl_default", acl, size, 0) != 0) {
        (void)printf("no default ACLs here (%s): the commit removes none\n", strerror(errno));
        acls = 0;
    }
    if (!made)
        (void)printf("cannot make the files in %s: %s\n", dir, strerror(errno));
    if (at >= 0)
        close(at);
    return made;
}

static void remove_dir(const char *dir)
{
    DIR *d = opendir(dir);
    /* cppcheck-suppress readdirCalled ; readdir_r is the deprecated one */
    for (const struct dirent *e; d != NULL && (e = readdir(d)) != NULL;)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            (void)unlinkat(dirfd(d), e->d_name, 0);
    if (d != NULL)
        closedir(d);
    (void)rmdir(dir);
}

struct outcome {
    char step[32];
    int result;
    int error;
    /* The call failed, as "function #K [name]", or "". */
    char fired[512];
    /* What the failed call would have removed, where it was a removal. */
    char left[NAME_MAX + 1];
};

/* Starts the child: with the emulator's options where there is one, as
   its environment is the emulated program's, not the emulator's. */
static void start(char **args, const char *spec)
{
    char *words[64], launcher[1024], preloaded[PATH_MAX + 16], failing[600];
    size_t n = 0;
    (void)snprintf(launcher, sizeof launcher, "%s", LAUNCHER);
    (void)snprintf(preloaded, sizeof preloaded, "LD_PRELOAD=%s", preload);
    (void)snprintf(failing, sizeof failing, "PWENT_FAIL_CALL=%s", spec);
    char *save = NULL;
    for (char *w = strtok_r(launcher, " ", &save); w != NULL && n < 50;
         w = strtok_r(NULL, " ", &save))
        words[n++] = w;
    if (n > 0) {
        words[n++] = "-E";
        words[n++] = preloaded;
        words[n++] = "-E";
        words[n++] = failing;
    } else {
        (void)putenv(preloaded);
        (void)putenv(failing);
    }
    for (char **a = args; *a != NULL && n < 63; ++a)
        words[n++] = *a;
    words[n] = NULL;
    if (words[0] != NULL)
        execv(words[0], words);
    _exit(127);
}

/* One update in a fresh directory, failing as SPEC says from the update's
   first call (or its commit, AT_COMMIT); LOCK as for the child.  The
   outcome, and the directory before and after. */
static int run(enum how how, const char *spec, int at_commit, const char *lock, struct outcome *out,
               struct snapshot *before, struct snapshot *after)
{
    char dir[PATH_MAX];
    (void)snprintf(dir, sizeof dir, "%s/run.XXXXXX", root);
    memset(out, 0, sizeof *out);
    if (mkdtemp(dir) == NULL || !make_files(dir)) {
        FAILED("cannot make the files: %s", strerror(errno));
        return 0;
    }
    take_snapshot(dir, before);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        FAILED("no pipe: %s", strerror(errno));
        remove_dir(dir);
        return 0;
    }
    (void)fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        char *args[] = {
            (char *)self, "child", (char *)hows[how], dir, at_commit ? "commit" : "begin",
            (char *)lock, NULL};
        dup2(pipe_fds[1], 1);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        start(args, spec);
    }
    close(pipe_fds[1]);
    char line[1024] = {0};
    size_t got = 0;
    for (ssize_t n;
         got < sizeof line - 1 && (n = read(pipe_fds[0], line + got, sizeof line - 1 - got)) > 0;)
        got += (size_t)n;
    close(pipe_fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        FAILED("the child %s %d: %s", WIFSIGNALED(status) ? "was killed by signal" : "exited",
               WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), line);
        remove_dir(dir);
        return 0;
    }
    line[strcspn(line, "\n")] = '\0';
    size_t step = strcspn(line, " ");
    char *end = line + step;
    if (step < sizeof out->step && *end == ' ') {
        out->result = (int)strtol(end, &end, 10);
        out->error = (int)strtol(end, &end, 10);
    }
    if (step >= sizeof out->step || strncmp(end, " ", 1) != 0) {
        FAILED("the child said \"%s\"", line);
        remove_dir(dir);
        return 0;
    }
    memcpy(out->step, line, step);
    if (strcmp(end + 1, "-") != 0)
        (void)snprintf(out->fired, sizeof out->fired, "%s", end + 1);
    const char *name = strrchr(out->fired, ' ');
    if (strncmp(out->fired, "unlinkat ", 9) == 0 && name != NULL)
        (void)snprintf(out->left, sizeof out->left, "%s",
                       strrchr(name, '/') ? strrchr(name, '/') + 1 : name + 1);
    take_snapshot(dir, after);
    remove_dir(dir);
    return 1;
}

/* ---- the cases ---- */

static const struct fault {
    const char *function, *error;
    /* The update goes on without the call: the kernel's copy gives way to
       reading and writing. */
    int absorbed;
} faults[] = {
    {"renameat", "EIO", 0},
    {"renameat2", "EIO", 0},
    {"fsync", "EIO", 0},
    {"fdatasync", "EIO", 0},
    {"linkat", "EIO", 0},
    {"linkat", "ENOSPC", 0},
    {"unlinkat", "EIO", 0},
    {"fchown", "EPERM", 0},
    {"fchmod", "EIO", 0},
    {"fsetxattr", "ENOSPC", 0},
    {"fremovexattr", "EIO", 0},
    {"fstatat", "EIO", 0},
    {"copy_file_range", "EIO", 0},
    {"copy_file_range", "EXDEV", 1},
    {"copy_file_range", "ENOSYS", 1},
    {"write", "ENOSPC", 0},
    {"pread", "EIO", 0},
    {"fflush", "EIO", 0},
};

/* Every call of every function above, failed in turn. */
static void each_call(enum how how)
{
    size_t changed = how == set ? file_count : 1;
    for (size_t f = 0; f < sizeof faults / sizeof faults[0]; ++f) {
        long k = 1;
        for (;; ++k) {
            char spec[128], label[768];
            (void)snprintf(spec, sizeof spec, "%s:%ld:%s", faults[f].function, k, faults[f].error);
            struct outcome out;
            static struct snapshot before, after;
            int failed_before = failures;
            context = spec;
            if (!run(how, spec, 0, NULL, &out, &before, &after))
                break;
            (void)snprintf(label, sizeof label, "%s: %s, at %s", spec,
                           out.fired[0] ? out.fired : "not reached", out.step);
            context = label;
            if (out.fired[0] == '\0' || faults[f].absorbed) {
                if (out.result != 0)
                    FAILED("the update failed: %s", strerror(out.error));
                else
                    expect_new(&before, &after, changed, 1, out.left);
            } else if (out.result == 0) {
                expect_new(&before, &after, changed, 1, out.left);
            } else {
                if (out.error == 0)
                    FAILED("-1 with no errno");
                expect_all_as_it_was(&before, &after, out.left);
            }
            if (failures != failed_before)
                (void)printf("  (%s gave %d, %s)\n", out.step, out.result,
                             out.result != 0 ? strerror(out.error) : "success");
            if (out.fired[0] == '\0' || k > 10000)
                break;
        }
        (void)printf("%s %s: %ld call%s, each failed in turn\n", faults[f].function,
                     faults[f].error, k - 1, k == 2 ? "" : "s");
    }
}

/* One fault at commit, on each file in turn (its name), through each way
   of updating up to LAST that reaches that file: it must be reached, and
   the update must fail with WANT (0: any errno) leaving every file as it
   was.  pwent_update_entry is one call, in which the fault is counted
   from its start. */
static void fault_at_commit(const char *function, const char *suffix, const char *error, int want,
                            enum how last)
{
    for (int how = set; how <= (int)last; ++how)
        for (size_t i = 0; i < (how == set ? (size_t)file_count : 1); ++i) {
            char spec[128], label[192];
            (void)snprintf(spec, sizeof spec, "%s:1:%s:%s%s", function, error, files[i].name,
                           suffix);
            (void)snprintf(label, sizeof label, "%s, %s", hows[how], spec);
            context = label;
            struct outcome out;
            static struct snapshot before, after;
            if (!run((enum how)how, spec, 1, NULL, &out, &before, &after))
                continue;
            if (out.fired[0] == '\0') {
                FAILED("the commit made no such call");
                continue;
            }
            if (out.result == 0)
                FAILED("the update succeeded");
            else if (want != 0 && out.error != want)
                FAILED("the update failed with %s, not %s", strerror(out.error), strerror(want));
            expect_all_as_it_was(&before, &after, out.left);
        }
}

/* The removal of each file's PATH.lock fails once as the update lets it
   go: the lock is left naming this live process, whose next update of that
   file (through the same calls) takes it over rather than wait for it. */
static void lock_left(void)
{
    for (int how = set; how <= entry; ++how)
        for (size_t i = 0; i < (how == set ? (size_t)file_count : 1); ++i) {
            char spec[128], label[192], lock[64];
            (void)snprintf(lock, sizeof lock, "%s.lock", files[i].name);
            (void)snprintf(spec, sizeof spec, "unlinkat:1:EIO:%s", lock);
            (void)snprintf(label, sizeof label, "%s, %s", hows[how], spec);
            context = label;
            struct outcome out;
            static struct snapshot before, after;
            if (!run((enum how)how, spec, 1, lock, &out, &before, &after))
                continue;
            if (out.fired[0] == '\0')
                FAILED("the update removed no %s", lock);
            else if (strcmp(out.step, "lock") == 0)
                FAILED("%s was not left naming the process", lock);
            else if (strncmp(out.step, "again_", 6) != 0 || out.result != 0)
                FAILED("the update after it, at %s, gave %d (%s)", out.step, out.result,
                       strerror(out.error));
            else
                expect_new(&before, &after, how == set ? file_count : 1, 0, "");
        }
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "child") == 0)
        return child(argc - 2, argv + 2);
    if (argc != 2) {
        (void)fputs("usage: commit_faults set|one|entry|lock-check|lock-left|rename-backup\n",
                    stderr);
        return 2;
    }
    self = argv[0];
    const char *tmp = getenv("TMPDIR");
    (void)snprintf(root, sizeof root, "%s/pwent-faults.XXXXXX", tmp != NULL && *tmp ? tmp : "/tmp");
    if (mkdtemp(root) == NULL) {
        (void)printf("cannot make a directory in %s: %s\n", root, strerror(errno));
        return 1;
    }
    const char *which = argv[1];
    if (strcmp(which, "set") == 0)
        each_call(set);
    else if (strcmp(which, "one") == 0)
        each_call(one);
    else if (strcmp(which, "entry") == 0)
        each_call(entry);
    else if (strcmp(which, "lock-check") == 0)
        /* Its begin looks at PATH.lock too, as it sweeps what dead runs left. */
        fault_at_commit("fstatat", ".lock", "EIO", EIO, one);
    else if (strcmp(which, "lock-left") == 0)
        lock_left();
    else if (strcmp(which, "rename-backup") == 0)
        fault_at_commit("renameat|renameat2", "", "EIO", 0, entry);
    else
        ++failures, (void)printf("no case %s\n", which);
    (void)rmdir(root);
    (void)printf("%d fault%s left the files otherwise\n", failures, failures == 1 ? "" : "s");
    return failures == 0 ? 0 : 1;
}
