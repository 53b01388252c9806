// What a sysop does to a *.MSG area between two runs: only a change of a
// message's contents, or a new message, makes mail new again. A chmod, a
// chown, a touch of the access time, a copy that keeps the modification
// times, and a rename of the directory leave handled mail handled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "message_areas.h"
#include "scanner/lastread.h"
#include "util/testing_env.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

class HandledMail : public AreaRuns {
  protected:
    // Three messages to the sysop in NET2, forwarded to COPIES by the first
    // run. Their files carry modification times of long ago, as mail
    // restored from a backup does.
    void SetUp() override {
        setup(
            "Forward {\n"
            "Netmail\n"
            "NoEchomail\n"
            "To Joe Sysop\n"
            "DestArea COPIES\n"
            "}\n");
        for (const char* subject : {"one", "two", "three"})
            put("net2", false,
                header("Anna Berg", "Joe Sysop", subject, addr(2, 250, 200), addr(2, 250, 100)),
                "Hi.\r");
        for (const std::string& f : files("net2")) set_mtime(f, {1500000000, 250});
        const NaloRun first = bounded_run();
        ASSERT_EQ(first.exit_code, 1) << first.out;
        ASSERT_EQ(read_area("copies", true).size(), 3u);
    }

    NaloRun bounded_run() { return run_nalo_bounded(dir_.path(), {"-lnalo.log"}, 60); }

    // The message files of an area (relative to the scratch directory).
    std::vector<std::string> files(const std::string& area) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_.file(area)))
            if (e.path().extension() == ".msg")
                out.push_back(area + "/" + e.path().filename().string());
        return out;
    }

    void set_mtime(const std::string& rel, struct timespec mtime) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
        ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file(rel).c_str(), times, 0), 0) << rel;
    }

    // The area NET2 stands in `path` from now on.
    void move_net2(const std::string& path) {
        std::string cfg = dir_.read("squish.cfg");
        const std::string line = "NetArea NET2 net2\n";
        const size_t at = cfg.find(line);
        ASSERT_NE(at, std::string::npos) << cfg;
        cfg.replace(at, line.size(), "NetArea NET2 " + path + "\n");
        dir_.write("squish.cfg", cfg);
    }

    // Message "two" as a tosser or an editor writes it again: `text` its
    // new text, the modification time a second on (however coarse the
    // clock, a time of its own).
    void rewrite_two(const std::string& text) {
        for (const Stored& s : read_area("net2", false)) {
            if (std::string(s.header.subject) != "two") continue;
            const std::string rel = "net2/" + std::to_string(s.number) + ".msg";
            std::string bytes = dir_.read(rel);
            ASSERT_GT(bytes.size(), 190u);
            dir_.write(rel, bytes.substr(0, 190) + text);
            set_mtime(rel, {1500000001, 250});
            return;
        }
        FAIL() << "no message two";
    }

    // Runs again after `change`: `again` names the subject of the one message
    // that is new to that run, or is empty when none is. A third run finds
    // nothing.
    void expect_after(const std::function<void()>& change, const std::string& again) {
        change();
        if (HasFatalFailure()) return;
        const NaloRun second = bounded_run();
        std::vector<Stored> copies = read_area("copies", true);
        if (again.empty()) {
            EXPECT_EQ(second.exit_code, 0) << second.out;
            EXPECT_EQ(copies.size(), 3u);
        } else {
            EXPECT_EQ(second.exit_code, 1) << second.out;
            ASSERT_EQ(copies.size(), 4u);
            EXPECT_EQ(std::string(copies.back().header.subject), again);
        }
        const NaloRun third = bounded_run();
        EXPECT_EQ(third.exit_code, 0) << third.out;
        EXPECT_EQ(read_area("copies", true).size(), again.empty() ? 3u : 4u);
    }
};

TEST_P(HandledMail, OnlyNewContentsAreHandledAgain) {
    struct Row {
        const char* what;
        std::function<void()> change;
        std::string again;
    };
    const std::vector<Row> rows = {
        {"chmod of every file and the directory",
         [&] {
             for (const std::string& f : files("net2"))
                 ASSERT_EQ(::chmod(dir_.file(f).c_str(), 0640), 0);
             ASSERT_EQ(::chmod(dir_.file("net2").c_str(), 0750), 0);
         },
         ""},
        {"touch of the access time",
         [&] {
             for (const std::string& f : files("net2")) {
                 const struct timespec times[2] = {{1600000000, 0}, {0, UTIME_OMIT}};
                 ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file(f).c_str(), times, 0), 0);
             }
         },
         ""},
        {"cp -a into a fresh directory, nalo.tim with it",
         [&] {
             const std::string cmd =
                 "cp -a '" + dir_.file("net2") + "' '" + dir_.file("restored") + "'";
             ASSERT_EQ(std::system(cmd.c_str()), 0);
             fs::remove_all(dir_.file("net2"));
             move_net2("restored");
         },
         ""},
        {"a restore that keeps whole seconds of the modification times",
         [&] {
             for (const std::string& f : files("net2")) {
                 struct stat st;
                 ASSERT_EQ(::stat(dir_.file(f).c_str(), &st), 0);
                 set_mtime(f, {st.st_mtim.tv_sec, 0});
             }
         },
         ""},
        {"rename of the area directory",
         [&] {
             fs::rename(dir_.file("net2"), dir_.file("net2.old"));
             move_net2("net2.old");
         },
         ""},
        {"rewrite with the same size", [&] { rewrite_two("Ho.\r"); }, "two"},
        {"rewrite with another size", [&] { rewrite_two("Hello again.\r"); }, "two"},
        {"a new message",
         [&] {
             put("net2", false,
                 header("Anna Berg", "Joe Sysop", "four", addr(2, 250, 200), addr(2, 250, 100)),
                 "Hi.\r");
         },
         "four"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (&row != &rows.front()) {
            for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
            SetUp();
            if (HasFatalFailure()) return;
        }
        expect_after(row.change, row.again);
    }
}

