// Whole runs with Forward, Move and Readdress rules over *.MSG and Squish
// areas: the console, the log, the exit code, and the generated and scanned
// messages on disk, read back through the library and checked at byte level.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "msgapi.h"

namespace {

NetAddress addr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point = 0) {
    NetAddress a;
    a.zone = zone;
    a.net = net;
    a.node = node;
    a.point = point;
    return a;
}

std::string show(const NetAddress& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
           "." + std::to_string(a.point);
}

uint16_t get_le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s.at(at)) |
                                 static_cast<unsigned char>(s.at(at + 1)) << 8);
}

uint32_t get_le32(const std::string& s, size_t at) {
    return get_le16(s, at) | static_cast<uint32_t>(get_le16(s, at + 2)) << 16;
}

struct Stored {
    uint32_t number = 0;
    Xmsg header;
    std::string text;  // exactly the stored text bytes
    std::string ctrl;  // up to its NUL
};

Xmsg header(const char* from, const char* to, const char* subject, NetAddress orig, NetAddress dest,
            uint32_t attributes = AttrPrivate) {
    Xmsg h;
    std::strncpy(h.from_name, from, sizeof h.from_name - 1);
    std::strncpy(h.to_name, to, sizeof h.to_name - 1);
    std::strncpy(h.subject, subject, sizeof h.subject - 1);
    std::strcpy(h.date_text, "16 Dec 26  10:00:00");
    h.orig_addr = orig;
    h.dest_addr = dest;
    h.attributes = attributes;
    h.written.date = h.arrived.date = static_cast<uint16_t>((46 << 9) | (12 << 5) | 16);
    return h;
}

class Actions : public ::testing::TestWithParam<bool> {
  protected:
    static void SetUpTestSuite() {
        MsgApiSettings s;
        s.default_zone = 2;
        MsgOpenApi(&s);
    }

    bool squish() const { return GetParam(); }
    std::string opt() const { return squish() ? " -$" : ""; }
    uint16_t type(bool echo) const {
        return squish() ? TypeSquish : static_cast<uint16_t>(TypeSdm | (echo ? TypeEcho : 0));
    }

    // Own addresses 2:250/100, 2:240/1 and 1:100/1; netmail areas NETMAIL
    // (primary) and NET2, echo areas FIDO.TEST and COPIES.
    void setup(const std::string& rules) {
        dir_.write("squish.cfg",
                   "Address 2:250/100 2:240/1 1:100/1\n"
                   "NetArea NETMAIL netmail" +
                       opt() +
                       "\n"
                       "NetArea NET2 net2" +
                       opt() +
                       "\n"
                       "EchoArea FIDO.TEST fidotest" +
                       opt() +
                       "\n"
                       "EchoArea COPIES copies" +
                       opt() + "\n");
        dir_.write("NALO.cfg", rules);
    }

    void put(const std::string& area, bool echo, const Xmsg& h, const std::string& text,
             const std::string& ctrl = "") {
        MsgArea* a = MsgOpenArea(dir_.file(area).c_str(), AreaCreateIfMissing, type(echo));
        ASSERT_NE(a, nullptr) << area;
        MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
        ASSERT_NE(m, nullptr);
        auto len = static_cast<uint32_t>(text.size());
        ASSERT_EQ(a->operations->WriteMsg(m, 0, &h, text.data(), len, len,
                                          ctrl.empty() ? 0 : static_cast<uint32_t>(ctrl.size() + 1),
                                          ctrl.empty() ? nullptr : ctrl.c_str()),
                  0);
        a->operations->CloseMsg(m);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
    }

