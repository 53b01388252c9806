// A fresh temporary directory for a test, removed with everything in it at
// the end, and whole-file reads and writes inside it. Shared by the unit
// tests and the whole-program tests.
#ifndef NALO_TESTSUPPORT_SCRATCH_H
#define NALO_TESTSUPPORT_SCRATCH_H

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

// The whole file at `path`; a file that cannot be read throws.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file at `path` with `content`.
inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

class Scratch {
  public:
    Scratch() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "nalo-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }

    // Writes `content` to `rel`, creating parent directories; returns its
    // full path.
    std::string write(const std::string& rel, const std::string& content) const {
        std::filesystem::path p = file(rel);
        std::filesystem::create_directories(p.parent_path());
        write_file(p.string(), content);
        return p.string();
    }
    std::string write(const std::string& rel, const std::vector<uint8_t>& bytes) const {
        return write(rel, std::string(bytes.begin(), bytes.end()));
    }

    // The whole file; a file that cannot be read throws.
    std::string read(const std::string& rel) const { return read_file(file(rel)); }

    bool exists(const std::string& rel) const { return std::filesystem::exists(file(rel)); }
    void mkdir(const std::string& rel) const { std::filesystem::create_directories(file(rel)); }

  private:
    std::string path_;
};

#endif
