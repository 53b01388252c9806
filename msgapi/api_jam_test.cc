// The JAM back end against the layout: each stored record against bytes the
// test places at the layout's offsets, the CRC against its check value, a
// base another program could have written read back, and what the library
// writes (a new base, a new message, a kill, a replacement, header rewrites)
// compared byte by byte with what the layout says must be there.
#include "api_jam.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "api_jam_testutil.h"
#include "util/dates.h"

using namespace jamtest;

namespace {

std::string AsString(std::span<const uint8_t> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

template <size_t N>
std::span<const uint8_t, N> AsSpan(const std::string& s) {
    return std::span<const uint8_t, N>(reinterpret_cast<const uint8_t*>(s.data()), N);
}

// ---------------------------------------------------------------------------
// Stored records

TEST(JamRecords, BaseHeaderFieldsAtTheirOffsets) {
    JamBase b;
    b.date_created = 0x11223344;
    b.mod_counter = 0x55667788;
    b.active_msgs = 0x99AABBCC;
    b.password_crc = 0xDDEEFF00;
    b.base_msg_num = 0x01020304;
    std::string expected(kBaseSize, '\0');
    expected.replace(0, 4, std::string("JAM\0", 4));
    Put32(expected, base_at::date_created, 0x11223344);
    Put32(expected, base_at::mod_counter, 0x55667788);
    Put32(expected, base_at::active_msgs, 0x99AABBCC);
    Put32(expected, base_at::password_crc, 0xDDEEFF00);
    Put32(expected, base_at::base_msg_num, 0x01020304);
    JamBaseBytes raw;
    raw.fill(0xEE);
    JamBaseEncode(b, raw);
    EXPECT_EQ(AsString(raw), expected);  // the reserved bytes written as 0

    // Reserved bytes are not read.
    std::string stored = expected;
    stored[500] = 'x';
    const JamBase back = JamBaseDecode(AsSpan<JAM_BASE_SIZE>(stored));
    EXPECT_EQ(back.signature, JAM_SIGNATURE);
    EXPECT_EQ(back.date_created, 0x11223344u);
    EXPECT_EQ(back.mod_counter, 0x55667788u);
    EXPECT_EQ(back.active_msgs, 0x99AABBCCu);
    EXPECT_EQ(back.password_crc, 0xDDEEFF00u);
    EXPECT_EQ(back.base_msg_num, 0x01020304u);
}

TEST(JamRecords, MessageHeaderFieldsAtTheirOffsets) {
    struct Field {
        size_t at;
        uint32_t JamHeader::*member;
    } const fields[] = {
        {hdr_at::subfield_len, &JamHeader::subfield_len},
        {hdr_at::times_read, &JamHeader::times_read},
        {hdr_at::msgid_crc, &JamHeader::msgid_crc},
        {hdr_at::reply_crc, &JamHeader::reply_crc},
        {hdr_at::reply_to, &JamHeader::reply_to},
        {hdr_at::reply_1st, &JamHeader::reply_1st},
        {hdr_at::reply_next, &JamHeader::reply_next},
        {hdr_at::date_written, &JamHeader::date_written},
        {hdr_at::date_received, &JamHeader::date_received},
        {hdr_at::date_processed, &JamHeader::date_processed},
        {hdr_at::message_number, &JamHeader::message_number},
        {hdr_at::attribute, &JamHeader::attribute},
        {hdr_at::attribute2, &JamHeader::attribute2},
        {hdr_at::text_offset, &JamHeader::text_offset},
        {hdr_at::text_len, &JamHeader::text_len},
        {hdr_at::password_crc, &JamHeader::password_crc},
        {hdr_at::cost, &JamHeader::cost},
    };
    JamHeader h;
    h.revision = 0x0102;
    h.reserved = 0x0304;
    std::string expected(kFixedSize, '\0');
    expected.replace(0, 4, std::string("JAM\0", 4));
    Put16(expected, hdr_at::revision, 0x0102);
    Put16(expected, hdr_at::reserved, 0x0304);
    uint32_t value = 0x10203040;
    for (const Field& f : fields) {
        h.*f.member = value;
        Put32(expected, f.at, value);
        value += 0x01010101;
    }
    JamHeaderBytes raw;
    JamHeaderEncode(h, raw);
    EXPECT_EQ(AsString(raw), expected);

    const JamHeader back = JamHeaderDecode(AsSpan<JAM_FIXED_SIZE>(expected));
    EXPECT_EQ(back.signature, JAM_SIGNATURE);
    EXPECT_EQ(back.revision, 0x0102);
    EXPECT_EQ(back.reserved, 0x0304);
    for (const Field& f : fields) EXPECT_EQ(back.*f.member, h.*f.member) << "offset " << f.at;
}

TEST(JamRecords, SubfieldsIndexAndLastread) {
    std::string out;
    JamSubfieldEncode({2000, 0, "Via x"}, &out);
    JamSubfieldEncode({7, 0, ""}, &out);
    EXPECT_EQ(out, Sub(2000, "Via x") + Sub(7, ""));

    // A subfield read from its bytes; one whose length runs past the bytes
    // there are is none.
    const std::string stored = le16(2001) + le16(9) + le32(3) + "1/2" + "rest";
    JamSubfield f;
    auto bytes = [](const std::string& s) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(JamSubfieldDecode(bytes(stored), &f), 11u);
    EXPECT_EQ(f, (JamSubfield{2001, 9, "1/2"}));
    EXPECT_EQ(JamSubfieldDecode(bytes(stored.substr(0, 10)), &f), 0u);
    EXPECT_EQ(JamSubfieldDecode(bytes(stored.substr(0, 7)), &f), 0u);

    JamIndexBytes ix;
    JamIndexEncode({0xAABBCCDD, 0x00000400}, ix);
    EXPECT_EQ(AsString(ix), Record(0xAABBCCDD, 0x400));
    EXPECT_EQ(JamIndexDecode(AsSpan<JAM_INDEX_SIZE>(Record(1, 2))), (JamIndex{1, 2}));
    EXPECT_FALSE(JamIndexDecode(AsSpan<JAM_INDEX_SIZE>(EmptyRecord())).live());

    // user CRC, user id, last read, highest read
    const std::string lr = le32(0x754FADB6) + le32(7) + le32(120) + le32(130);
    JamLastreadBytes lb;
    JamLastreadEncode({0x754FADB6, 7, 120, 130}, lb);
    EXPECT_EQ(AsString(lb), lr);
    EXPECT_EQ(JamLastreadDecode(AsSpan<JAM_LASTREAD_SIZE>(lr)),
              (JamLastread{0x754FADB6, 7, 120, 130}));
}

TEST(JamRecords, AHeaderIsWholeOnlyWhenItsSubfieldsFillItsLength) {
    Hdr h;
    h.subfields = Sub(2, "Me") + Sub(3, "You");
    const std::string whole = h.Bytes();
    auto decode = [](const std::string& s, JamMessage* m) {
        return JamMessageDecode(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), m);
    };
    JamMessage m;
    ASSERT_TRUE(decode(whole + "next header", &m));
    ASSERT_EQ(m.subfields.size(), 2u);
    EXPECT_EQ(m.subfields[1], (JamSubfield{3, 0, "You"}));
    EXPECT_EQ(JamMessageEncode(m), whole);
    EXPECT_FALSE(decode(whole.substr(0, whole.size() - 1), &m));  // cut short

    // A length that leaves bytes no subfield fills.
    std::string loose = whole + "x";
    Put32(loose, hdr_at::subfield_len, uint32_t(h.subfields.size() + 1));
    EXPECT_FALSE(decode(loose, &m));
}

TEST(JamCrc, CheckValueAndNames) {
    EXPECT_EQ(JamCrc("123456789"), 0x340BC6D9u);
    EXPECT_EQ(JamCrc(""), 0xFFFFFFFFu);
    EXPECT_EQ(JamNameCrc("SysOp"), 0x754FADB6u);
    EXPECT_EQ(JamCrc("sysop"), 0x754FADB6u);
    EXPECT_NE(JamCrc("SysOp"), 0x754FADB6u);
    // Only A-Z fold: a Latin-1 capital stays as it is.
    EXPECT_EQ(JamNameCrc("\xC4rger"), JamCrc("\xC4rger"));
    EXPECT_NE(JamNameCrc("\xC4rger"), JamCrc("\xE4rger"));
    EXPECT_EQ(JamNameCrc("Joe Sysop"), layout::JamCrcOf("joe sysop", false));
}

// Dates of the layout count seconds of the local clock since 1970; the
// model's stamps hold that clock's fields, seconds by twos.
TEST(JamDates, ToAndFromTheModelsStamps) {
    struct Case {
        uint32_t date;
        DosStamp stamp;
        uint32_t back;
    } const cases[] = {
        {0, DosStamp{0, 0}, 0},
        {884005622, MakeDosStamp(5, 1, 18, 13, 7, 1), 884005622},   // 5 Jan 1998 13:07:02
        {1767323047, MakeDosStamp(2, 1, 46, 3, 4, 3), 1767323046},  // odd seconds go
        {315532800, MakeDosStamp(1, 1, 0, 0, 0, 0), 315532800},     // the first DOS day
        {86400, MakeDosStamp(1, 1, 0, 0, 0, 0), 315532800},         // before it: that day
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JamToDosStamp(c.date), c.stamp) << c.date;
        EXPECT_EQ(DosStampToJam(JamToDosStamp(c.date)), c.back) << c.date;
    }
}

