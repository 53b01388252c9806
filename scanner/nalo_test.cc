/*
 * Checks the command-line parser, the exit code, the error report and the signal handling at
 * start-up. Parser tests go through one helper that builds an argument vector and resets the
 * global log level; a refused argument shows as a thrown NaloExit. The last test calls the
 * program's entry point for its lasting effect on the process, then uses a real file lease and a
 * forked writer.
 */
#include "scanner/nalo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "testsupport/scratch.h"
#include "text/error.h"

namespace {

// Runs the parser on `args` (without the program name) with fresh settings.
RunSettings parse(std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>("nalo")};
    // The vector points into the strings of `args`, which live until the parse is over. The parser
    // starts at index 1 and goes by the count, so no closing null is needed.
    for (std::string& a : args) argv.push_back(a.data());
    RunSettings s;
    loglevel = 5;
    parse_command_line(static_cast<int>(argv.size()), argv.data(), s);
    return s;
}

TEST(CommandLine, DefaultsWithoutArguments) {
    RunSettings s = parse({});
    EXPECT_EQ(s.squish_cfg, "squish.cfg");
    EXPECT_EQ(s.rule_file, "NALO.cfg");
    EXPECT_EQ(s.user_number, 1);
    EXPECT_FALSE(s.log_file || s.areas_bbs || s.echotoss || s.maximus);
    EXPECT_FALSE(s.heat || s.rescan || s.passthrough);
    EXPECT_EQ(loglevel, 5);
}

TEST(CommandLine, ValuesFollowTheLetterInEitherFormAndCase) {
    // `-u7x` is taken as 7, as digits are read up to the first other character, and a repeated
    // `-h` passes since only `-r` conflicts with it.
    RunSettings s =
        parse({"/V3", "-u7x", "-Sother.cfg", "-cRULES", "-aareas.bbs", "-lnalo.log", "-mmax.dat",
               "-fECHO*", "-p", "-h", "-h", "-u3", "-u12", "/N", "-t", "-E"});
    EXPECT_EQ(loglevel, 3);
    EXPECT_EQ(s.user_number, 12);  // a later value wins
    EXPECT_EQ(s.squish_cfg, "other.cfg");
    EXPECT_EQ(s.rule_file, "RULES");
    EXPECT_EQ(s.areas_bbs, "areas.bbs");
    EXPECT_EQ(s.log_file, "nalo.log");
    EXPECT_EQ(s.maximus, "max.dat");
    EXPECT_EQ(s.echotoss, "ECHO*");
    EXPECT_TRUE(s.passthrough && s.heat);
    EXPECT_TRUE(s.dry_run && s.check && s.extended_log);
}

TEST(CommandLine, FileSwitchesRefuseAnEmptyValue) {
    for (const char* sw : {"-a", "-c", "-f", "-l", "-m", "-s", "/L"}) {
        testing::internal::CaptureStdout();
        try {
            parse({sw});
            ADD_FAILURE() << sw << " was taken";
        } catch (const NaloExit& e) {
            EXPECT_EQ(e.level, 210);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.substr(0, out.find("\nSyntax:")),
                  std::string("\nMissing value for switch `") + sw + "'!\n");
    }
}

TEST(CommandLine, UserNumberMustFitSixteenBits) {
    EXPECT_EQ(parse({"-u65535"}).user_number, 65535);
    // Reading the last digit gives 6553 * 10 + 6 = 65536, above the limit of 65535, so no number
    // comes back and the parser ends the run.
    EXPECT_THROW(parse({"-u65536"}), NaloExit);
}

TEST(ExitMask, OneBitPerKindOfAction) {
    RunCounters c;
    EXPECT_EQ(exit_mask(c), 0);
    // Two forwards still set one bit: 1 for forwarded plus 2 for killed gives 3.
    c.forwarded = 2;
    c.killed = 1;
    EXPECT_EQ(exit_mask(c), 3);
    c = RunCounters{};
    c.readdressed = c.replied = c.reported = c.twit = c.moved = 1;
    EXPECT_EQ(exit_mask(c), 4 + 8 + 16 + 32 + 64);
}

TEST(ErrorReport, WarningWithEmptyPiecesReturns) {
    testing::internal::CaptureStdout();
    Error(0, 0, {"a", std::string_view{}, "b"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ab\n");
    EXPECT_THROW(Error(202, 0, {std::string_view{}}), NaloExit);
}
// A read lease the scan holds for a moment is broken, with SIGIO, when
// another program opens the file for writing right then: the run goes on.
TEST(StartUp, ALeaseBrokenWhileHeldDoesNotEndTheRun) {
    Scratch s;
    const std::string f = s.write("1.msg", "header");
    char name[] = "nalo", version[] = "--version";
    char* argv[] = {name, version, nullptr};
    testing::internal::CaptureStdout();
    // `--version` returns early, yet after SIGIO was set to be ignored, and that setting outlasts
    // the call.
    EXPECT_EQ(nalo_main(2, argv), 0);
    (void)testing::internal::GetCapturedStdout();

    const int fd = ::open(f.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_RDLCK), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The open waits while the lease is held; `_exit` keeps the child from running the test
    // program's exit handlers or flushing its copied buffers.
    if (pid == 0) ::_exit(::open(f.c_str(), O_WRONLY) >= 0 ? 0 : 1);
    // The writer's open breaks the lease (and signals this process); the
    // lease then reads as what it must become.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::fcntl(fd, F_GETLEASE) == F_RDLCK && std::chrono::steady_clock::now() < deadline)
        ::sched_yield();
    EXPECT_EQ(::fcntl(fd, F_GETLEASE), F_UNLCK);
    // Giving up the lease lets the child's open finish, so this comes before the wait for the
    // child.
    EXPECT_EQ(::fcntl(fd, F_SETLEASE, F_UNLCK), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(fd);
}

}  // namespace
