// Whole runs over *.MSG and Squish areas: Scanning lines, lastread files on
// disk, heat, rescan, the echotoss selection, the counters, the error-exit
// close and a stop by signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "harness.h"

namespace {

// A stored *.MSG message: the 190-byte header, then the text part.
std::string msg_file(const std::string& from, const std::string& subject,
                     const std::string& text_part, uint16_t attributes = 0) {
    std::string h(190, '\0');
    h.replace(0, from.size(), from);
    h.replace(36, 5, "Sysop");
    h.replace(72, subject.size(), subject);
    h.replace(144, 19, "16 Dec 26  10:00:00");
    h.replace(166, 2, le16(100));  // dest node
    h.replace(168, 2, le16(1));    // orig node
    h.replace(172, 2, le16(250));  // orig net
    h.replace(174, 2, le16(250));  // dest net
    h.replace(186, 2, le16(attributes));
    return h + text_part;
}

time_t changed(const Scratch& dir, const std::string& rel) {
    struct stat st;
    if (::stat(dir.file(rel).c_str(), &st) != 0) return 0;
    return st.st_ctime;
}

// A *.MSG netmail area with files 1, 2 and 5 (5 holds only its header) and
// two *.MSG echo areas, one with two messages and one that does not exist yet.
void msg_setup(const Scratch& dir) {
    write_setup(dir,
                kNetmailCfg + std::string("EchoArea ECHO.ONE echo1\nEchoArea ECHO.TWO echo2\n"));
    dir.write("netmail/1.msg", msg_file("Joe", "first", "\x01MSGID: 2:250/1 1\rHello\r"));
    dir.write("netmail/2.msg", msg_file("Ann", "second", "Hi there\r"));
    dir.write("netmail/5.msg", msg_file("Bob", "header only", ""));
    dir.write("echo1/2.msg",
              msg_file("Cy", "echo a", "AREA:ECHO.ONE\rText\r * Origin: x (2:250/1)\r"));
    dir.write("echo1/3.msg", msg_file("Di", "echo b", "Text\r"));
}

TEST(ScanMsg, NewAreasAreScannedWholeAndStampedWithTheStartTime) {
    Scratch dir;
    msg_setup(dir);
    time_t before = std::time(nullptr);
    NaloRun run = run_nalo(dir.path(), {});
    time_t after = std::time(nullptr);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out, kBanner + scanning("NETMAIL", "max. 00005") +
                           scanning("ECHO.ONE", "max. 00003") + scanning("ECHO.TWO", "max. 00000") +
                           stats(5, 3, 2));
    for (const char* area : {"netmail", "echo1", "echo2"}) {
        SCOPED_TRACE(area);
        std::string stamp = dir.read(std::string(area) + "/nalo.tim");
        // The stamp, then one 12-byte entry (number, change time in seconds
        // and nanoseconds) for each file handled that is not older than it,
        // then two (0, number, modification time seconds; 0xFFFFFFFF,
        // nanoseconds, size) for each file handled.
        ASSERT_GE(stamp.size(), 4u);
        ASSERT_EQ((stamp.size() - 4) % 12, 0u);
        std::set<uint32_t> contents;
        for (size_t at = 4; at < stamp.size(); at += 12) {
            struct stat st;
            const bool by_contents = get_le32(stamp, at) == 0;
            const uint32_t n = get_le32(stamp, by_contents ? at + 4 : at);
            std::string file = std::string(area) + "/" + std::to_string(n) + ".msg";
            ASSERT_EQ(::stat(dir.file(file).c_str(), &st), 0) << file;
            if (by_contents) {
                EXPECT_TRUE(contents.insert(n).second) << file;
                EXPECT_EQ(get_le32(stamp, at + 8), static_cast<uint32_t>(st.st_mtim.tv_sec));
                EXPECT_EQ(get_le32(stamp, at + 12), 0xFFFFFFFFu);
                EXPECT_EQ(get_le32(stamp, at + 16), static_cast<uint32_t>(st.st_mtim.tv_nsec));
                EXPECT_EQ(get_le32(stamp, at + 20), static_cast<uint32_t>(st.st_size));
                at += 12;
                continue;
            }
            EXPECT_TRUE(contents.empty()) << "change-time entries come first";
            EXPECT_EQ(get_le32(stamp, at + 4), static_cast<uint32_t>(st.st_ctim.tv_sec));
            EXPECT_EQ(get_le32(stamp, at + 8), static_cast<uint32_t>(st.st_ctim.tv_nsec));
            EXPECT_GE(st.st_ctime, before);
        }
        std::set<uint32_t> files;
        for (const auto& e : std::filesystem::directory_iterator(dir.file(area)))
            if (e.path().extension() == ".msg") files.insert(std::stoul(e.path().stem().string()));
        EXPECT_EQ(contents, files);
        EXPECT_GE(get_le32(stamp, 0), static_cast<uint32_t>(before));
        EXPECT_LE(get_le32(stamp, 0), static_cast<uint32_t>(after));
        struct stat st;
        ASSERT_EQ(::stat(dir.file(std::string(area) + "/nalo.tim").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, created_mode(0666));
    }
}

TEST(ScanMsg, StampSelectsMessagesChangedAtOrAfterIt) {
    Scratch dir;
    msg_setup(dir);
    // Stamps just after the files' change times: nothing is new, except a
    // file changed at the stamp time itself.
    uint32_t net_stamp = static_cast<uint32_t>(changed(dir, "netmail/5.msg")) + 1;
    dir.write("netmail/nalo.tim", le32(net_stamp));
    uint32_t echo_stamp = static_cast<uint32_t>(changed(dir, "echo1/3.msg"));
    dir.write("echo1/nalo.tim", le32(echo_stamp));
    dir.write("echo2/nalo.tim", le32(0));
    bool older = changed(dir, "echo1/2.msg") < echo_stamp;
    NaloRun run = run_nalo(dir.path(), {});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    std::vector<int> echo_shown = older ? std::vector<int>{3} : std::vector<int>{2, 3};
    EXPECT_EQ(run.out, kBanner + scanning("NETMAIL", "max. 00005") +
                           scanning("ECHO.ONE", "max. 00003") + scanning("ECHO.TWO", "max. 00000") +
                           stats(static_cast<int>(echo_shown.size()), 0,
                                 static_cast<int>(echo_shown.size())));
}

TEST(ScanMsg, HeatScansNothingAndRescanScansEverything) {
    struct Case {
        const char* flag;
        std::string out;
    } cases[] = {
        {"-h", scanning("NETMAIL", "max. 00005") + scanning("ECHO.ONE", "max. 00003") +
                   scanning("ECHO.TWO", "max. 00000") + stats(0, 0, 0)},
        {"-r", scanning("NETMAIL", "00000-00005") + scanning("ECHO.ONE", "00000-00003") +
                   scanning("ECHO.TWO", "00000-00000") + stats(5, 3, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        Scratch dir;
        msg_setup(dir);
        // A stamp far in the future: only a rescan looks past it.
        dir.write("netmail/nalo.tim", le32(0xFFFFFFF0));
        NaloRun run = run_nalo(dir.path(), {c.flag});
        ASSERT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(run.out, kBanner + c.out);
        EXPECT_NE(get_le32(dir.read("netmail/nalo.tim"), 0), 0xFFFFFFF0u);
    }
}

TEST(ScanMsg, EchotossSelectionScansNetmailAndTheSelectedAreasOnly) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-fECHO.TWO"},
         scanning("NETMAIL", "max. 00005") + scanning("ECHO.TWO", "max. 00000") + stats(3, 3, 0)},
        {{"-ftoss.lst"},
         scanning("NETMAIL", "max. 00005") + scanning("ECHO.ONE", "max. 00003") + stats(5, 3, 2)},
    };
    for (const Case& c : cases) {
        Scratch dir;
        msg_setup(dir);
        dir.write("toss.lst", "echo.one\n");
        NaloRun run = run_nalo(dir.path(), c.args);
        ASSERT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(run.out, kBanner + c.out);
    }
}

