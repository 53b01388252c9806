// The base doctor against damaged bases: each damage is found, repaired so
// that the check passes and every whole message is still there byte for
// byte, and the result packs. The layouts are read here by offset, and the
// results are held to the layout checker of the tests as well.
#include "doctor/doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>

#include "api_sdm.h"
#include "api_sdm_testutil.h"
#include "api_sq_testutil.h"
#include "msgenv.h"
#include "testsupport/bytes.h"
#include "testsupport/layout_check.h"
#include "util/env.h"
#include "util/fd.h"
#include "util/testing_env.h"

namespace {

using sqtest::Bytes;
using sqtest::Le16;
using sqtest::Le32;
namespace hdr = sqtest::hdr;
namespace frm = sqtest::frm;

// Stores v little-endian whatever the byte order of the host: 0x12345678 becomes 78 56 34 12. The
// range check is an ASSERT, which leaves only this helper, so a bad offset is reported and nothing
// is written, but the calling test runs on.
void Put32(Bytes& b, size_t at, uint32_t v) {
    ASSERT_LE(at + 4, b.size());
    for (int k = 0; k < 4; ++k) b[at + size_t(k)] = uint8_t(v >> (8 * k));
}

void Put16(Bytes& b, size_t at, uint16_t v) {
    ASSERT_LE(at + 2, b.size());
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// The findings are matched by substring, so a case needs to name only the telling part of a line
// and is not tied to the rest of its wording.
bool Mentions(const std::vector<std::string>& lines, const std::string& what) {
    for (const std::string& l : lines)
        if (l.find(what) != std::string::npos) return true;
    return false;
}

std::string Show(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += "\n  " + l;
    return s;
}

// The stored bytes of each message on the message chain (Xmsg, control
// information, text: used_length bytes behind the frame header), read from
// the layout. Stops at anything that is no frame.
std::vector<std::string> ChainBodies(const Bytes& d) {
    // Each step is checked against the size of the file before it is read: the 28-byte frame
    // header and its id first, then the body. The result therefore ends early on a broken chain,
    // and comparing it with the full list of bodies shows the loss.
    std::vector<std::string> out;
    if (d.size() < 256) return out;
    uint32_t at = Le32(d, hdr::first_frame);
    // The limit of 1000 frames ends the walk on a chain that loops, which the link 0 would never
    // do.
    for (int guard = 0; at != 0 && guard < 1000; ++guard) {
        if (at + 28 > d.size() || Le32(d, at) != SQUISH_FRAME_ID) break;
        uint32_t used = Le32(d, at + frm::used);
        // The used length is widened to 64 bits before the sum, so that a value near 4294967295 is
        // found too large instead of wrapping round to a small one.
        if (at + 28 + uint64_t(used) > d.size()) break;
        out.emplace_back(d.begin() + at + 28, d.begin() + at + 28 + used);
        at = Le32(d, at + frm::next);
    }
    return out;
}

// SetUp builds one sound base through the library and keeps both files as bytes. A test copies
// data and index, damages the copies by offset and writes them back with Install, so the members
// stay the sound reference that results are compared with. The order of bodies and frames is the
// chain order, which is why index 1 is m3 and not the killed m2.
class Doctor : public sqtest::SquishTest {
  protected:
    // Five messages of different sizes, the second killed: m1 at 256, a free
    // frame at 256 + 28 + 238 + 8 (m2), m3, m4, m5 behind it; a lastread
    // file for users 0 and 1.
    void SetUp() override {
        SquishTest::SetUp();
        MsgArea* a = Create();
        ASSERT_EQ(Put(a, "m1", "one\r"), 0);
        ASSERT_EQ(Put(a, "m2", "second\r"), 0);
        ASSERT_EQ(Put(a, "m3", "the third\r", "\x01MSGID: 1:2/3 4"), 0);
        ASSERT_EQ(Put(a, "m4", std::string(300, 'x'), nullptr, 0, "Somebody Else", AttrRead), 0);
        ASSERT_EQ(Put(a, "m5", "five\r", "\x01PID: x"), 0);
        // The kill comes after all five messages are written, so the UIDs in use are 1, 3, 4 and 5
        // with a gap at 2, and the freed frame lies between two messages instead of at the end of
        // the file.
        ASSERT_EQ(a->operations->KillMsg(a, 2), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        // Four bytes for each user, indexed by user number: user 0 stays at UID 0, user 1 has read
        // up to UID 3. Both lie below the highest UID in use, 5, so the sound base has no finding
        // here.
        Bytes lastread(8, 0);
        Put32(lastread, 4, 3);
        sqtest::WriteFile(sql(), lastread);
        data = sqtest::ReadFile(sqd());
        index = sqtest::ReadFile(sqi());
        bodies = ChainBodies(data);
        ASSERT_EQ(bodies.size(), 4u);
        // This walk needs no bounds or loop limit, because ChainBodies has just followed the same
        // links to exactly four messages.
        for (uint32_t at = Le32(data, hdr::first_frame); at; at = Le32(data, at + frm::next))
            frames.push_back(at);
        free_frame = Le32(data, hdr::first_free);
        ASSERT_NE(free_frame, 0u);
    }

    std::string sql() const { return name + ".sql"; }

    // Every message of the base through the library: it opens and reads.
    std::vector<std::string> Subjects() {
        // A base that does not open yields one marker string instead of an empty list. An empty
        // base and a failed open therefore differ: where no message is expected, the size would be
        // 1 and not 0.
        std::vector<std::string> out;
        MsgArea* a = MsgOpenArea(name.c_str(), AreaOpenExisting, TypeSquish);
        if (!a) return {"<no open>"};
        for (uint32_t n = 1; n <= a->message_count; ++n) out.push_back(Subject(a, int32_t(n)));
        EXPECT_EQ(a->operations->CloseArea(a), 0);
        return out;
    }

    // Writes the two files whole, which also undoes whatever an earlier round left in them. The
    // lastread file is not touched; a test that changes it must write it back itself.
    void Install(const Bytes& d, const Bytes& i) {
        sqtest::WriteFile(sqd(), d);
        sqtest::WriteFile(sqi(), i);
    }

    // No backup left, and no temporary file unless `stopped` (a stop
    // leaves the file it was writing; the library sweeps such files once
    // their writer is gone).
    bool NoLeftovers(bool stopped = false) {
        // The whole directory of the test is searched, not just names made from the base, so a
        // temporary file under any name with these endings is noticed. The name is reported here,
        // since the caller sees only false.
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            std::string f = e.path().filename();
            if (f.ends_with(".old") || (!stopped && f.ends_with(".tmp"))) {
                ADD_FAILURE() << "left behind: " << f;
                return false;
            }
        }
        return true;
    }

    Bytes data, index;
    std::vector<std::string> bodies;
    std::vector<uint32_t> frames;  // m1, m3, m4, m5
    uint32_t free_frame = 0;
    Env* env = Env::Default();
};

TEST_F(Doctor, SoundBaseChecksClean) {
    // The exit codes the tests rely on: 0 for a sound base, 1 for findings, 2 for a base that
    // could not be read. Notes do not raise the code, so they are tested apart.
    doctor::Report r = doctor::CheckSquish(env, name);
    EXPECT_EQ(r.ExitCode(), 0) << Show(r.findings);
    EXPECT_EQ(r.messages, 4u);
    EXPECT_TRUE(r.notes.empty()) << Show(r.notes);
    doctor::FixResult fix = doctor::RepairSquish(env, name);
    EXPECT_TRUE(fix.done) << fix.error;
    // Comparing the bytes shows that a repair with nothing to do leaves the data file as it was. A
    // repair that always rewrote the base could pass the check and still fail here.
    EXPECT_EQ(sqtest::ReadFile(sqd()), data);  // nothing to repair: nothing written
}

// A file whose size claims far more than it holds is not read whole: the
// check says why, and allocates nothing near the size claimed.
TEST_F(Doctor, ASparseFileIsNotReadWhole) {
    for (const std::string& path : {sqd(), sqi()}) {
        SCOPED_TRACE(path);
        // Both files are put back first; otherwise the data file would still be oversized in the
        // round for the index, and the finding could come from the wrong one.
        Install(data, index);
        // Growing the file this way adds a hole: the size becomes 2^32 = 4294967296 bytes, while
        // hardly any disk space is taken on a file system with sparse files.
        std::filesystem::resize_file(path, uintmax_t(1) << 32);
        doctor::Report r = doctor::CheckSquish(env, name);
        EXPECT_EQ(r.ExitCode(), 2);
        EXPECT_NE(r.unreadable.find("its size is 4294967296 bytes, but it holds only"),
                  std::string::npos)
            << r.unreadable;
        // The repair has to give up as well, as it would otherwise have to read the same file.
        EXPECT_FALSE(doctor::RepairSquish(env, name).done);
    }
}

TEST_F(Doctor, MissingBaseCannotBeRead) {
    // Only the index is removed. The data file alone could still show every message, yet the
    // result is code 2 and the message must name the file that is absent.
    std::filesystem::remove(sqi());
    doctor::Report r = doctor::CheckSquish(env, name);
    EXPECT_EQ(r.ExitCode(), 2);
    EXPECT_NE(r.unreadable.find("area.sqi"), std::string::npos) << r.unreadable;
}

TEST_F(Doctor, DamagedBasesAreFoundRepairedAndPacked) {
    const uint32_t m1 = frames[0], m3 = frames[1], m4 = frames[2], m5 = frames[3];
    const uint32_t size = uint32_t(data.size());
    // One row for each kind of damage. The function changes fresh copies of the data, index and
    // lastread files, finding is a piece of the line the check must print, and kept lists the
    // surviving messages by their place in bodies, in chain order. A row without a value for
    // unreadable expects that no frame was given up.
    struct Case {
        const char* what;
        std::function<void(Bytes& d, Bytes& i, Bytes& l)> damage;
        const char* finding;
        std::vector<int> kept;    // of bodies: m1 0, m3 1, m4 2, m5 3
        uint32_t unreadable = 0;  // frames that could not be read
    } cases[] = {
        {"a frame id overwritten",
         [&](Bytes& d, Bytes&, Bytes&) { Put32(d, m4, 0x12345678); },
         "no frame (id 0x12345678)",
         {0, 1, 3},
         1},
        {"a frame type of neither kind",
         [&](Bytes& d, Bytes&, Bytes&) { Put16(d, m3 + frm::type, 7); },
         "frame type 7",
         {0, 2, 3},
         1},
        {"used_length beyond frame_length",
         [&](Bytes& d, Bytes&, Bytes&) { Put32(d, m3 + frm::used, Le32(d, m3 + frm::length) + 1); },
         "exceeds frame_length",
         {0, 2, 3},
         1},
        {"ctrl_length beyond the used bytes",
         [&](Bytes& d, Bytes&, Bytes&) { Put32(d, m5 + frm::ctrl, 5000); },
         "ctrl_length 5000",
         {0, 1, 2},
         1},
        {"frame_header_size below 28",
         [&](Bytes& d, Bytes&, Bytes&) { Put16(d, hdr::frame_size, 20); },
         "frame_header_size is 20",
         {0, 1, 2, 3}},
        {"a data file cut inside its header",
         [&](Bytes& d, Bytes&, Bytes&) { d.resize(200); },
         "shorter than its 256-byte base header",
         {}},
        {"a stale index",
         [&](Bytes&, Bytes& i, Bytes&) {
             // An index entry is 12 bytes, the frame offset, UID and hash, so offset 12 is the
             // first field of entry 2, which belongs to m3. The data file is untouched, so all
             // four messages survive.
             Put32(i, 12, free_frame);  // entry 2 names the killed message's frame
         },
         "entry 2: frame_offset",
         {0, 1, 2, 3}},
        {"a count too high",
         [&](Bytes& d, Bytes&, Bytes&) {
             // Both fields are raised together. With only one changed, the row would show the two
             // fields differing, which is the subject of a row of its own, and not a count that
             // differs from the chain.
             Put32(d, hdr::count, 6);
             Put32(d, hdr::highest, 6);
         },
         "message_count is 6",
         {0, 1, 2, 3}},
        {"a count too low",
         [&](Bytes& d, Bytes&, Bytes&) {
             // The chain holds four messages and the header admits two. The repair must trust the
             // frames and not the count, or m4 and m5 would be dropped.
             Put32(d, hdr::count, 2);
             Put32(d, hdr::highest, 2);
         },
         "message_count is 2",
         {0, 1, 2, 3}},
        {"highest_message apart from the count",
         [&](Bytes& d, Bytes&, Bytes&) { Put32(d, hdr::highest, 9); },
         "highest_message 9",
         {0, 1, 2, 3}},
        {"a free chain into a message",
         [&](Bytes& d, Bytes&, Bytes&) {
             // First and last free frame both name m3, so the free chain consists of one frame
             // that is a message. The repair must not treat m3 as free space, and the true free
             // frame is now on no chain.
             Put32(d, hdr::first_free, m3);
             Put32(d, hdr::last_free, m3);
         },
         "a message frame where a free frame belongs",
         {0, 1, 2, 3}},
        {"a truncated last frame",
         [&](Bytes& d, Bytes&, Bytes&) { d.resize(m5 + 100); },
         "end_offset",
         {0, 1, 2},
         1},
        {"a message chain that loops",
         [&](Bytes& d, Bytes&, Bytes&) { Put32(d, m4 + frm::next, m1); },
         "loops back to",
         {0, 1, 2, 3}},
        {"a link out of the file",
         [&](Bytes& d, Bytes&, Bytes&) { Put32(d, m3 + frm::next, 99999); },
         "past the end of the file",
         {0, 1, 2, 3}},
        {"a back link to the wrong frame",
         [&](Bytes& d, Bytes&, Bytes&) { Put32(d, m4 + frm::prev, m1); },
         "prev_frame is",
         {0, 1, 2, 3}},
        {"end_offset beyond the file",
         [&](Bytes& d, Bytes&, Bytes&) { Put32(d, hdr::end_offset, size + 4000); },
         "end_offset",
         {0, 1, 2, 3}},
        {"UIDs out of order",
         [&](Bytes&, Bytes& i, Bytes&) { Put32(i, 24 + 4, 1); },
         "not above the one before",
         {0, 1, 2, 3}},
        {"a hash not of the addressee",
         [&](Bytes&, Bytes& i, Bytes&) { Put32(i, 8, 0x1234); },
         "name_hash 0x00001234",
         {0, 1, 2, 3}},
        {"an index cut short",
         [&](Bytes&, Bytes& i, Bytes&) { i.resize(24); },
         "holds 2 entries",
         {0, 1, 2, 3}},
        {"garbage behind the count",
         [&](Bytes&, Bytes& i, Bytes&) {
             // Sixty bytes are five slots, one more than the four messages need. The fifth, at 4 *
             // 12 = 48, gets the offset of m3, UID 2 and hash 77, so it is neither an empty slot
             // nor, according to the finding expected, the record of an unfinished change.
             i.resize(60, 0);
             Put32(i, 48, m3);
             Put32(i, 52, 2);
             Put32(i, 56, 77);
         },
         "neither empty nor a change record",
         {0, 1, 2, 3}},
        {"a lastread entry above every UID",
         [&](Bytes&, Bytes&, Bytes& l) { Put32(l, 0, 999); },
         "area.sql at 0: user 0 has read up to UID 999",
         {0, 1, 2, 3}},
        {"bytes slipped in behind the header",
         [&](Bytes& d, Bytes&, Bytes&) { d.insert(d.begin() + 256, 10, uint8_t(0xEE)); },
         "at 256: no frame (id 0xEEEEEEEE)",
         {0, 1, 2, 3},
         1},
        {"a header overwritten by garbage",
         [&](Bytes& d, Bytes&, Bytes&) {
             // The pattern runs 3, 10, 17 and so on, cut to a byte: k = 37 gives 262, stored as 6.
             // No count, link or offset of the header survives, so all four messages must be found
             // from the frames themselves.
             for (size_t k = 0; k < 256; ++k) d[k] = uint8_t(k * 7 + 3);
         },
         "header_length",
         {0, 1, 2, 3}},
    };
    // Read once before the first row, because the repair may rewrite the lastread file; each round
    // starts again from these bytes.
    const Bytes lastread = sqtest::ReadFile(sql());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes d = data, i = index, l = lastread;
        c.damage(d, i, l);
        Install(d, i);
        sqtest::WriteFile(sql(), l);

        // The check runs before the repair and must already name the damage. Exit code 1 also
        // rules out that the file is taken for unreadable, even when it is cut to 200 bytes.
        doctor::Report r = doctor::CheckSquish(env, name);
        EXPECT_EQ(r.ExitCode(), 1) << Show(r.findings);
        EXPECT_TRUE(Mentions(r.findings, c.finding)) << Show(r.findings);

        doctor::FixResult fix = doctor::RepairSquish(env, name);
        ASSERT_TRUE(fix.done) << fix.error;
        // The repair's own counts are compared first, the files after that. A repair that reports
        // a loss it did not have, or hides one, fails here even if the base it wrote is right.
        EXPECT_EQ(fix.kept, c.kept.size());
        EXPECT_EQ(fix.unreadable, c.unreadable);
        r = doctor::CheckSquish(env, name);
        EXPECT_EQ(r.ExitCode(), 0) << Show(r.findings);
        // A second opinion from the layout checker of the tests. If the doctor's check and repair
        // shared a mistaken idea of the layout, they would agree with each other but not with
        // this.
        std::vector<std::string> strict = layout::CheckSquish(name, layout::Mode::Strict);
        EXPECT_TRUE(strict.empty()) << Show(strict);
        std::vector<std::string> want;
        // Turns the row's indices into the expected bytes. The row {0, 1, 3} becomes the bodies of
        // m1, m3 and m5, so both the content and the order of the survivors are tested.
        for (int k : c.kept) want.push_back(bodies[size_t(k)]);
        EXPECT_EQ(ChainBodies(sqtest::ReadFile(sqd())), want);
        EXPECT_EQ(Subjects().size(), c.kept.size());
        EXPECT_TRUE(NoLeftovers());

        // The pack starts from the repaired base, since it refuses a damaged one. It must keep the
        // same bodies in the same order and leave no free frame.
        fix = doctor::PackSquish(env, name);
        ASSERT_TRUE(fix.done) << fix.error;
        Bytes packed = sqtest::ReadFile(sqd());
        EXPECT_EQ(ChainBodies(packed), want);
        EXPECT_EQ(Le32(packed, hdr::first_free), 0u);
        // The packed file has no slack: the 256-byte base header, 28 bytes for each frame and the
        // bodies alone. In the row where nothing survives, this is 256 bytes exactly.
        EXPECT_EQ(
            packed.size(), 256 + 28 * want.size() + [&] {
                size_t n = 0;
                for (const std::string& b : want) n += b.size();
                return n;
            }());
        strict = layout::CheckSquish(name, layout::Mode::Strict);
        EXPECT_TRUE(strict.empty()) << Show(strict);
    }
}

// Messages found only by their place in the file come back behind the
// chain, with UIDs that keep the index ascending.
TEST_F(Doctor, RepairKeepsMessagesOffTheChainWithNewUids) {
    // The chain now ends after two messages while the count still says four, so m4 and m5 can be
    // found only by looking through the file. In the index, offset 28 is the UID of entry 3: 2 *
    // 12 + 4.
    Bytes d = data, i = index;
    Put32(d, frames[1] + frm::next, 0);  // m3 ends the chain: m4 and m5 drop off it
    Put32(d, hdr::last_frame, frames[1]);
    Put32(i, 28, 200);  // m4's UID above next_uid
    Install(d, i);
    EXPECT_EQ(doctor::CheckSquish(env, name).ExitCode(), 1);
    doctor::FixResult fix = doctor::RepairSquish(env, name);
    ASSERT_TRUE(fix.done) << fix.error;
    // All four bodies in their old order: the two from the chain first, then the two found by
    // place, which in this base is also the order in which they were written.
    EXPECT_EQ(ChainBodies(sqtest::ReadFile(sqd())), bodies);
    Bytes ni = sqtest::ReadFile(sqi());
    ASSERT_EQ(ni.size(), 48u);
    EXPECT_EQ(Le32(ni, 4), 1u);   // m1
    EXPECT_EQ(Le32(ni, 16), 3u);  // m3
    EXPECT_EQ(Le32(ni, 28), 200u);
    EXPECT_EQ(Le32(ni, 40), 201u);  // m5's UID 5 is below m4's: the next one
    // The next UID must lie above the highest one given out. The last message got 201, so the
    // header holds 202; with the old value, a new message could get a UID below those in the
    // index.
    EXPECT_EQ(Le32(sqtest::ReadFile(sqd()), hdr::next_uid), 202u);
}

// The residue of every change the library can be stopped in is no damage:
// the check completes the change in memory and finds the base sound.
TEST_F(Doctor, ChangesCutShortAreNoDamage) {
    // The same run serves for counting and for stopping: an add, a kill and a replacement. After
    // the kill of m3, message 2 is m4, which the last write replaces. The area is tested for null
    // because the stop can already strike while it is opened.
    auto run = [&](StopEnv* stop) {
        MsgSetEnv(stop);
        MsgArea* a = MsgOpenArea(name.c_str(), AreaOpenExisting, TypeSquish);
        if (a) {
            (void)Put(a, "new", "new text\r");
            (void)a->operations->KillMsg(a, 2);
            (void)Put(a, "m4 again", "replaced\r", nullptr, 2);
            (void)a->operations->CloseArea(a);
        }
        // The environment belongs to the caller and is destroyed at the end of its round, so the
        // library must let go of it before that.
        MsgSetEnv(nullptr);
    };
    // The first run is not stopped and only counts the writes. That count sets the number of
    // rounds, so the test follows the library if a change comes to need more or fewer writes.
    StopEnv clean;
    run(&clean);
    const uint64_t writes = clean.writes();
    ASSERT_GT(writes, 5u);
    bool noted = false;
    for (uint64_t k = 0; k < writes; ++k) {
        SCOPED_TRACE("stop after " + std::to_string(k));
        // Each round starts from the same sound base. Otherwise the residue of one stop would be
        // the start of the next, and write k would no longer be the same write as in the counting
        // run.
        Install(data, index);
        StopEnv stop(nullptr, k);
        run(&stop);
        doctor::Report r = doctor::CheckSquish(env, name);
        EXPECT_EQ(r.ExitCode(), 0) << Show(r.findings);
        // A check that saw no unfinished change at all would also return 0 in every round. At
        // least one stop must therefore produce the note, or the test would prove nothing about
        // completing changes.
        noted = noted || Mentions(r.notes, "left unfinished");
    }
    EXPECT_TRUE(noted);
}

// A kill in a base whose index spans pages, stopped at each of its writes,
// the write of the moved entries cut at a page boundary: no damage either.
TEST_F(Doctor, KillCutInsideItsIndexWriteIsNoDamage) {
    MsgArea* a = Open();
    // With the four messages already there, the index holds 404 entries of 12 bytes, 4848 in all,
    // which is more than a 4096-byte page.
    for (int k = 0; k < 400; ++k) ASSERT_EQ(Put(a, "more", "text\r"), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    const Bytes d = sqtest::ReadFile(sqd()), i = sqtest::ReadFile(sqi());
    // Killing message 1 is the worst case for the index, because each of the 403 entries behind it
    // moves down by one.
    auto kill = [&](StopEnv* stop) {
        MsgSetEnv(stop);
        MsgArea* b = MsgOpenArea(name.c_str(), AreaOpenExisting, TypeSquish);
        if (b) {
            (void)b->operations->KillMsg(b, 1);
            (void)b->operations->CloseArea(b);
        }
        MsgSetEnv(nullptr);
    };
    StopEnv clean;
    kill(&clean);
    const uint64_t writes = clean.writes();
    bool noted = false;
    for (uint64_t k = 0; k < writes; ++k) {
        SCOPED_TRACE("stop after " + std::to_string(k));
        Install(d, i);
        StopEnv stop(nullptr, k);
        // Without this, the stop would fall between whole writes. With it, part of the moved
        // entries can be in place while the rest still stands where it was.
        stop.CutAtPage();
        kill(&stop);
        doctor::Report r = doctor::CheckSquish(env, name);
        EXPECT_EQ(r.ExitCode(), 0) << Show(r.findings);
        noted = noted || Mentions(r.notes, "left unfinished");
    }
    EXPECT_TRUE(noted);
}

// A pack of a base with killed messages, held to the layouts.
TEST_F(Doctor, PackWritesTheLayoutByteForByte) {
    MsgArea* a = Open();
    // After the earlier kill, the messages are numbered m1, m3, m4, m5, so number 3 is m4. Its
    // frame and that of m2 are separate gaps which the pack has to close.
    ASSERT_EQ(a->operations->KillMsg(a, 3), 0);  // m4 too: two free frames
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    const Bytes d = sqtest::ReadFile(sqd()), i = sqtest::ReadFile(sqi());
    const Bytes l = sqtest::ReadFile(sql());
    doctor::FixResult fix = doctor::PackSquish(env, name);
    ASSERT_TRUE(fix.done) << fix.error;
    const Bytes p = sqtest::ReadFile(sqd()), pi = sqtest::ReadFile(sqi());
    const std::vector<std::string> kept{bodies[0], bodies[1], bodies[3]};  // m1 m3 m5
    // The expected offsets are worked out from the bodies alone: each frame begins where the one
    // before ends, after 28 header bytes and its body. The end of the last frame is also the size
    // of the file.
    const uint32_t f0 = 256, f1 = f0 + 28 + uint32_t(kept[0].size()),
                   f2 = f1 + 28 + uint32_t(kept[1].size()),
                   end = f2 + 28 + uint32_t(kept[2].size());
    ASSERT_EQ(p.size(), end);
    // Base header: counts and links anew, every other byte as it was
    // (reserved bytes 0).
    Bytes want_hdr(d.begin(), d.begin() + 256);
    // Only these seven fields may change. The next UID, for instance, is compared in its old
    // value, so a pack that numbered the messages anew would fail here.
    Put32(want_hdr, hdr::count, 3);
    Put32(want_hdr, hdr::highest, 3);
    Put32(want_hdr, hdr::first_frame, f0);
    Put32(want_hdr, hdr::last_frame, f2);
    Put32(want_hdr, hdr::first_free, 0);
    Put32(want_hdr, hdr::last_free, 0);
    Put32(want_hdr, hdr::end_offset, end);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 256), want_hdr);
    const uint32_t at[] = {f0, f1, f2};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const uint32_t o = at[k], len = uint32_t(kept[size_t(k)].size());
        EXPECT_EQ(Le32(p, o + frm::id), 0xAFAE4453u);
        EXPECT_EQ(Le32(p, o + frm::next), k < 2 ? at[k + 1] : 0u);
        EXPECT_EQ(Le32(p, o + frm::prev), k > 0 ? at[k - 1] : 0u);
        // Frame length and used length are equal, as a packed frame carries no spare room.
        EXPECT_EQ(Le32(p, o + frm::length), len);
        EXPECT_EQ(Le32(p, o + frm::used), len);
        EXPECT_EQ(Le16(p, o + frm::type), 0);
        EXPECT_EQ(Le16(p, o + 26), 0);
        EXPECT_EQ(std::string(p.begin() + o + 28, p.begin() + o + 28 + len), kept[size_t(k)]);
        // The index entry: the new offset, UID and hash as they were.
        EXPECT_EQ(Le32(pi, size_t(k) * 12), o);
        // Entry k of the old index and entry k of the new one are the same message, because i was
        // read after the second kill and its entries had already closed up.
        EXPECT_EQ(Le32(pi, size_t(k) * 12 + 4), Le32(i, size_t(k) * 12 + 4));
        EXPECT_EQ(Le32(pi, size_t(k) * 12 + 8), Le32(i, size_t(k) * 12 + 8));
    }
    // Control lengths as they were: m1 none, m3 and m5 theirs.
    EXPECT_EQ(Le32(p, f0 + frm::ctrl), 0u);
    EXPECT_EQ(Le32(p, f1 + frm::ctrl), Le32(d, frames[1] + frm::ctrl));
    EXPECT_EQ(Le32(p, f2 + frm::ctrl), Le32(d, frames[3] + frm::ctrl));
    // Three entries of 12 bytes; the slots the kills left empty at the end are gone.
    EXPECT_EQ(pi.size(), 36u);
    EXPECT_EQ(sqtest::ReadFile(sql()), l);  // UIDs kept: lastread stays valid
    EXPECT_EQ(Subjects(), (std::vector<std::string>{"m1", "m3", "m5"}));
    EXPECT_TRUE(NoLeftovers());
}

