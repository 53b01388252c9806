// *.MSG message files: the stored header on disk, zone and point lines,
// kludge lines and control information, dates, text and control lengths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api_sdm.h"
#include "api_sdm_testutil.h"
#include "msgenv.h"
#include "testsupport/layout_check.h"
#include "util/dates.h"

using namespace sdmtest;

namespace {

// Each test gets a fresh open area and its table of operations. A message reaches the disk in one
// of two ways: as raw bytes through PutMsg and a reopening of the area, or through WriteMsg. It is
// then checked either in the bytes of the file or by reading it back through the same operations.
// The plain TESTs in between need no area, since they call the conversion functions directly on
// records in memory.
class SdmMsgTest : public SdmTest {
  protected:
    void SetUp() override {
        SdmTest::SetUp();
        area = Open();
        ASSERT_NE(area, nullptr);
        ops = area->operations;
    }
    void TearDown() override {
        // area is null when an open failed or when a test closed the area itself, and then there
        // is nothing to close. The area is closed before the base fixture tears down, the reverse
        // of the order in SetUp.
        if (area) {
            EXPECT_EQ(ops->CloseArea(area), 0);
        }
        SdmTest::TearDown();
    }
    // Opens the area again, its files reached through `env`.
    void ReopenThrough(Env* env) {
        ASSERT_EQ(ops->CloseArea(area), 0);
        MsgSetEnv(env);
        area = Open(TypeSdm, AreaOpenExisting);
        // The override is taken back before the assertion, because a failed ASSERT returns at once
        // and would leave `env` set for the opens that follow.
        MsgSetEnv(nullptr);
        ASSERT_NE(area, nullptr);
    }
    // Puts a message file and lists it by reopening the area.
    void Stored(uint32_t n, const std::string& bytes) {
        PutMsg(n, bytes);
        ASSERT_EQ(ops->CloseArea(area), 0);
        // ops is not fetched again, so the table taken in SetUp has to serve the reopened area
        // too.
        area = Open();
        ASSERT_NE(area, nullptr);
    }

    struct Read {
        // Holds what ReadMsg returned, -1 for a failed read; it stays 0 when the message could not
        // be opened.
        int32_t count = 0;
        Xmsg header;
        std::string text, ctrl;
    };
    // The scanner's way: lengths first, then one read of everything.
    Read ReadAll(uint32_t n) {
        Read r;
        MsgHandle* msg = ops->OpenMsg(area, OpenReadWrite, int32_t(n));
        // EXPECT and a plain return, because ASSERT can only be used in functions returning void.
        EXPECT_NE(msg, nullptr);
        if (!msg) return r;
        // Asking for the text length already gathers the control information, since the text
        // proper starts only behind the kludge block. The control length then comes from what the
        // handle holds.
        uint32_t text_len = ops->GetTextLen(msg);
        uint32_t ctrl_len = ops->GetCtrlLen(msg);
        // The extra byte keeps both buffers non-empty, and as the vectors start zeroed, ctrl reads
        // as an empty string when a message has no control information. The control length itself
        // already counts the NUL.
        std::vector<char> text(text_len + 1), ctrl(ctrl_len + 1);
        r.count = ops->ReadMsg(msg, &r.header, 0, text_len, text.data(), ctrl_len, ctrl.data());
        // Assigned by count and not as a C string, so NUL bytes inside a text survive. The control
        // information on the next line is a C string and ends at its first NUL.
        if (r.count > 0) r.text.assign(text.data(), size_t(r.count));
        r.ctrl = ctrl.data();
        EXPECT_EQ(ops->CloseMsg(msg), 0);
        return r;
    }

