// Squish messages: frames on disk, reading, writing, positions, kills, the
// free chain, the purge, replacements and damaged bases.
#include <functional>

#include "api_sq_testutil.h"

using namespace sqtest;

namespace {

class SquishMsg : public SquishTest {
  protected:
    // Three messages "m1".."m3" with the text "text": frames of 242 bytes at
    // 256, 526 and 796; the data file ends at 1066.
    MsgArea* Three() {
        MsgArea* a = Create();
        for (const char* s : {"m1", "m2", "m3"}) EXPECT_EQ(Put(a, s, "text"), 0);
        return a;
    }
    static constexpr uint32_t F1 = 256, F2 = 526, F3 = 796, END = 1066;

    static SquishMsgHandle* H(MsgHandle* m) { return static_cast<SquishMsgHandle*>(m); }
};

TEST_F(SquishMsg, FirstMessageIsLaidOutAtOffset256) {
    MsgArea* a = Create();
    MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
    ASSERT_NE(m, nullptr);
    Xmsg x = Header("Sysop", "Hi there", AttrPrivate | AttrLocal);
    x.orig_addr = {2, 280, 5, 1};
    x.written = {0x5A21, 0x6000};
    const char ctrl[] = "\x01MSGID: 1:2/3 1";  // 15 bytes and the NUL
    ASSERT_EQ(a->operations->WriteMsg(m, 0, &x, "Hello", 5, 5, 16, ctrl), 0);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);

