// Two runs at once: one in the same directory ends at once with level 208
// and changes nothing; runs from two directories share the areas, and each
// area is scanned by one of them at a time. Afterwards every message is
// where the rules put it, once, every question has one answer, and no two
// answers share a MSGID.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "message_areas.h"
#include "scanner/runlock.h"
#include "util/fd.h"
#include "util/testing_env.h"

namespace fs = std::filesystem;

namespace {

const char* const kRules =
    "Sysop Sam Sysop\n"
    "Forward {\n"
    "Area FIDO.TEST\n"
    "To Mover\n"
    "DestArea COPIES\n"
    "Move\n"
    "}\n"
    "Reply {\n"
    "Netmail\n"
    "To Replied\n"
    "ReplyFrom Robot 2:250/100\n"
    "}\n";

// A whole run takes well under a second here; the bound only keeps a run
// that hangs from holding the suite up.
constexpr unsigned kBound = 120;

// The lock a run takes (runlock.h), held by the test itself: on nalo.lck
// in a directory, or on an area's position file.
class HeldLock {
  public:
    explicit HeldLock(const std::string& path) : fd_(OpenFd(path.c_str(), O_RDWR | O_CREAT)) {
        EXPECT_TRUE(fd_) << path;
        EXPECT_EQ(Env::Default()->LockRange(fd_.get(), F_WRLCK, RUN_LOCK_OFFSET, RUN_LOCK_LENGTH),
                  0)
            << path;
    }
    void release() { fd_.close(); }

  private:
    Fd fd_;
};

// Every file below `dir` with its bytes, the log and the lock file left out.
std::map<std::string, std::string> files_below(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename();
        if (!e.is_regular_file() || name == "nalo.log" || name == RUN_LOCK_FILE) continue;
        out[fs::relative(e.path(), dir)] = read_file(e.path());
    }
    return out;
}

// The MSGID of a message, from its control information.
std::string msgid(const Stored& s) {
    const std::size_t at = s.ctrl.find("\x01MSGID: ");
    if (at == std::string::npos) return "";
    return s.ctrl.substr(at + 8, s.ctrl.find('\x01', at + 1) - at - 8);
}

class RunLock : public AreaRuns {
  protected:
    // The setup, with `echo` messages in FIDO.TEST (the even ones go to
    // COPIES), `questions` to answer in each of NETMAIL and NET2, and a
    // second directory, "other", whose configuration names the same areas
    // in another order.
    void make(int echo, int questions, int empty_areas = 0) {
        setup(kRules);
        echo_ = echo;
        questions_ = questions;
        const NetAddress from = addr(2, 240, 99);
        for (int i = 0; i < echo; ++i)
            put("fidotest", true,
                header("Ann", i % 2 ? "Stays" : "Mover", ("echo " + std::to_string(i)).c_str(),
                       from, {}, 0),
                "text " + std::to_string(i) + "\r");
        for (const char* area : {"netmail", "net2"})
            for (int i = 0; i < questions; ++i)
                put(area, false,
                    header("Dee", "Replied",
                           (std::string(area) + " question " + std::to_string(i)).c_str(), from,
                           addr(2, 250, 100)),
                    "please answer\r");
        std::string cfg = "Address 2:250/100 2:240/1 1:100/1\n";
        // The other way round, so that two runs started together begin
        // apart; NETMAIL stays the primary netmail area.
        for (const char* line : {"EchoArea COPIES copies", "EchoArea FIDO.TEST fidotest",
                                 "NetArea NETMAIL netmail", "NetArea NET2 net2"}) {
            const std::string l = line;
            const std::size_t path_at = l.rfind(' ') + 1;
            cfg += l.substr(0, path_at) + dir_.file(l.substr(path_at)) + opt() + "\n";
        }
        dir_.write("other/squish.cfg", cfg);
        std::string more;
        for (int i = 0; i < empty_areas; ++i)
            more +=
                "EchoArea EMPTY." + std::to_string(i) + " empty" + std::to_string(i) + opt() + "\n";
        dir_.write("squish.cfg", read_file(dir_.file("squish.cfg")) + more);
        dir_.write("other/NALO.cfg", kRules);
    }

    std::string other() const { return dir_.file("other"); }

    // The position file of an area (runlock.h): what a run locks.
    std::string position_file(const std::string& area) const {
        return dir_.file(area) + (squish() ? ".sql" : jam() ? ".nlr" : "/nalo.tim");
    }

