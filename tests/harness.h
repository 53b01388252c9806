// Whole-program test support: a scratch directory and a run of the built nalo
// inside it, with its exit code and console output.
#ifndef NALO_TESTS_HARNESS_H
#define NALO_TESTS_HARNESS_H

#include <string>
#include <vector>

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

#endif
