/*
 * Runs scan_areas on areas held in memory, with position and stamp files in a scratch directory,
 * and checks what a run leaves behind: its console lines, counters, files and fake area events.
 * The fixture points the run's hooks at the fake and installs a handler that copies each message
 * into a list, since the message itself is gone once the scan moves on. Tests fill the area table
 * with add, run scan, then compare. Some swap the handler for one that kills, raises a signal or
 * throws. The fake world and the message list are reached through globals, set before each test
 * and cleared after it.
 */
#include "scanner/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "config/config.h"
#include "scanner/cache.h"
#include "scanner/fake_area_test.h"
#include "scanner/match.h"
#include "scanner/run.h"
#include "scanner/stop.h"
#include "testsupport/bytes.h"
#include "testsupport/console.h"
#include "testsupport/scratch.h"
#include "text/error.h"

namespace {

namespace fs = std::filesystem;

// A subject longer than the header field is cut at one byte less than its size, so the copy never
// touches the field's last byte.
FakeMsg msg(uint32_t uid, const std::string& subject, const std::string& text = "",
            const std::string& ctrl = "") {
    FakeMsg m;
    m.uid = uid;
    std::strncpy(m.header.subject, subject.c_str(), sizeof m.header.subject - 1);
    m.text = text;
    m.ctrl = ctrl;
    return m;
}

// What the handler saw of each message.
struct Seen {
    // These are copies, so they outlive the message. The two has_ flags tell a missing buffer from
    // one that is there with length 0, which the lengths alone cannot do.
    uint32_t msgn;
    std::string subject, text, ctrl;
    uint32_t text_len, ctrl_len;
    bool has_text, has_ctrl;
};
// The handlers are plain functions and cannot reach the fixture, so they find its list here. It is
// null outside a test of that fixture.
std::vector<Seen>* seen = nullptr;

// Reads the text first, because the scan may have left it pending; text and text_len hold their
// final values only after that.
void record(const Config&, Run&, ScannedMessage& m) {
    EXPECT_TRUE(read_text(m));
    Seen s{m.msgn,          m.header.subject, {}, {}, m.text_len, m.ctrl_len,
           !m.text.empty(), !m.ctrl.empty()};
    if (!m.text.empty()) {
        EXPECT_EQ(m.text.size(), m.text_len + 1u);
        EXPECT_EQ(m.text.back(), '\0');
        // Copied by length, as the text may hold NUL bytes of its own. The control information
        // below is taken up to its first NUL instead.
        s.text.assign(m.text.data(), m.text_len);
    }
    if (!m.ctrl.empty()) {
        EXPECT_EQ(m.ctrl.back(), '\0');
        s.ctrl = m.ctrl.data();
    }
    seen->push_back(s);
}

// Records before the kill, since the kill closes the message in hand.
void record_and_kill(const Config& config, Run& run, ScannedMessage& m) {
    record(config, run, m);
    if (std::strcmp(m.header.subject, "kill") == 0) {
        EXPECT_EQ(kill_scanned(run, m), 0);
    }
}

// raise returns only after the signal's handler has run, so the stop request is already noted when
// this returns to the scan. Without the stop handlers installed first, the signal would end the
// test program.
void record_and_stop(const Config& config, Run& run, ScannedMessage& m) {
    record(config, run, m);
    if (m.msgn == 2) ::raise(SIGTERM);
}

// Error leaves by an exception, which unwinds the scan while it still holds the open message.
void record_and_fail(const Config& config, Run& run, ScannedMessage& m) {
    record(config, run, m);
    Error(205, 0, {"Cannot create message"});
}

// Kills what a rule fits, as the actions do once the text is read.
void kill_fitting(const Config& config, Run& run, ScannedMessage& m) {
    // The order matters: a message that fits no rule must not cost a read of its text here, and
    // one whose text cannot be read must not be killed.
    MatchResult r;
    if (match_rules(config, m, r) && read_text(m)) {
        EXPECT_EQ(kill_scanned(run, m), 0);
    }
}

// Gives each test a fresh scratch directory, fake world, area table and run. dir is initialised
// from scratch, so scratch has to stay declared before it.
class Scan : public ::testing::Test {
  protected:
    // The world and the open hook must be in place before InitCachedAreas, which already opens the
    // netmail area through them. The fixed start time is what the stamp test expects to find on
    // disk.
    void SetUp() override {
        fake_world = &world;
        run.cache_open_area = fake_open_area;
        run.check_opened = FakeOps::CheckOpened;
        run.kill_opened = FakeOps::KillOpened;
        run.message_handler = record;
        seen = &messages;
        run.start_time = 0x5F5E1234;
        reset_stop();
        InitCachedAreas(run, dir + "/netmail", AreaFormat::Sdm);
    }
    // Closes the areas while the fake world is still set, because closing reports to it. Some
    // tests have closed them already, so this has to work a second time.
    void TearDown() override {
        CloseCachedAreas(run, AreaFormat::Sdm);
        fake_world = nullptr;
        seen = nullptr;
        reset_stop();
    }
    // Stores the messages under the area's path, replacing those of an earlier add with the same
    // tag. A caller may go on using the returned entry after another add, so alloc_area must not
    // move earlier entries.
    Area& add(const std::string& tag, bool squish, bool echo, std::vector<FakeMsg> msgs = {}) {
        Area* a = alloc_area(config);
        a->tag = tag;
        a->path = dir + "/" + tag;
        a->format = squish ? AreaFormat::Squish : AreaFormat::Sdm;
        a->echo = echo;
        world.stored[a->path] = std::move(msgs);
        return *a;
    }
    std::string read(const std::string& rel) const { return scratch.read(rel); }
    void write(const std::string& rel, const std::string& bytes) const {
        scratch.write(rel, bytes);
    }
    // Runs the scan and returns its console output.
    std::string scan() {
        // The capture has to be ended on both ways out, or the next one could not start. When the
        // scan throws there is no return value, so the output goes to the member out.
        testing::internal::CaptureStdout();
        try {
            scan_areas(config, run);
        } catch (...) {
            out = testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }
    std::vector<uint32_t> numbers() const {
        std::vector<uint32_t> v;
        for (const Seen& s : messages) v.push_back(s.msgn);
        return v;
    }

    Scratch scratch;
    const std::string dir = scratch.path();
    std::string out;
    FakeWorld world;
    std::vector<Seen> messages;
    Config config;
    ::Run run;
};

// The lastread file holds one 32-bit UID per user, at offset 4 * user; user 3 in a new file thus
// gets three zero entries before its own. A stored 20 is message 2, so the scan begins with 3. A
// stored 15 no longer exists and falls back to UID 10, message 1, so the scan begins with 2. Heat
// scans nothing yet still moves the position to 30.
TEST_F(Scan, SquishLastreadFileSetsTheStartAndTakesTheLastUid) {
    struct Case {
        const char* what;
        uint16_t user;
        bool heat, rescan;
        std::optional<std::string> before;  // lastread file before the run
        std::string range;
        std::vector<uint32_t> scanned;
        std::string after;
    } cases[] = {
        // clang-format off
        {"new file, user 1", 1, false, false, {}, "00000-00003", {1, 2, 3}, le32(0) + le32(30)},
        {"new file, user 0", 0, false, false, {}, "00000-00003", {1, 2, 3}, le32(30)},
        {"new file, user 3", 3, false, false, {}, "00000-00003", {1, 2, 3},
         le32(0) + le32(0) + le32(0) + le32(30)},
        {"stored uid", 1, false, false, le32(0x55) + le32(20), "00002-00003", {3},
         le32(0x55) + le32(30)},
        {"stored uid deleted", 1, false, false, le32(0) + le32(15), "00001-00003", {2, 3},
         le32(0) + le32(30)},
        {"file ends before the entry", 2, false, false, le32(0x55), "00000-00003", {1, 2, 3},
         le32(0x55) + le32(0) + le32(30)},
        {"heat", 1, true, false, {}, "00003-00003", {}, le32(0) + le32(30)},
        {"rescan", 1, false, true, le32(0) + le32(30), "00000-00003", {1, 2, 3},
         le32(0) + le32(30)},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the area table; otherwise each case would add one more area with the same path.
        config = Config{};
        messages.clear();
        // Without this, the file left by the case before would stand in for the new one.
        fs::remove(dir + "/echo.sql");
        run.settings.user_number = c.user;
        run.settings.heat = c.heat;
        run.settings.rescan = c.rescan;
        add("echo", true, true, {msg(10, "a"), msg(20, "b"), msg(30, "c")});
        if (c.before) write("echo.sql", *c.before);
        EXPECT_EQ(scan(), scanning("echo", c.range));
        EXPECT_EQ(numbers(), c.scanned);
        EXPECT_EQ(read("echo.sql"), c.after);
        struct stat st;
        ASSERT_EQ(::stat((dir + "/echo.sql").c_str(), &st), 0);
        // Only a file the scan created shows its mode; one written by the test already had one.
        if (!c.before) {
            EXPECT_EQ(st.st_mode & 0777, created_mode(0666));
        }
    }
}

// A run that finds nothing new writes nothing: the position file keeps its
// change time. A rescan that found nothing to act on stores no other
// position either, and leaves it alike.
TEST_F(Scan, NothingNewLeavesThePositionFileUntouched) {
    add("echo", true, true, {msg(10, "a"), msg(20, "b")});
    write("echo.sql", le32(0) + le32(20));
    // An old change time, which any write would move to now.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/echo.sql").c_str(), old_times, 0), 0);
    struct stat before, after;
    ASSERT_EQ(::stat((dir + "/echo.sql").c_str(), &before), 0);
    // The rescan reads both messages again and ends at UID 20, which is already stored, so the
    // times taken before the first round must still hold.
    for (bool rescan : {false, true}) {
        run.settings.rescan = rescan;
        scan();
        ASSERT_EQ(::stat((dir + "/echo.sql").c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << rescan;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << rescan;
    }
    EXPECT_EQ(read("echo.sql"), le32(0) + le32(20));
}

TEST_F(Scan, EmptyAreaPrintsItsLineAndStillWritesTheLastreadFile) {
    add("empty", true, true);
    EXPECT_EQ(scan(), scanning("empty", "00000-00000"));
    EXPECT_EQ(read("empty.sql"), le32(0) + le32(0));
    EXPECT_TRUE(messages.empty());
}

// A kill moves later messages down by one. After UID 2 goes, UID 3 is number 2, and after that UID
// 4 is. Stepping on to number 3 after the first kill would miss UID 3.
TEST_F(Scan, KilledMessageNumberIsTriedAgain) {
    run.message_handler = record_and_kill;
    add("echo", true, true,
        {msg(1, "a"), msg(2, "kill"), msg(3, "kill"), msg(4, "b"), msg(5, "c")});
    EXPECT_EQ(scan(), scanning("echo", "00000-00005"));
    std::vector<std::string> subjects;
    for (const Seen& s : messages) subjects.push_back(s.subject);
    EXPECT_EQ(subjects, (std::vector<std::string>{"a", "kill", "kill", "b", "c"}));
    EXPECT_EQ(run.counters.total, 5u);
    EXPECT_EQ(run.counters.echo, 5u);
    // Counts handles closed by the kill as well as those the scan let go of.
    EXPECT_EQ(world.open_messages, 0);
    // The lastread file took the last message before anything was killed.
    EXPECT_EQ(read("echo.sql"), le32(0) + le32(5));
}

TEST_F(Scan, TextAndControlInformationAreReadWholeAndNulTerminated) {
    FakeMsg header_only = msg(4, "header only");
    header_only.ctrl_len_answer = 0xFFFFFFFF;  // a *.MSG file without any text
    FakeMsg empty_ctrl = msg(5, "empty ctrl", "Hi\r");
    empty_ctrl.ctrl_len_answer = 1;
    // The explicit length 11 keeps the NUL and the tail, which a plain literal would lose.
    add("net", true, false,
        {msg(1, "both", std::string("Hello\r\0tail", 11), "\x01MSGID: 2:250/1 1"),
         msg(2, "no ctrl", "Text only\r"), msg(3, "nothing"), header_only, empty_ctrl});
    scan();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0].text, std::string("Hello\r\0tail", 11));
    EXPECT_EQ(messages[0].text_len, 11u);
    EXPECT_EQ(messages[0].ctrl, "\x01MSGID: 2:250/1 1");
    // The string has 17 characters; the length also counts its closing NUL.
    EXPECT_EQ(messages[0].ctrl_len, 18u);
    EXPECT_EQ(messages[1].text, "Text only\r");
    EXPECT_FALSE(messages[1].has_ctrl);
    for (int i : {2, 3}) {
        EXPECT_FALSE(messages[i].has_text) << i;
        EXPECT_FALSE(messages[i].has_ctrl) << i;
        EXPECT_EQ(messages[i].ctrl_len, 0u) << i;
    }
    EXPECT_TRUE(messages[4].has_ctrl);  // the buffer stays, its length becomes 0
    EXPECT_EQ(messages[4].ctrl_len, 0u);
    EXPECT_EQ(run.counters.total, 5u);
    EXPECT_EQ(run.counters.net, 5u);
    EXPECT_EQ(run.counters.echo, 0u);
}

// A base's text is read when a rule looks at it or fits the message, never
// for a message no rule asks about; a text that cannot be read leaves the
// message alone, with a warning that names it.
TEST_F(Scan, TextIsReadOnlyWhenARuleNeedsIt) {
    run.message_handler = kill_fitting;
    FwdRule by_subject;
    by_subject.function = FwdKill;
    by_subject.kill = by_subject.echomail = true;
    by_subject.subj = "Junk*";
    // Differs from the first rule in needing the text as well, so it forces a read during
    // matching, but only once the subject fits.
    FwdRule by_text = by_subject;
    by_text.subj = "Text*";
    by_text.text = "*spam*";
    config.fwd_root = {by_subject, by_text};
    FakeMsg unreadable = msg(1, "Junk one", "words");
    unreadable.text_unreadable = true;
    // Message 1 fits but cannot be read, 2 fits neither subject, 3 fits by subject alone, 4 has
    // the subject without the word, and 5 has both.
    add("echo", true, true,
        {unreadable, msg(2, "Hello", "spam"), msg(3, "Junk two", "words"),
         msg(4, "Text spam", "plain"), msg(5, "Text ham", "more spam here")});
    const std::string out = scan();
    EXPECT_NE(out.find("Cannot read the text of message 1 in echo: damaged; left alone\n"),
              std::string::npos)
        << out;
    std::vector<std::string> reads, kills;
    for (const std::string& e : world.events) {
        if (e.rfind("readtext ", 0) == 0) reads.push_back(e.substr(9));
        if (e.rfind("kill ", 0) == 0) kills.push_back(e.substr(5));
    }
    // Reads are logged by UID, kills by current number. The failed read of 1 is listed too, and 5
    // appears once although both the matching and the handler ask for its text.
    EXPECT_EQ(reads, (std::vector<std::string>{"1", "3", "4", "5"}));
    // 3 was killed as number 3; 5 had moved down to number 4 by then.
    EXPECT_EQ(kills, (std::vector<std::string>{"3", "4"}));
    CloseCachedAreas(run, AreaFormat::Sdm);
    std::vector<uint32_t> left;
    for (const FakeMsg& f : world.stored[dir + "/echo"]) left.push_back(f.uid);
    EXPECT_EQ(left, (std::vector<uint32_t>{1, 2, 4}));
}

// Netmail is scanned without being selected; the skipped echo area gets neither a line nor a
// lastread file.
TEST_F(Scan, EchotossSelectionSkipsUnselectedEchoAreasButNeverNetmail) {
    run.settings.echotoss = "ECHO1";
    add("NET", true, false, {msg(1, "n")});
    add("ECHO1", true, true, {msg(1, "e1"), msg(2, "e2")}).selected = true;
    add("ECHO2", true, true, {msg(1, "skipped")});
    EXPECT_EQ(scan(), scanning("NET", "00000-00001") + scanning("ECHO1", "00000-00002"));
    EXPECT_EQ(run.counters.total, 3u);
    EXPECT_EQ(run.counters.net, 1u);
    EXPECT_EQ(run.counters.echo, 2u);
    EXPECT_FALSE(fs::exists(dir + "/ECHO2.sql"));
}

// The bad area comes first in the table, so the good one is reached only if the scan goes on after
// the warning.
TEST_F(Scan, AreaThatCannotBeOpenedIsSkippedWithAWarning) {
    Area& bad = add("BAD", true, true, {msg(1, "x")});
    world.missing = {bad.path};
    add("GOOD", true, true, {msg(1, "y")});
    EXPECT_EQ(scan(),
              "Can't open area BAD `" + bad.path + "'!\n" + scanning("GOOD", "00000-00001"));
    EXPECT_FALSE(fs::exists(dir + "/BAD.sql"));
}

TEST_F(Scan, SdmStampSelectsFilesChangedAtOrAfterIt) {
    // Files 1, 2 and 5 exist; numbers 3 and 4 have none.
    fs::create_directory(dir + "/mail");
    // The scan takes change times from real files while the messages come from the fake, so both
    // must have the same numbers.
    for (int n : {1, 2, 5}) write("mail/" + std::to_string(n) + ".msg", "x");
    struct stat st;
    ASSERT_EQ(::stat((dir + "/mail/5.msg").c_str(), &st), 0);
    uint32_t changed = static_cast<uint32_t>(st.st_ctime);

    // A file counts as new when its change time is at or after the stamp: equal lets all three
    // through, one second later none. Rescan ignores the stamp, and heat scans nothing even with a
    // stamp of 0.
    struct Case {
        const char* what;
        bool heat, rescan;
        std::string stamp;  // stamp file before the run ("" for none)
        std::string line_range;
        std::vector<uint32_t> scanned;
    } cases[] = {
        {"no stamp file", false, false, "", "max. 00005", {1, 2, 5}},
        {"stamp at the change time", false, false, le32(changed), "max. 00005", {1, 2, 5}},
        {"stamp after the change time", false, false, le32(changed + 1), "max. 00005", {}},
        {"rescan", false, true, le32(changed + 1), "00000-00005", {1, 2, 5}},
        {"heat", true, false, le32(0), "max. 00005", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config = Config{};
        messages.clear();
        run.settings.heat = c.heat;
        run.settings.rescan = c.rescan;
        fs::remove(dir + "/mail/nalo.tim");
        if (!c.stamp.empty()) write("mail/nalo.tim", c.stamp);
        FakeMsg gap;
        gap.gap = true;
        // The two gaps hold numbers 3 and 4, so that the last message is number 5 like its file.
        add("mail", false, false, {msg(1, "1"), msg(2, "2"), gap, gap, msg(5, "5")});
        EXPECT_EQ(scan(), scanning("mail", c.line_range));
        EXPECT_EQ(numbers(), c.scanned);
        // The stamp, then the files handled that the next run's stamp would
        // let through (see the whole-program tests).
        EXPECT_EQ(read("mail/nalo.tim").substr(0, 4), le32(0x5F5E1234));
    }
}

TEST_F(Scan, ErrorExitClosesTheMessageInHandSoTheAreaCanBeClosed) {
    run.message_handler = record_and_fail;
    Area& a = add("echo", true, true, {msg(1, "a"), msg(2, "b")});
    EXPECT_THROW(scan(), NaloExit);
    EXPECT_EQ(world.open_messages, 0);
    // The message in hand was not finished: the next run begins with it.
    EXPECT_EQ(read("echo.sql"), le32(0) + le32(0));
    // Leaves just the closes to compare; netmail comes first, as SetUp opened it.
    world.events.clear();
    CloseCachedAreas(run, AreaFormat::Sdm);
    EXPECT_EQ(world.events,
              (std::vector<std::string>{"close " + dir + "/netmail", "close " + a.path}));
}

// The signal arrives during message 2, which is still finished; message 3 and the second area are
// never begun. The exit level is 128 + 15 = 143.
TEST_F(Scan, StopSignalFinishesTheMessageInHandThenEndsWith128PlusTheSignal) {
    install_stop_handlers();
    run.message_handler = record_and_stop;
    add("echo", true, true, {msg(1, "a"), msg(2, "b"), msg(3, "c")});
    add("later", true, true, {msg(1, "d")});
    try {
        scan();
        FAIL() << "no exit";
    } catch (const NaloExit& e) {
        EXPECT_EQ(e.level, 128 + SIGTERM);
    }
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(world.open_messages, 0);
    EXPECT_NE(out.find("\nStopped by signal SIGTERM!\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir + "/later.sql"));
    // Gives the signal its default action back for the tests that follow in this process.
    signal(SIGTERM, SIG_DFL);
}

}  // namespace

// On a terminal the counter shows the message in hand as wide as the area's
// highest number, at most a few times a second, and is erased at the end.
TEST(ProgressCounter, TerminalOnlyWithWidthsThatAgree) {
    struct Case {
        bool terminal;
        uint32_t high;
        std::string want;
    } cases[] = {
        {false, 7, "\n"},
        {true, 7, "00001\b\b\b\b\b     \n"},
        {true, 123456, "000001\b\b\b\b\b\b      \n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        Progress p(c.terminal, c.high);
        // The three calls fall within 200 ms, so only the first prints. 123456 reaches the limit
        // of 100000 and widens the counter to six digits; end then goes back that far and
        // overwrites it with spaces.
        for (uint32_t n = 1; n <= 3; ++n) p.show(n);  // within one update period
        p.end();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want) << c.high;
    }
}
