// An Env that reads and never changes what is on disk: the dry run (-n) and
// the configuration check (-t) run through it. The scanner itself writes
// nothing in those modes; this is the second line, should any path (the
// library's own upkeep of a base it opens, a change nobody thought of) try
// to. Every change is refused with EROFS, and counted.
#ifndef NALO_UTIL_READONLY_ENV_H
#define NALO_UTIL_READONLY_ENV_H

#include <cerrno>

#include "util/env.h"

class ReadOnlyEnv : public EnvWrapper {
  public:
    explicit ReadOnlyEnv(Env* base) : EnvWrapper(base) {}

    // Changes refused so far.
    int refused() const { return refused_; }

    int Open(const char* path, int flags, mode_t mode) override {
        if (OpenChangesDisk(flags)) return refuse();
        return EnvWrapper::Open(path, flags, mode);
    }
    ssize_t Write(int, const void*, size_t) override { return refuse(); }
    ssize_t Pwrite(int, const void*, size_t, off_t) override { return refuse(); }
    ssize_t Pwritev(int, const iovec*, int, off_t) override { return refuse(); }
    int Ftruncate(int, off_t) override { return refuse(); }
    int Rename(const char*, const char*) override { return refuse(); }
    int RenameNoReplace(const char*, const char*) override { return refuse(); }
    int Link(const char*, const char*) override { return refuse(); }
    int Unlink(const char*) override { return refuse(); }
    int Mkdir(const char*, mode_t) override { return refuse(); }
    int Fchmod(int, mode_t) override { return refuse(); }

  private:
    int refuse() {
        ++refused_;
        errno = EROFS;
        return -1;
    }
    int refused_ = 0;
};

#endif
