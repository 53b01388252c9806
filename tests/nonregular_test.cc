// Whole runs over files that are not what they seem: a FIFO or a device
// where a file is named (the run must not wait on it, and ends as it does
// when that file cannot be opened), a message far too large to read whole,
// and a message file that is read-only to the user running NALO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "message_areas.h"
#include "util/env.h"

namespace {

// Far more than any of these runs takes; only a run that waits on the FIFO
// gets there.
constexpr unsigned kWatchdogSeconds = 10;

class NonRegular : public AreaRuns {};

TEST_P(NonRegular, FileThatIsNoRegularFileFailsLikeOneThatCannotBeOpened) {
    const std::string not_regular = " (not a regular file; looked in " + dir_.path() + ")";
    struct Case {
        const char* what;
        std::string special;  // made a FIFO in the scratch directory, unless under /dev
        std::vector<std::string> args;
        std::string rules;
        int level;
        std::string message;  // a console line; for level 0 a warning
    } cases[] = {
        {"squish.cfg", "squish.cfg", {}, "", 203, "Error opening `squish.cfg'!" + not_regular},
        {"rule file", "NALO.cfg", {}, "", 203, "Error opening `NALO.cfg'!" + not_regular},
        {"log", "log.fifo", {"-llog.fifo"}, "", 0, "Error opening `log.fifo'!" + not_regular},
        {"Twit file",
         "twit.fifo",
         {},
         "Twit {\nFile twit.fifo\n}\n",
         206,
         "Error appending `twit.fifo'!"},
        {"rule's File",
         "reply.fifo",
         {},
         "Reply {\nEchomail\nFile reply.fifo\n}\n",
         206,
         "Error opening `reply.fifo'!" + not_regular},
        {"echotoss file: taken for a tag pattern",
         "toss.fifo",
         {"-ftoss.fifo"},
         "",
         0,
         "Error opening `toss.fifo'!" + not_regular},
        {"Maximus area file",
         "max.fifo",
         {"-mmax.fifo"},
         "",
         206,
         "Error opening `max.fifo'!" + not_regular},
        {"AreasBBS file", "areas.fifo", {}, "", 0, "Error opening `areas.fifo'!" + not_regular},
        {"Maximus area file as a device",
         "/dev/null",
         {"-m/dev/null"},
         "",
         206,
         "Error opening `/dev/null'! (not a regular file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Case& earlier : cases) ::unlink(dir_.file(earlier.special).c_str());
        setup(c.rules);
        dir_.write("squish.cfg", dir_.read("squish.cfg") + "AreasBBS areas.fifo\n");
        dir_.write("areas.fifo", "The system\n");
        if (c.special.rfind("/dev/", 0) != 0) {
            ::unlink(dir_.file(c.special).c_str());
            ASSERT_EQ(::mkfifo(dir_.file(c.special).c_str(), 0600), 0);
        }
        put("fidotest", true, header("Joe", "All", "Hi", addr(2, 240, 5), {}, 0), "x\r");

        std::vector<std::string> args = c.args;
        if (c.special != "log.fifo") args.push_back("-lnalo.log");
        NaloRun r = run_nalo_bounded(dir_.path(), args, kWatchdogSeconds);
        if (c.level != 0) {
            expect_error_end(r, c.level, c.message);
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_TRUE(ends_with(r.out, "NALO/32 1.02: Done!\n")) << r.out;
            if (!c.message.empty()) {
                EXPECT_NE(r.out.find(kBanner + c.message + "\n"), std::string::npos) << r.out;
            }
        }
        if (c.special == "twit.fifo") {
            EXPECT_NE(r.out.find("Cannot open `twit.fifo': not a regular file\n"),
                      std::string::npos)
                << r.out;
        }
    }
}

// Netmail to the sysop is moved into NET2.
const char* const kMoveToNet2 =
    "Forward {\nNetmail\nNoEchomail\nTo Sysop\nSubj Move*\nDestArea NET2\nMove\n}\n";

off_t size_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A message text or kludge block above 16 MB is counted and left alone: no
// part of it is copied, and the run goes on with the next message. The
// sparse file would wrap a 32-bit length.
TEST_P(NonRegular, MessageLargerThanTheLimitIsLeftAlone) {
    const std::string big(17 * 1024 * 1024, 'x');
    struct Case {
        const char* what;
        bool msg_only;
        std::string text, ctrl;
        off_t sparse_size;  // the *.MSG file is then extended to this size
    } cases[] = {
        {"text", false, big + "\r", "", 0},
        {"control information", false, "Hi\r", "\x01PID: " + big, 0},
        {"sparse 5 GB file", true, "Hi\r", "", off_t{5} << 30},
    };
    for (const Case& c : cases) {
        if (c.msg_only && base()) continue;
        // A JAM base holds no PID of more than 40 bytes.
        if (jam() && !c.ctrl.empty()) continue;
        SCOPED_TRACE(c.what);
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            std::filesystem::remove_all(e.path());
        setup(kMoveToNet2);
        const Xmsg h = header("Joe", "Sysop", "Move me", addr(2, 240, 5), addr(2, 250, 100));
        put("netmail", false, h, c.text, c.ctrl);
        put("netmail", false, h, "Small\r");
        std::vector<uint32_t> numbers;
        MsgArea* a = MsgOpenArea(dir_.file("netmail").c_str(), AreaOpenExisting, type(false));
        ASSERT_NE(a, nullptr);
        const uint32_t big_n = a->highest_message - 1;
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        const std::string big_file = squish() ? dir_.file("netmail.sqd")
                                     : jam()
                                         ? dir_.file("netmail.jdt")
                                         : dir_.file("netmail/" + std::to_string(big_n) + ".msg");
        if (c.sparse_size) {
            ASSERT_EQ(::truncate(big_file.c_str(), c.sparse_size), 0);
        }
        const off_t before = size_of(big_file);

        NaloRun r = run();
        const std::string warning =
            "Message " + std::to_string(big_n) + " in NETMAIL is larger than 16 MB: left alone\n";
        EXPECT_NE(r.out.find(warning), std::string::npos) << r.out.substr(0, 2000);
        EXPECT_NE(log().find(warning), std::string::npos);
        EXPECT_EQ(action_lines(), ": NALO Move (NETMAIL) Joe: Move me\n");
        std::vector<Stored> moved = read_area("net2", false);
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(text_with_via(moved[0]).rfind("Small\r\x01Via ", 0), 0u);
        if (base()) {
            EXPECT_GE(size_of(big_file), before);  // the small one is killed, not the big one
            std::vector<Stored> left = read_area("netmail", false);
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].text.size() + left[0].ctrl.size(), c.text.size() + c.ctrl.size());
        } else {
            EXPECT_EQ(size_of(big_file), before);
        }
    }
}