TEST_F(Doctor, PackRefusesADamagedBase) {
    Bytes d = data;
    // The count of 9 is the only damage. The pack must send the user to the repair and leave the
    // file with its false count as it is.
    Put32(d, hdr::count, 9);
    Install(d, index);
    doctor::FixResult fix = doctor::PackSquish(env, name);
    EXPECT_FALSE(fix.done);
    EXPECT_NE(fix.error.find("--repair"), std::string::npos) << fix.error;
    EXPECT_EQ(sqtest::ReadFile(sqd()), d);
}

// Another program at work on the base: one that holds it open for writing
// (it could write into the old files after the swap), or one that holds its
// lock. Nothing is written.
TEST_F(Doctor, BaseInUseByAnotherProgramIsRefused) {
    Bytes d = data;
    // The damage gives the repair something to do, so that leaving the files unchanged means
    // something. A pack would refuse this base for its damage too, but must name the other program
    // as the reason, so use is tested before damage.
    Put32(d, hdr::count, 9);
    Install(d, index);
    auto refused = [&](const std::string& why) {
        // Both calls are made while the list is built, before the first result is looked at. The
        // comparison of the files below therefore covers the two together.
        for (auto fix : {doctor::RepairSquish(env, name), doctor::PackSquish(env, name)}) {
            EXPECT_FALSE(fix.done);
            EXPECT_NE(fix.error.find(why), std::string::npos) << fix.error;
        }
        EXPECT_EQ(sqtest::ReadFile(sqd()), d);
        EXPECT_EQ(sqtest::ReadFile(sqi()), index);
    };
    {
        MsgArea* a = Open();  // the library opens both files for writing
        ASSERT_NE(a, nullptr);
        refused("open for writing in another program");
        ASSERT_EQ(a->operations->CloseArea(a), 0);
    }
    // The second way of being in use: a descriptor open only for reading, which the test for
    // writers does not catch, with a read lock on the first 256 bytes. It stays open to the end of
    // the test.
    Fd reader = OpenFd(sqd().c_str(), O_RDONLY);
    ASSERT_TRUE(reader.valid());
    ASSERT_EQ(Env::Default()->LockRange(reader.get(), F_RDLCK, 0, 256), 0);
    // The wait for a lock is cut to a millisecond, so that the two refusals do not sit out the
    // usual time. The old value is put back afterwards, since the setting outlives this test.
    auto wait = _SquishSetLockWait(std::chrono::milliseconds(1));
    refused("locked by another program");
    _SquishSetLockWait(wait);
}