// ---------------------------------------------------------------------------
// A base another program wrote

// Numbers from 100:
//   100  long sender name, every kind of kludge subfield, a repeated FTSKLUDGE
//        and SEEN-BY, a TRACE and an unknown subfield, attribute bits the
//        model has no place for;
//   101  killed: its record empty, its header deleted;
//   102  its header grown: the old one deleted, the new one last in the file;
//   103  (when asked for) killed by its header's bit alone, its record left;
//   104  a plain message.
const std::string kLongFrom = "Bartholomew Montgomery-Featherstonehaugh III";  // 44
const uint32_t kAttr100 = jamattr::Local | jamattr::Private | jamattr::Crash | jamattr::Immediate |
                          0x00400000 /* force pickup */ | 0x02000000 /* netmail */;

struct Foreign {
    Files f;
    uint32_t h100 = 0, h101 = 0, h102_old = 0, h102 = 0, h103 = 0, h104 = 0;
    Hdr m100;
};

Foreign ForeignBase(bool header_only_kill) {
    Foreign b;
    b.f.jhr = BaseHeader(3, 100, 5);
    Hdr& m = b.m100;
    m.subfields = Sub(0, "2:250/1.3@fidonet") + Sub(1, "2:250/2") + Sub(2, kLongFrom) +
                  Sub(3, "Joe Sysop") + Sub(6, "A subject") + Sub(4, "2:250/1.3 12345678") +
                  Sub(5, "2:250/2 87654321") + Sub(7, "Tosser 1.0") + Sub(2003, "IMM") +
                  Sub(2004, "0100") + Sub(2000, "CHRS: CP437 2") +
                  Sub(8, "20260102030405 2:250/1") + Sub(7777, std::string("\0\1\2", 3)) +
                  Sub(2001, "250/1 2") + Sub(2002, "250/1") + Sub(2001, "250/3") +
                  Sub(2000, "Via 2:250/1 @20260102.030405 Tosser");
    m.number = 100;
    m.attribute = kAttr100;
    m.date_written = 1767323047;
    m.date_processed = 1767323100;
    m.reply_to = 42;
    m.reply_1st = 43;
    m.reply_next = 44;
    m.times_read = 3;
    m.cost = 7;
    m.msgid_crc = layout::JamCrcOf("2:250/1.3 12345678", false);
    m.reply_crc = layout::JamCrcOf("2:250/2 87654321", false);
    m.text_offset = b.f.AddText("Hello, world\r");
    m.text_len = 13;
    b.h100 = b.f.AddHeader(m);

    Hdr k;
    k.subfields = Sub(2, "A") + Sub(3, "B") + Sub(6, "killed");
    k.number = 101;
    k.attribute = jamattr::Deleted;
    k.text_offset = b.f.AddText("gone\r");
    k.text_len = 5;
    b.h101 = b.f.AddHeader(k);

    Hdr g;
    g.subfields = Sub(2, "A") + Sub(3, "Sysop") + Sub(6, "old");
    g.number = 102;
    g.attribute = jamattr::Deleted;
    g.text_offset = b.f.AddText("grown\r");
    Hdr g_new = g;
    g_new.attribute = 0;
    g_new.text_len = 6;
    g_new.subfields = Sub(2, "A") + Sub(3, "Sysop") + Sub(6, "a grown subject");
    b.h102_old = b.f.AddHeader(g);

    Hdr d;
    d.subfields = Sub(2, "A") + Sub(3, "Sysop") + Sub(6, "header only");
    d.number = 103;
    d.attribute = jamattr::Deleted;
    if (header_only_kill) b.h103 = b.f.AddHeader(d);

    Hdr p;
    p.subfields = Sub(2, "C") + Sub(3, "Sysop") + Sub(6, "plain");
    p.number = 104;
    p.text_offset = b.f.AddText("plain\r");
    p.text_len = 6;
    b.h104 = b.f.AddHeader(p);
    b.h102 = b.f.AddHeader(g_new);

    b.f.jdx = Record(NameCrc("Joe Sysop"), b.h100) + EmptyRecord() +
              Record(NameCrc("Sysop"), b.h102) +
              (header_only_kill ? Record(NameCrc("Sysop"), b.h103) : EmptyRecord()) +
              Record(NameCrc("Sysop"), b.h104);
    return b;
}

