// The owned descriptor and whole reads and writes at an offset, against real
// files: EINTR retried, short writes finished, every call through the Env
// the descriptor was opened through.
#include "util/fd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/scratch.h"
#include "util/testing_env.h"

namespace {

// Notes the name of every operation that passes through.
class RecordingEnv : public EnvWrapper {
  public:
    RecordingEnv() : EnvWrapper(nullptr) {}
    std::vector<std::string> calls;

    int Open(const char* path, int flags, mode_t mode) override {
        calls.push_back("open");
        return EnvWrapper::Open(path, flags, mode);
    }
    int Close(int fd) override {
        calls.push_back("close");
        return EnvWrapper::Close(fd);
    }
    ssize_t Pread(int fd, void* buf, size_t count, off_t offset) override {
        calls.push_back("pread");
        return EnvWrapper::Pread(fd, buf, count, offset);
    }
    ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset) override {
        calls.push_back("pwrite");
        return EnvWrapper::Pwrite(fd, buf, count, offset);
    }
    ssize_t Pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) override {
        calls.push_back("pwritev");
        return EnvWrapper::Pwritev(fd, iov, iovcnt, offset);
    }
    int Fstat(int fd, struct stat* st) override {
        calls.push_back("fstat");
        return EnvWrapper::Fstat(fd, st);
    }
};

iovec Piece(const std::string& s) {
    return iovec{const_cast<char*>(s.data()), s.size()};
}

TEST(Fd, ReadsAndWritesWhole) {
    Scratch scratch;
    const std::string path = scratch.file("data");
    const mode_t old_mask = ::umask(027);
    Fd fd = OpenFd(path.c_str(), O_RDWR | O_CREAT | O_EXCL);
    ::umask(old_mask);
    ASSERT_TRUE(fd);
    struct stat st;
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the umask
    EXPECT_FALSE(OpenFd(path.c_str(), O_RDWR | O_CREAT | O_EXCL));

    EXPECT_EQ(WriteAt(fd, "abcdef", 6, 10), 6);
    EXPECT_EQ(FileSize(fd), 16);
    char buf[8] = {};
    EXPECT_EQ(ReadAt(fd, buf, 8, 12), 4);  // short at the end of the file
    EXPECT_EQ(std::string(buf, 4), "cdef");

    int raw = fd.get();
    Fd moved = std::move(fd);
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(moved.close(), 0);
    EXPECT_EQ(moved.close(), 0);
    EXPECT_EQ(ReadAt(raw, buf, 1, 0), -1);  // closed

    Fd dir = OpenForReading(scratch.path().c_str());
    int why = errno;
    EXPECT_FALSE(dir);
    EXPECT_EQ(why, EISDIR);
}

// A FIFO with no one at the other end would hold a blocking open for ever.
TEST(Fd, NoRegularFileIsRefusedWithoutWaiting) {
    Scratch scratch;
    const std::string fifo = scratch.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::alarm(10);  // an open that waits ends the test program instead of hanging it
    struct Case {
        const char* path;
        int flags;
    } cases[] = {
        {fifo.c_str(), O_RDONLY},
        {fifo.c_str(), O_WRONLY | O_APPEND | O_CREAT},
        {fifo.c_str(), O_RDWR},
        {"/dev/null", O_RDONLY},
        {"/dev/null", O_WRONLY | O_APPEND | O_CREAT},
    };
    for (const Case& c : cases) {
        errno = 0;
        Fd fd = OpenFile(nullptr, c.path, c.flags);
        int why = errno;
        EXPECT_FALSE(fd) << c.path << " " << c.flags;
        EXPECT_EQ(why, kNotRegularFile) << c.path << " " << c.flags;
    }
    ::alarm(0);
    EXPECT_STREQ(OpenErrorText(kNotRegularFile), "not a regular file");
}

TEST(Fd, EveryCallGoesThroughTheEnvOfTheOpen) {
    Scratch scratch;
    RecordingEnv env;
    {
        Fd fd = OpenFd(&env, scratch.file("data").c_str(), O_RDWR | O_CREAT);
        ASSERT_TRUE(fd);
        EXPECT_EQ(fd.env(), &env);
        EXPECT_EQ(WriteAt(fd, "abc", 3, 0), 3);
        Fd moved;
        moved = std::move(fd);
        EXPECT_EQ(moved.env(), &env);
        std::string x = "x", y = "yz";
        iovec pieces[] = {Piece(x), Piece(y)};
        EXPECT_TRUE(WriteAtV(moved, pieces, 2, 3));
        char buf[8] = {};
        EXPECT_EQ(ReadAt(moved, buf, sizeof buf, 0), 6);
        EXPECT_EQ(FileSize(moved), 6);
    }  // closed by the destructor
    EXPECT_EQ(env.calls, (std::vector<std::string>{"open", "pwrite", "pwritev", "pread", "pread",
                                                   "fstat", "close"}));
    EXPECT_EQ(scratch.read("data"), "abcxyz");
}

