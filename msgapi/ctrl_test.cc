// Control information and kludge lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "msgapi_internal.h"

namespace {

// The strings under test come back as C heap blocks the caller must release with free, so the
// default deleter would not match. unique_ptr skips the deleter for null, which lets Owned hold a
// "none" result too.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using Owned = std::unique_ptr<char, FreeDeleter>;

// A copy of `s` in a heap block of exactly its size, without a NUL, so that
// the sanitizer catches any read past its end.
std::unique_ptr<char[]> Unterminated(const std::string& s) {
    std::unique_ptr<char[]> p(new char[s.size()]);
    std::memcpy(p.get(), s.data(), s.size());
    return p;
}

struct BlockCase {
    const char* name;
    std::string text;
    std::string ctrl;  // the control information built from it
    std::string rest;  // the text behind the kludge block
};

// The literals are split after an escape where the next character is a hex digit: "\x01A" would be
// the single byte 0x1A, not 0x01 and 'A'. In the cases themselves, line ends before and between
// kludges are dropped, an AREA line gains a 0x01 in front, and it counts as a kludge only in upper
// case and with its colon.
const BlockCase kBlocks[] = {
    {"lines before and AREA", std::string("\r\n\x01MSGID: 1:2/3 1\rAREA:TEST\rHello"),
     "\x01MSGID: 1:2/3 1\x01"
     "AREA:TEST",
     "Hello"},
    {"no kludges", "Hello", "", "Hello"},
    {"lower-case area is text", "area:TEST\rHello", "", "area:TEST\rHello"},
    {"soft return ends a line",
     "\x01"
     "A b\x8d"
     "c",
     "\x01"
     "A b",
     "c"},
    {"line feeds and mixed ends",
     "\x01"
     "A\r\n\r\n\x01"
     "B\n\x8dText\r",
     "\x01"
     "A\x01"
     "B",
     "Text\r"},
    {"kludges to the end", "\x01PID: X\r", "\x01PID: X", ""},
    {"lone 0x01", "\x01", "\x01", ""},
    {"0x01 bytes inside a line", "\x01\x01\x01", "\x01\x01\x01", ""},
    {"empty text", "", "", ""},
    {"short AREA at the end", "\r\rAREA", "", "AREA"},
};

TEST(ControlInfo, KludgeBlocks) {
    for (const BlockCase& c : kBlocks) {
        SCOPED_TRACE(c.name);
        // rest is the tail of text, so the difference in size is what the block took, line ends
        // included. The first case has 33 bytes and leaves "Hello", so 28 are taken and length
        // falls from 100 to 72.
        const size_t taken = c.text.size() - c.rest.size();
        // Terminated text through the exported entry point.
        const char* rest = nullptr;
        // Larger than any text in the table, so the subtraction is seen in full and never stops at
        // zero.
        uint32_t length = 100;
        Owned ctrl(CopyToControlBuf(c.text.c_str(), &rest, &length));
        ASSERT_NE(ctrl, nullptr);
        EXPECT_EQ(std::string(ctrl.get()), c.ctrl);
        EXPECT_EQ(std::string(rest), c.rest);
        EXPECT_EQ(length, 100 - taken);
        // The scan's count covers the leading 0x01, every line with the 0x01
        // behind it, and the NUL.
        EXPECT_EQ(_CopyToBuf(c.text.c_str(), nullptr, nullptr),
                  c.ctrl.empty() ? 2 : c.ctrl.size() + 2);

        // The same bytes without a terminator, bounded by their size.
        auto raw = Unterminated(c.text);
        // The distance from the start of the block is compared, not the text behind it, because
        // raw has no NUL to end a string at.
        const char* raw_rest = nullptr;
        Owned bounded(CopyToControlBuf(raw.get(), c.text.size(), &raw_rest, nullptr));
        ASSERT_NE(bounded, nullptr);
        EXPECT_EQ(std::string(bounded.get()), c.ctrl);
        EXPECT_EQ(size_t(raw_rest - raw.get()), taken);
    }
}

// The first call, with no output buffer, only measures; the second writes into a block of just
// that size. By the rule checked above, the 14 characters expected here give a count of 16. The
// line of two 0x01 bytes must keep its second one, which makes three in a row once the next line's
// 0x01 follows.
TEST(ControlInfo, ScanWritesExactlyItsCount) {
    const std::string text =
        "\x01"
        "A\r\x01\x01\r\x01"
        "BB\rAREA:X\rtext";
    size_t count = _CopyToBuf(text.c_str(), nullptr, nullptr);
    std::unique_ptr<char[]> out(new char[count]);  // no slack: the sanitizer checks the bound
    const char* rest = nullptr;
    EXPECT_EQ(_CopyToBuf(text.c_str(), out.get(), &rest), count);
    EXPECT_STREQ(rest, "text");
    EXPECT_EQ(std::string(out.get()),
              "\x01"
              "A\x01\x01\x01"
              "BB\x01"
              "AREA:X");
}

TEST(ControlInfo, LengthNeverWrapsBelowZero) {
    // The block takes 10 bytes, more than the 3 given, and an unchecked unsigned subtraction would
    // yield 4294967289. The call also shows that a null rest pointer is accepted.
    uint32_t length = 3;
    Owned ctrl(CopyToControlBuf("\x01MSGID: x\rHi", nullptr, &length));
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(ControlInfo, HugeBlocksHaveNoWidthLimit) {
    // 100000 kludge lines of which one is 200000 bytes long.
    std::string text;
    std::string want;
    for (int i = 0; i < 100000; ++i) {
        std::string line = "X" + std::to_string(i) + ": v";
        if (i == 500) line += std::string(200000, 'y');
        text += "\x01" + line + "\r";
        want += "\x01" + line;
    }
    text += "Body";
    const char* rest = nullptr;
    Owned ctrl(CopyToControlBuf(text.c_str(), &rest, nullptr));
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(std::string(ctrl.get()), want);
    EXPECT_STREQ(rest, "Body");
    EXPECT_EQ(NumKludges(ctrl.get()), 100000u);

    Owned kludges(CvtCtrlToKludge(ctrl.get()));
    ASSERT_NE(kludges, nullptr);
    // Turning the control information back into lines restores the original block exactly; only
    // the 4 characters of "Body" are left off.
    EXPECT_EQ(std::string(kludges.get()), text.substr(0, text.size() - 4));

    Owned tok(GetCtrlToken(ctrl.get(), "X500:"));
    ASSERT_NE(tok, nullptr);
    // The token includes its own name: 5 characters for "X500:", 2 for " v", then the 200000 added
    // to that line.
    EXPECT_EQ(std::strlen(tok.get()), 5 + 2 + 200000u);

    // Names match as prefixes, so "X" removes all the fields from X0 to X99999 in one call.
    RemoveFromCtrl(ctrl.get(), "X");
    EXPECT_STREQ(ctrl.get(), "");
}

// A token comes back with its name but without the 0x01 before it, and ends ahead of the next
// 0x01. Only the first place where the name occurs is considered: if no 0x01 stands directly
// before it, the result is null even when a proper field follows.
TEST(ControlInfo, GetCtrlToken) {
    struct {
        const char* ctrl;
        const char* name;
        const char* want;  // nullptr: none
    } cases[] = {
        {"\x01MSGID: 1:2/3 5", "MSGID:", "MSGID: 1:2/3 5"},
        {"\x01PID: X\x01MSGID: a b\x01REPLY: c", "MSGID:", "MSGID: a b"},
        {"\x01"
         "FOO: MSGID:\x01MSGID: 1:2/3 5",
         "MSGID:", nullptr},                    // first hit inside FOO
        {"MSGID: 1:2/3 5", "MSGID:", nullptr},  // no 0x01 before it
        {"\x01MSGID:", "MSGID:", "MSGID:"},
        {"\x01PID: X", "MSGID:", nullptr},
        {"", "MSGID:", nullptr},
        {nullptr, "MSGID:", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ctrl ? c.ctrl : "(null)");
        Owned got(GetCtrlToken(c.ctrl, c.name));
        if (!c.want) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got.get(), c.want);
        }
    }
}

