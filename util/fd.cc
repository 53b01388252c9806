// The owned file descriptor and whole reads and writes.
#include "util/fd.h"

#include <algorithm>
#include <climits>
#include <cstring>

// Owns a descriptor together with the Env it belongs to, and finishes transfers that a system call
// may leave short. Opening runs from OpenForReading through OpenFile, which admits regular files
// only, to OpenFd; reads and writes at an offset meet in MoveAt, while WriteAtV keeps a loop of
// its own. Overloads that take a bare descriptor or no Env use Env::Default(). Move assignment
// closes the descriptor held before and leaves the other object without one.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        close();
        env_ = other.env_;
        fd_ = other.release();
    }
    return *this;
}

// Gives up ownership without closing; the caller must close the descriptor from here on.
int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closing an empty Fd succeeds, and fd_ is cleared even when the call fails, so a second close
// does nothing.
int Fd::close() {
    if (fd_ < 0) return 0;
    // Not retried: after EINTR the descriptor is gone already on Linux.
    int rc = env_->Close(fd_);
    fd_ = -1;
    return rc;
}

// O_NONBLOCK keeps the open of a FIFO without a writer from waiting, and O_CLOEXEC keeps the
// descriptor out of programs started later.
Fd OpenFd(Env* env, const char* path, int flags, mode_t mode) {
    if (!env) env = Env::Default();
    return Fd(env,
              RetryOnEintr([&] { return env->Open(path, flags | O_CLOEXEC | O_NONBLOCK, mode); }));
}

Fd OpenFile(Env* env, const char* path, int flags, mode_t mode) {
    Fd fd = OpenFd(env, path, flags, mode);
    if (!fd) return fd;
    struct stat st;
    // The type is asked of the open descriptor, not of the path, so the answer holds for the very
    // file that was opened even if the name changes meanwhile.
    int why = Fstat(fd, &st) != 0   ? errno
              : S_ISREG(st.st_mode) ? 0
              : S_ISDIR(st.st_mode) ? EISDIR
                                    : kNotRegularFile;
    if (why != 0) {
        fd.close();
        // Set after the close, which could overwrite errno; the caller then sees an empty Fd and
        // the reason.
        errno = why;
    }
    return fd;
}

Fd OpenForReading(Env* env, const char* path) {
    return OpenFile(env, path, O_RDONLY);
}

const char* OpenErrorText(int err) {
    return err == kNotRegularFile ? "not a regular file" : std::strerror(err);
}

