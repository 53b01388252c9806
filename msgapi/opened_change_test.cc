// Changes through an opened message while another program (another open of
// the same area) kills and rewrites messages: the change acts on the message
// the handle opened or on nothing, in every format.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>

#include "msgapi.h"
#include "testsupport/scratch.h"
#include "util/le.h"

namespace {

struct Format {
    const char* name;
    uint16_t type;
};

class OpenedChange : public ::testing::TestWithParam<Format> {
  public:
    void SetUp() override {
        base_ = GetParam().type == TypeSdm ? dir_.file("area") : dir_.file("area/base");
        MsgArea* a = open();
        ASSERT_NE(a, nullptr);
        for (const char* subject : {"a", "b", "c"}) {
            MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
            ASSERT_NE(m, nullptr);
            Xmsg h;
            std::snprintf(h.to_name, sizeof h.to_name, "Joe");
            std::snprintf(h.subject, sizeof h.subject, "%s", subject);
            h.orig_addr = h.dest_addr = NetAddress{2, 240, 1, 0};
            ASSERT_EQ(a->operations->WriteMsg(m, 0, &h, "text\r", 5, 5, 0, nullptr), 0);
            ASSERT_EQ(a->operations->CloseMsg(m), 0);
        }
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        ours_ = open();
        ASSERT_NE(ours_, nullptr);
    }
    void TearDown() override {
        if (opened_) ours_->operations->CloseMsg(opened_);
        if (ours_) {
            EXPECT_EQ(ours_->operations->CloseArea(ours_), 0);
        }
        ours_ = nullptr;
        opened_ = nullptr;
        // The next SetUp starts from an empty area.
        for (const auto& [name, bytes] : files()) std::remove(dir_.file("area/" + name).c_str());
    }

    MsgArea* open() {
        mkdir(dir_.file("area").c_str(), 0777);
        return MsgOpenArea(base_.c_str(), AreaCreateIfMissing, GetParam().type);
    }

    // Opens the message with subject `subject` in our area, reading its
    // header, as a scan does.
    void open_ours(const char* subject) {
        const uint32_t n = number_of(ours_, subject);
        ASSERT_NE(n, 0u);
        opened_ = ours_->operations->OpenMsg(ours_, OpenReadWrite, static_cast<int32_t>(n));
        ASSERT_NE(opened_, nullptr);
        ASSERT_GE(ours_->operations->ReadMsg(opened_, &read_, 0, 0, nullptr, 0, nullptr), 0);
    }

    // What another program does, through an open of its own.
    void other_kills(const char* subject) {
        MsgArea* a = open();
        ASSERT_NE(a, nullptr);
        const uint32_t n = number_of(a, subject);
        ASSERT_NE(n, 0u) << subject;
        ASSERT_EQ(a->operations->KillMsg(a, n), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
    }
    void other_marks_read(const char* subject) {
        MsgArea* a = open();
        ASSERT_NE(a, nullptr);
        MsgHandle* m = a->operations->OpenMsg(a, OpenReadWrite,
                                              static_cast<int32_t>(number_of(a, subject)));
        ASSERT_NE(m, nullptr);
        Xmsg h;
        ASSERT_GE(a->operations->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr), 0);
        h.attributes |= AttrRead;
        ASSERT_EQ(a->operations->WriteMsg(m, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
        ASSERT_EQ(a->operations->CloseMsg(m), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
    }

    static uint32_t number_of(MsgArea* a, const char* subject) {
        for (uint32_t n = 1; n <= a->highest_message; ++n) {
            MsgHandle* m = a->operations->OpenMsg(a, OpenRead, static_cast<int32_t>(n));
            if (!m) continue;
            Xmsg h;
            const bool it = a->operations->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr) >= 0 &&
                            std::string(h.subject) == subject;
            a->operations->CloseMsg(m);
            if (it) return n;
        }
        return 0;
    }

    // The subjects of the area's messages as another program finds them.
    std::string subjects() {
        MsgArea* a = open();
        std::string out;
        for (uint32_t n = 1; a && n <= a->highest_message; ++n) {
            MsgHandle* m = a->operations->OpenMsg(a, OpenRead, static_cast<int32_t>(n));
            if (!m) continue;
            Xmsg h;
            if (a->operations->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr) >= 0) out += h.subject;
            a->operations->CloseMsg(m);
        }
        if (a) a->operations->CloseArea(a);
        return out;
    }

    // Every file of the area, by name.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        DIR* d = opendir(dir_.file("area").c_str());
        for (dirent* e; d && (e = readdir(d));)
            if (e->d_name[0] != '.') out[e->d_name] = dir_.read("area/" + std::string(e->d_name));
        if (d) closedir(d);
        return out;
    }

