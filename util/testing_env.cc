// The fault and stop Envs.
#include "util/testing_env.h"

#include <fcntl.h>
#include <sys/mman.h>  // memfd_create

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

// ---------------------------------------------------------------------------
// FaultEnv

void FaultEnv::FailNth(uint64_t n, int fault) {
    // Stored as an absolute count: after 10 operations, n = 3 gives 13, and Check, which counts
    // before it compares, fails the third from now. Zero disarms the fault.
    fail_at_ = n == 0 ? 0 : operations_ + n;
    nth_fault_ = fault;
}

void FaultEnv::FailFile(std::string name, int fault) {
    // There is one such rule at a time: a further call replaces it. Unlike the fault of FailNth it
    // stays in force after it has struck.
    file_ = std::move(name);
    file_fault_ = fault;
}

void FaultEnv::FailReads(std::string name, int fault) {
    read_file_ = std::move(name);
    read_fault_ = fault;
}

void FaultEnv::FailOpens(std::string name, int fault, int access) {
    open_file_ = std::move(name);
    open_fault_ = fault;
    // A negative value makes the fault apply to any access mode; see Open.
    open_access_ = access;
}

void FaultEnv::FailListing(std::string dir, int fault, int after) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Stored without trailing slashes, since OpenDir strips them from its path and then compares
    // the two exactly.
    listing_dir_ = std::move(dir);
    listing_fault_ = fault;
    listing_after_ = after;
}

// Matches whole components at the end of a path: "data" matches "dir/data" but not "mydata". An
// empty name matches nothing, so a fault that was not set stays silent.
bool FaultEnv::Named(const std::string& path, const std::string& name) {
    if (name.empty() || path.size() < name.size()) return false;
    if (path == name) return true;
    // Only a longer path can end in "/" and the name.
    if (path.size() == name.size()) return false;
    size_t at = path.size() - name.size();
    return path[at - 1] == '/' && path.compare(at, std::string::npos, name) == 0;
}

// Does not advance operations_, so reads neither use up nor shift the count that FailNth waits
// for.
int FaultEnv::ReadFault(int fd) {
    if (!Named(PathOf(fd), read_file_)) return kNone;
    ++faults_;
    return read_fault_;
}

// Run once for each changing operation. `other` is the second path of a rename or link and null
// elsewhere; a match on either name is enough.
int FaultEnv::Check(const std::string& path, const char* other) {
    ++operations_;
    int fault = kNone;
    if (fail_at_ != 0 && operations_ == fail_at_) {
        fault = nth_fault_;
        // Strikes once. It also goes before the fault by name when both would apply to this
        // operation.
        fail_at_ = 0;
    } else if (Named(path) || (other && Named(other))) {
        fault = file_fault_;
    }
    if (fault != kNone) ++faults_;
    return fault;
}

int FaultEnv::Fail(int fault) {
    // kShortWrite is no errno value; an operation that cannot be done by half reports EIO in its
    // place.
    errno = fault == kShortWrite ? EIO : fault;
    return -1;
}

// The path as given to Open; a later rename does not change it. Unknown descriptors give an empty
// string.
std::string FaultEnv::PathOf(int fd) const {
    auto it = paths_.find(fd);
    return it == paths_.end() ? std::string() : it->second;
}

int FaultEnv::Open(const char* path, int flags, mode_t mode) {
    // Opens that change the disk count as operations and go through Check; the fault of FailOpens
    // applies to the remaining ones only.
    if (OpenChangesDisk(flags)) {
        if (int fault = Check(path)) return Fail(fault);
    } else if (Named(path, open_file_) &&
               (open_access_ < 0 || (flags & O_ACCMODE) == open_access_)) {
        ++faults_;
        return Fail(open_fault_);
    }
    int fd = base()->Open(path, flags, mode);
    if (fd >= 0) paths_[fd] = path;
    return fd;
}

int FaultEnv::Close(int fd) {
    // Forgotten before the base frees the number, which a later open may get again.
    paths_.erase(fd);
    return base()->Close(fd);
}

