// The library reaches files only through its Env, and an area keeps the Env
// it was opened with.
#include "msgenv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "msgapi_internal.h"
#include "testsupport/scratch.h"
#include "util/env.h"

namespace {

// Serves paths under a root that does not exist from a real directory: a
// file operation that went round the Env would find nothing there.
class RemapEnv : public EnvWrapper {
  public:
    // Only calls that take a path are overridden below; they rewrite the path and hand the work to
    // EnvWrapper.
    RemapEnv(std::string from, std::string to)
        : EnvWrapper(nullptr), from_(std::move(from)), to_(std::move(to)) {}

    int Open(const char* path, int flags, mode_t mode) override {
        // The temporary string from Map lives until the end of the full expression, so its c_str()
        // stays valid during the call.
        return EnvWrapper::Open(Map(path).c_str(), flags, mode);
    }
    int Stat(const char* path, struct stat* st) override {
        return EnvWrapper::Stat(Map(path).c_str(), st);
    }
    int Rename(const char* from, const char* to) override {
        // Both names need mapping, or one of them would still point below the root that does not
        // exist.
        return EnvWrapper::Rename(Map(from).c_str(), Map(to).c_str());
    }
    int RenameNoReplace(const char* from, const char* to) override {
        return EnvWrapper::RenameNoReplace(Map(from).c_str(), Map(to).c_str());
    }
    int Link(const char* from, const char* to) override {
        return EnvWrapper::Link(Map(from).c_str(), Map(to).c_str());
    }
    int Unlink(const char* path) override { return EnvWrapper::Unlink(Map(path).c_str()); }
    int Mkdir(const char* path, mode_t mode) override {
        return EnvWrapper::Mkdir(Map(path).c_str(), mode);
    }
    std::unique_ptr<DirReader> OpenDir(const char* path) override {
        return EnvWrapper::OpenDir(Map(path).c_str());
    }

  private:
    // Swaps a leading `from_` for `to_` and returns other paths unchanged: with the test's root,
    // "/nalo-no-such-root/area.sqd" becomes "area.sqd" in the scratch directory.
    std::string Map(const char* path) const {
        std::string p = path;
        if (p.compare(0, from_.size(), from_) == 0) p.replace(0, from_.size(), to_);
        return p;
    }
    std::string from_, to_;
};

// Stores a new message in one write. Returns 0 only if both the write and the close succeed; the
// handle is closed even after a failed write.
int32_t Put(MsgArea* a, const char* subject, const std::string& text) {
    MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
    if (!m) return -1;
    Xmsg x;
    std::strcpy(x.to_name, "Sysop");
    std::strcpy(x.subject, subject);
    // The size is passed twice, as the length of this write and as the declared total, so no
    // further write has to follow.
    int32_t rc = a->operations->WriteMsg(m, 0, &x, text.data(), uint32_t(text.size()),
                                         uint32_t(text.size()), 0, nullptr);
    return a->operations->CloseMsg(m) == 0 ? rc : -1;
}

// Failures come back as marker texts, which differ from the subjects the test writes and so appear
// in its comparison output.
std::string Subject(MsgArea* a, uint32_t n) {
    MsgHandle* m = a->operations->OpenMsg(a, OpenRead, int32_t(n));
    if (!m) return "<none>";
    Xmsg x;
    // Zero lengths with null buffers: only the header is read.
    int32_t rc = a->operations->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr);
    a->operations->CloseMsg(m);
    return rc < 0 ? "<error>" : x.subject;
}

class MsgEnvTest : public ::testing::TestWithParam<uint16_t> {
  protected:
    // The Env is a local of the test, so the global setting must be dropped even when an ASSERT
    // leaves the test early.
    void TearDown() override { MsgSetEnv(nullptr); }
    Scratch scratch;
    const std::string root = "/nalo-no-such-root";
};

TEST_P(MsgEnvTest, EveryFileOperationGoesThroughTheEnv) {
    const uint16_t type = GetParam();
    RemapEnv env(root, scratch.path());
    const std::string name = root + "/area";
    ASSERT_FALSE(std::filesystem::exists(root));

    MsgSetEnv(&env);
    MsgArea* a = MsgOpenArea(name.c_str(), AreaCreateIfMissing, type);
    ASSERT_NE(a, nullptr) << msgapierr;
    // From here on the area is on its own: it kept the Env it was opened with.
    MsgSetEnv(nullptr);
    ASSERT_EQ(a->operations->Lock(a), 0);
    for (const char* subject : {"one", "two", "three"}) EXPECT_EQ(Put(a, subject, "text\r"), 0);
    // Message numbers: Squish counts from 1, *.MSG from 2 (1 holds the mark).
    const uint32_t first = a->operations->UidToMsgn(a, 1, MatchAtOrAbove);
    // Removes "two", the middle message. Squish then numbers the rest 1 and 2, while *.MSG keeps 2
    // and 4 with a gap.
    EXPECT_EQ(a->operations->KillMsg(a, first + 1), 0) << msgapierr;
    EXPECT_EQ(a->operations->Unlock(a), 0);
    // The highest possible UID, matched downwards, finds the last message: number 2 for Squish, 4
    // for *.MSG.
    const uint32_t last = a->operations->UidToMsgn(a, 0xFFFFFFFF, MatchAtOrBelow);
    EXPECT_EQ(a->operations->SetHighWater(a, last), 0);
    EXPECT_EQ(a->operations->CloseArea(a), 0) << msgapierr;
    EXPECT_EQ(MsgValidate(type, name.c_str()), 0);  // the default Env sees nothing there

    MsgSetEnv(&env);
    EXPECT_EQ(MsgValidate(type, name.c_str()), 1);
    a = MsgOpenArea(name.c_str(), AreaOpenExisting, type);
    ASSERT_NE(a, nullptr) << msgapierr;
    EXPECT_EQ(a->message_count, (type & TypeSquish) ? 2u : 3u);  // and 1.msg
    EXPECT_EQ(Subject(a, first), "one");
    EXPECT_EQ(Subject(a, last), "three");
    // The mark was set before the area was closed, so this value must have come back from the
    // files.
    EXPECT_EQ(a->operations->GetHighWater(a), last);
    EXPECT_EQ(a->operations->CloseArea(a), 0);

    // Nothing may have been created under the literal path either, which would show a call that
    // bypassed the Env.
    EXPECT_FALSE(std::filesystem::exists(root));
    if (type & TypeSquish) {
        EXPECT_TRUE(scratch.exists("area.sqd"));
        EXPECT_TRUE(scratch.exists("area.sqi"));
    } else {
        EXPECT_TRUE(scratch.exists("area/1.msg"));  // the high-water mark
        EXPECT_TRUE(scratch.exists("area/2.msg"));
        // The killed message's file is gone, and 4.msg was not renumbered to fill the gap.
        EXPECT_FALSE(scratch.exists("area/3.msg"));
        EXPECT_TRUE(scratch.exists("area/4.msg"));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, MsgEnvTest, ::testing::Values(TypeSquish, TypeSdm),
                         [](const auto& info) {
                             // Test name suffixes may hold only letters, digits and underscores,
                             // and must differ between the parameters.
                             return std::string(info.param == TypeSquish ? "Squish" : "Sdm");
                         });

}  // namespace