class JamForeign : public JamTest {
  protected:
    void Lay(bool header_only_kill = false) {
        base = ForeignBase(header_only_kill);
        base.f.Write(scratch, "area");
    }
    Foreign base;
};

TEST_F(JamForeign, ReadsEveryFieldTheModelHolds) {
    Lay();
    ASSERT_TRUE(Check().empty()) << Show(Check());
    MsgArea* a = Open();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->highest_message, 104u);
    EXPECT_EQ(a->message_count, 3u);

    Read r = Get(a, 100);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(std::string(r.header.from_name), kLongFrom.substr(0, 35));
    EXPECT_STREQ(r.header.to_name, "Joe Sysop");
    EXPECT_STREQ(r.header.subject, "A subject");
    EXPECT_EQ(r.header.orig_addr, (NetAddress{2, 250, 1, 3}));
    EXPECT_EQ(r.header.dest_addr, (NetAddress{2, 250, 2, 0}));
    EXPECT_EQ(r.header.attributes, AttrLocal | AttrPrivate | AttrCrash);
    EXPECT_EQ(r.header.written, MakeDosStamp(2, 1, 46, 3, 4, 3));
    EXPECT_EQ(r.header.arrived, (DosStamp{0, 0}));
    EXPECT_STREQ(r.header.date_text, "02 Jan 26  03:04:06");
    EXPECT_EQ(r.header.reply_to, 42u);
    EXPECT_EQ(r.header.replies[0], 43u);
    EXPECT_EQ(r.header.replies[1], 0u);
    EXPECT_EQ(r.ctrl,
              "\x01MSGID: 2:250/1.3 12345678\x01REPLY: 2:250/2 87654321\x01PID: Tosser 1.0"
              "\x01"
              "FLAGS IMM\x01TZUTC: 0100\x01"
              "CHRS: CP437 2\x01Via 2:250/1 @20260102.030405 Tosser");
    EXPECT_EQ(r.text, "Hello, world\rSEEN-BY: 250/1 2\rSEEN-BY: 250/3\r\x01PATH: 250/1\r");

    // The text in pieces, across the end of the stored text.
    MsgHandle* m = a->operations->OpenMsg(a, OpenRead, 100);
    ASSERT_NE(m, nullptr);
    std::string pieces;
    char piece[5];
    for (uint32_t at = 0;;) {
        int32_t got = a->operations->ReadMsg(m, nullptr, at, sizeof piece, piece, 0, nullptr);
        ASSERT_GE(got, 0);
        if (got == 0) break;
        pieces.append(piece, size_t(got));
        at += uint32_t(got);
        EXPECT_EQ(a->operations->GetCurPos(m), at);
    }
    EXPECT_EQ(pieces, r.text);
    EXPECT_EQ(a->operations->CloseMsg(m), 0);

    EXPECT_STREQ(Get(a, 102).header.subject, "a grown subject");
    EXPECT_EQ(Get(a, 104).text, "plain\r");
    msgapierr = ErrNone;
    EXPECT_FALSE(Get(a, 101).ok);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(JamForeign, NumbersKeepTheirGaps) {
    Lay(true);
    MsgArea* a = Open();
    ASSERT_NE(a, nullptr);
    const MsgOps* ops = a->operations;
    // MsgNext and MsgPrevious step over the empty record and over the
    // header another program marked deleted.
    std::vector<uint32_t> seen;
    for (MsgHandle* m; (m = ops->OpenMsg(a, OpenRead, MsgNext));) {
        seen.push_back(a->current_message);
        EXPECT_EQ(ops->CloseMsg(m), 0);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{100, 102, 104}));
    seen.clear();
    for (MsgHandle* m; (m = ops->OpenMsg(a, OpenRead, MsgPrevious));) {
        seen.push_back(a->current_message);
        EXPECT_EQ(ops->CloseMsg(m), 0);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{102, 100}));
    msgapierr = ErrNone;
    EXPECT_EQ(ops->OpenMsg(a, OpenRead, 103), nullptr);
    EXPECT_EQ(msgapierr, ErrNoEntry);

    struct Lookup {
        uint32_t uid;
        uint16_t kind;
        uint32_t number;
    } const lookups[] = {
        {100, MatchExact, 100},     {101, MatchExact, 0},       {101, MatchAtOrAbove, 102},
        {101, MatchAtOrBelow, 100}, {99, MatchAtOrBelow, 0},    {99, MatchAtOrAbove, 100},
        {105, MatchAtOrAbove, 0},   {105, MatchAtOrBelow, 104}, {0, MatchAtOrAbove, 0},
    };
    for (const Lookup& l : lookups)
        EXPECT_EQ(ops->UidToMsgn(a, l.uid, l.kind), l.number) << l.uid << " kind " << l.kind;
    EXPECT_EQ(ops->MsgnToUid(a, 102), 102u);
    EXPECT_EQ(ops->MsgnToUid(a, 101), 0u);
    EXPECT_EQ(ops->MsgnToUid(a, 1), 0u);

    // The mark lives in the open area; it names a message at or below it.
    EXPECT_EQ(ops->GetHighWater(a), 0u);
    EXPECT_EQ(ops->SetHighWater(a, 101), 0);
    EXPECT_EQ(ops->GetHighWater(a), 100u);
    EXPECT_EQ(ops->CloseArea(a), 0);
}

