// The owned file descriptor and whole reads and writes.
#include "fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

// Wraps the POSIX file calls: a descriptor that closes itself, reads and writes at an offset that
// carry on until the whole count is moved, and changes of names and modes. Functions that change a
// file first ask Refused, which consults this shared hook; a non-zero answer goes into errno and
// the call fails before reaching the system. Errors come back as an invalid Fd or -1, but a
// transfer that stops midway returns the bytes already moved.
int (*fd_change_hook)() = nullptr;

namespace {

// 0 when the change may be made; else the errno the hook asks for, set.
int Refused() {
    if (!fd_change_hook) return 0;
    int err = fd_change_hook();
    if (err != 0) errno = err;
    return err;
}

}  // namespace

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
    // Forgotten even when close fails: Linux has already freed the number by then, and a second
    // close could hit a file opened since.
    fd_ = -1;
    return rc;
}

Fd OpenFd(const char* path, int flags, mode_t mode) {
    if ((flags & (O_CREAT | O_TRUNC)) && Refused()) return Fd();
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return Fd(fd);
}

Fd OpenForReading(const char* path) {
    Fd fd = OpenFd(path, O_RDONLY);
    if (!fd) return fd;
    struct stat st;
    // The reason is kept in a local because closing the descriptor may overwrite errno before the
    // caller reads it.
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
        ssize_t n = transfer(fd, buf + done, count - done, offset + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        // Bytes already moved outweigh the error, so callers must compare the result with count
        // and not just test for -1.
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
    if (Refused()) return -1;
    return MoveAt(::pwrite, fd, static_cast<const char*>(buf), count, offset);
}

ssize_t WriteVecAt(int fd, iovec* pieces, size_t count, off_t offset) {
    if (Refused()) return -1;
    size_t i = 0, done = 0;
    while (i < count) {
        // Empty pieces are skipped first, so a write that returns 0 below means no progress and
        // ends the loop.
        if (pieces[i].iov_len == 0) {
            ++i;
            continue;
        }
        int n = int(std::min<size_t>(count - i, IOV_MAX));
        ssize_t w = ::pwritev(fd, &pieces[i], n, offset + off_t(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return done ? ssize_t(done) : -1;
        done += size_t(w);
        // Steps over what was written. With pieces of 10 and 20 bytes and w = 15, the first is
        // emptied and the second moves on by 5, leaving 15 for the next round.
        for (size_t left = size_t(w); left > 0;) {
            if (left >= pieces[i].iov_len) {
                left -= pieces[i].iov_len;
                pieces[i].iov_len = 0;
                ++i;
            } else {
                pieces[i].iov_base = static_cast<char*>(pieces[i].iov_base) + left;
                pieces[i].iov_len -= left;
                left = 0;
            }
        }
    }
    return ssize_t(done);
}

off_t FileSize(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

int SetFileMode(int fd, mode_t mode) {
    if (Refused()) return -1;
    return ::fchmod(fd, mode);
}

int RenameFile(const char* from, const char* to) {
    if (Refused()) return -1;
    return ::rename(from, to);
}

int RenameNoReplace(const char* from, const char* to) {
    if (Refused()) return -1;
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // These three errors mean the flag or the call is not supported here; others, such as EEXIST,
    // are the real answer and must not reach the fallback.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    // link(2) fails as well when the name is taken; the old name then goes.
    if (::link(from, to) != 0) return -1;
    ::unlink(from);
    return 0;
}

int RemoveFile(const char* path) {
    if (Refused()) return -1;
    return ::unlink(path);
}
