// A generated message that cannot be written whole (disk full, file size
// limit) ends the run before the scanned message is killed: a Move never
// loses the only whole copy of a message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "message_areas.h"

namespace {

class WriteFailure : public AreaRuns {
  protected:
    // Runs nalo with files limited to `limit` bytes; a write past it fails
    // (EFBIG) instead of ending the process.
    NaloRun run_limited(rlim_t limit) {
        struct rlimit old;
        getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit small = old;
        small.rlim_cur = limit;
        auto old_handler = signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &small);
        NaloRun r = run();
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, old_handler);
        return r;
    }
};

TEST_P(WriteFailure, MoveWhoseCopyCannotBeWrittenKeepsTheMessage) {
    setup(
        "Forward {\n"
        "Area FIDO.TEST\n"
        "DestArea COPIES\n"
        "Move\n"
        "}\n");
    std::string text;
    for (int i = 0; i < 40; ++i) text += std::string(70, 'x') + "\r";
    put("fidotest", true, header("Joe User", "All", "Long", addr(2, 240, 99), addr(0, 0, 0), 0),
        text);
    // Room for the areas, the lastread files and the log, not for the copy.
    NaloRun r = run_limited(1024);
    EXPECT_EQ(r.exit_code, 205) << r.out;
    EXPECT_TRUE(ends_with(r.out, "\nCannot create message\n")) << r.out;
    std::vector<Stored> scanned = read_area("fidotest", true);
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_EQ(scanned[0].text, text);
}

INSTANTIATE_TEST_SUITE_P(Formats, WriteFailure, kAllFormats, format_name);

}  // namespace
