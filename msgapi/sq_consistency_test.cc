// Squish bases stay consistent through long runs of writes, appends,
// replacements, kills and purges, locked and unlocked, with the area closed
// and opened again in between. After every step the files are checked byte
// by byte against the layout, without the back end's own decoders: frames
// lie back to back from 256 to end_offset, every frame is on exactly one of
// the two chains, the links run both ways, the index names the message list
// in order with ascending UIDs below next_uid, and every message reads back
// as the model says.
#include <map>
#include <random>
#include <set>

#include "api_sq_testutil.h"

using namespace sqtest;

namespace {

struct Stored {
    std::string subject;
    std::string text;
    std::string to;
};

// Checks the files against the layout; returns the message subjects in
// message-list order.
std::vector<std::string> CheckFiles(const Bytes& d, const Bytes& i) {
    std::vector<std::string> subjects;
    EXPECT_GE(d.size(), 256u);
    if (d.size() < 256) return subjects;
    EXPECT_EQ(Le16(d, 0), 256);
    EXPECT_EQ(Le16(d, hdr::frame_size), 28);
    for (size_t k = 132; k < 256; ++k) EXPECT_EQ(d[k], 0) << "reserved byte " << k;
    const uint32_t count = Le32(d, hdr::count);
    EXPECT_EQ(Le32(d, hdr::highest), count);
    const uint32_t end = Le32(d, hdr::end_offset);
    EXPECT_LE(end, d.size());

    // Frames back to back.
    std::map<uint32_t, uint16_t> type_of;
    for (uint32_t o = 256; o < end;) {
        EXPECT_LE(o + 28, end);
        if (o + 28 > end) break;
        EXPECT_EQ(Le32(d, o), 0xAFAE4453u) << "frame at " << o;
        uint16_t type = Le16(d, o + frm::type);
        EXPECT_LE(type, 1) << "frame at " << o;
        EXPECT_EQ(Le16(d, o + 26), 0) << "frame at " << o;
        type_of[o] = type;
        uint32_t len = Le32(d, o + frm::length);
        if (type == 0) {
            EXPECT_LE(Le32(d, o + frm::used), len) << "frame at " << o;
            EXPECT_LE(238 + Le32(d, o + frm::ctrl), Le32(d, o + frm::used)) << "frame at " << o;
        }
        o += 28 + len;
        EXPECT_LE(o, end);
    }

    // Both chains, each frame on exactly one.
    std::set<uint32_t> seen;
    auto walk = [&](uint32_t first, uint32_t last, uint16_t type, std::vector<uint32_t>* out) {
        uint32_t prev = 0;
        for (uint32_t o = first; o != 0; o = Le32(d, o + frm::next)) {
            EXPECT_TRUE(type_of.count(o)) << "chain leads to " << o;
            if (!type_of.count(o) || !seen.insert(o).second) return;
            EXPECT_EQ(type_of[o], type) << "frame at " << o;
            EXPECT_EQ(Le32(d, o + frm::prev), prev) << "frame at " << o;
            out->push_back(o);
            prev = o;
        }
        EXPECT_EQ(prev, last);
    };
    std::vector<uint32_t> messages, free_frames;
    walk(Le32(d, hdr::first_frame), Le32(d, hdr::last_frame), 0, &messages);
    walk(Le32(d, hdr::first_free), Le32(d, hdr::last_free), 1, &free_frames);
    EXPECT_EQ(seen.size(), type_of.size()) << "frames on no chain";
    EXPECT_EQ(messages.size(), count);

    // The index names the message list in order.
    EXPECT_GE(i.size(), size_t(count) * 12);
    EXPECT_EQ(i.size() % 12, 0u);
    uint32_t last_uid = 0;
    for (size_t k = 0; k < messages.size() && (k + 1) * 12 <= i.size(); ++k) {
        uint32_t o = messages[k];
        EXPECT_EQ(Le32(i, 12 * k), o) << "index entry " << k;
        uint32_t uid = Le32(i, 12 * k + 4);
        EXPECT_GT(uid, last_uid) << "index entry " << k;
        EXPECT_LT(uid, Le32(d, hdr::next_uid));
        last_uid = uid;
        const char* to = reinterpret_cast<const char*>(&d[o + 28 + 40]);
        EXPECT_EQ(Le32(i, 12 * k + 8) & 0x7FFFFFFF,
                  SquishHash(std::string(to, strnlen(to, 36)).c_str()));
        subjects.push_back(reinterpret_cast<const char*>(&d[o + 28 + 76]));
    }
    for (size_t k = size_t(count) * 12; k < i.size(); ++k) EXPECT_EQ(i[k], 0) << "index byte " << k;
    return subjects;
}

class SquishConsistency : public SquishTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SquishConsistency, RandomRunsKeepTheFilesWhole) {
    std::mt19937 rng(GetParam());
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    MsgArea* a = Create();
    ASSERT_NE(a, nullptr);
    std::vector<Stored> model;
    uint32_t max_messages = 0, protect = 0;
    int serial = 0;
    // An unlock writes the index but leaves the header to the next header
    // write: until then the two files disagree by design.
    bool header_pending = false;

