// Whole-program test support: a scratch directory and a run of the built nalo
// inside it, with its exit code and console output.
#ifndef NALO_TESTS_HARNESS_H
#define NALO_TESTS_HARNESS_H

#include <string>
#include <vector>

#include "testsupport/bytes.h"
#include "testsupport/scratch.h"

struct NaloRun {
    int exit_code = -1;
    std::string out;  // everything written to standard output
};

// Runs nalo with `args` in `dir`. The environment is the test's own with
// TZ=UTC, SQUISHCFG removed, and `env` ("NAME=value") added.
NaloRun run_nalo(const std::string& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {});

// The banner every run starts with.
extern const char* const kBanner;

bool ends_with(const std::string& s, const std::string& tail);

// The smallest setup a run accepts: one own address and a *.MSG netmail area.
extern const char* const kNetmailCfg;

// Writes `squish_cfg` as squish.cfg and `rules` as the rule file NALO.cfg.
void write_setup(const Scratch& dir, const std::string& squish_cfg, const std::string& rules = "");

// The Scanning line of an area: its tag, the range, and the progress counter
// showing the numbers in `shown`.
std::string scanning(const std::string& tag, const std::string& range,
                     const std::vector<int>& shown);

// The action counts of the statistics that end a run's console output.
struct Tally {
    int fwd = 0, move = 0, kill = 0, readdr = 0, reply = 0, twit = 0, report = 0;
};

// The action counts and the closing line.
std::string tally_lines(const Tally& t);

// The whole statistics a run ends with: messages, then the action counts.
std::string stats(int total, int net, int echo, const Tally& t = {});

#endif