// A failed write or a stop at any write of a repair or pack leaves the old
// base whole and usable (once the next run has put back what a stop cut in
// half), or the finished new one.
TEST_F(Doctor, FailureOrStopAtAnyWriteLosesNothing) {
    Bytes damaged = data;
    Put32(damaged, hdr::count, 6);
    Put32(damaged, hdr::highest, 6);
    const Bytes lastread = sqtest::ReadFile(sql());
    Bytes lastread_bad = lastread;
    Put32(lastread_bad, 0, 999);  // the repair rewrites the lastread file too
    // The files are held by reference, so the byte strings above must live as long as the jobs.
    // The environment is a parameter, because the same job runs with one that counts, one that
    // fails and one that stops.
    struct Job {
        const char* what;
        const Bytes& d;
        const Bytes& l;
        std::function<doctor::FixResult(Env*)> run;
    } jobs[] = {
        {"repair", damaged, lastread_bad, [&](Env* e) { return doctor::RepairSquish(e, name); }},
        {"pack", data, lastread, [&](Env* e) { return doctor::PackSquish(e, name); }},
    };
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.what);
        auto reset = [&] {
            Install(job.d, index);
            sqtest::WriteFile(sql(), job.l);
        };
        reset();
        // What the library shows for the starting files is recorded and not assumed: for the
        // repair, these files carry a false count.
        const std::vector<std::string> old_subjects = Subjects();
        StopEnv clean;
        // This run yields three things at once: the number of writes, the finished files to
        // compare with and the subjects they show.
        ASSERT_TRUE(job.run(&clean).done);
        const std::vector<std::string> new_subjects = Subjects();
        EXPECT_EQ(new_subjects, (std::vector<std::string>{"m1", "m3", "m4", "m5"}));
        const Bytes new_d = sqtest::ReadFile(sqd()), new_i = sqtest::ReadFile(sqi());
        const uint64_t writes = clean.writes();
        ASSERT_GT(writes, 4u);
        // Accepts exactly two outcomes, both files old or both files new. Old data beside a new
        // index, or the other way round, matches neither. The lastread file counts only towards
        // the old state. The bodies can be compared in both, because a false count leaves the
        // message chain intact.
        auto old_or_new = [&](bool stopped) {
            Bytes d = sqtest::ReadFile(sqd()), i = sqtest::ReadFile(sqi());
            bool old = d == job.d && i == index && sqtest::ReadFile(sql()) == job.l;
            bool fresh = d == new_d && i == new_i;
            EXPECT_TRUE(old || fresh);
            EXPECT_EQ(ChainBodies(d), bodies);
            EXPECT_EQ(Subjects(), old ? old_subjects : new_subjects);
            EXPECT_TRUE(NoLeftovers(stopped));
        };
        for (uint64_t k = 1; k <= writes; ++k) {
            SCOPED_TRACE("write " + std::to_string(k));
            reset();
            FaultEnv fault;
            // Failures are counted from 1, while the stop below takes the number of writes let
            // through. FailNth(k) and a stop after k - 1 therefore strike the same write.
            fault.FailNth(k, EIO);
            doctor::FixResult fix = job.run(&fault);
            // A run may still report success despite the failed write; then only the comparison
            // below decides. A run that reports failure must give a reason and have left both
            // files untouched, even before RecoverSwap is called.
            if (!fix.done) {
                EXPECT_FALSE(fix.error.empty());
                // Nothing to put back: a failed run leaves the old base itself.
                EXPECT_EQ(sqtest::ReadFile(sqd()), job.d);
                EXPECT_EQ(sqtest::ReadFile(sqi()), index);
            }
            (void)doctor::RecoverSwap(env, name);
            old_or_new(false);

            reset();
            StopEnv stop(nullptr, k - 1);
            (void)job.run(&stop);
            (void)doctor::RecoverSwap(env, name);
            old_or_new(true);
            // Files of a stopped run may remain, but must not reach the next round, where
            // NoLeftovers is called for a failed run and allows none.
            for (const auto& e : std::filesystem::directory_iterator(dir))
                if (e.path().filename().string().ends_with(".tmp")) std::filesystem::remove(e);
        }
    }
}

