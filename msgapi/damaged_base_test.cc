// Damaged message bases: a valid base is damaged byte by byte (fields set to
// hostile values, bytes flipped, files cut short) and each damaged copy is
// opened, read through, written and killed in. Every operation must come back
// with a result; a crash, a hang or a sanitizer report fails the test, and no
// length handed out may exceed what the files hold.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "api_sdm_testutil.h"
#include "api_sq_testutil.h"

namespace {

// Replaces a file by a new one: truncating files in place makes the file
// system flush them, which would slow these many rounds down.
void Replace(const std::string& path, const std::string& bytes) {
    ::unlink(path.c_str());
    write_file(path, bytes);
}

// Reads every message of the area the way the scanner does and checks the
// lengths against the size of the files behind them.
void ReadThrough(MsgArea* a, uint64_t file_bytes) {
    const MsgOps* ops = a->operations;
    uint32_t count = std::min<uint32_t>(a->message_count, 40);
    for (uint32_t n = 1; n <= count + 1; ++n) {
        MsgHandle* m = ops->OpenMsg(a, OpenReadWrite, int32_t(n));
        if (!m) continue;
        uint32_t tl = ops->GetTextLen(m);
        uint32_t cl = ops->GetCtrlLen(m);
        if (cl == 0xFFFFFFFFu) cl = 0;
        EXPECT_LE(tl, file_bytes) << "message " << n;
        EXPECT_LE(cl, file_bytes) << "message " << n;
        if (tl <= file_bytes && cl <= file_bytes) {
            std::vector<char> text(size_t(tl) + 1), ctrl(size_t(cl) + 1);
            Xmsg x;
            int32_t got = ops->ReadMsg(m, &x, 0, tl, tl ? text.data() : nullptr, cl,
                                       cl ? ctrl.data() : nullptr);
            EXPECT_LE(got, int32_t(tl));
            // A header handed out is clean whatever was stored.
            if (got >= 0) {
                EXPECT_EQ(x.from_name[35], 0);
                EXPECT_EQ(x.subject[71], 0);
                EXPECT_EQ(x.date_text[19], 0);
            }
            // The scanner's header rewrite of a scanned message.
            x.attributes |= AttrRead;
            ops->WriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr);
        }
        EXPECT_EQ(ops->CloseMsg(m), 0);
    }
    // Walking by the links from the first message stops within bounds.
    if (MsgHandle* m = ops->OpenMsg(a, OpenRead, 1)) {
        ops->CloseMsg(m);
        for (int i = 0; i < 50; ++i) {
            MsgHandle* next = ops->OpenMsg(a, OpenRead, MsgNext);
            if (!next) break;
            ops->CloseMsg(next);
        }
    }
    for (uint32_t uid : {1u, 3u, 0x7FFFFFFFu})
        for (uint16_t kind : {MatchExact, MatchAtOrAbove, MatchAtOrBelow})
            ops->UidToMsgn(a, uid, kind);
    ops->GetHighWater(a);
    ops->MsgnToUid(a, 2);
}

// Writes, replaces and kills in the area, unlocked and then locked.
void WriteAndKill(MsgArea* a) {
    const MsgOps* ops = a->operations;
    for (int locked = 0; locked < 2; ++locked) {
        if (locked && ops->Lock(a) != 0) return;
        if (MsgHandle* m = ops->OpenMsg(a, OpenCreate, 0)) {
            Xmsg x;
            std::strcpy(x.to_name, "Sysop");
            std::strcpy(x.subject, "new");
            const char ctrl[] = "\x01MSGID: 1:2/3 4";
            ops->WriteMsg(m, 0, &x, "new text", 8, 20, sizeof ctrl, ctrl);
            ops->WriteMsg(m, 1, nullptr, "more", 4, 0, 0, nullptr);
            ops->CloseMsg(m);
        }
        ops->KillMsg(a, 1);
        ops->KillMsg(a, a->message_count);
        if (locked) ops->Unlock(a);
    }
}

