// Whole runs with Kill, Twit, Notify and Reply rules and the new-mail report
// over *.MSG and Squish areas: the console, the log, the exit code, the twit
// file, and the replies and report messages as stored.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "message_areas.h"

namespace {

// The serial number of the MSGID field of control information, or -1.
long long msgid_serial(const std::string& ctrl) {
    const std::string field = "\x01MSGID: ";
    std::size_t at = ctrl.find(field);
    if (at == std::string::npos) return -1;
    at += field.size();
    const std::size_t space = ctrl.find_first_not_of("0123456789:/.", at);
    if (space == at || space == std::string::npos || ctrl[space] != ' ') return -1;
    const std::size_t end = ctrl.find_first_not_of("0123456789abcdef", space + 1);
    const std::string serial = ctrl.substr(space + 1, end - (space + 1));
    return serial.empty() ? -1 : std::stoll(serial, nullptr, 16);
}

// A calendar time packed as message headers hold it (the tests run in UTC).
DosStamp packed(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    DosStamp s;
    s.date = static_cast<uint16_t>(tm.tm_mday | (tm.tm_mon + 1) << 5 | (tm.tm_year - 80) << 9);
    s.time = static_cast<uint16_t>(tm.tm_sec / 2 | tm.tm_min << 5 | tm.tm_hour << 11);
    return s;
}

const Stored* by_subject(const std::vector<Stored>& msgs, const std::string& subject) {
    for (const Stored& s : msgs)
        if (subject == s.header.subject) return &s;
    return nullptr;
}

const std::string kDashes39(39, '-');

class KillReply : public AreaRuns {
  protected:
    // Runs nalo and notes the clock around it, for the start time.
    NaloRun timed_run(std::vector<std::string> args = {}) {
        before_ = std::time(nullptr);
        NaloRun r = run(std::move(args));
        after_ = std::time(nullptr);
        return r;
    }

    // A file that cannot be opened ends the run with level 206; the copy
    // written before into a locked area and the scanned messages stay.
    void file_failure(const std::string& rule, const std::string& message) {
        setup("Forward {\nSubj First\nDestArea COPIES\n}\n" + rule);
        put("fidotest", true, header("Joe", "All", "First", addr(2, 240, 5), {}, 0), "one\r");
        put("fidotest", true, header("Joe", "All", "Second", addr(2, 240, 5), {}, 0), "two\r");
        expect_error_end(run(), 206, message);
        std::vector<Stored> copies = read_area("copies", true);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_STREQ(copies[0].header.subject, "First");
        const std::string stored = "\r * Forwarded from FIDO.TEST by NALO at 2:240/1.0\r\rone\r";
        EXPECT_EQ(copies[0].text, as_read(stored));
        check_raw("copies", copies[0], stored);
        std::vector<Stored> scanned = read_area("fidotest", true);
        ASSERT_EQ(scanned.size(), 2u);
        EXPECT_EQ(scanned[1].text, "two\r");
    }

    std::time_t before_ = 0, after_ = 0;
};

TEST_P(KillReply, KillAndTwit) {
    setup(
        "Kill {\n"
        "Subj Spam*\n"
        "}\n"
        "Twit {\n"
        "From Troll\n"
        "Subj Flame*\n"
        "Text *idiot*\n"
        "Text *moron*\n"
        "File twit.txt\n"
        "Kill\n"
        "}\n"
        "Twit {\n"
        "From Troll\n"
        "Subj Flame*\n"
        "File twit.txt\n"
        "}\n"
        "Twit {\n"
        "From Troll\n"
        "File twit.txt\n"
        "}\n");
    dir_.write("twit.txt", "\"kept\"\n");
    // The header names 2:240/66, the MSGID 2:240/77: the twit line takes the
    // origin the rules matched on, the MSGID's.
    const std::string msgid = "\x01MSGID: 2:240/77 1";
    put("fidotest", true, header("Troll", "All", "Flame two", addr(2, 240, 66), {}, 0), "calm\r",
        msgid);
    put("fidotest", true, header("Troll", "All", "Say \"hi\"", addr(2, 240, 66), {}, 0), "x\r",
        msgid);
    put("fidotest", true, header("Troll", "All", "Flame war", addr(2, 240, 66), {}, 0),
        "you idiot\r", msgid);
    put("fidotest", true, header("Joe User", "All", "Spam offer", addr(2, 240, 5), {}, 0), "buy\r");
    std::vector<Stored> before = read_area("fidotest", true);
    ASSERT_EQ(before.size(), 4u);

    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 2 + 32) << r.out;
    EXPECT_TRUE(ends_with(r.out, tally_lines({.kill = 1, .twit = 3}))) << r.out;
    // Twit writes no log line.
    EXPECT_EQ(action_lines(), ": NALO Kill (FIDO.TEST) Joe User: Spam offer\n");

