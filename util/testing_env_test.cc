// The fault and stop Envs do what they promise, shown on real files.
#include "util/testing_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testsupport/scratch.h"
#include "util/fd.h"

namespace {

namespace fs = std::filesystem;

// Every file and directory below `root`: relative path -> content ("/" for
// a directory).
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Keys are relative to the root so that trees in two different scratch directories compare
        // equal. The sorted map also removes any effect of the order in which the directory is
        // walked.
        std::string rel = fs::relative(e.path(), root).string();
        all[rel] = e.is_directory() ? "/" : read_file(e.path().string());
    }
    return all;
}

// A run of the twelve counted operations, with reads between them that must
// not count. Step i (from 0) answers result[i]; errno[i] holds errno after it.
struct Script {
    explicit Script(const Scratch& s) : dir(s.path()) {}
    std::string P(const char* rel) const { return dir + "/" + rel; }

    void Run(Env& env, size_t steps = 12) {
        std::string x = "12", y = "34";
        iovec pieces[] = {{x.data(), 2}, {y.data(), 2}};
        char buf[16];
        struct stat st;
        DirEntry entry;
        // The steps build on each other through `a` and `b`, captured by reference: step 0 sets
        // `a`, step 6 sets `b`. File a becomes "hello", then "hello1234", is cut to "hello12" and
        // moves to d/a. File b gets "xy", gains the second name c and loses the first. Step 10
        // finds d/a taken, so c is still there for step 11 to move to e.
        const std::vector<std::function<long()>> ops = {
            [&] { return a = env.Open(P("a").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644); },
            [&] { return env.Pwrite(a, "hello", 5, 0); },
            [&] { return env.Pwritev(a, pieces, 2, 5); },
            [&] { return env.Ftruncate(a, 7); },
            [&] { return env.Mkdir(P("d").c_str(), 0755); },
            [&] { return env.Rename(P("a").c_str(), P("d/a").c_str()); },
            [&] { return b = env.Open(P("b").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644); },
            [&] { return env.Write(b, "xy", 2); },
            [&] { return env.Link(P("b").c_str(), P("c").c_str()); },
            [&] { return env.Unlink(P("b").c_str()); },
            [&] { return env.RenameNoReplace(P("c").c_str(), P("d/a").c_str()); },
            [&] { return env.RenameNoReplace(P("c").c_str(), P("e").c_str()); },
        };
        for (size_t i = 0; i < steps && i < ops.size(); ++i) {
            // A successful call need not touch errno, and the reads of the previous round may have
            // left a value in it, for instance from the Stat while d/a does not exist yet.
            errno = 0;
            result.push_back(ops[i]());
            // Saved before the reads below can overwrite it.
            error.push_back(errno);
            // Reads, which neither Env counts or changes.
            env.Pread(a, buf, sizeof buf, 0);
            env.Fstat(a, &st);
            env.Stat(P("d/a").c_str(), &st);
            if (auto list = env.OpenDir(dir.c_str()))
                while (list->Next(&entry) > 0) {
                }
        }
        // A descriptor is still -1 when its open failed or the run ended before reaching it.
        if (a >= 0) env.Close(a);
        if (b >= 0) env.Close(b);
    }

    std::string dir;
    int a = -1, b = -1;
    std::vector<long> result;
    std::vector<int> error;
};

TEST(StopEnv, DiskHoldsExactlyTheOperationsBeforeTheStop) {
    // Both ends matter: at 0 nothing may reach the disk, and at 12 the limit equals the length of
    // the script, so the stop never comes.
    for (uint64_t n = 0; n <= 12; ++n) {
        SCOPED_TRACE(n);
        Scratch before_stop;
        // The reference tree comes from the real Env running just the first n steps.
        Script(before_stop).Run(*Env::Default(), n);

        Scratch stopped;
        StopEnv env(nullptr, n);
        Script script(stopped);
        script.Run(env);
        // Operations after the stop are counted too, as is the refused rename.
        EXPECT_EQ(env.writes(), 12u);
        EXPECT_EQ(env.stopped(), n < 12);
        EXPECT_EQ(Snapshot(stopped.path()), Snapshot(before_stop.path()));
        // After the stop every operation reports success; before it they
        // answer as the system does (the rename over d/a is refused).
        for (size_t i = 0; i < 12; ++i) {
            SCOPED_TRACE(i);
            // Index 10 is the eleventh operation, so it reaches the system only from n = 11 on.
            // With n = 10 it falls after the stop and reports success like the rest.
            if (i == 10 && n > 10)
                EXPECT_EQ(script.error[i], EEXIST);
            else
                EXPECT_GE(script.result[i], 0);
        }
    }
}

