// A base whose files stand as a run that had handled all of it left them is
// not opened again, and says so on the console as a scan that found nothing
// would; whatever changed it since (a toss, a write of the run itself, the
// position file) makes the next run open it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>

#include "message_areas.h"
#include "util/env.h"
#include "util/testing_env.h"

namespace {

// Shows every file as last changed `age` seconds earlier than it was, so
// that the files a test just wrote can look settled; and counts the opens of
// each base's data file.
class AgedFiles : public EnvWrapper {
  public:
    AgedFiles() : EnvWrapper(nullptr) {}
    long age = 60;
    int Open(const char* path, int flags, mode_t mode) override {
        const std::string p = path;
        for (const char* ext : {".sqd", ".jhr"})
            if (ends_with(p, ext)) ++opens[p.substr(p.rfind('/') + 1)];
        return EnvWrapper::Open(path, flags, mode);
    }
    int Stat(const char* path, struct stat* st) override {
        if (!stop_at.empty() && ends_with(path, stop_at)) ::raise(SIGTERM);
        return Aged(EnvWrapper::Stat(path, st), st);
    }
    std::string stop_at;  // a stop signal comes when this file is looked at
    int Fstat(int fd, struct stat* st) override { return Aged(EnvWrapper::Fstat(fd, st), st); }

    std::map<std::string, int> opens;

