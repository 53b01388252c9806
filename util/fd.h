// An owned file descriptor that remembers the Env it was opened through, and
// whole reads and writes at an offset through that Env.
#ifndef NALO_UTIL_FD_H
#define NALO_UTIL_FD_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

#include "util/env.h"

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
    // Takes `fd`, opened through `env` (null: the default Env).
    Fd(Env* env, int fd) : env_(env ? env : Env::Default()), fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : env_(other.env_), fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { close(); }

    int get() const { return fd_; }
    // The Env every operation on the descriptor goes through.
    Env* env() const { return env_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the descriptor; the result of close(2), 0 when none was held.
    int close();

  private:
    Env* env_ = Env::Default();
    int fd_ = -1;
};

// Opens `path` through `env` (null: the default Env), retrying on EINTR; an
// invalid Fd on failure, errno telling why. New files get mode 0666 less
// the umask, as with every Unix tool: the sysop decides who else (a BBS, an
// editor, a tosser running as another user) may read and write them.
//
// The open never waits: it is made with O_NONBLOCK, so that a FIFO or a
// device under a name cannot hang the run, and a stop signal is never lost
// in an open that is retried for ever. O_NONBLOCK stays set: regular files
// and directories ignore it, and anything else is refused by OpenFile or
// found wanting by its caller.
Fd OpenFd(Env* env, const char* path, int flags, mode_t mode = 0666);

// The errno of an open refused because the name is not a regular file (a
// FIFO, a device, a socket). open(2) itself answers ENXIO for some of them
// (a socket, a FIFO opened for writing with no reader).
constexpr int kNotRegularFile = ENXIO;

// OpenFd for a file that must be a regular file: anything else counts as a
// file that cannot be opened (an invalid Fd, errno EISDIR for a directory,
// kNotRegularFile for the rest).
Fd OpenFile(Env* env, const char* path, int flags, mode_t mode = 0666);

// OpenFile read-only.
Fd OpenForReading(Env* env, const char* path);

// Why an open failed, for a message: strerror, but "not a regular file" for
// kNotRegularFile.
const char* OpenErrorText(int err);

// pread/pwrite until `count` bytes are moved, retrying on EINTR and short
// transfers. The number of bytes moved (less than `count` at end of file or
// on an error), or -1 when nothing could be moved because of an error.
[[nodiscard]] ssize_t ReadAt(const Fd& fd, void* buf, size_t count, off_t offset);
[[nodiscard]] ssize_t WriteAt(const Fd& fd, const void* buf, size_t count, off_t offset);

// Writes the pieces one after another from `offset` on, in as few calls as
// the system allows: true when every byte was written. The pieces are used
// up in the process (bases and lengths change).
[[nodiscard]] bool WriteAtV(const Fd& fd, iovec* pieces, size_t count, off_t offset);

// fstat(2) of the open file; the size of the open file, or -1.
[[nodiscard]] int Fstat(const Fd& fd, struct stat* st);
[[nodiscard]] off_t FileSize(const Fd& fd);

// Names and modes of files, through `env` (null: the default Env), retrying
// on EINTR: 0, or -1 with errno. RenameNoReplace fails with EEXIST when `to`
// exists and never replaces it.
[[nodiscard]] int RenameFile(Env* env, const char* from, const char* to);
[[nodiscard]] int RenameNoReplace(Env* env, const char* from, const char* to);
int RemoveFile(Env* env, const char* path);  // callers that clean up may ignore it
[[nodiscard]] int SetFileMode(const Fd& fd, mode_t mode);

// The first `limit` bytes of a small file, read whole; nothing when it
// cannot be opened.
std::optional<std::string> ReadSmallFile(Env* env, const char* path, off_t limit);

// The same for descriptors held as plain numbers, through the default Env.
Fd OpenFd(const char* path, int flags, mode_t mode = 0666);
Fd OpenForReading(const char* path);
ssize_t ReadAt(int fd, void* buf, size_t count, off_t offset);
ssize_t WriteAt(int fd, const void* buf, size_t count, off_t offset);
off_t FileSize(int fd);

#endif
