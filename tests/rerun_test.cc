// Runs one after the other over the same areas: a message is acted on once,
// whatever the run did to it or wrote beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_areas.h"

namespace {

class Rerun : public AreaRuns {};

// A reply written into the scanned area, brought into the scanned range by
// the kill of the message it answers, was handled in the run that wrote it;
// the next run does not handle it again.
TEST_P(Rerun, MessageBroughtIntoRangeByAKillIsHandledOnce) {
    setup(
        "Reply {\n"
        "To Ping\n"
        "Kill\n"
        "}\n"
        "Forward {\n"
        "Netmail\n"
        "NoEchomail\n"
        "Area NETMAIL\n"
        "DestArea COPIES\n"
        "}\n");
    put("netmail", false,
        header("Anna Berg", "Ping", "Hello", addr(2, 250, 200), addr(2, 250, 100)), "Hi.\r");
    NaloRun first = run();
    NaloRun second = run();
    // Replied (and the ping killed by the Reply's Kill keyword), then the
    // reply forwarded: in the first run in a Squish area, where the kill
    // moved it down into the range, in the second in a *.MSG area, where it
    // lay above the range.
    EXPECT_EQ(first.exit_code | second.exit_code, 1 | 8) << first.out << second.out;
    std::vector<Stored> copies = read_area("copies", true);
    ASSERT_EQ(copies.size(), 1u) << first.out << second.out;
    EXPECT_STREQ(copies[0].header.from_name, "Sysop");
    EXPECT_STREQ(copies[0].header.to_name, "Anna Berg");
    if (squish()) {
        EXPECT_EQ(first.exit_code, 1 | 8) << first.out;
        EXPECT_EQ(second.exit_code, 0) << second.out;
        // The stored UID is the reply's, the last message scanned.
        std::vector<Stored> net = read_area("netmail", false);
        ASSERT_EQ(net.size(), 1u);
        std::string sql = dir_.read("netmail.sql");
        ASSERT_EQ(sql.size(), 8u);
        EXPECT_EQ(get_le32(sql, 0), 0u);
        EXPECT_EQ(get_le32(sql, 4), 2u);  // the ping had UID 1
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Rerun, ::testing::Values(false, true), format_name);

}  // namespace