    MsgArea* area = nullptr;
    const MsgOps* ops = nullptr;
};

// The values show what the stored form can and cannot hold. attributes 0x10183 and reply_to
// 0x10012 are wider than 16 bits and come back as 0x0183 and 0x0012, while spare_word and
// replies[1] have no place in the file and come back as 0. Two different zones and a point on both
// sides call for all three of the INTL, FMPT and TOPT lines.
Xmsg SampleHeader() {
    Xmsg x;
    x.attributes = 0x10183;
    std::strcpy(x.from_name, "Joe Sysop");
    std::strcpy(x.to_name, "All");
    std::strcpy(x.subject, "Test subject");
    x.orig_addr = NetAddress{2, 5020, 100, 3};
    x.dest_addr = NetAddress{1, 200, 300, 7};
    x.written = DosStamp{PackDate(5, 1, 1998), PackTime(13, 7, 2)};
    // Differs from the written stamp in every part, so mixing up the two stamps would show. The
    // seconds are even because a DOS time counts in steps of two.
    x.arrived = DosStamp{PackDate(6, 2, 1999), PackTime(1, 2, 4)};
    x.spare_word = 9;
    x.reply_to = 0x10012;
    x.replies[0] = 34;
    x.replies[1] = 56;
    std::strcpy(x.date_text, "05 Jan 98  13:07:02");
    return x;
}

TEST_F(SdmMsgTest, WrittenMessageMatchesTheStoredLayout) {
    Xmsg x = SampleHeader();
    MsgHandle* msg = ops->OpenMsg(area, OpenCreate, 0);
    ASSERT_NE(msg, nullptr);
    // The literal is split behind \x01 because A is a hexadecimal digit and would otherwise be
    // taken into the escape. The same goes for the F of FMPT in other literals.
    const char ctrl[] =
        "\x01MSGID: 2:5020/100.3 1234\x01"
        "AREA:TEST";
    // Declares a total of 11 bytes but brings only 6, so the message stays in its temporary file.
    // The next write adds 5, which makes 6 + 5 = 11, and only then is the file named.
    ASSERT_EQ(ops->WriteMsg(msg, 0, &x, "Hello\r", 6, 11, sizeof(ctrl), ctrl), 0);
    ASSERT_EQ(ops->WriteMsg(msg, 1, nullptr, "World", 5, 0, 0, nullptr), 0);
    ASSERT_EQ(ops->CloseMsg(msg), 0);

    std::string f = read_file(Path("2.msg"));
    // Checked with ASSERT first, because substr throws when its start lies beyond the end of the
    // string.
    ASSERT_GE(f.size(), 190u);
    EXPECT_EQ(f.substr(0, 36), "Joe Sysop" + std::string(27, '\0'));
    EXPECT_EQ(f.substr(36, 36), "All" + std::string(33, '\0'));
    EXPECT_EQ(f.substr(72, 72), "Test subject" + std::string(60, '\0'));
    EXPECT_EQ(f.substr(144, 20), std::string("05 Jan 98  13:07:02") + '\0');
    EXPECT_EQ(Le16(f, 164), 3);       // times_read: origin point
    EXPECT_EQ(Le16(f, 166), 300);     // dest_node
    EXPECT_EQ(Le16(f, 168), 100);     // orig_node
    EXPECT_EQ(Le16(f, 170), 0xFFFC);  // cost: complement of the point
    EXPECT_EQ(Le16(f, 172), 5020);    // orig_net
    EXPECT_EQ(Le16(f, 174), 200);     // dest_net
    EXPECT_EQ(Le16(f, 176), PackDate(5, 1, 1998));
    EXPECT_EQ(Le16(f, 178), PackTime(13, 7, 2));
    EXPECT_EQ(Le16(f, 180), PackDate(6, 2, 1999));
    EXPECT_EQ(Le16(f, 182), PackTime(1, 2, 4));
    EXPECT_EQ(Le16(f, 184), 0x0012);
    EXPECT_EQ(Le16(f, 186), 0x0183);
    EXPECT_EQ(Le16(f, 188), 34);
    // The zone and point lines come first, right behind the 190-byte header, then the caller's
    // kludges, then the text. INTL names the destination before the origin. AREA: loses its \x01
    // in the file and gets it back when the control information is read.
    EXPECT_EQ(f.substr(190),
              "\x01INTL 1:200/300 2:5020/100\r\x01"
              "FMPT 3\r\x01TOPT 7\r"
              "\x01MSGID: 2:5020/100.3 1234\rAREA:TEST\rHello\rWorld");

    // Read back through the back end.
    Read r = ReadAll(2);
    // The stored header has no field for a zone, so both zones come back from the INTL line. The
    // destination point 7 comes from TOPT alone, whereas the origin point 3 is also held by the
    // times_read and cost pair.
    EXPECT_EQ(r.header.orig_addr, (NetAddress{2, 5020, 100, 3}));
    EXPECT_EQ(r.header.dest_addr, (NetAddress{1, 200, 300, 7}));
    EXPECT_EQ(r.header.attributes, 0x0183u);
    EXPECT_EQ(r.header.reply_to, 0x12u);
    EXPECT_EQ(r.header.replies[0], 34u);
    EXPECT_EQ(r.header.replies[1], 0u);
    EXPECT_EQ(r.header.spare_word, 0);
    EXPECT_EQ(r.header.written, x.written);
    EXPECT_EQ(r.header.arrived, x.arrived);
    // Reading the header moves INTL, FMPT and TOPT into the addresses, so the caller gets back
    // just the control information it wrote.
    EXPECT_EQ(r.ctrl,
              "\x01MSGID: 2:5020/100.3 1234\x01"
              "AREA:TEST");
    EXPECT_EQ(r.text, "Hello\rWorld");
}

TEST(SdmZoneLines, LinesFollowTheZonesAndPoints) {
    MsgApiSettings settings{0, 2, 0};
    EXPECT_EQ(MsgOpenApi(&settings), 0);
    struct Case {
        NetAddress orig, dest;
        const char* existing;
        std::string lines;
    };
    // The expected lines need 2 as the default zone: the first row has both sides in zone 2 and
    // gives nothing, while two addresses in zone 1 still give an INTL line. In the last row only
    // the tag is searched for, so "INTL x" holds back the INTL line although it carries no
    // addresses.
    const Case cases[] = {
        {{2, 1, 2, 0}, {2, 3, 4, 0}, nullptr, ""},
        {{2, 1, 2, 0}, {1, 3, 4, 0}, nullptr, "\x01INTL 1:3/4 2:1/2\r"},
        {{3, 1, 2, 0}, {2, 3, 4, 0}, nullptr, "\x01INTL 2:3/4 3:1/2\r"},
        {{2, 1, 2, 5},
         {2, 3, 4, 0},
         nullptr,
         "\x01"
         "FMPT 5\r"},
        {{2, 1, 2, 0}, {2, 3, 4, 65535}, nullptr, "\x01TOPT 65535\r"},
        {{1, 1, 2, 5},
         {1, 3, 4, 6},
         nullptr,
         "\x01INTL 1:3/4 1:1/2\r\x01"
         "FMPT 5\r\x01TOPT 6\r"},
        {{1, 1, 2, 5},
         {1, 3, 4, 6},
         "\x01INTL x\r\x01TOPT 6\r",
         "\x01"
         "FMPT 5\r"},
    };
    for (const Case& c : cases) {
        Xmsg x;
        x.orig_addr = c.orig;
        x.dest_addr = c.dest;
        std::string got;
        uint32_t n = WriteZPInfo(
            &x, [&got](std::string_view l) { got.append(l); }, c.existing);
        EXPECT_EQ(got, c.lines);
        // The return value is the number of bytes handed to the callback, 0 when no line was
        // needed.
        EXPECT_EQ(n, c.lines.size());
    }
}

TEST_F(SdmMsgTest, StoredMessageIsReadWithItsZonesPointsAndKludges) {
    RawHeader h;
    h.from = "Some\tOne";
    h.orig_net = 5020;
    h.orig_node = 100;
    h.dest_net = 200;
    h.dest_node = 300;
    h.written_date = PackDate(7, 3, 2001);
    h.written_time = PackTime(10, 20, 30);
    h.reply_to = 4;
    h.next_reply = 9;
    h.attributes = 0x0101;
    // The CR and LF in front of the first kludge belong to the block and must not turn up in the
    // text or in the control information.
    const std::string kludges =
        "\r\n\x01INTL 1:200/300 2:5020/100\r\x01"
        "FMPT 3\r\x01MSGID: 2:5020/100.3 abc\r";
    Stored(5, h.Bytes() + kludges + "Hello\rBye\r");

    MsgHandle* msg = ops->OpenMsg(area, OpenReadWrite, 5);
    ASSERT_NE(msg, nullptr);
    // "Hello\r" and "Bye\r" make 6 + 4 = 10 bytes; the kludge block in front is not counted.
    EXPECT_EQ(ops->GetTextLen(msg), 10u);
    // The length counts the fields as stored.
    const std::string stored_ctrl =
        "\x01INTL 1:200/300 2:5020/100\x01"
        "FMPT 3\x01MSGID: 2:5020/100.3 abc";
    // The extra 1 is the NUL. The length is fixed when the block is gathered, so it still counts
    // INTL and FMPT, which a read of the header takes out; a buffer of this size is therefore
    // large enough either way.
    EXPECT_EQ(ops->GetCtrlLen(msg), stored_ctrl.size() + 1);

    // The second pass would lose the zones if the fields were taken out of the only copy.
    // SdmReadMsg applies them to a fresh duplicate of ctrl_original on each read of the header.
    for (int pass = 0; pass < 2; ++pass) {  // the same result every time
        Xmsg x;
        char text[64] = {};
        char ctrl[128];
        // Filled with a non-zero byte, so the string comparison below holds only if the NUL was
        // copied as well.
        std::memset(ctrl, 'z', sizeof(ctrl));
        ASSERT_EQ(ops->ReadMsg(msg, &x, 0, sizeof(text), text, sizeof(ctrl), ctrl), 10);
        EXPECT_EQ(std::string(text, 10), "Hello\rBye\r");
        EXPECT_STREQ(ctrl, "\x01MSGID: 2:5020/100.3 abc");
        EXPECT_STREQ(x.from_name, "Some One");
        EXPECT_EQ(x.orig_addr, (NetAddress{2, 5020, 100, 3}));
        EXPECT_EQ(x.dest_addr, (NetAddress{1, 200, 300, 0}));
        EXPECT_EQ(x.written, (DosStamp{PackDate(7, 3, 2001), PackTime(10, 20, 30)}));
        // Never arrived: the arrival date comes from the date text.
        EXPECT_EQ(x.arrived, (DosStamp{PackDate(5, 1, 1998), PackTime(13, 7, 2)}));
        EXPECT_STREQ(x.date_text, "05 Jan 98  13:07:02");
        EXPECT_EQ(x.reply_to, 4u);
        EXPECT_EQ(x.replies[0], 9u);
        EXPECT_EQ(x.attributes, 0x0101u);
        EXPECT_EQ(ops->GetCurPos(msg), 10u);
    }

    // Reads at an offset within the text proper, into a small buffer.
    char part[4];
    // Offsets count from the start of the text proper: "Hello\r" takes 0 to 5, so 6 is the B of
    // "Bye". Offset 9 leaves a single byte, and 50 lies past the end, which gives a count of 0 and
    // not an error.
    EXPECT_EQ(ops->ReadMsg(msg, nullptr, 6, sizeof(part), part, 0, nullptr), 4);
    EXPECT_EQ(std::string(part, 4), "Bye\r");
    EXPECT_EQ(ops->GetCurPos(msg), 10u);
    EXPECT_EQ(ops->ReadMsg(msg, nullptr, 9, sizeof(part), part, 0, nullptr), 1);
    EXPECT_EQ(ops->ReadMsg(msg, nullptr, 50, sizeof(part), part, 0, nullptr), 0);
    EXPECT_EQ(ops->CloseMsg(msg), 0);
}

TEST_F(SdmMsgTest, SmallFirstReadDeliversText) {
    Stored(2, RawHeader{}.Bytes() + "\x01PID: x\rHello");
    MsgHandle* msg = ops->OpenMsg(area, OpenRead, 2);
    ASSERT_NE(msg, nullptr);
    char text[3];
    char ctrl[16] = {};
    // No length was asked for before, so this read itself has to gather the control information to
    // find out where the text starts.
    EXPECT_EQ(ops->ReadMsg(msg, nullptr, 0, sizeof(text), text, sizeof(ctrl), ctrl), 3);
    EXPECT_EQ(std::string(text, 3), "Hel");
    EXPECT_STREQ(ctrl, "\x01PID: x");
    // A control buffer too small for the whole gets what fits.
    char small[4];
    // With a text size of 0 the text is skipped and the count is 0. The control information is cut
    // to 4 bytes without a NUL, which is why it is compared by length.
    EXPECT_EQ(ops->ReadMsg(msg, nullptr, 0, 0, nullptr, sizeof(small), small), 0);
    EXPECT_EQ(std::string(small, 4), "\x01PID");
    EXPECT_EQ(ops->CloseMsg(msg), 0);
}

TEST_F(SdmMsgTest, OriginPointTravelsInTimesReadAndCost) {
    struct Case {
        uint16_t times_read, cost, point;
    };
    // A point is recognised only when cost is the complement of a non-zero times_read. 3 with
    // 0xFFFC is such a pair and 3 with 0 is not; 0 with 0xFFFF is complementary but means no
    // point; 0xFFFF with 0 is the highest point. The text carries no FMPT line, so the header
    // alone decides.
    const Case cases[] = {{3, 0xFFFC, 3}, {3, 0, 0}, {0, 0xFFFF, 0}, {0xFFFF, 0, 0xFFFF}};
    uint32_t n = 2;
    for (const Case& c : cases) {
        RawHeader h;
        h.times_read = c.times_read;
        h.cost = c.cost;
        Stored(n, h.Bytes() + "text");
        EXPECT_EQ(ReadAll(n).header.orig_addr.point, c.point) << c.times_read << " " << c.cost;
        ++n;
    }
}

TEST_F(SdmMsgTest, HeaderDatesAndTheDateText) {
    // written stamp bytes (date, time), date text -> the stamp handed out.
    struct Case {
        const char* what;
        uint16_t date, time;
        const char* text;
        DosStamp want;
    };
    // The stamp that the date text "05 Jan 98  13:07:02" stands for, expected wherever the stored
    // stamp is turned down.
    const DosStamp from_text{PackDate(5, 1, 1998), PackTime(13, 7, 2)};
    const DosStamp stamp{PackDate(9, 12, 2003), PackTime(23, 59, 58)};
    // A date packs the day in bits 0-4, the month in bits 5-8 and the years since 1980 above, so
    // 51 << 9 is 2031. 0x0002 has month 0, and like month 13 it sends StoredDate straight to the
    // text. The other rows have a valid month and go through Get_Binary_Date, which has to refuse
    // day 0, 2031 and hour 24 but keep a seconds field of 31. 0x21 is 1 January 1980, the result
    // when the text cannot be parsed either.
    const Case cases[] = {
        {"plausible stamp", stamp.date, stamp.time, "05 Jan 98  13:07:02", stamp},
        {"day 0", uint16_t(stamp.date & ~0x1F), stamp.time, "05 Jan 98  13:07:02", from_text},
        {"zone and point bytes 02 00 02 00", 0x0002, 0x0002, "05 Jan 98  13:07:02", from_text},
        {"month 13", uint16_t((stamp.date & ~0x1E0) | (13 << 5)), stamp.time, "05 Jan 98  13:07:02",
         from_text},
        {"year 2031", uint16_t((stamp.date & 0x1FF) | (51 << 9)), stamp.time, "05 Jan 98  13:07:02",
         from_text},
        {"hour 24", stamp.date, uint16_t((stamp.time & 0x7FF) | (24 << 11)), "05 Jan 98  13:07:02",
         from_text},
        {"odd seconds field", stamp.date, uint16_t(stamp.time | 0x1F), "x",
         DosStamp{stamp.date, uint16_t(stamp.time | 0x1F)}},
        {"nothing to parse", 0, 0, "junk", DosStamp{0x21, 0}},
    };
    for (const Case& c : cases) {
        Fmsg f;
        f.written = DosStamp{c.date, c.time};
        f.arrived = f.written;
        std::strcpy(f.date_text, c.text);
        Xmsg x;
        Convert_Fmsg_To_Xmsg(&f, &x, 2);
        EXPECT_EQ(x.written, c.want) << c.what;
        EXPECT_EQ(x.arrived, c.want) << c.what;
    }

    // An empty date text with no stamp is filled with the current time.
    Fmsg f;
    Xmsg x;
    Convert_Fmsg_To_Xmsg(&f, &x, 2);
    EXPECT_EQ(x.written, (DosStamp{0x21, 0}));
    // The text is filled in while the stamps are worked out, and Convert_Fmsg_To_Xmsg copies it to
    // the Xmsg only after that. Copying it earlier would hand out an empty date text.
    EXPECT_EQ(std::strlen(x.date_text), 18u);
}

TEST(SdmStoredHeader, XmsgToStoredFormFillsAndCutsFields) {
    struct Case {
        DosStamp written;
        const char* text;
    };
    // With no date text in the Xmsg the text is built from the stamp. The year is taken modulo
    // 100: 2005 is stored as 25, and (25 + 80) % 100 gives 05. A day of 0 is written as 01 and a
    // month of 0 as Jan.
    const Case cases[] = {
        {{PackDate(5, 1, 1998), PackTime(13, 7, 2)}, "05 Jan 98  13:07:02"},
        {{PackDate(31, 12, 2005), PackTime(0, 0, 58)}, "31 Dec 05  00:00:58"},
        {{uint16_t(PackDate(1, 1, 1980) & ~0x1FF), 0}, "01 Jan 80  00:00:00"},  // day and month 0
    };
    for (const Case& c : cases) {
        Xmsg x;
        x.written = c.written;
        Fmsg f;
        Convert_Xmsg_To_Fmsg(&x, &f);
        // Compares all 20 bytes: 19 characters and the NUL fill the field exactly.
        EXPECT_EQ(std::string(f.date_text, 20), std::string(c.text) + '\0');
    }

    Xmsg x;
    // The fields are filled to their last byte with no NUL. CopyField looks at no more than size -
    // 1 bytes, so each stored field ends up one character short of its size and closed by a NUL.
    std::memset(x.from_name, 'F', sizeof(x.from_name));
    std::memset(x.to_name, 'T', sizeof(x.to_name));
    std::memset(x.subject, 'S', sizeof(x.subject));
    std::memset(x.date_text, 'D', sizeof(x.date_text));
    FmsgBytes b = FmsgEncode([&] {
        Fmsg f;
        Convert_Xmsg_To_Fmsg(&x, &f);
        return f;
    }());
    std::string s(b.begin(), b.end());
    EXPECT_EQ(s.substr(0, 36), std::string(35, 'F') + '\0');
    EXPECT_EQ(s.substr(36, 36), std::string(35, 'T') + '\0');
    EXPECT_EQ(s.substr(72, 72), std::string(71, 'S') + '\0');
    EXPECT_EQ(s.substr(144, 20), std::string(19, 'D') + '\0');
    EXPECT_EQ(Le16(s, 164), 0);  // no origin point: times_read and cost stay 0
    EXPECT_EQ(Le16(s, 170), 0);

    // Decoding gives back every field of the layout.
    Fmsg back = FmsgDecode(std::span<const uint8_t, FMSG_SIZE>(b));
    EXPECT_EQ(FmsgEncode(back), b);
}

TEST_F(SdmMsgTest, StoredNamesWithoutNulAreCutAndCleaned) {
    RawHeader h;
    // The last of the 36 bytes is overwritten with a NUL, which leaves 24 of the 25 Bs. The tab
    // comes back as a space because SdmReadMsg runs StripNasties over the names and the subject.
    h.from = std::string(10, 'A') + "\t" + std::string(25, 'B');  // 36 bytes, no NUL
    h.subject = std::string(72, 'S');
    h.date_text = std::string(20, '9');
    Stored(2, h.Bytes());
    Read r = ReadAll(2);
    EXPECT_EQ(std::string(r.header.from_name), std::string(10, 'A') + " " + std::string(24, 'B'));
    EXPECT_EQ(std::string(r.header.subject), std::string(71, 'S'));
    EXPECT_EQ(std::string(r.header.date_text), std::string(19, '9'));
}

TEST_F(SdmMsgTest, TextOfSixtyFourKilobytesOrMoreReportsItsRealCount) {
    std::string text(70000, 'x');
    // Marks the byte at index 65535, the edge of a 16-bit count. A count cut to 16 bits would
    // report 70000 - 65536 = 4464.
    text[65535] = 'y';
    Stored(2, RawHeader{}.Bytes() + "\x01PID: p\r" + text);
    Read r = ReadAll(2);
    EXPECT_EQ(r.count, 70000);
    EXPECT_EQ(r.text, text);
    EXPECT_EQ(r.ctrl, "\x01PID: p");
}

// Counts the reads and size questions of message files.
class CountingEnv : public EnvWrapper {
  public:
    CountingEnv() : EnvWrapper(nullptr) {}
    ssize_t Pread(int fd, void* buf, size_t count, off_t offset) override {
        ++preads;
        return EnvWrapper::Pread(fd, buf, count, offset);
    }
    int Fstat(int fd, struct stat* st) override {
        ++fstats;
        return EnvWrapper::Fstat(fd, st);
    }
    int preads = 0, fstats = 0;
};

// A message of usual size is read whole by one read; a larger one reads
// on, and every byte comes back either way.
TEST_F(SdmMsgTest, UsualMessageIsReadWithOneRead) {
    const std::string small = "\x01PID: p\r" + std::string(12000, 's') + "\r";
    const std::string large = "\x01PID: p\r" + std::string(40000, 'l') + "\r";
    // Together with the header this file is exactly as long as the first read. The size found at
    // open tells GatherCtrl that it is whole, although the read was not short.
    const std::string exact(SDM_FIRST_READ - FMSG_SIZE, 'e');
    Stored(2, RawHeader{}.Bytes() + small);
    Stored(3, RawHeader{}.Bytes() + large);
    Stored(4, RawHeader{}.Bytes() + exact);
    CountingEnv env;
    ReopenThrough(&env);
    // Reopening the area may have used the counters, so they start again from 0 for the one
    // message measured below.
    env.preads = env.fstats = 0;
    Read r = ReadAll(2);
    // The first 8 bytes are the PID line with its \x01 and CR.
    EXPECT_EQ(r.text, small.substr(8));
    EXPECT_EQ(r.ctrl, "\x01PID: p");
    // The one read is made at open. Both lengths, the header and the text are then served from the
    // bytes the handle holds.
    EXPECT_EQ(env.preads, 1);
    EXPECT_EQ(env.fstats, 1);  // the open's: a regular file, and its size
    EXPECT_EQ(ReadAll(3).text, large.substr(8));
    EXPECT_EQ(ReadAll(4).text, exact);
}

// Another program appends to a message file right after the first read of
// it: between the open's read and its look at the file.
class AppendsAfterFirstRead : public EnvWrapper {
  public:
    AppendsAfterFirstRead() : EnvWrapper(nullptr) {}
    ssize_t Pread(int fd, void* buf, size_t count, off_t offset) override {
        // The real read comes first, so the bytes handed back do not yet include what is appended
        // below.
        const ssize_t got = EnvWrapper::Pread(fd, buf, count, offset);
        if (!append_to.empty()) {
            // The stream is a temporary that closes at the end of the statement, so the bytes are
            // in the file before the caller goes on to ask for its size.
            std::ofstream(append_to, std::ios::app) << "more";
            // Clearing the path makes this happen once; later reads pass straight through until a
            // test sets the path again.
            append_to.clear();
        }
        return got;
    }
    std::string append_to;
};

// How an opened message's file stood right after the open read it whole:
// what stat(2) shows of it then. Nothing for a file that one read did not
// take whole, for a file another program changed between the read and the
// look (its text then comes whole, as the look found it), and once the
// handle writes.
TEST_F(SdmMsgTest, OpenedMessageTellsHowItsFileStoodWhenReadWhole) {
    Stored(2, RawHeader{}.Bytes() + "small");
    Stored(3, RawHeader{}.Bytes() + std::string(40000, 'l'));
    Stored(4, RawHeader{}.Bytes() + "another");
    AppendsAfterFirstRead env;
    ReopenThrough(&env);

    MsgHandle* m = ops->OpenMsg(area, OpenReadWrite, 2);
    ASSERT_NE(m, nullptr);
    struct stat st;
    ASSERT_EQ(::stat(Path("2.msg").c_str(), &st), 0);
    MsgListedFile f{};
    ASSERT_EQ(MsgFileAsRead(m, &f), 1);
    EXPECT_EQ(f.changed, int64_t(st.st_ctim.tv_sec));
    EXPECT_EQ(f.changed_nsec, uint32_t(st.st_ctim.tv_nsec));
    EXPECT_EQ(f.size, uint64_t(st.st_size));
    MsgFileLook look{};
    ASSERT_EQ(MsgLookAsRead(m, &look), 1);
    EXPECT_EQ(look.changed, f.changed);
    EXPECT_EQ(look.changed_nsec, f.changed_nsec);
    EXPECT_EQ(look.size, f.size);
    EXPECT_EQ(look.modified, int64_t(st.st_mtim.tv_sec));
    EXPECT_EQ(look.modified_nsec, uint32_t(st.st_mtim.tv_nsec));
    Xmsg x;
    ASSERT_GE(ops->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr), 0);
    // Any accepted write drops what the handle knew of the file as read, even one that changes
    // only the header, so both questions below answer 0.
    ASSERT_EQ(ops->WriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(MsgFileAsRead(m, &f), 0);
    EXPECT_EQ(MsgLookAsRead(m, &look), 0);
    EXPECT_EQ(ops->CloseMsg(m), 0);

    m = ops->OpenMsg(area, OpenRead, 3);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(MsgFileAsRead(m, &f), 0);
    EXPECT_EQ(ops->CloseMsg(m), 0);

    env.append_to = Path("4.msg");
    EXPECT_EQ(MsgFileAsRead(nullptr, &f), 0);
    // The first read sees "another", then the look at the file finds 4 bytes more. GatherCtrl
    // reads on up to that size, so the text comes back complete.
    EXPECT_EQ(ReadAll(4).text, "anothermore");
    m = ops->OpenMsg(area, OpenRead, 4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(MsgFileAsRead(m, &f), 1);  // nobody wrote this time
    // 7 bytes of "another" and 4 of "more", appended during the open before this one.
    EXPECT_EQ(f.size, FMSG_SIZE + 11);
    EXPECT_EQ(ops->CloseMsg(m), 0);
    env.append_to = Path("4.msg");
    m = ops->OpenMsg(area, OpenRead, 4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(MsgFileAsRead(m, &f), 0);
    EXPECT_EQ(ops->CloseMsg(m), 0);
    EXPECT_EQ(ops->CloseArea(area), 0);
    // The area was closed here, and the null pointer keeps TearDown from closing it a second time.
    area = nullptr;
}

TEST_F(SdmMsgTest, LongKludgeBlockIsGatheredWhole) {
    // Kludge lines as stored, and the control information they give.
    std::string kludges, want_ctrl;
    // Adds one line to both forms. In the file a line ends with a CR and AREA: stands without
    // \x01, while in the control information each line starts with \x01 and has no CR.
    auto line = [&](const std::string& text, bool with_01) {
        kludges += (with_01 ? "\x01" : "") + text + "\r";
        want_ctrl += "\x01" + text;
    };
    line("AAA " + std::string(600, 'a'), true);
    for (int i = 0; i < 40; ++i) line("SEEN-BY: 1/" + std::to_string(i), true);
    // Stands between \x01 lines, so the block must go on past it and not end there.
    line("AREA:LONG", false);
    line("LAST " + std::string(3000, 'z'), true);
    std::string body = "Body text\r";

    Stored(2, RawHeader{}.Bytes() + kludges + body);
    Read r = ReadAll(2);
    EXPECT_EQ(r.text, body);
    EXPECT_EQ(r.ctrl, want_ctrl);

    // An "AREA:" line that straddles the end of a piece read (the first
    // piece is SDM_FIRST_READ bytes of the file, header included; then twice
    // as many).
    std::vector<size_t> starts;
    // `at` is an offset in the text, so 190 is taken off for the header. In the file AREA: then
    // starts from 7 bytes before the end of a piece, where "AREA:X\r" just fits, to 1 byte past
    // it, which covers a cut at each of its letters. GatherCtrl reads on unless at least 5 bytes,
    // the length of "AREA:", are held behind the block.
    for (size_t piece : {SDM_FIRST_READ, 2 * SDM_FIRST_READ})
        for (size_t at = piece - 190 - 7; at <= piece - 190 + 1; ++at) starts.push_back(at);
    for (size_t at : starts) {
        // \x01, at - 2 letters and a CR make exactly `at` bytes.
        std::string line = "\x01" + std::string(at - 2, 'k') + "\r";  // AREA: begins at `at`
        Stored(3, RawHeader{}.Bytes() + line + "AREA:X\rText");
        Read r2 = ReadAll(3);
        EXPECT_EQ(r2.ctrl, "\x01" + std::string(at - 2, 'k') +
                               "\x01"
                               "AREA:X")
            << at;
        EXPECT_EQ(r2.text, "Text") << at;
    }
}

// A kludge block that runs past the bound is no control information: it is
// read as text, whole, and the memory it costs is bounded by the bound.
TEST_F(SdmMsgTest, KludgeBlockPastTheBoundStaysInTheText) {
    // The block is 7 bytes longer than `length`. The first one ends 193 bytes below the bound and
    // is gathered; the second runs 17 bytes past it, so GatherCtrl gives up, sets the control
    // length to 0 and leaves the start of the text at 0.
    for (size_t length : {SDM_MAX_KLUDGE_BLOCK - 200, SDM_MAX_KLUDGE_BLOCK + 10}) {
        const std::string text = "\x01PID: " + std::string(length, 'p') + "\rBody\r";
        Stored(2, RawHeader{}.Bytes() + text);
        Read r = ReadAll(2);
        if (length < SDM_MAX_KLUDGE_BLOCK) {
            EXPECT_EQ(r.ctrl, "\x01PID: " + std::string(length, 'p'));
            EXPECT_EQ(r.text, "Body\r");
        } else {
            EXPECT_EQ(r.ctrl, "");
            EXPECT_EQ(r.text, text);
        }
    }
}

TEST_F(SdmMsgTest, LengthsOfMessagesWithLittleOrNoText) {
    struct Case {
        const char* what;
        std::string text_part;
        uint32_t text_len, ctrl_len;
        std::string ctrl;
    };
    // A control length of 0 means there was no text part to look at, while 1 means an empty string
    // with its NUL. In the third row the second CR is swallowed with the block, so no text is
    // left. The last row gives its size as 11, because the literal would otherwise end at its
    // inner NUL.
    const Case cases[] = {
        {"no text", "", 0, 0, ""},
        {"text without kludges", "Just text", 9, 1, ""},
        {"only kludges", "\x01MSGID: 1:2/3 4\r\r", 0, 16, "\x01MSGID: 1:2/3 4"},
        {"kludge to the end of the file", "\x01MSGID: x", 0, 10, "\x01MSGID: x"},
        {"NUL inside the text", std::string("\x01PID: a\rA\0B", 11), 3, 8, "\x01PID: a"},
    };
    uint32_t n = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stored(n, RawHeader{}.Bytes() + c.text_part);
        MsgHandle* msg = ops->OpenMsg(area, OpenRead, int32_t(n));
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(ops->GetTextLen(msg), c.text_len);
        EXPECT_EQ(ops->GetCtrlLen(msg), c.ctrl_len);
        EXPECT_EQ(ops->CloseMsg(msg), 0);
        Read r = ReadAll(n);
        EXPECT_EQ(r.count, int32_t(c.text_len));
        EXPECT_EQ(r.ctrl, c.ctrl);
        ++n;
    }
}

// The file was listed whole, then cut by another program before the open.
TEST_F(SdmMsgTest, FileShorterThanItsHeaderFailsTheRead) {
    Stored(2, RawHeader{}.Bytes());
    ASSERT_EQ(truncate(Path("2.msg").c_str(), 100), 0);
    MsgHandle* msg = ops->OpenMsg(area, OpenRead, 2);
    ASSERT_NE(msg, nullptr);
    Xmsg x;
    // The open succeeds, but only 100 of the 190 header bytes are there, and a header that is not
    // complete is refused rather than filled up.
    EXPECT_EQ(ops->ReadMsg(msg, &x, 0, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(msgapierr, ErrBadFile);
    EXPECT_EQ(ops->GetTextLen(msg), 0u);
    EXPECT_EQ(ops->CloseMsg(msg), 0);
}

TEST_F(SdmMsgTest, HeaderRewriteOfAnExistingMessageTouchesOnlyTheHeader) {
    const std::string text_part = "\x01MSGID: 1:2/3 4\rText of the message\r";
    // The first mode reads the header before writing it back; the second writes without having
    // read, so there are no known fields to compare with and the whole header comes from x.
    for (uint16_t mode : {OpenReadWrite, OpenWrite}) {
        SCOPED_TRACE(mode);
        RawHeader h;
        h.orig_net = 2;
        h.orig_node = 3;
        Stored(2, h.Bytes() + text_part);
        MsgHandle* msg = ops->OpenMsg(area, mode, 2);
        ASSERT_NE(msg, nullptr);
        Xmsg x = SampleHeader();  // its zones would need an INTL line
        if (mode == OpenReadWrite) {
            ASSERT_GE(ops->ReadMsg(msg, &x, 0, 0, nullptr, 0, nullptr), 0);
            // The new zone would also call for an INTL line. Only a message the handle created
            // gets one, because here it would overwrite the text at offset 190.
            x.dest_addr = NetAddress{3, 7, 8, 9};
        }
        x.attributes |= AttrRead;
        ASSERT_EQ(ops->WriteMsg(msg, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
        ASSERT_EQ(ops->CloseMsg(msg), 0);
        std::string f = read_file(Path("2.msg"));
        ASSERT_EQ(f.size(), 190 + text_part.size());
        EXPECT_EQ(f.substr(190), text_part);
        EXPECT_EQ(Le16(f, 186) & AttrRead, AttrRead);
    }
}

// A rewrite is written beside and replaces the file whole: the message file
// keeps its permissions, and the handle reads the new file afterwards.
TEST_F(SdmMsgTest, HeaderRewriteReplacesTheFileWholeAndKeepsItsMode) {
    Stored(2, RawHeader{}.Bytes() + "Text\r");
    ASSERT_EQ(chmod(Path("2.msg").c_str(), 0640), 0);
    struct stat st;
    ASSERT_EQ(stat(Path("2.msg").c_str(), &st), 0);
    // The old file still exists while its replacement is made, so the two cannot share an inode
    // number and a different one proves that the file was replaced.
    ino_t before = st.st_ino;
    MsgHandle* msg = ops->OpenMsg(area, OpenReadWrite, 2);
    ASSERT_NE(msg, nullptr);
    Xmsg x;
    ASSERT_GE(ops->ReadMsg(msg, &x, 0, 0, nullptr, 0, nullptr), 0);
    std::strcpy(x.subject, "Changed");
    ASSERT_EQ(ops->WriteMsg(msg, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
    Xmsg again;
    // Read through the same handle, which has to have moved on to the new file; the old one still
    // has the former subject.
    ASSERT_GE(ops->ReadMsg(msg, &again, 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_STREQ(again.subject, "Changed");
    ASSERT_EQ(ops->CloseMsg(msg), 0);
    ASSERT_EQ(stat(Path("2.msg").c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::string f = read_file(Path("2.msg"));
    // The length of 8 takes in the NUL behind the 7 letters.
    EXPECT_EQ(f.substr(72, 8), std::string("Changed", 8));
    EXPECT_EQ(f.substr(190), "Text\r");
    EXPECT_TRUE(layout::CheckSdm(dir, layout::Mode::Strict).empty());
}

// The stored header holds more than the header record carries: a read count
// and a cost that are no point pair, stamps that hold no date (older tossers
// keep zone and point numbers in those bytes), a stamp of a message that
// never arrived, bytes behind the NUL of a name. Marking a message read must
// not lose them; what the caller changes is written.
TEST_F(SdmMsgTest, HeaderRewriteKeepsStoredFieldsTheCallerLeftAsRead) {
    RawHeader h;
    // The complement of 5 is 0xFFFA, so 5 and 100 are an ordinary read count and cost. The point 4
    // comes from the FMPT line, and a plain conversion would write 4 and 0xFFFB over them.
    h.times_read = 5;
    h.cost = 100;
    h.written_date = 2;  // zone 2, point 2
    h.written_time = 2;
    h.orig_net = 2;
    h.orig_node = 3;
    std::string stored = h.Bytes();
    stored[10] = 'x';  // behind the NUL of "Sender"
    const std::string text_part =
        "\x01"
        "FMPT 4\rText\r";
    Stored(2, stored + text_part);
    MsgHandle* msg = ops->OpenMsg(area, OpenReadWrite, 2);
    ASSERT_NE(msg, nullptr);
    Xmsg x;
    ASSERT_GE(ops->ReadMsg(msg, &x, 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(x.orig_addr.point, 4);
    x.attributes |= AttrRead;
    ASSERT_EQ(ops->WriteMsg(msg, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
    std::string want = stored + text_part;
    // The attributes are the only difference allowed in the whole file.
    PutLe16At(want, 186, uint16_t(AttrRead));
    EXPECT_EQ(read_file(Path("2.msg")), want);

    // A second write through the handle compares with what it last wrote.
    std::strcpy(x.subject, "New");
    x.written = DosStamp{PackDate(9, 12, 2003), PackTime(23, 59, 58)};
    x.orig_addr.point = 6;
    ASSERT_EQ(ops->WriteMsg(msg, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
    ASSERT_EQ(ops->CloseMsg(msg), 0);
    PutTextAt(want, 72, std::string("New") + std::string(69, '\0'));
    PutLe16At(want, 176, PackDate(9, 12, 2003));
    PutLe16At(want, 178, PackTime(23, 59, 58));
    // Now the point itself has changed from 4 to 6, so the pair replaces the old count and cost: 6
    // and its complement 0xFFF9.
    PutLe16At(want, 164, 6);
    PutLe16At(want, 170, 0xFFF9);
    EXPECT_EQ(read_file(Path("2.msg")), want);
}

TEST_F(SdmMsgTest, ReadsAfterAWriteSeeWhatWasWritten) {
    Stored(2, RawHeader{}.Bytes() + "\x01PID: a\rOld text");
    MsgHandle* msg = ops->OpenMsg(area, OpenReadWrite, 2);
    ASSERT_NE(msg, nullptr);
    Xmsg x;
    char text[16];
    ASSERT_EQ(ops->ReadMsg(msg, &x, 0, sizeof(text), text, 0, nullptr), 8);
    std::strcpy(x.subject, "New subject");
    ASSERT_EQ(ops->WriteMsg(msg, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
    ASSERT_EQ(ops->WriteMsg(msg, 1, nullptr, "New", 3, 3, 0, nullptr), 0);
    Xmsg again;
    // 8 bytes of old text and 3 new ones. The kludge block is not gathered again after a write, so
    // the start of the text found by the first read is still used; neither write has moved it.
    ASSERT_EQ(ops->ReadMsg(msg, &again, 0, sizeof(text), text, 0, nullptr), 11);
    EXPECT_STREQ(again.subject, "New subject");
    EXPECT_EQ(std::string(text, 11), "Old textNew");
    EXPECT_EQ(ops->CloseMsg(msg), 0);
}

TEST_F(SdmMsgTest, ControlInformationIsReadOnlyUpToItsLength) {
    MsgHandle* msg = ops->OpenMsg(area, OpenCreate, 0);
    ASSERT_NE(msg, nullptr);
    Xmsg x;
    // Equal zones that are also the default keep INTL out, so the control information starts right
    // at offset 190.
    x.orig_addr.zone = x.dest_addr.zone = 2;
    const char ctrl[] = {'\x01', 'P', 'I', 'D', ':', ' ', 'a', 'b'};  // no NUL
    // The length 7 ends the control information at the a; the b behind it must not reach the file,
    // and there is no NUL to stop at.
    ASSERT_EQ(ops->WriteMsg(msg, 0, &x, "T", 1, 1, 7, ctrl), 0);
    ASSERT_EQ(ops->CloseMsg(msg), 0);
    EXPECT_EQ(read_file(Path("2.msg")).substr(190), "\x01PID: a\rT");
}

TEST_F(SdmMsgTest, WritesWithoutHeaderGoBehindTheZoneLines) {
    MsgHandle* msg = ops->OpenMsg(area, OpenCreate, 0);
    ASSERT_NE(msg, nullptr);
    Xmsg x;
    x.orig_addr = NetAddress{2, 1, 1, 4};
    x.dest_addr = NetAddress{2, 1, 2, 0};
    // The declared total of 5 is reached by this one write, so the message gets its name here and
    // not at the close.
    ASSERT_EQ(ops->WriteMsg(msg, 0, &x, "first", 5, 5, 0, nullptr), 0);
    // A second header write adds no second set of lines.
    ASSERT_EQ(ops->WriteMsg(msg, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
    // The zone lines take 8 bytes, so without a header the write starts at 190 + 8 = 198. The
    // kludge line takes 6 bytes and FIRST goes to 204, which covers the earlier "first" at 198 to
    // 202 completely.
    ASSERT_EQ(ops->WriteMsg(msg, 0, nullptr, "FIRST", 5, 5, 6, "\x01K: v"), 0);
    ASSERT_EQ(ops->WriteMsg(msg, 1, nullptr, "+more", 5, 5, 0, nullptr), 0);
    ASSERT_EQ(ops->CloseMsg(msg), 0);
    EXPECT_EQ(read_file(Path("2.msg")).substr(190),
              "\x01"
              "FMPT 4\r\x01K: v\rFIRST+more");

    // A read-only handle cannot write.
    msg = ops->OpenMsg(area, OpenRead, 2);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(ops->WriteMsg(msg, 1, nullptr, "x", 1, 1, 0, nullptr), -1);
    EXPECT_EQ(msgapierr, ErrWriteFailed);
    EXPECT_EQ(ops->CloseMsg(msg), 0);
}

}  // namespace
