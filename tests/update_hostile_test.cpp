// SPDX-License-Identifier: MIT
// The update calls as root where a real unprivileged user plants links,
// pipes and files on the way.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <tuple>

#include "update.h"

namespace {

class HostileUpdate : public ::testing::Test {
public:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to update as root while user 65534 attacks";
        fresh();
    }
    void fresh()
    {
        base = std::make_unique<TempDir>("pwent-hostile");
        ASSERT_FALSE(base->path().empty());
        ASSERT_EQ(chmod(base->path().c_str(), 0755), 0);
        for (auto [name, mode, owner] :
             {std::tuple{"victim", 0755, 0u}, std::tuple{"user", 0755, nobody},
              std::tuple{"tmp", 01777, 0u}}) {
            ASSERT_EQ(mkdir(at(name).c_str(), 0700), 0);
            ASSERT_EQ(chown(at(name).c_str(), owner, owner), 0);
            ASSERT_EQ(chmod(at(name).c_str(), static_cast<mode_t>(mode)), 0);
        }
        spit(at("victim/passwd"), "root:x:0:0:root:/root:/bin/bash\n");
        ASSERT_EQ(chmod(at("victim/passwd").c_str(), 0644), 0);
        spit(at("victim/.pwd.lock"), "");
        ASSERT_EQ(chmod(at("victim/.pwd.lock").c_str(), 0600), 0);
        spit(at("victim/stale"), std::to_string(dead_pid()));
    }
    std::string at(const std::string &name) const { return base->path() + "/" + name; }

    std::unique_ptr<TempDir> base;
};

using Plant = std::function<bool(const HostileUpdate &)>;

Plant user_link(const std::string &target, const std::string &link)
{
    return [target, link](const HostileUpdate &h) {
        return as_nobody([&] { return symlink(h.at(target).c_str(), h.at(link).c_str()) == 0; }) ==
               0;
    };
}

// The user's link at `link` whose target is `text`, as it stands.
Plant user_link_text(const std::string &text, const std::string &link)
{
    return [text, link](const HostileUpdate &h) {
        return as_nobody([&] { return symlink(text.c_str(), h.at(link).c_str()) == 0; }) == 0;
    };
}

Plant user_pipe(const std::string &name)
{
    return [name](const HostileUpdate &h) {
        return as_nobody([&] { return mkfifo(h.at(name).c_str(), 0666) == 0; }) == 0;
    };
}

