// The file-access seam. Every file operation of the library and the program
// goes through an Env, so that a test can put one in between that fails any
// operation or stops the machine after any write.
//
// Each operation is the POSIX call of the same name and answers as it does:
// -1 (or a short count) with errno set on failure. None of them retries on
// EINTR or finishes a short transfer; the helpers of fd.h do that for every
// caller, so a test Env can hand back EINTR or a short write and see it
// handled.
#ifndef NALO_UTIL_ENV_H
#define NALO_UTIL_ENV_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>

struct DirEntry {
    enum class Type : uint8_t { File, Directory, Other };
    const char* name = nullptr;  // valid until the reader moves on or goes
    Type type = Type::Other;     // of what a symbolic link leads to
};

// An open directory, read one entry at a time so that a directory of any
// size costs no memory ("." and ".." are left out).
class DirReader {
  public:
    virtual ~DirReader() = default;
    // The next entry in directory order: 1, 0 at the end, -1 with errno.
    virtual int Next(DirEntry* entry) = 0;
    // stat(2) of the entry `name` of this directory.
    virtual int Stat(const char* name, struct stat* st) = 0;
};

class Env {
  public:
    virtual ~Env() = default;

    // The plain POSIX Env; lives as long as the process.
    static Env* Default();

    virtual int Open(const char* path, int flags, mode_t mode) = 0;
    virtual int Close(int fd) = 0;
    virtual ssize_t Read(int fd, void* buf, size_t count) = 0;
    virtual ssize_t Pread(int fd, void* buf, size_t count, off_t offset) = 0;
    virtual ssize_t Write(int fd, const void* buf, size_t count) = 0;
    virtual ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset) = 0;
    virtual ssize_t Pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) = 0;
    virtual int Fstat(int fd, struct stat* st) = 0;
    virtual int Stat(const char* path, struct stat* st) = 0;
    virtual int Ftruncate(int fd, off_t length) = 0;
    virtual int Rename(const char* from, const char* to) = 0;
    // Like Rename, but fails with EEXIST when `to` exists, never replacing it.
    virtual int RenameNoReplace(const char* from, const char* to) = 0;
    virtual int Link(const char* from, const char* to) = 0;
    virtual int Unlink(const char* path) = 0;
    virtual int Mkdir(const char* path, mode_t mode) = 0;
    virtual int Fchmod(int fd, mode_t mode) = 0;
    // Takes (F_WRLCK, F_RDLCK) or drops (F_UNLCK) an advisory lock on the
    // bytes [start, start + len) of the open file, without waiting: 0, or -1
    // with errno (EAGAIN when another holds it). The lock belongs to the open
    // file, not to the process, so another descriptor of the same file in
    // this process is kept out as well, and closing one does not drop it.
    virtual int LockRange(int fd, short type, off_t start, off_t len) = 0;
    // Whether another open file holds a lock that would keep a lock of
    // `type` on those bytes out: 1, 0, or -1 with errno. Takes nothing, so
    // asking keeps nobody out even for a moment.
    virtual int LockConflict(int fd, short type, off_t start, off_t len) = 0;
    // Takes (F_RDLCK) or drops (F_UNLCK) a lease on the open file: 0, or -1
    // with errno. A read lease is refused with EAGAIN while any process has
    // the file open for writing; EACCES when the file is not ours.
    virtual int SetLease(int fd, int type) = 0;
    // The directory's entries; null with errno when it cannot be opened.
    virtual std::unique_ptr<DirReader> OpenDir(const char* path) = 0;
};

// Whether an open with these flags can change what is on disk.
inline bool OpenChangesDisk(int flags) {
    return (flags & (O_CREAT | O_TRUNC)) != 0;
}

// Passes every operation on to another Env; the test Envs override the
// operations they stand in for.
class EnvWrapper : public Env {
  public:
    explicit EnvWrapper(Env* base) : base_(base ? base : Env::Default()) {}
    Env* base() const { return base_; }

    int Open(const char* path, int flags, mode_t mode) override {
        return base_->Open(path, flags, mode);
    }
    int Close(int fd) override { return base_->Close(fd); }
    ssize_t Read(int fd, void* buf, size_t count) override { return base_->Read(fd, buf, count); }
    ssize_t Pread(int fd, void* buf, size_t count, off_t offset) override {
        return base_->Pread(fd, buf, count, offset);
    }
    ssize_t Write(int fd, const void* buf, size_t count) override {
        return base_->Write(fd, buf, count);
    }
    ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset) override {
        return base_->Pwrite(fd, buf, count, offset);
    }
    ssize_t Pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) override {
        return base_->Pwritev(fd, iov, iovcnt, offset);
    }
    int Fstat(int fd, struct stat* st) override { return base_->Fstat(fd, st); }
    int Stat(const char* path, struct stat* st) override { return base_->Stat(path, st); }
    int Ftruncate(int fd, off_t length) override { return base_->Ftruncate(fd, length); }
    int Rename(const char* from, const char* to) override { return base_->Rename(from, to); }
    int RenameNoReplace(const char* from, const char* to) override {
        return base_->RenameNoReplace(from, to);
    }
    int Link(const char* from, const char* to) override { return base_->Link(from, to); }
    int Unlink(const char* path) override { return base_->Unlink(path); }
    int Mkdir(const char* path, mode_t mode) override { return base_->Mkdir(path, mode); }
    int Fchmod(int fd, mode_t mode) override { return base_->Fchmod(fd, mode); }
    int LockRange(int fd, short type, off_t start, off_t len) override {
        return base_->LockRange(fd, type, start, len);
    }
    int LockConflict(int fd, short type, off_t start, off_t len) override {
        return base_->LockConflict(fd, type, start, len);
    }
    int SetLease(int fd, int type) override { return base_->SetLease(fd, type); }
    std::unique_ptr<DirReader> OpenDir(const char* path) override { return base_->OpenDir(path); }

  private:
    Env* base_;
};

#endif
