// Whole runs with Forward, Move and Readdress rules over *.MSG and Squish
// areas: the console, the log, the exit code, and the generated and scanned
// messages on disk, read back through the library and checked at byte level.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "message_areas.h"

namespace {

class Actions : public AreaRuns {};

// Whether `text` has the shape `shape`: 'A' an upper-case letter, 'a' a
// lower-case one, '9' a digit, '#' a digit or a space, anything else itself.
bool fits_shape(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        bool fits;
        switch (shape[i]) {
            case 'A':
                fits = std::isupper(c);
                break;
            case 'a':
                fits = std::islower(c);
                break;
            case '9':
                fits = std::isdigit(c);
                break;
            case '#':
                fits = std::isdigit(c) || c == ' ';
                break;
            default:
                fits = text[i] == shape[i];
        }
        if (!fits) return false;
    }
    return true;
}

const std::string kEchoBody =
    "Hello all,\rthis is a test.\r--- TestEd 1.0\r * Origin: The Test BBS (2:240/99)\r";
const std::string kEchoTail = "SEEN-BY: 240/1 99 250/100\r\x01PATH: 240/99\r";

TEST_P(Actions, ForwardFromEchoIntoDestArea) {
    setup(
        "Forward {\n"
        "Area FIDO.TEST\n"
        "DestArea COPIES\n"
        "}\n");
    put("fidotest", true, header("Joe User", "All", "Testing", addr(2, 240, 99), addr(0, 0, 0), 0),
        kEchoBody + kEchoTail, "\x01MSGID: 2:240/99 1a2b3c4d\x01PID: GED 1");
    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // COPIES is scanned after FIDO.TEST and holds the copy by then.
    EXPECT_TRUE(ends_with(r.out, stats(2, 0, 2, {.fwd = 1}))) << r.out;
    EXPECT_EQ(action_lines(), "");  // forwarding writes no log line

    std::vector<Stored> copies = read_area("copies", true);
    ASSERT_EQ(copies.size(), 1u);
    const Stored& c = copies[0];
    // The best own address for 2:240/99 is 2:240/1.
    EXPECT_EQ(show(c.header.dest_addr), "2:240/1.0");
    EXPECT_EQ(show(c.header.orig_addr), "2:240/99.0");
    EXPECT_STREQ(c.header.from_name, "Joe User");
    EXPECT_STREQ(c.header.subject, "Testing");
    // The note, then the text up to the SEEN-BY line and the NUL put there.
    const std::string stored =
        "\r * Forwarded from FIDO.TEST by NALO at 2:240/1.0\r\r" + kEchoBody + end_nul();
    EXPECT_EQ(c.text, as_read(stored));
    EXPECT_EQ(c.ctrl, "\x01MSGID: 2:240/99 1a2b3c4d\x01PID: GED 1");
    check_raw("copies", c, stored);

    // The scanned message stays as it was.
    std::vector<Stored> scanned = read_area("fidotest", true);
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_EQ(scanned[0].text, kEchoBody + kEchoTail);
    EXPECT_EQ(show(scanned[0].header.dest_addr), "0:0/0.0");
}

TEST_P(Actions, QuietForwardWithoutDestGoesToPrimaryNetmail) {
    setup(
        "Forward {\n"
        "Quiet\n"
        "NewAttrib Priv Crash\n"
        "}\n");
    put("fidotest", true, header("Joe User", "All", "Quiet one", addr(1, 100, 5), {}, 0),
        "Just text, no origin\r");
    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    std::vector<Stored> net = read_area("netmail", false);
    ASSERT_EQ(net.size(), 1u);
    EXPECT_EQ(net[0].text, "Just text, no origin\r");  // no note, nothing cut
    EXPECT_EQ(show(net[0].header.dest_addr), "1:100/1.0");
    EXPECT_EQ(net[0].header.attributes, AttrPrivate | AttrCrash | AttrLocal);
    check_raw("netmail", net[0]);
}