Plant user_file(const std::string &name, mode_t mode)
{
    return [name, mode](const HostileUpdate &h) {
        return as_nobody([&] {
                   int fd = open(h.at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                   return fd >= 0 && write(fd, "user:x:1:1:::\n", 14) == 14 &&
                          fchmod(fd, mode) == 0 && close(fd) == 0;
               }) == 0;
    };
}

// A user's directory `d` holding root's directory `etc` with a file in it.
bool roots_directory_in_users(const HostileUpdate &h)
{
    if (as_nobody([&] { return mkdir(h.at("user/d").c_str(), 0755) == 0; }) != 0 ||
        mkdir(h.at("user/d/etc").c_str(), 0755) != 0)
        return false;
    spit(h.at("user/d/etc/passwd"), "root:x:0:0::/:\n");
    return true;
}

// Root's directory `d`, whose access ACL lets the user write there, as
// `setfacl -m u:nobody:rwx` does, and the user's file in it.
bool users_file_in_roots_directory_by_acl(const HostileUpdate &h)
{
    // user::rwx, user:65534:rwx, group::r-x, mask::rwx, other::r-x.
    const std::string writable = acl_bytes({{0x01, 7, UINT32_MAX},
                                            {0x02, 7, nobody},
                                            {0x04, 5, UINT32_MAX},
                                            {0x10, 7, UINT32_MAX},
                                            {0x20, 5, UINT32_MAX}});
    if (mkdir(h.at("d").c_str(), 0755) != 0)
        return false;
    spit(h.at("d/.pwd.lock"), "");
    if (setxattr(h.at("d").c_str(), "system.posix_acl_access", writable.data(), writable.size(),
                 0) != 0)
        return false;
    return as_nobody([&] {
               int fd = open(h.at("d/passwd").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
               return fd >= 0 && write(fd, "user:x:1:1:::\n", 14) == 14 && close(fd) == 0;
           }) == 0;
}

constexpr int any_outcome = -1;

TEST_F(HostileUpdate, WhatAUserPlantsReachesNothingOfRoots)
{
    const std::string pid = std::to_string(getpid());
    struct Attack {
        const char *name;
        Plant plant;
        std::string path;
        int error; // 0: the update goes ahead; any_outcome: either way
        std::function<pid_t(const HostileUpdate &)> meanwhile = nullptr;
        // A directory besides the victim's that must stay as it was.
        const char *also = nullptr;
    };
    const Attack attacks[] = {
        {"the user's link in their own home to root's file",
         user_link("victim/passwd", "user/passwd"), "user/passwd", EACCES},
        {"the user's relative link in their own home to root's file",
         user_link_text("../victim/passwd", "user/passwd"), "user/passwd", EACCES},
        {"a way back out of the user's directory", [](const HostileUpdate &) { return true; },
         "user/../victim/passwd", EACCES},
        {"the user's link in a sticky directory to root's file",
         user_link("victim/passwd", "tmp/passwd"), "tmp/passwd", EACCES},
        {"the user's dangling link in a sticky directory, to a file root would make",
         user_link("victim/made", "tmp/new"), "tmp/new", EACCES},
        {"root's link in the user's directory",
         [](const HostileUpdate &h) {
             return symlink(h.at("victim/passwd").c_str(), h.at("user/passwd").c_str()) == 0;
         },
         "user/passwd", EACCES},
        {"root's directory in the user's", roots_directory_in_users, "user/d/etc/passwd", EACCES,
         nullptr, "user/d/etc"},
        {"root's directory in the user's, swapped for the user's link to root's",
         [](const HostileUpdate &h) {
             return roots_directory_in_users(h) &&
                    as_nobody([&] {
                        return rename(h.at("user/d/etc").c_str(), h.at("user/d/was").c_str()) ==
                                   0 &&
                               symlink(h.at("victim").c_str(), h.at("user/d/etc").c_str()) == 0;
                    }) == 0;
         },
         "user/d/etc/passwd", EACCES, nullptr, "user/d/was"},
        {"the user's world-writable file as PATH in a sticky directory",
         user_file("tmp/passwd", 0666), "tmp/passwd", EPERM},
        {"the user's file as PATH in a sticky directory", user_file("tmp/passwd", 0644),
         "tmp/passwd", EPERM},
        {"the user's file as PATH in root's directory, which an ACL lets the user write",
         users_file_in_roots_directory_by_acl, "d/passwd", EPERM, nullptr, "d"},
        {".pwd.lock the user's link to a file root would make",
         user_link("victim/made", "user/.pwd.lock"), "user/passwd", EPERM},
        {".pwd.lock the user's link in a sticky directory to root's lock",
         user_link("victim/.pwd.lock", "tmp/.pwd.lock"), "tmp/passwd", EPERM},
        {".pwd.lock the user's pipe", user_pipe("user/.pwd.lock"), "user/passwd", EPERM},
        {".pwd.lock a second name of root's (made past the hard-link protection)",
         [](const HostileUpdate &h) {
             return link(h.at("victim/.pwd.lock").c_str(), h.at("user/.pwd.lock").c_str()) == 0 &&
                    lchown(h.at("user/.pwd.lock").c_str(), nobody, nobody) == 0 &&
                    chown(h.at("victim/.pwd.lock").c_str(), 0, 0) == 0;
         },
         "user/passwd", EPERM},
        {"passwd.lock the user's pipe", user_pipe("user/passwd.lock"), "user/passwd", EPERM},
        {"passwd.lock the user's link to root's lock of a gone process",
         user_link("victim/stale", "user/passwd.lock"), "user/passwd", EPERM},
        {"the lock's own file, passwd.<pid>, the user's pipe", user_pipe("user/passwd." + pid),
         "user/passwd", 0},
        {"the lock's own file, passwd.<pid>, the user's link to root's file",
         user_link("victim/passwd", "user/passwd." + pid), "user/passwd", 0},
        {"the lock's own file, passwd.<pid>, a second name of root's file (made past the "
         "hard-link protection)",
         [pid](const HostileUpdate &h) {
             return link(h.at("victim/passwd").c_str(), h.at("user/passwd." + pid).c_str()) == 0;
         },
         "user/passwd", 0},
        {"PATH the user's link to their own file, swapped for one to root's during the wait",
         [](const HostileUpdate &h) {
             const Plant file = user_file("user/mine", 0644),
                         link = user_link_text("mine", "user/passwd");
             return file(h) && link(h);
         },
         "user/passwd", EACCES,
         [](const HostileUpdate &h) {
             return user_holds_lock_then(h.at("user/.pwd.lock"), [&] {
                 return symlink(h.at("victim/passwd").c_str(), h.at("user/new").c_str()) == 0 &&
                        rename(h.at("user/new").c_str(), h.at("user/passwd").c_str()) == 0;
             });
         }},
        {"PATH's directory swapped for the user's link to root's during the wait",
         [](const HostileUpdate &h) {
             return as_nobody([&] { return mkdir(h.at("user/d").c_str(), 0755) == 0; }) == 0;
         },
         "user/d/passwd", any_outcome,
         [](const HostileUpdate &h) {
             return user_holds_lock_then(h.at("user/d/.pwd.lock"), [&] {
                 return rename(h.at("user/d").c_str(), h.at("user/d-was").c_str()) == 0 &&
                        symlink(h.at("victim").c_str(), h.at("user/d").c_str()) == 0;
             });
         }},
    };
    // Each attack on an update begun alone, and on one that joins a set
    // begun on another file of PATH's directory.
    for (bool in_set : {false, true})
        for (const Attack &attack : attacks) {
            SCOPED_TRACE(std::string(attack.name) + (in_set ? ", in a set" : ""));
            fresh();
            const auto victim = snapshot(at("victim"));
            ASSERT_TRUE(attack.plant(*this));
            const auto also =
                attack.also != nullptr ? snapshot(at(attack.also)) : std::map<std::string, Entry>{};
            pid_t racer = attack.meanwhile ? attack.meanwhile(*this) : 0;
            ASSERT_GE(racer, 0);
            errno = 0;
            pwent_update *first = nullptr, *update = nullptr;
            if (in_set) {
                const std::string sibling =
                    attack.path.substr(0, attack.path.rfind('/')) + "/group";
                first = pwent_update_begin(at(sibling).c_str(), 10, 0);
                if (first != nullptr)
                    update = pwent_update_also(first, at(attack.path).c_str(), 10, 0);
            } else {
                update = pwent_update_begin(at(attack.path).c_str(), 10, 0);
            }
            int error = errno;
            if (attack.error > 0) {
                EXPECT_EQ(update, nullptr) << "begin went ahead";
                EXPECT_EQ(error, attack.error) << errno_name(error);
            } else if (attack.error == 0) {
                EXPECT_NE(update, nullptr) << errno_name(error);
            }
            int committed = -1;
            if (update != nullptr) {
                write_all(pwent_update_new(update), "root::0:0:root:/root:/bin/sh\n");
                committed = pwent_update_commit_all(&update, 1);
            }
            pwent_update_abort(first);
            if (attack.error == 0) {
                EXPECT_EQ(committed, 0) << strerror(errno);
                EXPECT_EQ(slurp(at(attack.path)), "root::0:0:root:/root:/bin/sh\n");
            }
            if (racer > 0)
                waitpid(racer, nullptr, 0);
            // The victim as it was before anything was planted, but for a
            // second name the attack gave root's lock.
            auto now = snapshot(at("victim"));
            if (std::string(attack.name).rfind(".pwd.lock a second name", 0) == 0)
                --now[".pwd.lock"].st.st_nlink;
            expect_same(victim, now);
            if (attack.also != nullptr)
                expect_same(also, snapshot(at(attack.also)));
        }
}

// Root's own link in a sticky directory is followed, as the kernel's
// protection would follow it: the file it leads to is updated.
TEST_F(HostileUpdate, RootsOwnLinkInAStickyDirectoryIsFollowed)
{
    ASSERT_EQ(symlink(at("victim/passwd").c_str(), at("tmp/passwd").c_str()), 0);
    EXPECT_EQ(update_to(at("tmp/passwd"), "new:x:1:1:::\n"), 0) << strerror(errno);
    EXPECT_EQ(slurp(at("victim/passwd")), "new:x:1:1:::\n");
    EXPECT_EQ(slurp(at("victim/passwd-")), "root:x:0:0:root:/root:/bin/bash\n");
    EXPECT_TRUE(S_ISLNK(stat_of(at("tmp/passwd")).st_mode));
}

// In a directory that others may write and that is not sticky, a user may
// exchange root's link there for their own at any moment: the link whose
// owner is judged is the link whose target is followed.
TEST_F(HostileUpdate, ALinkExchangedForTheUsersAsItIsReadIsNotTakenForRoots)
{
    struct Row {
        const char *name;
        const char *link; // root's link in the shared directory, to `target`
        const char *target;
        const char *theirs; // the target of the user's link
        const char *path;
    };
    const Row rows[] = {
        {"a link to a directory on the way", "shared/etc", "ok", "victim", "shared/etc/passwd"},
        {"PATH's own link", "shared/passwd", "ok/passwd", "victim/passwd", "shared/passwd"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        ASSERT_EQ(mkdir(at("ok").c_str(), 0755), 0);
        spit(at("ok/passwd"), "ok:x:1:1:::\n");
        ASSERT_EQ(mkdir(at("shared").c_str(), 0777), 0);
        ASSERT_EQ(chmod(at("shared").c_str(), 0777), 0);
        ASSERT_EQ(symlink(at(row.target).c_str(), at(row.link).c_str()), 0);
        const auto victim = snapshot(at("victim"));
        const std::string link = at(row.link), theirs = at("shared/theirs");
        pid_t racer = as_nobody(
            [&] {
                if (symlink(at(row.theirs).c_str(), theirs.c_str()) != 0)
                    return false;
                for (;;)
                    (void)renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, theirs.c_str(),
                                    RENAME_EXCHANGE);
            },
            true);
        ASSERT_GT(racer, 0);
        std::set<int> errors;
        for (int i = 0;
             i < 5000 && slurp(at("victim/passwd")) == "root:x:0:0:root:/root:/bin/bash\n"; ++i) {
            errno = 0;
            if (update_to(at(row.path), "toor::0:0::/root:/bin/sh\n", PWENT_UPDATE_NO_BACKUP) != 0)
                errors.insert(errno);
        }
        kill(racer, SIGKILL);
        waitpid(racer, nullptr, 0);
        expect_same(victim, snapshot(at("victim")));
        errors.erase(EACCES);
        errors.erase(ESTALE);
        for (int error : errors)
            ADD_FAILURE() << "refused with " << errno_name(error);
    }
}

// The account files of a useradd, as a table of their texts.

} // namespace