ssize_t FaultEnv::Read(int fd, void* buf, size_t count) {
    if (int fault = ReadFault(fd)) return Fail(fault);
    return base()->Read(fd, buf, count);
}

ssize_t FaultEnv::Pread(int fd, void* buf, size_t count, off_t offset) {
    if (int fault = ReadFault(fd)) return Fail(fault);
    return base()->Pread(fd, buf, count, offset);
}

ssize_t FaultEnv::Write(int fd, const void* buf, size_t count) {
    int fault = Check(PathOf(fd));
    // Half of the bytes really reach the base and the caller sees the shorter count, not an error.
    // A count of 1 becomes a write of 0 bytes.
    if (fault == kShortWrite) return base()->Write(fd, buf, count / 2);
    if (fault) return Fail(fault);
    return base()->Write(fd, buf, count);
}

ssize_t FaultEnv::Pwrite(int fd, const void* buf, size_t count, off_t offset) {
    int fault = Check(PathOf(fd));
    if (fault == kShortWrite) return base()->Pwrite(fd, buf, count / 2, offset);
    if (fault) return Fail(fault);
    return base()->Pwrite(fd, buf, count, offset);
}

ssize_t FaultEnv::Pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) {
    int fault = Check(PathOf(fd));
    if (fault == kShortWrite) {
        size_t total = 0;
        for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
        // Buffers of 10 and 6 bytes give 8 to write: the first is cut to 8 and the second dropped.
        // The caller's array is left alone.
        size_t want = total / 2;
        std::vector<iovec> half;
        for (int i = 0; i < iovcnt && want > 0; ++i) {
            size_t take = std::min(iov[i].iov_len, want);
            half.push_back(iovec{iov[i].iov_base, take});
            want -= take;
        }
        // With 0 or 1 byte in all, nothing is left to hand to the base.
        if (half.empty()) return 0;
        return base()->Pwritev(fd, half.data(), int(half.size()), offset);
    }
    if (fault) return Fail(fault);
    return base()->Pwritev(fd, iov, iovcnt, offset);
}

int FaultEnv::Ftruncate(int fd, off_t length) {
    if (int fault = Check(PathOf(fd))) return Fail(fault);
    return base()->Ftruncate(fd, length);
}

int FaultEnv::Rename(const char* from, const char* to) {
    if (int fault = Check(from, to)) return Fail(fault);
    return base()->Rename(from, to);
}

int FaultEnv::RenameNoReplace(const char* from, const char* to) {
    if (int fault = Check(from, to)) return Fail(fault);
    return base()->RenameNoReplace(from, to);
}

int FaultEnv::Link(const char* from, const char* to) {
    if (int fault = Check(from, to)) return Fail(fault);
    return base()->Link(from, to);
}

int FaultEnv::Unlink(const char* path) {
    if (int fault = Check(path)) return Fail(fault);
    return base()->Unlink(path);
}

int FaultEnv::Mkdir(const char* path, mode_t mode) {
    if (int fault = Check(path)) return Fail(fault);
    return base()->Mkdir(path, mode);
}

namespace {

// A listing whose reading fails after its first `after` entries.
class FailingDirReader final : public DirReader {
  public:
    // `faults` points at the counter of the FaultEnv, which must therefore outlive the reader.
    FailingDirReader(std::unique_ptr<DirReader> base, int fault, int after, uint64_t* faults)
        : base_(std::move(base)), fault_(fault), left_(after), faults_(faults) {}
    int Next(DirEntry* entry) override {
        // Stays at 0 once reached, so each further call fails and is counted again.
        if (left_ == 0) {
            ++*faults_;
            errno = fault_;
            return -1;
        }
        const int got = base_->Next(entry);
        // Only entries count. A directory with fewer than `after` entries ends normally, without
        // the fault.
        if (got > 0) --left_;
        return got;
    }
    int Stat(const char* name, struct stat* st) override { return base_->Stat(name, st); }

  private:
    std::unique_ptr<DirReader> base_;
    int fault_;
    int left_;
    uint64_t* faults_;
};

}  // namespace

