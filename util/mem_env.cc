// The in-memory Env.
#include "util/mem_env.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

// Keeps a file tree as two maps: entries_ leads from a normalised path to a shared Node, and fds_
// from a descriptor number to a record that shares the same Node. Calls that take a path normalise
// it, look it up in entries_ and check the parent before they add a name; calls that take a
// descriptor start at Get. As both maps share ownership, the bytes of an unlinked or replaced file
// live on until its last descriptor closes. A directory holds no list of its children: they are
// the entries whose paths begin with its prefix, which the sorted map keeps side by side. No lock
// guards the maps, so calls from several threads must be serialised by the caller.
struct MemEnv::Node {
    bool dir = false;
    std::string data;
    mode_t mode = 0;
    ino_t ino = 0;
    nlink_t links = 0;
    time_t changed = 0;
};

// One open of a file. Two opens of the same path share the node, and so the bytes, but each has a
// position of its own.
struct MemEnv::Descriptor {
    std::shared_ptr<Node> node;
    // Holds the O_ACCMODE part of the flags only. The access modes are values and not separate
    // bits, so can_read and can_write compare the whole.
    int access = O_RDONLY;
    bool append = false;
    uint64_t pos = 0;

    bool can_read() const { return access != O_WRONLY; }
    bool can_write() const { return access != O_RDONLY; }
};

namespace {

// Drops empty and "." components: "a//b/./c/" -> "a/b/c", "/" stays "/",
// "." and "" become "".
std::string Normalise(std::string_view path) {
    // A leading slash is kept, so "/a" and "a" stay different entries.
    std::string out = !path.empty() && path.front() == '/' ? "/" : "";
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        // Without a further slash the rest of the path is the last component; removing all of it
        // ends the loop.
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        // After the root no separator is added, or "/a" would become "//a".
        if (!out.empty() && out.back() != '/') out += '/';
        out += part;
    }
    return out;
}

// Expects a normalised path: "a/b" gives "a", "/a" gives "/" and "a" gives "". Both roots are
// their own parent, so a walk upwards must stop at them itself.
std::string ParentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The prefix every entry below the directory `dir` begins with.
std::string ChildPrefix(const std::string& dir) {
    // The root already ends in a slash; adding another would give "//", which no normalised path
    // begins with.
    return dir.empty() ? "" : dir == "/" ? "/" : dir + "/";
}

// True for an entry at any depth below `dir`, not just for its direct children; OpenDir filters
// the deeper ones out itself.
bool IsChild(const std::string& dir, const std::string& path) {
    if (path.empty() || path == "/") return false;
    const std::string prefix = ChildPrefix(dir);
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    // The empty prefix of the relative root matches absolute paths too, which belong to the other
    // tree.
    if (dir.empty() && path.front() == '/') return false;
    return path.size() > prefix.size();
}

// Lets a caller set errno and return in one statement; the -1 serves the int and the ssize_t calls
// alike.
int Fail(int err) {
    errno = err;
    return -1;
}

}  // namespace

// Walks a list of names that OpenDir took beforehand, so entries added or removed later do not
// disturb the listing. Stat does look at the live tree and fails for a name removed since. The
// reader keeps a plain pointer to the MemEnv, which must still exist when Stat is called.
class MemEnv::Reader final : public DirReader {
  public:
    Reader(MemEnv* env, std::string dir, std::vector<std::pair<std::string, DirEntry::Type>> names)
        : env_(env), dir_(std::move(dir)), names_(std::move(names)) {}

    int Next(DirEntry* entry) override {
        if (next_ >= names_.size()) return 0;
        current_ = names_[next_].first;
        // The name points into current_, so it holds only until the following call of Next.
        entry->name = current_.c_str();
        entry->type = names_[next_].second;
        ++next_;
        return 1;
    }

    int Stat(const char* name, struct stat* st) override {
        return env_->Stat((ChildPrefix(dir_) + name).c_str(), st);
    }

  private:
    MemEnv* env_;
    std::string dir_;
    std::vector<std::pair<std::string, DirEntry::Type>> names_;  // as at the open
    size_t next_ = 0;
    std::string current_;
};