TEST_F(JamForeign, ReadingWritesNothing) {
    Lay();
    MsgArea* a = Open();
    ASSERT_NE(a, nullptr);
    for (uint32_t n = 100; n <= 104; ++n) (void)Get(a, int32_t(n));
    EXPECT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_EQ(jhr(), base.f.jhr);
    EXPECT_EQ(jdx(), base.f.jdx);
    EXPECT_EQ(jdt(), base.f.jdt);
}

// MarkReceived: the header as read, with the Read bit, written back. Only
// the attribute word changes, and the base header's mod_counter.
TEST_F(JamForeign, MarkReceivedChangesTheReadBitAlone) {
    Lay();
    MsgArea* a = Open();
    ASSERT_NE(a, nullptr);
    auto mark = [](Xmsg& h) { h.attributes |= AttrRead; };
    ASSERT_EQ(Rewrite(a, 100, mark), 0);
    ASSERT_EQ(Rewrite(a, 100, mark), 0);  // the same header once more is no change
    EXPECT_EQ(a->operations->CloseArea(a), 0);

    std::string expected = base.f.jhr;
    Put32(expected, base_at::mod_counter, 6);
    Put32(expected, base.h100 + hdr_at::attribute, kAttr100 | jamattr::Read);
    EXPECT_EQ(jhr(), expected);
    EXPECT_EQ(jdx(), base.f.jdx);
    EXPECT_EQ(jdt(), base.f.jdt);
}

