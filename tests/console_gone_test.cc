// A console that goes away in the middle of a run (`nalo | head -1`) does
// not stop it: the run does its work to the end and says so in the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "message_areas.h"

namespace {

// Runs nalo in `dir` with its console in a pipe of one page, reads the
// first line and closes the pipe: nalo, blocked on the full pipe, meets a
// closed console on its next write. The exit code (1000 + a signal that
// ended it).
int run_with_console_closed_after_first_line(const std::string& dir) {
    int fds[2];
    if (::pipe(fds) != 0 || ::fcntl(fds[1], F_SETPIPE_SZ, 4096) < 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        ::unsetenv("SQUISHCFG");
        ::setenv("TZ", "UTC", 1);
        ::alarm(60);
        const char* binary = nalo_binary();
        ::execl(binary, binary, "-lnalo.log", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string seen;
    char c;
    while (seen.find("Scanning") == std::string::npos && ::read(fds[0], &c, 1) == 1) seen += c;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST(ConsoleGone, RunGoesOnToTheEndWithTheLog) {
    Scratch dir;
    // Enough areas that their Scanning lines fill the pipe long before the
    // last one, whose message is moved.
    std::string cfg = kNetmailCfg;
    constexpr int kAreas = 120;
    for (int i = 0; i < kAreas; ++i)
        cfg += "EchoArea AREA." + std::to_string(i) + " area" + std::to_string(i) + "\n";
    write_setup(dir, cfg, "Forward {\nArea AREA.119\nDestArea AREA.0\nMove\n}\n");
    MsgArea* a = MsgOpenArea(dir.file("area119").c_str(), AreaCreateIfMissing, TypeSdm | TypeEcho);
    ASSERT_NE(a, nullptr);
    MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
    ASSERT_NE(m, nullptr);
    Xmsg h = header("Ann", "All", "last area", addr(2, 240, 5), {}, 0);
    ASSERT_EQ(a->operations->WriteMsg(m, 0, &h, "text\r", 5, 5, 0, nullptr), 0);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);

    const int code = run_with_console_closed_after_first_line(dir.path());
    EXPECT_EQ(code, 64) << "a Move, and no signal";
    const std::string log = dir.read("nalo.log");
    EXPECT_NE(log.find("! NALO The console went away: the run went on, its lines are in the log "
                       "only\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("+ NALO End. "), std::string::npos) << log;
    EXPECT_EQ(log.find("Stopped"), std::string::npos) << log;
    // The message moved from the last area into the first.
    a = MsgOpenArea(dir.file("area0").c_str(), AreaOpenExisting, TypeSdm | TypeEcho);
    ASSERT_NE(a, nullptr);
    EXPECT_GE(a->highest_message, 1u);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

}  // namespace
