// An area opened read-only is never written to: not by a change, which
// fails with ErrReadOnly, and not by its close.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "msgapi_internal.h"
#include "put_testutil.h"
#include "testsupport/scratch.h"

namespace {

namespace fs = std::filesystem;

// Every file under `dir`: bytes and change time to the nanosecond.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        EXPECT_EQ(::stat(e.path().c_str(), &st), 0);
        std::ostringstream s;
        s << st.st_size << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' '
          << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec << '\n';
        if (e.is_regular_file()) s << std::ifstream(e.path(), std::ios::binary).rdbuf();
        out[e.path().string()] = s.str();
    }
    return out;
}

class ReadOnlyArea : public ::testing::TestWithParam<uint16_t> {
  protected:
    void SetUp() override {
        MsgApiSettings settings{0, 2, 0};
        ASSERT_EQ(MsgOpenApi(&settings), 0);
        MsgArea* a = MsgOpenArea(name.c_str(), AreaCreate, GetParam());
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(PutMessage(a, "one"), 0);
        ASSERT_EQ(PutMessage(a, "two"), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        if (GetParam() == TypeSquish) {
            // Another name in the header, as another program stored it: a
            // close that may write would put the name it was opened by.
            std::fstream f(name + ".sqd", std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(24);
            f.write("/elsewhere/base\0", 16);
        }
        if (GetParam() == TypeJam) {
            // active_msgs off by one, as a stop leaves it: the next change
            // would count it anew.
            std::fstream f(name + ".jhr", std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(12);
            f.write("\3\0\0\0", 4);
        }
    }

    Scratch scratch;
    const std::string name = scratch.file("area");
};

TEST_P(ReadOnlyArea, ReadsEverythingAndChangesNothing) {
    const auto before = Snapshot(scratch.path());
    MsgArea* a = MsgOpenArea(name.c_str(), AreaOpenReadOnly, GetParam());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->message_count, 2u);
    ASSERT_EQ(a->operations->Lock(a), 0);

    // Messages open for reading whatever the mode; a header write is refused.
    // (The last message is "two" in both formats: *.MSG numbers from 2.)
    const auto last = static_cast<int32_t>(a->highest_message);
    for (uint16_t mode : {OpenRead, OpenWrite, OpenReadWrite}) {
        MsgHandle* m = a->operations->OpenMsg(a, mode, last);
        ASSERT_NE(m, nullptr) << mode;
        Xmsg h;
        char text[32] = {};
        EXPECT_EQ(a->operations->ReadMsg(m, &h, 0, sizeof text, text, 0, nullptr),
                  12);  // "Text of two\r"
        EXPECT_STREQ(h.subject, "two");
        h.attributes |= AttrRead;
        msgapierr = ErrNone;
        EXPECT_EQ(a->operations->WriteMsg(m, 0, &h, nullptr, 0, 0, 0, nullptr), -1);
        EXPECT_EQ(msgapierr, ErrReadOnly);
        EXPECT_EQ(a->operations->CloseMsg(m), 0);
    }

    msgapierr = ErrNone;
    EXPECT_EQ(a->operations->OpenMsg(a, OpenCreate, 0), nullptr);
    EXPECT_EQ(msgapierr, ErrReadOnly);
    msgapierr = ErrNone;
    EXPECT_EQ(a->operations->KillMsg(a, uint32_t(last)), -1);
    EXPECT_EQ(msgapierr, ErrReadOnly);
    msgapierr = ErrNone;
    EXPECT_EQ(a->operations->SetHighWater(a, uint32_t(last)), -1);
    EXPECT_EQ(msgapierr, ErrReadOnly);
    EXPECT_EQ(a->message_count, 2u);

    EXPECT_EQ(a->operations->Unlock(a), 0);
    EXPECT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_EQ(Snapshot(scratch.path()), before);
}

TEST_P(ReadOnlyArea, AMissingAreaIsNotCreated) {
    const auto before = Snapshot(scratch.path());
    msgapierr = ErrNone;
    EXPECT_EQ(MsgOpenArea(scratch.file("missing").c_str(), AreaOpenReadOnly, GetParam()), nullptr);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_EQ(Snapshot(scratch.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Formats, ReadOnlyArea, ::testing::Values(TypeSdm, TypeSquish, TypeJam),
                         [](const auto& info) {
                             return info.param == TypeSquish ? "Squish"
                                    : info.param == TypeJam  ? "Jam"
                                                             : "Msg";
                         });

}  // namespace
