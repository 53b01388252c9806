/*
 * Checks the command-line parser, the exit mask and how Error ends or returns. The parser tests go
 * through parse(), which supplies the program name and fresh settings. A refusal arrives as a
 * NaloExit exception, so a test can look at its level and at the text captured from stdout.
 */
#include "scanner/nalo.h"

#include <gtest/gtest.h>

#include <vector>

#include "text/error.h"

namespace {

// Runs the parser on `args` (without the program name) with fresh settings.
RunSettings parse(std::vector<std::string> args) {
    // The pointers lead into the strings of `args`, a by-value parameter that outlives the parser
    // call.
    std::vector<char*> argv{const_cast<char*>("nalo")};
    for (std::string& a : args) argv.push_back(a.data());
    RunSettings s;
    // The log level is a global outside RunSettings, so a /V3 in one test would otherwise carry
    // over into the next.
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
        // Runs after a failed expectation too, since ADD_FAILURE does not throw; each capture has
        // to be ended before the next begins.
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.substr(0, out.find("\nSyntax:")),
                  std::string("\nMissing value for switch `") + sw + "'!\n");
    }
}

TEST(CommandLine, UserNumberMustFitSixteenBits) {
    // 65535 is the largest 16-bit value; 65536 would wrap to 0 if it were merely cut down.
    EXPECT_EQ(parse({"-u65535"}).user_number, 65535);
    EXPECT_THROW(parse({"-u65536"}), NaloExit);
}

TEST(ExitMask, OneBitPerKindOfAction) {
    RunCounters c;
    EXPECT_EQ(exit_mask(c), 0);
    // Two forwarded messages still set a single bit, so with one killed the sum is 3.
    c.forwarded = 2;
    c.killed = 1;
    EXPECT_EQ(exit_mask(c), 3);
    c = RunCounters{};
    c.readdressed = c.replied = c.reported = c.twit = c.moved = 1;
    EXPECT_EQ(exit_mask(c), 4 + 8 + 16 + 32 + 64);
}

TEST(ErrorReport, WarningWithEmptyPiecesReturns) {
    testing::internal::CaptureStdout();
    // A default string_view has a null data pointer, not just length 0. Level 0 returns to the
    // caller, while 202 below throws.
    Error(0, 0, {"a", std::string_view{}, "b"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ab\n");
    EXPECT_THROW(Error(202, 0, {std::string_view{}}), NaloExit);
}
}  // namespace
