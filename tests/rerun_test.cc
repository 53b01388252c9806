// Runs one after the other over the same areas: a message is acted on once,
// whatever the run did to it or wrote beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "message_areas.h"

namespace {

class Rerun : public AreaRuns {};

// A reply written into the scanned area, brought into the scanned range by
// the kill of the message it answers, was handled in the run that wrote it;
// the next run does not handle it again.
TEST_P(Rerun, MessageBroughtIntoRangeByAKillIsHandledOnce) {
    setup(
        "Reply {\n"
        "To Ping\n"
        "Kill\n"
        "}\n"
        "Forward {\n"
        "Netmail\n"
        "NoEchomail\n"
        "Area NETMAIL\n"
        "DestArea COPIES\n"
        "}\n");
    put("netmail", false,
        header("Anna Berg", "Ping", "Hello", addr(2, 250, 200), addr(2, 250, 100)), "Hi.\r");
    NaloRun first = run();
    NaloRun second = run();
    // Replied (and the ping killed by the Reply's Kill keyword), then the
    // reply forwarded: in the first run in a Squish area, where the kill
    // moved it down into the range, in the second in a *.MSG area, where it
    // lay above the range.
    EXPECT_EQ(first.exit_code | second.exit_code, 1 | 8) << first.out << second.out;
    std::vector<Stored> copies = read_area("copies", true);
    ASSERT_EQ(copies.size(), 1u) << first.out << second.out;
    EXPECT_STREQ(copies[0].header.from_name, "Sysop");
    EXPECT_STREQ(copies[0].header.to_name, "Anna Berg");
    if (squish()) {
        EXPECT_EQ(first.exit_code, 1 | 8) << first.out;
        EXPECT_EQ(second.exit_code, 0) << second.out;
        // The stored UID is the reply's, the last message scanned.
        std::vector<Stored> net = read_area("netmail", false);
        ASSERT_EQ(net.size(), 1u);
        std::string sql = dir_.read("netmail.sql");
        ASSERT_EQ(sql.size(), 8u);
        EXPECT_EQ(get_le32(sql, 0), 0u);
        EXPECT_EQ(get_le32(sql, 4), 2u);  // the ping had UID 1
    }
    if (jam()) {
        // The kill left number 1 empty; the reply, number 2, lay above the
        // first run's range and was forwarded by the second.
        EXPECT_EQ(first.exit_code, 8) << first.out;
        EXPECT_EQ(second.exit_code, 1) << second.out;
        EXPECT_EQ(dir_.read("netmail.nlr"), std::string(4, '\0') + std::string("\2\0\0\0", 4));
    }
}

// MarkReceived rewrites the scanned message; that rewrite is no new mail for
// the next run. A change made to it afterwards by another program is.
TEST_P(Rerun, MessageMarkedReceivedIsNotActedOnAgain) {
    setup(
        "Forward {\n"
        "Netmail\n"
        "NoEchomail\n"
        "To Joe Sysop\n"
        "DestArea COPIES\n"
        "MarkReceived\n"
        "}\n");
    put("net2", false,
        header("Anna Berg", "Joe Sysop", "Hello", addr(2, 250, 200), addr(2, 250, 100)), "Hi.\r");
    NaloRun first = run();
    EXPECT_EQ(first.exit_code, 1) << first.out;
    if (format() == AreaFormat::Sdm) {
        // Behind the stamp: the number of the marked file and the change
        // time (seconds, nanoseconds) its rewrite gave it; then the file by
        // its contents: the modification time and the size.
        std::string tim = dir_.read("net2/nalo.tim");
        struct stat st;
        ASSERT_EQ(::stat(dir_.file("net2/2.msg").c_str(), &st), 0);
        ASSERT_EQ(tim.size(), 40u);
        EXPECT_EQ(get_le32(tim, 4), 2u);
        EXPECT_EQ(get_le32(tim, 8), static_cast<uint32_t>(st.st_ctim.tv_sec));
        EXPECT_EQ(get_le32(tim, 12), static_cast<uint32_t>(st.st_ctim.tv_nsec));
        EXPECT_EQ(tim.substr(16), le32(0) + le32(2) + le32(uint32_t(st.st_mtim.tv_sec)) +
                                      le32(0xFFFFFFFF) + le32(uint32_t(st.st_mtim.tv_nsec)) +
                                      le32(uint32_t(st.st_size)));
    }
    NaloRun second = run();
    EXPECT_EQ(second.exit_code, 0) << second.out;
    ASSERT_EQ(read_area("copies", true).size(), 1u);
    std::vector<Stored> net = read_area("net2", false);
    ASSERT_EQ(net.size(), 1u);
    EXPECT_EQ(net[0].header.attributes & AttrRead, AttrRead);

    if (format() == AreaFormat::Sdm) {
        // An editor saves the message again as it is: its modification
        // time moves on.
        // (Set a second on, so that it differs however coarse the clock.)
        std::string name = "net2/" + std::to_string(net[0].number) + ".msg";
        struct stat was;
        ASSERT_EQ(::stat(dir_.file(name).c_str(), &was), 0);
        dir_.write(name, dir_.read(name));
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {was.st_mtim.tv_sec + 1, was.st_mtim.tv_nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file(name).c_str(), times, 0), 0);
        NaloRun third = run();
        EXPECT_EQ(third.exit_code, 1) << third.out;
        EXPECT_EQ(read_area("copies", true).size(), 2u);
    }
}

