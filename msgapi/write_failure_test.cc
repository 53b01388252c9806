// Failed writes reach the caller: the write-back of the index, the base
// header and the high-water mark at unlock and close, and any write that
// fails on the way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api_sq.h"
#include "msgapi_internal.h"
#include "msgenv.h"
#include "put_testutil.h"
#include "testsupport/layout_check.h"
#include "testsupport/scratch.h"
#include "util/testing_env.h"

namespace {

class WriteFailure : public ::testing::Test {
  protected:
    void SetUp() override {
        MsgApiSettings settings{0, 2, 0};
        EXPECT_EQ(MsgOpenApi(&settings), 0);
        msgapierr = ErrNone;
    }
    void TearDown() override { MsgSetEnv(nullptr); }

    // A base with two messages, made without faults.
    void MakeArea(uint16_t type) {
        MsgArea* a = MsgOpenArea(name.c_str(), AreaCreate, type);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(PutMessage(a, "one"), 0);
        ASSERT_EQ(PutMessage(a, "two"), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
    }

    Scratch scratch;
    const std::string name = scratch.file("area");
    FaultEnv env;
};

// Every write of a Squish area failing is the failure of the call that
// made it, the close's write of the base header included.
TEST_F(WriteFailure, SquishWritesFailInTheCallThatMakesThem) {
    // A locked area writes through: a new message whose index entry cannot
    // be written fails at once and leaves no entry behind.
    MakeArea(TypeSquish);
    const std::string index_before = scratch.read("area.sqi");
    MsgSetEnv(&env);
    MsgArea* a = MsgOpenArea(name.c_str(), AreaOpenExisting, TypeSquish);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->operations->Lock(a), 0);
    env.FailFile("area.sqi", EIO);
    msgapierr = ErrNone;
    EXPECT_NE(PutMessage(a, "three"), 0);
    EXPECT_NE(msgapierr, ErrNone);
    EXPECT_GT(env.faults(), 0u);
    env.FailFile("", 0);
    EXPECT_EQ(a->operations->Unlock(a), 0);
    // The base header the close writes once more when it holds something
    // the file does not: here a message limit set since.
    SquishSetMaxMsg(a, 100, 0xFFFFFFFFu, 0xFFFFu);
    env.FailFile("area.sqd", EIO);
    msgapierr = ErrNone;
    EXPECT_EQ(a->operations->CloseArea(a), -1);
    EXPECT_EQ(msgapierr, ErrWriteFailed);
    env.FailFile("", 0);
    MsgSetEnv(nullptr);
    EXPECT_EQ(scratch.read("area.sqi"), index_before);  // no third entry
    EXPECT_TRUE(layout::CheckSquish(name, layout::Mode::Strict).empty());
}

// Another writer holding the base longer than a change will wait: the
// change fails with ErrLocked and writes nothing; once the lock is gone the
// same change goes through.
TEST_F(WriteFailure, SquishChangeWaitsForTheLockAndGivesUp) {
    MakeArea(TypeSquish);
    MsgArea* a = MsgOpenArea(name.c_str(), AreaOpenExisting, TypeSquish);
    ASSERT_NE(a, nullptr);
    const std::string data_before = scratch.read("area.sqd");
    const std::string index_before = scratch.read("area.sqi");

    // The other writer: its own open file of the data file, its lock on the
    // base header's bytes.
    const int other = ::open((name + ".sqd").c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 256;
    ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &lock), 0);

    const auto wait_before = _SquishSetLockWait(std::chrono::milliseconds(50));
    msgapierr = ErrNone;
    EXPECT_NE(PutMessage(a, "three"), 0);
    EXPECT_EQ(msgapierr, ErrLocked);
    EXPECT_EQ(scratch.read("area.sqd"), data_before);
    EXPECT_EQ(scratch.read("area.sqi"), index_before);
    // A scan that opens the base meanwhile is not held up: only a change
    // waits for the lock.
    MsgArea* reader = MsgOpenArea(name.c_str(), AreaOpenExisting, TypeSquish);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->message_count, 2u);
    EXPECT_EQ(reader->operations->CloseArea(reader), 0);

    lock.l_type = F_UNLCK;
    ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &lock), 0);
    EXPECT_EQ(PutMessage(a, "three"), 0);
    _SquishSetLockWait(wait_before);
    ::close(other);
    EXPECT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_TRUE(layout::CheckSquish(name, layout::Mode::Strict).empty());
}

TEST_F(WriteFailure, NewSquishBaseWhoseHeaderCannotBeWritten) {
    MsgSetEnv(&env);
    env.FailNth(2, ENOSPC);  // the header, after creating the file it goes into
    EXPECT_EQ(MsgOpenArea(name.c_str(), AreaCreate, TypeSquish), nullptr);
    MsgSetEnv(nullptr);
    EXPECT_EQ(msgapierr, ErrWriteFailed);
    EXPECT_EQ(env.faults(), 1u);
    // No base is left that is shorter than its header, nor a file beside.
    EXPECT_FALSE(scratch.exists("area.sqd"));
    for (const auto& e : std::filesystem::directory_iterator(scratch.path()))
        ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(WriteFailure, SdmHighWaterMarkAtClose) {
    MakeArea(TypeSdm);
    MsgSetEnv(&env);
    MsgArea* a = MsgOpenArea(name.c_str(), AreaOpenExisting, TypeSdm);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->operations->SetHighWater(a, 3), 0);
    env.FailFile("1.msg", ENOSPC);
    EXPECT_EQ(a->operations->CloseArea(a), -1);
    EXPECT_EQ(msgapierr, ErrWriteFailed);
    EXPECT_FALSE(scratch.exists("area/1.msg"));
}