class DamagedSquish : public sqtest::SquishTest {
  protected:
    // Five messages with control information; 2 and 4 killed, so that the
    // free chain holds two frames.
    void SetUp() override {
        SquishTest::SetUp();
        MsgArea* a = Create();
        ASSERT_NE(a, nullptr);
        for (int i = 1; i <= 5; ++i) {
            std::string s = "m" + std::to_string(i);
            ASSERT_EQ(Put(a, s, std::string(size_t(20 * i), char('a' + i)), "\x01PID: t\x01X: y"),
                      0);
        }
        ASSERT_EQ(a->operations->KillMsg(a, 4), 0);
        ASSERT_EQ(a->operations->KillMsg(a, 2), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        data = sqtest::ReadFile(sqd());
        index = sqtest::ReadFile(sqi());
        ASSERT_EQ(index.size(), 60u);
        // Frame offsets, from the index and the free chain.
        for (size_t i = 0; i < 3; ++i) frames.push_back(sqtest::Le32(index, 12 * i));
        frames.push_back(sqtest::Le32(data, sqtest::hdr::first_free));
        frames.push_back(sqtest::Le32(data, sqtest::hdr::last_free));
    }

    // Opens the damaged files and works through them.
    void Exercise(const sqtest::Bytes& d, const sqtest::Bytes& i) {
        Replace(sqd(), std::string(d.begin(), d.end()));
        Replace(sqi(), std::string(i.begin(), i.end()));
        MsgArea* a = MsgOpenArea(name.c_str(), AreaOpenExisting, TypeSquish);
        if (!a) return;
        ReadThrough(a, d.size());
        WriteAndKill(a);
        EXPECT_EQ(a->operations->CloseArea(a), 0);
    }

    sqtest::Bytes data, index;
    std::vector<uint32_t> frames;
};

void Put32(sqtest::Bytes& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4 && at + size_t(k) < b.size(); ++k)
        b[at + size_t(k)] = uint8_t(v >> (8 * k));
}

TEST_F(DamagedSquish, HostileFieldValues) {
    const uint32_t size = uint32_t(data.size());
    std::vector<uint32_t> values = {0,    1,         12,         255,        256,       size - 4,
                                    size, size + 64, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFF00};
    for (uint32_t f : frames) values.push_back(f), values.push_back(f + 28);

    // Every 32-bit field of the base header, the frame headers and the index
    // (16-bit fields are covered by the 32-bit writes over them).
    std::vector<std::pair<bool, size_t>> fields;  // (in index file, offset)
    for (size_t at = 0; at < 132; at += 2) fields.push_back({false, at});
    for (uint32_t f : frames)
        for (size_t at = 0; at < 28; at += 2) fields.push_back({false, f + at});
    for (size_t at = 0; at < index.size(); at += 4) fields.push_back({true, at});

    for (auto [in_index, at] : fields) {
        for (uint32_t v : values) {
            SCOPED_TRACE(testing::Message()
                         << (in_index ? "index" : "data") << " offset " << at << " value " << v);
            sqtest::Bytes d = data, i = index;
            Put32(in_index ? i : d, at, v);
            Exercise(d, i);
            if (HasFailure()) return;
        }
    }
}

TEST_F(DamagedSquish, FlippedBytesAndCutFiles) {
    std::mt19937 rng(4711);
    for (int round = 0; round < 400; ++round) {
        sqtest::Bytes d = data, i = index;
        int flips = 1 + int(rng() % 4);
        for (int k = 0; k < flips; ++k) {
            sqtest::Bytes& b = rng() % 4 == 0 ? i : d;
            b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
        }
        SCOPED_TRACE(testing::Message() << "flip round " << round);
        Exercise(d, i);
        if (HasFailure()) return;
    }
    for (size_t cut = 0; cut <= data.size(); cut += (cut < 300 ? 1 : 7)) {
        SCOPED_TRACE(testing::Message() << "data cut at " << cut);
        Exercise(sqtest::Bytes(data.begin(), data.begin() + long(cut)), index);
        if (HasFailure()) return;
    }
    for (size_t cut = 0; cut <= index.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << "index cut at " << cut);
        Exercise(data, sqtest::Bytes(index.begin(), index.begin() + long(cut)));
        if (HasFailure()) return;
    }
}

