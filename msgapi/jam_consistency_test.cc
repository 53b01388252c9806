// JAM bases stay consistent through long runs of new messages, messages in
// parts, kills, replacements and header rewrites (in place and moved),
// locked and unlocked, with the area closed and opened again in between.
// After every step the files pass the strict layout check (headers back to
// back, every record naming a header of its number with its addressee's
// CRC, every header not deleted named, active_msgs the records' count), and
// every message reads back as the model says, under its stable number.
#include <map>
#include <random>

#include "api_jam_testutil.h"

using namespace jamtest;

namespace {

struct Stored {
    std::string subject;
    std::string text;
    std::string to;
    bool read = false;
};

class JamConsistency : public JamTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(JamConsistency, RandomRunsKeepTheFilesWhole) {
    std::mt19937 rng(GetParam());
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    MsgArea* a = Open(AreaCreate);
    ASSERT_NE(a, nullptr);
    std::map<uint32_t, Stored> model;  // by number
    uint32_t next_number = 1;
    int serial = 0;
    auto any = [&]() {
        auto it = model.begin();
        std::advance(it, pick(uint32_t(model.size())));
        return it->first;
    };

    for (int step = 0; step < 160; ++step) {
        const MsgOps* ops = a->operations;
        const uint32_t op = pick(100);
        SCOPED_TRACE(testing::Message()
                     << "seed " << GetParam() << " step " << step << " op " << op);
        if (op < 35) {
            // A new message, sometimes in two parts, sometimes with the
            // lines an echomail text ends with.
            Stored s{"s" + std::to_string(++serial), std::string(pick(400), char('a' + pick(26))),
                     pick(2) ? "Sysop" : "All"};
            if (pick(3) == 0)
                s.text += "\rSEEN-BY: 250/1 " + std::to_string(serial) + "\r\x01PATH: 250/1\r";
            const uint32_t total = uint32_t(s.text.size());
            const uint32_t first = pick(2) ? total : pick(total + 1);
            std::string ctrl = pick(2) ? "\x01MSGID: 2:250/1 " + std::to_string(serial) : "";
            MsgHandle* m = ops->OpenMsg(a, OpenCreate, 0);
            ASSERT_NE(m, nullptr);
            Xmsg x = Header(s.to.c_str(), s.subject.c_str());
            ASSERT_EQ(ops->WriteMsg(m, 0, &x, s.text.data(), first, total,
                                    ctrl.empty() ? 0 : uint32_t(ctrl.size() + 1),
                                    ctrl.empty() ? nullptr : ctrl.c_str()),
                      0);
            if (first < total) {
                ASSERT_EQ(ops->WriteMsg(m, 1, nullptr, s.text.data() + first, total - first, 0, 0,
                                        nullptr),
                          0);
            }
            ASSERT_EQ(ops->CloseMsg(m), 0);
            model[next_number++] = s;
        } else if (op < 55) {
            if (model.empty()) continue;
            const uint32_t n = any();
            ASSERT_EQ(ops->KillMsg(a, n), 0);
            model.erase(n);
        } else if (op < 65) {
            if (model.empty()) continue;
            const uint32_t n = any();
            Stored s{"r" + std::to_string(++serial), std::string(pick(300), 'R'), "Other"};
            ASSERT_EQ(Put(a, s.subject, s.text, nullptr, int32_t(n), s.to.c_str()), 0);
            model[n] = s;
        } else if (op < 80) {
            // A header rewrite: the Read bit, sometimes a subject of another
            // length (the header moves), sometimes another addressee.
            if (model.empty()) continue;
            const uint32_t n = any();
            Stored& s = model[n];
            s.read = true;
            if (pick(2)) s.subject = "m" + std::to_string(++serial) + std::string(pick(20), '+');
            if (pick(4) == 0) s.to = s.to == "Sysop" ? "Other" : "Sysop";
            ASSERT_EQ(Rewrite(a, int32_t(n),
                              [&](Xmsg& x) {
                                  x.attributes |= AttrRead;
                                  std::strcpy(x.subject, s.subject.c_str());
                                  std::strcpy(x.to_name, s.to.c_str());
                              }),
                      0);
        } else if (op < 90) {
            ASSERT_EQ(a->locked ? ops->Unlock(a) : ops->Lock(a), 0);
        } else {
            ASSERT_EQ(ops->CloseArea(a), 0);
            a = Open();
            ASSERT_NE(a, nullptr);
        }

        std::vector<uint32_t> headers;
        const std::vector<std::string> findings =
            layout::CheckJam(name, layout::Mode::Strict, &headers);
        ASSERT_TRUE(findings.empty()) << Show(findings);
        ASSERT_EQ(headers.size(), model.size());
        ASSERT_EQ(a->message_count, model.size());
        ASSERT_EQ(a->highest_message, model.empty() ? 0 : model.rbegin()->first);
        for (const auto& [n, s] : model) {
            Read r = Get(a, int32_t(n));
            ASSERT_TRUE(r.ok) << "message " << n;
            ASSERT_EQ(r.header.subject, s.subject) << "message " << n;
            ASSERT_EQ(r.header.to_name, s.to) << "message " << n;
            ASSERT_EQ(r.text, s.text) << "message " << n;
            ASSERT_EQ((r.header.attributes & AttrRead) != 0, s.read) << "message " << n;
        }
        if (HasFailure()) return;
    }
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, JamConsistency, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

}  // namespace