// The new-mail report goes into the netmail area as a message to the sysop.
// A rule that reports new netmail to him meets it in the next run; it is no
// new mail to report, so that run reports nothing and ends with 0.
TEST_P(Rerun, OwnReportIsNotReportedAgain) {
    setup(
        "Sysop Joe Sysop\n"
        "Notify {\n"
        "Netmail\n"
        "To Joe Sysop\n"
        "}\n");
    put("netmail", false,
        header("Anna Berg", "Joe Sysop", "Hello", addr(2, 250, 200), addr(2, 250, 100)), "Hi.\r");
    // Lines of the reports in the netmail area that enter a report.
    auto reported_reports = [this] {
        int n = 0;
        for (const Stored& m : read_area("netmail", false))
            if (std::string(m.header.from_name) == "NALO" &&
                m.text.find(") NALO: New mail") != std::string::npos)
                ++n;
        return n;
    };
    NaloRun first = run();
    EXPECT_EQ(first.exit_code, 16) << first.out;
    NaloRun second = run();
    EXPECT_EQ(reported_reports(), 0) << second.out;
    if (base()) {
        // (A *.MSG run in the same second as the one before takes the
        // message of Anna Berg for new once more.)
        EXPECT_EQ(second.exit_code, 0) << second.out;
        EXPECT_EQ(read_area("netmail", false).size(), 2u);
    }

    // A report that another system's NALO sent to this sysop is new mail.
    put("netmail", false,
        header("NALO", "Joe Sysop", "New mail", addr(2, 250, 7), addr(2, 250, 100)), "\r---\r");
    NaloRun third = run();
    EXPECT_EQ(third.exit_code, 16) << third.out;
    EXPECT_EQ(reported_reports(), 1) << third.out;
}

// Mail tossed in the second the run starts in carries the run's stamp as its
// change time; the run handles it, and the next run must not take it for new
// again, however much later it comes.
TEST_P(Rerun, MailTossedInTheSecondOfTheRunIsHandledOnce) {
    setup(
        "Forward {\n"
        "Netmail\n"
        "To Joe Sysop\n"
        "DestArea COPIES\n"
        "}\n");
    put("net2", false,
        header("Anna Berg", "Joe Sysop", "Hello", addr(2, 250, 200), addr(2, 250, 100)), "Hi.\r");
    NaloRun first = run();
    EXPECT_EQ(first.exit_code, 1) << first.out;
    NaloRun second = run();
    EXPECT_EQ(second.exit_code, 0) << second.out;
    EXPECT_EQ(read_area("copies", true).size(), 1u);
    // What is tossed afterwards is new mail.
    put("net2", false,
        header("Carl Diaz", "Joe Sysop", "Later", addr(2, 250, 300), addr(2, 250, 100)), "Hi.\r");
    NaloRun third = run();
    EXPECT_EQ(third.exit_code, 1) << third.out;
    std::vector<Stored> copies = read_area("copies", true);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_STREQ(copies[1].header.from_name, "Carl Diaz");
}

// A reply that meets the Reply rule it came from is not answered: the
// sysop's note to himself gets one automatic answer, not one per run.
TEST_P(Rerun, ReplyIsNotAnsweredByAReply) {
    setup(
        "Sysop Joe Sysop\n"
        "Reply {\n"
        "To Joe Sysop\n"
        "}\n"
        "Reply {\n"
        "From Joe Sysop\n"
        "ReplySubj Second rule\n"
        "}\n");
    put("netmail", false,
        header("Joe Sysop", "Joe Sysop", "Note", addr(2, 250, 100), addr(2, 250, 100)), "Hi.\r",
        "\x01MSGID: 2:250/100 1");
    NaloRun first = run();
    EXPECT_EQ(first.exit_code, 8) << first.out;
    NaloRun second = run();
    EXPECT_EQ(second.exit_code, 0) << second.out;
    std::vector<Stored> net = read_area("netmail", false);
    ASSERT_EQ(net.size(), 2u);
    EXPECT_STREQ(net[1].header.subject, "Note");
    EXPECT_NE(net[1].ctrl.find("\x01PID: NALO/32 1.02"), std::string::npos);
}