// Opens every file named in `names` read-only, as for a user who may read
// it but not write it (the tests run as root, who may write anything).
class ReadOnlyFiles : public EnvWrapper {
  public:
    explicit ReadOnlyFiles(std::set<std::string> names)
        : EnvWrapper(nullptr), names_(std::move(names)) {}
    int Open(const char* path, int flags, mode_t mode) override {
        const char* slash = std::strrchr(path, '/');
        if ((flags & O_ACCMODE) != O_RDONLY && names_.count(slash ? slash + 1 : path)) {
            errno = EACCES;
            return -1;
        }
        return EnvWrapper::Open(path, flags, mode);
    }

  private:
    std::set<std::string> names_;
};

// A message file that cannot be opened for writing is scanned all the same;
// what would change it is not done, and a warning names the file. A Move of
// it makes no copy: with the original left, the mail would be there twice.
TEST_P(NonRegular, ReadOnlyMessageIsScannedAndLeftAlone) {
    if (base()) GTEST_SKIP() << "a message of a base has no file of its own";
    setup(std::string(kMoveToNet2) +
          "Forward {\nNetmail\nNoEchomail\nTo Sysop\nSubj Mark*\nDestArea NET2\nMarkReceived\n}\n");
    const NetAddress from = addr(2, 240, 5), to = addr(2, 250, 100);
    put("netmail", false, header("Joe", "Sysop", "Move locked", from, to), "One\r");
    put("netmail", false, header("Joe", "Sysop", "Mark locked", from, to), "Two\r");
    put("netmail", false, header("Joe", "Sysop", "Move free", from, to), "Three\r");
    std::vector<Stored> before = read_area("netmail", false);
    ASSERT_EQ(before.size(), 3u);
    const std::string one = std::to_string(before[0].number) + ".msg";
    const std::string two = std::to_string(before[1].number) + ".msg";
    const std::string one_bytes = dir_.read("netmail/" + one),
                      two_bytes = dir_.read("netmail/" + two);

    ReadOnlyFiles env({one, two});
    NaloRun r = run_nalo_in_process(dir_.path(), {"-lnalo.log"}, &env);
    for (const std::string& warning :
         {"Cannot kill message " + std::to_string(before[0].number) + " in NETMAIL: `" +
              "netmail/" + one + "' is read-only; left alone\n",
          "Cannot mark message " + std::to_string(before[1].number) + " in NETMAIL received: `" +
              "netmail/" + two + "' is read-only\n"}) {
        EXPECT_NE(r.out.find(warning), std::string::npos) << warning << r.out;
        EXPECT_NE(log().find(warning), std::string::npos) << warning;
    }
    EXPECT_EQ(dir_.read("netmail/" + one), one_bytes);
    EXPECT_EQ(dir_.read("netmail/" + two), two_bytes);
    std::vector<Stored> left = read_area("netmail", false);
    ASSERT_EQ(left.size(), 2u);
    std::vector<Stored> copies = read_area("net2", false);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_STREQ(copies[0].header.subject, "Mark locked");
    EXPECT_STREQ(copies[1].header.subject, "Move free");
}

INSTANTIATE_TEST_SUITE_P(Formats, NonRegular, kAllFormats, format_name);

}  // namespace
