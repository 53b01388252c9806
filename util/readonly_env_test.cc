// The read-only Env reads and refuses every change, leaving the disk as it was.
#include "util/readonly_env.h"

#include <gtest/gtest.h>

#include <functional>

#include "testsupport/scratch.h"
#include "util/fd.h"

namespace {

// Tries each kind of change through one Env, then looks at the scratch directory directly to see
// that nothing got through.
TEST(ReadOnlyEnv, ReadsAndRefusesEveryChange) {
    Scratch dir;
    const std::string file = dir.write("a.txt", "abc");
    ReadOnlyEnv env(nullptr);

    // The descriptor is writable on purpose: the kernel would accept the writes below, so a
    // refusal can only come from the Env.
    Fd fd = OpenFd(&env, file.c_str(), O_RDWR);  // an open that changes nothing is let through
    ASSERT_TRUE(fd);
    // The fourth byte stays zero and ends the string after a read of three.
    char buf[4] = {};
    EXPECT_EQ(ReadAt(fd, buf, 3, 0), 3);
    EXPECT_STREQ(buf, "abc");

    iovec piece{buf, 1};
    const std::string other = dir.file("b.txt");
    const struct {
        const char* what;
        std::function<long()> op;
    } changes[] = {
        {"create", [&] { return env.Open(other.c_str(), O_WRONLY | O_CREAT, 0666); }},
        {"truncate at open", [&] { return env.Open(file.c_str(), O_WRONLY | O_TRUNC, 0); }},
        {"write", [&] { return env.Write(fd.get(), "x", 1); }},
        {"pwrite", [&] { return env.Pwrite(fd.get(), "x", 1, 0); }},
        {"pwritev", [&] { return env.Pwritev(fd.get(), &piece, 1, 0); }},
        {"ftruncate", [&] { return env.Ftruncate(fd.get(), 0); }},
        {"rename", [&] { return env.Rename(file.c_str(), other.c_str()); }},
        {"rename no replace", [&] { return env.RenameNoReplace(file.c_str(), other.c_str()); }},
        {"link", [&] { return env.Link(file.c_str(), other.c_str()); }},
        {"unlink", [&] { return env.Unlink(file.c_str()); }},
        {"mkdir", [&] { return env.Mkdir(dir.file("d").c_str(), 0777); }},
        {"fchmod", [&] { return env.Fchmod(fd.get(), 0600); }},
    };
    for (const auto& c : changes) {
        // Reset for each entry, or the EROFS of the previous one would satisfy the check.
        errno = 0;
        EXPECT_EQ(c.op(), -1) << c.what;
        EXPECT_EQ(errno, EROFS) << c.what;
    }
    // One for each entry of the table. The O_RDWR open above is not among them, as it neither
    // creates nor truncates.
    EXPECT_EQ(env.refused(), 12);
    EXPECT_EQ(dir.read("a.txt"), "abc");
    // This name was the target of the create, both renames and the link.
    EXPECT_FALSE(dir.exists("b.txt"));
    EXPECT_FALSE(dir.exists("d"));
}

}  // namespace
