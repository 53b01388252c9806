/*
 * Runs the nalo program in a given directory and hands back its exit code and standard output as a
 * NaloRun. The child-process variants differ only in what they pass to spawn, which forks,
 * executes the binary and drains a pipe. Their directory and environment changes happen after the
 * fork, so the test process keeps its own. The in-process variant calls nalo_main directly and has
 * to change the test's own directory and then go back.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "scanner/nalo.h"
#include "scanner/run.h"

NaloRun run_nalo_in_process(const std::string& dir, std::vector<std::string> args, Env* env) {
    args.insert(args.begin(), "nalo");
    std::vector<char*> argv;
    // These pointers reach into the strings of `args`, so `args` must not change from here on;
    // that is why the program name goes in first.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char home[4096];
    NaloRun r;
    if (!::getcwd(home, sizeof home) || ::chdir(dir.c_str()) != 0) return r;
    ::unsetenv("SQUISHCFG");
    ::Run run;
    run.env = env;
    testing::internal::CaptureStdout();
    // The closing null is not counted: one argument gives three pointers and an argc of 2.
    r.exit_code = nalo_main(static_cast<int>(argv.size() - 1), argv.data(), run);
    r.out = testing::internal::GetCapturedStdout();
    if (::chdir(home) != 0) ADD_FAILURE() << "cannot return to " << home;
    return r;
}

const char* const kBanner =
    "\nNALO/32  Squish Mail Scanner (Linux 64 bit),  Version 1.02 [Jan 29 1998].\n";

const char* const kNetmailCfg = "Address 2:250/100\nNetArea NETMAIL netmail\n";

bool ends_with(const std::string& s, const std::string& tail) {
    // The size test comes first because the unsigned subtraction would wrap for a tail longer than
    // `s`.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void write_setup(const Scratch& dir, const std::string& squish_cfg, const std::string& rules) {
    dir.write("squish.cfg", squish_cfg);
    dir.write("NALO.cfg", rules);
}

namespace {

// Runs nalo; when `marker` is not empty, the console pipe holds one page,
// so that nalo cannot run far ahead of the reader, and `sig` is sent once
// `marker` has been read. A `watchdog` other than 0 is an alarm, in
// seconds, that outlives the exec and kills a run that takes longer.
NaloRun spawn(const std::string& dir, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::string& marker, int sig,
              unsigned watchdog = 0) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    if (!marker.empty() && ::fcntl(pipefd[1], F_SETPIPE_SZ, 4096) < 0)
        throw std::runtime_error("cannot shrink the pipe");
    // Looked up before the fork, so an entry in `env` cannot change which program is started.
    const char* binary = nalo_binary();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(pipefd[1], STDOUT_FILENO);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        ::unsetenv("SQUISHCFG");
        ::setenv("TZ", "UTC", 1);
        // putenv keeps the pointer itself, so the strings must live until the exec. Coming after
        // the settings above, an entry such as TZ=... overrides them.
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (watchdog) ::alarm(watchdog);
        ::execv(binary, argv.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    NaloRun run;
    char buf[4096];
    ssize_t n;
    bool sent = false;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
        run.out.append(buf, static_cast<size_t>(n));
        // Searches all output so far, since a marker may be split between two reads.
        if (!marker.empty() && !sent && run.out.find(marker) != std::string::npos) {
            sent = true;
            // No signal: the console goes away instead.
            if (sig == 0) break;
            ::kill(pid, sig);
        }
    }
    ::close(pipefd[0]);
    // The read end is closed before this wait; otherwise a child blocked on the full pipe would
    // never end after the early break.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by a signal is told apart from an exit code of 128 + signal.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return run;
}

}  // namespace

NaloRun run_nalo(const std::string& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
    // With an empty marker the signal number is never looked at, and output is read to its end.
    return spawn(dir, args, env, "", 0);
}

NaloRun run_nalo_bounded(const std::string& dir, const std::vector<std::string>& args,
                         unsigned seconds, const std::vector<std::string>& env) {
    return spawn(dir, args, env, "", 0, seconds);
}

NaloRun run_nalo_and_signal(const std::string& dir, const std::vector<std::string>& args,
                            const std::string& marker, int sig) {
    return spawn(dir, args, {}, marker, sig);
}

NaloRun run_nalo_console_closed(const std::string& dir, const std::vector<std::string>& args,
                                const std::string& marker) {
    // Signal 0 selects the early close; the 60-second alarm bounds a run that carries on without
    // its console.
    return spawn(dir, args, {}, marker, 0, 60);
}

const char* nalo_binary() {
    const char* other = std::getenv("NALO_TEST_BINARY");
    // A variable that is set but empty counts as unset.
    return other && *other ? other : NALO_BINARY;
}