TEST_P(Actions, MoveBetweenNetmailAreasAddsAViaLineAndKills) {
    setup(
        "Forward {\n"
        "Netmail\n"
        "NoEchomail\n"
        "To Sysop\n"
        "DestArea NET2\n"
        "Move\n"
        "}\n");
    Xmsg h = header("Joe User", "Sysop", "Move me", addr(2, 240, 5), addr(2, 250, 100));
    h.reply_to = 7;
    put("netmail", false, h, "Please move this.", "\x01MSGID: 2:240/5 11");
    put("netmail", false, header("Joe User", "Someone", "Stay", addr(2, 240, 5), addr(2, 250, 100)),
        "Not for the sysop.\r");
    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 64) << r.out;
    // NET2 is scanned after NETMAIL and holds the moved message by then.
    EXPECT_TRUE(ends_with(r.out, stats(3, 3, 0, {.move = 1}))) << r.out;
    EXPECT_EQ(action_lines(), ": NALO Move (NETMAIL) Joe User: Move me\n");

    std::vector<Stored> moved = read_area("net2", false);
    ASSERT_EQ(moved.size(), 1u);
    const Stored& m = moved[0];
    EXPECT_EQ(show(m.header.dest_addr), "2:250/100.0");  // a move out of netmail keeps it
    EXPECT_EQ(m.header.reply_to, 0u);
    // The Via line ends with the time it was written. A JAM base keeps a
    // kludge line that ends a text as a kludge of its own.
    const std::string via = "\x01Via NALO/32 1.02-move 2:240/1.0, ";
    if (jam()) {
        EXPECT_EQ(m.text, "Please move this.\r");
        const size_t at = m.ctrl.find(via);
        ASSERT_NE(at, std::string::npos) << m.ctrl;
        EXPECT_TRUE(fits_shape(m.ctrl.substr(at + via.size()), "Aaa Aaa### 99:99:99 9999"))
            << m.ctrl;
    } else {
        ASSERT_EQ(m.text.rfind("Please move this.\r" + via, 0), 0u) << m.text;
        EXPECT_TRUE(fits_shape(m.text.substr(18 + via.size()), "Aaa Aaa### 99:99:99 9999\n\r"))
            << m.text;
    }
    check_raw("net2", m);

    std::vector<Stored> left = read_area("netmail", false);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_STREQ(left[0].header.subject, "Stay");
}

// A Move without DestArea writes into the primary netmail area, so it leaves
// the messages of that area alone: moving them into their own area would
// meet the copy again and never end.
TEST_P(Actions, MoveIntoPrimaryNetmailLeavesItsOwnMessages) {
    setup("Forward {\nNetmail\nNoEchomail\nTo Sysop\nMove\n}\n");
    put("netmail", false, header("Joe", "Sysop", "Here", addr(2, 240, 5), addr(2, 250, 100)),
        "already here\r");
    put("net2", false, header("Joe", "Sysop", "There", addr(2, 240, 5), addr(2, 250, 100)),
        "from NET2\r");
    for (int pass = 0; pass < 2; ++pass) {
        NaloRun r = run({"-r"});
        EXPECT_EQ(r.exit_code, pass == 0 ? 64 : 0) << r.out;
    }
    std::vector<Stored> net = read_area("netmail", false);
    ASSERT_EQ(net.size(), 2u);
    EXPECT_STREQ(net[0].header.subject, "Here");
    EXPECT_EQ(net[0].text, "already here\r");
    EXPECT_STREQ(net[1].header.subject, "There");
    EXPECT_EQ(text_with_via(net[1]).rfind("from NET2\r\x01Via NALO/32 1.02 2:240/1.0, ", 0), 0u);
    EXPECT_TRUE(read_area("net2", false).empty());
}

TEST_P(Actions, MoveFromNetmailIntoEchoAreaGetsANote) {
    setup(
        "Forward {\n"
        "Netmail\n"
        "NoEchomail\n"
        "DestArea COPIES\n"
        "Move\n"
        "Quiet\n"
        "}\n");
    put("netmail", false,
        header("Joe User", "Sysop", "To echo", addr(2, 240, 5), addr(2, 250, 100)), "Text\r");
    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 64) << r.out;
    std::vector<Stored> copies = read_area("copies", true);
    ASSERT_EQ(copies.size(), 1u);
    // Quiet has no effect on a move.
    const std::string stored = "\r * Moved from NETMAIL by NALO at 2:240/1.0\r\rText\r";
    EXPECT_EQ(copies[0].text, as_read(stored));
    check_raw("copies", copies[0], stored);
    EXPECT_EQ(show(copies[0].header.dest_addr), "2:250/100.0");
    EXPECT_TRUE(read_area("netmail", false).empty());
}

