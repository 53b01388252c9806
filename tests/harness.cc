#include "harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

const char* const kBanner =
    "\nNALO/32  Squish Mail Scanner (Linux 64 bit),  Version 1.02 [Jan 29 1998].\n";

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