// Another program cuts the data file short while the base is open and a
// message is open: the reads of what is gone fail, and nothing crashes.
// The messages are larger than the read window, so their texts are read
// from the file, not from what the window held at open.
TEST_F(DamagedSquish, DataFileCutShortWhileRead) {
    MsgArea* a = Create();
    ASSERT_NE(a, nullptr);
    const std::string big(300000, 'x');
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Put(a, "big", big, "\x01PID: t"), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);

    a = MsgOpenArea(name.c_str(), AreaOpenExisting, TypeSquish);
    ASSERT_NE(a, nullptr);
    const MsgOps* ops = a->operations;
    MsgHandle* first = ops->OpenMsg(a, OpenRead, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(::truncate(sqd().c_str(), 4096), 0);
    std::vector<char> text(big.size() + 1);
    Xmsg x;
    EXPECT_EQ(ops->ReadMsg(first, &x, 0, uint32_t(big.size()), text.data(), 0, nullptr), -1);
    EXPECT_EQ(ops->CloseMsg(first), 0);
    EXPECT_EQ(ops->OpenMsg(a, OpenRead, 3), nullptr);
    EXPECT_EQ(ops->CloseArea(a), 0);
}

// A free chain whose only frame links on to no frame: a kill must not hang
// its frame behind that link, and a new message must not take that frame,
// whose damaged link would become the head of the chain. Either made the
// base one that no longer opens. The base still opens afterwards, the
// header's free chain begins at a frame, and every message reads.
TEST_F(DamagedSquish, DamagedLinkInTheFreeChainNeverReachesTheHeader) {
    for (int kill_first = 0; kill_first < 2; ++kill_first) {
        SCOPED_TRACE(kill_first ? "kill, then a new message" : "a new message alone");
        MsgArea* a = Create();
        ASSERT_NE(a, nullptr);
        for (const char* s : {"one", "two", "three"}) ASSERT_EQ(Put(a, s, std::string(60, 'x')), 0);
        ASSERT_EQ(a->operations->KillMsg(a, 2), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        const uint32_t free_frame = sqtest::Le32(sqtest::ReadFile(sqd()), sqtest::hdr::first_free);
        ASSERT_NE(free_frame, 0u);
        sqtest::Poke32(sqd(), free_frame + sqtest::frm::next, 0x00F90000);

        a = Open();
        ASSERT_NE(a, nullptr);
        if (kill_first) {
            EXPECT_EQ(a->operations->KillMsg(a, 1), -1);  // refused, nothing written
        }
        EXPECT_EQ(Put(a, "new", "short"), 0);  // behind the last frame
        ASSERT_EQ(a->operations->CloseArea(a), 0);

        const sqtest::Bytes d = sqtest::ReadFile(sqd());
        EXPECT_EQ(sqtest::Le32(d, sqtest::hdr::first_free), free_frame);
        EXPECT_EQ(sqtest::Le32(d, free_frame), SQUISH_FRAME_ID);
        a = Open();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(Subject(a, 1), "one");
        EXPECT_EQ(Subject(a, 2), "three");
        EXPECT_EQ(Subject(a, 3), "new");
        EXPECT_EQ(a->operations->CloseArea(a), 0);
    }
}

// A change checks the frames it will link onto or past before it writes
// anything: one that met a damaged link halfway left its record behind, and
// every later open, which completes such a record first, failed. Each case
// damages one link of a base of three messages (the second
// killed, so that the free chain holds one frame; the test above damages the
// free frame's own link), then kills message 1 or writes a new one. The
// change is refused; afterwards the files are as before, the base opens and
// every message reads.
TEST_F(DamagedSquish, ChangeNeverLeavesADamagedBaseUnopenable) {
    enum Change { Kill, New, Replace };  // of message 1, or a new message
    struct Case {
        const char* name;
        size_t at;       // an offset in the data file
        uint32_t value;  // written there
        Change change;
    };
    const Case cases[] = {
        {"kill, only last_free set", sqtest::hdr::first_free, 0, Kill},
        {"new message, last_frame names no frame", sqtest::hdr::last_frame, 300, New},
        {"kill, message 1 links on to no frame", 256 + sqtest::frm::next, 300, Kill},
        {"kill, message 1 runs past the end", 256 + sqtest::frm::length, 0x7FFFFFFF, Kill},
        {"replacement, message 1 runs past the end", 256 + sqtest::frm::length, 0x7FFFFFFF,
         Replace},
    };
    auto change = [this](MsgArea* a, Change c) -> int32_t {
        if (c == Kill) return a->operations->KillMsg(a, 1);
        if (c == New) return Put(a, "new", "short");
        MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 1);
        if (!m) return -1;
        Xmsg x;
        std::strcpy(x.subject, "replaced");
        const int32_t rc = a->operations->WriteMsg(m, 0, &x, "text", 4, 4, 0, nullptr);
        return a->operations->CloseMsg(m) == 0 ? rc : -1;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MsgArea* a = Create();
        ASSERT_NE(a, nullptr);
        for (const char* s : {"one", "two", "three"}) ASSERT_EQ(Put(a, s, std::string(60, 'x')), 0);
        ASSERT_EQ(a->operations->KillMsg(a, 2), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        ASSERT_NE(sqtest::Le32(sqtest::ReadFile(sqd()), sqtest::hdr::first_free), 0u);
        sqtest::Poke32(sqd(), c.at, c.value);
        const sqtest::Bytes damaged = sqtest::ReadFile(sqd());

        a = Open();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(change(a, c.change), -1);
        ASSERT_EQ(a->operations->CloseArea(a), 0);

        EXPECT_EQ(sqtest::ReadFile(sqd()), damaged);  // a refused change writes nothing
        // Each message by its index entry, in an area of its own: from
        // message 1 the way to the next one is the damaged link.
        const char* const subjects[] = {"one", "three"};
        for (int32_t n = 1; n <= 2; ++n) {
            a = Open();
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(Subject(a, n), subjects[n - 1]);
            EXPECT_EQ(a->operations->CloseArea(a), 0);
        }
    }
}

// A frame header size the frames were not laid out with (1024 here, in a
// base whose frames have the usual 28) makes the free frame reach over the
// message behind it. A new message in that frame would overwrite the
// header of the last message, which it must link to afterwards: the write
// is refused before anything is written, and the base still opens.
TEST_F(DamagedSquish, NewMessageNeverOverwritesTheFramesItLinksTo) {
    MsgArea* a = Create();
    ASSERT_NE(a, nullptr);
    for (const char* s : {"one", "two", "three"}) ASSERT_EQ(Put(a, s, std::string(60, 'x')), 0);
    ASSERT_EQ(a->operations->KillMsg(a, 2), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    sqtest::Bytes d = sqtest::ReadFile(sqd());
    Put32(d, 130, 1024);  // frame_header_size; the reserved bytes behind stay 0
    // The file ends where the free frame ends by that size, as a frame must.
    const uint32_t free_at = sqtest::Le32(d, sqtest::hdr::first_free);
    d.resize(free_at + 1024 + sqtest::Le32(d, free_at + sqtest::frm::length), 0);
    Replace(sqd(), std::string(d.begin(), d.end()));
    const sqtest::Bytes index = sqtest::ReadFile(sqi());

    a = Open();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Put(a, "new", "short"), -1);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_EQ(sqtest::ReadFile(sqi()), index);
    a = Open();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->message_count, 2u);
    EXPECT_EQ(a->operations->CloseArea(a), 0);
}