    auto num = [&](int i) {
        char b[16];
        std::snprintf(b, sizeof b, "%04u", before[static_cast<size_t>(i)].number);
        return std::string(b);
    };
    EXPECT_EQ(dir_.read("twit.txt"),
              "\"kept\"\n"
              "\"FIDO.TEST\",\"Troll\",\"2:240/77.0\",\"" +
                  num(0) +
                  "\",\"Flame*\",\"Flame two\"\n"
                  "\"FIDO.TEST\",\"Troll\",\"2:240/77.0\",\"" +
                  num(1) +
                  "\",\"\",\"Say \"hi\"\"\n"
                  "\"FIDO.TEST\",\"Troll\",\"2:240/77.0\",\"" +
                  num(2) + "\",\"*idiot*\x01*moron*\",\"Flame war\"\n");

    // Only the Kill rule and the Twit rule with Kill take messages away.
    std::vector<Stored> after = read_area("fidotest", true);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_STREQ(after[0].header.subject, "Flame two");
    EXPECT_STREQ(after[1].header.subject, "Say \"hi\"");
    EXPECT_EQ(after[0].header.attributes, 0u);
}

TEST_P(KillReply, TwitFileIsCreatedWithTheModeTheUmaskLeaves) {
    setup("Twit {\nFile twit.txt\n}\n");
    put("fidotest", true, header("Joe", "All", "Hi", addr(2, 240, 5), {}, 0), "x\r");
    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 32) << r.out;
    struct stat st;
    ASSERT_EQ(::stat(dir_.file("twit.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, created_mode(0666));
}

TEST_P(KillReply, TwitFileThatCannotBeAppendedToEndsTheRun) {
    file_failure("Twit {\nFile nodir/twit.txt\n}\n", "Error appending `nodir/twit.txt'!");
}

TEST_P(KillReply, ReplyFileThatCannotBeOpenedEndsTheRun) {
    file_failure(
        "Reply {\nEchomail\nFile missing.txt\n}\n",
        "Error opening `missing.txt'! (No such file or directory; looked in " + dir_.path() + ")");
}

const std::string kQuestion =
    "Hello,\r\x01Via 2:240/5 @20261216.100000\rbye\r * Origin: Home (2:240/9)\r";

TEST_P(KillReply, ReplyHeaderKludgesAndQuotedText) {
    setup(
        "Reply {\n"
        "To Sysop\n"
        "Quote\n"
        "}\n");
    Xmsg h = header("Joe User", "Sysop", "Question", addr(2, 240, 5), addr(2, 250, 100));
    h.reply_to = 3;
    put("netmail", false, h, kQuestion, "\x01MSGID: 2:240/5 1a2b\x01PID: X 1");
    put("netmail", false,
        header("Ann Other", "Sysop", "Second", addr(1, 100, 5), addr(2, 250, 100)),
        "Hi\r\n * Origin: Far (1:100/5)\r");
    NaloRun r = timed_run();
    EXPECT_EQ(r.exit_code, 8) << r.out;
    EXPECT_TRUE(ends_with(r.out, tally_lines({.reply = 2}))) << r.out;
    EXPECT_EQ(action_lines(),
              ": NALO Reply (2:240/5.0) Question\n"
              ": NALO Reply (1:100/5.0) Second\n");

    std::vector<Stored> net = read_area("netmail", false);
    ASSERT_EQ(net.size(), 4u);
    // The scanned messages stay as they were.
    EXPECT_EQ(net[0].text, kQuestion);
    EXPECT_EQ(net[0].header.attributes, AttrPrivate);
    EXPECT_EQ(net[0].header.reply_to, 3u);

    const Stored& a = net[2];
    const Stored& b = net[3];
    EXPECT_STREQ(a.header.to_name, "Joe User");
    EXPECT_STREQ(a.header.from_name, "Sysop");  // no Sysop line
    EXPECT_STREQ(a.header.subject, "Question");
    EXPECT_EQ(show(a.header.dest_addr), "2:240/5.0");
    EXPECT_EQ(show(a.header.orig_addr), "2:240/1.0");  // best own address for 2:240/5
    EXPECT_EQ(a.header.attributes, AttrPrivate | AttrLocal);
    EXPECT_EQ(a.header.reply_to, 0u);
    // Serial numbers count on from the start time, one per reply.
    long long serial = msgid_serial(a.ctrl);
    EXPECT_GE(serial, before_);
    EXPECT_LE(serial, after_);
    // A Squish base keeps the zone kludges as NALO wrote them.
    const std::string intl_a = squish() ? "\x01INTL 2:240/5 2:240/1" : "";
    EXPECT_EQ(a.ctrl, intl_a + "\x01MSGID: 2:240/1.0 " + (std::ostringstream() << std::hex << serial).str() +
                          "\x01REPLY: 2:240/5 1a2b\x01PID: NALO/32 1.02");
    // Written and arrived are the start time.
    EXPECT_EQ(a.header.written, packed(static_cast<std::time_t>(serial)));
    EXPECT_EQ(a.header.arrived, a.header.written);
    // Its date text is not the scanned message's: a *.MSG message gets one
    // made from the written stamp (JAM: from its Unix date), a Squish
    // message none.
    if (squish()) {
        EXPECT_STREQ(a.header.date_text, "");
    } else {
        std::time_t st = static_cast<std::time_t>(serial);
        char text[32];
        std::strftime(text, sizeof text, "%d %b %y  %H:%M:", std::gmtime(&st));
        EXPECT_EQ(std::string(a.header.date_text).rfind(text, 0), 0u) << a.header.date_text;
    }
    // The quoted Via line begins with '@', the Origin line has '!'.
    const std::string stored_a =
        "\r * Reply generated by NALO at 2:240/1.0\r\r"
        "Hello,\r@Via 2:240/5 @20261216.100000\rbye\r ! Origin: Home (2:240/9)\r";
    EXPECT_EQ(a.text, as_read(stored_a));
    check_raw("netmail", a, stored_a);

    // Without MSGID there is no REPLY; the Origin line after CR LF is found
    // by rule matching.
    EXPECT_STREQ(b.header.to_name, "Ann Other");
    EXPECT_EQ(show(b.header.dest_addr), "1:100/5.0");
    EXPECT_EQ(show(b.header.orig_addr), "1:100/1.0");
    const std::string intl_b = squish() ? "\x01INTL 1:100/5 1:100/1" : "";
    EXPECT_EQ(b.ctrl, intl_b + "\x01MSGID: 1:100/1.0 " +
                          (std::ostringstream() << std::hex << serial + 1).str() +
                          "\x01PID: NALO/32 1.02");
    const std::string stored_b =
        "\r * Reply generated by NALO at 1:100/1.0\r\rHi\r\n ! Origin: Far (1:100/5)\r";
    EXPECT_EQ(b.text, as_read(stored_b));
    check_raw("netmail", b, stored_b);
}

// Two runs in the same second, or a clock set back, never give a MSGID
// serial twice: each run goes on above the last serial any run gave out,
// which nalo.ser keeps.
// Occurrences of `part` in `bytes`.
std::size_t count_of(const std::string& bytes, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = bytes.find(part); at != std::string::npos; at = bytes.find(part, at + 1))
        ++n;
    return n;
}

// A JAM subfield as stored: u16 id, u16 0, u32 length, the data.
std::string jam_subfield(uint16_t id, const std::string& data) {
    std::string b(8, '\0');
    b[0] = char(id & 0xFF);
    b[1] = char(id >> 8);
    for (int k = 0; k < 4; ++k) b[4 + k] = char(data.size() >> (8 * k));
    return b + data;
}

// A reply from a point to a point in another zone is stored with what a
// tosser routes it by: INTL with both zones, FMPT and TOPT, in the *.MSG
// file's kludge lines and the Squish frame's control information; in JAM
// (which stores no INTL, FMPT or TOPT) as full addresses in the address
// subfields.
TEST_P(KillReply, AReplyToAPointInAnotherZoneCarriesItsRouting) {
    setup("Reply {\nTo Sysop\nReplyFrom Robot 2:250/100.3\n}\n");
    put("netmail", false,
        header("Joe Point", "Sysop", "Far question", addr(3, 333, 4, 7), addr(2, 250, 100)),
        "Hello\r", "\x01MSGID: 3:333/4.7 1a2b");
    NaloRun r = timed_run();
    EXPECT_EQ(r.exit_code, 8) << r.out;
    std::vector<Stored> net = read_area("netmail", false);
    ASSERT_EQ(net.size(), 2u);
    const Stored& reply = net[1];
    EXPECT_EQ(show(reply.header.orig_addr), "2:250/100.3");
    EXPECT_EQ(show(reply.header.dest_addr), "3:333/4.7");
    check_raw("netmail", reply);
    if (format() == AreaFormat::Sdm) {
        const std::string f = dir_.read("netmail/" + std::to_string(reply.number) + ".msg");
        EXPECT_EQ(count_of(f, "\x01INTL 3:333/4 2:250/100\r"), 1u) << f;
        EXPECT_EQ(count_of(f, "\x01" "FMPT 3\r"), 1u) << f;
        EXPECT_EQ(count_of(f, "\x01TOPT 7\r"), 1u) << f;
        EXPECT_EQ(count_of(f, "INTL"), 1u) << f;
    } else if (squish()) {
        // The scanned message was put without zone kludges: these are the
        // reply's, between its frame header and its text.
        const std::string sqd = dir_.read("netmail.sqd");
        EXPECT_EQ(count_of(sqd, "\x01INTL 3:333/4 2:250/100\x01" "FMPT 3\x01TOPT 7\x01MSGID: "), 1u);
        EXPECT_EQ(count_of(sqd, "INTL"), 1u);
    } else {
        const std::string jhr = dir_.read("netmail.jhr");
        EXPECT_EQ(count_of(jhr, jam_subfield(0, "2:250/100.3") + jam_subfield(1, "3:333/4.7")), 1u);
        EXPECT_EQ(count_of(jhr, "INTL"), 0u);
        EXPECT_EQ(count_of(jhr, "FMPT"), 0u);
        EXPECT_EQ(count_of(jhr, "TOPT"), 0u);
    }
}

// Within one zone the reply carries INTL as well, and no FMPT or TOPT
// between nodes: a *.MSG file and a Squish frame hold it once.
TEST_P(KillReply, AReplyWithinTheZoneCarriesIntl) {
    setup("Reply {\nTo Sysop\n}\n");
    put("netmail", false, header("Joe", "Sysop", "Near", addr(2, 240, 5), addr(2, 240, 1)),
        "Hello\r");
    NaloRun r = timed_run();
    EXPECT_EQ(r.exit_code, 8) << r.out;
    std::vector<Stored> net = read_area("netmail", false);
    ASSERT_EQ(net.size(), 2u);
    check_raw("netmail", net[1]);
    const std::string raw =
        format() == AreaFormat::Sdm
            ? dir_.read("netmail/" + std::to_string(net[1].number) + ".msg")
            : dir_.read(squish() ? "netmail.sqd" : "netmail.jhr");
    EXPECT_EQ(count_of(raw, "\x01INTL 2:240/5 2:240/1"), jam() ? 0u : 1u) << raw;
    EXPECT_EQ(count_of(raw, "FMPT") + count_of(raw, "TOPT"), 0u) << raw;
    if (jam()) {
        EXPECT_EQ(count_of(raw, jam_subfield(0, "2:240/1") + jam_subfield(1, "2:240/5")), 1u);
    }
}

TEST_P(KillReply, MsgidSerialsNeverRepeatAcrossRuns) {
    setup("Reply {\nTo Sysop\n}\n");
    std::vector<long long> serials;
    auto reply_serial = [&](const char* subject) {
        put("netmail", false, header("Joe", "Sysop", subject, addr(2, 240, 5), addr(2, 250, 100)),
            "Hi\r");
        NaloRun r = run();
        EXPECT_EQ(r.exit_code, 8) << r.out;
        std::vector<Stored> net = read_area("netmail", false);
        return net.empty() ? -1 : msgid_serial(net.back().ctrl);
    };
    const long long first = reply_serial("One");
    EXPECT_EQ(reply_serial("Two"), first + 1);
    dir_.write("nalo.ser", "fffffff0\n");  // ahead of the clock
    EXPECT_EQ(reply_serial("Three"), 0xfffffff1LL);
    EXPECT_EQ(dir_.read("nalo.ser"), "fffffff1\n");
}

// MarkReceived marks the scanned message as it was read, not with the
// header the reply was given.
TEST_P(KillReply, ReplyOptionsAndMarkReceived) {
    const std::string long_subject(90, 's');
    setup(
        "Sysop Hans Meier 2:250/100\n"
        "Reply {\n"
        "To Sysop\n"
        "ReplyFrom Robot 1:100/1\n"
        "ReplySubj " +
        long_subject +
        "\n"
        "ReplyAttrib Crash\n"
        "File lead.txt\n"
        "MarkReceived\n"
        "}\n");
    dir_.write("lead.txt", "Thanks,\r\nyour mail is here.\r");
    Xmsg h = header("Joe User", "Sysop", "Ask", addr(2, 240, 5), addr(2, 250, 100));
    h.reply_to = 5;
    h.written.time = 0x1234;
    put("netmail", false, h, "Text of the question\r", "\x01MSGID: 2:240/5 77");
    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 8) << r.out;

    std::vector<Stored> net = read_area("netmail", false);
    ASSERT_EQ(net.size(), 2u);
    const Stored& scanned = net[0];
    EXPECT_STREQ(scanned.header.from_name, "Joe User");
    EXPECT_STREQ(scanned.header.to_name, "Sysop");
    EXPECT_STREQ(scanned.header.subject, "Ask");
    EXPECT_EQ(show(scanned.header.orig_addr), "2:240/5.0");
    EXPECT_EQ(show(scanned.header.dest_addr), "2:250/100.0");
    EXPECT_EQ(scanned.header.attributes, AttrPrivate | AttrRead);
    EXPECT_EQ(scanned.header.written, h.written);
    EXPECT_EQ(scanned.header.reply_to, 5u);
    EXPECT_EQ(scanned.text, "Text of the question\r");
    check_raw("netmail", scanned);

    const Stored& reply = net[1];
    EXPECT_STREQ(reply.header.from_name, "Robot");
    EXPECT_STREQ(reply.header.to_name, "Joe User");
    EXPECT_EQ(show(reply.header.orig_addr), "1:100/1.0");
    EXPECT_EQ(show(reply.header.dest_addr), "2:240/5.0");
    EXPECT_EQ(reply.header.subject, long_subject.substr(0, 71));
    EXPECT_EQ(reply.header.attributes, AttrCrash | AttrLocal);
    EXPECT_EQ(reply.ctrl.find("\x01MSGID: 1:100/1.0 "),
              squish() ? std::strlen("\x01INTL 2:240/5 1:100/1") : 0u)
        << reply.ctrl;
    // The file opens the reply in place of the header line; no quote.
    EXPECT_EQ(reply.text, "Thanks,\r\nyour mail is here.\r");
    check_raw("netmail", reply);
}