TEST_F(JamForeign, AHeaderThatGrowsMovesToTheEnd) {
    Lay();
    MsgArea* a = Open();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(
        Rewrite(a, 100, [](Xmsg& h) { std::strcpy(h.subject, "A longer subject than before"); }),
        0);

    // The new header: the old one's fields and subfields, the subject
    // replaced where it stood.
    Hdr moved = base.m100;
    const std::string old_subject = Sub(6, "A subject");
    moved.subfields.replace(moved.subfields.find(old_subject), old_subject.size(),
                            Sub(6, "A longer subject than before"));
    std::string expected = base.f.jhr;
    const uint32_t at = uint32_t(expected.size());
    Put32(expected, base_at::mod_counter, 6);  // raised once, at the end of the change
    Put32(expected, base.h100 + hdr_at::attribute, kAttr100 | jamattr::Deleted);
    Put32(expected, base.h100 + hdr_at::text_len, 0);
    expected += moved.Bytes();
    EXPECT_EQ(jhr(), expected);
    std::string index = base.f.jdx;
    index.replace(0, 8, Record(NameCrc("Joe Sysop"), at));
    EXPECT_EQ(jdx(), index);
    EXPECT_EQ(jdt(), base.f.jdt);

    Read r = Get(a, 100);
    EXPECT_STREQ(r.header.subject, "A longer subject than before");
    EXPECT_EQ(r.text, "Hello, world\rSEEN-BY: 250/1 2\rSEEN-BY: 250/3\r\x01PATH: 250/1\r");
    EXPECT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_TRUE(Check().empty()) << Show(Check());
}

// An addressee of the same length: the header in place, and the record's
// name CRC with it; the attribute bits the model does not know stay.
TEST_F(JamForeign, AnAddresseeChangedInPlace) {
    Lay();
    MsgArea* a = Open();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(Rewrite(a, 100,
                      [](Xmsg& h) {
                          std::strcpy(h.to_name, "Jim Sysop");
                          h.attributes = (h.attributes & ~AttrPrivate) | AttrSent;
                      }),
              0);
    EXPECT_EQ(a->operations->CloseArea(a), 0);

    std::string expected = base.f.jhr;
    Put32(expected, base_at::mod_counter, 6);
    Put32(expected, base.h100 + hdr_at::attribute, (kAttr100 & ~jamattr::Private) | jamattr::Sent);
    const size_t to = expected.find("Joe Sysop", base.h100);
    expected.replace(to, 9, "Jim Sysop");
    EXPECT_EQ(jhr(), expected);
    std::string index = base.f.jdx;
    index.replace(0, 8, Record(NameCrc("Jim Sysop"), base.h100));
    EXPECT_EQ(jdx(), index);
}

// A record that names a header another program marked deleted (and no
// longer counted) is a kill by the layout: the message reads as killed, and
// no open or change of ours touches that record or the count.
TEST_F(JamForeign, AHeaderOnlyKillIsLeftAsItIs) {
    Lay(true);
    for (uint16_t mode : {AreaOpenReadOnly, AreaOpenExisting}) {
        MsgArea* a = Open(mode);
        ASSERT_NE(a, nullptr);
        msgapierr = ErrNone;
        EXPECT_EQ(a->operations->OpenMsg(a, OpenRead, 103), nullptr);
        EXPECT_EQ(msgapierr, ErrNoEntry);
        MsgHandle* m = a->operations->OpenMsg(a, OpenRead, 102);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(a->operations->CloseMsg(m), 0);
        m = a->operations->OpenMsg(a, OpenRead, MsgNext);  // steps over 103
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(a->current_message, 104u);
        EXPECT_EQ(a->operations->CloseMsg(m), 0);
        EXPECT_EQ(a->operations->CloseArea(a), 0);
        EXPECT_EQ(jdx(), base.f.jdx);
        EXPECT_EQ(jhr(), base.f.jhr);
    }
    MsgArea* a = Open();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(Put(a, "new", "text\r"), 0);
    EXPECT_EQ(a->operations->CloseArea(a), 0);
    const std::string index = jdx();
    EXPECT_EQ(index.substr(0, base.f.jdx.size()), base.f.jdx);
    EXPECT_EQ(get_le32(index, 5 * 8 + 4), base.f.jhr.size());
    // The count goes up by the one message, as off as another program left it.
    EXPECT_EQ(get_le32(jhr(), base_at::active_msgs),
              get_le32(base.f.jhr, base_at::active_msgs) + 1);
}

// A record that names a deleted header of another number is damage, not
// another program's kill: the live message of its number stays live, and
// the record stays for the base doctor.
TEST_F(JamForeign, AStrayRecordKillsNothing) {
    Lay();
    std::string index = base.f.jdx;
    Put32(index, 4 * 8 + 4, base.h102_old);  // 104's record names the old header of 102
    scratch.write("area.jdx", index);
    // A count that disagrees with the records makes the open look for the
    // residue of a change cut short.
    std::string headers = base.f.jhr;
    Put32(headers, base_at::active_msgs, 2);
    scratch.write("area.jhr", headers);
    MsgArea* a = Open();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_EQ(get_le32(jhr(), base.h104 + hdr_at::attribute) & jamattr::Deleted, 0u);
    EXPECT_EQ(jdx(), index);
}

// ---------------------------------------------------------------------------
// What the library writes

class JamWrites : public JamTest {};

