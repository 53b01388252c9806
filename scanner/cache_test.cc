/*
 * Exercises the area cache through a Run whose opener is a fake, so that slot reuse can be checked
 * without real message bases. The fixture's world records opens, locks and closes as text events
 * in order, and the tests compare these with the slots and cur_area left in the Run. Most
 * expectations follow from the ages: a look-up adds one to slots 1 to 11, a hit takes its own one
 * back, and the highest age outside the current area is replaced first.
 */
#include "scanner/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "scanner/fake_area_test.h"
#include "scanner/run.h"
#include "testsupport/scratch.h"
#include "text/error.h"

namespace {

namespace fs = std::filesystem;

class Cache : public ::testing::Test {
  protected:
    // fake_world must be set before a test opens its first area, since the opener given to the Run
    // is a plain function with no link to this fixture.
    void SetUp() override { fake_world = &world; }
    void TearDown() override {
        // Closing comes first, while fake_world still points at the world that records it. Passing
        // Sdm avoids the extra open and close of the primary area that Squish would bring, even
        // where a test opened it as Squish.
        CloseCachedAreas(run, AreaFormat::Sdm);
        fake_world = nullptr;
    }
    // The paths of the areas closed so far, in order.
    std::vector<std::string> closed() const {
        std::vector<std::string> out;
        // Only events that start with the six characters "close " count, so "close area1" gives
        // "area1".
        for (const std::string& e : world.events)
            if (e.rfind("close ", 0) == 0) out.push_back(e.substr(6));
        return out;
    }
    // Compares whole events, so "open area1" does not also count "open area10".
    int count(const std::string& event) const {
        return static_cast<int>(std::count(world.events.begin(), world.events.end(), event));
    }
    // Declared before run, and therefore destroyed after it.
    FakeWorld world;
    ::Run run{{.cache_open_area = fake_open_area}};
};

std::string tag(int i) {
    return "area" + std::to_string(i);
}

TEST_F(Cache, AreasScannedInTurnReuseTheSlotScannedLongestAgo) {
    InitCachedAreas(run, "netmail", AreaFormat::Sdm);
    for (int i = 1; i <= 20; ++i) {
        MsgArea* a = OpenCachedArea(run, tag(i), AreaCreateIfMissing, TypeSdm, true);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(run.cur_area, a);
        EXPECT_EQ(a->locked, 1);
    }
    // Eleven slots hold areas 10 to 20; areas 1 to 9 went in scan order.
    std::vector<std::string> want;
    // Areas 1 to 11 fill the free slots. When area 12 comes, slot 1 has age 11 and slot 2 has age
    // 10, so area 1 goes; each later area evicts the next one in turn, up to area 20 replacing
    // area 9.
    for (int i = 1; i <= 9; ++i) want.push_back(tag(i));
    EXPECT_EQ(closed(), want);
    EXPECT_EQ(count("lock netmail"), 0);
    for (int i = 1; i <= 20; ++i) EXPECT_EQ(count("open " + tag(i)), 1) << i;
    EXPECT_EQ(run.cached_area[0].path, "netmail");
    EXPECT_EQ(run.cached_area[1].path, tag(12));  // area 12 took area 1's slot
}

TEST_F(Cache, CurrentAreaIsNeverReusedEvenWhenOldest) {
    InitCachedAreas(run, "netmail", AreaFormat::Sdm);
    MsgArea* scanned = OpenCachedArea(run, "scanned", AreaCreateIfMissing, TypeSdm, true);
    // These ten fill slots 2 to 11. At the look-up of "one-more" the scanned area has age 11 and
    // area1 only 10, but the current area is passed over, so area1 is closed.
    for (int i = 1; i <= 10; ++i) OpenCachedArea(run, tag(i), AreaCreateIfMissing, TypeSdm, false);
    OpenCachedArea(run, "one-more", AreaCreateIfMissing, TypeSdm, false);
    EXPECT_EQ(closed(), std::vector<std::string>{tag(1)});
    EXPECT_EQ(run.cur_area, scanned);
    EXPECT_EQ(run.cached_area[1].area, scanned);
}

TEST_F(Cache, DestinationUsedForEveryMessageStaysOpenWhileScannedAreasChange) {
    InitCachedAreas(run, "netmail", AreaFormat::Sdm);
    MsgArea* dest = nullptr;
    for (int i = 1; i <= 30; ++i) {
        OpenCachedArea(run, tag(i), AreaCreateIfMissing, TypeSdm, true);
        // A hit on "dest" leaves its own age unchanged but ages the scanned areas. When area 30 is
        // opened, "dest" has age 29, one for each scanned area since it was opened, while the
        // oldest scanned area has reached 40 and is evicted instead.
        for (int m = 0; m < 3; ++m) {
            MsgArea* d = OpenCachedArea(run, "dest", AreaCreateIfMissing, TypeSquish, false);
            if (!dest) dest = d;
            EXPECT_EQ(d, dest);
        }
    }
    EXPECT_EQ(count("open dest"), 1);
    EXPECT_EQ(count("close dest"), 0);
    EXPECT_EQ(closed().size(), 30u - 10u);  // 30 scanned areas, ten slots for them
}

TEST_F(Cache, PrimaryNetmailAreaIsHitInSlotZeroAndNeverLocked) {
    MsgArea* primary = InitCachedAreas(run, "netmail", AreaFormat::Squish);
    EXPECT_EQ(OpenCachedArea(run, "netmail", AreaCreateIfMissing, TypeSquish, false), primary);
    EXPECT_EQ(OpenCachedArea(run, "netmail", AreaCreateIfMissing, TypeSquish, true), primary);
    EXPECT_EQ(run.cur_area, primary);
    EXPECT_EQ(count("open netmail"), 1);
    EXPECT_EQ(primary->locked, 0);
    // Slot 0 is left out of both the aging and the correction on a hit. Its age stays 0, and a
    // slot needs an age above 0 to become the candidate for reuse.
    EXPECT_EQ(run.cached_area[0].age, 0);
}

TEST_F(Cache, FailedOpenLeavesNoAreaAndNoCurrentArea) {
    world.missing = {"gone"};
    InitCachedAreas(run, "netmail", AreaFormat::Sdm);
    OpenCachedArea(run, "here", AreaCreateIfMissing, TypeSdm, true);
    EXPECT_EQ(OpenCachedArea(run, "gone", AreaCreateIfMissing, TypeSdm, true), nullptr);
    // With make_current a failed open clears cur_area, although "here" is still open in slot 1.
    EXPECT_EQ(run.cur_area, nullptr);
    EXPECT_EQ(run.cached_area[2].area, nullptr);
    // The failed slot is free again for the next area.
    EXPECT_EQ(OpenCachedArea(run, "next", AreaCreateIfMissing, TypeSdm, false),
              run.cached_area[2].area);
}

TEST_F(Cache, PrimaryThatCannotBeOpenedEndsTheRunWith201) {
    world.missing = {"netmail"};
    try {
        InitCachedAreas(run, "netmail", AreaFormat::Sdm);
        FAIL() << "no exit";
    } catch (const NaloExit& e) {
        EXPECT_EQ(e.level, 201);
    }
    // Slot 0 is filled only after a successful open, so the error leaves nothing to close.
    EXPECT_FALSE(CachedAreasOpen(run));
}

TEST_F(Cache, CloseAllReopensLocksAndClosesASquishPrimaryOnce) {
    struct Case {
        bool squish;
        std::vector<std::string> tail;
    } cases[] = {
        {true,
         {"close netmail", "close a", "close b", "open netmail", "lock netmail", "close netmail"}},
        {false, {"close netmail", "close a", "close b"}},
    };
    for (const Case& c : cases) {
        world.events.clear();
        InitCachedAreas(run, "netmail", c.squish ? AreaFormat::Squish : AreaFormat::Sdm);
        OpenCachedArea(run, "a", AreaCreateIfMissing, TypeSdm, true);
        OpenCachedArea(run, "b", AreaCreateIfMissing, TypeSdm, false);
        // Marks the end of the open and lock events, so that the tail holds only what closing
        // adds. Slots close in index order, which puts netmail in slot 0 first.
        size_t before = world.events.size();
        CloseCachedAreas(run, c.squish ? AreaFormat::Squish : AreaFormat::Sdm);
        std::vector<std::string> tail(world.events.begin() + static_cast<long>(before),
                                      world.events.end());
        EXPECT_EQ(tail, c.tail) << c.squish;
        EXPECT_FALSE(CachedAreasOpen(run));
        EXPECT_EQ(run.cur_area, nullptr);
        size_t after = world.events.size();
        CloseCachedAreas(
            run, c.squish ? AreaFormat::Squish : AreaFormat::Sdm);  // nothing left: nothing happens
        EXPECT_EQ(world.events.size(), after);
    }
}

TEST_F(Cache, PathsDifferingInCaseAreOneAreaOnlyWhenTheyAreOneDirectory) {
    Scratch scratch;
    const std::string& dir = scratch.path();
    fs::create_directory(dir + "/mail");
    fs::create_directory(dir + "/Mail");
    // The link makes MAIL and mail lead to the same device and inode, while Mail is a directory of
    // its own. This setup needs a file system that distinguishes letter case.
    fs::create_directory_symlink(dir + "/mail", dir + "/MAIL");

    InitCachedAreas(run, "netmail", AreaFormat::Sdm);
    MsgArea* lower = OpenCachedArea(run, dir + "/mail", AreaCreateIfMissing, TypeSdm, false);
    EXPECT_EQ(OpenCachedArea(run, dir + "/MAIL", AreaCreateIfMissing, TypeSdm, false), lower);
    EXPECT_NE(OpenCachedArea(run, dir + "/Mail", AreaCreateIfMissing, TypeSdm, false), lower);
}

}  // namespace
