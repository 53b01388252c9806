// Helpers shared by the Squish back end's tests: a scratch directory, raw
// file access by byte offset, and short ways to write and read messages.
#ifndef NALO_MSGAPI_API_SQ_TESTUTIL_H
#define NALO_MSGAPI_API_SQ_TESTUTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api_sq.h"
#include "msgapi_internal.h"
#include "put_testutil.h"
#include "testsupport/scratch.h"

namespace sqtest {

using Bytes = std::vector<uint8_t>;

// A file as bytes, for offsets read with Le16/Le32.
inline Bytes ReadFile(const std::string& path) {
    std::string s = read_file(path);
    return Bytes(s.begin(), s.end());
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

inline uint32_t Le32(const Bytes& b, size_t at) {
    EXPECT_LE(at + 4, b.size());
    if (at + 4 > b.size()) return 0xDEADBEEF;
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

inline uint16_t Le16(const Bytes& b, size_t at) {
    EXPECT_LE(at + 2, b.size());
    if (at + 2 > b.size()) return 0xDEAD;
    return uint16_t(b[at] | b[at + 1] << 8);
}

// Overwrites 4 bytes of a file in place, the way another program would.
inline void Poke32(const std::string& path, size_t at, uint32_t v) {
    Bytes b = ReadFile(path);
    ASSERT_LE(at + 4, b.size());
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    WriteFile(path, b);
}

inline void Poke16(const std::string& path, size_t at, uint16_t v) {
    Bytes b = ReadFile(path);
    ASSERT_LE(at + 2, b.size());
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
    WriteFile(path, b);
}

// Base header field offsets.
namespace hdr {
constexpr size_t count = 4, highest = 8, protect = 12, high_water = 16, next_uid = 20,
                 base_path = 24, first_frame = 104, last_frame = 108, first_free = 112,
                 last_free = 116, end_offset = 120, max_msgs = 124, retention = 128,
                 frame_size = 130;
}
// Frame header field offsets.
namespace frm {
constexpr size_t id = 0, next = 4, prev = 8, length = 12, used = 16, ctrl = 20, type = 24;
}

class SquishTest : public ::testing::Test {
  protected:
    void SetUp() override { msgapierr = 0; }

    std::string sqd() const { return name + ".sqd"; }
    std::string sqi() const { return name + ".sqi"; }

    MsgArea* Create() {
        MsgArea* a = MsgOpenArea(name.c_str(), AreaCreate, TypeSquish);
        EXPECT_NE(a, nullptr);
        return a;
    }
    MsgArea* Open() {
        MsgArea* a = MsgOpenArea(name.c_str(), AreaOpenExisting, TypeSquish);
        EXPECT_NE(a, nullptr);
        return a;
    }

    static Xmsg Header(const char* to, const char* subject, uint32_t attributes = 0) {
        return TestHeader(to, subject, attributes);
    }

    // Writes a new message (or a replacement of `number`) in one write.
    static int32_t Put(MsgArea* a, const std::string& subject, const std::string& text,
                       const char* ctrl = nullptr, int32_t number = 0, const char* to = "Sysop",
                       uint32_t attributes = 0) {
        return PutText(a, subject, text, ctrl, number, to, attributes);
    }

    // A message whose frame needs exactly `need` bytes (no control information).
    static int32_t PutSized(MsgArea* a, const std::string& subject, uint32_t need) {
        return Put(a, subject, std::string(need - XMSG_SIZE, 'x'));
    }

    // The subject and text of message n, or "" when it cannot be opened.
    static std::string Subject(MsgArea* a, int32_t n) {
        MsgHandle* m = a->operations->OpenMsg(a, OpenRead, n);
        if (!m) return "";
        Xmsg x;
        a->operations->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr);
        a->operations->CloseMsg(m);
        return x.subject;
    }
    static std::string Text(MsgArea* a, int32_t n) {
        MsgHandle* m = a->operations->OpenMsg(a, OpenRead, n);
        if (!m) return "<none>";
        std::string t(a->operations->GetTextLen(m), '\0');
        int32_t got =
            a->operations->ReadMsg(m, nullptr, 0, uint32_t(t.size()), t.data(), 0, nullptr);
        a->operations->CloseMsg(m);
        if (got < 0) return "<error>";
        t.resize(size_t(got));
        return t;
    }

    Scratch scratch;
    const std::string dir = scratch.path();
    std::string name = dir + "/area";
};

}  // namespace sqtest

#endif
