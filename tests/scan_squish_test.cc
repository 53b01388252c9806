// Whole runs over Squish areas: Scanning lines, lastread files on disk,
// heat, rescan and user numbers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "msgapi.h"

namespace {

// Appends `count` messages to the Squish base `base` (created when missing)
// through the library; returns false when the base cannot be written.
bool add_squish_messages(const std::string& base, int count) {
    // Opens the message API for the whole test process. squish_uids and kill_squish_message don't
    // open it themselves, so they rely on this helper having run first, which squish_setup sees
    // to.
    MsgApiSettings api;
    api.default_zone = 2;
    EXPECT_EQ(MsgOpenApi(&api), 0);
    // Creating only when missing lets one helper both build a base and append to it later, as the
    // second half of the lastread test does.
    MsgArea* area = MsgOpenArea(base.c_str(), AreaCreateIfMissing, TypeSquish);
    if (!area) return false;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        MsgHandle* msg = area->operations->OpenMsg(area, OpenCreate, 0);
        if (!msg) {
            ok = false;
            break;
        }
        Xmsg h;
        std::snprintf(h.from_name, sizeof h.from_name, "Writer");
        std::snprintf(h.to_name, sizeof h.to_name, "All");
        std::snprintf(h.subject, sizeof h.subject, "Message %d", i);
        std::string text = "Some text\r";
        // sizeof counts the closing NUL too, so WriteMsg gets a control length of 25: 24
        // characters and the terminator.
        const char ctrl[] = "\x01MSGID: 2:250/1 12345678";
        // Chunk length and total length are equal, so the whole text goes out in this one call.
        ok = area->operations->WriteMsg(msg, 0, &h, text.data(), static_cast<uint32_t>(text.size()),
                                        static_cast<uint32_t>(text.size()), sizeof ctrl, ctrl) == 0;
        area->operations->CloseMsg(msg);
    }
    // CloseArea stands before `ok` in the condition, so the area is closed even after a failed
    // write.
    return area->operations->CloseArea(area) == 0 && ok;
}

// The UIDs of the messages of a Squish base, in number order.
std::vector<uint32_t> squish_uids(const std::string& base) {
    // Stays empty both for a base that can't be opened and for one without messages, so callers
    // check the size before they index.
    std::vector<uint32_t> uids;
    MsgArea* area = MsgOpenArea(base.c_str(), AreaOpenExisting, TypeSquish);
    if (!area) return uids;
    // Message numbers start at 1, so uids[n - 1] belongs to message n.
    for (uint32_t n = 1; n <= area->highest_message; ++n)
        uids.push_back(area->operations->MsgnToUid(area, n));
    area->operations->CloseArea(area);
    return uids;
}

// Removing a message moves the later ones down by one number while their UIDs stay, so UIDs read
// before the call still identify the survivors.
bool kill_squish_message(const std::string& base, uint32_t n) {
    MsgArea* area = MsgOpenArea(base.c_str(), AreaOpenExisting, TypeSquish);
    if (!area) return false;
    bool ok = area->operations->KillMsg(area, n) == 0;
    return area->operations->CloseArea(area) == 0 && ok;
}

// ASSERT_TRUE only leaves this helper, not the calling test; the size checks on the UIDs in the
// callers stop a test whose base wasn't built. No netmail base is made here, hence the 00000-00000
// range in the runs.
void squish_setup(const Scratch& dir, int messages) {
    write_setup(dir, "Address 2:250/100\nNetArea NETMAIL netmail -$\nEchoArea SQ.ECHO sqecho -$\n");
    ASSERT_TRUE(add_squish_messages(dir.file("sqecho"), messages));
}