MemEnv::MemEnv() {
    // Both roots are made here because nothing else can create them: MakeDirs stops at them, and
    // ParentError needs them for a first entry such as "a" or "/a".
    for (const char* root : {"", "/"}) {
        auto node = std::make_shared<Node>();
        node->dir = true;
        node->mode = 0777;
        node->ino = next_ino_++;
        node->links = 2;
        entries_[root] = node;
    }
}

// Defined here, where Descriptor is a complete type, as the unique_ptrs in fds_ need that to
// delete it.
MemEnv::~MemEnv() = default;

// Expects a normalised path, as keys are compared byte by byte. The pointer owns nothing: it is
// good while an entry or a descriptor still holds the node.
MemEnv::Node* MemEnv::Find(const std::string& path) const {
    auto it = entries_.find(path);
    return it == entries_.end() ? nullptr : it->second.get();
}

bool MemEnv::IsDir(const std::string& path) const {
    const Node* n = Find(path);
    return n && n->dir;
}

// Looks at the direct parent only: ENOENT when it has no entry, ENOTDIR when it is a file.
int MemEnv::ParentError(const std::string& path) const {
    const Node* parent = Find(ParentOf(path));
    if (!parent) return ENOENT;
    return parent->dir ? 0 : ENOTDIR;
}

MemEnv::Descriptor* MemEnv::Get(int fd) {
    auto it = fds_.find(fd);
    return it == fds_.end() ? nullptr : it->second.get();
}

// Whole seconds, so two changes within one second leave the same time. Fill reports it as all
// three file times.
void MemEnv::Stamp(Node& node) {
    node.changed = ::time(nullptr);
}

void MemEnv::MakeDirs(std::string_view path) {
    const std::string p = Normalise(path);
    if (p.empty() || p == "/") return;
    // Parents come first: "a/b/c" adds "a", then "a/b", then "a/b/c". The check above ends the
    // recursion at a root.
    MakeDirs(ParentOf(p));
    if (Find(p)) return;
    auto node = std::make_shared<Node>();
    node->dir = true;
    node->mode = 0777;
    node->ino = next_ino_++;
    node->links = 2;
    Stamp(*node);
    entries_[p] = node;
}

void MemEnv::PutFile(std::string_view path, std::string_view bytes) {
    const std::string p = Normalise(path);
    MakeDirs(ParentOf(p));
    // A fresh node rather than new bytes in the old one: descriptors open on the replaced file,
    // and its other hard links, keep the former contents.
    auto node = std::make_shared<Node>();
    node->data.assign(bytes);
    node->mode = 0666;
    node->ino = next_ino_++;
    node->links = 1;
    Stamp(*node);
    entries_[p] = node;
}

std::optional<std::string> MemEnv::GetFile(std::string_view path) const {
    const Node* n = Find(Normalise(path));
    if (!n || n->dir) return std::nullopt;
    return n->data;
}

// Returns copies of the bytes. A file with two hard links appears under both names.
std::map<std::string, std::string> MemEnv::Files(std::string_view dir) const {
    const std::string d = Normalise(dir);
    const std::string prefix = ChildPrefix(d);
    std::map<std::string, std::string> out;
    for (const auto& [path, node] : entries_) {
        if (node->dir || path.compare(0, prefix.size(), prefix) != 0) continue;
        if (d.empty() && !path.empty() && path.front() == '/') continue;
        out[path] = node->data;
    }
    return out;
}