std::unique_ptr<DirReader> FaultEnv::OpenDir(const char* path) {
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (listing_dir_.empty() || dir != listing_dir_) return base()->OpenDir(path);
    // With no entry to let through, the open itself fails instead of the first Next.
    if (listing_after_ == 0) {
        ++faults_;
        errno = listing_fault_;
        return nullptr;
    }
    std::unique_ptr<DirReader> reader = base()->OpenDir(path);
    // A real failure of the base is passed on with its own errno and not counted as a fault.
    if (!reader) return reader;
    return std::make_unique<FailingDirReader>(std::move(reader), listing_fault_, listing_after_,
                                              &faults_);
}

// ---------------------------------------------------------------------------
// StopEnv

int StopEnv::Open(const char* path, int flags, mode_t mode) {
    // Reaches is asked only about opens that change the disk, as || stops at the first true
    // operand.
    if (!OpenChangesDisk(flags) || Reaches()) return base()->Open(path, flags, mode);
    // Opened without the flags that create or truncate, so the file on disk stays as it was.
    int fd = base()->Open(path, flags & ~(O_CREAT | O_EXCL | O_TRUNC), mode);
    if (fd >= 0) {
        // The file exists, so an exclusive create has to fail as it would have done; the
        // descriptor opened to find out is closed first.
        if ((flags & O_CREAT) && (flags & O_EXCL)) {
            base()->Close(fd);
            errno = EEXIST;
            return -1;
        }
        return fd;
    }
    if (errno != ENOENT || !(flags & O_CREAT)) return -1;
    // The file would have been created. An anonymous memory file gives the caller a working
    // descriptor while no name appears on disk.
    return ::memfd_create("stopped", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
}

ssize_t StopEnv::Write(int fd, const void* buf, size_t count) {
    // Claims the full count for a write that is held back, so the caller carries on as if it had
    // succeeded.
    return Reaches() ? base()->Write(fd, buf, count) : ssize_t(count);
}

ssize_t StopEnv::Pwrite(int fd, const void* buf, size_t count, off_t offset) {
    if (Reaches()) return base()->Pwrite(fd, buf, count, offset);
    constexpr off_t kPage = 4096;
    // The next page boundary strictly after the offset: 5000 gives 8192, and 4096 gives 8192 as
    // well.
    const off_t boundary = (offset / kPage + 1) * kPage;
    // With cut_ set, the write numbered stop_after_ + 1 is torn: 5000 bytes at offset 5000 leave
    // the first 3192 on disk. One that ends within its page leaves nothing. The caller is told the
    // full count either way.
    if (cut_ && writes_ == stop_after_ + 1 && offset + off_t(count) > boundary)
        (void)base()->Pwrite(fd, buf, size_t(boundary - offset), offset);
    return ssize_t(count);
}

ssize_t StopEnv::Pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) {
    if (Reaches()) return base()->Pwritev(fd, iov, iovcnt, offset);
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
    // Held back whole; unlike Pwrite it leaves no torn part.
    return ssize_t(total);
}

int StopEnv::Ftruncate(int fd, off_t length) {
    return Reaches() ? base()->Ftruncate(fd, length) : 0;
}

int StopEnv::Rename(const char* from, const char* to) {
    // Success is reported though both names stay as they were, so a later open still finds the old
    // state.
    return Reaches() ? base()->Rename(from, to) : 0;
}

int StopEnv::RenameNoReplace(const char* from, const char* to) {
    return Reaches() ? base()->RenameNoReplace(from, to) : 0;
}

int StopEnv::Link(const char* from, const char* to) {
    return Reaches() ? base()->Link(from, to) : 0;
}

int StopEnv::Unlink(const char* path) {
    return Reaches() ? base()->Unlink(path) : 0;
}

int StopEnv::Mkdir(const char* path, mode_t mode) {
    // The directory is not made. A later creating open below it gets ENOENT from the base and ends
    // in a memory file as well.
    return Reaches() ? base()->Mkdir(path, mode) : 0;
}