// An EINTR on any call of a create-write-close sequence is retried, and the
// file comes out as without it.
TEST(Fd, InterruptedCallsAreRetried) {
    for (uint64_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        Scratch scratch;
        FaultEnv env;
        env.FailNth(n, EINTR);
        Fd fd = OpenFd(&env, scratch.file("data").c_str(), O_WRONLY | O_CREAT | O_EXCL);
        ASSERT_TRUE(fd);
        EXPECT_EQ(WriteAt(fd, "hello", 5, 0), 5);
        std::string a = " wor", b = "ld";
        iovec pieces[] = {Piece(a), Piece(b)};
        EXPECT_TRUE(WriteAtV(fd, pieces, 2, 5));
        EXPECT_EQ(fd.close(), 0);
        EXPECT_EQ(env.faults(), 1u);
        EXPECT_EQ(env.operations(), 4u);  // three calls and the one retried
        EXPECT_EQ(scratch.read("data"), "hello world");
    }
}

TEST(Fd, ShortWritesAreFinished) {
    Scratch scratch;
    FaultEnv env;
    Fd fd = OpenFd(&env, scratch.file("data").c_str(), O_WRONLY | O_CREAT);
    ASSERT_TRUE(fd);

    env.FailNth(1, FaultEnv::kShortWrite);
    EXPECT_EQ(WriteAt(fd, "abcdefgh", 8, 0), 8);

    // More pieces than one call takes, of lengths that make the short write
    // stop inside a piece.
    std::vector<std::string> parts;
    std::string expected = "abcdefgh";
    for (int i = 0; i < 3000; ++i) {
        std::string part;
        for (int k = 0; k <= i % 5; ++k) part += char('a' + (i + k) % 26);
        parts.push_back(part);
        expected += parts.back();
    }
    std::vector<iovec> pieces;
    for (const std::string& p : parts) pieces.push_back(Piece(p));
    env.FailNth(1, FaultEnv::kShortWrite);
    EXPECT_TRUE(WriteAtV(fd, pieces.data(), pieces.size(), 8));
    EXPECT_EQ(env.faults(), 2u);
    EXPECT_EQ(scratch.read("data"), expected);
}

TEST(Fd, WritesThatStayShortAreReported) {
    Scratch scratch;
    FaultEnv env;
    Fd fd = OpenFd(&env, scratch.file("data").c_str(), O_WRONLY | O_CREAT);
    ASSERT_TRUE(fd);
    env.FailFile("data", FaultEnv::kShortWrite);
    // 4, 2 and 1 bytes get through, then a write of 1 moves nothing.
    EXPECT_EQ(WriteAt(fd, "abcdefgh", 8, 0), 7);
    EXPECT_EQ(scratch.read("data"), "abcdefg");

    std::string a = "12", b = "3";
    iovec pieces[] = {Piece(a), Piece(b)};
    EXPECT_FALSE(WriteAtV(fd, pieces, 2, 0));  // "1", then "2", then nothing
    EXPECT_EQ(scratch.read("data"), "12cdefg");

    env.FailFile("data", ENOSPC);
    ssize_t n = WriteAt(fd, "x", 1, 0);
    int why = errno;
    EXPECT_EQ(n, -1);
    EXPECT_EQ(why, ENOSPC);
    EXPECT_EQ(scratch.read("data"), "12cdefg");
}

}  // namespace

// A file is read whole up to the limit, in a few reads however large it is,
// and only its own bytes come back.
TEST(Fd, SmallFilesAreReadWholeUpToTheLimit) {
    Scratch scratch;
    const std::string path = scratch.file("small");
    struct Case {
        size_t size;
        off_t limit;
    };
    for (const Case c :
         {Case{0, 1 << 20}, Case{1, 1 << 20}, Case{65535, 1 << 20}, Case{65536, 1 << 20},
          Case{65537, 1 << 20}, Case{300000, 1 << 20}, Case{300000, 100000}, Case{65536, 65536}}) {
        std::string bytes(c.size, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
        {
            Fd fd = OpenFd(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
            ASSERT_TRUE(fd);
            ASSERT_EQ(WriteAt(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        }
        RecordingEnv env;
        const std::optional<std::string> got = ReadSmallFile(&env, path.c_str(), c.limit);
        ASSERT_TRUE(got) << c.size;
        EXPECT_EQ(*got, bytes.substr(0, size_t(c.limit))) << c.size << " " << c.limit;
        EXPECT_LE(std::count(env.calls.begin(), env.calls.end(), "pread"), 4) << c.size;
    }
    RecordingEnv env;
    EXPECT_FALSE(ReadSmallFile(&env, scratch.file("missing").c_str(), 100));
}
