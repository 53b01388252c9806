// The file helpers the doctor's parts share (see internal.h).
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "doctor/internal.h"
#include "msgenv.h"
#include "util/env.h"
#include "util/fd.h"

namespace doctor::internal {

std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string Num(uint64_t v) {
    return std::to_string(v);
}

namespace {

// What the last file LoadWhole refused for its size claimed (with EFBIG).
std::string last_claim;

}  // namespace

std::string Why(const std::string& what) {
    if (errno == EFBIG && !last_claim.empty()) return what + ": " + last_claim;
    return what + ": " + std::strerror(errno);
}

int LoadWhole(Env* env, const std::string& path, Bytes* out) {
    out->clear();
    Fd fd = OpenForReading(env, path.c_str());
    if (!fd) return errno == ENOENT ? 1 : -1;
    struct stat st;
    if (Fstat(fd, &st) != 0) return -1;
    const off_t size = st.st_size;
    if (uint64_t(size) > uint64_t(st.st_blocks) * 512 + kHoleWindow) {
        last_claim = "its size is " + Num(uint64_t(size)) + " bytes, but it holds only " +
                     Num(uint64_t(st.st_blocks) * 512) +
                     " on disk (a sparse file, or a size that lies); not read";
        errno = EFBIG;
        return -1;
    }
    try {
        out->resize(size_t(size));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    if (size == 0) return 0;
    ssize_t got = ReadAt(fd, out->data(), out->size(), 0);
    if (got < 0) return -1;
    out->resize(size_t(got));  // a file cut short meanwhile is read as it is
    return 0;
}

std::string Backup(const std::string& path) {
    return path + ".old";
}

bool Exists(Env* env, const std::string& path) {
    struct stat st;
    return env->Stat(path.c_str(), &st) == 0;
}

ino_t Inode(Env* env, const std::string& path) {
    struct stat st;
    return env->Stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

int LinkFile(Env* env, const std::string& from, const std::string& to) {
    return RetryOnEintr([&] { return env->Link(from.c_str(), to.c_str()); });
}

std::string OpenForWritingElsewhere(Env* env, const std::string& name,
                                    std::initializer_list<const char*> exts) {
    // A program that has the base open may have read the header and wait
    // for the lock to change it: once it has the lock, it would write into
    // the old files. A read lease is refused while anyone has a file open
    // for writing (unknown where leases are not to be had).
    for (const char* ext : exts) {
        Fd probe = OpenFd(env, (name + ext).c_str(), O_RDONLY);
        if (!probe) continue;
        if (env->SetLease(probe.get(), F_RDLCK) == 0) {
            (void)env->SetLease(probe.get(), F_UNLCK);
        } else if (errno == EAGAIN) {
            return name + ext +
                   ": open for writing in another program (a tosser, an editor or NALO "
                   "itself at work); run nalofix between their runs";
        }
    }
    return "";
}

std::string KeptOldFiles(Env* env, const std::string& name,
                         std::initializer_list<const char*> exts) {
    for (const char* ext : exts)
        if (Exists(env, Backup(name + ext)))
            return Backup(name + ext) +
                   " exists: an earlier repair or pack kept the old files there; look at them "
                   "and remove them first";
    return "";
}

void DropNewFiles(Env* env, std::vector<BesideFile>* made) {
    for (BesideFile& f : *made) {
        f.fd.close();
        RemoveFile(env, f.path.c_str());
    }
    made->clear();
}

std::string WriteNewFiles(Env* env, const std::string& name, const NewFiles& files,
                          std::vector<BesideFile>* made) {
    const std::string dir = DirectoryOf(name);
    auto fail = [&](const std::string& why) {
        DropNewFiles(env, made);
        return why;
    };
    for (const auto& [ext, bytes] : files) {
        BesideFile f = CreateBeside(env, dir);
        if (!f.fd)
            return fail(Why("cannot create a new file in `" + (dir.empty() ? "." : dir) + "'"));
        made->push_back(std::move(f));
        BesideFile& nf = made->back();
        if (!bytes->empty() &&
            WriteAt(nf.fd, bytes->data(), bytes->size(), 0) != ssize_t(bytes->size())) {
            if (errno == 0) errno = ENOSPC;
            return fail(Why("cannot write the new " + name + ext));
        }
        // The new file takes the old one's permissions: the sysop chose who
        // else may read and write the base.
        struct stat st;
        if (env->Stat((name + ext).c_str(), &st) == 0 &&
            SetFileMode(nf.fd, st.st_mode & 07777) != 0)
            return fail(Why("cannot set the permissions of the new " + name + ext));
        if (nf.fd.close() != 0) return fail(Why("cannot write the new " + name + ext));
    }
    return "";
}

}  // namespace doctor::internal