// INTL names the destination first, then the origin, and sets the zones only where net and node
// agree with the addresses passed in; on a mismatch it stays in the control information. FMPT and
// TOPT set the points and are removed, repeats included, with the first value winning. Points are
// cut to 16 bits: -1 becomes 0xFFFF, and 70000 becomes 70000 - 65536 = 4464.
TEST(ControlInfo, ConvertControlInfoAppliesZonesAndPoints) {
    struct {
        const char* ctrl;
        NetAddress orig, dest;
        const char* want_ctrl;
        NetAddress want_orig, want_dest;
    } cases[] = {
        {"\x01INTL 2:200/300 1:100/5\x01"
         "FMPT 7",
         {0, 100, 5, 0},
         {0, 200, 300, 0},
         "",
         {1, 100, 5, 7},
         {2, 200, 300, 0}},
        // The destination net differs: the INTL stays, FMPT still applies.
        {"\x01INTL 2:201/300 1:100/5\x01"
         "FMPT 7",
         {0, 100, 5, 0},
         {0, 200, 300, 0},
         "\x01INTL 2:201/300 1:100/5",
         {0, 100, 5, 7},
         {0, 200, 300, 0}},
        // The origin node differs.
        {"\x01INTL 2:200/300 1:100/6",
         {0, 100, 5, 0},
         {0, 200, 300, 0},
         "\x01INTL 2:200/300 1:100/6",
         {0, 100, 5, 0},
         {0, 200, 300, 0}},
        {"\x01PID: x\x01TOPT 3\x01TOPT 4",
         {1, 2, 3, 4},
         {5, 6, 7, 8},
         "\x01PID: x",
         {1, 2, 3, 4},
         {5, 6, 7, 3}},
        // Fields with nothing behind their names.
        {"\x01"
         "FMPT\x01TOPT",
         {1, 2, 3, 4},
         {5, 6, 7, 8},
         "",
         {1, 2, 3, 0},
         {5, 6, 7, 0}},
        {"\x01INTL", {1, 2, 3, 4}, {5, 6, 7, 8}, "", {1, 2, 3, 4}, {5, 6, 7, 8}},
        // No origin behind the destination.
        {"\x01INTL 3:6/7", {1, 2, 3, 4}, {5, 6, 7, 8}, "", {1, 2, 3, 4}, {3, 6, 7, 8}},
        {"\x01"
         "FMPT -1\x01TOPT 70000",
         {},
         {},
         "",
         {0, 0, 0, 0xFFFF},
         {0, 0, 0, 4464}},
        {"", {1, 2, 3, 4}, {5, 6, 7, 8}, "", {1, 2, 3, 4}, {5, 6, 7, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ctrl);
        std::string buf = c.ctrl;
        NetAddress orig = c.orig, dest = c.dest;
        ConvertControlInfo(buf.data(), &orig, &dest);
        // The edit happens in place and moves the NUL, while buf keeps its old size, so the
        // comparison goes through c_str().
        EXPECT_EQ(std::string(buf.c_str()), c.want_ctrl);
        EXPECT_EQ(orig, c.want_orig);
        EXPECT_EQ(dest, c.want_dest);
    }
}

// Each field becomes a line ended by a carriage return. AREA loses its 0x01 on the way, a trailing
// 0x01 adds no empty line, and text with no 0x01 before it is dropped.
TEST(ControlInfo, CvtCtrlToKludge) {
    struct {
        const char* ctrl;
        const char* want;
    } cases[] = {
        {"\x01"
         "AREA:X\x01MSGID: a",
         "AREA:X\r\x01MSGID: a\r"},
        {"\x01\x01PID", "\x01\r\x01PID\r"},  // an empty field is a line of 0x01 alone
        {"\x01PID\x01", "\x01PID\r"},
        {"PID", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        Owned got(CvtCtrlToKludge(c.ctrl));
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got.get(), c.want) << c.ctrl;
    }
}

// A field is removed when the name stands right behind its 0x01, however the field goes on, so
// INTL also takes INTLX but leaves "FOO INTL" alone. Every matching field goes, not just the
// first.
TEST(ControlInfo, RemoveFromCtrlAndNumKludges) {
    struct {
        const char* ctrl;
        const char* name;
        const char* want;
    } cases[] = {
        {"\x01INTL a\x01PID: b\x01INTL c", "INTL", "\x01PID: b"},
        {"\x01INTLX a\x01PID", "INTL", "\x01PID"},
        {"\x01PID: b", "INTL", "\x01PID: b"},
        {"\x01INTL a", "INTL", ""},
        {"\x01"
         "FOO INTL\x01PID",
         "INTL",
         "\x01"
         "FOO INTL\x01PID"},
    };
    for (const auto& c : cases) {
        std::string buf = c.ctrl;
        RemoveFromCtrl(buf.data(), c.name);
        EXPECT_EQ(std::string(buf.c_str()), c.want) << c.ctrl;
    }
    EXPECT_EQ(NumKludges(nullptr), 0u);
    EXPECT_EQ(NumKludges(""), 0u);
    // Counts the 0x01 bytes, so the empty field between "a" and "b" is counted as well.
    EXPECT_EQ(NumKludges("\x01"
                         "a\x01\x01"
                         "b"),
              3u);
}

}  // namespace