TEST_F(JamWrites, ANewBase) {
    const uint32_t before = JamNow();
    MsgArea* a = Open(AreaCreateIfMissing);
    ASSERT_NE(a, nullptr);
    const uint32_t after = JamNow();
    EXPECT_EQ(a->operations->CloseArea(a), 0);
    std::string expected = BaseHeader(0, 1, 0);
    const uint32_t created = get_le32(jhr(), base_at::date_created);
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    Put32(expected, base_at::date_created, created);
    EXPECT_EQ(jhr(), expected);
    for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) {
        struct stat st;
        ASSERT_EQ(::stat((name + ext).c_str(), &st), 0) << ext;
        EXPECT_EQ(st.st_mode & 07777, created_mode(0666)) << ext;
        if (std::string(ext) != ".jhr") {
            EXPECT_EQ(st.st_size, 0) << ext;
        }
    }
    EXPECT_EQ(MsgValidate(TypeJam, name.c_str()), 1);
    EXPECT_EQ(MsgValidate(TypeJam, scratch.file("other").c_str()), 0);
}

// A new message: its text (without the lines that become subfields), its
// header and its record, then the base header's counts.
TEST_F(JamWrites, ANewMessageByteForByte) {
    MsgArea* a = Open(AreaCreate, TypeJam | TypeEcho);
    ASSERT_NE(a, nullptr);
    const std::string base_before = jhr();
    Xmsg x;
    std::strcpy(x.from_name, "Erik Frank");
    std::strcpy(x.to_name, "Joe Sysop");
    std::strcpy(x.subject, "Index question");
    x.orig_addr = {0, 250, 1, 0};  // zone and point from INTL and FMPT
    x.dest_addr = {0, 250, 2, 0};
    x.written = MakeDosStamp(2, 1, 46, 3, 4, 3);
    x.arrived = MakeDosStamp(2, 1, 46, 3, 4, 4);
    x.attributes = AttrPrivate | AttrLocal | AttrIsReceipt;
    x.reply_to = 7;
    x.replies[0] = 9;
    const std::string ctrl =
        "\x01MSGID: 2:250/1.3 5f3a0001\x01REPLY: 2:250/2 1\x01PID: NALO 1\x01INTL 2:250/2 "
        "2:250/1\x01"
        "FMPT 3\x01"
        "FLAGS DIR\x01TZUTC: 0100\x01"
        "CHRS: LATIN-1 2";
    // Ended with a NUL, as the other formats store a text: a JAM text holds
    // none.
    const std::string text = std::string(
        "Hello\r\rSEEN-BY: 250/1\r\x01PATH: 250/1\r\x01Via 2:250/1 @20260101 NALO\r\0", 64);
    MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(
        a->operations->WriteMsg(m, 0, &x, text.data(), uint32_t(text.size()), uint32_t(text.size()),
                                uint32_t(ctrl.size() + 1), ctrl.c_str()),
        0);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    EXPECT_EQ(a->message_count, 1u);
    EXPECT_EQ(a->highest_message, 1u);

    EXPECT_EQ(jdt(), "Hello\r\r");
    Hdr h;
    h.subfields = Sub(0, "2:250/1.3") + Sub(1, "2:250/2") + Sub(2, "Erik Frank") +
                  Sub(3, "Joe Sysop") + Sub(6, "Index question") + Sub(4, "2:250/1.3 5f3a0001") +
                  Sub(5, "2:250/2 1") + Sub(7, "NALO 1") + Sub(2003, "DIR") +
                  Sub(2000, "TZUTC: 0100") + Sub(2000, "CHRS: LATIN-1 2") + Sub(2001, "250/1") +
                  Sub(2002, "250/1") + Sub(2000, "Via 2:250/1 @20260101 NALO");
    h.msgid_crc = layout::JamCrcOf("2:250/1.3 5f3a0001", false);
    h.reply_crc = layout::JamCrcOf("2:250/2 1", false);
    h.reply_to = 7;
    h.reply_1st = 9;
    h.date_written = 1767323046;
    h.date_received = 1767323048;
    h.number = 1;
    h.attribute = jamattr::Private | jamattr::Local | jamattr::Echomail;
    h.text_offset = 0;
    h.text_len = 7;
    const std::string stored = jhr();
    ASSERT_GE(stored.size(), kBaseSize + kFixedSize);
    h.date_processed = get_le32(stored, kBaseSize + hdr_at::date_processed);
    EXPECT_NEAR(double(h.date_processed), double(JamNow()), 5.0);
    std::string expected = base_before;
    Put32(expected, base_at::mod_counter, 1);
    Put32(expected, base_at::active_msgs, 1);
    EXPECT_EQ(stored, expected + h.Bytes());
    EXPECT_EQ(jdx(), Record(NameCrc("Joe Sysop"), 1024));

    // Read back: INTL and FMPT are in the addresses, the Via line among the
    // kludges, SEEN-BY and PATH behind the text.
    Read r = Get(a, 1);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.header.orig_addr, (NetAddress{2, 250, 1, 3}));
    EXPECT_EQ(r.header.dest_addr, (NetAddress{2, 250, 2, 0}));
    EXPECT_EQ(r.header.attributes, AttrPrivate | AttrLocal);
    EXPECT_EQ(r.header.written, x.written);
    EXPECT_EQ(r.header.arrived, x.arrived);
    EXPECT_EQ(r.ctrl,
              "\x01MSGID: 2:250/1.3 5f3a0001\x01REPLY: 2:250/2 1\x01PID: NALO 1\x01"
              "FLAGS DIR\x01TZUTC: 0100\x01"
              "CHRS: LATIN-1 2\x01Via 2:250/1 @20260101 NALO");
    EXPECT_EQ(r.text, "Hello\r\rSEEN-BY: 250/1\r\x01PATH: 250/1\r");
    EXPECT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_TRUE(Check().empty()) << Show(Check());
}

