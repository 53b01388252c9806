// The list of bases known to hold nothing new: its bytes, and lists that a
// stop or another hand damaged, which count as empty.
#include "scanner/quiet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport/scratch.h"
#include "util/env.h"
#include "util/testing_env.h"

namespace {

QuietBase Sample(AreaFormat format, uint32_t high) {
    QuietBase b;
    b.format = format;
    b.user = 1;
    b.high = high;
    b.position = high + 7;
    b.files = {FileState{2049, 77, 5376, 1765000000, 123456789},
               FileState{2049, 78, 24, 1765000001, 5}, FileState{2049, 79, 8, 1765000002, 0}};
    return b;
}

const char* const kText =
    "NALO base states 1\n"
    "J 1 0 7 2049 77 5376 1765000000 123456789 2049 78 24 1765000001 5 2049 79 8 1765000002 0 "
    "/bbs/jam/linux\n"
    "S 1 4294967295 6 2049 77 5376 1765000000 123456789 2049 78 24 1765000001 5 2049 79 8 "
    "1765000002 0 /bbs/msg/fido test\n";

TEST(QuietBases, TheListsBytes) {
    std::map<std::string, QuietBase> bases = {
        {"/bbs/msg/fido test", Sample(AreaFormat::Squish, 0xFFFFFFFF)},
        {"/bbs/jam/linux", Sample(AreaFormat::Jam, 0)}};
    EXPECT_EQ(QuietBases::encode(bases), kText);
    const auto read = QuietBases::decode(kText);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, bases);
}

TEST(QuietBases, DamagedListsAreRefused) {
    const std::string good = kText;
    const std::string line2 = good.substr(good.find('\n') + 1);
    for (const std::string& bad : std::vector<std::string>{
             std::string("NALO base states 2\n") + line2,     // another make
             good.substr(0, good.size() - 1),                 // cut in its last line
             good.substr(0, good.size() - 30),                // cut in a number
             "NALO base states 1\nX" + line2.substr(1),       // no such format
             std::string("NALO base states 1\nS 1 2 3\n"),    // too few numbers
             "NALO base states 1\nS 1 -2" + line2.substr(5),  // a negative number
             "NALO base states 1\nS 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 /p\n",  // one short
             "NALO base states 1\n" + line2.substr(0, 90) + std::string(40, '\0') + "\n",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(QuietBases::decode(bad).has_value());
    }
    EXPECT_TRUE(QuietBases::decode("NALO base states 1\n").has_value());
}

// The list is replaced whole: a write that fails leaves the one before and
// no half-written file.
TEST(QuietBases, StoreReplacesTheListOrLeavesIt) {
    Scratch scratch;
    const std::string name = scratch.file("nalo.sta");
    QuietBases list;
    list.load(Env::Default(), name.c_str());
    EXPECT_EQ(list.find("/a"), nullptr);
    list.set("/a", Sample(AreaFormat::Squish, 3));
    ASSERT_TRUE(list.store(Env::Default(), name.c_str()));
    const std::string first = scratch.read("nalo.sta");

    FaultEnv full;
    const std::string temp = "nalo.sta." + std::to_string(::getpid());
    full.FailFile(temp, ENOSPC);
    list.set("/b", Sample(AreaFormat::Jam, 4));
    EXPECT_FALSE(list.store(&full, name.c_str()));
    EXPECT_EQ(scratch.read("nalo.sta"), first);
    EXPECT_FALSE(scratch.exists(temp));

    QuietBases again;
    again.load(Env::Default(), name.c_str());
    ASSERT_NE(again.find("/a"), nullptr);
    EXPECT_EQ(*again.find("/a"), Sample(AreaFormat::Squish, 3));
    EXPECT_EQ(again.find("/b"), nullptr);

    // An area taken out of the configuration is taken off the list.
    again.set("/c", Sample(AreaFormat::Jam, 5));
    again.forget_unless([](const std::string& path) { return path == "/c"; });
    EXPECT_EQ(again.find("/a"), nullptr);
    EXPECT_NE(again.find("/c"), nullptr);
}

TEST(QuietBases, OnlyFilesThatSettledBeforeTheLookCount) {
    BaseFiles files = Sample(AreaFormat::Squish, 1).files;
    const std::time_t t = 1765000001 + QUIET_SETTLE_SECONDS;
    EXPECT_TRUE(settled(files, t));
    EXPECT_FALSE(settled(files, t - 1));  // the index changed a second later
    files[2].ctime_sec = t;               // the position file does not count
    EXPECT_TRUE(settled(files, t));
}

}  // namespace
