// The owned descriptor and whole reads and writes at an offset.
#include "util/fd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testsupport/scratch.h"

namespace {

TEST(Fd, ReadsAndWritesWhole) {
    Scratch scratch;
    const std::string path = scratch.file("data");
    Fd fd = OpenFd(path.c_str(), O_RDWR | O_CREAT | O_EXCL);
    ASSERT_TRUE(fd);
    struct stat st;
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(OpenFd(path.c_str(), O_RDWR | O_CREAT | O_EXCL));

    EXPECT_EQ(WriteAt(fd.get(), "abcdef", 6, 10), 6);
    EXPECT_EQ(FileSize(fd.get()), 16);
    char buf[8] = {};
    EXPECT_EQ(ReadAt(fd.get(), buf, 8, 12), 4);  // short at the end of the file
    EXPECT_EQ(std::string(buf, 4), "cdef");

    int raw = fd.get();
    Fd moved = std::move(fd);
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(moved.close(), 0);
    EXPECT_EQ(moved.close(), 0);
    EXPECT_EQ(ReadAt(raw, buf, 1, 0), -1);  // closed
}

}  // namespace