    NaloRun run_in(const std::string& dir, const std::vector<std::string>& env = {}) {
        return run_nalo_bounded(dir, {"-l" + dir + "/nalo.log"}, kBound, env);
    }

    // Every message is where the rules put it, once; every question has
    // one answer, and the answers' MSGIDs differ.
    void expect_each_once(const std::string& when) {
        std::map<std::string, int> echo, copies, questions, answers;
        for (const Stored& s : read_area("fidotest", true)) ++echo[s.header.subject];
        for (const Stored& s : read_area("copies", true)) ++copies[s.header.subject];
        std::map<std::string, std::string> msgids;  // MSGID -> subject
        for (const char* area : {"netmail", "net2"})
            for (const Stored& s : read_area(area, false)) {
                const std::string subject = s.header.subject;
                if (std::string(s.header.from_name) != "Robot") {
                    ++questions[subject];
                    continue;
                }
                ++answers[subject];
                const std::string id = msgid(s);
                EXPECT_FALSE(id.empty()) << when << ": " << subject;
                const auto [it, fresh] = msgids.emplace(id, subject);
                EXPECT_TRUE(fresh)
                    << when << ": " << subject << " has the MSGID " << id << " of " << it->second;
            }
        for (int i = 0; i < echo_; ++i) {
            const std::string subject = "echo " + std::to_string(i);
            EXPECT_EQ(echo[subject], i % 2) << when << ": " << subject;
            EXPECT_EQ(copies[subject], 1 - i % 2) << when << ": " << subject;
        }
        for (const char* area : {"netmail", "net2"})
            for (int i = 0; i < questions_; ++i) {
                const std::string subject = std::string(area) + " question " + std::to_string(i);
                EXPECT_EQ(questions[subject], 1) << when << ": " << subject;
                EXPECT_EQ(answers[subject], 1) << when << ": " << subject;
            }
    }

    int echo_ = 0;
    int questions_ = 0;
};

TEST_P(RunLock, ASecondRunInTheSameDirectoryEndsAtOnceAndChangesNothing) {
    make(6, 3);
    HeldLock held(dir_.file(RUN_LOCK_FILE));
    const std::map<std::string, std::string> before = files_below(dir_.path());
    NaloRun second = run_in(dir_.path());
    expect_error_end(second, 208, "Another NALO run is at work in `" + dir_.path() + "'!");
    EXPECT_EQ(files_below(dir_.path()), before);

    // Neither a check nor a dry run is kept out, and neither keeps a run
    // out: the dry run says that what it shows may be overtaken.
    NaloRun check = run_nalo_bounded(dir_.path(), {"-t"}, kBound);
    EXPECT_LT(check.exit_code, 2) << check.out;
    NaloRun dry = run_nalo_bounded(dir_.path(), {"-n"}, kBound);
    EXPECT_EQ(dry.exit_code, 64 | 8) << dry.out;
    EXPECT_NE(dry.out.find("Another NALO run is at work in `" + dir_.path() +
                           "': it may act on these messages first\n"),
              std::string::npos)
        << dry.out;
    EXPECT_EQ(files_below(dir_.path()), before);

    held.release();
    NaloRun first = run_in(dir_.path());
    EXPECT_EQ(first.exit_code, 64 | 8) << first.out;
    expect_each_once("after the run that had the directory");
}

TEST_P(RunLock, ARunKilledByKill9KeepsNoRunOut) {
    // Its console is a pipe of one page that the Scanning lines of the
    // empty areas overfill: the run is still at work when the kill comes.
    make(300, 3, 150);
    // SIGKILL once the run is at work on the areas; its lock file stays.
    NaloRun killed = run_nalo_and_signal(dir_.path(), {"-lnalo.log"}, "Scanning:", SIGKILL);
    EXPECT_EQ(killed.exit_code, 1000 + SIGKILL) << killed.out;
    EXPECT_TRUE(dir_.exists(RUN_LOCK_FILE));
    NaloRun next = run_in(dir_.path());
    EXPECT_LT(next.exit_code, 128) << next.out;
    expect_each_once("after a run killed and the next one");
}