int MemEnv::Open(const char* path, int flags, mode_t mode) {
    const std::string p = Normalise(path);
    const int access = flags & O_ACCMODE;
    std::shared_ptr<Node> node;
    auto it = entries_.find(p);
    if (it != entries_.end()) {
        // Tested before the kind of entry, so an exclusive create fails with EEXIST for a
        // directory too.
        if ((flags & O_CREAT) && (flags & O_EXCL)) return Fail(EEXIST);
        node = it->second;
        if (node->dir && (access != O_RDONLY || (flags & O_TRUNC))) return Fail(EISDIR);
        // O_TRUNC on a read-only open is ignored, and a file already empty keeps its time. The
        // bytes vanish for every descriptor that shares the node.
        if ((flags & O_TRUNC) && access != O_RDONLY && !node->data.empty()) {
            node->data.clear();
            Stamp(*node);
        }
    } else {
        // When the parent is fine ParentError gives 0, yet the file itself is absent, hence ENOENT
        // for all but ENOTDIR.
        if (!(flags & O_CREAT)) return Fail(ParentError(p) == ENOTDIR ? ENOTDIR : ENOENT);
        if (int err = ParentError(p)) return Fail(err);
        node = std::make_shared<Node>();
        // The mode is taken as given; no umask is applied.
        node->mode = mode & 07777;
        node->ino = next_ino_++;
        node->links = 1;
        Stamp(*node);
        entries_[p] = node;
    }
    // Takes the lowest free number, as POSIX does, but starts above the three standard streams.
    // The numbers mean something to this Env only, not to the kernel.
    int fd = 3;
    while (fds_.count(fd)) ++fd;
    auto d = std::make_unique<Descriptor>();
    d->node = std::move(node);
    d->access = access;
    d->append = (flags & O_APPEND) != 0;
    fds_[fd] = std::move(d);
    return fd;
}

int MemEnv::Close(int fd) {
    return fds_.erase(fd) ? 0 : Fail(EBADF);
}

ssize_t MemEnv::Read(int fd, void* buf, size_t count) {
    Descriptor* d = Get(fd);
    if (!d) return Fail(EBADF);
    // Pread does the checks and the copy. The position is unsigned and off_t signed, so it is
    // capped, or a huge one would turn negative and fail with EINVAL.
    ssize_t n = Pread(fd, buf, count, off_t(std::min<uint64_t>(d->pos, INT64_MAX)));
    if (n > 0) d->pos += uint64_t(n);
    return n;
}

ssize_t MemEnv::Pread(int fd, void* buf, size_t count, off_t offset) {
    Descriptor* d = Get(fd);
    if (!d || !d->can_read()) return Fail(EBADF);
    if (d->node->dir) return Fail(EISDIR);
    if (offset < 0) return Fail(EINVAL);
    const std::string& data = d->node->data;
    // At or past the end is end of file. It also keeps the subtraction below from wrapping: with
    // 10 bytes, offset 8 and count 5, two bytes are copied.
    if (uint64_t(offset) >= data.size()) return 0;
    size_t n = std::min(count, data.size() - size_t(offset));
    std::memcpy(buf, data.data() + offset, n);
    return ssize_t(n);
}

ssize_t MemEnv::WriteNode(Node& node, const void* buf, size_t count, uint64_t offset) {
    // An empty write succeeds before anything else is looked at: it neither extends the file nor
    // changes its time.
    if (count == 0) return 0;
    // Compared by subtraction, as offset + count could overflow. With a limit of 100 and offset
    // 90, a count of 20 exceeds the 10 left, and the whole write is refused, not cut short.
    if (offset > size_limit_ || count > size_limit_ - offset) return Fail(ENOSPC);
    // resize fills a gap between the old end and the offset with zeros, as a hole in a file reads.
    if (node.data.size() < offset + count) node.data.resize(size_t(offset + count));
    std::memcpy(node.data.data() + offset, buf, count);
    Stamp(node);
    return ssize_t(count);
}

ssize_t MemEnv::Write(int fd, const void* buf, size_t count) {
    Descriptor* d = Get(fd);
    if (!d || !d->can_write()) return Fail(EBADF);
    // Looked up at each write, since another descriptor may have made the file longer meanwhile.
    if (d->append) d->pos = d->node->data.size();
    ssize_t n = WriteNode(*d->node, buf, count, d->pos);
    if (n > 0) d->pos += uint64_t(n);
    return n;
}

ssize_t MemEnv::Pwrite(int fd, const void* buf, size_t count, off_t offset) {
    Descriptor* d = Get(fd);
    if (!d || !d->can_write()) return Fail(EBADF);
    if (offset < 0) return Fail(EINVAL);
    // On Linux a descriptor opened with O_APPEND appends, whatever the offset.
    return WriteNode(*d->node, buf, count, d->append ? d->node->data.size() : uint64_t(offset));
}

ssize_t MemEnv::Pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) {
    if (iovcnt < 0) return Fail(EINVAL);
    // Joined into one buffer first, so the size limit is applied to the whole and an append lands
    // as one piece.
    std::string all;
    for (int i = 0; i < iovcnt; ++i)
        all.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return Pwrite(fd, all.data(), all.size(), offset);
}

