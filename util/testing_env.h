// Envs for tests: one that makes chosen operations fail, one that simulates a
// stop of the machine. Both wrap another Env (null: the default one).
//
// Both count the same operations, those that can change what is on disk: an
// open that creates or truncates, pwrite, pwritev, write, ftruncate, rename
// (both kinds), link, unlink and mkdir. Reads, stats, listings and closes
// pass untouched and uncounted, so a number N means the same operation in
// either Env, and StopEnv::writes() of a clean run is the range of N a test
// loop walks.
#ifndef NALO_UTIL_TESTING_ENV_H
#define NALO_UTIL_TESTING_ENV_H

#include <cstdint>
#include <map>
#include <string>

#include "util/env.h"

// Fails chosen operations. A fault is an errno (ENOSPC, EIO, EINTR, ...),
// which the operation answers with -1 without doing anything, or
// kShortWrite: a write then moves half its bytes (rounded down) and reports
// that count; any other operation hit by kShortWrite fails with EIO.
class FaultEnv : public EnvWrapper {
  public:
    static constexpr int kShortWrite = -1;

    explicit FaultEnv(Env* base = nullptr) : EnvWrapper(base) {}

    // The nth counted operation from now on (1: the next one) fails once;
    // 0 cancels.
    void FailNth(uint64_t n, int fault);
    // Every counted operation on the file `name` fails: its path as opened,
    // or the last part of that path. (Every retry of an EINTR would fail as
    // well: use FailNth for EINTR.) An empty name cancels.
    void FailFile(std::string name, int fault);
    // Every read (read, pread, map) of the file `name`, named as for FailFile,
    // fails with the errno `fault`. Reads stay uncounted, so that N keeps
    // its meaning. An empty name cancels.
    void FailReads(std::string name, int fault);
    // Every open of the file `name` (named as for FailFile) that creates
    // nothing and asks for the access `access` (O_RDONLY, O_WRONLY, O_RDWR;
    // -1: any) fails with the errno `fault`, uncounted. An empty name cancels.
    void FailOpens(std::string name, int fault, int access = -1);
    // Listings of the directory `dir` (its path as opened, a trailing '/'
    // aside) fail with the errno `fault`, uncounted: the opening of the
    // listing when `after` is 0, else the reading of the entry after the
    // first `after`. An empty name cancels.
    void FailListing(std::string dir, int fault, int after = 0);

    uint64_t operations() const { return operations_; }  // counted so far
    uint64_t faults() const { return faults_; }          // failed here so far

    int Open(const char* path, int flags, mode_t mode) override;
    int Close(int fd) override;
    ssize_t Read(int fd, void* buf, size_t count) override;
    ssize_t Pread(int fd, void* buf, size_t count, off_t offset) override;
    ssize_t Write(int fd, const void* buf, size_t count) override;
    ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset) override;
    ssize_t Pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) override;
    int Ftruncate(int fd, off_t length) override;
    int Rename(const char* from, const char* to) override;
    int RenameNoReplace(const char* from, const char* to) override;
    int Link(const char* from, const char* to) override;
    int Unlink(const char* path) override;
    int Mkdir(const char* path, mode_t mode) override;
    std::unique_ptr<DirReader> OpenDir(const char* path) override;

  private:
    static constexpr int kNone = 0;
    // Counts an operation on `path` (and `other`): the fault to answer, or kNone.
    int Check(const std::string& path, const char* other = nullptr);
    static bool Named(const std::string& path, const std::string& name);
    bool Named(const std::string& path) const { return Named(path, file_); }
    // The fault a read of `fd` answers with, or kNone.
    int ReadFault(int fd);
    // -1 with errno set for a fault that is not a short write.
    static int Fail(int fault);
    std::string PathOf(int fd) const;

    uint64_t operations_ = 0;
    uint64_t faults_ = 0;
    uint64_t fail_at_ = 0;  // operations_ value of the failing one; 0: none
    int nth_fault_ = kNone;
    std::string file_;
    int file_fault_ = kNone;
    std::string read_file_;
    int read_fault_ = kNone;
    std::string open_file_;
    int open_fault_ = kNone;
    int open_access_ = -1;
    std::string listing_dir_;
    int listing_fault_ = kNone;
    int listing_after_ = 0;
    std::map<int, std::string> paths_;  // of the descriptors opened here
};

// Simulates a stop of the machine after the first `stop_after` counted
// operations: every later one does nothing and reports success, as if it
// had worked. An open that would create a file opens what stands under the
// name unchanged (O_EXCL still fails on an existing name) or, where nothing
// stands, a nameless file in memory that takes the writes nobody will see.
// Reads see the disk as the stop left it.
class StopEnv : public EnvWrapper {
  public:
    static constexpr uint64_t kNever = UINT64_MAX;

    explicit StopEnv(Env* base = nullptr, uint64_t stop_after = kNever)
        : EnvWrapper(base), stop_after_(stop_after) {}

    // Counted operations asked for, those after the stop included.
    uint64_t writes() const { return writes_; }
    bool stopped() const { return writes_ > stop_after_; }
    // The first write stopped puts its bytes before the first page boundary
    // it crosses on the disk: a process killed inside a write across pages
    // leaves it cut there.
    void CutAtPage() { cut_ = true; }

    int Open(const char* path, int flags, mode_t mode) override;
    ssize_t Write(int fd, const void* buf, size_t count) override;
    ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset) override;
    ssize_t Pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) override;
    int Ftruncate(int fd, off_t length) override;
    int Rename(const char* from, const char* to) override;
    int RenameNoReplace(const char* from, const char* to) override;
    int Link(const char* from, const char* to) override;
    int Unlink(const char* path) override;
    int Mkdir(const char* path, mode_t mode) override;

  private:
    // Counts one operation: true while it may still reach the disk.
    bool Reaches() { return ++writes_ <= stop_after_; }

    uint64_t stop_after_;
    uint64_t writes_ = 0;
    bool cut_ = false;
};

#endif