    // Every message of an area, in number order (the high-water-mark message
    // of a *.MSG area left out).
    std::vector<Stored> read_area(const std::string& area, bool echo) {
        std::vector<Stored> out;
        MsgArea* a = MsgOpenArea(dir_.file(area).c_str(), AreaOpenExisting, type(echo));
        if (!a) return out;
        for (uint32_t n = 1; n <= a->highest_message; ++n) {
            MsgHandle* m = a->operations->OpenMsg(a, OpenRead, static_cast<int32_t>(n));
            if (!m) continue;
            Stored s;
            s.number = n;
            uint32_t tl = a->operations->GetTextLen(m);
            uint32_t cl = a->operations->GetCtrlLen(m);
            if (cl == 0xFFFFFFFF) cl = 0;
            std::vector<char> text(tl + 1), ctrl(cl + 1);
            // The *.MSG count is 16 bits wide, so the text length is taken
            // from GetTextLen.
            int32_t got = a->operations->ReadMsg(m, &s.header, 0, tl, text.data(), cl, ctrl.data());
            s.text.assign(text.data(), got >= 0 ? tl : 0);
            s.ctrl = ctrl.data();
            a->operations->CloseMsg(m);
            if (!squish() && n == 1 && std::strcmp(s.header.from_name, "MsgAPI") == 0) continue;
            out.push_back(s);
        }
        a->operations->CloseArea(a);
        return out;
    }

    NaloRun run(std::vector<std::string> args = {}) {
        args.push_back("-lnalo.log");
        return run_nalo(dir_.path(), args);
    }

    std::string log() { return dir_.read("nalo.log"); }

    // The action lines of the log (marker ':').
    std::string action_lines() {
        std::string all = log(), out;
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            if (all.compare(at, 2, ": ") == 0) out += all.substr(at, end - at + 1);
            at = end + 1;
        }
        return out;
    }

    static std::string stats(int total, int net, int echo, int fwd, int move, int readdr) {
        char b[256];
        std::snprintf(b, sizeof b,
                      "\n%d msgs (%d net, %d echo).\nForwd: %d  Move: %d  Kill: 0  Readdr: %d  "
                      "Reply: 0  Twit: 0  Report: 0\n\nNALO/32 1.02: Done!\n",
                      total, net, echo, fwd, move, readdr);
        return b;
    }

    static bool ends_with(const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }

    // A text as the library hands it back: a *.MSG area takes the line ends
    // at the start of the text part for part of its kludge block.
    std::string as_read(const std::string& stored) const {
        if (squish()) return stored;
        size_t n = 0;
        while (n < stored.size() && (stored[n] == '\r' || stored[n] == '\n')) ++n;
        return stored.substr(n);
    }

    // The stored bytes of a message: the *.MSG file, or the frame in the
    // Squish data file that holds this header. Checks the layout on the way.
    void check_raw(const std::string& area, const Stored& s, const std::string& stored = "") {
        const std::string& text = stored.empty() ? s.text : stored;
        if (!squish()) {
            std::string f = dir_.read(area + "/" + std::to_string(s.number) + ".msg");
            ASSERT_GE(f.size(), 190u);
            EXPECT_EQ(std::string(f.c_str() + 0), s.header.from_name);
            EXPECT_EQ(std::string(f.c_str() + 36), s.header.to_name);
            EXPECT_EQ(std::string(f.c_str() + 72), s.header.subject);
            EXPECT_EQ(get_le16(f, 166), s.header.dest_addr.node);
            EXPECT_EQ(get_le16(f, 168), s.header.orig_addr.node);
            EXPECT_EQ(get_le16(f, 172), s.header.orig_addr.net);
            EXPECT_EQ(get_le16(f, 174), s.header.dest_addr.net);
            EXPECT_EQ(get_le16(f, 186), s.header.attributes & 0xFFFF);
            // The text part ends with the text; its kludge lines stand before it.
            EXPECT_TRUE(ends_with(f, text));
            if (!s.ctrl.empty()) {
                std::string first = s.ctrl.substr(0, s.ctrl.find('\x01', 1));
                EXPECT_NE(f.find(first + "\r", 190), std::string::npos) << first;
            }
        } else {
            std::string sqd = dir_.read(area + ".sqd");
            XmsgBytes bytes = XmsgEncode(s.header);
            size_t at = sqd.find(std::string(bytes.begin(), bytes.end()));
            ASSERT_NE(at, std::string::npos) << "header not stored verbatim";
            ASSERT_GE(at, 28u);
            EXPECT_EQ(get_le32(sqd, at - 28), 0xAFAE4453u);  // frame_id
            uint32_t ctrl_length = get_le32(sqd, at - 28 + 20);
            if (s.ctrl.empty())
                EXPECT_LE(ctrl_length, 1u);
            else
                EXPECT_EQ(ctrl_length, s.ctrl.size() + 1);
            EXPECT_EQ(get_le32(sqd, at - 28 + 16), 238 + ctrl_length + text.size());  // used
            EXPECT_EQ(sqd.substr(at + 238, s.ctrl.size()), s.ctrl);
            EXPECT_EQ(sqd.substr(at + 238 + ctrl_length, text.size()), text);
        }
    }

    Scratch dir_;
};

