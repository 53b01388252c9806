// Packed stamps and date texts.
#include "util/dates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "msgapi_internal.h"

namespace {

// Pins down how dates are packed, read from text, chosen between stored stamp and text, converted
// to and from struct tm, and printed. The other tests build expected values with MakeDosStamp, so
// they lean on the layout checked here. Packed years count from 1980 and packed seconds go in
// steps of two. Text that cannot be read is expected to give 1 January 1980, 00:00:00.
TEST(Dates, PackedLayout) {
    DosStamp standard;
    StandardDate(&standard);
    EXPECT_EQ(XmsgEncode([&] {
                  Xmsg m;
                  m.written = standard;
                  return m;
              }())[164],
              0x21);
    EXPECT_EQ(standard, (DosStamp{0x0021, 0x0000}));
    // 5 January 1998, 13:07:02.
    DosStamp d = MakeDosStamp(5, 1, 18, 13, 7, 1);
    // The date is year << 9 | month << 5 | day: 0x2400 + 0x20 + 5 = 0x2425. The time is hour << 11
    // | minute << 5 | seconds / 2: 0x6800 + 0xE0 + 1 = 0x68E1.
    EXPECT_EQ(d, (DosStamp{0x2425, 0x68E1}));
    EXPECT_EQ(DosDay(d), 5u);
    EXPECT_EQ(DosMonth(d), 1u);
    EXPECT_EQ(DosYear(d), 18u);
    EXPECT_EQ(DosHour(d), 13u);
    EXPECT_EQ(DosMinute(d), 7u);
    EXPECT_EQ(DosSeconds2(d), 1u);
}

struct TextCase {
    const char* text;
    unsigned day, month, year, hour, minute, seconds2;
};

// Expected years are offsets from 1980: "05" means 2005 and gives 25, "79" means 2079 and gives
// 99, and "105" is 1900 + 105, again 25. An odd second is rounded down, so 59 becomes 29. A text
// without a complete hour and minute loses its date too and gives the default stamp.
const TextCase kTexts[] = {
    {"05 Jan 98  13:07:02", 5, 1, 18, 13, 7, 1},
    {"05 Jan 98 13:07", 5, 1, 18, 13, 7, 0},
    {"Mon 5 Jan 98 13:07", 5, 1, 18, 13, 7, 0},
    {"01/05/98 13:07:02", 5, 1, 18, 13, 7, 1},
    {"5 March 98 13:07:02", 5, 1, 18, 13, 7, 1},  // full names are not abbreviations
    {"5 jAN 98 13:07:02", 5, 1, 18, 13, 7, 1},
    {"31 dec 99 23:59:59 extra", 31, 12, 19, 23, 59, 29},
    // Years: two digits in a window from 1980, counted from 1900, or in full.
    {"5 Sep 05 13:07:02", 5, 9, 25, 13, 7, 1},
    {"5 Sep 79 13:07:02", 5, 9, 99, 13, 7, 1},
    {"5 Sep 80 13:07:02", 5, 9, 0, 13, 7, 1},
    {"5 Sep 105 13:07:02", 5, 9, 25, 13, 7, 1},
    {"5 Jan 1998 13:07:02", 5, 1, 18, 13, 7, 1},
    {"5 Jan 2026 13:07:02", 5, 1, 46, 13, 7, 1},
    {"Hello", 1, 1, 0, 0, 0, 0},
    {"5 Jan 98 13", 1, 1, 0, 0, 0, 0},
    {"5 Jan 98 13 :07", 1, 1, 0, 0, 0, 0},
};

TEST(Dates, AsciiDateToBinary) {
    for (const TextCase& c : kTexts) {
        char text[DATE_TEXT_SIZE] = {};
        std::strncpy(text, c.text, sizeof text - 1);
        // Starts with every bit set, so a field the parser fails to write shows up in the
        // comparison.
        DosStamp d{0xFFFF, 0xFFFF};
        ASCII_Date_To_Binary(text, &d);
        EXPECT_EQ(d, MakeDosStamp(c.day, c.month, c.year, c.hour, c.minute, c.seconds2)) << c.text;
        EXPECT_STREQ(text, std::string(c.text).substr(0, 19).c_str());
    }
}

// The heap block is exactly as long as the field, so a memory checker can catch a parser that
// looks for a NUL beyond it.
TEST(Dates, TextIsReadNoFurtherThanItsField) {
    // A stored field of 20 digits and no NUL.
    std::unique_ptr<char[]> text(new char[DATE_TEXT_SIZE]);
    std::memset(text.get(), '9', DATE_TEXT_SIZE);
    DosStamp d;
    ASCII_Date_To_Binary(text.get(), &d);
    EXPECT_EQ(d, MakeDosStamp(1, 1, 0, 0, 0, 0));
}

// The stamp gets the default date while the empty buffer is filled with the current time, which
// only the second parse returns.
TEST(Dates, EmptyTextGetsTheCurrentTime) {
    DosStamp before, after, parsed, stamp{1, 1};
    char text[DATE_TEXT_SIZE] = {};
    Get_Dos_Date(&before);
    ASCII_Date_To_Binary(text, &stamp);
    Get_Dos_Date(&after);
    EXPECT_EQ(stamp, MakeDosStamp(1, 1, 0, 0, 0, 0));
    ASSERT_EQ(std::strlen(text), 18u);
    EXPECT_EQ(text[2], ' ');
    EXPECT_EQ(text[6], ' ');
    EXPECT_EQ(text[12], ':');
    ASCII_Date_To_Binary(text, &parsed);
    // Date above time makes one number that sorts chronologically, so the parsed time can be
    // bracketed even if the clock ticks during the test.
    auto key = [](DosStamp s) { return uint32_t(s.date) << 16 | s.time; };
    EXPECT_LE(key(before), key(parsed));
    EXPECT_LE(key(parsed), key(after));
}

TEST(Dates, BinaryDateTakesPlausibleStampsOnly) {
    const DosStamp from_text = MakeDosStamp(5, 1, 18, 13, 7, 1);
    struct {
        DosStamp stored;
        bool kept;
    } cases[] = {
        {MakeDosStamp(3, 4, 20, 5, 6, 7), true},
        {MakeDosStamp(0, 4, 20, 5, 6, 7), false},   // day 0
        {MakeDosStamp(3, 4, 51, 5, 6, 7), false},   // after 2030
        {MakeDosStamp(3, 4, 50, 5, 6, 7), true},    // 2030
        {MakeDosStamp(3, 4, 20, 24, 6, 7), false},  // hour 24
        {MakeDosStamp(3, 4, 20, 5, 60, 7), false},  // minute 60
        {MakeDosStamp(3, 0, 20, 5, 6, 7), true},    // the month is not examined
        {MakeDosStamp(3, 4, 20, 5, 6, 31), true},   // nor the seconds
    };
    for (const auto& c : cases) {
        // The text names a different moment from every stored stamp, which shows which of the two
        // sources was used.
        char text[DATE_TEXT_SIZE] = "05 Jan 98  13:07:02";
        DosStamp out;
        Get_Binary_Date(&out, &c.stored, text);
        EXPECT_EQ(out, c.kept ? c.stored : from_text) << c.stored.date << " " << c.stored.time;
    }
}

TEST(Dates, BrokenDownTime) {
    struct tm tm {};
    tm.tm_year = 98;
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 13;
    tm.tm_min = 7;
    // An odd second cannot survive packing: 3 is stored as 1 and comes back as 2.
    tm.tm_sec = 3;
    DosStamp d;
    EXPECT_EQ(TmDate_to_DosDate(&tm, &d), &d);
    EXPECT_EQ(d, MakeDosStamp(5, 1, 18, 13, 7, 1));

    struct tm back;
    std::memset(&back, 0x55, sizeof back);
    DosDate_to_TmDate(&d, &back);
    EXPECT_EQ(back.tm_year, 98);
    EXPECT_EQ(back.tm_mon, 0);
    EXPECT_EQ(back.tm_mday, 5);
    EXPECT_EQ(back.tm_hour, 13);
    EXPECT_EQ(back.tm_min, 7);
    EXPECT_EQ(back.tm_sec, 2);
    EXPECT_EQ(back.tm_isdst, 0);          // TZ=UTC
    EXPECT_EQ(back.tm_wday, 0x55555555);  // other fields are left alone
}

TEST(Dates, ScTime) {
    char out[DATE_TEXT_SIZE];
    DosStamp d;
    StandardDate(&d);
    EXPECT_STREQ(sc_time(&d, out), "");
    d = MakeDosStamp(5, 1, 18, 13, 7, 1);
    EXPECT_STREQ(sc_time(&d, out), " 5 Jan 98 13:07:02");
    d = MakeDosStamp(25, 12, 25, 0, 0, 0);
    EXPECT_STREQ(sc_time(&d, out), "25 Dec 105 00:00:00");
    d = DosStamp{0xFFFF, 0xFFFF};  // every field at its widest still fits
    EXPECT_STREQ(sc_time(&d, out), "31 ??? 207 31:63:62");
}

}  // namespace
