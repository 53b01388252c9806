// Whole-program test support: a scratch directory and a run of the built nalo
// inside it, with its exit code and console output.
#ifndef NALO_TESTS_HARNESS_H
#define NALO_TESTS_HARNESS_H

#include <string>
#include <vector>

#include "testsupport/bytes.h"
#include "testsupport/console.h"
#include "testsupport/scratch.h"

class Env;

// The program the tests run: nalo, or the program NALO_TEST_BINARY names
// (ctest runs the suites again with nalo-dl, the same scanner with the
// library loaded at run time).
const char* nalo_binary();

struct NaloRun {
    int exit_code = -1;
    std::string out;  // everything written to standard output
};

// Runs nalo with `args` in `dir`. The environment is the test's own with
// TZ=UTC, SQUISHCFG removed, and `env` ("NAME=value") added.
NaloRun run_nalo(const std::string& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {});

// run_nalo, but a run still going after `seconds` is killed by SIGALRM
// (exit_code 1000 + SIGALRM), so that a run that hangs fails the test
// instead of holding it up.
NaloRun run_nalo_bounded(const std::string& dir, const std::vector<std::string>& args,
                         unsigned seconds, const std::vector<std::string>& env = {});

// Runs nalo with `args` in `dir` and its console in a pipe of one page, so
// that nalo blocks on the console; once `marker` has been read, sends `sig`
// and reads the rest.
NaloRun run_nalo_and_signal(const std::string& dir, const std::vector<std::string>& args,
                            const std::string& marker, int sig);

// Runs nalo with `args` in `dir` and its console in a pipe of one page,
// and closes the pipe once `marker` has been read: nalo, blocked on the
// full pipe, meets a console that went away.
NaloRun run_nalo_console_closed(const std::string& dir, const std::vector<std::string>& args,
                                const std::string& marker);

// Runs nalo_main with `args` inside this process, in `dir`, with every file
// access going through `env`; the console is captured.
NaloRun run_nalo_in_process(const std::string& dir, std::vector<std::string> args, Env* env);

// The banner every run starts with.
extern const char* const kBanner;

bool ends_with(const std::string& s, const std::string& tail);

// The smallest setup a run accepts: one own address and a *.MSG netmail area.
extern const char* const kNetmailCfg;

// Writes `squish_cfg` as squish.cfg and `rules` as the rule file NALO.cfg.
void write_setup(const Scratch& dir, const std::string& squish_cfg, const std::string& rules = "");

#endif
