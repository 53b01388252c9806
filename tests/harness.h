// Whole-program test support: a scratch directory and a run of the built nalo
// inside it, with its exit code and console output.
#ifndef NALO_TESTS_HARNESS_H
#define NALO_TESTS_HARNESS_H

#include <string>
#include <vector>

// A fresh temporary directory, removed with everything in it at the end.
class Scratch {
  public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }

    // Writes `content` to `rel` (creating parent directories).
    void write(const std::string& rel, const std::string& content) const;
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;
    void mkdir(const std::string& rel) const;

  private:
    std::string path_;
};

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
