/*
 * Gives a test a uniquely named temporary directory and moves whole files in and out in binary
 * mode, so their bytes stay unchanged.
 */
#include "testsupport/scratch.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // Inserting from an empty file sets failbit on `s`, which does not throw; the result is an
    // empty string.
    s << in.rdbuf();
    return s.str();
}

unsigned created_mode(unsigned requested) {
    // The mask can be read only by setting it, so the old value goes back at once; 0666 under 022
    // gives 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return requested & ~static_cast<unsigned>(mask);
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

Scratch::Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nalo-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so `tmpl` holds the real name afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

Scratch::~Scratch() {
    // With an error_code, a failed removal is not thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string Scratch::write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = file(rel);
    std::filesystem::create_directories(p.parent_path());
    write_file(p.string(), content);
    return p.string();
}

bool Scratch::exists(const std::string& rel) const {
    return std::filesystem::exists(file(rel));
}

void Scratch::mkdir(const std::string& rel) const {
    std::filesystem::create_directories(file(rel));
}