// The type bit of a new message follows the area's open type, whatever the
// model's bits: echomail in an area opened with TypeEcho, netmail in one
// opened without it; a replacement takes the area's type as well.
TEST_F(JamWrites, TheMessageTypeFollowsTheArea) {
    struct Case {
        uint16_t type;
        uint32_t bit;
    };
    for (const Case& c : {Case{TypeJam | TypeEcho, jamattr::Echomail}, Case{TypeJam, jamattr::Netmail}}) {
        SCOPED_TRACE(c.type);
        for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) std::remove((name + ext).c_str());
        MsgArea* a = Open(AreaCreate, c.type);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(Put(a, "one", "1\r"), 0);
        ASSERT_EQ(Put(a, "one again", "2\r", nullptr, 1), 0);
        const std::string h = jhr();
        EXPECT_EQ(get_le32(h, kBaseSize + hdr_at::attribute), c.bit | jamattr::Deleted);
        const uint32_t replacement = get_le32(jdx(), 4);
        EXPECT_GT(replacement, kBaseSize);
        EXPECT_EQ(get_le32(h, replacement + hdr_at::attribute), c.bit);
        EXPECT_EQ(a->operations->CloseArea(a), 0);
    }
}

// A message written in two parts is stored once its text is whole; one
// whose declared length is never reached, at its close.
TEST_F(JamWrites, PartsAreStoredWhenTheTextIsWhole) {
    MsgArea* a = Open(AreaCreate);
    ASSERT_NE(a, nullptr);
    const MsgOps* ops = a->operations;
    Xmsg x = Header("Sysop", "parts");
    MsgHandle* m = ops->OpenMsg(a, OpenCreate, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(ops->WriteMsg(m, 0, &x, "Hello, ", 7, 12, 0, nullptr), 0);
    EXPECT_EQ(jdx(), "");  // nothing yet
    ASSERT_EQ(ops->WriteMsg(m, 1, nullptr, "world and more", 14, 0, 0, nullptr), 0);
    EXPECT_EQ(jdx().size(), 8u);  // stored as the text reached 12 bytes
    ASSERT_EQ(ops->CloseMsg(m), 0);
    EXPECT_EQ(jdt(), "Hello, world");

    m = ops->OpenMsg(a, OpenCreate, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(ops->WriteMsg(m, 0, &x, "short", 5, 100, 0, nullptr), 0);
    EXPECT_EQ(jdx().size(), 8u);
    ASSERT_EQ(ops->CloseMsg(m), 0);
    EXPECT_EQ(jdx().size(), 16u);
    EXPECT_EQ(Get(a, 2).text, "short");
    EXPECT_EQ(ops->CloseArea(a), 0);
}

TEST_F(JamWrites, AKillEmptiesTheRecordAndMarksTheHeader) {
    MsgArea* a = Open(AreaCreate);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(Put(a, "one", "1\r"), 0);
    ASSERT_EQ(Put(a, "two", "2\r"), 0);
    const std::string h_before = jhr(), t_before = jdt(), x_before = jdx();
    ASSERT_EQ(a->operations->KillMsg(a, 1), 0);
    EXPECT_EQ(a->message_count, 1u);
    EXPECT_EQ(a->highest_message, 2u);
    std::string expected = h_before;
    Put32(expected, base_at::active_msgs, 1);
    Put32(expected, base_at::mod_counter, get_le32(h_before, base_at::mod_counter) + 1);
    Put32(expected, kBaseSize + hdr_at::attribute,
          get_le32(h_before, kBaseSize + hdr_at::attribute) | jamattr::Deleted);
    EXPECT_EQ(jhr(), expected);
    EXPECT_EQ(jdx(), EmptyRecord() + x_before.substr(8));
    EXPECT_EQ(jdt(), t_before);
    msgapierr = ErrNone;
    EXPECT_EQ(a->operations->KillMsg(a, 1), -1);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    // The number stays a gap: the next message is number 3.
    ASSERT_EQ(Put(a, "three", "3\r"), 0);
    EXPECT_EQ(a->highest_message, 3u);
    EXPECT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_TRUE(Check().empty()) << Show(Check());
}

// mod_counter goes round at 2^32 like any counter another program compares.
TEST_F(JamWrites, TheChangeCounterWraps) {
    Files f;
    f.jhr = BaseHeader(1, 1, 0xFFFFFFFF);
    Hdr m;
    m.subfields = Sub(3, "Sysop");
    m.number = 1;
    const uint32_t at = f.AddHeader(m);
    f.jdx = Record(NameCrc("Sysop"), at);
    f.Write(scratch, "area");
    MsgArea* a = Open();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->operations->KillMsg(a, 1), 0);
    EXPECT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_EQ(get_le32(jhr(), base_at::mod_counter), 0u);
    EXPECT_EQ(get_le32(jhr(), base_at::active_msgs), 0u);
}

// A replacement keeps the number: new text and header at the ends, the
// record moved, the old header marked deleted with its own text.
TEST_F(JamWrites, AReplacementKeepsItsNumber) {
    MsgArea* a = Open(AreaCreate);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(Put(a, "one", "1\r"), 0);
    ASSERT_EQ(Put(a, "two", "2\r"), 0);
    const std::string h_before = jhr(), x_before = jdx();
    ASSERT_EQ(Put(a, "one again", "first\r", nullptr, 1), 0);
    EXPECT_EQ(jdt(), "1\r2\rfirst\r");
    const std::string h = jhr();
    std::string expected = h_before;
    Put32(expected, base_at::mod_counter, get_le32(h_before, base_at::mod_counter) + 1);
    Put32(expected, kBaseSize + hdr_at::attribute,
          get_le32(h_before, kBaseSize + hdr_at::attribute) | jamattr::Deleted);
    ASSERT_GT(h.size(), expected.size());
    EXPECT_EQ(h.substr(0, expected.size()), expected);
    const uint32_t at = uint32_t(h_before.size());
    EXPECT_EQ(get_le32(h, at + hdr_at::message_number), 1u);
    EXPECT_EQ(get_le32(h, at + hdr_at::text_offset), 4u);
    EXPECT_EQ(get_le32(h, at + hdr_at::text_len), 6u);
    EXPECT_EQ(jdx(), Record(NameCrc("Sysop"), at) + x_before.substr(8));
    EXPECT_STREQ(Get(a, 1).header.subject, "one again");
    msgapierr = ErrNone;
    EXPECT_EQ(a->operations->OpenMsg(a, OpenCreate, 5), nullptr);  // no message 5
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_TRUE(Check().empty()) << Show(Check());
}

// A base whose .jdx lost its last records (damage): the headers it no
// longer names stay as they are, and a new message takes a number above
// theirs, with empty records over them, so that it supersedes none and the
// base doctor can still index them.
TEST_F(JamWrites, ANewMessageKeepsClearOfHeadersTheIndexLost) {
    MsgArea* a = Open(AreaCreate);
    ASSERT_NE(a, nullptr);
    for (const char* subject : {"one", "two", "three"}) ASSERT_EQ(Put(a, subject, "t\r"), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    const std::string h_before = jhr(), x_before = jdx();
    scratch.write("area.jdx", x_before.substr(0, 8));
    a = Open();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->highest_message, 1u);
    ASSERT_EQ(Put(a, "four", "4\r"), 0);
    EXPECT_EQ(a->highest_message, 4u);
    EXPECT_EQ(a->message_count, 2u);
    EXPECT_STREQ(Get(a, 4).header.subject, "four");
    EXPECT_EQ(a->operations->CloseArea(a), 0);
    const std::string h = jhr(), x = jdx();
    ASSERT_EQ(x.size(), 32u);
    EXPECT_EQ(x.substr(0, 8), x_before.substr(0, 8));
    EXPECT_EQ(x.substr(8, 16), EmptyRecord() + EmptyRecord());
    EXPECT_EQ(get_le32(x, 24 + 4), h_before.size());
    // The headers as they were, but the base header's count and counter.
    EXPECT_EQ(h.substr(kBaseSize, h_before.size() - kBaseSize), h_before.substr(kBaseSize));
    EXPECT_EQ(get_le32(h, h_before.size() + hdr_at::message_number), 4u);
}

// The interface's numbers are int32_t: a base whose records reach above
// INT32_MAX is refused at once, in every mode, with ErrBadNumbers, and
// written to by none.
TEST_F(JamWrites, NumbersAboveInt32MaxAreRefused) {
    MsgArea* a = Open(AreaCreate);
    ASSERT_NE(a, nullptr);
    for (const char* subject : {"one", "two", "three"}) ASSERT_EQ(Put(a, subject, "t\r"), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    const std::string h0 = jhr();
    struct Case {
        uint32_t base;
        bool opens;
    } cases[] = {{2147483645u, true},  // 3 records: the last is INT32_MAX
                 {2147483646u, false},
                 {2147483648u, false},
                 {4294967295u, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        std::string h = h0;
        Put32(h, base_at::base_msg_num, c.base);
        scratch.write("area.jhr", h);
        for (uint16_t mode : {AreaOpenReadOnly, AreaOpenExisting, AreaCreateIfMissing}) {
            msgapierr = ErrNone;
            MsgArea* b = MsgOpenArea(name.c_str(), mode, TypeJam);
            EXPECT_EQ(b != nullptr, c.opens);
            if (b) {
                EXPECT_EQ(b->highest_message, c.base + 2);
                EXPECT_EQ(b->operations->CloseArea(b), 0);
            } else {
                EXPECT_EQ(msgapierr, ErrBadNumbers);
            }
            EXPECT_EQ(jhr(), h);
        }
    }
}

// An index file that claims far more than it holds on disk is not read
// into memory: the open fails with ErrBadFile and writes nothing.
TEST_F(JamWrites, AnIndexThatClaimsMoreThanItHoldsIsRefused) {
    MsgArea* a = Open(AreaCreate);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(Put(a, "one", "t\r"), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    const std::string h = jhr();
    ASSERT_EQ(::truncate(scratch.file("area.jdx").c_str(), off_t(800) << 20), 0);
    msgapierr = ErrNone;
    EXPECT_EQ(MsgOpenArea(name.c_str(), AreaOpenExisting, TypeJam), nullptr);
    EXPECT_EQ(msgapierr, ErrBadFile);
    EXPECT_EQ(jhr(), h);
}

}  // namespace
