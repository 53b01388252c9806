// The layout checks find what is wrong in damaged files, and the check after
// a stop accepts the residue of one interrupted change but nothing beside it.
#include "testsupport/layout_check.h"

#include "api_jam_testutil.h"
#include "api_sdm_testutil.h"
#include "api_sq_testutil.h"

namespace {

using layout::Mode;

// Builds small message bases in three formats, damages a copy in one known way at a time and
// compares what the layout checks report in their two modes. The Squish and JAM tests are tables:
// a case holds a function that edits raw bytes, a piece of text the strict check must report, and
// whether the check after a stop must stay silent. The Squish bytes come from a base the library
// itself wrote, the JAM bytes are put together by hand, and the *.MSG test works on files in a
// directory. The offsets in the cases follow from these layouts, so changing a fixture's messages
// or texts moves them.
bool Mentions(const std::vector<std::string>& findings, const std::string& what) {
    for (const std::string& f : findings)
        if (f.find(what) != std::string::npos) return true;
    return false;
}

// Puts each finding on a line of its own behind a failed assertion, so that the log shows
// everything the check reported.
std::string Show(const std::vector<std::string>& findings) {
    std::string s;
    for (const std::string& f : findings) s += "\n  " + f;
    return s;
}

// Stores v with its lowest byte first and grows the buffer when the four bytes would end past it,
// so the append helpers can write an entry beyond the end of the index.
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
        // Killing the middle message gives the base both a chain of two messages and one free
        // frame, and moves m3 down to index entry 1.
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
    // A copy of m3's frame serves as the new one: its 242 bytes and 28 bytes of frame header make
    // 270, the same step that leads from 256 to 526. It is copied out first because a vector must
    // not be given iterators into itself on insert.
    sqtest::Bytes frame(d.begin() + 796, d.begin() + 796 + 270);
    d.insert(d.end(), frame.begin(), frame.end());
    Put32(d, end + sqtest::frm::prev, 796);
    Put32(d, end + sqtest::frm::next, 0);
    // An entry takes 12 bytes (frame offset, UID, name hash), so entry 2 starts at 24. The UID of
    // 0 sets it apart from a message's entry, and the strict check reports it as an intent record.
    Put32(i, 24, end);
    Put32(i, 28, 0);
    Put32(i, 32, 4);
}

// What a writer that does not record its change leaves of an append: the
// frame and the message's entry behind the count, as it will be counted.
void EntryAboutToBeCounted(sqtest::Bytes& d, sqtest::Bytes& i) {
    InterruptedAppend(d, i);
    // With the next UID and a real name hash the entry looks like that of an ordinary message.
    // Nothing marks it as a change under way, so the check after a stop must refuse it.
    Put32(i, 28, sqtest::Le32(d, sqtest::hdr::next_uid));
    Put32(i, 32, layout::IndexNameHash("Sysop"));
}

