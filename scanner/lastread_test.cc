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
    const StampFile want{0x5F5E1234, {{2, 0x40302010, 999999999}, {65535, 0x5F5E1234, 7}}, {}};

    StampFile got = decode_stamp_file(bytes(file));
    EXPECT_EQ(got.stamp, want.stamp);
    EXPECT_EQ(got.seen, want.seen);
    std::vector<uint8_t> out = encode_stamp_file(want);
    EXPECT_EQ(std::string(out.begin(), out.end()), file);

    EXPECT_EQ(str(encode_stamp(0x01020304)), "\x04\x03\x02\x01");
    EXPECT_EQ(str(encode_seen({1, 2, 3})), le32(1) + le32(2) + le32(3));
}

// A file whose contents were handled takes two records whose first words
// are 0 and 0xFFFFFFFF; a run that knows only the change-time records reads
// them as entries of those numbers with "change times" (a number, and
// nanoseconds) below any start time.
TEST(LastreadFiles, HandledContentsAreTwoRecordsBehindTheChangeTimes) {
    const std::string file = le32(0x5F5E1234) +
                             // file 2 by its change time
                             le32(2) + le32(0x5F5E1234) + le32(5) +
                             // file 2 by its modification time and size
                             le32(0) + le32(2) + le32(0x40302010) +  //
                             le32(0xFFFFFFFF) + le32(999999999) + le32(190 + 12) +
                             // file 65535
                             le32(0) + le32(65535) + le32(0xFFFFFFFF) +  //
                             le32(0xFFFFFFFF) + le32(0) + le32(0xFFFFFFFF);
    const StampFile want{0x5F5E1234,
                         {{2, 0x5F5E1234, 5}},
                         {{2, 0x40302010, 999999999, 202}, {65535, 0xFFFFFFFF, 0, 0xFFFFFFFF}}};
    StampFile got = decode_stamp_file(bytes(file));
    EXPECT_EQ(got.stamp, want.stamp);
    EXPECT_EQ(got.seen, want.seen);
    EXPECT_EQ(got.handled, want.handled);
    std::vector<uint8_t> out = encode_stamp_file(want);
    EXPECT_EQ(std::string(out.begin(), out.end()), file);
    EXPECT_EQ(str(encode_handled({7, 8, 9, 10})),
              le32(0) + le32(7) + le32(8) + le32(0xFFFFFFFF) + le32(9) + le32(10));

    // Appended by a scan behind the handled ones, and a file of the older
    // layout, which has change-time records alone: all read.
    got = decode_stamp_file(bytes(file + le32(3) + le32(6) + le32(7)));
    EXPECT_EQ(got.seen, (std::vector<SeenFile>{{2, 0x5F5E1234, 5}, {3, 6, 7}}));
    EXPECT_EQ(got.handled.size(), 2u);
    got = decode_stamp_file(bytes(le32(9) + le32(4) + le32(10) + le32(11)));
    EXPECT_EQ(got.stamp, 9u);
    EXPECT_EQ(got.seen, (std::vector<SeenFile>{{4, 10, 11}}));
    EXPECT_TRUE(got.handled.empty());
}

// What a cut write, or a shorter file written over a longer one, leaves: a
// half of a handled file's records is no entry, and the records behind it
// are read as they are.
TEST(LastreadFiles, HalfOfAHandledFileIsNoEntry) {
    const std::string first = le32(0) + le32(2) + le32(3);
    const std::string rest = le32(0xFFFFFFFF) + le32(4) + le32(5);
    const std::string seen = le32(6) + le32(7) + le32(8);
    struct Case {
        const char* what;
        std::string records;
        std::size_t seen, handled;
    } cases[] = {
        {"first half at the end", seen + first, 1, 0},
        {"first half cut", seen + first + rest.substr(0, 5), 1, 0},
        {"second half alone", rest + seen, 1, 0},
        {"first half before a change-time record", first + seen, 1, 0},
        {"two first halves", first + first + rest, 0, 1},
        {"whole", first + rest + seen, 1, 1},
    };
    for (const Case& c : cases) {
        StampFile got = decode_stamp_file(bytes(le32(1) + c.records));
        EXPECT_EQ(got.seen.size(), c.seen) << c.what;
        EXPECT_EQ(got.handled.size(), c.handled) << c.what;
        if (c.handled) {
            EXPECT_EQ(got.handled[0], (HandledFile{2, 3, 4, 5})) << c.what;
        }
    }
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