    Bytes d = ReadFile(sqd());
    const uint32_t need = 238 + 16 + 5;
    ASSERT_EQ(d.size(), 256u + 28 + need);
    EXPECT_EQ(Bytes(d.begin() + 256, d.begin() + 260), (Bytes{'S', 'D', 0xAE, 0xAF}));
    EXPECT_EQ(Le32(d, 256 + frm::next), 0u);
    EXPECT_EQ(Le32(d, 256 + frm::prev), 0u);
    EXPECT_EQ(Le32(d, 256 + frm::length), need);
    EXPECT_EQ(Le32(d, 256 + frm::used), need);
    EXPECT_EQ(Le32(d, 256 + frm::ctrl), 16u);
    EXPECT_EQ(Le16(d, 256 + frm::type), 0);
    EXPECT_EQ(Le16(d, 256 + 26), 0);
    // The Xmsg behind the frame header, then control information and text.
    EXPECT_EQ(Le32(d, 284), AttrPrivate | AttrLocal);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[284 + 4])), "Sender");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[284 + 40])), "Sysop");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[284 + 76])), "Hi there");
    EXPECT_EQ(Le16(d, 284 + 148), 2);
    EXPECT_EQ(Le16(d, 284 + 150), 280);
    EXPECT_EQ(Le16(d, 284 + 164), 0x5A21);
    EXPECT_EQ(Bytes(d.begin() + 522, d.begin() + 538), Bytes(ctrl, ctrl + 16));
    EXPECT_EQ(std::string(d.begin() + 538, d.end()), "Hello");

    EXPECT_EQ(Le32(d, hdr::count), 1u);
    EXPECT_EQ(Le32(d, hdr::highest), 1u);
    EXPECT_EQ(Le32(d, hdr::first_frame), 256u);
    EXPECT_EQ(Le32(d, hdr::last_frame), 256u);
    EXPECT_EQ(Le32(d, hdr::end_offset), 256u + 28 + need);
    EXPECT_EQ(Le32(d, hdr::next_uid), 2u);
    Bytes i = ReadFile(sqi());
    ASSERT_EQ(i.size(), 12u);
    EXPECT_EQ(Le32(i, 0), 256u);
    EXPECT_EQ(Le32(i, 4), 1u);
    EXPECT_EQ(Le32(i, 8), SquishHash("Sysop"));

    // The second message is linked behind the first.
    ASSERT_EQ(Put(a, "two", "xy"), 0);
    d = ReadFile(sqd());
    const uint32_t second = 256 + 28 + need;
    EXPECT_EQ(Le32(d, 256 + frm::next), second);
    EXPECT_EQ(Le32(d, second + frm::prev), 256u);
    EXPECT_EQ(Le32(d, second + frm::next), 0u);
    EXPECT_EQ(Le32(d, hdr::first_frame), 256u);
    EXPECT_EQ(Le32(d, hdr::last_frame), second);
    EXPECT_EQ(Le32(d, hdr::end_offset), second + 28 + 240);
    EXPECT_EQ(d.size(), second + 28 + 240);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishMsg, FirstWriteFillsFrameAndAppendsStopAtTotalLength) {
    MsgArea* a = Create();
    MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
    Xmsg x = Header("Sysop", "parts");
    std::string first(60, 'a'), second(50, 'b');
    ASSERT_EQ(a->operations->WriteMsg(m, 0, &x, first.data(), 60, 100, 0, nullptr), 0);
    // The first write stores the frame whole, the text still to come as zeros.
    Bytes d = ReadFile(sqd());
    ASSERT_EQ(d.size(), 256u + 28 + 238 + 100);
    EXPECT_EQ(Bytes(d.begin() + 256 + 28 + 238 + 60, d.end()), Bytes(40, 0));
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    EXPECT_EQ(ReadFile(sqd()), d);

    m = a->operations->OpenMsg(a, OpenCreate, 0);
    ASSERT_EQ(a->operations->WriteMsg(m, 0, &x, first.data(), 60, 100, 0, nullptr), 0);
    ASSERT_EQ(a->operations->WriteMsg(m, 1, nullptr, second.data(), 50, 0, 0, nullptr), 0);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    EXPECT_EQ(Text(a, 2), first + std::string(40, 'b'));
    EXPECT_EQ(ReadFile(sqd()).size(), 2 * (256u + 28 + 238 + 100) - 256);

    // A message written short of its length into the frame of a killed one
    // ends in zeros, not in the killed message's text.
    ASSERT_EQ(a->operations->KillMsg(a, 2), 0);
    m = a->operations->OpenMsg(a, OpenCreate, 0);
    ASSERT_EQ(a->operations->WriteMsg(m, 0, &x, "new", 3, 100, 0, nullptr), 0);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    EXPECT_EQ(Text(a, 2), "new" + std::string(97, '\0'));
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishMsg, WritesThatCannotBePlacedAreRefused) {
    MsgArea* a = Create();
    Bytes before = ReadFile(sqd());
    MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
    // No frame yet to append to; no header to index the message by.
    EXPECT_EQ(a->operations->WriteMsg(m, 1, nullptr, "x", 1, 0, 0, nullptr), -1);
    EXPECT_EQ(a->operations->WriteMsg(m, 0, nullptr, "x", 1, 1, 0, nullptr), -1);
    // Nothing stored to read through a created handle.
    EXPECT_EQ(a->operations->ReadMsg(m, nullptr, 0, 0, nullptr, 0, nullptr), -1);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    EXPECT_EQ(ReadFile(sqd()), before);
    EXPECT_EQ(a->operations->OpenMsg(a, OpenCreate, 1), nullptr);  // no message 1 to replace
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_EQ(a->operations->OpenMsg(a, OpenCreate, -1), nullptr);
    EXPECT_EQ(a->operations->OpenMsg(a, OpenRead, 0), nullptr);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

// The UIDs a header's next_uid can no longer hand out: a new message (or
// a replacement, which uses one up) is refused and writes nothing, where it
// took 0xFFFFFFFF and wrapped the count to 0, or took UID 0, which marks a
// change record.
TEST_F(SquishMsg, NoUidBeyondTheLastIsHandedOut) {
    for (uint32_t next_uid : {0xFFFFFFFFu, 0u}) {
        SCOPED_TRACE(next_uid);
        MsgArea* a = Create();
        ASSERT_EQ(Put(a, "one", "text"), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        Poke32(sqd(), hdr::next_uid, next_uid);
        const Bytes data = ReadFile(sqd()), index = ReadFile(sqi());
        a = Open();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(Put(a, "two", "text"), -1);
        EXPECT_EQ(Put(a, "one again", "text", nullptr, 1), -1);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        EXPECT_EQ(ReadFile(sqd()), data);
        EXPECT_EQ(ReadFile(sqi()), index);
    }
}

TEST_F(SquishMsg, ReadGivesHeaderControlAndTextAsTheScannerAsks) {
    MsgArea* a = Create();
    const char ctrl[] = "\x01MSGID: 1:2/3 abcdef";   // 20 characters
    std::string text = "0123456789abcdefghijklmno";  // 25 bytes
    MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
    Xmsg x = Header("Sysop", "read me");
    // A control length beyond the string is cut to the string and its NUL.
    ASSERT_EQ(a->operations->WriteMsg(m, 0, &x, text.data(), 25, 25, 500, ctrl), 0);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    Bytes d = ReadFile(sqd());
    EXPECT_EQ(Le32(d, 256 + frm::ctrl), 21u);

    m = a->operations->OpenMsg(a, OpenReadWrite, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(a->operations->GetTextLen(m), 25u);
    EXPECT_EQ(a->operations->GetCtrlLen(m), 21u);
    Xmsg got;
    std::string buf(26, '#');
    char cbuf[21];
    EXPECT_EQ(a->operations->ReadMsg(m, &got, 0, 25, buf.data(), 21, cbuf), 25);
    EXPECT_EQ(buf, text + "#");
    EXPECT_STREQ(cbuf, ctrl);
    EXPECT_STREQ(got.subject, "read me");
    EXPECT_EQ(a->operations->GetCurPos(m), 25u);

    // Offset 10 with count 0 reads the rest.
    EXPECT_EQ(a->operations->ReadMsg(m, nullptr, 10, 0, buf.data(), 0, nullptr), 15);
    EXPECT_EQ(buf.substr(0, 15), text.substr(10));
    // A short control buffer still leaves the text from the given offset.
    char small[5];
    EXPECT_EQ(a->operations->ReadMsg(m, nullptr, 3, 4, buf.data(), 5, small), 4);
    EXPECT_EQ(std::string(small, 5), std::string(ctrl, 5));
    EXPECT_EQ(buf.substr(0, 4), "3456");
    EXPECT_EQ(a->operations->GetCurPos(m), 7u);
    // Past the end nothing is read.
    EXPECT_EQ(a->operations->ReadMsg(m, nullptr, 40, 5, buf.data(), 0, nullptr), 0);
    EXPECT_EQ(a->operations->SetCurPos(m, 9), 0);
    EXPECT_EQ(a->operations->GetCurPos(m), 9u);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishMsg, LongTextIsReadBeyondTheFirstRead) {
    MsgArea* a = Create();
    std::string text;
    for (int k = 0; k < 3000; ++k) text += char('a' + k % 26);
    text += std::string(20000, 'z');
    ASSERT_EQ(Put(a, "big", text, "\x01PID: T"), 0);
    EXPECT_EQ(Text(a, 1), text);
    MsgHandle* m = a->operations->OpenMsg(a, OpenRead, 1);
    std::string part(100, 0);
    EXPECT_EQ(a->operations->ReadMsg(m, nullptr, 2990, 100, part.data(), 0, nullptr), 100);
    EXPECT_EQ(part, text.substr(2990, 100));
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishMsg, StoredHeaderIsCleanedWhenRead) {
    MsgArea* a = Create();
    ASSERT_EQ(Put(a, "subject", "text"), 0);
    Bytes d = ReadFile(sqd());
    std::string from = "Ab\tcdefghijklmnopqrstuvwxyz012345678";  // 36 bytes, no NUL
    ASSERT_EQ(from.size(), 36u);
    std::memcpy(&d[284 + 4], from.data(), 36);
    d[284 + 76] = '\r';
    std::memset(&d[284 + 218], 'D', 20);
    WriteFile(sqd(), d);
    MsgHandle* m = a->operations->OpenMsg(a, OpenRead, 1);
    Xmsg x;
    ASSERT_EQ(a->operations->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(std::string(x.from_name), "Ab cdefghijklmnopqrstuvwxyz01234567");
    EXPECT_EQ(std::string(x.subject), " ubject");
    EXPECT_EQ(std::string(x.date_text), std::string(19, 'D'));
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishMsg, InPlaceWriteRewritesHeaderAndStoredTextOnly) {
    MsgArea* a = Three();
    Bytes before = ReadFile(sqd());
    MsgHandle* m = a->operations->OpenMsg(a, OpenReadWrite, 2);
    ASSERT_NE(m, nullptr);
    Xmsg x;
    ASSERT_EQ(a->operations->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr), 0);
    x.attributes |= AttrRead;
    ASSERT_EQ(a->operations->WriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
    Xmsg again;
    ASSERT_EQ(a->operations->ReadMsg(m, &again, 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(again.attributes & AttrRead, AttrRead);
    // Text through such a handle stays within the stored text.
    ASSERT_EQ(a->operations->WriteMsg(m, 0, nullptr, "TEXTMORE", 8, 0, 0, nullptr), 0);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    Bytes d = ReadFile(sqd());
    ASSERT_EQ(d.size(), before.size());
    EXPECT_EQ(Le32(d, F2 + 28), AttrRead);
    for (size_t k = 0; k < d.size(); ++k) {
        bool attr = k >= F2 + 28 && k < F2 + 32;
        bool text = k >= F2 + 28 + 238 && k < F2 + 28 + 242;
        if (!attr && !text) {
            ASSERT_EQ(d[k], before[k]) << k;
        }
    }
    EXPECT_EQ(Text(a, 2), "TEXT");
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishMsg, PositionsFollowTheFrameLinks) {
    MsgArea* a = Create();
    for (const char* s : {"m1", "m2", "m3", "m4", "m5"}) ASSERT_EQ(Put(a, s, "text"), 0);
    EXPECT_EQ(a->operations->OpenMsg(a, OpenRead, MsgCurrent), nullptr);
    EXPECT_EQ(msgapierr, ErrNoEntry);

    MsgHandle* m = a->operations->OpenMsg(a, OpenRead, 4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(H(m)->number, 4);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    // Message 5 is reached through the links: its index entry is not read.
    Poke32(sqi(), 4 * 12, 0);
    m = a->operations->OpenMsg(a, OpenRead, 5);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(H(m)->number, MsgNext);
    EXPECT_EQ(a->current_message, 5u);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    EXPECT_EQ(Subject(a, MsgCurrent), "m5");
    EXPECT_EQ(Subject(a, MsgNext), "");
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_EQ(Subject(a, MsgPrevious), "m4");
    EXPECT_EQ(a->current_message, 4u);

    EXPECT_EQ(Subject(a, 1), "m1");
    EXPECT_EQ(Subject(a, MsgPrevious), "");
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_EQ(a->current_message, 0u);
    EXPECT_EQ(Subject(a, MsgNext), "m1");
    EXPECT_EQ(Subject(a, 2), "m2");
    EXPECT_EQ(Subject(a, 3), "m3");
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishMsg, NewMessageAtEndOfScanIsNext) {
    MsgArea* a = Three();
    EXPECT_EQ(Subject(a, 3), "m3");
    ASSERT_EQ(Put(a, "m4", "text"), 0);
    EXPECT_EQ(Subject(a, MsgNext), "m4");
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishMsg, KillRenumbersAndMovesPosition) {
    MsgArea* a = Create();
    for (const char* s : {"m1", "m2", "m3", "m4", "m5"}) ASSERT_EQ(Put(a, s, "text"), 0);
    EXPECT_EQ(Subject(a, 3), "m3");
    ASSERT_EQ(a->operations->KillMsg(a, 3), 0);
    EXPECT_EQ(a->current_message, 2u);
    EXPECT_EQ(a->message_count, 4u);
    EXPECT_EQ(a->highest_message, 4u);
    EXPECT_EQ(Subject(a, MsgCurrent), "m2");
    EXPECT_EQ(Subject(a, 3), "m4");
    EXPECT_EQ(a->operations->MsgnToUid(a, 3), 4u);

    // Killing before the current message moves its number down.
    ASSERT_EQ(a->operations->KillMsg(a, 1), 0);
    EXPECT_EQ(a->current_message, 2u);
    EXPECT_EQ(Subject(a, MsgCurrent), "m4");
    // Killing the first message while it is current moves before it.
    EXPECT_EQ(Subject(a, 1), "m2");
    ASSERT_EQ(a->operations->KillMsg(a, 1), 0);
    EXPECT_EQ(a->current_message, 0u);
    EXPECT_EQ(Subject(a, MsgNext), "m4");

    msgapierr = 0;
    EXPECT_EQ(a->operations->KillMsg(a, 0), -1);
    EXPECT_EQ(msgapierr, ErrBadFile);
    EXPECT_EQ(a->operations->KillMsg(a, 3), -1);
    ASSERT_EQ(a->operations->CloseArea(a), 0);

    Bytes d = ReadFile(sqd());
    EXPECT_EQ(Le32(d, hdr::count), 2u);
    EXPECT_EQ(Le32(d, hdr::highest), 2u);
}

TEST_F(SquishMsg, KilledFrameGoesToFreeChainAndIsReused) {
    MsgArea* a = Three();
    ASSERT_EQ(a->operations->KillMsg(a, 2), 0);
    Bytes d = ReadFile(sqd());
    EXPECT_EQ(Le32(d, hdr::first_free), F2);
    EXPECT_EQ(Le32(d, hdr::last_free), F2);
    EXPECT_EQ(Le16(d, F2 + frm::type), FrameFree);
    EXPECT_EQ(Le32(d, F2 + frm::next), 0u);
    EXPECT_EQ(Le32(d, F2 + frm::prev), 0u);
    EXPECT_EQ(Le32(d, F2 + frm::length), 242u);
    EXPECT_EQ(Le32(d, F1 + frm::next), F3);
    EXPECT_EQ(Le32(d, F3 + frm::prev), F1);

    // A smaller message takes the whole frame; the file does not grow.
    ASSERT_EQ(Put(a, "m4", "ab"), 0);
    d = ReadFile(sqd());
    EXPECT_EQ(d.size(), END);
    EXPECT_EQ(Le32(d, hdr::first_free), 0u);
    EXPECT_EQ(Le32(d, hdr::last_free), 0u);
    EXPECT_EQ(Le32(d, hdr::end_offset), END);
    EXPECT_EQ(Le16(d, F2 + frm::type), FrameMessage);
    EXPECT_EQ(Le32(d, F2 + frm::length), 242u);
    EXPECT_EQ(Le32(d, F2 + frm::used), 240u);
    EXPECT_EQ(Le32(d, F2 + frm::prev), F3);
    EXPECT_EQ(Le32(d, F3 + frm::next), F2);
    EXPECT_EQ(Le32(d, hdr::last_frame), F2);
    EXPECT_EQ(Subject(a, 3), "m4");
    EXPECT_EQ(Text(a, 3), "ab");
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

// Free frames of 300 and 400 bytes, back to back, the second behind the
// first in the free chain as well (or not, when killed in the other order).
TEST_F(SquishMsg, NeighbouringFreeFramesAreJoined) {
    struct Case {
        uint32_t need;
        bool reverse_kills;
        uint32_t want_offset, want_length;
    } cases[] = {
        {300, false, 256, 300},  {401, false, 256, 728}, {728, false, 256, 728},
        {729, false, 1290, 729}, {401, true, 1290, 401}, {400, true, 584, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.need * 10 + c.reverse_kills);
        MsgArea* a = Create();
        ASSERT_EQ(PutSized(a, "A", 300), 0);  // at 256
        ASSERT_EQ(PutSized(a, "B", 400), 0);  // at 584
        ASSERT_EQ(PutSized(a, "C", 250), 0);  // at 1012, ends at 1290
        ASSERT_EQ(a->operations->KillMsg(a, c.reverse_kills ? 2 : 1), 0);
        ASSERT_EQ(a->operations->KillMsg(a, 1), 0);
        ASSERT_EQ(PutSized(a, "N", c.need), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);

        Bytes d = ReadFile(sqd());
        uint32_t at = c.want_offset;
        EXPECT_EQ(Le32(d, hdr::last_frame), at);
        EXPECT_EQ(Le32(d, at + frm::length), c.want_length);
        EXPECT_EQ(Le32(d, at + frm::used), c.need);
        EXPECT_EQ(Le16(d, at + frm::type), FrameMessage);
        a = Open();
        EXPECT_EQ(Subject(a, 2), "N");
        // Walk the free chain: every free frame is typed free and linked both ways.
        uint32_t prev = 0, n = 0;
        for (uint32_t f = Le32(d, hdr::first_free); f != 0 && n < 5; f = Le32(d, f + frm::next)) {
            EXPECT_EQ(Le16(d, f + frm::type), FrameFree);
            EXPECT_EQ(Le32(d, f + frm::prev), prev);
            prev = f;
            ++n;
        }
        EXPECT_EQ(Le32(d, hdr::last_free), prev);
        bool joined = c.want_length == 728;
        bool appended = at == 1290;
        EXPECT_EQ(n, joined ? 0u : appended ? 2u : 1u);
        EXPECT_EQ(d.size(), appended ? 1290u + 28 + c.need : 1290u);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
    }
}

TEST_F(SquishMsg, MessageLimitPurgesOldestUnprotected) {
    MsgArea* a = Three();
    SquishSetMaxMsg(a, 3, 1, 0xFFFF);
    ASSERT_EQ(Put(a, "m4", "text"), 0);
    EXPECT_EQ(a->message_count, 3u);
    EXPECT_EQ(Subject(a, 1), "m1");
    EXPECT_EQ(Subject(a, 2), "m3");
    EXPECT_EQ(Subject(a, 3), "m4");
    EXPECT_EQ(a->locked, 0);
    // The free chain was empty before the purge: the new message went to the end.
    Bytes d = ReadFile(sqd());
    EXPECT_EQ(Le32(d, hdr::last_frame), END);
    EXPECT_EQ(Le32(d, hdr::first_free), F2);
    EXPECT_EQ(Le32(d, hdr::count), 3u);
    EXPECT_EQ(Le32(d, hdr::max_msgs), 3u);
    EXPECT_EQ(Le32(d, hdr::protect), 1u);
    // The new entry took the slot the kill left empty.
    Bytes i = ReadFile(sqi());
    ASSERT_EQ(i.size(), 36u);
    EXPECT_EQ(Le32(i, 4), 1u);
    EXPECT_EQ(Le32(i, 16), 3u);
    EXPECT_EQ(Le32(i, 24), END);
    EXPECT_EQ(Le32(i, 28), 4u);
    // A replacement is never purged for.
    ASSERT_EQ(Put(a, "r2", "text", nullptr, 2), 0);
    EXPECT_EQ(a->message_count, 3u);
    EXPECT_EQ(Subject(a, 1), "m1");
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishMsg, ReplacementKeepsNumberAndUidInNewFrame) {
    MsgArea* a = Three();
    EXPECT_EQ(Subject(a, 3), "m3");
    ASSERT_EQ(Put(a, "r2", "a longer text than before", nullptr, 2, "Other"), 0);
    EXPECT_EQ(a->message_count, 3u);
    // The position at the last message stays there; its neighbour is the new frame.
    EXPECT_EQ(Subject(a, MsgNext), "");
    EXPECT_EQ(Subject(a, MsgPrevious), "r2");
    EXPECT_EQ(Subject(a, 1), "m1");
    EXPECT_EQ(Subject(a, 2), "r2");
    EXPECT_EQ(Subject(a, 3), "m3");
    EXPECT_EQ(Text(a, 2), "a longer text than before");
    ASSERT_EQ(a->operations->CloseArea(a), 0);

    Bytes d = ReadFile(sqd());
    EXPECT_EQ(Le32(d, hdr::first_free), F2);
    EXPECT_EQ(Le16(d, F2 + frm::type), FrameFree);
    EXPECT_EQ(Le32(d, F1 + frm::next), END);
    EXPECT_EQ(Le32(d, F3 + frm::prev), END);
    EXPECT_EQ(Le32(d, END + frm::prev), F1);
    EXPECT_EQ(Le32(d, END + frm::next), F3);
    EXPECT_EQ(Le32(d, hdr::last_frame), F3);
    EXPECT_EQ(Le32(d, hdr::count), 3u);
    EXPECT_EQ(Le32(d, hdr::next_uid), 5u);  // a replacement uses up a UID
    Bytes i = ReadFile(sqi());
    EXPECT_EQ(Le32(i, 12), END);
    EXPECT_EQ(Le32(i, 16), 2u);
    EXPECT_EQ(Le32(i, 20), SquishHash("Other"));
}

// ---------------------------------------------------------------------------
// Damaged bases: failure codes, no crash, no hang, nothing written where it
// does not belong.

struct Damage {
    const char* what;
    std::function<void(const std::string& sqd, const std::string& sqi)> damage;
    std::function<void(MsgArea*)> check;
};

void ExpectOpenFails(MsgArea* a, int32_t n, uint16_t code) {
    msgapierr = 0;
    EXPECT_EQ(a->operations->OpenMsg(a, OpenRead, n), nullptr);
    EXPECT_EQ(msgapierr, code);
}

void ExpectKillFails(MsgArea* a, uint32_t n) {
    msgapierr = 0;
    EXPECT_EQ(a->operations->KillMsg(a, n), -1);
    EXPECT_EQ(msgapierr, ErrBadFile);
}

TEST_F(SquishMsg, DamagedBasesGiveFailureCodes) {
    const Damage cases[] = {
        {"frame id of message 2", [](auto& d, auto&) { Poke32(d, F2, 0x12345678); },
         [](MsgArea* a) {
             ExpectOpenFails(a, 2, ErrBadFile);
             ExpectKillFails(a, 2);
         }},
        {"index entry at a free frame",
         [](auto& d, auto& i) {
             Poke16(d, F3 + frm::type, FrameFree);
             Poke32(i, 12, F3);
         },
         [](MsgArea* a) {
             ExpectOpenFails(a, 2, ErrBadFile);
             ExpectKillFails(a, 2);
             EXPECT_EQ(Put(a, "r", "x", nullptr, 2), -1);  // replacement of it
         }},
        {"index entry outside the file", [](auto&, auto& i) { Poke32(i, 12, 100000); },
         [](MsgArea* a) {
             ExpectOpenFails(a, 2, ErrBadFile);
             ExpectKillFails(a, 2);
         }},
        {"index entry inside the base header", [](auto&, auto& i) { Poke32(i, 12, 4); },
         [](MsgArea* a) { ExpectOpenFails(a, 2, ErrBadFile); }},
        {"next link outside the file", [](auto& d, auto&) { Poke32(d, F1 + frm::next, 999999); },
         [](MsgArea* a) {
             EXPECT_EQ(Subject(a, 1), "m1");
             ExpectOpenFails(a, MsgNext, ErrBadFile);
             EXPECT_EQ(a->current_message, 1u);
             ExpectOpenFails(a, 2, ErrBadFile);  // the number of the next one
         }},
        {"next link to itself", [](auto& d, auto&) { Poke32(d, F1 + frm::next, F1); },
         [](MsgArea* a) {
             EXPECT_EQ(Subject(a, 1), "m1");
             ExpectOpenFails(a, MsgNext, ErrBadLink);
         }},
        {"next link to a free frame",
         [](auto& d, auto&) {
             Poke16(d, F3 + frm::type, FrameFree);
             Poke32(d, F1 + frm::next, F3);
         },
         [](MsgArea* a) {
             EXPECT_EQ(Subject(a, 1), "m1");
             ExpectOpenFails(a, MsgNext, ErrBadFile);
         }},
        {"used length beyond frame length", [](auto& d, auto&) { Poke32(d, F2 + frm::used, 243); },
         [](MsgArea* a) { ExpectOpenFails(a, 2, ErrBadFile); }},
        {"control length beyond used length", [](auto& d, auto&) { Poke32(d, F2 + frm::ctrl, 5); },
         [](MsgArea* a) { ExpectOpenFails(a, 2, ErrBadFile); }},
        {"data file cut inside a frame header",
         [](auto& d, auto&) { ASSERT_EQ(truncate(d.c_str(), F3 + 10), 0); },
         [](MsgArea* a) {
             ExpectOpenFails(a, 3, ErrBadFile);
             ExpectKillFails(a, 3);
         }},
        // A frame whose used part runs past the end of the file would hand
        // out a text length the file cannot hold (the caller allocates it).
        {"data file cut inside a text",
         [](auto& d, auto&) { ASSERT_EQ(truncate(d.c_str(), END - 2), 0); },
         [](MsgArea* a) {
             ExpectOpenFails(a, 3, ErrBadFile);
             EXPECT_EQ(Text(a, 2), "text");
             ExpectOpenFails(a, MsgNext, ErrBadFile);
         }},
        {"frame and used length far past the end of the file",
         [](auto& d, auto&) {
             Poke32(d, F2 + frm::length, 0x7FFFFFF0);
             Poke32(d, F2 + frm::used, 0x7FFFFFF0);
         },
         [](MsgArea* a) {
             ExpectOpenFails(a, 2, ErrBadFile);
             EXPECT_EQ(Subject(a, 1), "m1");
             ExpectOpenFails(a, MsgNext, ErrBadFile);
             EXPECT_EQ(Text(a, 3), "text");
         }},
        {"index shorter than the count",
         [](auto&, auto& i) { ASSERT_EQ(truncate(i.c_str(), 24), 0); },
         [](MsgArea* a) {
             ExpectOpenFails(a, 3, ErrBadFile);
             ExpectKillFails(a, 3);
             msgapierr = 0;
             EXPECT_EQ(Put(a, "new", "x"), -1);  // its entry would leave a hole
             EXPECT_EQ(msgapierr, ErrBadFile);
         }},
        {"count above the index", [](auto& d, auto&) { Poke32(d, hdr::count, 5); },
         [](MsgArea* a) {
             ExpectOpenFails(a, 4, ErrBadFile);
             ExpectKillFails(a, 5);
             EXPECT_EQ(a->operations->UidToMsgn(a, 99, MatchAtOrBelow), 3u);
         }},
        {"end offset on a frame", [](auto& d, auto&) { Poke32(d, hdr::end_offset, F2); },
         [](MsgArea* a) {
             msgapierr = 0;
             EXPECT_EQ(Put(a, "new", "x"), -1);
             EXPECT_EQ(msgapierr, ErrBadFile);
         }},
        {"first frame disagrees with the index",
         [](auto& d, auto&) { Poke32(d, hdr::first_frame, F2); },
         [](MsgArea* a) { ExpectKillFails(a, 1); }},
        {"free chain tail is a message frame",
         [](auto& d, auto&) {
             Poke32(d, hdr::first_free, F2);
             Poke32(d, hdr::last_free, F2);
         },
         [](MsgArea* a) {
             ExpectKillFails(a, 1);
             ExpectKillFails(a, 3);
             EXPECT_EQ(Put(a, "r", "x", nullptr, 1), -1);
         }},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        MsgArea* a = Three();
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        c.damage(sqd(), sqi());
        Bytes data = ReadFile(sqd());
        Bytes index = ReadFile(sqi());
        a = Open();
        ASSERT_NE(a, nullptr);
        c.check(a);
        EXPECT_EQ(a->open_messages, 0u);
        a->operations->CloseArea(a);
        // Nothing behind the base header changed, and the index is as it was.
        Bytes after = ReadFile(sqd());
        ASSERT_EQ(after.size(), data.size());
        EXPECT_TRUE(std::equal(after.begin() + 256, after.end(), data.begin() + 256));
        EXPECT_EQ(ReadFile(sqi()), index);
    }
}

// A free chain that loops must not hang the search for space.
TEST_F(SquishMsg, LoopingFreeChainEndsTheSearch) {
    MsgArea* a = Create();
    for (const char* s : {"m1", "m2", "m3", "m4"}) ASSERT_EQ(Put(a, s, "text"), 0);
    ASSERT_EQ(a->operations->KillMsg(a, 3), 0);  // frame 796
    ASSERT_EQ(a->operations->KillMsg(a, 1), 0);  // frame 256, behind it in the chain
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    Poke32(sqd(), F1 + frm::next, F3);  // 796 -> 256 -> 796 -> ...
    a = Open();
    ASSERT_EQ(Put(a, "big", std::string(600, 'x')), 0);
    Bytes d = ReadFile(sqd());
    EXPECT_EQ(Le32(d, hdr::last_frame), 1336u);  // appended behind the four frames
    EXPECT_EQ(Subject(a, 3), "big");
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

// Files that vanished behind our back are not written through the old
// descriptors: every later change fails, and the close still releases the
// area and its messages (the sanitizer holds that nothing leaks).
TEST_F(SquishMsg, FilesThatCannotBeReopenedFailEveryChange) {
    MsgArea* a = Three();
    std::filesystem::remove(sqi());
    MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
    ASSERT_NE(m, nullptr);
    Xmsg x = Header("Sysop", "m4");
    msgapierr = 0;
    EXPECT_EQ(a->operations->WriteMsg(m, 0, &x, "text", 4, 4, 0, nullptr), -1);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_EQ(a->operations->WriteMsg(m, 0, &x, "text", 4, 4, 0, nullptr), -1);
    EXPECT_EQ(a->operations->KillMsg(a, 1), -1);
    EXPECT_EQ(a->operations->CloseMsg(m), 0);
    // Nothing of ours waited to be written.
    EXPECT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_EQ(ReadFile(sqd()).size(), END);
    EXPECT_FALSE(std::filesystem::exists(sqi()));
}

// A free frame whose length runs over the frame behind it is not filled.
TEST_F(SquishMsg, FreeFrameLongerThanItsPlaceIsNotFilled) {
    MsgArea* a = Three();
    ASSERT_EQ(a->operations->KillMsg(a, 2), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    Poke32(sqd(), F2 + frm::length, 500);
    Bytes before = ReadFile(sqd());
    a = Open();
    ASSERT_EQ(PutSized(a, "new", 400), 0);
    Bytes d = ReadFile(sqd());
    EXPECT_EQ(Le32(d, hdr::last_frame), END);
    // Frame 2 and the message behind it are as they were, apart from the
    // link of the last frame to the new one.
    EXPECT_TRUE(std::equal(before.begin() + F2, before.begin() + F3 + 4, d.begin() + F2));
    EXPECT_EQ(Le32(d, F3 + frm::next), END);
    EXPECT_TRUE(std::equal(before.begin() + F3 + 8, before.end(), d.begin() + F3 + 8));
    EXPECT_EQ(Subject(a, 2), "m3");
    EXPECT_EQ(Subject(a, 3), "new");
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

}  // namespace