TEST(ScanMsg, AreaThatCannotBeOpenedIsSkippedWithAWarning) {
    Scratch dir;
    msg_setup(dir);
    dir.write("echo2", "a file where the directory should be");
    NaloRun run = run_nalo(dir.path(), {"-lnalo.log"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out,
              kBanner + scanning("NETMAIL", "max. 00005") + scanning("ECHO.ONE", "max. 00003") +
                  "Can't open area ECHO.TWO `echo2'! (`echo2' is no directory)\n" + stats(5, 3, 2));
    EXPECT_NE(dir.read("nalo.log")
                  .find("! NALO Can't open area ECHO.TWO `echo2'! (`echo2' is no directory)\n"),
              std::string::npos);
    EXPECT_EQ(dir.read("echo2"), "a file where the directory should be");
}

TEST(ScanMsg, LastreadFileThatCannotBeCreatedEndsTheRunWith204) {
    Scratch dir;
    msg_setup(dir);
    dir.mkdir("echo1/nalo.tim");  // a directory cannot be opened for writing
    NaloRun run = run_nalo(dir.path(), {"-lnalo.log"});
    EXPECT_EQ(run.exit_code, 204);
    EXPECT_EQ(run.out, kBanner + scanning("NETMAIL", "max. 00005") +
                           "\nCannot open/create lastread-file `echo1/nalo.tim'!\n");
    std::string log = dir.read("nalo.log");
    EXPECT_NE(log.find("! NALO Cannot open/create lastread-file `echo1/nalo.tim'!\n"
                       "+ NALO End. Error level=204\n\n"),
              std::string::npos);
}

TEST(ScanMsg, StopSignalEndsTheRunAfterTheMessageInHandWith128PlusTheSignal) {
    Scratch dir;
    write_setup(dir, kNetmailCfg + std::string("EchoArea BIG big\n"));
    // Enough progress output to fill the pipe many times over.
    const int count = 3000;
    for (int n = 1; n <= count; ++n)
        dir.write("big/" + std::to_string(n) + ".msg", msg_file("X", "s", "t\r"));
    struct Case {
        int sig;
        const char* name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dir.file("nalo.log").c_str());
        NaloRun run = run_nalo_and_signal(dir.path(), {"-r", "-lnalo.log"}, "Scanning: BIG", c.sig);
        EXPECT_EQ(run.exit_code, 128 + c.sig);
        std::string tail = std::string("\nStopped by signal ") + c.name + "!\n";
        ASSERT_GE(run.out.size(), tail.size());
        EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
        EXPECT_EQ(run.out.find("Done!"), std::string::npos);
        char end[64];
        std::snprintf(end, sizeof end, "+ NALO End. Error level=%d\n\n", 128 + c.sig);
        std::string log = dir.read("nalo.log");
        EXPECT_NE(log.find(std::string("! NALO Stopped by signal ") + c.name + "!\n" + end),
                  std::string::npos)
            << log;
        // The stamp of the run before (none: 0), then the files handled, so
        // that the next run handles the rest.
        std::string tim = dir.read("big/nalo.tim");
        ASSERT_GE(tim.size(), 4u);
        EXPECT_EQ(tim.size() % 12, 4u);
        EXPECT_EQ(get_le32(tim, 0), 0u);
    }
}

}  // namespace

namespace {

TEST(ScanMsg, ErrorExitStillWritesTheSquishBatchOfAForwardDestination) {
    Scratch dir;
    write_setup(dir,
                kNetmailCfg + std::string("EchoArea SRC src\n"
                                          "EchoArea DEST dest -$\n"
                                          "EchoArea LATER later\n"),
                "Forward {\nArea SRC\nDestArea DEST\n}\n");
    dir.write("src/2.msg", msg_file("Cy", "to be forwarded", "Text\r"));
    dir.mkdir("later/nalo.tim");  // ends the run with level 204 after DEST got its copy
    NaloRun run = run_nalo(dir.path(), {});
    EXPECT_EQ(run.exit_code, 204) << run.out;
    // The base header counts the forwarded copy (offset 4: number of
    // messages, offset 8: highest message); the index holds its one entry.
    std::string sqd = dir.read("dest.sqd");
    ASSERT_GE(sqd.size(), 256u);
    EXPECT_EQ(get_le32(sqd, 4), 1u);
    EXPECT_EQ(get_le32(sqd, 8), 1u);
    EXPECT_EQ(dir.read("dest.sqi").size(), 12u);
}

}  // namespace
