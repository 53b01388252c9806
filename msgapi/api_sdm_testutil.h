// Fixtures for the *.MSG tests: a temporary area directory, raw file access,
// and stored headers laid out byte by byte (independently of FmsgEncode).
#ifndef NALO_MSGAPI_API_SDM_TESTUTIL_H
#define NALO_MSGAPI_API_SDM_TESTUTIL_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "api_sdm.h"
#include "msgapi_internal.h"
#include "testsupport/scratch.h"

namespace sdmtest {

namespace fs = std::filesystem;

// Builds *.MSG files from plain bytes, so tests can check the library's encoder and decoder
// against a separate statement of the layout. RawHeader lays its fields out as a 190-byte header
// through the Put helpers, PutMsg appends text and writes the numbered file, and Open hands the
// directory to the library. Le16 reads words back; its uint8_t casts stop a byte such as 0xFC from
// sign-extending.
inline uint16_t Le16(const std::string& b, size_t off) {
    return uint16_t(uint8_t(b.at(off)) | (uint8_t(b.at(off + 1)) << 8));
}

inline void PutLe16At(std::string& b, size_t off, uint16_t v) {
    b.at(off) = char(v & 0xFF);
    b.at(off + 1) = char(v >> 8);
}

// The caller keeps off + s.size() within b: at() checks only the first byte.
inline void PutTextAt(std::string& b, size_t off, const std::string& s) {
    std::memcpy(&b.at(off), s.data(), s.size());
}

// A stored message header, written field by field at its offsets.
struct RawHeader {
    std::string from = "Sender", to = "Receiver", subject = "Subject";
    std::string date_text = "05 Jan 98  13:07:02";
    uint16_t times_read = 0, dest_node = 0, orig_node = 0, cost = 0, orig_net = 0, dest_net = 0;
    uint16_t written_date = 0, written_time = 0, arrived_date = 0, arrived_time = 0;
    uint16_t reply_to = 0, attributes = 0, next_reply = 0;

    std::string Bytes() const {
        std::string b(190, '\0');
        // Text that fills its field gets no NUL, which lets a test store an unterminated 36-byte
        // name; shorter text is followed by the zeros b began with.
        PutTextAt(b, 0, from.substr(0, 36));
        PutTextAt(b, 36, to.substr(0, 36));
        PutTextAt(b, 72, subject.substr(0, 72));
        PutTextAt(b, 144, date_text.substr(0, 20));
        PutLe16At(b, 164, times_read);
        PutLe16At(b, 166, dest_node);
        PutLe16At(b, 168, orig_node);
        PutLe16At(b, 170, cost);
        PutLe16At(b, 172, orig_net);
        PutLe16At(b, 174, dest_net);
        PutLe16At(b, 176, written_date);
        PutLe16At(b, 178, written_time);
        PutLe16At(b, 180, arrived_date);
        PutLe16At(b, 182, arrived_time);
        PutLe16At(b, 184, reply_to);
        PutLe16At(b, 186, attributes);
        PutLe16At(b, 188, next_reply);
        return b;
    }
};

// 5 January 1998 gives 5 | 1 << 5 | 18 << 9 = 0x2425. Years start at 1980.
constexpr uint16_t PackDate(unsigned day, unsigned month, unsigned year) {
    return uint16_t(day | (month << 5) | ((year - 1980) << 9));
}
// Seconds are stored halved, so an odd second is lost: 13:07:02 gives 1 | 7 << 5 | 13 << 11 =
// 0x68E1.
constexpr uint16_t PackTime(unsigned hour, unsigned minute, unsigned second) {
    return uint16_t((second / 2) | (minute << 5) | (hour << 11));
}

// A fresh directory for one test, removed afterwards; the library's default
// zone is 2.
class SdmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MsgApiSettings settings{0, 2, 0};
        EXPECT_EQ(MsgOpenApi(&settings), 0);
    }

    std::string Path(const std::string& name) const { return scratch.file(name); }
    // Writes behind the library's back; a test reopens an already open area to have the message
    // listed.
    void PutMsg(uint32_t n, const std::string& bytes) const {
        write_file(Path(std::to_string(n) + ".msg"), bytes);
    }
    void PutMsg(uint32_t n) const { PutMsg(n, RawHeader{}.Bytes() + "text"); }

    MsgArea* Open(uint16_t type = TypeSdm, uint16_t mode = AreaCreate) const {
        return MsgOpenArea(dir.c_str(), mode, type);
    }
    // The cast is unchecked, so the area must be one opened as TypeSdm.
    static SdmAreaData& Data(MsgArea* area) {
        return static_cast<SdmAreaData&>(*area->format_data);
    }
    static std::vector<uint32_t> Numbers(MsgArea* area) { return Data(area).numbers; }

    Scratch scratch;
    // Must stay declared after scratch, since members are initialised in declaration order.
    const std::string dir = scratch.path();
};

}  // namespace sdmtest

#endif