const std::string kTen = "AREA.TEN.X";                            // 10 characters
const std::string kLong = "THIRTY.FIVE.CHARACTERS.LONG.AREA.XY";  // 35 characters

TEST_P(KillReply, ReportWithHeadingsPerArea) {
    setup("EchoArea " + kTen + " tenarea" + opt() + "\nEchoArea " + kLong + " longarea" + opt() +
          "\n"
          "Forward {\n"
          "Area " +
          kTen +
          "\n"
          "Subj Forward*\n"
          "DestArea NET2\n"
          "Report\n"
          "}\n"
          "Notify {\n"
          "Subj Drop*\n"
          "Kill\n"
          "}\n"
          "Notify {\n"
          "}\n");
    put("tenarea", true, header("Joe User", "All", "Hello", addr(2, 240, 5), {}, 0), "1\r");
    put("tenarea", true, header("Joe User", "All", "Forward me", addr(2, 240, 5), {}, 0), "2\r");
    put("tenarea", true, header("Joe User", "All", "Drop this", addr(2, 240, 5), {}, 0), "3\r");
    put("longarea", true, header("Ann", "All", "Last one", addr(2, 240, 5), {}, 0), "4\r");
    std::vector<Stored> ten = read_area("tenarea", true), lng = read_area("longarea", true);
    ASSERT_EQ(ten.size(), 3u);
    ASSERT_EQ(lng.size(), 1u);

    NaloRun r = timed_run();
    EXPECT_EQ(r.exit_code, 1 + 16) << r.out;
    EXPECT_TRUE(ends_with(r.out, tally_lines({.fwd = 1, .report = 4}))) << r.out;
    EXPECT_EQ(action_lines(), "");

    // The Forward with Report forwards too; Notify with Kill kills.
    std::vector<Stored> net2 = read_area("net2", false);
    ASSERT_EQ(net2.size(), 1u);
    EXPECT_STREQ(net2[0].header.subject, "Forward me");
    EXPECT_EQ(read_area("tenarea", true).size(), 2u);

    auto line = [](const Stored& s) {
        char b[200];
        std::snprintf(b, sizeof b, "  16 Dec 26 (%04u) %s: %s\r", s.number, s.header.from_name,
                      s.header.subject);
        return std::string(b);
    };
    const std::string stored = "\r----- " + kTen + " " + std::string(20, '-') + kDashes39 + "\r" +
                               line(ten[0]) + line(ten[1]) + line(ten[2]) + "\r----- " + kLong +
                               " " + kDashes39 + "\r" + line(lng[0]) + "\r---\r" + end_nul();
    std::vector<Stored> net = read_area("netmail", false);
    ASSERT_EQ(net.size(), 1u);
    const Stored& rep = net[0];
    EXPECT_EQ(rep.text, as_read(stored));
    check_raw("netmail", rep, stored);
    EXPECT_STREQ(rep.header.from_name, "NALO");
    EXPECT_STREQ(rep.header.to_name, "Sysop");
    EXPECT_STREQ(rep.header.subject, "New mail");
    // No sysop address: to and from own address 0.
    EXPECT_EQ(show(rep.header.dest_addr), "2:250/100.0");
    EXPECT_EQ(show(rep.header.orig_addr), "2:250/100.0");
    EXPECT_EQ(rep.header.attributes, AttrPrivate | AttrLocal);
    EXPECT_EQ(rep.header.reply_to, 0u);
    EXPECT_EQ(rep.header.arrived, rep.header.written);
    // The first serial of a fresh setup is the start time, kept in nalo.ser.
    long long serial = msgid_serial(rep.ctrl);
    EXPECT_GE(serial, before_);
    EXPECT_LE(serial, after_);
    char kept[16];
    std::snprintf(kept, sizeof kept, "%08llx\n", serial);
    EXPECT_EQ(dir_.read("nalo.ser"), kept);
    EXPECT_EQ(rep.ctrl, (squish() ? "\x01INTL 2:250/100 2:250/100" : std::string()) +
                            "\x01MSGID: 2:250/100.0 " +
                            (std::ostringstream() << std::hex << serial).str() +
                            "\x01PID: NALO/32 1.02");
}