    for (int step = 0; step < 160; ++step) {
        MsgOps* ops = a->operations;
        uint32_t op = pick(100);
        SCOPED_TRACE(testing::Message()
                     << "seed " << GetParam() << " step " << step << " op " << op);
        if (op < 40) {
            // A new message, sometimes written in two parts, sometimes short
            // of its declared length.
            Stored s{"s" + std::to_string(++serial), std::string(pick(500), char('a' + pick(26))),
                     pick(2) ? "Sysop" : "All"};
            uint32_t total = uint32_t(s.text.size()) + (pick(4) == 0 ? pick(40) : 0);
            uint32_t first = pick(2) ? uint32_t(s.text.size()) : pick(uint32_t(s.text.size()) + 1);
            std::string ctrl = pick(2) ? "\x01MSGID: 1:2/3 " + std::to_string(serial) : "";
            MsgHandle* m = ops->OpenMsg(a, OpenCreate, 0);
            ASSERT_NE(m, nullptr);
            Xmsg x;
            std::strcpy(x.to_name, s.to.c_str());
            std::strcpy(x.subject, s.subject.c_str());
            x.attributes = pick(2) ? AttrRead : 0;
            ASSERT_EQ(ops->WriteMsg(m, 0, &x, s.text.data(), first, total,
                                    ctrl.empty() ? 0 : uint32_t(ctrl.size() + 1),
                                    ctrl.empty() ? nullptr : ctrl.c_str()),
                      0);
            if (first < s.text.size()) {
                ASSERT_EQ(ops->WriteMsg(m, 1, nullptr, s.text.data() + first,
                                        uint32_t(s.text.size() - first), 0, 0, nullptr),
                          0);
            }
            ASSERT_EQ(ops->CloseMsg(m), 0);
            s.text.resize(total, '\0');
            if (max_messages)
                while (model.size() + 1 > max_messages) model.erase(model.begin() + protect);
            model.push_back(s);
        } else if (op < 65) {
            if (model.empty()) continue;
            uint32_t n = 1 + pick(uint32_t(model.size()));
            ASSERT_EQ(ops->KillMsg(a, n), 0);
            model.erase(model.begin() + (n - 1));
        } else if (op < 78) {
            if (model.empty()) continue;
            uint32_t n = 1 + pick(uint32_t(model.size()));
            Stored s{"r" + std::to_string(++serial), std::string(pick(700), 'R'), "Other"};
            ASSERT_EQ(Put(a, s.subject, s.text, nullptr, int32_t(n), s.to.c_str()), 0);
            model[n - 1] = s;
        } else if (op < 88) {
            if (a->locked) {
                ASSERT_EQ(ops->Unlock(a), 0);
                header_pending = true;
            } else {
                ASSERT_EQ(ops->Lock(a), 0);
            }
        } else if (op < 95) {
            ASSERT_EQ(ops->CloseArea(a), 0);
            a = Open();
            ASSERT_NE(a, nullptr);
            max_messages = protect = 0;
            Bytes d = ReadFile(sqd());
            max_messages = Le32(d, hdr::max_msgs);
            protect = Le32(d, hdr::protect);
        } else {
            // A limit the purge must keep to (never one that protects all but one).
            max_messages = pick(3) == 0 ? 0 : 4 + pick(5);
            protect = max_messages ? pick(3) : 0;
            SquishSetMaxMsg(a, max_messages, protect, 0xFFFF);
        }
        if (op < 78 || (op >= 88 && op < 95)) header_pending = false;

        // Header and index reach the files when unlocked; check then.
        if (a->locked || header_pending) continue;
        Bytes d = ReadFile(sqd()), i = ReadFile(sqi());
        std::vector<std::string> subjects = CheckFiles(d, i);
        ASSERT_EQ(subjects.size(), model.size());
        for (size_t k = 0; k < model.size(); ++k) {
            ASSERT_EQ(subjects[k], model[k].subject) << "message " << k + 1;
            ASSERT_EQ(Text(a, int32_t(k + 1)), model[k].text) << "message " << k + 1;
        }
        if (HasFailure()) return;
    }
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    Bytes d = ReadFile(sqd()), i = ReadFile(sqi());
    EXPECT_EQ(CheckFiles(d, i).size(), model.size());
}

INSTANTIATE_TEST_SUITE_P(Seeds, SquishConsistency, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

}  // namespace
