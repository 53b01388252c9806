// Whole runs beside a *.MSG tosser: the files it writes are laid out here
// byte by byte. It keeps its own high-water mark in 1.msg of every area,
// exports netmail numbered above that mark, and writes a message file in
// pieces while the run may be reading it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "message_areas.h"
#include "util/env.h"

namespace {

// A stored *.MSG header and text part: names, subject, orig and dest
// net/node, reply_to and attributes at their offsets.
struct TosserMsg {
    std::string from = "Joe User", to = "Sysop", subject = "Hello";
    uint16_t orig_net = 240, orig_node = 5, dest_net = 250, dest_node = 100;
    uint16_t reply_to = 0, attributes = 0;

    std::string bytes(const std::string& text_part) const {
        std::string b(190, '\0');
        b.replace(0, from.size(), from);
        b.replace(36, to.size(), to);
        b.replace(72, subject.size(), subject);
        b.replace(144, 19, "16 Dec 26  10:00:00");
        b.replace(166, 2, le16(dest_node));
        b.replace(168, 2, le16(orig_node));
        b.replace(172, 2, le16(orig_net));
        b.replace(174, 2, le16(dest_net));
        b.replace(184, 2, le16(reply_to));
        b.replace(186, 2, le16(attributes));
        return b + text_part;
    }
};

// The tosser's mark message: addressed to no one, its mark in reply_to.
TosserMsg mark_message(const std::string& from, const std::string& subject, uint16_t mark) {
    TosserMsg m;
    m.from = from;
    m.to = "";
    m.subject = subject;
    m.orig_net = m.orig_node = m.dest_net = m.dest_node = 0;
    m.reply_to = mark;
    m.attributes = AttrPrivate | AttrSent;
    return m;
}

const std::string kMarkText = std::string("NOECHO\rHigh water mark of this area.\r") + '\0';

class Tosser : public AreaRuns {};

// Message 1 holding another program's mark is counted but no rule sees it,
// and its bytes stay as they are; mail numbered 1 is still mail, also when
// its subject speaks of high water.
TEST_P(Tosser, MarkMessageOfAnotherProgramIsNoMail) {
    TosserMsg real;
    real.subject = "High water mark at the river";
    struct Case {
        const char* what;
        TosserMsg one;
        bool is_mail;
    } cases[] = {
        {"mark named in the sender", mark_message("HighWater mark", "", 2), false},
        {"mark named in the subject", mark_message("Tosser", "High Water Mark", 2), false},
        {"mail about high water", real, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setup("Forward {\nNetmail\nNoEchomail\nDestArea NET2\nMove\n}\n");
        dir_.write("netmail/1.msg", c.one.bytes(kMarkText));
        dir_.write("netmail/2.msg", TosserMsg{}.bytes(std::string("Hi\r") + '\0'));
        const std::string one = dir_.read("netmail/1.msg");

        NaloRun r = run({"-r"});
        EXPECT_EQ(r.exit_code, 64) << r.out;
        // Both files are counted; NET2 is scanned after NETMAIL, and its copies too.
        const int moved = c.is_mail ? 2 : 1;
        EXPECT_TRUE(ends_with(r.out, stats(2 + moved, 2 + moved, 0, {.move = moved}))) << r.out;
        EXPECT_EQ(dir_.exists("netmail/1.msg"), !c.is_mail);
        if (!c.is_mail) {
            EXPECT_EQ(dir_.read("netmail/1.msg"), one);
        }
        EXPECT_EQ(read_area("net2", false).size(), static_cast<size_t>(moved));
        for (const char* f : {"netmail/1.msg", "netmail/2.msg", "netmail/nalo.tim", "net2"})
            std::filesystem::remove_all(dir_.file(f));
    }
}

// A Move takes away the highest message, which the tosser's mark covers; the
// next message written into the area must go above the mark, or the tosser
// would never export it.
TEST_P(Tosser, NewMessageGoesAboveTheMarkOfAnotherProgram) {
    setup(
        "Forward {\nNetmail\nNoEchomail\nSubj Move*\nDestArea NET2\nMove\n}\n"
        "Forward {\nSubj Copy*\n}\n");
    const std::string one = mark_message("HighWater mark", "", 3).bytes(kMarkText);
    dir_.write("netmail/1.msg", one);
    TosserMsg m;
    m.subject = "Move me";
    dir_.write("netmail/3.msg", m.bytes(std::string("Hi\r") + '\0'));
    put("fidotest", true, header("Ann", "All", "Copy me", addr(2, 240, 9), {}, 0), "Echo text\r");

    NaloRun r = run();
    EXPECT_EQ(r.exit_code, 1 + 64) << r.out;
    EXPECT_FALSE(dir_.exists("netmail/3.msg"));  // moved away
    EXPECT_FALSE(dir_.exists("netmail/2.msg"));
    ASSERT_TRUE(dir_.exists("netmail/4.msg"));
    EXPECT_EQ(std::string(dir_.read("netmail/4.msg").c_str() + 72), "Copy me");
    EXPECT_EQ(dir_.read("netmail/1.msg"), one);  // the tosser's mark untouched
}

// Writes `rest` to the end of the file `name` after the first read of it, as
// a tosser still writing would.
class GrowsWhileRead : public EnvWrapper {
  public:
    GrowsWhileRead(std::string path, std::string rest)
        : EnvWrapper(nullptr), path_(std::move(path)), rest_(std::move(rest)) {}
    ssize_t Pread(int fd, void* buf, size_t count, off_t offset) override {
        ssize_t got = EnvWrapper::Pread(fd, buf, count, offset);
        struct stat st, mine;
        if (!rest_.empty() && ::fstat(fd, &st) == 0 && ::stat(path_.c_str(), &mine) == 0 &&
            st.st_ino == mine.st_ino) {
            const int out = ::open(path_.c_str(), O_WRONLY | O_APPEND);
            if (out >= 0 && ::write(out, rest_.data(), rest_.size()) == ssize_t(rest_.size()))
                rest_.clear();
            if (out >= 0) ::close(out);
        }
        return got;
    }

  private:
    std::string path_, rest_;
};

// A message file the tosser is still writing is left for the next run, which
// replies to it once, quoting the whole text; a third run does nothing. Two
// ways of seeing it: the file is open for writing elsewhere, or it grows
// while it is read.
TEST_P(Tosser, MessageStillBeingWrittenIsLeftForTheNextRun) {
    const std::string first = TosserMsg{}.bytes("\x01MSGID: 2:240/5 1\rFirst half, ");
    const std::string rest = std::string("second half.\r") + '\0';
    for (bool held_open : {true, false}) {
        SCOPED_TRACE(held_open ? "held open for writing" : "grows while read");
        setup("Reply {\nTo Sysop\nReplyFrom Robot 2:250/100\nQuote\n}\n");
        std::filesystem::remove_all(dir_.file("netmail"));
        dir_.write("netmail/2.msg", first);
        const std::string path = dir_.file("netmail/2.msg");

        NaloRun r1;
        if (held_open) {
            const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(writer, 0);
            r1 = run();
            ASSERT_EQ(::write(writer, rest.data(), rest.size()), ssize_t(rest.size()));
            ::close(writer);
        } else {
            GrowsWhileRead env(path, rest);
            r1 = run_nalo_in_process(dir_.path(), {"-lnalo.log"}, &env);
        }
        EXPECT_EQ(r1.exit_code, 0) << r1.out;
        EXPECT_EQ(action_lines(), "");
        ASSERT_EQ(dir_.read("netmail/2.msg"), first + rest);

        NaloRun r2 = run();
        EXPECT_EQ(r2.exit_code, 8) << r2.out;
        std::vector<Stored> net = read_area("netmail", false);
        ASSERT_EQ(net.size(), 2u);
        EXPECT_NE(net[1].text.find("First half, second half."), std::string::npos) << net[1].text;

        NaloRun r3 = run();
        EXPECT_EQ(r3.exit_code, 0) << r3.out;
        EXPECT_EQ(read_area("netmail", false).size(), 2u);
        std::filesystem::remove(dir_.file("nalo.log"));
    }
}

// Writes `bytes` over the file `target` when a file whose name ends in
// `trigger` is opened:
// another program changing a message while the run is at work.
class RewritesOnOpen : public EnvWrapper {
  public:
    RewritesOnOpen(std::string trigger, std::string target, std::string bytes)
        : EnvWrapper(nullptr),
          trigger_(std::move(trigger)),
          target_(std::move(target)),
          bytes_(std::move(bytes)) {}
    int Open(const char* path, int flags, mode_t mode) override {
        if (!bytes_.empty() && std::string_view(path).ends_with(trigger_)) {
            const int out = ::open(target_.c_str(), O_WRONLY | O_TRUNC);
            if (out >= 0 && ::write(out, bytes_.data(), bytes_.size()) == ssize_t(bytes_.size()))
                bytes_.clear();
            if (out >= 0) ::close(out);
        }
        return EnvWrapper::Open(path, flags, mode);
    }

  private:
    std::string trigger_, target_, bytes_;
};

// A message another program changes while the run is in the area, after it
// listed the directory, is handled as it became: by this run or the next,
// once. Whether the run knew the file as new before or not.
TEST_P(Tosser, MessageChangedAfterTheListingIsHandledOnce) {
    auto message = [](const std::string& subject, int id) {
        TosserMsg m;
        m.subject = subject;
        return m.bytes("\x01MSGID: 2:240/5 " + std::to_string(id) + "\rText.\r" + '\0');
    };
    for (bool new_before : {false, true}) {
        SCOPED_TRACE(new_before ? "new to the run before the change" : "old before the change");
        setup("Reply {\nSubj *urgent*\nReplyFrom Robot 2:250/100\n}\n");
        std::filesystem::remove_all(dir_.file("netmail"));
        dir_.write("netmail/2.msg", message("Hello", 1));
        if (!new_before) dir_.write("netmail/3.msg", message("Hello", 2));
        EXPECT_EQ(run().exit_code, 0);
        if (new_before) dir_.write("netmail/3.msg", message("Hello", 2));

        // The run reads the area's stamp once it listed the directory.
        RewritesOnOpen env("netmail/nalo.tim", dir_.file("netmail/3.msg"),
                           message("Very urgent", 2));
        NaloRun changed = run_nalo_in_process(dir_.path(), {"-lnalo.log"}, &env);
        EXPECT_LT(changed.exit_code, 200) << changed.out;
        NaloRun third = run();
        EXPECT_LT(third.exit_code, 200);
        NaloRun fourth = run();
        EXPECT_EQ(fourth.exit_code, 0);
        std::vector<Stored> net = read_area("netmail", false);
        ASSERT_EQ(net.size(), 3u);
        EXPECT_STREQ(net[1].header.subject, "Very urgent");
        EXPECT_EQ(std::string(net[2].header.to_name), "Joe User");
    }
}

INSTANTIATE_TEST_SUITE_P(Msg, Tosser, ::testing::Values(AreaFormat::Sdm));

}  // namespace