  private:
    int Aged(int rc, struct stat* st) const {
        if (rc == 0) st->st_ctim.tv_sec -= age;
        return rc;
    }
};

class QuietBasesRun : public AreaRuns {
  protected:
    NaloRun aged_run() {
        env.opens.clear();
        return run_nalo_in_process(dir_.path(), {}, &env);
    }
    int opens(const std::string& area) { return env.opens[area + (squish() ? ".sqd" : ".jhr")]; }
    AgedFiles env;
};

TEST_P(QuietBasesRun, QuietBaseIsNotOpenedUntilSomethingChangesIt) {
    setup(
        "Forward {\n"
        "Area FIDO.TEST\n"
        "From Anna Berg\n"
        "DestArea COPIES\n"
        "}\n");
    put("fidotest", true, header("Anna Berg", "All", "One", addr(2, 250, 200), {}), "One.\r");
    NaloRun first = aged_run();
    EXPECT_EQ(first.exit_code, 1) << first.out;
    EXPECT_EQ(opens("fidotest"), 1);
    // Its close stored in each Squish base header the name NALO opens it by
    // (the test wrote another): after the look, so the next run opens it
    // once more.
    EXPECT_EQ(aged_run().exit_code, 0);
    EXPECT_EQ(opens("fidotest"), squish() ? 1 : 0);

    // Nothing new: not opened, and the console as a scan that finds nothing.
    NaloRun quiet = aged_run();
    EXPECT_EQ(quiet.exit_code, 0) << quiet.out;
    EXPECT_EQ(opens("fidotest"), 0);
    EXPECT_EQ(opens("copies"), 0);
    EXPECT_NE(
        quiet.out.find("Scanning: FIDO.TEST                                (00001-00001)     \n"),
        std::string::npos)
        << quiet.out;
    env.age = 0;  // the same states, but changed too lately to be trusted
    NaloRun fresh = aged_run();
    EXPECT_EQ(opens("fidotest"), 1);
    EXPECT_EQ(fresh.out, quiet.out);
    aged_run();
    EXPECT_EQ(opens("fidotest"), 1);
    env.age = 60;
    aged_run();

    // A toss.
    put("fidotest", true, header("Anna Berg", "All", "Two", addr(2, 250, 200), {}), "Two.\r");
    NaloRun tossed = aged_run();
    EXPECT_EQ(tossed.exit_code, 1) << tossed.out;
    EXPECT_EQ(opens("fidotest"), 1);
    ASSERT_EQ(read_area("copies", true).size(), 2u);
    EXPECT_EQ(aged_run().exit_code, 0);  // (the header's name again)
    EXPECT_EQ(aged_run().exit_code, 0);
    EXPECT_EQ(opens("fidotest"), 0);

    // A BBS stores where one of its users read to: NALO's entry is as it was.
    const std::string position = squish() ? "fidotest.sql" : "fidotest.nlr";
    std::string entries = dir_.read(position);
    ASSERT_EQ(entries.size(), 8u);
    entries[0] = 1;
    dir_.write(position, entries);
    EXPECT_EQ(aged_run().exit_code, 0);
    EXPECT_EQ(opens("fidotest"), 0);

    // The sysop takes NALO's position away: the area is handled anew.
    dir_.write(position, std::string(8, '\0'));
    NaloRun reset = aged_run();
    EXPECT_EQ(reset.exit_code, 1) << reset.out;
    EXPECT_EQ(opens("fidotest"), 1);
    EXPECT_EQ(read_area("copies", true).size(), 4u);

    // A rescan opens it whatever the list says.
    EXPECT_EQ(aged_run().exit_code, 0);
    EXPECT_EQ(opens("fidotest"), 0);
    env.opens.clear();
    NaloRun rescan = run_nalo_in_process(dir_.path(), {"-r"}, &env);
    EXPECT_EQ(opens("fidotest"), 1) << rescan.out;
}

// A run writes into a base it scanned before: the next run looks at what
// it wrote there.
TEST_P(QuietBasesRun, OwnWriteIntoAScannedBaseIsSeenByTheNextRun) {
    setup(
        "Forward {\n"
        "Area COPIES\n"
        "From Carl\n"
        "DestArea FIDO.TEST\n"
        "Move\n"
        "}\n"
        "Twit {\n"
        "Area FIDO.TEST\n"
        "From Carl\n"
        "File twits.lst\n"
        "}\n");
    put("fidotest", true, header("Anna Berg", "All", "Hi", addr(2, 250, 200), {}), "Hi.\r");
    put("copies", true, header("Carl", "All", "Moved", addr(2, 250, 300), {}), "Moved.\r");
    NaloRun first = aged_run();
    EXPECT_EQ(first.exit_code, 64) << first.out;  // the Move
    EXPECT_FALSE(dir_.exists("twits.lst"));
    NaloRun second = aged_run();
    EXPECT_EQ(opens("fidotest"), 1) << second.out;
    ASSERT_TRUE(dir_.exists("twits.lst")) << second.out;
    EXPECT_NE(dir_.read("twits.lst").find("Carl"), std::string::npos);
}

// A list that cannot be written is a warning: the run's work stands, no
// partial list is left, and the next run opens the bases once more.
TEST_P(QuietBasesRun, ListThatCannotBeWrittenIsAWarning) {
    setup("");
    put("fidotest", true, header("Anna Berg", "All", "One", addr(2, 250, 200), {}), "One.\r");
    FaultEnv full(&env);
    full.FailFile("nalo.sta." + std::to_string(::getpid()), ENOSPC);
    env.opens.clear();
    NaloRun r = run_nalo_in_process(dir_.path(), {"-lnalo.log"}, &full);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Cannot write `nalo.sta': No space left on device\n"), std::string::npos)
        << r.out;
    EXPECT_NE(log().find("! NALO Cannot write `nalo.sta'"), std::string::npos) << log();
    EXPECT_FALSE(dir_.exists("nalo.sta"));
    EXPECT_FALSE(dir_.exists("nalo.sta." + std::to_string(::getpid())));
    aged_run();
    EXPECT_EQ(opens("fidotest"), 1);
}

// The lines of the bases left unopened are written together, but never
// after what follows them: a stop among them prints its message behind them.
TEST_P(QuietBasesRun, StopAmongQuietBasesComesAfterTheirLines) {
    setup("");
    put("fidotest", true, header("Anna Berg", "All", "One", addr(2, 250, 200), {}), "One.\r");
    put("copies", true, header("Anna Berg", "All", "Two", addr(2, 250, 200), {}), "Two.\r");
    aged_run();
    aged_run();  // (a Squish header's name again)
    NaloRun quiet = aged_run();
    ASSERT_EQ(opens("fidotest") + opens("copies"), 0) << quiet.out;

    env.stop_at = squish() ? "fidotest.sqd" : "fidotest.jhr";
    NaloRun stopped = aged_run();
    env.stop_at.clear();
    EXPECT_EQ(stopped.exit_code, 128 + SIGTERM) << stopped.out;
    const std::string lines = quiet.out.substr(0, quiet.out.find("Scanning: COPIES"));
    ASSERT_NE(lines.find("Scanning: FIDO.TEST"), std::string::npos) << quiet.out;
    EXPECT_EQ(stopped.out, lines + "\nStopped by signal SIGTERM!\n");
}

INSTANTIATE_TEST_SUITE_P(Formats, QuietBasesRun,
                         ::testing::Values(AreaFormat::Squish, AreaFormat::Jam), format_name);

}  // namespace