    Scratch dir_;
    std::string base_;
    MsgArea* ours_ = nullptr;
    MsgHandle* opened_ = nullptr;
    Xmsg read_;
};

TEST_P(OpenedChange, KillFindsTheMessageAfterAnotherProgramKilledOneBeforeIt) {
    open_ours("b");
    other_kills("a");
    MsgHandle* m = opened_;
    opened_ = nullptr;
    ASSERT_EQ(MsgKillOpened(m), 0) << msgapierr;
    EXPECT_EQ(subjects(), "c");
    if (GetParam().type == TypeSquish) {
        // On disk: one index entry, the UID of "c".
        const std::string sqi = dir_.read("area/base.sqi");
        ASSERT_GE(sqi.size(), 12u);
        EXPECT_EQ(GetLe32(reinterpret_cast<const uint8_t*>(sqi.data()) + 4), 3u);
        EXPECT_EQ(GetLe32(reinterpret_cast<const uint8_t*>(sqi.data()) + 12), 0u);
    }
}

TEST_P(OpenedChange, HeaderRewriteFindsTheMessageAfterAnotherProgramKilledOneBeforeIt) {
    open_ours("b");
    other_kills("a");
    Xmsg h = read_;
    std::snprintf(h.subject, sizeof h.subject, "B");
    ASSERT_EQ(ours_->operations->WriteMsg(opened_, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(subjects(), "Bc");
}

// A handle opened by stepping (MsgNext) knows its message as well as one
// opened by number: a header rewrite through it lands on it.
TEST_P(OpenedChange, HandleOpenedByStepsRewritesItsHeader) {
    MsgHandle* m = ours_->operations->OpenMsg(ours_, OpenRead,
                                              static_cast<int32_t>(number_of(ours_, "a")));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(ours_->operations->CloseMsg(m), 0);
    for (;;) {
        opened_ = ours_->operations->OpenMsg(ours_, OpenReadWrite, MsgNext);
        ASSERT_NE(opened_, nullptr);
        ASSERT_GE(ours_->operations->ReadMsg(opened_, &read_, 0, 0, nullptr, 0, nullptr), 0);
        if (std::string(read_.subject) == "b") break;
        ASSERT_EQ(ours_->operations->CloseMsg(opened_), 0);
    }
    Xmsg h = read_;
    std::snprintf(h.subject, sizeof h.subject, "B");
    ASSERT_EQ(ours_->operations->WriteMsg(opened_, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(subjects(), "aBc");
}

// The other program removed the message, or changed it, after we read it:
// a kill or a header rewrite through our handle touches no byte.
TEST_P(OpenedChange, ChangeOfAMessageRemovedOrChangedMeanwhileTouchesNothing) {
    struct Case {
        const char* what;
        void (OpenedChange::*other)(const char*);
        uint16_t error;
    };
    for (const Case& c : {Case{"removed", &OpenedChange::other_kills, ErrNoEntry},
                          Case{"changed", &OpenedChange::other_marks_read, ErrChanged}}) {
        for (bool kill : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (kill ? ", kill" : ", header rewrite"));
            TearDown();
            SetUp();
            open_ours("b");
            (this->*c.other)("b");
            const auto before = files();
            EXPECT_EQ(MsgCheckOpened(opened_), -1);
            EXPECT_EQ(msgapierr, c.error);
            if (kill) {
                MsgHandle* m = opened_;
                opened_ = nullptr;
                EXPECT_EQ(MsgKillOpened(m), -1);
            } else {
                Xmsg h = read_;
                h.attributes |= AttrPrivate;
                const int32_t rc =
                    ours_->operations->WriteMsg(opened_, 0, &h, nullptr, 0, 0, 0, nullptr);
                if (GetParam().type == TypeJam && c.error == ErrChanged) {
                    // A JAM header takes our change into the one stored now.
                    EXPECT_EQ(rc, 0);
                    MsgArea* a = open();
                    MsgHandle* m = a->operations->OpenMsg(a, OpenRead, 2);
                    ASSERT_NE(m, nullptr);
                    Xmsg now;
                    ASSERT_GE(a->operations->ReadMsg(m, &now, 0, 0, nullptr, 0, nullptr), 0);
                    EXPECT_EQ(now.attributes & (AttrRead | AttrPrivate), AttrRead | AttrPrivate);
                    a->operations->CloseMsg(m);
                    a->operations->CloseArea(a);
                    continue;
                }
                EXPECT_EQ(rc, -1);
            }
            EXPECT_EQ(msgapierr, c.error);
            EXPECT_EQ(files(), before);
        }
    }
}

// A base locked again takes in what another program changed while it was
// locked: the scan of an area this run opened earlier (as a destination)
// starts from the base as it is.
TEST_P(OpenedChange, LockedAgainTheBaseIsTakenAsItIsNow) {
    if (GetParam().type == TypeSdm) GTEST_SKIP() << "a *.MSG area lists its directory at open";
    ASSERT_EQ(ours_->operations->Lock(ours_), 0);
    const uint32_t second = ours_->operations->MsgnToUid(ours_, 2);
    other_kills("a");
    EXPECT_EQ(ours_->message_count, 3u);  // as it was locked
    ASSERT_EQ(ours_->operations->Lock(ours_), 0);
    EXPECT_EQ(ours_->message_count, 2u);
    const uint32_t n = ours_->operations->UidToMsgn(ours_, second, MatchExact);
    ASSERT_NE(n, 0u);
    open_ours("b");
    EXPECT_EQ(ours_->operations->MsgnToUid(ours_, n), second);
    EXPECT_EQ(number_of(ours_, "a"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, OpenedChange,
                         ::testing::Values(Format{"Squish", TypeSquish}, Format{"Jam", TypeJam},
                                           Format{"Msg", TypeSdm}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