namespace {

void Fill(const MemEnv::Node& node, struct stat* st);

}  // namespace

// Works on an unlinked file too, whose link count may then be 0.
int MemEnv::Fstat(int fd, struct stat* st) {
    Descriptor* d = Get(fd);
    if (!d) return Fail(EBADF);
    Fill(*d->node, st);
    return 0;
}

int MemEnv::Stat(const char* path, struct stat* st) {
    const std::string p = Normalise(path);
    const Node* n = Find(p);
    if (!n) return Fail(ParentError(p) == ENOTDIR ? ENOTDIR : ENOENT);
    Fill(*n, st);
    return 0;
}

int MemEnv::Ftruncate(int fd, off_t length) {
    Descriptor* d = Get(fd);
    if (!d) return Fail(EBADF);
    if (!d->can_write() || d->node->dir || length < 0) return Fail(EINVAL);
    if (uint64_t(length) > size_limit_) return Fail(ENOSPC);
    // Growing pads with zeros. Positions of open descriptors stay as they are, even past the new
    // end.
    d->node->data.resize(size_t(length));
    Stamp(*d->node);
    return 0;
}

int MemEnv::Rename(const char* from, const char* to) {
    const std::string f = Normalise(from), t = Normalise(to);
    Node* src = Find(f);
    if (!src || f.empty() || f == "/") return Fail(src ? EBUSY : ENOENT);
    if (int err = ParentError(t)) return Fail(err);
    // Must come before the changes below, which would count off a link of the file being renamed.
    if (f == t) return 0;
    if (Node* dst = Find(t)) {
        if (src->dir && !dst->dir) return Fail(ENOTDIR);
        if (!src->dir && dst->dir) return Fail(EISDIR);
        if (dst->dir) {
            // A directory may replace another only when that one is empty.
            for (const auto& entry : entries_)
                if (IsChild(t, entry.first)) return Fail(ENOTEMPTY);
        }
    }
    // A directory cannot move into itself: "a" to "a/b" is refused, while "a" to "ab" is fine
    // because the slash is compared too.
    if (src->dir && t.compare(0, f.size() + 1, f + "/") == 0) return Fail(EINVAL);
    // This share keeps the node alive while its old entry is erased.
    std::shared_ptr<Node> moved = entries_[f];
    if (auto old = entries_.find(t); old != entries_.end() && !old->second->dir)
        --old->second->links;
    entries_.erase(f);
    entries_[t] = moved;
    if (moved->dir) {
        // What lies below the directory moves with it.
        const std::string prefix = f + "/";
        std::vector<std::pair<std::string, std::shared_ptr<Node>>> below;
        // Map keys cannot be changed in place, so the entries below are taken out and put back
        // under new paths: with "a" renamed to "b", "a/x/y" becomes "b/x/y".
        for (auto it = entries_.lower_bound(prefix);
             it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
            below.emplace_back(t + "/" + it->first.substr(prefix.size()), it->second);
            it = entries_.erase(it);
        }
        for (auto& [path, node] : below) entries_[path] = std::move(node);
    }
    return 0;
}

int MemEnv::RenameNoReplace(const char* from, const char* to) {
    const std::string f = Normalise(from), t = Normalise(to);
    if (!Find(f)) return Fail(ENOENT);
    // Renaming a name to itself also fails here, where Rename would succeed.
    if (Find(t)) return Fail(EEXIST);
    return Rename(from, to);
}

int MemEnv::Link(const char* from, const char* to) {
    const std::string f = Normalise(from), t = Normalise(to);
    auto src = entries_.find(f);
    if (src == entries_.end()) return Fail(ENOENT);
    if (Find(t)) return Fail(EEXIST);
    if (src->second->dir) return Fail(EPERM);
    if (int err = ParentError(t)) return Fail(err);
    ++src->second->links;
    // Both names now share one node, so a write through either shows in the other.
    entries_[t] = src->second;
    return 0;
}

int MemEnv::Unlink(const char* path) {
    const std::string p = Normalise(path);
    auto it = entries_.find(p);
    if (it == entries_.end()) return Fail(ParentError(p) == ENOTDIR ? ENOTDIR : ENOENT);
    if (it->second->dir) return Fail(EISDIR);
    // Counted off before the erase, which may free the node.
    --it->second->links;
    entries_.erase(it);
    return 0;
}