// A run stopped by a signal in the middle of an area leaves the rest of the
// area to the next run, and the next run does not handle again what the
// stopped one handled: every message gets its Twit line exactly once.
TEST_P(Rerun, StoppedRunLeavesTheRestToTheNextRun) {
    setup(
        "Twit {\n"
        "Netmail\n"
        "Area NET2\n"
        "File twits.lst\n"
        "}\n");
    const int count = 1500;
    MsgArea* a = MsgOpenArea(dir_.file("net2").c_str(), AreaCreateIfMissing, type(false));
    ASSERT_NE(a, nullptr);
    a->operations->Lock(a);
    for (int i = 0; i < count; ++i) {
        Xmsg h = header("Anna Berg", "Joe", "Hi", addr(2, 250, 200), addr(2, 250, 100));
        MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
        ASSERT_NE(m, nullptr);
        a->operations->WriteMsg(m, 0, &h, "Hi\r", 3, 3, 0, nullptr);
        a->operations->CloseMsg(m);
    }
    ASSERT_EQ(a->operations->CloseArea(a), 0);

    NaloRun stopped = run_nalo_and_signal(dir_.path(), {}, "Scanning: NET2", SIGTERM);
    ASSERT_EQ(stopped.exit_code, 128 + SIGTERM) << stopped.out;
    size_t first_lines = 0;
    if (dir_.exists("twits.lst"))
        for (char c : dir_.read("twits.lst")) first_lines += c == '\n';
    ASSERT_LT(first_lines, static_cast<size_t>(count)) << "the run was not stopped in the area";
    // The position is the one before the run (none): a *.MSG stamp of the
    // stopped run would pass over every unhandled file older than it.
    if (base())
        EXPECT_EQ(get_le32(dir_.read(squish() ? "net2.sql" : "net2.nlr"), 4),
                  static_cast<uint32_t>(first_lines));
    else
        EXPECT_EQ(get_le32(dir_.read("net2/nalo.tim"), 0), 0u);

    NaloRun rest = run();
    EXPECT_EQ(rest.exit_code, 32) << rest.out;
    NaloRun again = run();
    EXPECT_EQ(again.exit_code, 0) << again.out;
    std::string lines = dir_.read("twits.lst");
    std::vector<int> seen(static_cast<size_t>(count) + 2, 0);
    // The fourth field of each line is the message number.
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find('\n', at);
        std::string line = lines.substr(at, end - at);
        size_t field = 0;
        for (int i = 0; i < 3; ++i) field = line.find("\",\"", field) + 3;
        ++seen.at(static_cast<size_t>(std::stoi(line.substr(field))));
        at = end + 1;
    }
    int first = base() ? 1 : 2;  // *.MSG numbers start at 2
    int wrong = 0;
    for (int n = first; n < first + count; ++n) wrong += seen[static_cast<size_t>(n)] != 1;
    EXPECT_EQ(wrong, 0) << first_lines << " handled before the stop\n" << stopped.out << rest.out;
}

class HighWaterMark : public AreaRuns {};

// Message 1 of a *.MSG area that holds the tosser's high-water mark is no
// mail: no rule acts on it, also when a kill in the area has rewritten it.
TEST_P(HighWaterMark, MessageOneIsLeftToTheTosser) {
    setup(
        "Kill {\n"
        "Netmail\n"
        "Area NET2\n"
        "}\n");
    MsgArea* a = MsgOpenArea(dir_.file("net2").c_str(), AreaCreateIfMissing, TypeSdm);
    ASSERT_NE(a, nullptr);
    a->operations->SetHighWater(a, 3);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    ASSERT_TRUE(dir_.exists("net2/1.msg"));
    put("net2", false, header("Anna Berg", "Joe", "One", addr(2, 250, 200), addr(2, 250, 100)),
        "Hi.\r");
    put("net2", false, header("Anna Berg", "Joe", "Two", addr(2, 250, 200), addr(2, 250, 100)),
        "Hi.\r");

    for (int run_no = 0; run_no < 2; ++run_no) {
        NaloRun r = run();
        EXPECT_EQ(r.exit_code, run_no == 0 ? 2 : 0) << r.out;
        // The mark is still there as it was: the new messages were numbered
        // above it (4 and 5), so their kills leave it alone.
        std::string hwm = dir_.read("net2/1.msg");
        ASSERT_GE(hwm.size(), 190u);
        EXPECT_EQ(hwm.substr(0, 19), std::string("-=|\xffSquishMail\xff|=-\0", 19));
        EXPECT_EQ(get_le16(hwm, 184), 3u);  // reply_to: the high-water mark
    }
    EXPECT_EQ(action_lines(),
              ": NALO Kill (NET2) Anna Berg: One\n"
              ": NALO Kill (NET2) Anna Berg: Two\n");
}

INSTANTIATE_TEST_SUITE_P(Msg, HighWaterMark, ::testing::Values(AreaFormat::Sdm));

INSTANTIATE_TEST_SUITE_P(Formats, Rerun, kAllFormats, format_name);

}  // namespace