TEST_P(RunLock, AnAreaAnotherRunScansIsLeftForTheNextRunAndHandledOnce) {
    make(6, 3);
    // Another run (in effect) scans NET2 while the run in "other" comes to
    // it: that run leaves NET2 with a warning and handles the rest.
    HeldLock net2(position_file("net2"));
    const auto net2_files = [&] {
        std::map<std::string, std::string> out;
        for (const auto& [name, bytes] : files_below(dir_.path()))
            if (name.rfind("net2", 0) == 0) out[name] = bytes;
        return out;
    };
    const std::map<std::string, std::string> net2_before = net2_files();
    ASSERT_FALSE(net2_before.empty());
    NaloRun r = run_in(other(), {std::string(AREA_WAIT_VARIABLE) + "=0"});
    EXPECT_EQ(r.exit_code, 64 | 8) << r.out;
    const std::string warning = "Area NET2 `" + dir_.file("net2") +
                                "' is being scanned by another NALO run: left for the next run";
    EXPECT_NE(r.out.find(warning + "\n"), std::string::npos) << r.out;
    EXPECT_NE(read_file(other() + "/nalo.log").find("! NALO " + warning + "\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Scanning: NET2 "), std::string::npos) << r.out;
    EXPECT_EQ(net2_files(), net2_before);
    int answered = 0;
    for (const char* area : {"netmail", "net2"})
        for (const Stored& s : read_area(area, false))
            answered += std::string(s.header.from_name) == "Robot";
    EXPECT_EQ(answered, 3);  // NETMAIL's questions only

    // The other run lets NET2 go; a run from the first directory handles
    // it, and finds nothing left to do in the other areas. Its MSGIDs go
    // on above the other run's, which the serial file beside the primary
    // netmail area holds.
    net2.release();
    NaloRun later = run_in(dir_.path());
    EXPECT_EQ(later.exit_code, 8) << later.out;
    expect_each_once("after the later run");
    unsigned long highest = 0;
    for (const char* area : {"netmail", "net2"})
        for (const Stored& s : read_area(area, false))
            if (const std::string id = msgid(s); !id.empty())
                highest = std::max(highest, std::stoul(id.substr(id.find(' ') + 1), nullptr, 16));
    char line[16];
    std::snprintf(line, sizeof line, "%08lx\n", highest);
    EXPECT_EQ(dir_.read(base() ? "netmail.ser" : "netmail/nalo.ser"), line);
    EXPECT_EQ(dir_.read("nalo.ser"), line);
}

// A BBS that locks its users' entries of a lastread file (all 65536 of
// them, here) does not keep the scan out: the run's lock lies beyond them.
TEST_P(RunLock, LocksOnTheUsersEntriesDoNotKeepTheRunOut) {
    make(6, 3);
    std::vector<Fd> bbs;
    for (const char* area : {"netmail", "net2", "fidotest"}) {
        bbs.push_back(OpenFd(position_file(area).c_str(), O_RDWR | O_CREAT));
        ASSERT_TRUE(bbs.back()) << area;
        ASSERT_EQ(Env::Default()->LockRange(bbs.back().get(), F_WRLCK, 0, 4 * 65536), 0) << area;
    }
    NaloRun r = run_in(dir_.path(), {std::string(AREA_WAIT_VARIABLE) + "=0"});
    EXPECT_EQ(r.exit_code, 64 | 8) << r.out;
    EXPECT_EQ(r.out.find("is being scanned by another NALO run"), std::string::npos) << r.out;
    expect_each_once("after a run beside the BBS's locks");
    NaloRun again = run_in(dir_.path(), {std::string(AREA_WAIT_VARIABLE) + "=0"});
    EXPECT_EQ(again.exit_code, 0) << again.out;  // the positions were stored
}

