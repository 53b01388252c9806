// The POSIX Env where it does more than pass a call on.
#include "util/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/scratch.h"

namespace {

// Checks the POSIX Env against real files in a scratch directory: a rename that must not replace
// its target, and a directory listing that must give each entry the right type. The first test
// tries a taken name and then a free one, so its second half relies on "from" having survived the
// first.
TEST(PosixEnv, RenameNoReplaceNeverReplaces) {
    Scratch s;
    s.write("from", "new");
    s.write("to", "old");
    Env* env = Env::Default();
    errno = 0;
    EXPECT_EQ(env->RenameNoReplace(s.file("from").c_str(), s.file("to").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(s.read("from"), "new");
    EXPECT_EQ(s.read("to"), "old");

    EXPECT_EQ(env->RenameNoReplace(s.file("from").c_str(), s.file("free").c_str()), 0);
    EXPECT_FALSE(s.exists("from"));
    EXPECT_EQ(s.read("free"), "new");
}

// A range lock belongs to the open file: a second descriptor of the file in
// the same process is kept out, closing one does not drop it, and another
// process sees it until its own descriptor goes.
TEST(PosixEnv, RangeLocksBelongToTheOpenFile) {
    Scratch s;
    s.write("f", "");
    Env* env = Env::Default();
    const std::string f = s.file("f");
    const int held = env->Open(f.c_str(), O_RDWR, 0);
    const int other = env->Open(f.c_str(), O_RDWR, 0);
    ASSERT_GE(held, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(env->LockConflict(other, F_WRLCK, 100, 1), 0);
    ASSERT_EQ(env->LockRange(held, F_WRLCK, 100, 1), 0);
    EXPECT_EQ(env->LockConflict(held, F_WRLCK, 100, 1), 0);  // its own lock
    EXPECT_EQ(env->LockConflict(other, F_WRLCK, 100, 1), 1);
    EXPECT_EQ(env->LockConflict(other, F_RDLCK, 0, 0), 1);  // the whole file
    EXPECT_EQ(env->LockConflict(other, F_WRLCK, 0, 100), 0);
    errno = 0;
    EXPECT_EQ(env->LockRange(other, F_WRLCK, 100, 1), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
    EXPECT_EQ(env->LockRange(other, F_WRLCK, 0, 100), 0);  // other bytes are free
    EXPECT_EQ(env->LockRange(other, F_UNLCK, 0, 100), 0);

    // A third descriptor comes and goes; the lock stays.
    const int third = env->Open(f.c_str(), O_RDONLY, 0);
    ASSERT_GE(third, 0);
    EXPECT_EQ(env->Close(third), 0);
    EXPECT_EQ(env->LockConflict(other, F_WRLCK, 100, 1), 1);
    const auto conflict_seen_by_child = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(f.c_str(), O_RDWR);
            ::_exit(fd < 0 ? 2 : env->LockConflict(fd, F_WRLCK, 100, 1));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(conflict_seen_by_child(), 1);
    EXPECT_EQ(env->Close(held), 0);
    EXPECT_EQ(conflict_seen_by_child(), 0);
    EXPECT_EQ(env->LockConflict(other, F_WRLCK, 100, 1), 0);
    EXPECT_EQ(env->Close(other), 0);
}

// Makes one entry for each way the type is found: plain ones, links that are followed, a link to
// nothing and a FIFO.
TEST(PosixEnv, DirectoriesTellFilesFromDirectories) {
    Scratch s;
    s.write("file", "x");
    s.mkdir("dir");
    ASSERT_EQ(symlink("file", s.file("link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("dir", s.file("link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", s.file("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(s.file("fifo").c_str(), 0600), 0);

    std::unique_ptr<DirReader> dir = Env::Default()->OpenDir(s.path().c_str());
    ASSERT_TRUE(dir);
    std::vector<std::pair<std::string, DirEntry::Type>> got;
    DirEntry e;
    while (dir->Next(&e) > 0) got.emplace_back(e.name, e.type);
    EXPECT_EQ(dir->Next(&e), 0);  // stays at the end
    struct stat st;
    ASSERT_EQ(dir->Stat("link-to-file", &st), 0);  // by name, within the directory
    // The 1 byte of "file"; the link itself would measure 4, the length of its target's name.
    EXPECT_EQ(st.st_size, 1);
    EXPECT_EQ(dir->Stat("dangling", &st), -1);
    // Directory order is unspecified, so the entries are sorted by name before they are compared.
    std::sort(got.begin(), got.end());
    using T = DirEntry::Type;
    EXPECT_EQ(got, (std::vector<std::pair<std::string, DirEntry::Type>>{
                       {"dangling", T::Other},
                       {"dir", T::Directory},
                       {"fifo", T::Other},
                       {"file", T::File},
                       {"link-to-dir", T::Directory},
                       {"link-to-file", T::File},
                   }));

    errno = 0;
    EXPECT_FALSE(Env::Default()->OpenDir(s.file("missing").c_str()));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
