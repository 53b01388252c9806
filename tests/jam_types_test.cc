// The JAM message-type bits of what a run writes: copies into an echo area
// are echomail, copies, replies and reports in a netmail area netmail, as
// other JAM programs tell them apart when they export.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "message_areas.h"

namespace {

uint32_t le32_at(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
           uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

// Offsets of the layout: base_msg_num in the base header, attribute in a
// message header, header_offset in an index record.
constexpr size_t kBaseMsgNum = 20, kAttribute = 52, kRecordOffset = 4;
constexpr uint32_t kLocalOnly = 0x00800000, kEchomail = 0x01000000, kNetmail = 0x02000000;
constexpr uint32_t kTypes = kLocalOnly | kEchomail | kNetmail;

class JamTypes : public AreaRuns {
  protected:
    // The attribute word stored for message `number` of JAM area `area`,
    // found through its index record.
    uint32_t attribute(const std::string& area, uint32_t number) {
        const std::string jhr = dir_.read(area + ".jhr"), jdx = dir_.read(area + ".jdx");
        const size_t record = size_t(number - le32_at(jhr, kBaseMsgNum)) * 8;
        EXPECT_LE(record + 8, jdx.size()) << area << " #" << number;
        if (record + 8 > jdx.size()) return 0;
        const uint32_t at = le32_at(jdx, record + kRecordOffset);
        EXPECT_LE(at + kAttribute + 4, jhr.size());
        return at + kAttribute + 4 <= jhr.size() ? le32_at(jhr, at + kAttribute) : 0;
    }

    // The type bits of every message of `area`, in number order.
    std::vector<uint32_t> types(const std::string& area, bool echo) {
        std::vector<uint32_t> got;
        for (const Stored& s : read_area(area, echo)) got.push_back(attribute(area, s.number) & kTypes);
        return got;
    }
};

// A forwarded copy from one echo area into another keeps the echomail type;
// a quiet copy into the primary netmail area is netmail.
TEST_P(JamTypes, CopiesTakeTheTypeOfTheAreaTheyGoInto) {
    setup(
        "Forward {\n"
        "Area FIDO.TEST\n"
        "Subj Copy*\n"
        "DestArea COPIES\n"
        "}\n"
        "Forward {\n"
        "Area FIDO.TEST\n"
        "Subj Quiet*\n"
        "Quiet\n"
        "}\n");
    put("fidotest", true, header("Joe User", "All", "Copy me", addr(2, 240, 99), {}, 0), "1\r");
    put("fidotest", true, header("Joe User", "All", "Quiet one", addr(2, 240, 99), {}, 0), "2\r");
    EXPECT_EQ(types("fidotest", true), (std::vector<uint32_t>{kEchomail, kEchomail}));
    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(types("copies", true), (std::vector<uint32_t>{kEchomail}));
    EXPECT_EQ(types("netmail", false), (std::vector<uint32_t>{kNetmail}));
    EXPECT_EQ(types("fidotest", true), (std::vector<uint32_t>{kEchomail, kEchomail}));
}

// A reply to netmail, written beside the original, and the new-mail report,
// written into the primary netmail area, are netmail.
TEST_P(JamTypes, RepliesAndReportsAreNetmail) {
    setup(
        "Reply {\n"
        "Area NET2\n"
        "To Sysop\n"
        "}\n"
        "Notify {\n"
        "Area FIDO.TEST\n"
        "}\n");
    put("net2", false, header("Joe User", "Sysop", "Question", addr(2, 240, 5), addr(2, 250, 100)),
        "Hello\r");
    put("fidotest", true, header("Ann", "All", "News", addr(2, 240, 5), {}, 0), "2\r");
    NaloRun r = run();
    EXPECT_NE(r.exit_code, 0) << r.out;
    ASSERT_EQ(read_area("net2", false).size(), 2u) << r.out;
    EXPECT_EQ(types("net2", false), (std::vector<uint32_t>{kNetmail, kNetmail}));
    ASSERT_EQ(read_area("netmail", false).size(), 1u) << r.out;
    EXPECT_EQ(types("netmail", false), (std::vector<uint32_t>{kNetmail}));
}

INSTANTIATE_TEST_SUITE_P(Jam, JamTypes, ::testing::Values(AreaFormat::Jam), format_name);

}  // namespace
