// Helpers shared by the JAM back end's tests: bases laid out byte by byte
// from the layout (every field at its offset, written out here), and short
// ways to write and read messages through the library.
#ifndef NALO_MSGAPI_API_JAM_TESTUTIL_H
#define NALO_MSGAPI_API_JAM_TESTUTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msgapi_internal.h"
#include "put_testutil.h"
#include "testsupport/bytes.h"
#include "testsupport/layout_check.h"
#include "testsupport/scratch.h"

namespace jamtest {

// Offsets of the base header's fields.
namespace base_at {
// The last field ends at byte 24; BaseHeader leaves the other 1000 bytes of the 1024 zero.
constexpr size_t signature = 0, date_created = 4, mod_counter = 8, active_msgs = 12,
                 password_crc = 16, base_msg_num = 20;
}
// Offsets of a message header's fixed fields.
namespace hdr_at {
constexpr size_t signature = 0, revision = 4, reserved = 6, subfield_len = 8, times_read = 12,
                 msgid_crc = 16, reply_crc = 20, reply_to = 24, reply_1st = 28, reply_next = 32,
                 date_written = 36, date_received = 40, date_processed = 44, message_number = 48,
                 attribute = 52, attribute2 = 56, text_offset = 60, text_len = 64,
                 password_crc = 68, cost = 72;
}
// 76 is the offset of cost plus its four bytes; a header's subfields start right there.
constexpr size_t kBaseSize = 1024, kFixedSize = 76;
// Stands for "no CRC" in the headers and, in both halves of an index record, for "no message".
constexpr uint32_t kNone = 0xFFFFFFFF;

// Overwrites in place, so the four bytes from `at` must already exist: nearer the end, replace()
// would lengthen the string, and past it, throw.
inline void Put32(std::string& b, size_t at, uint32_t v) {
    b.replace(at, 4, le32(v));
}
inline void Put16(std::string& b, size_t at, uint16_t v) {
    b.replace(at, 2, le16(v));
}

// A subfield: u16 id, u16 reserved 0, u32 length, the data.
inline std::string Sub(uint16_t id, const std::string& data) {
    // The length counts the data alone, not the eight bytes before it: for "Sysop" it is 5 and the
    // whole subfield takes 13 bytes, with no padding.
    return le16(id) + le16(0) + le32(uint32_t(data.size())) + data;
}

// `active` is stored as given and compared with nothing here, so a test can lay out a count that
// its records do not bear out.
inline std::string BaseHeader(uint32_t active, uint32_t base_num, uint32_t mod = 0,
                              uint32_t created = 0x5F000000) {
    std::string b(kBaseSize, '\0');
    // The explicit length keeps the NUL. Without it only three bytes would replace four, and every
    // later field would move down by one.
    b.replace(base_at::signature, 4, std::string("JAM\0", 4));
    Put32(b, base_at::date_created, created);
    Put32(b, base_at::mod_counter, mod);
    Put32(b, base_at::active_msgs, active);
    Put32(b, base_at::password_crc, kNone);
    Put32(b, base_at::base_msg_num, base_num);
    return b;
}

// A message header as a test lays it out.
struct Hdr {
    uint32_t times_read = 0, msgid_crc = kNone, reply_crc = kNone, reply_to = 0, reply_1st = 0,
             reply_next = 0, date_written = 0, date_received = 0, date_processed = 0, number = 0,
             attribute = 0, text_offset = 0, text_len = 0, cost = 0;
    std::string subfields;

    // The subfield length is taken from `subfields` and cannot disagree with it: 13 bytes of
    // subfields give a header of 89 bytes.
    std::string Bytes() const {
        std::string b(kFixedSize, '\0');
        b.replace(hdr_at::signature, 4, std::string("JAM\0", 4));
        Put16(b, hdr_at::revision, 1);
        Put16(b, hdr_at::reserved, 0);
        Put32(b, hdr_at::subfield_len, uint32_t(subfields.size()));
        Put32(b, hdr_at::times_read, times_read);
        Put32(b, hdr_at::msgid_crc, msgid_crc);
        Put32(b, hdr_at::reply_crc, reply_crc);
        Put32(b, hdr_at::reply_to, reply_to);
        Put32(b, hdr_at::reply_1st, reply_1st);
        Put32(b, hdr_at::reply_next, reply_next);
        Put32(b, hdr_at::date_written, date_written);
        Put32(b, hdr_at::date_received, date_received);
        Put32(b, hdr_at::date_processed, date_processed);
        // Must be the number the index record's position implies; the library's LoadMessage
        // refuses a header with another one as ErrBadFile.
        Put32(b, hdr_at::message_number, number);
        Put32(b, hdr_at::attribute, attribute);
        Put32(b, hdr_at::attribute2, 0);
        Put32(b, hdr_at::text_offset, text_offset);
        Put32(b, hdr_at::text_len, text_len);
        Put32(b, hdr_at::password_crc, kNone);
        Put32(b, hdr_at::cost, cost);
        return b + subfields;
    }
};

// A record carries no message number: record r belongs to message base_msg_num + r, so the order
// in which records are appended matters.
inline std::string Record(uint32_t crc, uint32_t offset) {
    return le32(crc) + le32(offset);
}
// Keeps the place of a number without a message, so that the records after it keep theirs.
inline std::string EmptyRecord() {
    return Record(kNone, kNone);
}
inline uint32_t NameCrc(const std::string& name) {
    return layout::JamCrcOf(name, true);
}

// The four files of a base, laid out by a test.
struct Files {
    std::string jhr, jdt, jdx, jlr;