TEST_P(KillReply, ReportGoesToTheSysopFromTheBestOwnAddress) {
    setup("Sysop Hans Meier 1:100/7\nNotify {\n}\n");
    put("fidotest", true, header("Joe", "All", "Hi", addr(2, 240, 5), {}, 0), "x\r");
    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 16) << r.out;
    std::vector<Stored> net = read_area("netmail", false);
    ASSERT_EQ(net.size(), 1u);
    EXPECT_STREQ(net[0].header.to_name, "Hans Meier");
    EXPECT_EQ(show(net[0].header.dest_addr), "1:100/7.0");
    EXPECT_EQ(show(net[0].header.orig_addr), "1:100/1.0");
    EXPECT_EQ(net[0].ctrl.find("\x01MSGID: 1:100/1.0 "),
              squish() ? std::strlen("\x01INTL 1:100/7 1:100/1") : 0u)
        << net[0].ctrl;
}

// A report that passes 10000 characters is written at once; the rest follows
// at the end of the run as a continuation, without a heading when its first
// entry comes from the same area.
TEST_P(KillReply, ReportContinuation) {
    setup("Notify {\n}\n");
    const std::string from(35, 'f');
    const std::string subject(71, 's');
    const int count = 80;
    for (int i = 0; i < count; ++i)
        put("fidotest", true, header(from.c_str(), "All", subject.c_str(), addr(2, 240, 5), {}, 0),
            "x\r");
    std::vector<Stored> msgs = read_area("fidotest", true);
    ASSERT_EQ(msgs.size(), static_cast<size_t>(count));

    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 16) << r.out;
    EXPECT_TRUE(ends_with(r.out, tally_lines({.report = count}))) << r.out;

    auto line = [&](const Stored& s) {
        char b[200];
        std::snprintf(b, sizeof b, "  16 Dec 26 (%04u) %s: %s\r", s.number, from.c_str(),
                      subject.c_str());
        return std::string(b);
    };
    // A heading of 78 characters and lines of 128: the 78th line passes 10000.
    std::string first = "\r----- FIDO.TEST " + std::string(21, '-') + kDashes39 + "\r";
    ASSERT_EQ(first.size(), 78u);
    ASSERT_EQ(line(msgs[0]).size(), 128u);
    for (int i = 0; i < 78; ++i) first += line(msgs[static_cast<size_t>(i)]);
    ASSERT_GT(first.size(), 10000u);
    std::string second = line(msgs[78]) + line(msgs[79]);
    first += "\r---\r" + end_nul();
    second += "\r---\r" + end_nul();

    std::vector<Stored> net = read_area("netmail", false);
    ASSERT_EQ(net.size(), 2u);
    EXPECT_STREQ(net[0].header.subject, "New mail");
    EXPECT_EQ(net[0].text, as_read(first));
    check_raw("netmail", net[0], first);
    EXPECT_STREQ(net[1].header.subject, "New mail (Continued from previous message)");
    EXPECT_EQ(net[1].text, second);
    check_raw("netmail", net[1], second);
    EXPECT_EQ(msgid_serial(net[1].ctrl), msgid_serial(net[0].ctrl) + 1);
}