const std::string kEchoBody =
    "Hello all,\rthis is a test.\r--- GoldED\r * Origin: The Test BBS (2:240/99)\r";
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
    EXPECT_TRUE(ends_with(r.out, stats(2, 0, 2, 1, 0, 0))) << r.out;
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
        "\r * Forwarded from FIDO.TEST by NALO at 2:240/1.0\r\r" + kEchoBody + std::string(1, '\0');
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
    EXPECT_TRUE(ends_with(r.out, stats(3, 3, 0, 0, 1, 0))) << r.out;
    EXPECT_EQ(action_lines(), ": NALO Move (NETMAIL) Joe User: Move me\n");

    std::vector<Stored> moved = read_area("net2", false);
    ASSERT_EQ(moved.size(), 1u);
    const Stored& m = moved[0];
    EXPECT_EQ(show(m.header.dest_addr), "2:250/100.0");  // a move out of netmail keeps it
    EXPECT_EQ(m.header.reply_to, 0u);
    std::regex via(
        "Please move this\\.\r\x01Via NALO/32 1\\.02-move 2:240/1\\.0, "
        "[A-Z][a-z]{2} [A-Z][a-z]{2}[ 0-9]{3} \\d\\d:\\d\\d:\\d\\d \\d{4}\n\r");
    EXPECT_TRUE(std::regex_match(m.text, via)) << m.text;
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
    EXPECT_EQ(net[1].text.rfind("from NET2\r\x01Via NALO/32 1.02 2:240/1.0, ", 0), 0u);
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
    Xmsg h = header("Joe User", "Sysop", "Readdress me", addr(1, 100, 5), addr(2, 250, 100));
    h.reply_to = 3;
    h.replies[0] = 4;
    put("netmail", false, h, "Hello Hans", "\x01MSGID: 1:100/5 22");
    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 4) << r.out;
    // In a Squish area the kill moves the copy down to the killed number,
    // which is scanned again: the copy no longer fits the rule.
    EXPECT_TRUE(ends_with(r.out, stats(squish() ? 2 : 1, squish() ? 2 : 1, 0, 0, 0, 1))) << r.out;
    EXPECT_EQ(action_lines(),
              ": NALO Readdress 2:250/100.0 -> 2:240/7.0 (from Joe User to Sysop)\n");

    std::vector<Stored> net = read_area("netmail", false);
    ASSERT_EQ(net.size(), 1u);  // the original is gone, the copy written
    const Stored& c = net[0];
    EXPECT_STREQ(c.header.to_name, "Hans Meier");
    EXPECT_EQ(show(c.header.dest_addr), "2:240/7.0");
    EXPECT_EQ(c.header.reply_to, 0u);
    EXPECT_EQ(c.header.replies[0], 0u);
    EXPECT_EQ(c.ctrl, "\x01MSGID: 1:100/5 22");
    // The best own address for 1:100/5 is 1:100/1.
    EXPECT_EQ(c.text.rfind("Hello Hans\r\x01Via NALO/32 1.02-readdr 1:100/1.0, ", 0), 0u) << c.text;
    check_raw("netmail", c);

    // The copy is scanned in a later run: already readdressed, left alone.
    // The To line no longer fits it, so widen the rule to every message.
    dir_.write("NALO.cfg", "ReAddress {\nNewAddress Hans Meier 2:240/7\n}\n");
    NaloRun again = run({"-r"});
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_TRUE(ends_with(again.out, stats(1, 1, 0, 0, 0, 0))) << again.out;
    std::vector<Stored> after = read_area("netmail", false);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].text, c.text);
}

