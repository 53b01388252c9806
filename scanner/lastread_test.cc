/*
 * Checks the names, offsets and exact stored bytes of the position files without touching a disk.
 * Expected contents are written as strings and turned into byte vectors for decoding, while
 * encoded arrays are turned back into strings for comparison, so both directions are held to the
 * same literal bytes.
 */
#include "scanner/lastread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/bytes.h"

namespace {

using namespace std::string_literals;

std::vector<uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

template <std::size_t N>
std::string str(const std::array<uint8_t, N>& b) {
    return {b.begin(), b.end()};
}

TEST(LastreadFiles, NamesUseASlash) {
    EXPECT_EQ(squish_lastread_name("/msg/echo"), "/msg/echo.sql");
    EXPECT_EQ(sdm_stamp_name("/msg/net"), "/msg/net/nalo.tim");
    EXPECT_EQ(sdm_message_name("/msg/net", 17), "/msg/net/17.msg");
    // The largest 32-bit number is written out in full, unsigned; the name is not limited to
    // 16-bit numbers.
    EXPECT_EQ(sdm_message_name("net", 4294967295u), "net/4294967295.msg");
}

TEST(LastreadFiles, SquishEntryIsTheUidAtFourTimesTheUserNumber) {
    EXPECT_EQ(lastread_offset(0), 0);
    EXPECT_EQ(lastread_offset(1), 4);
    EXPECT_EQ(lastread_offset(65535), 262140);

    // The row for UID 0 makes its four zero bytes by count, since a std::string built from a plain
    // literal would end at the first NUL.
    struct Case {
        uint32_t uid;
        std::string stored;
    } cases[] = {
        {0, std::string(4, '\0')},
        {0x12345678, "\x78\x56\x34\x12"},
        {0xFFFFFFFE, "\xFE\xFF\xFF\xFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(str(encode_lastread(c.uid)), c.stored) << c.uid;
        // The span below only points into this vector, so it must outlive the decode call.
        std::vector<uint8_t> b = bytes(c.stored);
        EXPECT_EQ(decode_lastread(std::span<const uint8_t, 4>(b.data(), 4)), c.uid);
    }
}

TEST(LastreadFiles, StampFileIsTheStartTimeThenTwelveBytesPerHandledFile) {
    // Stamp 0x5F5E1234; files 2 and 65535 with their change times.
    const std::string file =
        "\x34\x12\x5E\x5F"
        "\x02\x00\x00\x00"
        "\x10\x20\x30\x40"
        "\xFF\xC9\x9A\x3B"
        "\xFF\xFF\x00\x00"s +
        le32(0x5F5E1234) + le32(7);
    // 999999999 is 0x3B9AC9FF, stored above as FF C9 9A 3B; it is the highest nanosecond count
    // below a full second.
    const StampFile want{0x5F5E1234, {{2, 0x40302010, 999999999}, {65535, 0x5F5E1234, 7}}};

    StampFile got = decode_stamp_file(bytes(file));
    EXPECT_EQ(got.stamp, want.stamp);
    EXPECT_EQ(got.seen, want.seen);
    std::vector<uint8_t> out = encode_stamp_file(want);
    EXPECT_EQ(std::string(out.begin(), out.end()), file);

    EXPECT_EQ(str(encode_stamp(0x01020304)), "\x04\x03\x02\x01");
    EXPECT_EQ(str(encode_seen({1, 2, 3})), le32(1) + le32(2) + le32(3));
}

// In the last case 20 bytes hold the stamp 77, one whole entry {1, 2, 3} and 4 bytes of a second
// entry, which is not counted.
TEST(LastreadFiles, ShortStampFilesReadAsWhatIsWhole) {
    struct Case {
        const char* what;
        std::string file;
        uint32_t stamp;
        std::size_t entries;
    } cases[] = {
        {"empty", "", 0, 0},
        {"shorter than the stamp", "\x01\x02\x03", 0, 0},
        {"stamp only", le32(77), 77, 0},
        {"last entry cut", le32(77) + le32(1) + le32(2) + le32(3) + le32(4), 77, 1},
    };
    for (const Case& c : cases) {
        StampFile got = decode_stamp_file(bytes(c.file));
        EXPECT_EQ(got.stamp, c.stamp) << c.what;
        EXPECT_EQ(got.seen.size(), c.entries) << c.what;
    }
    // With no files listed, the stamp is still written.
    EXPECT_EQ(encode_stamp_file({}).size(), STAMP_SIZE);
}

}  // namespace