    // Returns where the text starts: 10 if ten bytes were there before. Hdr::text_offset needs
    // this value, so add the text before its header; text_len is left to the caller.
    uint32_t AddText(const std::string& text) {
        jdt += text;
        return uint32_t(jdt.size() - text.size());
    }
    // Returns the offset for the index record. `jhr` must already begin with BaseHeader: the first
    // message header then lands at 1024, and after one of 89 bytes the next lands at 1113.
    uint32_t AddHeader(const Hdr& h) {
        jhr += h.Bytes();
        return uint32_t(jhr.size() - h.Bytes().size());
    }
    void Write(const Scratch& scratch, const std::string& rel) const {
        scratch.write(rel + ".jhr", jhr);
        scratch.write(rel + ".jdt", jdt);
        scratch.write(rel + ".jdx", jdx);
        scratch.write(rel + ".jlr", jlr);
    }
};

// A base laid out with Files::Write must use the name "area" to be the one Open, Check and the
// file readers look at.
class JamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MsgApiSettings settings{0, 2, 0};
        ASSERT_EQ(MsgOpenApi(&settings), 0);
        // The error code is global; clearing it keeps one left by an earlier test out of this one.
        msgapierr = ErrNone;
    }

    std::string jhr() const { return scratch.read("area.jhr"); }
    std::string jdt() const { return scratch.read("area.jdt"); }
    std::string jdx() const { return scratch.read("area.jdx"); }

    MsgArea* Open(uint16_t mode = AreaOpenExisting, uint16_t type = TypeJam) {
        MsgArea* a = MsgOpenArea(name.c_str(), mode, type);
        // ASSERT_NE cannot be used in a function that returns a value, so after a failure the
        // caller still receives the null pointer.
        EXPECT_NE(a, nullptr) << "error " << msgapierr;
        return a;
    }

    static Xmsg Header(const char* to, const char* subject, uint32_t attributes = 0) {
        return TestHeader(to, subject, attributes);
    }

    static int32_t Put(MsgArea* a, const std::string& subject, const std::string& text,
                       const char* ctrl = nullptr, int32_t number = 0, const char* to = "Sysop") {
        return PutText(a, subject, text, ctrl, number, to);
    }

    // Rewrites the header of message n as `change` edits the header read:
    // what MarkReceived and a readdress do.
    static int32_t Rewrite(MsgArea* a, int32_t n, const std::function<void(Xmsg&)>& change) {
        // Opened for reading and writing, not created, so that the JAM back end merges the header
        // into the stored one and leaves the text alone.
        MsgHandle* m = a->operations->OpenMsg(a, OpenReadWrite, n);
        if (!m) return -1;
        Xmsg x;
        // With no text or control buffer only the header is filled in, and success is 0, not a
        // length.
        int32_t rc = a->operations->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr);
        if (rc == 0) {
            change(x);
            rc = a->operations->WriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr);
        }
        // Closing may set its own code, so the one from the read or write is kept. If only the
        // close fails, its code stands and the result is -1.
        const uint16_t code = msgapierr;
        if (a->operations->CloseMsg(m) != 0 && rc == 0) return -1;
        msgapierr = code;
        return rc;
    }

    // What message n reads as: header, text and control information.
    struct Read {
        // Stays false when the open fails or the read is short; `header` may be filled in even so.
        bool ok = false;
        Xmsg header;
        std::string text, ctrl;
    };
    static Read Get(MsgArea* a, int32_t n) {
        Read r;
        MsgHandle* m = a->operations->OpenMsg(a, OpenRead, n);
        if (!m) return r;
        std::string text(a->operations->GetTextLen(m), '\0');
        // This length includes the closing NUL: a single field "PID: x" with its 0x01 is 7 bytes
        // and gives 8.
        std::string ctrl(a->operations->GetCtrlLen(m), '\0');
        int32_t got = a->operations->ReadMsg(m, &r.header, 0, uint32_t(text.size()), text.data(),
                                             uint32_t(ctrl.size()), ctrl.data());
        EXPECT_EQ(a->operations->CloseMsg(m), 0);
        if (got != int32_t(text.size())) return r;
        r.ok = true;
        r.text = text;
        // Going through c_str() drops that NUL, so tests can compare with plain strings.
        r.ctrl = ctrl.empty() ? "" : std::string(ctrl.c_str());
        return r;
    }

    std::vector<std::string> Check(layout::Mode mode = layout::Mode::Strict) const {
        return layout::CheckJam(name, mode);
    }

    // Must be declared before `name`, whose initializer calls it; members are built in order of
    // declaration.
    Scratch scratch;
    const std::string name = scratch.file("area");
};

// Puts each finding on its own line for a failure message; no findings give an empty string.
inline std::string Show(const std::vector<std::string>& findings) {
    std::string s;
    for (const std::string& f : findings) s += "\n  " + f;
    return s;
}

}  // namespace jamtest

#endif