TEST_P(Actions, ReaddressByNameOnlyAndLongNames) {
    setup(
        "ReAddress {\n"
        "To Sysop\n"
        "NewAddress Abcdefghijklmnopqrstuvwxyz Abcdefghijklmnop\n"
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
    EXPECT_EQ(show(net[0].header.dest_addr), "2:250/100.0");
    // A text ending in a line end gets the short Via form.
    EXPECT_EQ(net[0].text.rfind("Body\r\x01Via NALO/32 1.02 2:240/1.0, ", 0), 0u) << net[0].text;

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
    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 1) << r.out;

    std::vector<Stored> copies = read_area("net2", false);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].text, std::string("Leading\r\nfile text\0!", 21) + "Original text\r");
    EXPECT_EQ(show(copies[0].header.dest_addr), "1:100/1.0");

    std::vector<Stored> scanned = read_area("netmail", false);
    ASSERT_EQ(scanned.size(), 1u);
    const Stored& s = scanned[0];
    EXPECT_EQ(s.header.attributes, AttrPrivate | AttrRead);
    // What the action changed. A *.MSG header has no room for the zone: its
    // INTL line, which no longer fits the header, is left as it was.
    EXPECT_EQ(show(s.header.dest_addr), squish() ? "1:100/1.0" : "2:100/1.0");
    EXPECT_EQ(s.header.reply_to, 0u);
    EXPECT_EQ(s.header.replies[9], 0u);
    EXPECT_EQ(s.text, "Original text\r");
    check_raw("netmail", s);
}

TEST_P(Actions, FailuresEndTheRun) {
    struct Case {
        std::string rules;
        int level;
        std::string message;
    } cases[] = {
        {"EchoArea BAD blocker/area" + opt() + "\nForward {\nDestArea BAD\n}\n", 205,
         "Can't open destination area BAD `blocker/area'!"},
        {"Forward {\nFile missing.txt\n}\n", 206, "Error opening `missing.txt'!"},
        {"Forward {\nFile adir\n}\n", 206, "Error opening `adir'!"},
    };
    for (const Case& c : cases) {
        setup(c.rules);
        dir_.write("blocker", "a file where a directory should be");
        dir_.mkdir("adir");
        put("fidotest", true, header("Joe", "All", "Fail", addr(2, 240, 5), {}), "x");
        NaloRun r = run({"-r"});
        EXPECT_EQ(r.exit_code, c.level) << r.out;
        EXPECT_NE(r.out.find("\n" + c.message + "\n"), std::string::npos) << r.out;
        EXPECT_NE(log().find("! NALO " + c.message +
                             "\n+ NALO End. Error level=" + std::to_string(c.level) + "\n"),
                  std::string::npos)
            << log();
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
    EXPECT_TRUE(ends_with(copies[1].text, "(99999:99999/99999.99999)\r" + std::string(1, '\0')));
    EXPECT_EQ(show(copies[2].header.dest_addr), "1:100/1.0");
    EXPECT_TRUE(copies[2].text == as_read("\r * Forwarded from FIDO.TEST by NALO at 1:100/1.0\r\r" +
                                          big + "\r * Origin: (1:100/9)"));
    // The Origin line behind the NULs is not part of the text; "MSGID: 7"
    // names 0:0/7, which shares no zone with an own address.
    EXPECT_EQ(show(copies[3].header.dest_addr), "2:250/100.0");
    EXPECT_STREQ(copies[3].header.from_name, "   ");
}

INSTANTIATE_TEST_SUITE_P(Formats, Actions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "Squish" : "Msg";
                         });

}  // namespace
