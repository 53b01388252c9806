// An Env that keeps its files in memory: a tree of paths with bytes,
// directories, descriptors and hard links. It lets a reader run on made-up
// files in microseconds without touching a disk (the fuzz targets use it).
//
// Each operation answers as its POSIX call does for one process alone on a
// local file system: -1 with errno for the usual failures (ENOENT, EEXIST,
// EISDIR, EBADF, ...). Paths are compared after dropping empty and "."
// components, so "a//b/" and "./a/b" name the same entry; ".." is an
// ordinary name. The directory of relative paths ("" or ".") and the root
// "/" always exist.
#ifndef NALO_UTIL_MEM_ENV_H
#define NALO_UTIL_MEM_ENV_H

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/env.h"

class MemEnv final : public Env {
  public:
    MemEnv();
    ~MemEnv() override;
    MemEnv(const MemEnv&) = delete;
    MemEnv& operator=(const MemEnv&) = delete;

    // Puts a file with these bytes, creating the directories above it and
    // replacing a file of that name.
    void PutFile(std::string_view path, std::string_view bytes);
    // Creates a directory and those above it.
    void MakeDirs(std::string_view path);
    // The bytes of a file, or nothing when no file has that name.
    std::optional<std::string> GetFile(std::string_view path) const;
    // Every file below `dir` (all of them for ""), by normalised path;
    // directories are left out.
    std::map<std::string, std::string> Files(std::string_view dir = "") const;

    // A write or truncation that would make a file larger than this fails
    // with ENOSPC, as on a small disk, so that a damaged length field cannot
    // make a test allocate gigabytes.
    void SetFileSizeLimit(uint64_t bytes) { size_limit_ = bytes; }
    // Descriptors open now.
    std::size_t open_descriptors() const { return fds_.size(); }

    int Open(const char* path, int flags, mode_t mode) override;
    int Close(int fd) override;
    ssize_t Read(int fd, void* buf, size_t count) override;
    ssize_t Pread(int fd, void* buf, size_t count, off_t offset) override;
    ssize_t Write(int fd, const void* buf, size_t count) override;
    ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset) override;
    ssize_t Pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) override;
    int Fstat(int fd, struct stat* st) override;
    int Stat(const char* path, struct stat* st) override;
    int Ftruncate(int fd, off_t length) override;
    int Rename(const char* from, const char* to) override;
    int RenameNoReplace(const char* from, const char* to) override;
    int Link(const char* from, const char* to) override;
    int Unlink(const char* path) override;
    int Mkdir(const char* path, mode_t mode) override;
    int Fchmod(int fd, mode_t mode) override;
    // No other process shares these files: a lock is always granted.
    int LockRange(int fd, short type, off_t start, off_t len) override;
    int LockConflict(int fd, short type, off_t start, off_t len) override;
    // A read lease is refused while any descriptor has the file open for
    // writing, as the kernel does.
    int SetLease(int fd, int type) override;
    std::unique_ptr<DirReader> OpenDir(const char* path) override;

    struct Node;
    struct Descriptor;

  private:
    class Reader;

    // The entry of a normalised path; null when none (the two roots are
    // entries of their own).
    Node* Find(const std::string& path) const;
    bool IsDir(const std::string& path) const;
    // 0 when the directory a new entry at `path` goes into exists, else the
    // errno to fail with.
    int ParentError(const std::string& path) const;
    Descriptor* Get(int fd);
    ssize_t WriteNode(Node& node, const void* buf, size_t count, uint64_t offset);
    void Stamp(Node& node);

    std::map<std::string, std::shared_ptr<Node>> entries_;
    std::map<int, std::unique_ptr<Descriptor>> fds_;
    uint64_t size_limit_ = UINT64_MAX;
    uint64_t next_ino_ = 1;
};

#endif