int MemEnv::Mkdir(const char* path, mode_t mode) {
    const std::string p = Normalise(path);
    if (Find(p)) return Fail(EEXIST);
    if (int err = ParentError(p)) return Fail(err);
    auto node = std::make_shared<Node>();
    node->dir = true;
    node->mode = mode & 07777;
    node->ino = next_ino_++;
    node->links = 2;
    Stamp(*node);
    entries_[p] = node;
    return 0;
}

int MemEnv::Fchmod(int fd, mode_t mode) {
    Descriptor* d = Get(fd);
    if (!d) return Fail(EBADF);
    // Stored for Stat and Fstat to report; Open does not consult it.
    d->node->mode = mode & 07777;
    return 0;
}

// Records nothing. It checks the arguments as fcntl would, so a caller that asks for a write lock
// on a read-only descriptor still gets EBADF.
int MemEnv::LockRange(int fd, short type, off_t start, off_t len) {
    Descriptor* d = Get(fd);
    if (!d) return Fail(EBADF);
    if (start < 0 || len < 0 || (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK))
        return Fail(EINVAL);
    if ((type == F_WRLCK && !d->can_write()) || (type == F_RDLCK && !d->can_read()))
        return Fail(EBADF);
    return 0;
}

int MemEnv::LockConflict(int fd, short type, off_t start, off_t len) {
    if (!Get(fd)) return Fail(EBADF);
    // F_UNLCK is no lock one could ask about, so it is refused here though LockRange takes it.
    if (start < 0 || len < 0 || (type != F_RDLCK && type != F_WRLCK)) return Fail(EINVAL);
    return 0;
}

int MemEnv::SetLease(int fd, int type) {
    Descriptor* d = Get(fd);
    if (!d) return Fail(EBADF);
    if (type == F_UNLCK) return 0;
    if (type != F_RDLCK && type != F_WRLCK) return Fail(EINVAL);
    for (const auto& [other, desc] : fds_) {
        // Nodes are compared, not paths, so an open through another hard link counts. The loop
        // meets `fd` itself too: a descriptor open for writing gets no read lease.
        if (desc->node != d->node) continue;
        if (desc->can_write() || (type == F_WRLCK && other != fd)) return Fail(EAGAIN);
    }
    return 0;
}

std::unique_ptr<DirReader> MemEnv::OpenDir(const char* path) {
    const std::string p = Normalise(path);
    const Node* n = Find(p);
    if (!n) {
        errno = ParentError(p) == ENOTDIR ? ENOTDIR : ENOENT;
        return nullptr;
    }
    if (!n->dir) {
        errno = ENOTDIR;
        return nullptr;
    }
    std::vector<std::pair<std::string, DirEntry::Type>> names;
    const std::string prefix = ChildPrefix(p);
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        // For the relative root the prefix is empty and the walk passes all entries; this drops
        // both roots and the absolute paths.
        if (!IsChild(p, it->first)) continue;
        std::string rest = it->first.substr(prefix.size());
        // Direct children only: listing "a", the entry "a/b/c" leaves "b/c" and is passed over.
        if (rest.find('/') != std::string::npos) continue;
        names.emplace_back(rest,
                           it->second->dir ? DirEntry::Type::Directory : DirEntry::Type::File);
    }
    return std::make_unique<Reader>(this, p, std::move(names));
}

namespace {

void Fill(const MemEnv::Node& node, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    // One device for all nodes, so the inode number alone tells two files apart.
    st->st_dev = 1;
    st->st_ino = node.ino;
    st->st_mode = (node.dir ? S_IFDIR : S_IFREG) | node.mode;
    st->st_nlink = node.links;
    st->st_uid = ::geteuid();
    st->st_gid = ::getegid();
    st->st_size = node.dir ? 4096 : off_t(node.data.size());
    st->st_blksize = 4096;
    // Rounded up to units of 512 bytes: 1000 bytes make 2 blocks.
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_mtim.tv_sec = node.changed;
    st->st_ctim.tv_sec = node.changed;
    st->st_atim.tv_sec = node.changed;
}

}  // namespace
