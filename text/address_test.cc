/*
 * Tests address parsing and comparison, token search, attribute names and two-byte characters.
 * Tables of rows drive much of it: a loop runs the function on each row and, in most tables,
 * prints the row's text when a check fails. Parser rows copy a starting address first, because
 * ParseNetNode changes its argument in place and the parts it leaves alone are tested too.
 */
#include "text/address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "testsupport/netaddress.h"

namespace {

constexpr uint16_t X = ADDR_ANY;

struct ParseCase {
    const char* text;
    int wildcards;
    NetAddress start;
    NetAddress expected;
};

TEST(ParseNetNode, FillsOnlyThePartsTheTextHolds) {
    // Four different non-zero values, so that a part wrongly cleared or swapped shows in the
    // result.
    const NetAddress some{9, 8, 7, 6};
    // Numbers wrap to 16 bits: 70000 becomes 70000 - 65536 = 4464, 65537 becomes 1 and -1 becomes
    // 65535. A '.' at the end with no digits sets the point to 0, while a missing '.' keeps the 6.
    const ParseCase cases[] = {
        {"2:246/2098.1", 0, {}, {2, 246, 2098, 1}},
        {"246/2098", 0, some, {9, 246, 2098, 6}},
        {"2098", 0, some, {9, 8, 2098, 6}},
        {".5", 0, some, {9, 8, 7, 5}},
        {"2:246/2098.", 0, some, {2, 246, 2098, 0}},
        {"2:246/2098", 0, some, {2, 246, 2098, 6}},
        {"2:246", 0, some, {2, 8, 246, 6}},  // no '/': 246 is the node
        {":246/1", 0, some, {0, 8, 7, 6}},   // nothing follows the leading ':'
        {"2:", 0, some, {2, 8, 7, 6}},
        {"", 0, some, some},
        {" 2: 246/7.+3", 0, {}, {2, 246, 7, 3}},
        {"2:246/-1", 0, {}, {2, 246, 65535, 0}},
        {"2:246/ 7.3", 0, some, {2, 246, 7, 6}},  // the point must follow the digits
        {"1:70000/65537", 0, {}, {1, 70000 & 0xFFFF, 1, 0}},
        {"2:246/2098.1 (extra:text/here)", 0, {}, {2, 246, 2098, 1}},
        {"abc", 0, some, {9, 8, 0, 6}},
        {"2:246/2098@fidonet", 0, {}, {2, 246, 2098, 0}},
    };
    for (const auto& c : cases) {
        NetAddress a = c.start;
        ParseNetNode(c.text, a, c.wildcards);
        EXPECT_EQ(show(a), show(c.expected)) << c.text;
    }
}

TEST(ParseNetNode, Wildcards) {
    const NetAddress some{9, 8, 7, 6};
    const ParseCase cases[] = {
        {"2:*/*.*", 1, {}, {2, X, X, X}},
        {"2:246/*", 1, {}, {2, 246, X, 0}},  // the point stays: no point addresses fit
        {"*:*/*", 1, {}, {X, X, X, 0}},
        {"*", 1, some, {9, 8, X, 6}},
        {"2:*/*.*", 0, some, {2, 8, 7, 6}},
        {"2:246/*", 0, some, {2, 246, 7, 6}},
        {"2:246/*.3", 0, some, {2, 246, 7, 3}},  // the '*' node is stepped over
        {"2:246/2098.*", 1, {}, {2, 246, 2098, X}},
    };
    for (const auto& c : cases) {
        NetAddress a = c.start;
        ParseNetNode(c.text, a, c.wildcards);
        EXPECT_EQ(show(a), show(c.expected)) << c.text << " wildcards " << c.wildcards;
    }
    // The point keeps its starting 0, so the pattern fits node 2098 itself but not its point 1.
    NetAddress a{};
    ParseNetNode("2:246/*", a, 1);
    EXPECT_EQ(same_addr(a, NetAddress{2, 246, 2098, 0}), 1);
    EXPECT_EQ(same_addr(a, NetAddress{2, 246, 2098, 1}), 0);
}

TEST(ParseNetNode, StopsAtTheEndOfTheViewOrANul) {
    // The view ends inside a longer buffer: nothing behind it counts.
    const char buffer[] = "2:246/2098.1";
    NetAddress a{};
    ParseNetNode(std::string_view(buffer, 8), a, 0);  // "2:246/20"
    EXPECT_EQ(show(a), "2:246/20.0");
    NetAddress b{};
    // The length is given because a view made from the bare literal would end at the NUL. The '/'
    // behind the NUL is not seen, so 246 is taken as the node and the net stays 0.
    ParseNetNode(std::string_view("2:246\0/5.1", 10), b, 0);
    EXPECT_EQ(show(b), "2:0/246.0");
    // Exactly sized buffers: any read past the end shows under the sanitizer.
    for (const char* text : {"2:", "2:246/", "2:246/1.", ".", "*", "2:246/-"}) {
        std::size_t n = std::strlen(text);
        // There is no room for a NUL, so the view's length is the only end the parser can go by.
        std::unique_ptr<char[]> exact(new char[n]);
        std::memcpy(exact.get(), text, n);
        NetAddress c{};
        ParseNetNode(std::string_view(exact.get(), n), c, 1);
    }
}

struct TokenCase {
    const char* text;
    const char* delims;
    int n;
    int offset;  // -1 = none
};

TEST(Firstchar, FindsTheNthToken) {
    // Tokens count from 1. Delimiters in front are skipped (":a" has its first token at 1) and a
    // run of them counts as one ("a::b" has its second at 3). Delimiters at the end leave an empty
    // token at the NUL ("a:" has its second at 2), yet a text of delimiters alone has none.
    const TokenCase cases[] = {
        {"a::b", ":", 2, 3},     {"a:", ":", 2, 2},     {":a", ":", 2, -1},     {":a", ":", 1, 1},
        {"", ":", 1, -1},        {":::", ":", 1, -1},   {"abc", ":", 1, 0},     {"abc", ":", 2, -1},
        {"a b\tc", " \t", 3, 4}, {"a  b  ", " ", 3, 6}, {"a  b  ", " ", 4, -1}, {"a:b", ":", 0, -1},
        {"x/y:z", ":/", 3, 4},
    };
    for (const auto& c : cases) {
        const char* got = firstchar(c.text, c.delims, c.n);
        if (c.offset < 0)
            EXPECT_EQ(got, nullptr) << c.text << " n=" << c.n;
        else
            EXPECT_EQ(got, c.text + c.offset) << c.text << " n=" << c.n;
    }
    char writable[] = "one two";
    char* second = firstchar(writable, " ", 2);
    // On null, ASSERT ends the test here, before the write through the pointer.
    ASSERT_NE(second, nullptr);
    *second = 'T';
    EXPECT_STREQ(writable, "one Two");
}

TEST(SameAddr, WildcardsOnlyInThePattern) {
    const NetAddress zone2{2, X, X, X};
    EXPECT_EQ(same_addr(zone2, NetAddress{2, 246, 2098, 0}), 1);
    EXPECT_EQ(same_addr(zone2, NetAddress{2, 0, 0, 0}), 1);
    EXPECT_EQ(same_addr(zone2, NetAddress{1, 246, 2098, 0}), 0);
    // Swapped, the 65535 parts are plain numbers, and 246 does not equal them.
    EXPECT_EQ(same_addr(NetAddress{2, 246, 2098, 0}, zone2), 0);
    const NetAddress none{};
    // Zero is no wildcard: an all-zero pattern fits only the all-zero address.
    EXPECT_EQ(same_addr(none, none), 1);
    EXPECT_EQ(same_addr(none, NetAddress{0, 0, 0, 1}), 0);
    EXPECT_EQ(same_addr(NetAddress{1, 2, 3, 4}, NetAddress{1, 2, 3, 4}), 1);
    EXPECT_EQ(same_addr(NetAddress{1, 2, 3, 4}, NetAddress{1, 2, 4, 4}), 0);
}

TEST(IsAddr, AllZeroIsNoAddress) {
    EXPECT_EQ(is_addr(NetAddress{}), 0);
    EXPECT_EQ(is_addr(NetAddress{0, 0, 0, 1}), 1);
    EXPECT_EQ(is_addr(NetAddress{1, 0, 0, 0}), 1);
    EXPECT_EQ(is_addr(NetAddress{X, X, X, X}), 1);
}

struct AttrCase {
    const char* text;
    uint32_t mask;
};

TEST(Strattr, NamesFoundAnywhere) {
    // "KSent" gives 0x0088 because it contains "Sent" (0x0008) besides its own 0x0080. "Local Hold
    // FRQ" adds up 0x0100, 0x0200 and 0x0800.
    const AttrCase cases[] = {
        {"Priv Crash", 0x0003},
        {"priv", 0},
        {"KSent", 0x0088},
        {"KSNT", 0x0088},
        {"Local Hold FRQ", 0x0B00},
        {"", 0},
        {"Received", AttrRead},
        {"Read RCV", AttrRead},
        {"Attach", AttrFile},
        {"File ATT", AttrFile},
        {"Kill", AttrKillSent},
        {"CRA LOC HLD Freq", AttrCrash | AttrLocal | AttrHold | AttrFileRequest},
        {"RRQ CPT", AttrReceiptRequest | AttrIsReceipt},
        {"Private,Crashmail", AttrPrivate | AttrCrash},
        {"Hold Priv", 0x0201},  // order does not matter
        {"InTransit Orphan Audit Update", 0},
        {"Unknown words only", 0},
        {"PrivCrashSentFileKSentLocalHoldFreqRRQCPTRead", 0x0001 | 0x0002 | 0x0004 | 0x0008 |
                                                              0x0010 | 0x0080 | 0x0100 | 0x0200 |
                                                              0x0800 | 0x1000 | 0x2000},
    };
    for (const auto& c : cases) EXPECT_EQ(strattr(c.text), c.mask) << c.text;
}

TEST(Stristr, WalksCharactersNotBytes) {
    const char* text = "RRRQ";
    // The pointers are compared as addresses, so the position itself is tested. The try at offset
    // 0 fails on the third letter, and the next one starts at offset 1, not behind the letters
    // already compared.
    EXPECT_EQ(stristr(text, "RRQ"), text + 1);
    EXPECT_EQ(stristr(nullptr, "RRQ"), nullptr);
    EXPECT_EQ(stristr("rrq", "RRQ"), nullptr);
    EXPECT_EQ(stristr("RR", "RRQ"), nullptr);
    const char* at_end = "xxHold";
    EXPECT_EQ(stristr(at_end, "Hold"), at_end + 2);
    // "\x82P" is one two-byte character: its second byte is not a 'P'.
    EXPECT_EQ(stristr("\x82Priv", "Priv"), nullptr);
    EXPECT_EQ(strattr("\x82Priv"), 0u);
    // The pair takes offsets 0 and 1 and the blank takes 2, so the name starts at 3.
    const char* after = "\x82P Priv";
    EXPECT_EQ(stristr(after, "Priv"), after + 3);
    // A lead byte alone before the NUL is not a pair.
    const char* lone = "Priv\x82";
    EXPECT_EQ(stristr(lone, "Priv"), lone);
    // Before a NUL, 0x82 counts as a single byte, so the walk reaches the NUL and stops there.
    EXPECT_EQ(stristr("\x82", "Priv"), nullptr);
}

TEST(Ischin, ByteRanges) {
    // Rows stand on both sides of each limit: first byte 0x81 to 0xFE, second byte 0x40 to 0x7E or
    // 0xA1 to 0xFE.
    const struct {
        const char* pair;
        int result;
    } cases[] = {
        {"\x81\x40", 1}, {"\xfe\x7e", 1}, {"\x81\xa1", 1}, {"\x81\xfe", 1}, {"\x80\x40", 0},
        {"\xff\x40", 0}, {"\x81\x3f", 0}, {"\x81\x7f", 0}, {"\x81\xa0", 0}, {"\x81\xff", 0},
        {"\x81", 0},     {"AB", 0},       {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ischin(c.pair), c.result);
}

}  // namespace
