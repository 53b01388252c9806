// Whole runs where a file NALO opens by name is a FIFO or a device: the run
// must not wait on it, and ends as it does when that file cannot be opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "message_areas.h"

namespace {

// Far more than any of these runs takes; only a run that waits on the FIFO
// gets there.
constexpr unsigned kWatchdogSeconds = 10;

class NonRegular : public AreaRuns {};

TEST_P(NonRegular, FileThatIsNoRegularFileFailsLikeOneThatCannotBeOpened) {
    struct Case {
        const char* what;
        std::string special;  // made a FIFO in the scratch directory, unless under /dev
        std::vector<std::string> args;
        std::string rules;
        int level;
        std::string message;  // a console line; for level 0 a warning
    } cases[] = {
        {"squish.cfg", "squish.cfg", {}, "", 203, "Error opening `squish.cfg'!"},
        {"rule file", "NALO.cfg", {}, "", 203, "Error opening `NALO.cfg'!"},
        {"log", "log.fifo", {"-llog.fifo"}, "", 0, ""},
        {"Twit file",
         "twit.fifo",
         {},
         "Twit {\nFile twit.fifo\n}\n",
         206,
         "Error appending `twit.fifo'!"},
        {"rule's File",
         "reply.fifo",
         {},
         "Reply {\nEchomail\nFile reply.fifo\n}\n",
         206,
         "Error opening `reply.fifo'!"},
        {"echotoss file: taken for a tag pattern", "toss.fifo", {"-ftoss.fifo"}, "", 0, ""},
        {"Maximus area file", "max.fifo", {"-mmax.fifo"}, "", 206, "Error opening `max.fifo'!"},
        {"AreasBBS file", "areas.fifo", {}, "", 0, "Error opening `areas.fifo'!"},
        {"Maximus area file as a device",
         "/dev/null",
         {"-m/dev/null"},
         "",
         206,
         "Error opening `/dev/null'!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Case& earlier : cases) ::unlink(dir_.file(earlier.special).c_str());
        setup(c.rules);
        dir_.write("squish.cfg", dir_.read("squish.cfg") + "AreasBBS areas.fifo\n");
        dir_.write("areas.fifo", "The system\n");
        if (c.special.rfind("/dev/", 0) != 0) {
            ::unlink(dir_.file(c.special).c_str());
            ASSERT_EQ(::mkfifo(dir_.file(c.special).c_str(), 0600), 0);
        }
        put("fidotest", true, header("Joe", "All", "Hi", addr(2, 240, 5), {}, 0), "x\r");

        std::vector<std::string> args = c.args;
        if (c.special != "log.fifo") args.push_back("-lnalo.log");
        NaloRun r = run_nalo_bounded(dir_.path(), args, kWatchdogSeconds);
        if (c.level != 0) {
            expect_error_end(r, c.level, c.message);
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_TRUE(ends_with(r.out, "NALO/32 1.02: Done!\n")) << r.out;
            if (!c.message.empty()) {
                EXPECT_NE(r.out.find(kBanner + c.message + "\n"), std::string::npos) << r.out;
            }
        }
        if (c.special == "twit.fifo") {
            EXPECT_NE(r.out.find("Cannot open `twit.fifo': not a regular file\n"),
                      std::string::npos)
                << r.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, NonRegular, ::testing::Values(false, true), format_name);

}  // namespace