// One run in which every function acts: every bit of the exit code is set.
TEST_P(KillReply, EveryFunctionSetsItsExitBit) {
    setup(
        "ReAddress {\n"
        "To Hans 2:250/100\n"
        "NewAddress Hans Meier 2:240/7\n"
        "}\n"
        "Reply {\n"
        "To Sysop\n"
        "}\n"
        "Forward {\n"
        "Netmail\n"
        "NoEchomail\n"
        "To Mover\n"
        "DestArea NET2\n"
        "Move\n"
        "}\n"
        "Kill {\n"
        "Subj Spam\n"
        "}\n"
        "Twit {\n"
        "From Troll\n"
        "File twit.txt\n"
        "}\n"
        "Notify {\n"
        "Subj News\n"
        "}\n"
        "Forward {\n"
        "Area FIDO.TEST\n"
        "DestArea COPIES\n"
        "}\n");
    NetAddress own = addr(2, 250, 100), joe = addr(2, 240, 5);
    put("netmail", false, header("Joe", "Hans", "Readdr", joe, own), "r\r");
    put("netmail", false, header("Joe", "Sysop", "Reply", joe, own), "q\r");
    put("netmail", false, header("Joe", "Mover", "Move", joe, own), "m\r");
    put("fidotest", true, header("Joe", "All", "Spam", joe, {}, 0), "k\r");
    put("fidotest", true, header("Troll", "All", "Twit", joe, {}, 0), "t\r");
    put("fidotest", true, header("Joe", "All", "News", joe, {}, 0), "n\r");
    put("fidotest", true, header("Joe", "All", "Fwd", joe, {}, 0), "f\r");
    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 127) << r.out;
    EXPECT_TRUE(ends_with(r.out, tally_lines({1, 1, 1, 1, 1, 1, 1}))) << r.out;
    EXPECT_NE(log().find("- NALO Forwd: 1  Kill: 1  Move: 1  Readdr: 1  Reply: 1  Twit: 1  "
                         "Report: 1\n"),
              std::string::npos)
        << log();
    EXPECT_NE(by_subject(read_area("netmail", false), "New mail"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Formats, KillReply, kAllFormats, format_name);

}  // namespace