// The program: a line per finding, a summary line per area, -q the summary
// alone, and the exit codes.
TEST_F(Doctor, ProgramReportsAndExits) {
    // Errors and findings are joined in one string, and the whole output is compared. The result
    // is the exit code, or -1 if the program could not be started or ended by a signal, which
    // matches no expected code.
    auto run = [&](const std::string& args, std::string* out) {
        std::string cmd = std::string(NALOFIX_BINARY) + " " + args + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        out->clear();
        char buf[512];
        size_t n;
        while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
        int status = p ? ::pclose(p) : -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string out;
    EXPECT_EQ(run(name, &out), 0);
    EXPECT_EQ(out, name + ": sound, 4 messages\n");
    Bytes d = data;
    // One changed field gives four findings: it differs from the highest message, from the chain
    // of 4 and from the 5 slots of the index, and it makes the slot at 4 * 12 = 48, left empty by
    // the kill, count as an entry.
    Put32(d, hdr::count, 6);
    Install(d, index);
    EXPECT_EQ(run(name, &out), 1);
    EXPECT_EQ(out, name + ".sqd at 8: highest_message 4 differs from message_count 6\n" + name +
                       ".sqd: message_count is 6, the message chain holds 4\n" + name +
                       ".sqi: holds 5 entries, message_count is 6\n" + name +
                       ".sqi at 48: entry 5: an empty slot\n" + name + ": damaged, 4 findings\n");
    EXPECT_EQ(run("-q " + name, &out), 1);
    EXPECT_EQ(out, name + ": damaged, 4 findings\n");
    EXPECT_EQ(run("--pack " + name, &out), 1);
    EXPECT_EQ(run("--repair " + name, &out), 0);
    EXPECT_EQ(out, name + ": repaired, 4 messages kept, 0 frames could not be read\n");
    // Of two areas, the first is sound and the second does not exist. The exit code is that of the
    // worse one, and the first still gets its line.
    EXPECT_EQ(run("-q " + name + " " + dir + "/none", &out), 2);
    EXPECT_EQ(
        out, name + ": sound, 4 messages\n" + dir +
                 "/none: could not be read: no Squish or JAM base and no directory of that name\n");
    EXPECT_EQ(run("--bogus", &out), 2);
}

// *.MSG areas.
class DoctorSdm : public sdmtest::SdmTest {};

TEST_F(DoctorSdm, FindsDamagedMessageFiles) {
    Env* env = Env::Default();
    PutMsg(2);
    PutMsg(3);
    // A stamp and one handled file (number 3), and an entry cut short.
    write_file(Path("nalo.tim"),
               std::string("\1\0\0\0\3\0\0\0", 8) + std::string(8, '\7') + std::string(5, '\2'));
    // The stamp file has 4 + 12 + 5 = 21 bytes: the stamp, one whole record and five bytes of
    // another. A record cut short is only a note and leaves the area sound, unlike a cut inside
    // the stamp itself, tested below.
    doctor::Report r = doctor::CheckSdm(env, dir);
    EXPECT_TRUE(Mentions(r.notes, "its last entry is cut short")) << Show(r.notes);
    EXPECT_EQ(r.ExitCode(), 0) << Show(r.findings);
    EXPECT_EQ(r.messages, 2u);

    sdmtest::RawHeader hwm;
    hwm.from = std::string(hwm_from);
    std::string hwm_file = hwm.Bytes() + "body";
    // The high-water mark is kept in the reply field of 1.msg at offset 184. The value 3 equals
    // the highest message, so it is still in range.
    sdmtest::PutLe16At(hwm_file, 184, 3);
    write_file(Path("1.msg"), hwm_file);
    r = doctor::CheckSdm(env, dir);
    EXPECT_EQ(r.ExitCode(), 0) << Show(r.findings);
    EXPECT_EQ(r.messages, 2u);  // the high-water-mark message is none

    // These damages are not undone between rounds, so later rows build on earlier ones: the
    // high-water mark is measured against message 5, which exists only since the row for the
    // subject. Each row therefore looks for its own line among a growing number of findings.
    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* finding;
    } cases[] = {
        {"a file shorter than its header", [&] { PutMsg(4, std::string(100, 'a')); },
         "4.msg: 100 bytes, shorter than the 190-byte"},
        {"a name without its NUL",
         [&] {
             sdmtest::RawHeader h;
             // The subject field is 72 bytes long, so 72 letters fill it and leave no room for the
             // NUL.
             h.subject = std::string(72, 'S');
             PutMsg(5, h.Bytes());
         },
         "5.msg at 72: subject has no terminating NUL"},
        {"a number with leading zeros",
         [&] { write_file(Path("007.msg"), sdmtest::RawHeader{}.Bytes()); },
         "007.msg: the name is no message number"},
        {"message number 0", [&] { write_file(Path("0.msg"), sdmtest::RawHeader{}.Bytes()); },
         "0.msg: the name is no message number"},
        {"a number above 16 bits",
         [&] { write_file(Path("65537.msg"), sdmtest::RawHeader{}.Bytes()); },
         "65537.msg: the name is no message number"},
        {"a high-water mark above every message",
         [&] {
             std::string f = hwm_file;
             // The highest message is 5 by now, as the files 007, 0 and 65537 do not count as
             // messages. A mark of 9 lies above it.
             sdmtest::PutLe16At(f, 184, 9);
             write_file(Path("1.msg"), f);
         },
         "1.msg at 184: the high-water mark 9 lies above the highest message 5"},
        {"a stamp file listing message 0",
         [&] {
             // After the 4-byte stamp comes a 12-byte record for message 3, so the next entry is
             // at 16. That one takes two records: a leading 0, the message number, here 0, and a
             // second half that begins with 0xFFFFFFFF.
             write_file(Path("nalo.tim"), std::string(4, '\1') + le32(3) + le32(1) + le32(2) +
                                              le32(0) + le32(0) + le32(1) + le32(0xFFFFFFFF) +
                                              le32(2) + le32(3));
         },
         "nalo.tim at 16: lists message number 0"},
        {"a stamp file listing message 65536",
         [&] {
             // The two-record entry for message 2 is valid and fills bytes 4 to 27. The leading 0
             // there must not be taken for message number 0; the finding belongs to the record at
             // 4 + 24 = 28.
             write_file(Path("nalo.tim"), std::string(4, '\1') + le32(0) + le32(2) + le32(1) +
                                              le32(0xFFFFFFFF) + le32(2) + le32(3) + le32(65536) +
                                              le32(1) + le32(2));
         },
         "nalo.tim at 28: lists message number 65536"},
        {"a stamp file cut inside its stamp", [&] { write_file(Path("nalo.tim"), "12"); },
         "nalo.tim: 2 bytes, cut inside its 4-byte stamp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        r = doctor::CheckSdm(env, dir);
        EXPECT_EQ(r.ExitCode(), 1);
        EXPECT_TRUE(Mentions(r.findings, c.finding)) << Show(r.findings);
    }
}

// An area of messages 3, 5, 7 and 9 with reply links (5 answers 3, 9 answers
// the gone 4) and the high-water mark 7 in 1.msg; the last scan handled 1, 3
// and 5 (listed in the stamp file), 7 and 9 are new.
class DoctorRenumber : public sdmtest::SdmTest {
  protected:
    // The number is the old one and both links hold old numbers as well. The text is different for
    // each message, so a test can recognise it under whatever number it ends up.
    struct Msg {
        uint32_t n;
        uint16_t reply_to, next_reply;
        std::string text;
    };
    const std::vector<Msg> msgs{
        {3, 0, 5, "three\r"}, {5, 3, 0, "five\r"}, {7, 0, 0, "seven\r"}, {9, 4, 0, "nine\r"}};

    // The same function writes the files and forms the expected ones, so a renumbered message can
    // be compared whole, with just its links changed. The 190-byte header is followed directly by
    // the text.
    static std::string File(uint16_t reply_to, uint16_t next_reply, const std::string& text,
                            const std::string& from = "Sender") {
        sdmtest::RawHeader h;
        h.from = from;
        h.reply_to = reply_to;
        h.next_reply = next_reply;
        return h.Bytes() + text;
    }

    // The change time is set by the system and cannot be chosen, so the tests read it from the
    // file and put it into the stamp file or compare it there.
    struct timespec Ctime(uint32_t n) const {
        struct stat st {};
        EXPECT_EQ(::stat(Path(std::to_string(n) + ".msg").c_str(), &st), 0);
        return st.st_ctim;
    }

    void Build() {
        // Everything is removed, including what a run cut short has left, so each call of Build
        // gives the same area again except for its times.
        for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e);
        write_file(Path("1.msg"), File(7, 0, "mark", hwm_from));
        for (const Msg& m : msgs) PutMsg(m.n, File(m.reply_to, m.next_reply, m.text));
        uint32_t stamp = UINT32_MAX;
        // The stamp is the earliest change time of all five files, read once they are all written,
        // since a write would alter it.
        for (uint32_t n : {1u, 3u, 5u, 7u, 9u}) stamp = std::min(stamp, uint32_t(Ctime(n).tv_sec));
        std::string tim(4, '\0');
        sqtest::Bytes b(4);
        Put32(b, 0, stamp);
        // Records for the mark and for messages 3 and 5 only: number, seconds and nanoseconds, 12
        // bytes each. Messages 7 and 9 have none, and this absence is what makes them new.
        for (uint32_t n : {1u, 3u, 5u}) {
            b.resize(b.size() + 12);
            Put32(b, b.size() - 12, n);
            Put32(b, b.size() - 8, uint32_t(Ctime(n).tv_sec));
            Put32(b, b.size() - 4, uint32_t(Ctime(n).tv_nsec));
        }
        write_file(Path("nalo.tim"), std::string(b.begin(), b.end()));
        stamp_ = stamp;
    }

    // The texts present under any number.
    std::multiset<std::string> Texts() const {
        // A multiset, so that a text present twice, under its old and its new number, is counted
        // twice and a copy left over is noticed.
        std::multiset<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            std::string f = e.path().filename();
            if (!f.ends_with(".msg")) continue;
            out.insert(read_file(e.path()).substr(190));
        }
        return out;
    }

    // The renumbered area, read from the layouts.
    void ExpectRenumbered() const {
        // The numbers 3, 5, 7, 9 become 2, 3, 4, 5, and the links follow: the pair 3 and 5 is now
        // 2 and 3. Message 9 answered 4, which did not exist; its link must become 0, because the
        // new 4 is another message.
        const struct {
            uint32_t n;
            uint16_t reply_to, next_reply;
            const char* text;
        } want[] = {
            {2, 0, 3, "three\r"}, {3, 2, 0, "five\r"}, {4, 0, 0, "seven\r"}, {5, 0, 0, "nine\r"}};
        for (const auto& w : want) {
            SCOPED_TRACE(w.n);
            std::string f = read_file(Path(std::to_string(w.n) + ".msg"));
            ASSERT_EQ(f.size(), 190 + std::strlen(w.text));
            EXPECT_EQ(sdmtest::Le16(f, 184), w.reply_to);
            EXPECT_EQ(sdmtest::Le16(f, 188), w.next_reply);
            EXPECT_EQ(f.substr(190), w.text);
            // The header before the links must be unchanged, which also shows that a message was
            // not written anew with other names or another date.
            EXPECT_EQ(f.substr(0, 184), File(0, 0, "").substr(0, 184));
        }
        // The numbers 3 and 5 are not in this list, as they are in use again for other messages.
        for (uint32_t gone : {6u, 7u, 9u})
            EXPECT_FALSE(scratch.exists(std::to_string(gone) + ".msg"));
        std::string one = read_file(Path("1.msg"));
        EXPECT_EQ(sdmtest::Le16(one, 184), 4);  // the mark follows message 7 to 4
        EXPECT_EQ(one.substr(190), "mark");
        EXPECT_FALSE(scratch.exists("nalofix.ren"));
        // The stamp stays; the handled files are listed under their new
        // numbers with their new change times; 4 and 5 stay new.
        std::string tim = read_file(Path("nalo.tim"));
        sqtest::Bytes t(tim.begin(), tim.end());
        // Each by its change time, then by its contents (two records each).
        ASSERT_EQ(t.size(), 4u + 3 * 12 + 3 * 24);
        EXPECT_EQ(Le32(t, 0), stamp_);
        uint32_t k = 0;
        // Each file has a 12-byte record in the first block and a 24-byte one in the second. For k
        // = 1, message 2, these are at 4 + 12 = 16 and at 40 + 24 = 64. The second holds the time
        // of the last modification and the size, split by 0xFFFFFFFF.
        for (uint32_t n : {1u, 2u, 3u}) {
            SCOPED_TRACE(n);
            struct stat st;
            ASSERT_EQ(::stat(Path(std::to_string(n) + ".msg").c_str(), &st), 0);
            EXPECT_EQ(Le32(t, 4 + 12 * k), n);
            EXPECT_EQ(Le32(t, 8 + 12 * k), uint32_t(Ctime(n).tv_sec));
            EXPECT_EQ(Le32(t, 12 + 12 * k), uint32_t(Ctime(n).tv_nsec));
            const size_t h = 4 + 3 * 12 + 24 * k;
            EXPECT_EQ(Le32(t, h), 0u);
            EXPECT_EQ(Le32(t, h + 4), n);
            EXPECT_EQ(Le32(t, h + 8), uint32_t(st.st_mtim.tv_sec));
            EXPECT_EQ(Le32(t, h + 12), 0xFFFFFFFFu);
            EXPECT_EQ(Le32(t, h + 16), uint32_t(st.st_mtim.tv_nsec));
            EXPECT_EQ(Le32(t, h + 20), uint32_t(st.st_size));
            ++k;
        }
        // The library sees the area as renumbered.
        MsgArea* a = MsgOpenArea(dir.c_str(), AreaOpenExisting, TypeSdm);
        ASSERT_NE(a, nullptr);
        // The library counts 1.msg with the high-water mark as a message, so it sees five where
        // the doctor reports four.
        EXPECT_EQ(a->message_count, 5u);
        EXPECT_EQ(a->highest_message, 5u);
        EXPECT_EQ(a->operations->GetHighWater(a), 4u);
        EXPECT_EQ(a->operations->CloseArea(a), 0);
    }

    uint32_t stamp_ = 0;
};