TEST_P(Actions, ReaddressOnceThenNothingToDo) {
    setup(
        "ReAddress {\n"
        "To Sysop 2:250/100\n"
        "NewAddress Hans Meier 2:240/7\n"
        "}\n");
    // The tosser marked it Sent when it went out to 2:250/100.
    Xmsg h = header("Joe User", "Sysop", "Readdress me", addr(1, 100, 5), addr(2, 250, 100),
                    AttrPrivate | AttrCrash | AttrSent);
    h.reply_to = 3;
    h.replies[0] = 4;
    put("netmail", false, h, "Hello Hans", "\x01MSGID: 1:100/5 22");
    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 4) << r.out;
    // In a Squish area the kill moves the copy down to the killed number,
    // which is scanned again: the copy no longer fits the rule.
    EXPECT_TRUE(ends_with(r.out, stats(squish() ? 2 : 1, squish() ? 2 : 1, 0, {.readdr = 1})))
        << r.out;
    EXPECT_EQ(action_lines(),
              ": NALO Readdress 2:250/100.0 -> 2:240/7.0 (from Joe User to Sysop)\n");

    std::vector<Stored> net = read_area("netmail", false);
    ASSERT_EQ(net.size(), 1u);  // the original is gone, the copy written
    const Stored& c = net[0];
    EXPECT_STREQ(c.header.to_name, "Hans Meier");
    EXPECT_EQ(show(c.header.dest_addr), "2:240/7.0");
    // To be sent again, as mail entered here: Local set, Sent cleared.
    EXPECT_EQ(c.header.attributes, AttrPrivate | AttrCrash | AttrLocal);
    if (jam()) {
        // The stored word (Private, Crash and Local of the JAM bits).
        const std::string jhr = dir_.read("netmail.jhr"), jdx = dir_.read("netmail.jdx");
        const uint32_t at = get_le32(jdx, (c.number - get_le32(jhr, 20)) * 8 + 4);
        EXPECT_EQ(get_le32(jhr, at + 52) & 0x0000FFFFu, 0x0004u | 0x0100u | 0x0001u);
    }
    EXPECT_EQ(c.header.reply_to, 0u);
    EXPECT_EQ(c.header.replies[0], 0u);
    // The best own address for 1:100/5 is 1:100/1. (JAM keeps the Via line
    // that ends the text as a kludge.)
    const std::string via = "\x01Via NALO/32 1.02-readdr 1:100/1.0, ";
    if (jam()) {
        EXPECT_EQ(c.ctrl.rfind("\x01MSGID: 1:100/5 22" + via, 0), 0u) << c.ctrl;
        EXPECT_EQ(c.text, "Hello Hans\r");
    } else {
        // A Squish base keeps the zone kludges NALO made for the new address.
        EXPECT_EQ(c.ctrl, (squish() ? "\x01INTL 2:240/7 1:100/5" : std::string()) +
                              "\x01MSGID: 1:100/5 22");
        EXPECT_EQ(c.text.rfind("Hello Hans\r" + via, 0), 0u) << c.text;
    }
    check_raw("netmail", c);

    // The copy is scanned in a later run: already readdressed, left alone.
    // The To line no longer fits it, so widen the rule to every message.
    dir_.write("NALO.cfg", "ReAddress {\nNewAddress Hans Meier 2:240/7\n}\n");
    NaloRun again = run({"-r"});
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_TRUE(ends_with(again.out, stats(1, 1, 0))) << again.out;
    std::vector<Stored> after = read_area("netmail", false);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].text, c.text);
}

