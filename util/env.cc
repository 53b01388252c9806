// The plain POSIX Env.
#include "util/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Apart from RenameNoReplace, LockConflict and OpenDir, the calls hand back the system's result
// and errno as they are, so short reads and writes and EINTR are left to the caller. The object
// has no fields, which lets one instance serve the whole process.
class PosixEnv final : public Env {
  public:
    int Open(const char* path, int flags, mode_t mode) override {
        return ::open(path, flags, mode);
    }
    int Close(int fd) override { return ::close(fd); }
    ssize_t Read(int fd, void* buf, size_t count) override { return ::read(fd, buf, count); }
    ssize_t Pread(int fd, void* buf, size_t count, off_t offset) override {
        return ::pread(fd, buf, count, offset);
    }
    ssize_t Write(int fd, const void* buf, size_t count) override {
        return ::write(fd, buf, count);
    }
    ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset) override {
        return ::pwrite(fd, buf, count, offset);
    }
    ssize_t Pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) override {
        return ::pwritev(fd, iov, iovcnt, offset);
    }
    int Fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
    int Stat(const char* path, struct stat* st) override { return ::stat(path, st); }
    int Ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
    int Rename(const char* from, const char* to) override { return ::rename(from, to); }
    int RenameNoReplace(const char* from, const char* to) override;
    int Link(const char* from, const char* to) override { return ::link(from, to); }
    int Unlink(const char* path) override { return ::unlink(path); }
    int Mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
    int Fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
    // An OFD lock belongs to the open file description, not to the process: two separate opens of
    // one file conflict even within a process. F_OFD_SETLK does not wait; a range held elsewhere
    // gives -1 at once. Type F_UNLCK releases the range.
    int LockRange(int fd, short type, off_t start, off_t len) override {
        struct flock lock = Range(type, start, len);
        return ::fcntl(fd, F_OFD_SETLK, &lock);
    }
    int LockConflict(int fd, short type, off_t start, off_t len) override {
        struct flock lock = Range(type, start, len);
        // The kernel overwrites `lock` with a lock that stands in the way, or sets only its type
        // to F_UNLCK when there is none. Hence 1 for a conflict, 0 for a free range, -1 for a
        // failed query.
        if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return -1;
        return lock.l_type == F_UNLCK ? 0 : 1;
    }
    int SetLease(int fd, int type) override { return ::fcntl(fd, F_SETLEASE, type); }
    std::unique_ptr<DirReader> OpenDir(const char* path) override;

  private:
    static struct flock Range(short type, off_t start, off_t len) {
        // The zeroed l_pid is needed: the OFD commands refuse any other value with EINVAL. A `len`
        // of 0 reaches to the end of the file, however far it grows.
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = start;
        lock.l_len = len;
        return lock;
    }
};

int PosixEnv::RenameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // Only these two codes lead to the fallback. Any other, such as EEXIST for a taken name, is
    // the final answer, with errno kept for the caller.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: link(2) fails as well when the name
    // exists, and the old name goes once the new one stands.
    if (::link(from, to) != 0) return -1;
    return ::unlink(from);
}

DirEntry::Type TypeOf(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return DirEntry::Type::File;
    if (S_ISDIR(st.st_mode)) return DirEntry::Type::Directory;
    return DirEntry::Type::Other;
}

class PosixDirReader final : public DirReader {
  public:
    explicit PosixDirReader(DIR* dir) : dir_(dir) {}
    ~PosixDirReader() override { ::closedir(dir_); }

    int Next(DirEntry* entry) override {
        for (;;) {
            // readdir returns null both at the end and on failure, and leaves errno alone at the
            // end, so it must be cleared before each call.
            errno = 0;
            struct dirent* de = ::readdir(dir_);
            if (!de) return errno == 0 ? 0 : -1;
            const char* n = de->d_name;
            if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
            entry->name = n;
            // Stays for sockets, devices and the like, and for a link whose target cannot be
            // reached.
            entry->type = DirEntry::Type::Other;
            if (de->d_type == DT_REG) {
                entry->type = DirEntry::Type::File;
            } else if (de->d_type == DT_DIR) {
                entry->type = DirEntry::Type::Directory;
            } else if (de->d_type == DT_LNK || de->d_type == DT_UNKNOWN) {
                // Some file systems leave the type open; a link counts as
                // what it leads to.
                struct stat st;
                // Flags 0 follow links, and the name is resolved against the open directory,
                // whatever the working directory is.
                if (::fstatat(::dirfd(dir_), n, &st, 0) == 0) entry->type = TypeOf(st);
            }
            return 1;
        }
    }

    int Stat(const char* name, struct stat* st) override {
        return ::fstatat(::dirfd(dir_), name, st, 0);
    }

  private:
    DIR* dir_;
};

std::unique_ptr<DirReader> PosixEnv::OpenDir(const char* path) {
    DIR* dir = ::opendir(path);
    if (!dir) return nullptr;
    // The reader takes over `dir` and closes it in its destructor. When the allocation fails no
    // constructor runs, so the stream must be closed here.
    std::unique_ptr<DirReader> reader(new (std::nothrow) PosixDirReader(dir));
    if (!reader) {
        ::closedir(dir);
        // Set after closedir, which may change errno itself.
        errno = ENOMEM;
    }
    return reader;
}

}  // namespace

Env* Env::Default() {
    // Never destroyed: descriptors may still be closed through it while the
    // process ends. Built in static storage, not on the heap, so that a copy
    // inside a shared library that is unloaded leaves nothing behind.
    alignas(PosixEnv) static unsigned char storage[sizeof(PosixEnv)];
    // The static pointer makes the construction happen once, on the first call, even when threads
    // race for it.
    static PosixEnv* const env = new (storage) PosixEnv;
    return env;
}
