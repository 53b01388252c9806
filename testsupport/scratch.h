// A fresh temporary directory for a test, removed with everything in it at
// the end, and whole-file reads and writes inside it. Shared by the unit
// tests and the whole-program tests.
#ifndef NALO_TESTSUPPORT_SCRATCH_H
#define NALO_TESTSUPPORT_SCRATCH_H

#include <cstdint>
#include <string>
#include <vector>

// The whole file at `path`; a file that cannot be read throws.
std::string read_file(const std::string& path);

// Replaces the file at `path` with `content`.
void write_file(const std::string& path, const std::string& content);

// The mode a new file (0666) or directory (0777) gets under this process's
// umask, which the programs a test starts inherit.
unsigned created_mode(unsigned requested);

class Scratch {
  public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }

    // Writes `content` to `rel`, creating parent directories; returns its
    // full path.
    std::string write(const std::string& rel, const std::string& content) const;
    std::string write(const std::string& rel, const std::vector<uint8_t>& bytes) const {
        return write(rel, std::string(bytes.begin(), bytes.end()));
    }

    // The whole file; a file that cannot be read throws.
    std::string read(const std::string& rel) const { return read_file(file(rel)); }

    bool exists(const std::string& rel) const;
    void mkdir(const std::string& rel) const;

  private:
    std::string path_;
};

#endif