// Each case makes three runs over one base: without a lastread file, with nothing new, and after
// two appended messages. The later runs depend on the entry stored by the one before.
TEST(ScanSquish, LastreadFileIsCreatedWithZeroEntriesBelowTheUserAndFollowsTheArea) {
    struct Case {
        std::vector<std::string> args;
        size_t entry;  // the user number
    } cases[] = {{{}, 1}, {{"-u0"}, 0}, {{"-u3"}, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        Scratch dir;
        squish_setup(dir, 3);
        std::vector<uint32_t> uids = squish_uids(dir.file("sqecho"));
        ASSERT_EQ(uids.size(), 3u);

        NaloRun run = run_nalo(dir.path(), c.args);
        ASSERT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(run.out, kBanner + scanning("NETMAIL", "00000-00000") +
                               scanning("SQ.ECHO", "00000-00003") + stats(3, 0, 3));
        // The file is an array of 4-byte UIDs indexed by user number. User 3 gives 12 zero bytes
        // and then the UID, 16 bytes in all; user 0 has nothing in front.
        std::string want = std::string(4 * c.entry, '\0') + le32(uids[2]);
        EXPECT_EQ(dir.read("sqecho.sql"), want);
        // An area without messages still gets its entry, with UID 0.
        EXPECT_EQ(dir.read("netmail.sql"), std::string(4 * c.entry, '\0') + le32(0));
        struct stat st;
        ASSERT_EQ(::stat(dir.file("sqecho.sql").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, created_mode(0666));

        // Nothing new: nothing scanned. Two new messages: those two.
        run = run_nalo(dir.path(), c.args);
        EXPECT_EQ(run.out, kBanner + scanning("NETMAIL", "00000-00000") +
                               scanning("SQ.ECHO", "00003-00003") + stats(0, 0, 0));
        ASSERT_TRUE(add_squish_messages(dir.file("sqecho"), 2));
        // Read again because the earlier list holds three UIDs, and the check below needs the
        // fifth.
        uids = squish_uids(dir.file("sqecho"));
        run = run_nalo(dir.path(), c.args);
        EXPECT_EQ(run.out, kBanner + scanning("NETMAIL", "00000-00000") +
                               scanning("SQ.ECHO", "00003-00005") + stats(2, 0, 2));
        EXPECT_EQ(dir.read("sqecho.sql"), std::string(4 * c.entry, '\0') + le32(uids[4]));
    }
}

// Lastread entries hold UIDs, not numbers, so the stored one may name a message that is gone. The
// run must then go on after the nearest earlier message.
TEST(ScanSquish, OtherUsersEntriesStayAndADeletedLastMessageFallsBackToTheOneBefore) {
    Scratch dir;
    squish_setup(dir, 5);
    std::vector<uint32_t> uids = squish_uids(dir.file("sqecho"));
    ASSERT_EQ(uids.size(), 5u);
    // User 1 read up to message 3, which is then deleted; user 0 and 2 keep theirs.
    dir.write("sqecho.sql", le32(0x11111111) + le32(uids[2]) + le32(0x22222222));
    ASSERT_TRUE(kill_squish_message(dir.file("sqecho"), 3));
    NaloRun run = run_nalo(dir.path(), {});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // With message 3 gone, old 4 and 5 are now 3 and 4. The lost UID falls back to number 2, which
    // leaves two messages to scan.
    EXPECT_EQ(run.out, kBanner + scanning("NETMAIL", "00000-00000") +
                           scanning("SQ.ECHO", "00002-00004") + stats(2, 0, 2));
    // uids[4] was taken before the deletion and is the UID of what is now message 4. The entries
    // at offsets 0 and 8 must come through unchanged.
    EXPECT_EQ(dir.read("sqecho.sql"), le32(0x11111111) + le32(uids[4]) + le32(0x22222222));
}

// The order matters: the heat run leaves lastread at the end, so the four messages in the second
// run show that rescan ignores the stored entry.
TEST(ScanSquish, HeatSetsTheLastMessageAndRescanScansEverything) {
    Scratch dir;
    squish_setup(dir, 4);
    std::vector<uint32_t> uids = squish_uids(dir.file("sqecho"));
    ASSERT_EQ(uids.size(), 4u);
    NaloRun run = run_nalo(dir.path(), {"-h"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out, kBanner + scanning("NETMAIL", "00000-00000") +
                           scanning("SQ.ECHO", "00004-00004") + stats(0, 0, 0));
    EXPECT_EQ(dir.read("sqecho.sql"), le32(0) + le32(uids[3]));
    run = run_nalo(dir.path(), {"-r"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out, kBanner + scanning("NETMAIL", "00000-00000") +
                           scanning("SQ.ECHO", "00000-00004") + stats(4, 0, 4));
    EXPECT_EQ(dir.read("sqecho.sql"), le32(0) + le32(uids[3]));
}

}  // namespace

namespace {

// Area i holds i messages, so a mix-up between areas would show in a range, in the total or in a
// lastread file.
TEST(ScanSquish, MoreAreasThanCacheSlotsAreEachScannedAndClosed) {
    Scratch dir;
    std::string cfg = "Address 2:250/100\nNetArea NETMAIL netmail -$\n";
    std::string want = kBanner + scanning("NETMAIL", "00000-00000");
    const int areas = 15;
    for (int i = 1; i <= areas; ++i) {
        std::string tag = "AREA" + std::to_string(i);
        cfg += "EchoArea " + tag + " area" + std::to_string(i) + " -$\n";
        ASSERT_TRUE(add_squish_messages(dir.file("area" + std::to_string(i)), i));
        char range[32];
        // Zero-padded to five digits, so area 7 gives 00000-00007.
        std::snprintf(range, sizeof range, "00000-%05d", i);
        want += scanning(tag, range);
    }
    write_setup(dir, cfg);
    // The sum 1 + 2 + ... + 15, which is 15 * 16 / 2 = 120 messages.
    int total = areas * (areas + 1) / 2;
    NaloRun run = run_nalo(dir.path(), {});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out, want + stats(total, 0, total));
    for (int i = 1; i <= areas; ++i) {
        std::string base = dir.file("area" + std::to_string(i));
        std::vector<uint32_t> uids = squish_uids(base);
        ASSERT_EQ(uids.size(), static_cast<size_t>(i));
        // back() needs a non-empty list, which the size check above ensures since i starts at 1.
        EXPECT_EQ(dir.read("area" + std::to_string(i) + ".sql"), le32(0) + le32(uids.back())) << i;
    }
}

// A damaged base header that counts far more messages than the index holds
// must not keep the run trying numbers that cannot exist.
TEST(ScanSquish, HeaderCountBeyondTheIndexEndsTheArea) {
    Scratch dir;
    squish_setup(dir, 2);
    std::string data = dir.read("sqecho.sqd");
    // 2147483632 in decimal, 15 below the largest signed 32-bit value, so it stays positive when
    // read as signed.
    const std::string huge = le32(0x7FFFFFF0);
    data.replace(4, 4, huge);  // message_count
    data.replace(8, 4, huge);  // highest_message
    // Only the data file is changed; the index still describes two messages.
    dir.write("sqecho.sqd", data);

    NaloRun run = run_nalo(dir.path(), {});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // The range repeats the header's count, while the statistics count the two messages really
    // found.
    EXPECT_EQ(run.out, kBanner + scanning("NETMAIL", "00000-00000") +
                           scanning("SQ.ECHO", "00000-2147483632") + stats(2, 0, 2));
}

}  // namespace