TEST_P(HandledMail, ChownIsNoNewMail) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give the files to another user";
    expect_after(
        [&] {
            for (const std::string& f : files("net2"))
                ASSERT_EQ(::chown(dir_.file(f).c_str(), 4321, 4321), 0);
            ASSERT_EQ(::chown(dir_.file("net2").c_str(), 4321, 4321), 0);
        },
        "");
}

// An older NALO writes the stamp and the change-time entries alone. A run
// reading such a file handles nothing again, and lists the contents, so that
// a chmod after it makes nothing new either.
TEST_P(HandledMail, StampFileOfTheOlderLayoutHandlesNothingAgain) {
    // The file as the first run wrote it, cut to the older layout: the
    // stamp, and the change-time entries (numbers in their first word).
    const std::string tim = dir_.read("net2/nalo.tim");
    std::string older = tim.substr(0, 4);
    for (size_t at = 4; at + 12 <= tim.size(); at += 12) {
        const uint32_t first = get_le32(tim, at);
        if (first != 0 && first != 0xFFFFFFFF) older += tim.substr(at, 12);
    }
    ASSERT_LT(older.size(), tim.size());
    dir_.write("net2/nalo.tim", older);
    const NaloRun second = bounded_run();
    EXPECT_EQ(second.exit_code, 0) << second.out;
    const std::string again = dir_.read("net2/nalo.tim");
    EXPECT_EQ(decode_stamp_file(bytes_of(again)).handled, decode_stamp_file(bytes_of(tim)).handled);
    EXPECT_EQ(decode_stamp_file(bytes_of(tim)).handled.size(), 3u);
    expect_after(
        [&] {
            for (const std::string& f : files("net2"))
                ASSERT_EQ(::chmod(dir_.file(f).c_str(), 0640), 0);
        },
        "");
}

// A run stopped after any of its writes, then a chmod of every message
// file, then a run: each message is forwarded once. What the stopped run
// handled it listed by its contents as it went.
class StoppedThenChmod : public AreaRuns {};

TEST_P(StoppedThenChmod, NothingIsForwardedTwice) {
    setup(
        "Forward {\n"
        "Netmail\n"
        "NoEchomail\n"
        "To Joe Sysop\n"
        "DestArea COPIES\n"
        "}\n");
    for (const char* subject : {"one", "two", "three"})
        put("net2", false,
            header("Anna Berg", "Joe Sysop", subject, addr(2, 250, 200), addr(2, 250, 100)),
            "Hi.\r");
    const std::string before = dir_.path() + ".before";
    fs::remove_all(before);
    fs::copy(dir_.path(), before, fs::copy_options::recursive);
    StopEnv clean;
    ASSERT_EQ(run_nalo_in_process(dir_.path(), {"-lnalo.log"}, &clean).exit_code, 1);
    const uint64_t total = clean.writes();
    ASSERT_GT(total, 3u);
    for (uint64_t n = 0; n < total; ++n) {
        const std::string round = "stop after write " + std::to_string(n);
        for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
        fs::copy(before, dir_.path(), fs::copy_options::recursive);
        StopEnv stopped(nullptr, n);
        (void)run_nalo_in_process(dir_.path(), {"-lnalo.log"}, &stopped);
        for (const auto& e : fs::directory_iterator(dir_.file("net2")))
            if (e.path().extension() == ".msg") {
                ASSERT_EQ(::chmod(e.path().c_str(), 0640), 0);
            }
        const NaloRun next = run_nalo_in_process(dir_.path(), {"-lnalo.log"}, nullptr);
        EXPECT_LT(next.exit_code, 128) << round << next.out;
        std::multiset<std::string> subjects;
        for (const Stored& c : read_area("copies", true)) subjects.insert(c.header.subject);
        EXPECT_EQ(subjects, (std::multiset<std::string>{"one", "three", "two"})) << round;
    }
    fs::remove_all(before);
}

INSTANTIATE_TEST_SUITE_P(Msg, StoppedThenChmod, ::testing::Values(AreaFormat::Sdm), format_name);

INSTANTIATE_TEST_SUITE_P(Msg, HandledMail, ::testing::Values(AreaFormat::Sdm), format_name);

}  // namespace
