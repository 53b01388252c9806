// Reads of a mapped file that another program cuts short fail instead of
// ending the process; faults that are not such reads keep their action.
#include "util/mapping.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "testsupport/scratch.h"
#include "util/fd.h"
#include "util/mem_env.h"
#include "util/testing_env.h"

namespace {

constexpr size_t kFile = 64 * 1024;

std::string Pattern() {
    std::string s(kFile, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char('a' + i % 23);
    return s;
}

TEST(Mapping, CopiesTheBytesAndFailsOnceTheFileIsCutShort) {
    Scratch scratch;
    const std::string bytes = Pattern();
    const std::string path = scratch.write("data", bytes);
    Fd fd = OpenFile(Env::Default(), path.c_str(), O_RDWR);
    ASSERT_TRUE(fd);
    MappedRange map;
    // An offset that is no multiple of a page.
    ASSERT_TRUE(map.Map(Env::Default(), fd.get(), 5000, kFile - 5000));
    ASSERT_EQ(map.size(), kFile - 5000);
    std::vector<char> out(100);
    ASSERT_TRUE(CopyFromMapping(out.data(), map.data() + 40000, out.size()));
    EXPECT_EQ(std::string(out.data(), out.size()), bytes.substr(45000, 100));

    // Another program cuts the file to 8 KB: what lies behind is gone.
    ASSERT_EQ(::ftruncate(fd.get(), 8192), 0);
    EXPECT_FALSE(CopyFromMapping(out.data(), map.data() + 40000, out.size()));
    EXPECT_TRUE(CopyFromMapping(out.data(), map.data() + 10, out.size()));  // still there
    EXPECT_EQ(std::string(out.data(), out.size()), bytes.substr(5010, 100));
    // A second failure is caught as the first was.
    EXPECT_FALSE(CopyFromMapping(out.data(), map.data() + 50000, 10));
}

// (A sanitizer's handler, where one runs, reports the fault and exits.)
TEST(MappingDeathTest, AFaultOutsideACopyKeepsTheProgramsAction) {
    Scratch scratch;
    const std::string path = scratch.write("data", Pattern());
    EXPECT_EXIT(
        {
            Fd fd = OpenFile(Env::Default(), path.c_str(), O_RDWR);
            MappedRange map;
            // Any way of going on counts as failing: a clean exit.
            if (!map.Map(Env::Default(), fd.get(), 0, kFile)) _exit(0);
            if (::ftruncate(fd.get(), 0) != 0) _exit(0);
            volatile uint8_t c = map.data()[20000];  // not through CopyFromMapping
            (void)c;
            _exit(0);
        },
        [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }, "");
}

TEST(Mapping, EnvsThatCannotMapSaySo) {
    Scratch scratch;
    const std::string path = scratch.write("data", Pattern());
    MemEnv mem;
    MappedRange map;
    EXPECT_FALSE(map.Map(&mem, 3, 0, 10));
    EXPECT_EQ(errno, ENODEV);

    FaultEnv faults;
    faults.FailReads("data", EIO);
    Fd fd = OpenFile(&faults, path.c_str(), O_RDONLY);
    ASSERT_TRUE(fd);
    EXPECT_FALSE(map.Map(&faults, fd.get(), 0, 10));
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(map.empty());
}

}  // namespace
