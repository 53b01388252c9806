// The owned file descriptor and whole reads and writes.
#include "util/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) {
    close();
    fd_ = fd;
}

int Fd::close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
}

Fd OpenFd(const char* path, int flags, mode_t mode) {
    return Fd(RetryOnEintr([&] { return ::open(path, flags | O_CLOEXEC, mode); }));
}

Fd OpenForReading(const char* path) {
    Fd fd = OpenFd(path, O_RDONLY);
    if (!fd) return fd;
    struct stat st;
    int why = ::fstat(fd.get(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (why != 0) {
        fd.close();
        errno = why;
    }
    return fd;
}

namespace {

// pread or pwrite until `count` bytes are moved.
template <typename Byte, typename Transfer>
ssize_t MoveAt(Transfer transfer, int fd, Byte* buf, size_t count, off_t offset) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = RetryOnEintr(
            [&] { return transfer(fd, buf + done, count - done, offset + off_t(done)); });
        if (n < 0) return done ? ssize_t(done) : -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

}  // namespace

ssize_t ReadAt(int fd, void* buf, size_t count, off_t offset) {
    return MoveAt(::pread, fd, static_cast<char*>(buf), count, offset);
}

ssize_t WriteAt(int fd, const void* buf, size_t count, off_t offset) {
    return MoveAt(::pwrite, fd, static_cast<const char*>(buf), count, offset);
}

off_t FileSize(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return st.st_size;
}
