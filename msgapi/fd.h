// An owned file descriptor, and whole reads and writes at an offset.
#ifndef NALO_MSGAPI_FD_H
#define NALO_MSGAPI_FD_H

#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { close(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the descriptor held (if any) and takes `fd`.
    void reset(int fd = -1);
    // Closes the descriptor; the result of close(2), 0 when none was held.
    int close();

  private:
    int fd_ = -1;
};

// Opens `path` with open(2) (retrying on EINTR); an invalid Fd on failure,
// errno telling why. New files get mode 0600.
Fd OpenFd(const char* path, int flags, mode_t mode = 0600);

// Opens `path` read-only; a directory counts as a file that cannot be opened
// (an invalid Fd, errno EISDIR).
Fd OpenForReading(const char* path);

// pread/pwrite until `count` bytes are moved, retrying on EINTR and short
// transfers. The number of bytes moved (less than `count` at end of file or
// on an error), or -1 when nothing could be moved because of an error.
ssize_t ReadAt(int fd, void* buf, size_t count, off_t offset);
ssize_t WriteAt(int fd, const void* buf, size_t count, off_t offset);
// pwritev until every piece is written; the bytes written, or -1 when
// nothing could be written. The pieces are consumed.
ssize_t WriteVecAt(int fd, iovec* pieces, size_t count, off_t offset);

// The size of the open file, or -1.
off_t FileSize(int fd);

// Sets the permission bits of an open file; 0 or -1 (errno).
int SetFileMode(int fd, mode_t mode);

// Names. Each returns 0, or -1 with errno set.
// rename(2): `to` is replaced when it exists.
int RenameFile(const char* from, const char* to);
// Gives `from` the name `to` only when no file has it (EEXIST otherwise):
// renameat2 with RENAME_NOREPLACE, or, where the file system does not offer
// it, link(2) followed by the removal of `from`.
int RenameNoReplace(const char* from, const char* to);
int RemoveFile(const char* path);

// Test seam until every file call goes through one file-access interface:
// when set, it is called before each call above that changes a file or a
// directory (WriteAt, WriteVecAt, an OpenFd that creates or truncates,
// SetFileMode, RenameFile, RenameNoReplace, RemoveFile). A non-zero result
// is taken as that call's errno: the call changes nothing and fails.
extern int (*fd_change_hook)();

#endif
