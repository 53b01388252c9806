// Faults of the files around the mail: configuration files that cannot be
// read to their end, and a log that cannot be written.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "message_areas.h"
#include "scanner/match.h"
#include "util/testing_env.h"

namespace fs = std::filesystem;

namespace {

// How often `what` occurs in `text`.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(ConfigReadFailure, EndsTheRunAsAFileThatCannotBeOpened) {
    struct Case {
        std::string file;
        std::vector<std::string> args;
        int level;          // with the read failing
        int missing_level;  // with the file missing
    } cases[] = {
        {"squish.cfg", {}, 203, 203},
        {"NALO.cfg", {}, 203, 203},
        {"area.dat", {"-marea.dat"}, 206, 206},
        {"echotoss.log", {"-fechotoss.log"}, 210, 0},  // missing: a tag pattern
        {"areas.bbs", {}, 0, 0},                       // a warning, as when missing
    };
    for (const Case& c : cases) {
        Scratch dir;
        write_setup(dir, std::string(kNetmailCfg) + "AreasBBS areas.bbs\n", "Sysop Sam\n");
        dir.write("area.dat", "ADAT");
        dir.write("echotoss.log", "NETMAIL\n");
        dir.write("areas.bbs", "My BBS\nnetmail2 NET2\n");
        std::vector<std::string> args = c.args;
        args.push_back("-lnalo.log");

        FaultEnv env;
        env.FailReads(c.file, EIO);
        NaloRun r = run_nalo_in_process(dir.path(), args, &env);
        const std::string message = "Error reading `" + c.file + "': Input/output error!";
        EXPECT_EQ(r.exit_code, c.level) << r.out;
        EXPECT_GT(env.faults(), 0u) << c.file;
        EXPECT_EQ(count_of(r.out, "\n" + message + "\n"), 1) << r.out;
        const std::string log = dir.read("nalo.log");
        if (c.level != 0) {
            EXPECT_TRUE(ends_with(log, "! NALO " + message + "\n+ NALO End. Error level=" +
                                           std::to_string(c.level) + "\n\n"))
                << log;
        } else {
            EXPECT_EQ(count_of(log, "! NALO " + message + "\n"), 1) << log;
            EXPECT_TRUE(ends_with(log, "+ NALO End. 0 msgs (0 net, 0 echo).\n")) << log;
        }

        fs::remove(dir.file(c.file));
        EXPECT_EQ(run_nalo_in_process(dir.path(), args, nullptr).exit_code, c.missing_level)
            << c.file;
    }
}

// Fails every write of the log from its `fail_from`th (from 1) on with
// ENOSPC, and keeps the bytes of each write that got through.
class LogWriteFails : public EnvWrapper {
  public:
    explicit LogWriteFails(int fail_from) : EnvWrapper(nullptr), fail_from_(fail_from) {}

    int Open(const char* path, int flags, mode_t mode) override {
        int fd = base()->Open(path, flags, mode);
        if (fd >= 0 && ends_with(path, "nalo.log")) log_fd_ = fd;
        return fd;
    }
    ssize_t Write(int fd, const void* buf, size_t count) override {
        if (fd != log_fd_) return base()->Write(fd, buf, count);
        if (++writes_ >= fail_from_) {
            errno = ENOSPC;
            return -1;
        }
        written_.emplace_back(static_cast<const char*>(buf), count);
        return base()->Write(fd, buf, count);
    }

    std::vector<std::string> written_;
    int writes_ = 0;

  private:
    int fail_from_;
    int log_fd_ = -1;
};

class LogWriteFailure : public AreaRuns {
  protected:
    void fill() {
        for (auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
        setup("Kill {\nArea FIDO.TEST\nSubj Junk*\n}\n");
        const NetAddress from = addr(2, 240, 99);
        put("fidotest", true, header("Ann", "All", "Junk 1", from, {}, 0), "junk\r");
        put("fidotest", true, header("Bob", "All", "keep", from, {}, 0), "keep\r");
        put("fidotest", true, header("Cy", "All", "Junk 2", from, {}, 0), "junk\r");
    }

    std::vector<std::string> subjects() {
        std::vector<std::string> out;
        for (const Stored& s : read_area("fidotest", true))
            out.emplace_back(field(s.header.subject));
        return out;
    }
};

TEST_P(LogWriteFailure, WarnsOnceAndTheRunGoesOn) {
    const std::string warning = "Cannot write `nalo.log': No space left on device\n";
    fill();
    LogWriteFails clean(INT32_MAX);
    NaloRun reference = run_nalo_in_process(dir_.path(), {"-lnalo.log"}, &clean);
    ASSERT_EQ(reference.exit_code, 2) << reference.out;
    // One write for each group of lines: the begin, each kill, the end.
    ASSERT_EQ(clean.written_.size(), 4u);
    EXPECT_EQ(clean.written_[0], "\n+ NALO Begin, NALO/32 1.02\n");
    EXPECT_EQ(count_of(clean.written_[3], "\n"), 2) << clean.written_[3];
    EXPECT_EQ(subjects(), std::vector<std::string>{"keep"});

    for (int from = 1; from <= 4; ++from) {
        fill();
        LogWriteFails env(from);
        NaloRun r = run_nalo_in_process(dir_.path(), {"-lnalo.log"}, &env);
        EXPECT_EQ(r.exit_code, reference.exit_code) << from << r.out;
        EXPECT_EQ(count_of(r.out, warning), 1) << from << r.out;
        // Apart from the warning the console is that of the clean run, and
        // "Done!" stays its last line.
        std::string out = r.out;
        out.erase(out.find(warning), warning.size());
        EXPECT_EQ(out, reference.out) << from;
        EXPECT_EQ(subjects(), std::vector<std::string>{"keep"}) << from;
        // The log holds what was written before the failure, whole, and no
        // write was tried after it.
        std::string before;
        for (int i = 0; i < from - 1; ++i) before += clean.written_[static_cast<std::size_t>(i)];
        EXPECT_EQ(dir_.read("nalo.log"), before) << from;
        EXPECT_EQ(env.writes_, from) << from;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, LogWriteFailure, kAllFormats, format_name);

TEST(LogWriteFailureAtErrorExit, WarnsOnceAndKeepsTheLevel) {
    Scratch dir;
    dir.write("squish.cfg", kNetmailCfg);  // no rule file
    LogWriteFails env(2);
    NaloRun r = run_nalo_in_process(dir.path(), {"-lnalo.log"}, &env);
    EXPECT_EQ(r.exit_code, 203);
    EXPECT_TRUE(ends_with(
        r.out, "\nError opening `NALO.cfg'! (No such file or directory; looked in " + dir.path() +
                   ")\n"
                   "Cannot write `nalo.log': No space left on device\n"))
        << r.out;
    EXPECT_EQ(dir.read("nalo.log"), "\n+ NALO Begin, NALO/32 1.02\n");
}

}  // namespace