TEST(StopEnv, WithoutAStopEverythingLands) {
    Scratch s;
    StopEnv env;
    Script script(s);
    script.Run(env);
    EXPECT_FALSE(env.stopped());
    EXPECT_EQ(env.writes(), 12u);
    EXPECT_EQ(Snapshot(s.path()),
              (std::map<std::string, std::string>{{"d", "/"}, {"d/a", "hello12"}, {"e", "xy"}}));
}

TEST(StopEnv, CreatingOpensAfterTheStopChangeNothing) {
    Scratch s;
    s.write("old", "kept");
    // With a limit of 0, even the first open comes after the stop.
    StopEnv env(nullptr, 0);
    Fd old = OpenFd(&env, s.file("old").c_str(), O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(old);
    char buf[8] = {};
    EXPECT_EQ(ReadAt(old, buf, sizeof buf, 0), 4);  // not truncated
    // An exclusive create of an existing name is still refused after the stop.
    EXPECT_FALSE(OpenFd(&env, s.file("old").c_str(), O_RDWR | O_CREAT | O_EXCL));
    Fd fresh = OpenFd(&env, s.file("new").c_str(), O_RDWR | O_CREAT | O_EXCL);
    ASSERT_TRUE(fresh);
    // The descriptor accepts writes although no file of that name appears in the directory.
    EXPECT_EQ(WriteAt(fresh, "abc", 3, 0), 3);
    EXPECT_FALSE(s.exists("new"));
    EXPECT_EQ(s.read("old"), "kept");
}

TEST(FaultEnv, FailsTheNthCountedOperationAndNothingElse) {
    for (int fault : {ENOSPC, EIO}) {
        for (size_t n = 1; n <= 12; ++n) {
            SCOPED_TRACE(testing::Message() << "errno " << fault << ", operation " << n);
            Scratch before;
            // Operation n is to fail, so the disk should look as it does after n - 1 real steps.
            Script(before).Run(*Env::Default(), n - 1);

            Scratch s;
            FaultEnv env;
            env.FailNth(n, fault);
            Script script(s);
            // The run ends with the failing operation, since later steps would go on to change the
            // disk and spoil the comparison.
            script.Run(env, n);
            EXPECT_EQ(script.result[n - 1], -1);
            // For n = 11 the system itself would answer EEXIST, so this also shows that the
            // injected errno wins.
            EXPECT_EQ(script.error[n - 1], fault);
            EXPECT_EQ(env.faults(), 1u);
            EXPECT_EQ(env.operations(), n);
            // The failed operation changed nothing.
            EXPECT_EQ(Snapshot(s.path()), Snapshot(before.path()));
        }
    }
}

TEST(FaultEnv, FailsEveryWriteOnANamedFile) {
    Scratch s;
    s.mkdir("d");
    FaultEnv env;
    Fd a = OpenFd(&env, s.file("a").c_str(), O_RDWR | O_CREAT);
    Fd b = OpenFd(&env, s.file("d/b").c_str(), O_RDWR | O_CREAT);
    Fd xb = OpenFd(&env, s.file("xb").c_str(), O_RDWR | O_CREAT);
    ASSERT_TRUE(a && b && xb);
    env.FailFile("b", ENOSPC);

    EXPECT_EQ(WriteAt(a, "1", 1, 0), 1);
    EXPECT_EQ(WriteAt(xb, "1", 1, 0), 1);  // only a whole last part matches
    EXPECT_EQ(WriteAt(b, "1", 1, 0), -1);
    EXPECT_EQ(env.Ftruncate(b.get(), 10), -1);
    EXPECT_EQ(env.Rename(s.file("a").c_str(), s.file("d/b").c_str()), -1);
    EXPECT_EQ(env.Unlink(s.file("d/b").c_str()), -1);
    EXPECT_FALSE(OpenFd(&env, s.file("d/b").c_str(), O_RDWR | O_TRUNC));
    EXPECT_TRUE(OpenFd(&env, s.file("d/b").c_str(), O_RDWR));  // not counted
    char c;
    EXPECT_EQ(ReadAt(b, &c, 1, 0), 0);
    EXPECT_EQ(env.faults(), 5u);

    // A path as long as the name is the name or another file.
    env.FailFile(s.file("d/c"), ENOSPC);
    EXPECT_EQ(WriteAt(b, "1", 1, 0), 1);
    EXPECT_EQ(env.faults(), 5u);

    env.FailFile("", 0);
    EXPECT_EQ(WriteAt(b, "2", 1, 0), 1);
    EXPECT_EQ(Snapshot(s.path()), (std::map<std::string, std::string>{
                                      {"a", "1"}, {"d", "/"}, {"d/b", "2"}, {"xb", "1"}}));
}

TEST(FaultEnv, FailsEveryReadOfANamedFileUncounted) {
    Scratch s;
    s.write("a", "aa");
    s.write("xa", "xa");
    FaultEnv env;
    env.FailReads("a", EIO);
    Fd a = OpenForReading(&env, s.file("a").c_str());
    Fd xa = OpenForReading(&env, s.file("xa").c_str());
    ASSERT_TRUE(a && xa);
    char buf[4];
    errno = 0;
    EXPECT_EQ(ReadAt(a, buf, 2, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(env.Read(a.get(), buf, 2), -1);
    EXPECT_EQ(ReadAt(xa, buf, 2, 0), 2);
    // The temporary Fd lives until the end of the full expression, so the descriptor is open
    // during the write. Opening with plain O_WRONLY adds nothing to the operation count below.
    EXPECT_EQ(WriteAt(OpenFd(&env, s.file("a").c_str(), O_WRONLY), "b", 1, 0), 1);
    EXPECT_EQ(env.faults(), 2u);
    EXPECT_EQ(env.operations(), 1u);  // the write alone

    env.FailReads("", 0);
    EXPECT_EQ(ReadAt(a, buf, 2, 0), 2);
}

TEST(FaultEnv, FailsOpensOfANamedFileByAccessUncounted) {
    Scratch s;
    s.write("a", "aa");
    FaultEnv env;
    env.FailOpens("a", ENOSPC, O_RDWR);
    errno = 0;
    EXPECT_FALSE(OpenFd(&env, s.file("a").c_str(), O_RDWR));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(OpenFd(&env, s.file("a").c_str(), O_RDONLY));
    env.FailOpens("a", EIO);
    EXPECT_FALSE(OpenFd(&env, s.file("a").c_str(), O_RDONLY));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(env.faults(), 2u);
    EXPECT_EQ(env.operations(), 0u);
    env.FailOpens("", 0);
    EXPECT_TRUE(OpenFd(&env, s.file("a").c_str(), O_RDWR));
}

TEST(FaultEnv, FailsTheListingOfADirectoryAtItsOpenOrAfterSomeEntries) {
    Scratch s;
    s.write("d/1", "1");
    s.write("d/2", "2");
    s.write("e/1", "1");
    FaultEnv env;
    auto entries = [&](const std::string& dir, int* last) {
        int n = 0;
        std::unique_ptr<DirReader> r = env.OpenDir(s.file(dir).c_str());
        if (!r) return -1;
        DirEntry e;
        while ((*last = r->Next(&e)) > 0) ++n;
        return n;
    };
    int last = 0;
    env.FailListing(s.file("d") + "/", EIO);
    errno = 0;
    EXPECT_EQ(entries("d", &last), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(entries("e", &last), 1);
    EXPECT_EQ(last, 0);
    env.FailListing(s.file("d"), ENOMEM, 1);
    EXPECT_EQ(entries("d/", &last), 1);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(env.faults(), 2u);
    env.FailListing("", 0);
    EXPECT_EQ(entries("d", &last), 2);
    EXPECT_EQ(last, 0);
}

TEST(FaultEnv, ShortWritesMoveHalf) {
    Scratch s;
    FaultEnv env;
    Fd fd = OpenFd(&env, s.file("f").c_str(), O_RDWR | O_CREAT);
    ASSERT_TRUE(fd);
    env.FailFile("f", FaultEnv::kShortWrite);
    // Half is rounded down: 5 bytes become 2.
    EXPECT_EQ(env.Pwrite(fd.get(), "abcde", 5, 0), 2);
    std::string x = "123", y = "4567";
    iovec pieces[] = {{x.data(), 3}, {y.data(), 4}};
    // The half is taken of the total over all pieces, 3 + 4 = 7, giving 3. That is just the first
    // piece, placed at offset 2 behind "ab".
    EXPECT_EQ(env.Pwritev(fd.get(), pieces, 2, 2), 3);
    EXPECT_EQ(s.read("f"), "ab123");
    errno = 0;
    EXPECT_EQ(env.Unlink(s.file("f").c_str()), -1);  // nothing to shorten
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(s.exists("f"));
}

}  // namespace