TEST_F(DoctorRenumber, RenumbersFromTwoWithLinksMarkAndStampFile) {
    Build();
    // Set to true beforehand, so that the false expected below must come from the call.
    bool damaged = true;
    doctor::FixResult res = doctor::RenumberSdm(Env::Default(), dir, &damaged);
    ASSERT_TRUE(res.done) << res.error;
    EXPECT_FALSE(damaged);
    EXPECT_EQ(res.kept, 4u);
    ExpectRenumbered();
    EXPECT_EQ(doctor::CheckSdm(Env::Default(), dir).ExitCode(), 0);
    // Renumbered already: nothing moves.
    res = doctor::RenumberSdm(Env::Default(), dir, &damaged);
    ASSERT_TRUE(res.done) << res.error;
    // On a renumbering, kept counts the messages that moved, so a second run gives 0 and not 4.
    EXPECT_EQ(res.kept, 0u);
}

// Without a high-water-mark message, message 1 is an ordinary one and moves
// up to 2; the messages behind it make room from the top down.
TEST_F(DoctorRenumber, OrdinaryFirstMessageMovesUp) {
    // Messages 1, 2 and 5 become 2, 3 and 4. Message 2 has to move to 3 before 1 can take its
    // place, or it would be overwritten, while 5 moves down. The links are shifted in the same
    // way: the answer to 2 becomes an answer to 3.
    PutMsg(1, File(0, 2, "a\r"));
    PutMsg(2, File(1, 0, "b\r"));
    PutMsg(5, File(2, 0, "c\r"));
    bool damaged = false;
    doctor::FixResult res = doctor::RenumberSdm(Env::Default(), dir, &damaged);
    ASSERT_TRUE(res.done) << res.error;
    EXPECT_FALSE(scratch.exists("1.msg"));
    EXPECT_FALSE(scratch.exists("5.msg"));
    EXPECT_EQ(read_file(Path("2.msg")), File(0, 3, "a\r"));
    EXPECT_EQ(read_file(Path("3.msg")), File(2, 0, "b\r"));
    EXPECT_EQ(read_file(Path("4.msg")), File(3, 0, "c\r"));
}

