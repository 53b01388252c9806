// The command line, the console and the log of whole runs.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// Compared whole with the program's output, tabs and blank lines included, so a change to the
// usage text has to be made here as well.
const std::string kUsage =
    "\nSyntax: NALO [switches]\n\n"
    "  -a<areas_bbs>\t- Use <areas_bbs> instead of <AreasBBS> listed in squish.cfg\n"
    "  -c<config>\t- Use <config> instead of NALO.cfg\n"
    "  -e\t\t- Extended log: a time on every line, Forward, Twit and Report lines\n"
    "  -f<echotoss>\t- Scan only areas listed in <echotoss> (file or tag)\n"
    "  -h\t\t- Heat areas (set lastread to last msg)\n"
    "  -l<log_file>\t- Use <log_file> to log activity\n"
    "  -m<area_dat>\t- Use Maximus style <area_dat>\n"
    "  -n\t\t- Dry run: show what would be done, write nothing\n"
    "  -p\t\t- Scan passthrough areas also\n"
    "  -r\t\t- Rescan areas (set lastread to first msg)\n"
    "  -s<config>\t- Use <config> instead of squish.cfg\n"
    "  -t\t\t- Check the configuration and list the rules, scan nothing\n"
    "  -u<number>\t- Use <number> as user number for lastread (default:1)\n"
    "  -v<number>\t- Change loglevel to <number> (default:5)\n"
    "  -?, --help\t- Show this text\n"
    "  --version\t- Show the version\n\n";

// No setup files are written, so the arguments must be refused before any configuration is needed.
TEST(CommandLine, BadArgumentsEndWithLevel210AndTheUsage) {
    // The cases also pin how switches are read: `/` works like `-`, letters may be upper case, and
    // `-c` followed by `-?` is a missing value, neither a file name nor a call for help.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-h", "-r"}, "Cannot heat and rescan at the same time!"},
        {{"/R", "/h"}, "Cannot heat and rescan at the same time!"},
        {{"-u"}, "Invalid user number `'!"},
        {{"-uabc"}, "Invalid user number `abc'!"},
        {{"-v"}, "Invalid switch `-v'!"},
        {{"-vx"}, "Invalid switch `-vx'!"},
        {{"-x"}, "Invalid switch `-x'!"},
        {{"-"}, "Invalid switch `-'!"},
        {{"nalo.cfg"}, "Invalid argument `nalo.cfg'!"},
        {{"-l"}, "Missing value for switch `-l'!"},
        {{"-c", "-?"}, "Missing value for switch `-c'!"},
        {{"--helpme"}, "Invalid switch `--helpme'!"},
    };
    for (const Case& c : cases) {
        Scratch dir;
        NaloRun run = run_nalo(dir.path(), c.args);
        EXPECT_EQ(run.exit_code, 210) << c.message;
        EXPECT_EQ(run.out, kBanner + std::string("\n") + c.message + "\n" + kUsage);
    }
}

// Only the start and the end of the console output are checked, which leaves the lines between
// them open; the log is compared in full.
TEST(Run, QuietRunPrintsBannerAndStatisticsAndLogsBeginAndEnd) {
    Scratch dir;
    write_setup(dir, kNetmailCfg);
    NaloRun run = run_nalo(dir.path(), {"-lnalo.log"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.substr(0, std::string(kBanner).size()), kBanner);
    EXPECT_TRUE(ends_with(run.out, stats(0, 0, 0))) << run.out;
    EXPECT_EQ(dir.read("nalo.log"),
              "\n+ NALO Begin, NALO/32 1.02\n"
              "- NALO Forwd: 0  Kill: 0  Move: 0  Readdr: 0  Reply: 0  Twit: 0  Report: 0\n"
              "+ NALO End. 0 msgs (0 net, 0 echo).\n");
}

// Level 1 keeps the begin and end lines but drops the line of rule counters; level 0 writes
// nothing. Each run has its own log name, so the lines can't mix.
TEST(Run, LogLevelChoosesTheLines) {
    Scratch dir;
    write_setup(dir, kNetmailCfg);
    ASSERT_EQ(run_nalo(dir.path(), {"-lone.log", "-v1"}).exit_code, 0);
    EXPECT_EQ(dir.read("one.log"),
              "\n+ NALO Begin, NALO/32 1.02\n+ NALO End. 0 msgs (0 net, 0 echo).\n");
    ASSERT_EQ(run_nalo(dir.path(), {"-lzero.log", "-v0"}).exit_code, 0);
    EXPECT_EQ(dir.read("zero.log"), "");
}

TEST(Run, LogThatCannotBeCreatedIsAWarningAndTheRunGoesOn) {
    Scratch dir;
    write_setup(dir, kNetmailCfg);
    // This run without a log supplies the expected output for the next one.
    NaloRun without = run_nalo(dir.path(), {});
    NaloRun with = run_nalo(dir.path(), {"-lno/such/dir/nalo.log"});
    EXPECT_EQ(with.exit_code, 0);
    // The name appears as given on the command line, but the directory looked in is shown with its
    // full path.
    const std::string warning =
        "Error opening `no/such/dir/nalo.log'! (No such file or "
        "directory; looked in " +
        dir.path() + "/no/such/dir)\n";
    // The warning must come straight after the banner, with the rest as in the plain run; substr
    // cuts the banner from the reference so that it isn't expected twice.
    EXPECT_EQ(with.out, kBanner + warning + without.out.substr(std::string(kBanner).size()));
}

TEST(CommandLine, HelpAndVersionAnswerAndEndWithZero) {
    Scratch dir;  // nothing in it: neither is read
    for (const char* help : {"-?", "/?", "--help"}) {
        // The unknown `-x` after the help switch would end with level 210 by itself, so this shows
        // that help is answered before it is refused.
        NaloRun run = run_nalo(dir.path(), {"-v3", help, "-x"});
        EXPECT_EQ(run.exit_code, 0) << help;
        EXPECT_EQ(run.out, kBanner + kUsage) << help;
    }
    NaloRun version = run_nalo(dir.path(), {"-lnalo.log", "--version"});
    EXPECT_EQ(version.exit_code, 0);
    // The version answer is the banner without its first character.
    EXPECT_EQ(version.out, std::string(kBanner).substr(1));
    // The log switch comes before --version, yet no log file may appear.
    EXPECT_FALSE(dir.exists("nalo.log"));
    // Switch letters are case-blind: -V is the log level, not the version.
    write_setup(dir, kNetmailCfg);
    NaloRun level = run_nalo(dir.path(), {"-V1", "-lnalo.log"});
    // Level 0 alone proves little, since --version ends with it too; the log lines below show that
    // a real run took place at level 1.
    EXPECT_EQ(level.exit_code, 0);
    EXPECT_EQ(dir.read("nalo.log"),
              "\n+ NALO Begin, NALO/32 1.02\n+ NALO End. 0 msgs (0 net, 0 echo).\n");
}

}  // namespace
