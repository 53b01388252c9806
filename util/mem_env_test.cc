// The in-memory Env answers as the POSIX one does: the same operations run
// through both, one in a scratch directory, and must give the same results,
// errors and files.
#include "util/mem_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/scratch.h"

namespace {

// One run of the script: per step its result (descriptors as 0 or -1) and
// errno, and what was read.
struct Outcome {
    std::vector<long> results;
    std::vector<int> errors;
    // Each read step adds one entry, an empty one when it fails or meets the end of the file, so
    // entry i belongs to the same step in both runs.
    std::vector<std::string> reads;
    std::vector<std::string> listing;  // name and type of each entry of "d"
};

// Runs a fixed sequence of calls against either Env. `root` must be empty or end in a slash,
// because names are appended to it as they stand, and it must start out empty: steps such as the
// exclusive creation of "b" and the final comparison of files depend on that.
Outcome RunScript(Env& env, const std::string& root) {
    // The string returned is a temporary. It lives until the end of the full expression, which is
    // long enough for the call that takes its c_str(), but the pointer must not be kept.
    auto P = [&](const char* rel) { return root + rel; };
    Outcome out;
    int a = -1, b = -1, f = -1;
    char buf[32];
    // The check on `n` matters: -1 cast to size_t would ask for a huge string. The count is handed
    // back so that the step records it as its result.
    auto read_into = [&](ssize_t n) {
        out.reads.emplace_back(buf, n > 0 ? size_t(n) : 0);
        return n;
    };
    // An iovec holds a pointer to non-const bytes, so the pieces are writable strings. They must
    // outlive the steps, which refer to them.
    std::string x = "12", y = "34";
    iovec pieces[] = {{x.data(), 2}, {y.data(), 2}};
    struct stat st;
    // `st` is read only after a successful call, as a failed one need not fill it. The -1 makes
    // the loop below record errno.
    auto size_of = [&](int rc) { return rc == 0 ? long(st.st_size) : -1L; };
    // Order matters: each step works on what the earlier ones left, and some positions are used
    // again below. File "a" becomes "hello1234", so the read at 3 gives "lo1234"; the "z" at 12
    // makes it 13 bytes with zeros at 9 to 11, and the truncation leaves "hello12". File "b" gets
    // "xy", then "w" through its link "c", and is renamed to "e". Both later writes land at its
    // end, since an append descriptor on Linux ignores the offset of pwrite, giving "xyw++!!".
    const std::vector<std::function<long()>> steps = {
        [&] { return a = env.Open(P("a").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644); },
        [&] { return env.Pwrite(a, "hello", 5, 0); },
        [&] { return env.Pwritev(a, pieces, 2, 5); },
        [&] { return read_into(env.Pread(a, buf, sizeof buf, 3)); },
        [&] { return read_into(env.Pread(a, buf, sizeof buf, 50)); },
        [&] { return env.Pwrite(a, "z", 1, 12); },  // leaves a hole of zeros
        [&] { return read_into(env.Pread(a, buf, sizeof buf, 0)); },
        [&] { return env.Ftruncate(a, 7); },
        [&] { return size_of(env.Fstat(a, &st)); },
        [&] { return env.Open(P("a").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644); },
        [&] { return env.Open(P("missing").c_str(), O_RDONLY, 0); },
        [&] { return env.Open(P("nodir/x").c_str(), O_WRONLY | O_CREAT, 0644); },
        [&] { return env.Mkdir(P("d").c_str(), 0755); },
        [&] { return env.Mkdir(P("d").c_str(), 0755); },
        [&] { return env.Mkdir(P("x/y").c_str(), 0755); },
        [&] { return env.Open(P("d").c_str(), O_RDWR, 0); },
        [&] { return env.Rename(P("a").c_str(), P("d/a").c_str()); },
        [&] { return b = env.Open(P("b").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644); },
        [&] { return env.Write(b, "xy", 2); },
        [&] { return env.Read(b, buf, 2); },
        [&] { return env.Link(P("b").c_str(), P("c").c_str()); },
        [&] { return env.Link(P("b").c_str(), P("c").c_str()); },
        [&] { return env.Unlink(P("b").c_str()); },
        [&] { return env.Unlink(P("b").c_str()); },
        [&] { return env.Unlink(P("d").c_str()); },
        [&] { return env.Write(b, "w", 1); },  // the file lives on as "c"
        [&] { return env.RenameNoReplace(P("c").c_str(), P("d/a").c_str()); },
        [&] { return env.RenameNoReplace(P("c").c_str(), P("e").c_str()); },
        [&] { return f = env.Open(P("e").c_str(), O_WRONLY | O_APPEND, 0); },
        [&] { return env.Write(f, "++", 2); },
        [&] { return env.Pwrite(f, "!!", 2, 0); },
        [&] { return env.Rename(P("e").c_str(), P("d").c_str()); },
        [&] { return env.Rename(P("d").c_str(), P("e").c_str()); },
        [&] { return env.Open(P("e/x").c_str(), O_RDONLY, 0); },
        [&] { return size_of(env.Stat(P("d//a").c_str(), &st)); },
        [&] { return size_of(env.Stat(P("./e").c_str(), &st)); },
        [&] { return env.Close(f); },
        [&] { return env.Close(f); },
        [&] { return f = env.Open(P("e").c_str(), O_RDONLY, 0); },
        [&] { return read_into(env.Read(f, buf, 3)); },
        [&] { return read_into(env.Read(f, buf, sizeof buf)); },
        [&] { return read_into(env.Read(f, buf, sizeof buf)); },
        [&] { return env.Write(f, "r", 1); },
        [&] { return env.Rename(P("d").c_str(), P("moved").c_str()); },  // with its file
        [&] { return read_into(env.Pread(a, buf, sizeof buf, 0)); },
        [&] { return size_of(env.Stat(P("moved/a").c_str(), &st)); },
        [&] { return env.Mkdir(P("moved/sub").c_str(), 0755); },
        [&] { return env.OpenDir(P("nothing").c_str()) ? 0L : -1L; },
    };
    for (const auto& step : steps) {
        // Clearing errno keeps a value left by an earlier step from passing for the error of this
        // one.
        errno = 0;
        long r = step();
        out.results.push_back(r < 0 ? -1 : r);
        out.errors.push_back(r < 0 ? errno : 0);
    }
    // Descriptors are numbers of their own in each Env: compare only that
    // they opened.
    for (long* r : {&out.results[0], &out.results[17], &out.results[28], &out.results[38]})
        *r = *r >= 0 ? 0 : -1;
    // The listing is taken after the script, when "moved" holds the file and the new subdirectory.
    // If the directory cannot be opened the list stays empty, which the caller's check against
    // fixed names catches.
    if (auto dir = env.OpenDir(P("moved").c_str())) {
        DirEntry e;
        while (dir->Next(&e) > 0)
            out.listing.push_back(std::string(e.name) +
                                  (e.type == DirEntry::Type::Directory ? "/" : ""));
    }
    // A directory on disk lists its entries in no particular order, so both lists are sorted
    // before they are compared.
    std::sort(out.listing.begin(), out.listing.end());
    // `f` was closed and opened again within the script, so these three are the descriptors still
    // open. The caller expects none to be left.
    for (int fd : {a, b, f})
        if (fd >= 0) env.Close(fd);
    return out;
}

TEST(MemEnv, AnswersAsThePosixEnvDoes) {
    Scratch s;
    // The disk run uses absolute paths below a scratch directory, the one in memory relative paths
    // with no prefix. Only results that do not depend on the prefix are compared.
    Outcome disk = RunScript(*Env::Default(), s.path() + "/");
    MemEnv mem;
    Outcome memory = RunScript(mem, "");
    // This must stop the test on a mismatch, as the loop indexes both vectors by the size of one.
    ASSERT_EQ(memory.results.size(), disk.results.size());
    for (size_t i = 0; i < disk.results.size(); ++i) {
        EXPECT_EQ(memory.results[i], disk.results[i]) << "step " << i;
        EXPECT_EQ(memory.errors[i], disk.errors[i]) << "step " << i;
    }
    EXPECT_EQ(memory.reads, disk.reads);
    EXPECT_EQ(memory.listing, disk.listing);
    // Two empty listings would also agree, so the expected names are spelled out once.
    EXPECT_EQ(memory.listing, (std::vector<std::string>{"a", "sub/"}));
    // The files left, byte for byte.
    EXPECT_EQ(mem.GetFile("moved/a"), s.read("moved/a"));
    // GetFile returns an optional, and an empty one never equals a string, so a missing file fails
    // here even if the one on disk were empty.
    EXPECT_EQ(mem.GetFile("e"), s.read("e"));
    // Comparing the whole map also shows that the names "a", "b" and "c" are gone. The directory
    // "moved/sub" does not appear because Files leaves directories out.
    EXPECT_EQ(mem.Files(), (std::map<std::string, std::string>{{"e", s.read("e")},
                                                               {"moved/a", s.read("moved/a")}}));
    EXPECT_EQ(mem.open_descriptors(), 0u);
}

TEST(MemEnv, PathsNameTheSameEntryHoweverWritten) {
    MemEnv env;
    env.PutFile("area/1.msg", "one");
    struct stat st;
    for (const char* p : {"area/1.msg", "./area//1.msg", "area/./1.msg"})
        EXPECT_EQ(env.Stat(p, &st), 0) << p;
    for (const char* dir : {"area", "area/", "./area"}) {
        auto reader = env.OpenDir(dir);
        // An assertion rather than an expectation, since the reader is dereferenced right after
        // it.
        ASSERT_TRUE(reader) << dir;
        DirEntry e;
        ASSERT_EQ(reader->Next(&e), 1);
        EXPECT_STREQ(e.name, "1.msg");
        // The name goes to the reader as Next gave it, without the directory in front.
        EXPECT_EQ(reader->Stat(e.name, &st), 0);
        EXPECT_EQ(st.st_size, 3);
        EXPECT_EQ(reader->Next(&e), 0);
    }
    auto top = env.OpenDir("./");
    ASSERT_TRUE(top);
    DirEntry e;
    // PutFile created "area" on the way to the file, so it is listed although nothing made it
    // explicitly.
    ASSERT_EQ(top->Next(&e), 1);
    EXPECT_STREQ(e.name, "area");
    EXPECT_EQ(e.type, DirEntry::Type::Directory);
    // Only direct children are listed: "1.msg" lies one level down and must not show up here.
    EXPECT_EQ(top->Next(&e), 0);
}

TEST(MemEnv, FileSizeLimitActsAsAFullDisk) {
    MemEnv env;
    env.SetFileSizeLimit(8);
    int fd = env.Open("f", O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    // Exactly at the limit: offset 0 plus 8 bytes ends at 8, which is still allowed.
    EXPECT_EQ(env.Pwrite(fd, "12345678", 8, 0), 8);
    errno = 0;
    // One byte past it: offset 8 plus 1 byte would end at 9.
    EXPECT_EQ(env.Pwrite(fd, "9", 1, 8), -1);
    EXPECT_EQ(errno, ENOSPC);
    // A far offset would need a hole of a tebibyte. It has to be refused before any memory is
    // taken for it.
    EXPECT_EQ(env.Pwrite(fd, "x", 1, off_t(1) << 40), -1);
    EXPECT_EQ(env.Ftruncate(fd, 9), -1);
    // The refused calls must leave the content whole, with nothing partly written or extended.
    EXPECT_EQ(env.GetFile("f"), "12345678");
    EXPECT_EQ(env.Close(fd), 0);
}

TEST(MemEnv, ReadLeaseWaitsForWritersToClose) {
    MemEnv env;
    env.PutFile("m", "x");
    int reader = env.Open("m", O_RDONLY, 0);
    // The writer is another descriptor on the same file, so the lease on `reader` depends on what
    // else is open and not on its own mode.
    int writer = env.Open("m", O_WRONLY, 0);
    errno = 0;
    EXPECT_EQ(env.SetLease(reader, F_RDLCK), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(env.Close(writer), 0);
    // The same call on the same descriptor now succeeds; closing the writer is all that changed.
    EXPECT_EQ(env.SetLease(reader, F_RDLCK), 0);
    EXPECT_EQ(env.SetLease(reader, F_UNLCK), 0);
    EXPECT_EQ(env.Close(reader), 0);
}

}  // namespace