// An append of ours counted, its entry not yet written in place of its record.
void CountedAppend(sqtest::Bytes& d, sqtest::Bytes& i) {
    // Taken before InterruptedAppend lengthens d: the old size is where the new frame starts, the
    // size afterwards is the new end_offset.
    const uint32_t end = uint32_t(d.size());
    InterruptedAppend(d, i);
    // The old last frame now leads on to the new one, and header and chain agree on three
    // messages. Only index entry 2 still holds the record with UID 0.
    Put32(d, 796 + sqtest::frm::next, end);
    Put32(d, sqtest::hdr::last_frame, end);
    Put32(d, sqtest::hdr::count, 3);
    Put32(d, sqtest::hdr::highest, 3);
    Put32(d, sqtest::hdr::next_uid, sqtest::Le32(d, sqtest::hdr::next_uid) + 1);
    Put32(d, sqtest::hdr::end_offset, uint32_t(d.size()));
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
             // Frame 526 is the only free one, so with both ends of the free chain cleared neither
             // chain reaches it.
             Put32(d, sqtest::hdr::first_free, 0);
             Put32(d, sqtest::hdr::last_free, 0);
         },
         "on no chain", false},
        {"UIDs out of order",
         [](auto&, auto& i) {
             // Swaps the UIDs of the two entries, at 4 and at 12 + 4 = 16, so that they read 3, 1
             // instead of rising.
             Put32(i, 4, 3);
             Put32(i, 16, 1);
         },
         "UID out of order", false},
        {"a hash not of the addressee", [](auto&, auto& i) { Put32(i, 8, 12345); },
         "not its addressee's", false},
        {"a count above the chain",
         [](auto& d, auto&) {
             // The chain still has two messages, the frames at 256 and 796, while the header
             // claims three.
             Put32(d, sqtest::hdr::count, 3);
             Put32(d, sqtest::hdr::highest, 3);
         },
         "the index counts 3", false},
        {"a stale entry behind the count",
         [](auto&, auto& i) {
             // Puts the killed m2 back behind the two counted entries. It carries a UID, so it
             // cannot pass for an intent record.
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
        {"an interrupted append counted", CountedAppend, "intent record", true},
        {"another writer's entry about to be counted", EntryAboutToBeCounted,
         "behind the count is not empty", false},
        {"an interrupted append beside a lost free frame",
         [](auto& d, auto& i) {
             // The append alone would be accepted. The lost free frame is no part of it and must
             // still be reported in the mode that excuses the append.
             InterruptedAppend(d, i);
             Put32(d, sqtest::hdr::first_free, 0);
             Put32(d, sqtest::hdr::last_free, 0);
         },
         "on no chain", false},
        {"a kill record in the last counted slot of a frame still linked",
         [](auto&, auto& i) {
             // Entry 1, at 12, keeps the offset of m3's frame but has its UID set to 0, while the
             // frame stays on the message chain, as when a kill stops early.
             Put32(i, 12, 796);
             Put32(i, 16, 0);
             Put32(i, 20, 1);
         },
         "intent record", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages fresh copies, so no damage carries over to the next one.
        sqtest::Bytes d = data, i = index;
        c.damage(d, i);
        std::vector<std::string> strict = layout::CheckSquishBytes(d, i, Mode::Strict);
        // An empty strict text means that no finding is allowed, not that any finding will do.
        if (*c.strict)
            EXPECT_TRUE(Mentions(strict, c.strict)) << Show(strict);
        else
            EXPECT_TRUE(strict.empty()) << Show(strict);
        std::vector<std::string> after = layout::CheckSquishBytes(d, i, Mode::AfterStop);
        // Works both ways: residue that is refused fails the case, and so does damage that is
        // accepted.
        EXPECT_EQ(after.empty(), c.after_stop) << Show(after);
    }
}

TEST_F(SquishLayoutCheck, DataFileOfAnEmptyBaseWithoutItsIndexIsResidueOfACreate) {
    // The base still holds two messages here, which no interrupted create leaves behind, so the
    // missing index must be reported even after a stop.
    std::filesystem::remove(sqi());
    EXPECT_TRUE(Mentions(layout::CheckSquish(name, Mode::AfterStop), "without its index"));
    // Creates the base anew under the same name, now empty. Taking its index away then gives the
    // state of a create stopped between its two files.
    MsgArea* a = MsgOpenArea(name.c_str(), AreaCreate, TypeSquish);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    std::filesystem::remove(sqi());
    EXPECT_TRUE(layout::CheckSquish(name, Mode::AfterStop).empty());
    EXPECT_TRUE(Mentions(layout::CheckSquish(name, Mode::Strict), "without its index"));
}

// A JAM base laid out from the layout: message 1, message 2 killed, message
// 3; each header with the subfields of a sender, an addressee and a subject.
struct JamBase3 {
    jamtest::Files f;
    // Where the header of message n starts in the header file, at h[n - 1]; the cases aim their
    // records and patches with it.
    uint32_t h[3] = {};
    JamBase3() {
        using namespace jamtest;
        f.jhr = BaseHeader(2, 1);
        for (uint32_t n = 1; n <= 3; ++n) {
            Hdr m;
            m.subfields = Sub(2, "Me") + Sub(3, "Sysop") + Sub(6, "m" + std::to_string(n));
            m.number = n;
            // The top bit marks the header as deleted. Message 2 keeps its header and text; the
            // bit and its empty index record are what show the kill.
            m.attribute = n == 2 ? 0x80000000 : 0;
            m.text_offset = f.AddText("text\r");
            m.text_len = 5;
            h[n - 1] = f.AddHeader(m);
        }
        // A record is 8 bytes, a CRC and then a header offset, in the order of message numbers.
        // Message n has its record at (n - 1) * 8, which is why the cases patch at 0, 8 and 16.
        f.jdx = Record(NameCrc("Sysop"), h[0]) + EmptyRecord() + Record(NameCrc("Sysop"), h[2]);
    }
};

TEST(JamLayoutCheck, FindsDamageAndAcceptsOnlyResidue) {
    using namespace jamtest;
    using Files = jamtest::Files;
    const JamBase3 base;
    const uint32_t h1 = base.h[0], h2 = base.h[1], h3 = base.h[2];
    struct Case {
        const char* what;
        std::function<void(Files&)> damage;
        const char* strict;  // a finding the strict check gives, or "" for none
        bool after_stop;     // the check after a stop accepts the files
    } cases[] = {
        {"nothing", [](Files&) {}, "", true},
        {"a record naming no header", [&](Files& f) { f.jdx.replace(4, 4, le32(h1 + 4)); },
         "names no header", false},
        {"a record naming a header of another number",
         [&](Files& f) { f.jdx.replace(16, 8, Record(NameCrc("Sysop"), h1)); }, "another number",
         false},
        // A kill stopped after its header's bit, the one residue.
        {"a record naming its own header marked deleted",
         [&](Files& f) { f.jdx.replace(8, 8, Record(NameCrc("Sysop"), h2)); }, "deleted header",
         true},
        {"a killed header named and a header no record names",
         [&](Files& f) {
             // Other cases of this table show each of these two states accepted on its own, but
             // one stopped change does not leave both.
             f.jdx.replace(8, 8, Record(NameCrc("Sysop"), h2));
             f.jdx.replace(16, 8, EmptyRecord());
         },
         "deleted header", false},
        {"a CRC that is not the addressee's",
         [&](Files& f) { f.jdx.replace(0, 4, le32(NameCrc("Other"))); }, "not its addressee's",
         false},
        {"a half empty record", [&](Files& f) { f.jdx.replace(8, 4, le32(5)); }, "half empty",
         false},
        {"an index cut inside a record", [&](Files& f) { f.jdx.resize(20); }, "multiple of 8",
         false},
        {"a text outside the text file", [&](Files& f) { f.jdt.resize(12); },
         "outside the text file", false},
        {"a header cut short at the end", [&](Files& f) { f.jhr.resize(f.jhr.size() - 3); },
         "no whole message header", false},
        {"a MSGID CRC not of its MSGID",
         [&](Files& f) { jamtest::Put32(f.jhr, h3 + hdr_at::msgid_crc, 1234); },
         "CRC of subfield 4", false},
        {"an unknown reserved byte in the base header", [&](Files& f) { f.jhr[600] = 1; },
         "reserved base header byte", false},
        {"active_msgs one off", [&](Files& f) { jamtest::Put32(f.jhr, base_at::active_msgs, 3); },
         "active_msgs 3", true},
        {"active_msgs two off", [&](Files& f) { jamtest::Put32(f.jhr, base_at::active_msgs, 0); },
         "active_msgs 0", false},
        // What a stop leaves: the old header of a move no longer named, a
        // new header at the end no record names yet.
        {"a header no record names", [&](Files& f) { f.jdx.replace(16, 8, EmptyRecord()); },
         "no record names it", true},
        {"a new header not named yet",
         [&](Files& f) {
             // Number 4 lies behind the three records of the index, so this header stands at the
             // end with nothing naming it.
             Hdr m;
             m.subfields = Sub(3, "Sysop");
             m.number = 4;
             f.AddHeader(m);
         },
         "no record names it", true},
        {"two headers no record names",
         [&](Files& f) {
             // One unnamed header may be left by a stop, two may not: here both h1 and h3 lose
             // their records.
             f.jdx.replace(16, 8, EmptyRecord());
             f.jdx.replace(0, 8, EmptyRecord());
         },
         "no record names it", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Files f = base.f;
        c.damage(f);
        // Files keeps its contents in strings, while the check takes Bytes.
        auto bytes = [](const std::string& s) { return sqtest::Bytes(s.begin(), s.end()); };
        std::vector<std::string> strict =
            layout::CheckJamBytes(bytes(f.jhr), bytes(f.jdt), bytes(f.jdx), {}, Mode::Strict);
        if (*c.strict)
            EXPECT_TRUE(Mentions(strict, c.strict)) << Show(strict);
        else
            EXPECT_TRUE(strict.empty()) << Show(strict);
        std::vector<std::string> after =
            layout::CheckJamBytes(bytes(f.jhr), bytes(f.jdt), bytes(f.jdx), {}, Mode::AfterStop);
        EXPECT_EQ(after.empty(), c.after_stop) << Show(after);
    }
}

class SdmLayoutCheck : public sdmtest::SdmTest {};

TEST_F(SdmLayoutCheck, FindsShortFilesOpenFieldsAndLeftTemporaryFiles) {
    sdmtest::RawHeader h;
    PutMsg(2);
    // With one whole message even the strict check finds nothing, so the findings below come from
    // the files added next.
    EXPECT_TRUE(layout::CheckSdm(dir, Mode::Strict).empty());
    PutMsg(3, "");
    // from_name has 36 bytes, so 36 letters fill it and leave no room for the NUL.
    h.from = std::string(36, 'F');
    PutMsg(4, h.Bytes());
    write_file(Path(".msgapi-1-1-host.tmp"), "");
    std::vector<std::string> strict = layout::CheckSdm(dir, Mode::Strict);
    EXPECT_TRUE(Mentions(strict, "3.msg is shorter than a stored header")) << Show(strict);
    EXPECT_TRUE(Mentions(strict, "4.msg: from_name is not NUL-terminated")) << Show(strict);
    EXPECT_TRUE(Mentions(strict, "left behind")) << Show(strict);
    std::filesystem::remove(Path("3.msg"));
    std::filesystem::remove(Path("4.msg"));
    // Once the two damaged messages are gone only the temporary file remains: accepted as residue
    // after a stop, still a finding for the strict check.
    EXPECT_TRUE(layout::CheckSdm(dir, Mode::AfterStop).empty());
    EXPECT_FALSE(layout::CheckSdm(dir, Mode::Strict).empty());
}

}  // namespace
