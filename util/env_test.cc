// The POSIX Env where it does more than pass a call on.
#include "util/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
