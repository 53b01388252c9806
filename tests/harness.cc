#include "harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

const char* const kBanner =
    "\nNALO/32  Squish Mail Scanner (Linux 64 bit),  Version 1.02 [Jan 29 1998].\n";

const char* const kNetmailCfg = "Address 2:250/100\nNetArea NETMAIL netmail\n";

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void write_setup(const Scratch& dir, const std::string& squish_cfg, const std::string& rules) {
    dir.write("squish.cfg", squish_cfg);
    dir.write("NALO.cfg", rules);
}

std::string scanning(const std::string& tag, const std::string& range,
                     const std::vector<int>& shown) {
    char head[100];
    std::snprintf(head, sizeof head, "Scanning: %-40s (%s)     ", tag.c_str(), range.c_str());
    std::string s = head;
    for (int n : shown) {
        char b[16];
        std::snprintf(b, sizeof b, "\b\b\b\b%05d", n);
        s += b;
    }
    return s + "\b\b\b\b    \n";
}

std::string tally_lines(const Tally& t) {
    char b[256];
    std::snprintf(b, sizeof b,
                  "Forwd: %d  Move: %d  Kill: %d  Readdr: %d  Reply: %d  Twit: %d  Report: %d\n\n"
                  "NALO/32 1.02: Done!\n",
                  t.fwd, t.move, t.kill, t.readdr, t.reply, t.twit, t.report);
    return b;
}

std::string stats(int total, int net, int echo, const Tally& t) {
    return "\n" + std::to_string(total) + " msgs (" + std::to_string(net) + " net, " +
           std::to_string(echo) + " echo).\n" + tally_lines(t);
}

NaloRun run_nalo(const std::string& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(pipefd[1], STDOUT_FILENO);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        ::unsetenv("SQUISHCFG");
        ::setenv("TZ", "UTC", 1);
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(NALO_BINARY));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(NALO_BINARY, argv.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    NaloRun run;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
        run.out.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}
