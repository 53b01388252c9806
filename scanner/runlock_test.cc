#include "scanner/runlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testsupport/scratch.h"
#include "text/error.h"
#include "util/testing_env.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(AreaWait, IsWholeSecondsUpToADay) {
    const struct {
        const char* text;
        std::optional<seconds> wait;
    } cases[] = {
        {"0", seconds(0)},       {"10", seconds(10)},  {"86400", seconds(86400)},
        {"86401", std::nullopt}, {"", std::nullopt},   {"-1", std::nullopt},
        {" 5", std::nullopt},    {"5s", std::nullopt}, {"99999999999999999999", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_area_wait(c.text), c.wait) << (c.text ? c.text : "null");
}

// Answers EAGAIN to the first `busy` lock attempts, then passes them on;
// or answers every attempt with `fault`.
class BusyEnv : public EnvWrapper {
  public:
    BusyEnv(int busy, int fault = 0) : EnvWrapper(nullptr), busy_(busy), fault_(fault) {}
    int LockRange(int fd, short type, off_t start, off_t len) override {
        ++tries;
        if (fault_ != 0) {
            errno = fault_;
            return -1;
        }
        if (busy_-- > 0) {
            errno = EAGAIN;
            return -1;
        }
        return EnvWrapper::LockRange(fd, type, start, len);
    }
    int tries = 0;

  private:
    int busy_;
    int fault_;
};

int stops_asked = 0;
void count_stop() {
    ++stops_asked;
}

TEST(PositionLock, WaitsForAnotherHolderABoundedTime) {
    Scratch s;
    const std::string f = s.write("area.sql", std::string(8, '\0'));
    Fd holder = OpenFd(f.c_str(), O_RDWR);
    ASSERT_EQ(lock_position_file(holder, milliseconds(0), nullptr), LockTaken::Held);

    // Another open file of it (in this process, as in another run) is kept
    // out: at once without a wait, and after the wait with one.
    Fd second = OpenFd(f.c_str(), O_RDWR);
    stops_asked = 0;
    EXPECT_EQ(lock_position_file(second, milliseconds(0), &count_stop), LockTaken::Busy);
    EXPECT_EQ(stops_asked, 1);  // a stop signal is looked at while it waits
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(lock_position_file(second, milliseconds(50), nullptr), LockTaken::Busy);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(50));

    // The holder lets go: the lock is had, and the entries are as they were.
    holder.close();
    EXPECT_EQ(lock_position_file(second, milliseconds(0), nullptr), LockTaken::Held);
    EXPECT_EQ(s.read("area.sql"), std::string(8, '\0'));
}

TEST(PositionLock, IsTakenOnceTheOtherRunLetsGoWithinTheWait) {
    Scratch s;
    BusyEnv env(3);
    Fd fd = OpenFd(&env, s.write("nalo.tim", "").c_str(), O_RDWR);
    stops_asked = 0;
    EXPECT_EQ(lock_position_file(fd, seconds(60), &count_stop), LockTaken::Held);
    EXPECT_EQ(env.tries, 4);
    EXPECT_EQ(stops_asked, 3);
}

TEST(PositionLock, AFileSystemWithoutLocksIsToldApartFromAHolder) {
    Scratch s;
    BusyEnv env(0, ENOLCK);
    Fd fd = OpenFd(&env, s.write("area.nlr", "").c_str(), O_RDWR);
    EXPECT_EQ(lock_position_file(fd, seconds(60), nullptr), LockTaken::Unlockable);
    EXPECT_EQ(errno, ENOLCK);
    EXPECT_EQ(env.tries, 1);
}

// The run's lock on its directory, taken in a scratch directory.
class RunDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(::getcwd(home_, sizeof home_), nullptr);
        ASSERT_EQ(::chdir(s_.path().c_str()), 0);
    }
    void TearDown() override { EXPECT_EQ(::chdir(home_), 0); }

    // The level a lock_run_directory through `env` ends the run with, or 0.
    int level_of_lock(Env* env, Fd* kept = nullptr) {
        testing::internal::CaptureStdout();
        int level = 0;
        try {
            Fd fd = lock_run_directory(env);
            if (kept) *kept = std::move(fd);
        } catch (const NaloExit& e) {
            level = e.level;
        }
        out_ = testing::internal::GetCapturedStdout();
        return level;
    }

    Scratch s_;
    char home_[4096];
    std::string out_;
};

TEST_F(RunDirectory, ASecondRunEndsWith208UntilTheFirstIsGone) {
    EXPECT_FALSE(run_directory_locked(nullptr));  // no lock file yet
    Fd first;
    ASSERT_EQ(level_of_lock(nullptr, &first), 0);
    EXPECT_TRUE(s_.exists(RUN_LOCK_FILE));
    EXPECT_EQ(s_.read(RUN_LOCK_FILE), "");  // the lock makes the file no larger
    EXPECT_TRUE(run_directory_locked(nullptr));

    EXPECT_EQ(level_of_lock(nullptr), 208);
    EXPECT_EQ(out_, "\nAnother NALO run is at work in `" + run_directory() + "'!\n");

    // The file stays behind; the lock goes with its descriptor.
    first.close();
    EXPECT_FALSE(run_directory_locked(nullptr));
    Fd again;
    EXPECT_EQ(level_of_lock(nullptr, &again), 0);
}

TEST_F(RunDirectory, ALockFileThatCannotBeMadeEndsTheRunWith204) {
    FaultEnv env;
    env.FailFile(RUN_LOCK_FILE, EACCES);
    EXPECT_EQ(level_of_lock(&env), 204);
    EXPECT_NE(out_.find("Cannot write `nalo.lck': Permission denied"), std::string::npos) << out_;
    EXPECT_NE(out_.find("\nCannot open/create lastread-file `nalo.lck'!\n"), std::string::npos)
        << out_;
}

TEST_F(RunDirectory, AFileSystemWithoutLocksIsWarnedOfAndTheRunGoesOn) {
    BusyEnv env(0, ENOLCK);
    reset_warnings();
    Fd fd;
    EXPECT_EQ(level_of_lock(&env, &fd), 0);
    EXPECT_EQ(warnings_given(), 1);
    EXPECT_NE(out_.find("Cannot lock `nalo.lck': "), std::string::npos) << out_;
}

}  // namespace