namespace {

// pread or pwrite until `count` bytes are moved.
template <typename Byte, typename Transfer>
ssize_t MoveAt(Transfer transfer, Byte* buf, size_t count, off_t offset) {
    size_t done = 0;
    while (done < count) {
        ssize_t n =
            RetryOnEintr([&] { return transfer(buf + done, count - done, offset + off_t(done)); });
        // An error after some progress returns the bytes moved so far, so callers must compare the
        // result with `count`; -1 means that nothing was moved.
        if (n < 0) return done ? ssize_t(done) : -1;
        // For a read this is the end of the file.
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

ssize_t ReadThrough(Env* env, int fd, void* buf, size_t count, off_t offset) {
    return MoveAt([&](char* p, size_t n, off_t at) { return env->Pread(fd, p, n, at); },
                  static_cast<char*>(buf), count, offset);
}

ssize_t WriteThrough(Env* env, int fd, const void* buf, size_t count, off_t offset) {
    return MoveAt([&](const char* p, size_t n, off_t at) { return env->Pwrite(fd, p, n, at); },
                  static_cast<const char*>(buf), count, offset);
}

off_t SizeThrough(Env* env, int fd) {
    struct stat st;
    if (env->Fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

}  // namespace

ssize_t ReadAt(const Fd& fd, void* buf, size_t count, off_t offset) {
    return ReadThrough(fd.env(), fd.get(), buf, count, offset);
}

ssize_t WriteAt(const Fd& fd, const void* buf, size_t count, off_t offset) {
    return WriteThrough(fd.env(), fd.get(), buf, count, offset);
}

// Uses up the caller's array: bases and lengths are advanced as bytes go out, so it cannot be used
// again afterwards. On false, earlier pieces may already be in the file.
bool WriteAtV(const Fd& fd, iovec* pieces, size_t count, off_t offset) {
    size_t i = 0;
    while (i < count && pieces[i].iov_len == 0) ++i;
    while (i < count) {
        // One call takes at most IOV_MAX pieces; the outer loop sends the rest.
        int n = int(std::min<size_t>(count - i, IOV_MAX));
        ssize_t done =
            RetryOnEintr([&] { return fd.env()->Pwritev(fd.get(), pieces + i, n, offset); });
        if (done <= 0) return false;
        offset += done;
        // Step over what was written; a piece written in part goes again
        // from where the write stopped.
        for (size_t left = size_t(done); left > 0;) {
            // With pieces of 4 and 6 bytes and 7 written, the first is used up and the second
            // moves on by 3, leaving 3 for the next call.
            size_t take = std::min(left, pieces[i].iov_len);
            pieces[i].iov_base = static_cast<char*>(pieces[i].iov_base) + take;
            pieces[i].iov_len -= take;
            left -= take;
            if (pieces[i].iov_len == 0) ++i;
        }
        while (i < count && pieces[i].iov_len == 0) ++i;
    }
    return true;
}

int Fstat(const Fd& fd, struct stat* st) {
    return fd.env()->Fstat(fd.get(), st);
}

off_t FileSize(const Fd& fd) {
    return SizeThrough(fd.env(), fd.get());
}

Fd OpenFd(const char* path, int flags, mode_t mode) {
    return OpenFd(Env::Default(), path, flags, mode);
}

Fd OpenForReading(const char* path) {
    return OpenForReading(Env::Default(), path);
}

ssize_t ReadAt(int fd, void* buf, size_t count, off_t offset) {
    return ReadThrough(Env::Default(), fd, buf, count, offset);
}

ssize_t WriteAt(int fd, const void* buf, size_t count, off_t offset) {
    return WriteThrough(Env::Default(), fd, buf, count, offset);
}

off_t FileSize(int fd) {
    return SizeThrough(Env::Default(), fd);
}

namespace {
// Lets the path helpers below take a null Env for the default one.
Env* Or(Env* env) {
    return env ? env : Env::Default();
}
}  // namespace

int RenameFile(Env* env, const char* from, const char* to) {
    return RetryOnEintr([&] { return Or(env)->Rename(from, to); });
}

int RenameNoReplace(Env* env, const char* from, const char* to) {
    return RetryOnEintr([&] { return Or(env)->RenameNoReplace(from, to); });
}

int RemoveFile(Env* env, const char* path) {
    return RetryOnEintr([&] { return Or(env)->Unlink(path); });
}

// Null means that the open failed, with errno telling why. A file longer than `limit` is cut
// there, and a read error ends the loop with the bytes read before it.
std::optional<std::string> ReadSmallFile(Env* env, const char* path, off_t limit) {
    Fd fd = OpenForReading(env, path);
    if (!fd) return std::nullopt;
    std::string bytes;
    // Pieces that double: a file of any size in a few reads, and a short
    // read is its end.
    size_t piece = 64 * 1024;
    for (off_t at = 0; at < limit; piece *= 2) {
        // With a limit of 100 KiB the first read asks for 64 KiB and the second for the remaining
        // 36, not 128.
        const size_t want = size_t(std::min<off_t>(off_t(piece), limit - at));
        bytes.resize(size_t(at) + want);
        const ssize_t n = ReadAt(fd, bytes.data() + at, want, at);
        if (n > 0) at += n;
        // Drops the part of the buffer that the read did not fill, so the string holds file bytes
        // only.
        bytes.resize(size_t(at));
        if (n <= 0 || size_t(n) < want) break;
    }
    return bytes;
}

int SetFileMode(const Fd& fd, mode_t mode) {
    return RetryOnEintr([&] { return fd.env()->Fchmod(fd.get(), mode); });
}