TEST_F(DoctorRenumber, DamagedAreaIsRefused) {
    Build();
    // Five bytes are too few for the header. One such file is enough to refuse the whole area, and
    // message 9 still under its old number shows that the renumbering had not moved it.
    PutMsg(11, "short");
    bool damaged = false;
    doctor::FixResult res = doctor::RenumberSdm(Env::Default(), dir, &damaged);
    EXPECT_FALSE(res.done);
    EXPECT_TRUE(damaged);
    EXPECT_TRUE(scratch.exists("9.msg"));
}

// A failure or a stop at any write loses no message; the next run completes
// the renumbering.
TEST_F(DoctorRenumber, FailureOrStopAtAnyWriteIsCompletedByTheNextRun) {
    Build();
    // The texts include that of the mark in 1.msg, so its loss would be noticed as well.
    const std::multiset<std::string> texts = Texts();
    StopEnv clean;
    bool damaged = false;
    ASSERT_TRUE(doctor::RenumberSdm(&clean, dir, &damaged).done);
    const uint64_t writes = clean.writes();
    ASSERT_GT(writes, 8u);
    auto clean_up_tmp = [&] {
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().ends_with(".tmp")) std::filesystem::remove(e);
    };
    for (uint64_t k = 1; k <= writes; ++k) {
        SCOPED_TRACE("write " + std::to_string(k));
        // For each write there are two rounds from a fresh area: first the write fails and the
        // program goes on, then the program stops in front of it.
        for (int stop = 0; stop < 2; ++stop) {
            Build();
            if (stop) {
                StopEnv env(nullptr, k - 1);
                (void)doctor::RenumberSdm(&env, dir, &damaged);
                clean_up_tmp();  // a stop's temporary file; swept once its writer is gone
            } else {
                FaultEnv env;
                env.FailNth(k, EIO);
                doctor::FixResult res = doctor::RenumberSdm(&env, dir, &damaged);
                if (!res.done) {
                    EXPECT_FALSE(res.error.empty());
                }
            }
            // Every text is there, at most once more.
            std::multiset<std::string> now = Texts();
            // A text may be there twice for the moment, under its old and its new number, but none
            // may be absent. The exact number is demanded only after the next run.
            for (const std::string& t : texts) EXPECT_GE(now.count(t), texts.count(t)) << t;
            doctor::FixResult res = doctor::RenumberSdm(Env::Default(), dir, &damaged);
            ASSERT_TRUE(res.done) << res.error;
            EXPECT_EQ(Texts(), texts);
            // The links, the mark and the stamp file must come out as in a run without
            // interruption. A second run that took the half-moved area for a new one would shift
            // the links twice and fail here.
            ExpectRenumbered();
        }
    }
}

TEST_F(DoctorSdm, ASparseMessageFileIsNotReadWhole) {
    PutMsg(2);
    // The file stays a valid message at its start, so only the size of 2^32 bytes stands in the
    // way; the area counts as unreadable, code 2, and not as damaged.
    std::filesystem::resize_file(Path("2.msg"), uintmax_t(1) << 32);
    doctor::Report r = doctor::CheckSdm(Env::Default(), dir);
    EXPECT_EQ(r.ExitCode(), 2);
    EXPECT_NE(r.unreadable.find("2.msg: its size is 4294967296 bytes"), std::string::npos)
        << r.unreadable;
}

TEST_F(DoctorSdm, MissingDirectoryCannotBeRead) {
    // An absent directory must not pass for an empty and therefore sound area.
    EXPECT_EQ(doctor::CheckSdm(Env::Default(), dir + "/none").ExitCode(), 2);
}

}  // namespace
