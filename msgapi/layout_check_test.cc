// The layout checks find what is wrong in damaged files, and the check after
// a stop accepts the residue of one interrupted change but nothing beside it.
#include "testsupport/layout_check.h"

#include "api_sdm_testutil.h"
#include "api_sq_testutil.h"

namespace {

using layout::Mode;

bool Mentions(const std::vector<std::string>& findings, const std::string& what) {
    for (const std::string& f : findings)
        if (f.find(what) != std::string::npos) return true;
    return false;
}

std::string Show(const std::vector<std::string>& findings) {
    std::string s;
    for (const std::string& f : findings) s += "\n  " + f;
    return s;
}

void Put32(sqtest::Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int k = 0; k < 4; ++k) b[at + size_t(k)] = uint8_t(v >> (8 * k));
}

class SquishLayoutCheck : public sqtest::SquishTest {
  protected:
    // Three messages with the text "text", the second killed: frames of 242
    // bytes at 256 (m1), 526 (free) and 796 (m3); index entries 0 and 1.
    void SetUp() override {
        SquishTest::SetUp();
        MsgArea* a = Create();
        for (const char* s : {"m1", "m2", "m3"}) ASSERT_EQ(Put(a, s, "text"), 0);
        ASSERT_EQ(a->operations->KillMsg(a, 2), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        data = sqtest::ReadFile(sqd());
        index = sqtest::ReadFile(sqi());
    }
    sqtest::Bytes data, index;
};

// A new message interrupted after its index entry: a whole frame at
// end_offset pointing back at the last frame, and its entry behind the count.
void InterruptedAppend(sqtest::Bytes& d, sqtest::Bytes& i) {
    const uint32_t end = uint32_t(d.size());
    sqtest::Bytes frame(d.begin() + 796, d.begin() + 796 + 270);
    d.insert(d.end(), frame.begin(), frame.end());
    Put32(d, end + sqtest::frm::prev, 796);
    Put32(d, end + sqtest::frm::next, 0);
    uint32_t next_uid = sqtest::Le32(d, sqtest::hdr::next_uid);
    Put32(i, 24, end);
    Put32(i, 28, next_uid);
    Put32(i, 32, layout::IndexNameHash("Sysop"));
}

TEST_F(SquishLayoutCheck, FindsDamageAndAcceptsOnlyResidue) {
    struct Case {
        const char* what;
        std::function<void(sqtest::Bytes& d, sqtest::Bytes& i)> damage;
        const char* strict;  // a finding the strict check gives, or "" for none
        bool after_stop;     // the check after a stop accepts the files
    } cases[] = {
        {"nothing", [](auto&, auto&) {}, "", true},
        {"a free frame on no chain",
         [](auto& d, auto&) {
             Put32(d, sqtest::hdr::first_free, 0);
             Put32(d, sqtest::hdr::last_free, 0);
         },
         "on no chain", false},
        {"UIDs out of order",
         [](auto&, auto& i) {
             Put32(i, 4, 3);
             Put32(i, 16, 1);
         },
         "UID out of order", false},
        {"a hash not of the addressee", [](auto&, auto& i) { Put32(i, 8, 12345); },
         "not its addressee's", false},
        {"a count above the chain",
         [](auto& d, auto&) {
             Put32(d, sqtest::hdr::count, 3);
             Put32(d, sqtest::hdr::highest, 3);
         },
         "the index counts 3", false},
        {"a stale entry behind the count",
         [](auto&, auto& i) {
             Put32(i, 24, 526);
             Put32(i, 28, 2);
         },
         "behind the count is not empty", false},
        {"a back link to the wrong frame", [](auto& d, auto&) { Put32(d, 796 + 8, 526); },
         "back link", false},
        {"a frame running past end_offset", [](auto& d, auto&) { Put32(d, 796 + 12, 300); },
         "no whole frame", false},
        {"a data file cut inside its header", [](auto& d, auto&) { d.resize(200); }, "shorter",
         false},
        {"an interrupted append", InterruptedAppend, "intent record", true},
        {"an interrupted append beside a lost free frame",
         [](auto& d, auto& i) {
             InterruptedAppend(d, i);
             Put32(d, sqtest::hdr::first_free, 0);
             Put32(d, sqtest::hdr::last_free, 0);
         },
         "on no chain", false},
        {"a kill record in the last counted slot of a frame still linked",
         [](auto&, auto& i) {
             Put32(i, 12, 796);
             Put32(i, 16, 0);
             Put32(i, 20, 1);
         },
         "intent record", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sqtest::Bytes d = data, i = index;
        c.damage(d, i);
        std::vector<std::string> strict = layout::CheckSquishBytes(d, i, Mode::Strict);
        if (*c.strict)
            EXPECT_TRUE(Mentions(strict, c.strict)) << Show(strict);
        else
            EXPECT_TRUE(strict.empty()) << Show(strict);
        std::vector<std::string> after = layout::CheckSquishBytes(d, i, Mode::AfterStop);
        EXPECT_EQ(after.empty(), c.after_stop) << Show(after);
    }
}

TEST_F(SquishLayoutCheck, DataFileOfAnEmptyBaseWithoutItsIndexIsResidueOfACreate) {
    std::filesystem::remove(sqi());
    EXPECT_TRUE(Mentions(layout::CheckSquish(name, Mode::AfterStop), "without its index"));
    MsgArea* a = MsgOpenArea(name.c_str(), AreaCreate, TypeSquish);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    std::filesystem::remove(sqi());
    EXPECT_TRUE(layout::CheckSquish(name, Mode::AfterStop).empty());
    EXPECT_TRUE(Mentions(layout::CheckSquish(name, Mode::Strict), "without its index"));
}

class SdmLayoutCheck : public sdmtest::SdmTest {};

TEST_F(SdmLayoutCheck, FindsShortFilesOpenFieldsAndLeftTemporaryFiles) {
    sdmtest::RawHeader h;
    PutMsg(2);
    EXPECT_TRUE(layout::CheckSdm(dir, Mode::Strict).empty());
    PutMsg(3, "");
    h.from = std::string(36, 'F');
    PutMsg(4, h.Bytes());
    write_file(Path(".msgapi-1-1-host.tmp"), "");
    std::vector<std::string> strict = layout::CheckSdm(dir, Mode::Strict);
    EXPECT_TRUE(Mentions(strict, "3.msg is shorter than a stored header")) << Show(strict);
    EXPECT_TRUE(Mentions(strict, "4.msg: from_name is not NUL-terminated")) << Show(strict);
    EXPECT_TRUE(Mentions(strict, "left behind")) << Show(strict);
    std::filesystem::remove(Path("3.msg"));
    std::filesystem::remove(Path("4.msg"));
    EXPECT_TRUE(layout::CheckSdm(dir, Mode::AfterStop).empty());
    EXPECT_FALSE(layout::CheckSdm(dir, Mode::Strict).empty());
}

}  // namespace
