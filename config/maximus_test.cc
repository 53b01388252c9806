// The Maximus area file: its record layout and the reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/maxarea.h"
#include "config/squishcfg.h"
#include "testsupport/scratch.h"
#include "text/error.h"

namespace {

TEST(MaxAreaRecord, EncodeWritesTheFieldsAtTheirOffsets) {
    MaxArea a;
    a.reclen = 300;
    a.type = 0x0082;
    a.path = "/msg/chat";
    a.tag = "FIDO.CHAT";
    std::vector<uint8_t> b = MaxAreaEncode(a);
    ASSERT_EQ(b.size(), 300u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "ADAT");
    EXPECT_EQ(b[4], 0x2C);  // 300 = 0x012C, little-endian
    EXPECT_EQ(b[5], 0x01);
    EXPECT_EQ(b[48], 0x82);
    EXPECT_EQ(b[49], 0x00);
    EXPECT_EQ(std::string(b.begin() + 50, b.begin() + 59), "/msg/chat");
    EXPECT_EQ(b[59], 0);
    EXPECT_EQ(std::string(b.begin() + 130, b.begin() + 139), "FIDO.CHAT");
    EXPECT_EQ(b[139], 0);
    for (std::size_t i : {6u, 47u, 129u, 140u, 299u}) EXPECT_EQ(b[i], 0) << i;

    // A path longer than its field keeps 79 characters and the NUL.
    a.path = std::string(100, 'p');
    b = MaxAreaEncode(a);
    EXPECT_EQ(b[50 + 78], 'p');
    EXPECT_EQ(b[50 + 79], 0);
    // A record too short for its tag grows to hold it.
    a.reclen = 0;
    EXPECT_EQ(MaxAreaEncode(a).size(), 130u + 9u + 1u);
}

TEST(MaxAreaRecord, DecodeReadsTheFieldsAtTheirOffsets) {
    std::vector<uint8_t> b(200, 0);
    b[0] = 'A', b[1] = 'D', b[2] = 'A', b[3] = 'T';
    b[4] = 0xE0, b[5] = 0x04;  // 1248
    b[48] = 0x01, b[49] = 0x01;
    const std::string path = "/msg/local", tag = "LOCAL";
    std::copy(path.begin(), path.end(), b.begin() + 50);
    std::copy(tag.begin(), tag.end(), b.begin() + 130);
    MaxArea a = MaxAreaDecode(b);
    EXPECT_EQ(a.magic, MAX_AREA_MAGIC);
    EXPECT_EQ(a.reclen, 1248);
    EXPECT_EQ(a.type, 0x0101);
    EXPECT_EQ(a.path, path);
    EXPECT_EQ(a.tag, tag);

    // Unterminated fields end at their field or at the block; a short block
    // reads as zeros beyond its end.
    std::fill(b.begin() + 50, b.end(), 'z');
    a = MaxAreaDecode(b);
    EXPECT_EQ(a.path, std::string(80, 'z'));
    EXPECT_EQ(a.tag, std::string(70, 'z'));
    a = MaxAreaDecode(std::span<const uint8_t>(b.data(), 49));
    EXPECT_EQ(a.magic, MAX_AREA_MAGIC);
    EXPECT_EQ(a.type, 0);
    EXPECT_EQ(a.path, "");
}

class MaximusFile : public ::testing::Test {
  protected:
    static std::vector<uint8_t> rec(uint16_t reclen, uint16_t type, const std::string& path,
                                    const std::string& tag) {
        MaxArea a;
        a.reclen = reclen;
        a.type = type;
        a.path = path;
        a.tag = tag;
        std::vector<uint8_t> b = MaxAreaEncode(a);
        b.resize(reclen);
        return b;
    }

    static void append(std::vector<uint8_t>& file, const std::vector<uint8_t>& r) {
        file.insert(file.end(), r.begin(), r.end());
    }

    // Reads the file; the error level, or 0 when the run goes on.
    int read(const std::vector<uint8_t>& bytes, std::string* console = nullptr) {
        const std::string name = dir.write("area.dat", bytes);
        testing::internal::CaptureStdout();
        int level = 0;
        try {
            read_maximus_areas(config, name);
        } catch (const NaloExit& e) {
            level = e.level;
        }
        std::string out = testing::internal::GetCapturedStdout();
        if (console) *console = out;
        return level;
    }