TEST_P(Actions, ReaddressByNameOnlyAndLongNames) {
    setup(
        "ReAddress {\n"
        "To Sysop\n"
        "NewAddress Abcdefghijklmnopqrstuvwxyz Abcdefghijklmnop\n"
        "NewAttrib Sent\n"
        "}\n");
    put("netmail", false, header("Joe", "Sysop", "Name", addr(2, 240, 5), addr(2, 250, 100)),
        "Body\r");
    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 4) << r.out;
    EXPECT_EQ(action_lines(),
              ": NALO Readdress Sysop -> Abcdefghijklmnopqrstuvwxyz Abcdefghijklmnop (from Joe)\n");
    std::vector<Stored> net = read_area("netmail", false);
    ASSERT_EQ(net.size(), 1u);
    // The header holds 35 characters of the name.
    EXPECT_STREQ(net[0].header.to_name, "Abcdefghijklmnopqrstuvwxyz Abcdefgh");
    EXPECT_EQ(net[0].header.attributes, AttrSent | AttrLocal);  // the rule's own, Sent kept
    EXPECT_EQ(show(net[0].header.dest_addr), "2:250/100.0");
    // A text ending in a line end gets the short Via form.
    EXPECT_EQ(text_with_via(net[0]).rfind("Body\r\x01Via NALO/32 1.02 2:240/1.0, ", 0), 0u)
        << net[0].text;

    // Scanned again, the stored (cut) name counts as readdressed already.
    dir_.write("NALO.cfg",
               "ReAddress {\nNewAddress Abcdefghijklmnopqrstuvwxyz Abcdefghijklmnop\n}\n");
    NaloRun again = run({"-r"});
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_EQ(read_area("netmail", false).size(), 1u);
}

TEST_P(Actions, ActionLinesNeedLogLevelFour) {
    setup(
        "Forward {\nNetmail\nNoEchomail\nTo Sysop\nDestArea NET2\nMove\n}\n"
        "ReAddress {\nTo Someone\nNewAddress Hans 2:240/7\n}\n");
    put("netmail", false, header("Joe", "Sysop", "Move", addr(2, 240, 5), addr(2, 250, 100)), "a");
    put("netmail", false, header("Joe", "Someone", "Readdr", addr(2, 240, 5), addr(2, 250, 100)),
        "b");
    NaloRun r = run({"-v3"});
    EXPECT_EQ(r.exit_code, 64 + 4) << r.out;
    EXPECT_EQ(action_lines(), "");
    EXPECT_NE(log().find("- NALO Forwd: 0  Kill: 0  Move: 1  Readdr: 1  "), std::string::npos)
        << log();
}

TEST_P(Actions, FileTextOpensTheCopyAndMarkReceived) {
    setup(
        "Forward {\n"
        "Netmail\n"
        "To Sysop\n"
        "File lead.txt\n"
        "DestArea NET2\n"
        "MarkReceived\n"
        "}\n");
    dir_.write("lead.txt", std::string("Leading\r\nfile text\0!", 21));
    Xmsg h = header("Joe User", "Sysop", "Mark me", addr(1, 100, 5), addr(2, 250, 100));
    h.reply_to = 9;
    h.replies[9] = 10;
    put("netmail", false, h, "Original text\r");
    const std::string stored_file = squish() ? "netmail.sqd"
                                    : jam()  ? "netmail.jhr"
                                             : "netmail/2.msg";
    const std::string before = dir_.read(stored_file);
    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 1) << r.out;

    std::vector<Stored> copies = read_area("net2", false);
    ASSERT_EQ(copies.size(), 1u);
    // A JAM text ends where the text of the other formats ends for their
    // readers, at the file's NUL.
    EXPECT_EQ(copies[0].text, jam()
                                  ? std::string("Leading\r\nfile text")
                                  : std::string("Leading\r\nfile text\0!", 21) + "Original text\r");
    EXPECT_EQ(show(copies[0].header.dest_addr), "1:100/1.0");

    // The scanned message gains the Read bit and nothing else: not the
    // copy's address, nor its cleared reply links. Of its stored bytes only
    // the attribute field changes, by that bit.
    std::vector<Stored> scanned = read_area("netmail", false);
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_EQ(scanned[0].header.attributes, AttrPrivate | AttrRead);
    const std::string after = dir_.read(stored_file);
    ASSERT_EQ(after.size(), before.size());
    // *.MSG: the attribute word at 186. Squish: the header's first field.
    // JAM: the attribute of the first header (read: 0x08), and the base
    // header's count of changes, one up.
    const size_t attr_at = squish() ? before.find(std::string("\x01\0\0\0Joe User", 12))
                           : jam()  ? 1024 + 52
                                    : 186;
    ASSERT_NE(attr_at, std::string::npos);
    std::string want = before;
    want[attr_at] = static_cast<char>(before[attr_at] | (jam() ? 0x08 : AttrRead));
    if (jam()) {
        const uint32_t changes = get_le32(before, 8) + 1;
        for (int k = 0; k < 4; ++k) want[8 + k] = static_cast<char>(changes >> (8 * k));
    }
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], want[i]) << "byte " << i;
}

