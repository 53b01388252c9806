// Squish bases stay consistent through long runs of writes, appends,
// replacements, kills and purges, locked and unlocked, with the area closed
// and opened again in between. After every step the files pass the strict
// layout check (frames back to back from 256 to end_offset, every frame on
// exactly one of the two chains, the links running both ways, the index
// naming the message list in order with ascending UIDs below next_uid), and
// every message reads back as the model says. Nothing waits in a locked
// area: the files are checked while it is locked as well.
#include <random>

#include "api_sq_testutil.h"
#include "testsupport/layout_check.h"

using namespace sqtest;

namespace {

struct Stored {
    std::string subject;
    std::string text;
    std::string to;
};

// The subjects of the messages in message-number order, read from the
// frames the index names; the layout findings fail the test.
std::vector<std::string> CheckFiles(const std::string& base) {
    std::vector<uint32_t> frames;
    std::vector<std::string> findings = layout::CheckSquish(base, layout::Mode::Strict, &frames);
    for (const std::string& f : findings) ADD_FAILURE() << f;
    Bytes d = ReadFile(base + ".sqd");
    std::vector<std::string> subjects;
    for (uint32_t o : frames) subjects.push_back(reinterpret_cast<const char*>(&d[o + 28 + 76]));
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

    for (int step = 0; step < 160; ++step) {
        const MsgOps* ops = a->operations;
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

        std::vector<std::string> subjects = CheckFiles(name);
        ASSERT_EQ(subjects.size(), model.size());
        for (size_t k = 0; k < model.size(); ++k) {
            ASSERT_EQ(subjects[k], model[k].subject) << "message " << k + 1;
            ASSERT_EQ(Text(a, int32_t(k + 1)), model[k].text) << "message " << k + 1;
        }
        if (HasFailure()) return;
    }
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_EQ(CheckFiles(name).size(), model.size());
}

INSTANTIATE_TEST_SUITE_P(Seeds, SquishConsistency, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

}  // namespace