    Config config;
    Scratch dir;
};

TEST_F(MaximusFile, RecordsEnterTheTableByType) {
    add_area(config, "KNOWN /old/known", true, false, false);
    add_area(config, "LAST /last", true, false, false);
    config.area_root[0].selected = true;
    std::vector<uint8_t> file;
    append(file, rec(200, 0x0001, "/msg/net", "NET"));
    append(file, rec(200, 0x0082, "/msg/known", "known"));
    append(file, rec(200, 0x0080, "/msg/none", "NONE"));  // neither format: skipped
    append(file, rec(200, 0x0003, "/msg/both", "BOTH"));
    append(file, rec(200, 0x0081, "", "NOPATH"));  // nothing to open: skipped
    append(file, rec(200, 0x0081, "/msg/notag", ""));
    ASSERT_EQ(read(file), 0);
    ASSERT_EQ(config.area_root.size(), 4u);
    EXPECT_EQ(config.area_root[0].tag, "known");
    EXPECT_EQ(config.area_root[0].path, "/msg/known");
    EXPECT_EQ(config.area_root[0].format, AreaFormat::Squish);
    EXPECT_TRUE(config.area_root[0].echo);
    EXPECT_FALSE(config.area_root[0].selected);
    EXPECT_EQ(config.area_root[1].tag, "LAST");
    EXPECT_EQ(config.area_root[2].tag, "NET");
    EXPECT_EQ(config.area_root[2].format, AreaFormat::Sdm);
    EXPECT_FALSE(config.area_root[2].echo);
    EXPECT_EQ(config.area_root[3].tag, "BOTH");
    EXPECT_EQ(config.area_root[3].format, AreaFormat::Squish);
    EXPECT_FALSE(config.area_root[3].echo);
}

TEST_F(MaximusFile, FirstRecordLengthStepsThroughTheFile) {
    // Only the first record's length counts; reading stops at a record
    // without the magic, whatever follows it.
    std::vector<uint8_t> file;
    append(file, rec(150, 0x0001, "/a", "A"));
    append(file, rec(150, 0x0001, "/b", "B"));
    std::vector<uint8_t> other = rec(150, 0x0001, "/c", "C");
    other[4] = 0xFF;  // a different stored length is ignored
    append(file, other);
    std::vector<uint8_t> bad = rec(150, 0x0001, "/x", "X");
    bad[0] = 'X';
    append(file, bad);
    append(file, rec(150, 0x0001, "/d", "D"));
    ASSERT_EQ(read(file), 0);
    ASSERT_EQ(config.area_root.size(), 3u);
    EXPECT_EQ(config.area_root[2].path, "/c");
}

TEST_F(MaximusFile, ZeroLengthAndTruncatedRecordsEnd) {
    // A record "/a" A, then a second record "/b", cut to `cut_to` bytes
    // when that is not 0.
    struct Case {
        const char* what;
        bool first_length_zero;
        std::string second_tag;
        size_t cut_to;
        std::vector<std::string> tags;  // what the table holds after the read
    } cases[] = {
        // Length 0: the first record is read once and the file ends there.
        {"length 0", true, "B", 0, {"A"}},
        // A last record cut inside its tag keeps what is there; one cut
        // before its type is skipped.
        {"cut inside the tag", false, "BBBB", 132, {"A", "BB"}},
        {"cut before the type", false, "B", 40, {"A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config = Config{};
        std::vector<uint8_t> file = rec(150, 0x0001, "/a", "A");
        if (c.first_length_zero) file[4] = file[5] = 0;
        std::vector<uint8_t> second = rec(150, 0x0001, "/b", c.second_tag);
        if (c.cut_to) second.resize(c.cut_to);
        append(file, second);
        ASSERT_EQ(read(file), 0);
        std::vector<std::string> tags;
        for (const Area& a : config.area_root) tags.push_back(a.tag);
        EXPECT_EQ(tags, c.tags);
    }
}

TEST_F(MaximusFile, BadFilesEndTheRunWith206) {
    std::string out;
    std::vector<uint8_t> junk(500, 0x5A);
    const std::string name = dir.file("area.dat");
    EXPECT_EQ(read(junk, &out), 206);
    EXPECT_EQ(out, "\n`" + name + "' is not in Maximus-Format!\n");
    EXPECT_EQ(read({}, &out), 206);
    EXPECT_EQ(out, "\n`" + name + "' is not in Maximus-Format!\n");
    EXPECT_EQ(read({'A', 'D', 'A'}, &out), 206);

    const std::string missing = dir.file("missing.dat");
    testing::internal::CaptureStdout();
    try {
        read_maximus_areas(config, missing);
        ADD_FAILURE() << "no error";
    } catch (const NaloExit& e) {
        EXPECT_EQ(e.level, 206);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nError opening `" + missing + "'! (No such file or directory)\n");
}

}  // namespace
