// Test support for the configuration readers: a scratch directory removed
// with its contents at the end.
#ifndef NALO_CONFIG_TESTDIR_H
#define NALO_CONFIG_TESTDIR_H

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class TestDir {
  public:
    TestDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "naloconfig.XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so path_ can be set only after the call.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TestDir() {
        std::error_code ec;
        // The overload with an error code does not throw when a removal fails, which would be
        // fatal in a destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the directory while the original still uses it.
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    std::string file(const std::string& rel) const { return path_ + "/" + rel; }

    std::string write(const std::string& rel, const std::string& content) const {
        // Replaces an existing file. The temporary stream is closed at the end of the statement,
        // so the file is complete on return.
        std::ofstream(file(rel), std::ios::binary) << content;
        return file(rel);
    }
    std::string write(const std::string& rel, const std::vector<uint8_t>& bytes) const {
        std::ofstream(file(rel), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return file(rel);
    }

  private:
    std::string path_;
};

#endif