TEST_P(Actions, FailuresEndTheRun) {
    struct Case {
        std::string rules;
        int level;
        std::string message;
    } cases[] = {
        {"EchoArea BAD blocker/area" + opt() + "\nForward {\nDestArea BAD\n}\n", 205,
         "Can't open destination area BAD `blocker/area'!" +
             std::string(squish() ? " (`blocker/area.sqd': Not a directory)"
                         : jam()  ? ""
                                  : " (`blocker/area': Not a directory)")},
        {"Forward {\nFile missing.txt\n}\n", 206,
         "Error opening `missing.txt'! (No such file or directory; looked in " + dir_.path() + ")"},
        {"Forward {\nFile adir\n}\n", 206,
         "Error opening `adir'! (Is a directory; looked in " + dir_.path() + ")"},
    };
    for (const Case& c : cases) {
        setup(c.rules);
        dir_.write("blocker", "a file where a directory should be");
        dir_.mkdir("adir");
        put("fidotest", true, header("Joe", "All", "Fail", addr(2, 240, 5), {}), "x");
        expect_error_end(run({"-r"}), c.level, c.message);
        // A file that cannot be read leaves no empty message behind.
        if (c.level == 206) {
            EXPECT_TRUE(read_area("netmail", false).empty());
        }
    }
}

// Messages from the network with broken or hostile contents are forwarded
// without harm.
TEST_P(Actions, HostileMessagesAreHandledSafely) {
    setup("Forward {\nDestArea COPIES\n}\n");
    std::string big(200000, 'x');
    struct Msg {
        Xmsg h;
        std::string text, ctrl;
    } msgs[] = {
        {header("Joe", "All", "paren", addr(2, 240, 5), {}, 0), "a\r * Origin: x (", ""},
        {header("Joe", "All", "huge", addr(2, 240, 5), {}, 0),
         "a\r * Origin: x (99999:99999/99999.99999)\rSEEN-BY: 1/1", "\x01MSGID:"},
        {header("Joe", "All", "big", addr(2, 240, 5), {}, 0), big + "\r * Origin: (1:100/9)", ""},
        {header("\x01\x02\x03", "All", "\r\n\t", addr(2, 240, 5), {}, 0),
         std::string("\0\0\r * Origin: (1:1/1)", 20), "\x01MSGID: 7"},
    };
    for (const Msg& m : msgs) put("fidotest", true, m.h, m.text, m.ctrl);
    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    std::vector<Stored> copies = read_area("copies", true);
    ASSERT_EQ(copies.size(), 4u);
    // No address after the "(": the header's 2:240/5 counts.
    EXPECT_EQ(show(copies[0].header.dest_addr), "2:240/1.0");
    EXPECT_TRUE(ends_with(copies[0].text, "a\r * Origin: x (")) << copies[0].text;
    // 34463:34463/34463.34463 shares no zone with an own address.
    EXPECT_EQ(show(copies[1].header.dest_addr), "2:250/100.0");
    EXPECT_TRUE(ends_with(copies[1].text, "(99999:99999/99999.99999)\r" + end_nul()));
    EXPECT_EQ(show(copies[2].header.dest_addr), "1:100/1.0");
    EXPECT_TRUE(copies[2].text == as_read("\r * Forwarded from FIDO.TEST by NALO at 1:100/1.0\r\r" +
                                          big + "\r * Origin: (1:100/9)"));
    // The Origin line behind the NULs is not part of the text; "MSGID: 7"
    // names 0:0/7, which shares no zone with an own address.
    EXPECT_EQ(show(copies[3].header.dest_addr), "2:250/100.0");
    EXPECT_STREQ(copies[3].header.from_name, "   ");
}

INSTANTIATE_TEST_SUITE_P(Formats, Actions, kAllFormats, format_name);

}  // namespace