// Whatever the operation that fails, some call of the library says so.
// Each run starts from the same two-message base and fails one more of the
// operations a clean run makes.
struct Scenario {
    const char* name;
    uint16_t type;
    bool lock;
    uint32_t max_messages;  // Squish: 2 makes every new message purge one
};

class EveryWriteFailure : public WriteFailure, public ::testing::WithParamInterface<Scenario> {
  protected:
    // Runs the scenario through `through`: true when a call reported a
    // failure, and then `code` holds msgapierr as that call left it.
    bool Run(FaultEnv& through, uint16_t* code) {
        const Scenario& s = GetParam();
        bool failed = false;
        auto check = [&](bool ok) {
            if (!ok && !failed) {
                failed = true;
                *code = msgapierr;
            }
        };
        MsgSetEnv(&through);
        MsgArea* a = MsgOpenArea(name.c_str(), AreaOpenExisting, s.type);
        MsgSetEnv(nullptr);
        if (!a) {
            *code = msgapierr;
            return true;
        }
        if (s.max_messages) SquishSetMaxMsg(a, s.max_messages, 0, 0xFFFF);
        if (s.lock) check(a->operations->Lock(a) == 0);
        check(PutMessage(a, "three") == 0);
        const uint32_t first = a->operations->UidToMsgn(a, 1, MatchAtOrAbove);
        check(a->operations->KillMsg(a, first) == 0);
        check(PutMessage(a, "four") == 0);
        if (s.lock) check(a->operations->Unlock(a) == 0);
        check(a->operations->CloseArea(a) == 0);
        return failed;
    }

    // The texts of the area's messages, in number order.
    std::vector<std::string> Messages() {
        std::vector<std::string> texts;
        MsgArea* a = MsgOpenArea(name.c_str(), AreaOpenExisting, GetParam().type);
        if (!a) return texts;
        for (uint32_t n = 1; n <= a->highest_message; ++n) {
            MsgHandle* m = a->operations->OpenMsg(a, OpenRead, int32_t(n));
            if (!m) continue;
            std::string text(a->operations->GetTextLen(m), '\0');
            if (a->operations->ReadMsg(m, nullptr, 0, uint32_t(text.size()), text.data(), 0,
                                       nullptr) < 0)
                text = "(unreadable)";
            texts.push_back(text);
            (void)a->operations->CloseMsg(m);
        }
        (void)a->operations->CloseArea(a);
        return texts;
    }

    void Remake() {
        std::filesystem::remove_all(name);
        for (const char* ext : {".sqd", ".sqi", ".jhr", ".jdt", ".jdx", ".jlr"})
            std::filesystem::remove(name + ext);
        MakeArea(GetParam().type);
    }
};

TEST_P(EveryWriteFailure, IsReported) {
    Remake();
    FaultEnv counting;
    uint16_t code = ErrNone;
    ASSERT_FALSE(Run(counting, &code)) << "the clean run failed: " << code;
    const uint64_t total = counting.operations();
    const std::vector<std::string> clean = Messages();
    ASSERT_GT(total, 3u);

    for (int fault : {EIO, ENOSPC}) {
        for (uint64_t n = 1; n <= total; ++n) {
            SCOPED_TRACE(testing::Message()
                         << "errno " << fault << ", operation " << n << " of " << total);
            Remake();
            FaultEnv faulty;
            faulty.FailNth(n, fault);
            code = ErrNone;
            if (Run(faulty, &code)) {
                EXPECT_NE(code, ErrNone);
            } else {
                // The library completed the change from the files after the
                // failed write: then the base must be whole and as the clean
                // run leaves it.
                EXPECT_EQ(Messages(), clean) << "a failure reported as success";
                if (GetParam().type == TypeSquish) {
                    EXPECT_TRUE(layout::CheckSquish(name, layout::Mode::Strict).empty());
                }
            }
            if (GetParam().type == TypeJam) {
                // Whatever failed, what the change wrote before is taken
                // back at once.
                const auto findings = layout::CheckJam(name, layout::Mode::Strict);
                EXPECT_TRUE(findings.empty()) << findings.front();
            }
            EXPECT_EQ(faulty.faults(), 1u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, EveryWriteFailure,
                         ::testing::Values(Scenario{"SquishLocked", TypeSquish, true, 0},
                                           Scenario{"SquishUnlocked", TypeSquish, false, 0},
                                           Scenario{"SquishPurging", TypeSquish, false, 2},
                                           Scenario{"SquishLockedPurging", TypeSquish, true, 2},
                                           Scenario{"Sdm", TypeSdm, false, 0},
                                           Scenario{"Jam", TypeJam, false, 0},
                                           Scenario{"JamLocked", TypeJam, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