// The shared serial file is written before the serial is used: one that
// cannot be written ends the run before the reply is, as nalo.ser does.
TEST_P(RunLock, ASharedSerialFileThatCannotBeWrittenEndsTheRunWith204) {
    make(0, 1);
    const std::string name = base() ? "netmail.ser" : "netmail/nalo.ser";
    dir_.write(name, "00000001\n");
    FaultEnv env;
    env.FailFile(name, ENOSPC);
    NaloRun r = run_nalo_in_process(dir_.path(), {"-lnalo.log"}, &env);
    EXPECT_EQ(r.exit_code, 204) << r.out;
    EXPECT_NE(r.out.find("Cannot write `" + name + "': No space left on device\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(dir_.read(name), "00000001\n");
    int answers = 0;
    for (const char* area : {"netmail", "net2"})
        for (const Stored& s : read_area(area, false))
            answers += std::string(s.header.from_name) == "Robot";
    EXPECT_EQ(answers, 0);
    // The next run answers each question once.
    NaloRun next = run_in(dir_.path());
    EXPECT_EQ(next.exit_code, 8) << next.out;
    expect_each_once("after the failed run and the next one");
}

// Starts nalo in both directories at the same instant (both wait on a
// pipe the test then closes) and returns their exit codes.
std::array<int, 2> run_together(const std::array<std::string, 2>& dirs) {
    int go[2];
    if (::pipe(go) != 0) return {-1, -1};
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
        pids[i] = ::fork();
        if (pids[i] == 0) {
            ::close(go[1]);
            char c;
            if (::read(go[0], &c, 1) != 0) ::_exit(126);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            if (::chdir(dirs[i].c_str()) != 0) ::_exit(127);
            ::unsetenv("SQUISHCFG");
            ::setenv("TZ", "UTC", 1);
            ::alarm(kBound);
            const std::string log = "-lnalo.log";
            const char* binary = nalo_binary();
            char* argv[] = {const_cast<char*>(binary), const_cast<char*>(log.c_str()), nullptr};
            ::execv(binary, argv);
            ::_exit(127);
        }
    }
    ::close(go[0]);
    ::close(go[1]);
    std::array<int, 2> codes{-1, -1};
    for (int i = 0; i < 2; ++i) {
        int status = 0;
        if (pids[i] > 0 && ::waitpid(pids[i], &status, 0) == pids[i])
            codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    return codes;
}

// Two runs started together, each from its own directory, over areas of a
// few hundred messages: they take the areas in turn. With the areas in
// another order they begin apart and meet; in the same order the second
// follows the first from area to area.
TEST_P(RunLock, TwoRunsStartedTogetherInTwoDirectoriesHandleEveryMessageOnce) {
    for (const bool same_order : {false, true}) {
        SCOPED_TRACE(same_order ? "the areas in the same order" : "the areas in another order");
        make(400, 150);
        if (same_order) {
            std::string cfg = read_file(dir_.file("squish.cfg"));
            for (const char* path : {"netmail", "net2", "fidotest", "copies"}) {
                const std::size_t at = cfg.find(std::string(" ") + path + (base() ? " " : "\n"));
                ASSERT_NE(at, std::string::npos) << cfg;
                cfg.replace(at + 1, std::string(path).size(), dir_.file(path));
            }
            dir_.write("other/squish.cfg", cfg);
        }
        const std::array<std::string, 2> dirs = {dir_.path(), other()};
        const std::array<int, 2> codes = run_together(dirs);
        const std::string logs =
            read_file(dirs[0] + "/nalo.log") + read_file(dirs[1] + "/nalo.log");
        for (int code : codes) EXPECT_LT(code, 128) << logs;
        std::fprintf(
            stderr, "%s: exit codes %d and %d; an area left for the next run: %s\n",
            same_order ? "same order" : "other order", codes[0], codes[1],
            logs.find("is being scanned by another NALO run") != std::string::npos ? "yes" : "no");
        // What one left because the other held it too long is done by the next.
        NaloRun next = run_in(dir_.path());
        EXPECT_LT(next.exit_code, 128) << next.out;
        expect_each_once("after two runs started together and one more");
        // A fresh setup for the next round.
        for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    }
}

// Two runs started together in one directory: the one that comes second
// ends with 208, unless the first was done before it began.
TEST_P(RunLock, TwoRunsStartedTogetherInOneDirectoryHandleEveryMessageOnce) {
    make(400, 150);
    const std::array<int, 2> codes = run_together({dir_.path(), dir_.path()});
    for (int code : codes) EXPECT_TRUE(code < 128 || code == 208) << code;
    EXPECT_TRUE(codes[0] < 128 || codes[1] < 128);
    std::fprintf(stderr, "exit codes %d and %d\n", codes[0], codes[1]);
    if (codes[0] == 208 || codes[1] == 208) {
        EXPECT_NE(log().find("! NALO Another NALO run is at work in `" + dir_.path() + "'!\n"),
                  std::string::npos);
    }
    NaloRun next = run_in(dir_.path());
    EXPECT_LT(next.exit_code, 128) << next.out;
    expect_each_once("after two runs started together and one more");
}

INSTANTIATE_TEST_SUITE_P(Formats, RunLock, kAllFormats, format_name);

}  // namespace
