// An owned file descriptor, and whole reads and writes at an offset.
#ifndef NALO_UTIL_FD_H
#define NALO_UTIL_FD_H

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

// Calls `op` until it no longer fails with EINTR: a signal arriving during a
// system call is no failure of the call. `op` returns a negative value and
// sets errno when it fails.
template <typename Op>
auto RetryOnEintr(Op op) -> decltype(op()) {
    for (;;) {
        auto result = op();
        if (result >= 0 || errno != EINTR) return result;
    }
}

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

// The size of the open file, or -1.
off_t FileSize(int fd);

#endif