// A kill record that names a message still in the index is no kill of
// ours: completing it would free that message's frame. Some damage left it
// right behind the count, where the open looks for records, or further
// behind, where a new message would bring it next to the count; a new
// message clears that slot first.
TEST_F(DamagedSquish, StaleKillRecordNeverKillsAnIndexedMessage) {
    for (uint32_t slot : {2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "record in slot " << slot);
        MsgArea* a = Create();
        ASSERT_NE(a, nullptr);
        for (const char* s : {"one", "two"}) ASSERT_EQ(Put(a, s, "text"), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        sqtest::Bytes i = sqtest::ReadFile(sqi());
        const uint32_t first = sqtest::Le32(i, 0);
        i.resize(size_t(slot + 1) * 12, 0);
        Put32(i, slot * 12, first);  // {frame of message 1, 0, kill}
        Put32(i, slot * 12 + 8, 1);
        Replace(sqi(), std::string(i.begin(), i.end()));

        a = Open();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(Put(a, "three", "text"), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        // Behind the three entries, nothing: the record was left alone in
        // slot 2 until the new entry took its place, and cleared from slot 3
        // before the new message was counted.
        const sqtest::Bytes three = sqtest::ReadFile(sqi());
        for (size_t at = 3 * 12; at < three.size(); ++at) EXPECT_EQ(three[at], 0) << at;

        a = Open();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(Put(a, "four", "text"), 0);  // a change, which completes records first
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        a = Open();
        ASSERT_NE(a, nullptr);
        const char* const subjects[] = {"one", "two", "three", "four"};
        for (int32_t n = 1; n <= 4; ++n) EXPECT_EQ(Subject(a, n), subjects[n - 1]) << n;
        EXPECT_EQ(a->operations->CloseArea(a), 0);
    }
}

// A whole frame behind the messages and its entry behind the count, with
// the next UID: what another writer leaves while it is about to count a new
// message, or leaves for good when it stops there. No record of ours names
// it, so opening the base, reading it and closing it write no byte, and the
// message is not counted.
TEST_F(DamagedSquish, EntryAnotherWriterIsAboutToCountIsLeftAsItIs) {
    MsgArea* a = Create();
    ASSERT_NE(a, nullptr);
    for (const char* s : {"one", "two"}) ASSERT_EQ(Put(a, s, "text"), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    sqtest::Bytes d = sqtest::ReadFile(sqd()), i = sqtest::ReadFile(sqi());
    const uint32_t last = sqtest::Le32(d, sqtest::hdr::last_frame);
    const uint32_t end = uint32_t(d.size());
    const uint32_t length = sqtest::Le32(d, last + sqtest::frm::length);
    d.insert(d.end(), d.begin() + last, d.begin() + last + 28 + length);
    Put32(d, end + sqtest::frm::prev, last);
    Put32(d, end + sqtest::frm::next, 0);
    i.resize(3 * 12, 0);
    Put32(i, 24, end);
    Put32(i, 28, sqtest::Le32(d, sqtest::hdr::next_uid));
    Put32(i, 32, sqtest::Le32(i, 20));
    Replace(sqd(), std::string(d.begin(), d.end()));
    Replace(sqi(), std::string(i.begin(), i.end()));

    for (uint16_t mode : {AreaOpenExisting, AreaCreateIfMissing, AreaOpenReadOnly}) {
        SCOPED_TRACE(mode);
        a = MsgOpenArea(name.c_str(), mode, TypeSquish);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->message_count, 2u);
        EXPECT_EQ(Subject(a, 2), "two");
        ASSERT_EQ(a->operations->Lock(a), 0);
        EXPECT_EQ(a->operations->UidToMsgn(a, sqtest::Le32(i, 28), MatchExact), 0u);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        EXPECT_EQ(sqtest::ReadFile(sqd()), d);
        EXPECT_EQ(sqtest::ReadFile(sqi()), i);
    }
}

// *.MSG files written by other programs: cut short, flipped, with hostile
// kludge bytes.
class DamagedSdm : public sdmtest::SdmTest {
  protected:
    void Exercise(const std::string& bytes) {
        Replace(Path("2.msg"), bytes);
        MsgArea* a = Open(TypeSdm | TypeEcho, AreaOpenExisting);
        ASSERT_NE(a, nullptr);
        ReadThrough(a, bytes.size());
        if (MsgHandle* m = a->operations->OpenMsg(a, OpenReadWrite, 2)) {
            // The length requests alone, before any read.
            uint32_t tl = a->operations->GetTextLen(m);
            EXPECT_LE(tl, bytes.size());
            a->operations->CloseMsg(m);
        }
        EXPECT_EQ(a->operations->CloseArea(a), 0);
    }
};

TEST_F(DamagedSdm, CutFlippedAndHostileMessageFiles) {
    sdmtest::RawHeader h;
    h.times_read = 3;
    h.cost = 0xFFFC;
    std::string text =
        "\r\n\x01INTL 2:200/300 1:100/5\r\x01"
        "FMPT 7\r\x01TOPT\rAREA:X\r\x01MSGID: 1:100/5.7 1234\x8d\x01\r\rHello\rSEEN-BY: 1/2\r";
    const std::string good = h.Bytes() + text + '\0';

    for (size_t cut = 0; cut <= good.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        Exercise(good.substr(0, cut));
        if (HasFailure()) return;
    }
    const char hostile[] = {'\0', '\x01', '\r', '\n', '\x8d', ' ', '\xff', 'A', '9'};
    for (size_t at = 0; at < good.size(); ++at) {
        for (char c : hostile) {
            std::string b = good;
            b[at] = c;
            SCOPED_TRACE(testing::Message() << "byte " << at << " = " << int(uint8_t(c)));
            Exercise(b);
            if (HasFailure()) return;
        }
    }
    // Fields without any NUL, and a text with none either.
    std::string full(190, 'Z');
    Exercise(full + "\x01" + std::string(5000, 'K'));
    Exercise(full + std::string(70000, '\x01'));
}

}  // namespace
