// Squish back end: area files, the base header and the locked state.
#include "api_sq.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "backends.h"
#include "baselock.h"
#include "beside.h"
#include "helpers.h"
#include "msgenv.h"
#include "util/le.h"

namespace {

// Case-blind comparison of two stored names, each ending at its NUL or at
// the end of the field.
bool SamePathNoCase(const std::array<char, SQBASE_PATH_SIZE>& a,
                    const std::array<char, SQBASE_PATH_SIZE>& b) {
    for (size_t i = 0; i < SQBASE_PATH_SIZE; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb) return false;
        if (ca == 0) return true;
    }
    return true;
}

// What fits of a name into the 80-byte field, always with a NUL.
std::array<char, SQBASE_PATH_SIZE> PathField(const std::string& name) {
    std::array<char, SQBASE_PATH_SIZE> field{};
    size_t n = std::min<size_t>(name.size(), SQBASE_PATH_SIZE - 1);
    std::memcpy(field.data(), name.data(), n);
    return field;
}

}  // namespace

// ---------------------------------------------------------------------------
// The base header on disk

void SquishBaseEncode(const SquishBase& b, std::span<uint8_t, SQBASE_SIZE> out) {
    uint8_t* p = out.data();
    std::memset(p, 0, SQBASE_SIZE);
    PutLe16(p + 0, b.header_length);
    PutLe32(p + 4, b.message_count);
    PutLe32(p + 8, b.highest_message);
    PutLe32(p + 12, b.protected_count);
    PutLe32(p + 16, b.high_water);
    PutLe32(p + 20, b.next_uid);
    std::memcpy(p + 24, b.base_path.data(), SQBASE_PATH_SIZE);
    PutLe32(p + 104, b.first_frame);
    PutLe32(p + 108, b.last_frame);
    PutLe32(p + 112, b.first_free);
    PutLe32(p + 116, b.last_free);
    PutLe32(p + 120, b.end_offset);
    PutLe32(p + 124, b.max_messages);
    PutLe16(p + 128, b.retention);
    PutLe16(p + 130, b.frame_header_size);
}

SquishBase SquishBaseDecode(std::span<const uint8_t, SQBASE_SIZE> in) {
    const uint8_t* p = in.data();
    SquishBase b;
    b.header_length = GetLe16(p + 0);
    b.message_count = GetLe32(p + 4);
    b.highest_message = GetLe32(p + 8);
    b.protected_count = GetLe32(p + 12);
    b.high_water = GetLe32(p + 16);
    b.next_uid = GetLe32(p + 20);
    std::memcpy(b.base_path.data(), p + 24, SQBASE_PATH_SIZE);
    b.first_frame = GetLe32(p + 104);
    b.last_frame = GetLe32(p + 108);
    b.first_free = GetLe32(p + 112);
    b.last_free = GetLe32(p + 116);
    b.end_offset = GetLe32(p + 120);
    b.max_messages = GetLe32(p + 124);
    b.retention = GetLe16(p + 128);
    b.frame_header_size = GetLe16(p + 130);
    return b;
}

void SqbaseToSq(const SquishBase& b, MsgArea* area) {
    SquishAreaData* sd = Sqd(area);
    area->message_count = b.message_count;
    area->highest_message = b.highest_message;
    area->high_water = b.high_water;
    sd->header_length = b.header_length;
    sd->protected_count = b.protected_count;
    sd->next_uid = b.next_uid;
    sd->base_path = b.base_path;
    sd->first_frame = b.first_frame;
    sd->last_frame = b.last_frame;
    sd->first_free = b.first_free;
    sd->last_free = b.last_free;
    sd->end_offset = b.end_offset;
    sd->max_messages = b.max_messages;
    sd->retention = b.retention;
    sd->frame_header_size = b.frame_header_size;
    // A limit that protects all but one message cannot purge anything: no limit.
    if (sd->max_messages != 0 && sd->protected_count >= sd->max_messages - 1) {
        sd->max_messages = 0;
        sd->protected_count = 0;
    }
}

SquishBase SqToSqbase(MsgArea* area) {
    SquishAreaData* sd = Sqd(area);
    SquishBase b;
    b.header_length = sd->header_length;
    b.message_count = area->message_count;
    b.highest_message = area->highest_message;
    b.protected_count = sd->protected_count;
    b.high_water = area->high_water;
    b.next_uid = sd->next_uid;
    b.base_path = sd->base_path;
    b.first_frame = sd->first_frame;
    b.last_frame = sd->last_frame;
    b.first_free = sd->first_free;
    b.last_free = sd->last_free;
    b.end_offset = sd->end_offset;
    b.max_messages = sd->max_messages;
    b.retention = sd->retention;
    b.frame_header_size = sd->frame_header_size;
    return b;
}

int32_t _SquishWriteSq(MsgArea* area) {
    SquishAreaData* sd = Sqd(area);
    SquishBaseBytes raw;
    SquishBaseEncode(SqToSqbase(area), raw);
    if (WriteAt(sd->data_fd, raw.data(), raw.size(), 0) != ssize_t(raw.size())) return -1;
    sd->header_snapshot = raw;
    flush_handle2(sd->data_fd.get());
    return 0;
}

namespace {

// Other programs change the base while we hold it open: our header changes
// since our last read or write of the header are applied to the header on
// disk, counts as increments, other fields where ours differ from the
// snapshot.
SquishBase Merge(const SquishBase& own, const SquishBase& snap, const SquishBase& disk) {
    SquishBase merged = disk;
    if (!SamePathNoCase(own.base_path, snap.base_path)) merged.base_path = own.base_path;
    if (own.message_count != snap.message_count)
        merged.message_count = disk.message_count + (own.message_count - snap.message_count);
    if (own.highest_message != snap.highest_message)
        merged.highest_message =
            disk.highest_message + (own.highest_message - snap.highest_message);
    auto take = [](uint32_t& dst, uint32_t mine, uint32_t was) {
        if (mine != was) dst = mine;
    };
    take(merged.max_messages, own.max_messages, snap.max_messages);
    if (own.retention != snap.retention) merged.retention = own.retention;
    take(merged.protected_count, own.protected_count, snap.protected_count);
    take(merged.high_water, own.high_water, snap.high_water);
    take(merged.next_uid, own.next_uid, snap.next_uid);
    take(merged.first_frame, own.first_frame, snap.first_frame);
    take(merged.last_frame, own.last_frame, snap.last_frame);
    take(merged.first_free, own.first_free, snap.first_free);
    take(merged.last_free, own.last_free, snap.last_free);
    take(merged.end_offset, own.end_offset, snap.end_offset);
    return merged;
}

// Loads a merged header into memory. A header another program damaged must
// not make us place frame data over frame headers.
void LoadMerged(const SquishBase& merged, MsgArea* area) {
    SqbaseToSq(merged, area);
    SquishAreaData* sd = Sqd(area);
    if (sd->frame_header_size < SQFRAME_SIZE) sd->frame_header_size = SQFRAME_SIZE;
}

// The header fields in memory exactly as they were, without the rule on
// message limits that loading applies.
void RestoreHeaderFields(MsgArea* area, const SquishBase& b) {
    SquishAreaData* sd = Sqd(area);
    SqbaseToSq(b, area);
    sd->max_messages = b.max_messages;
    sd->protected_count = b.protected_count;
}

int32_t ReadDiskHeader(MsgArea* area, SquishBaseBytes& raw) {
    if (ReadAt(Sqd(area)->data_fd, raw.data(), raw.size(), 0) != ssize_t(raw.size())) {
        msgapierr = ErrBadFile;
        return -1;
    }
    return 0;
}

}  // namespace

int32_t _SquishUpdateSq(MsgArea* area, int /*force*/) {
    SquishAreaData* sd = Sqd(area);
    uint16_t err = msgapierr;
    SquishBaseBytes raw;
    if (ReadDiskHeader(area, raw) != 0) {
        msgapierr = err;
        return -1;
    }
    LoadMerged(
        Merge(SqToSqbase(area), SquishBaseDecode(sd->header_snapshot), SquishBaseDecode(raw)),
        area);
    return _SquishWriteSq(area);
}

int32_t _SquishCommit(MsgArea* area, const std::function<void(MsgArea*, SquishAreaData*)>& set) {
    SquishBase before = SqToSqbase(area);
    set(area, Sqd(area));
    if (_SquishUpdateSq(area, 1) != 0) {
        RestoreHeaderFields(area, before);
        msgapierr = ErrBadFile;
        return -1;
    }
    return 0;
}

int32_t _SquishRefresh(MsgArea* area) {
    SquishAreaData* sd = Sqd(area);
    SquishBaseBytes raw;
    if (ReadDiskHeader(area, raw) != 0) return -1;
    if (raw == sd->header_snapshot) return 0;
    // Another program changed the base: its header, with our changes not yet
    // written (a message limit, the stored name) on top, and its index; and
    // what the read window holds of its frames may be gone.
    _SquishDropWindow(area);
    LoadMerged(
        Merge(SqToSqbase(area), SquishBaseDecode(sd->header_snapshot), SquishBaseDecode(raw)),
        area);
    sd->header_snapshot = raw;
    if (sd->index_copy && _SquishReadIndex(area) != 0) {
        _SquishDropIndex(area);
        area->locked = 0;
        return -1;
    }
    return 0;
}

namespace {

void ResyncPosition(MsgArea* area) {
    uint32_t offset;
    SquishFrame frame;
    SquishIndex entry;
    if (area->current_message == 0 ||
        _SquishGotoMsg(area, area->current_message, &offset, &frame, &entry, true) != 0)
        MoveBeforeFirst(area);
}

// Opens both files anew; on failure neither stays open.
int32_t Reopen(MsgArea* area) {
    SquishAreaData* sd = Sqd(area);
    sd->data_fd.close();
    sd->index_fd.close();
    uint16_t mode = AreaOpenExisting;
    return _OpenSquish(area, mode);
}

// How long a change waits for another writer's change to end. A change
// takes milliseconds; a writer that holds the base this long is stuck.
std::chrono::milliseconds lock_wait = SQUISH_LOCK_WAIT;

int32_t LockBase(MsgArea* area) {
    return _SquishLockBase(Sqd(area)->data_fd);
}

void UnlockBase(MsgArea* area) {
    _SquishUnlockBase(Sqd(area)->data_fd);
}

}  // namespace

// Keeps other writers that honour it out of the base while a change reads
// and writes it: an advisory write lock on the base header's bytes of the
// data file, held by this open file. On a file system that cannot lock, the
// change goes on as it would without the lock.
int32_t _SquishLockBase(const Fd& data) {
    return _LockBaseBytes(data, 0, SQBASE_SIZE, lock_wait);
}

void _SquishUnlockBase(const Fd& data) {
    _UnlockBaseBytes(data, 0, SQBASE_SIZE);
}

// The one place where a change of the base begins and ends, under the lock
// (LockBase): the header and index are read anew, so a change another
// writer made since is taken in, never overwritten.
std::chrono::milliseconds _SquishSetLockWait(std::chrono::milliseconds wait) {
    std::swap(lock_wait, wait);
    return wait;
}

namespace {

// Whether a header offset of a frame leaves room for the frame's header
// below the end of the frames.
bool FrameInside(uint32_t offset, uint32_t end) {
    return offset == 0 || (offset >= SQBASE_SIZE && uint64_t(offset) + SQFRAME_SIZE <= end);
}

// Why the base must not be written as it stands, or "" when it may: what a
// change would write lands where the header and the index say, so they must
// point into the files. Every state a writer that goes data first leaves
// (ours at any stop, see api_sq.h) passes; a header or index that points
// outside the files is damage or no base, and writing by it would put bytes
// where they do not belong. Checked under the lock, before a change writes
// anything (the completion of an interrupted change included). Reading does
// not need this: every read checks what it reads.
std::string UnwritableReason(MsgArea* area) {
    SquishAreaData* sd = Sqd(area);
    const off_t size = FileSize(sd->data_fd);
    if (size < 0) return std::string("its size cannot be read: ") + std::strerror(errno);
    const uint32_t end = sd->end_offset;
    if (end < SQBASE_SIZE || uint64_t(end) > uint64_t(size))
        return "its frames end at " + std::to_string(end) + ", outside its " +
               std::to_string(size) + " bytes";
    const std::pair<const char*, uint32_t> heads[] = {{"first frame", sd->first_frame},
                                                      {"last frame", sd->last_frame},
                                                      {"first free frame", sd->first_free},
                                                      {"last free frame", sd->last_free}};
    for (const auto& [name, at] : heads)
        if (!FrameInside(at, end))
            return std::string("its ") + name + " at " + std::to_string(at) +
                   " lies outside its frames";
    // Every counted message has a frame of its own, a header and an Xmsg
    // at the least, and an index entry.
    const uint64_t count = area->message_count;
    if (count > (end - SQBASE_SIZE) / (SQFRAME_SIZE + XMSG_SIZE))
        return "its " + std::to_string(count) + " messages do not fit its " + std::to_string(end) +
               " bytes of frames";
    const uint64_t index = _SquishIndexBytes(area);
    if (count * SQIDX_SIZE > index)
        return "its " + std::to_string(count) + " messages do not fit its index of " +
               std::to_string(index) + " bytes";
    // The entries a change looks at first: the first, and the last, behind
    // which a new message is indexed.
    for (uint32_t i : {uint32_t(0), uint32_t(count - 1)}) {
        if (count == 0) break;
        SquishIndex entry;
        if (_SquishReadSlots(area, i, 1, &entry) != 0) return "its index cannot be read";
        if (entry.frame_offset == 0 || !FrameInside(entry.frame_offset, end))
            return "its index entry " + std::to_string(i + 1) + " names a frame at " +
                   std::to_string(entry.frame_offset) + ", outside its frames";
    }
    return {};
}

}  // namespace

int32_t _SquishChange(MsgArea* area, bool allocating, const std::function<int32_t()>& step) {
    SquishAreaData* sd = Sqd(area);
    if (sd->read_only) {
        msgapierr = ErrReadOnly;
        return -1;
    }
    if (sd->change_depth > 0) return step();
    if (allocating && !area->locked) {
        // Take in what other programs wrote since we opened the files.
        // Files that cannot be opened again leave the area without them:
        // every later operation fails, and the close still frees the area.
        if (Reopen(area) != 0) {
            msgapierr = ErrNoEntry;
            return -1;
        }
    }
    if (LockBase(area) != 0) return -1;
    ++sd->change_depth;
    _SquishDropWindow(area);  // what the change writes is read from the file
    SquishBaseBytes seen = sd->header_snapshot;
    int32_t rc = _SquishRefresh(area);
    if (rc == 0) {
        sd->unwritable = UnwritableReason(area);
        if (!sd->unwritable.empty()) {
            msgapierr = ErrBadFile;
            rc = -1;
        }
    }
    if (rc == 0) rc = _SquishRecover(area);
    // The base changed under our position (another program, or the change
    // just completed): the current message is found again by its number.
    if (rc == 0 && seen != sd->header_snapshot) ResyncPosition(area);
    if (rc == 0) rc = step();
    // The window holds the bytes as they were before the change wrote: a
    // frame it freed, relinked or filled anew is read from the file again.
    _SquishDropWindow(area);
    --sd->change_depth;
    UnlockBase(area);
    return rc;
}

// ---------------------------------------------------------------------------
// Opening and closing

namespace {

// A new, empty base header carrying the open name.
SquishBaseBytes NewBaseHeader(MsgArea* area) {
    SquishBase base;
    base.base_path = PathField(Sqd(area)->open_name);
    SquishBaseBytes raw;
    SquishBaseEncode(base, raw);
    return raw;
}

// Creates the files of a new base. The data file is written beside and gets
// its name with its header whole, so no data file shorter than its header is
// ever seen; the empty index follows. `replace` (AreaCreate) empties an
// existing base; otherwise neither file may exist, and a failure removes the
// data file made here (it holds no message).
int CreateBase(MsgArea* area, bool replace) {
    SquishAreaData* sd = Sqd(area);
    std::string sqd = sd->open_name + ".sqd";
    std::string sqi = sd->open_name + ".sqi";
    std::string dir = DirectoryOf(sd->open_name);
    SweepBeside(sd->env, dir);

    SquishBaseBytes raw = NewBaseHeader(area);
    BesideFile data = CreateBeside(sd->env, dir);
    bool written = data.fd && WriteAt(data.fd, raw.data(), raw.size(), 0) == ssize_t(raw.size());
    bool named =
        written && (replace ? RenameFile(sd->env, data.path.c_str(), sqd.c_str())
                            : RenameNoReplace(sd->env, data.path.c_str(), sqd.c_str())) == 0;
    if (!named) {
        if (data.fd) RemoveFile(sd->env, data.path.c_str());
        msgapierr = data.fd && !written ? ErrWriteFailed : ErrNoEntry;
        return -1;
    }
    Fd index = OpenFd(sd->env, sqi.c_str(), O_RDWR | O_CREAT | (replace ? O_TRUNC : O_EXCL));
    if (!index) {
        if (!replace) RemoveFile(sd->env, sqd.c_str());
        msgapierr = ErrNoEntry;
        return -1;
    }
    sd->data_fd = std::move(data.fd);
    sd->index_fd = std::move(index);
    return 0;
}

// Whether a data file without its index is what a stop between the two
// steps of CreateBase leaves: exactly the header it writes, under whatever
// name it stored. Anything else (another program's file, a base that lost
// its index) is not ours to complete.
bool HoldsEmptyBase(MsgArea* area, const Fd& data) {
    SquishBaseBytes raw;
    if (FileSize(data) != off_t(SQBASE_SIZE) ||
        ReadAt(data, raw.data(), raw.size(), 0) != ssize_t(raw.size()))
        return false;
    SquishBaseBytes fresh = NewBaseHeader(area);
    constexpr size_t path_at = 24;
    std::memcpy(fresh.data() + path_at, raw.data() + path_at, SQBASE_PATH_SIZE);
    return raw == fresh;
}

// Why the data file open in `data` holds no Squish base, or "" when it
// holds one, its header in `raw`. Only what every writer of Squish bases
// writes alike and never changes is looked at: the header is all there,
// and its length and frame header size are what the layout has. Any other
// field may be damaged or odd and the base still be read (each read checks
// what it reads); writing is checked on its own (UnwritableReason).
std::string NoBaseReason(const Fd& data, SquishBaseBytes& raw) {
    // (A read that ends early gives the file's length.)
    const ssize_t got = ReadAt(data, raw.data(), raw.size(), 0);
    if (got < 0) return std::string("its header cannot be read: ") + std::strerror(errno);
    if (got < ssize_t(raw.size()))
        return std::to_string(got) + " bytes, less than the " + std::to_string(SQBASE_SIZE) +
               "-byte base header";
    const SquishBase b = SquishBaseDecode(raw);
    if (b.header_length != SQBASE_SIZE)
        return "its header length is " + std::to_string(b.header_length) + ", not " +
               std::to_string(SQBASE_SIZE);
    // Data would land on top of frame headers.
    if (b.frame_header_size < SQFRAME_SIZE)
        return "its frame header size is " + std::to_string(b.frame_header_size) + ", less than " +
               std::to_string(SQFRAME_SIZE);
    return {};
}

// Fails the open with ErrBadFile, telling why `file` is no base.
int RefuseNoBase(const std::string& file, const std::string& why) {
    _MsgSetOpenFailure("`" + file + "' is no Squish base: " + why);
    msgapierr = ErrBadFile;
    return -1;
}

// Fails the open with ErrNoEntry, telling what the open of `file` met.
int RefuseOpen(const std::string& file, int err) {
    _MsgSetOpenFailure("`" + file + "': " + OpenErrorText(err));
    msgapierr = ErrNoEntry;
    return -1;
}

}  // namespace

// Opens both files; AreaCreate makes a new base, and AreaCreateIfMissing does
// when neither file exists (mode then becomes AreaCreate). With one of the two
// present, a new base header would be written over a data file (or an index
// emptied) and its messages lost, so that open is refused and nothing is
// written; only a data file of an empty base gets its missing index. Both
// must be regular files (a symbolic link is followed to one), and the data
// file must hold a base (NoBaseReason) before anything else is looked at:
// a file that is none is refused untouched in every mode, AreaCreate's too.
// The header read (or written) on the way goes into `header`, if given.
int _OpenSquish(MsgArea* area, uint16_t& mode, SquishBaseBytes* header) {
    SquishAreaData* sd = Sqd(area);
    std::string sqd = sd->open_name + ".sqd";
    std::string sqi = sd->open_name + ".sqi";
    SquishBaseBytes raw;

    if (mode == AreaCreate) {
        // Emptying a base is asked for; writing a base over another file is not.
        Fd old = OpenFile(sd->env, sqd.c_str(), O_RDONLY);
        if (!old && errno != ENOENT) return RefuseOpen(sqd, errno);
        if (old) {
            const std::string why = NoBaseReason(old, raw);
            if (!why.empty()) return RefuseNoBase(sqd, why);
        }
        if (CreateBase(area, true) != 0) return -1;
        if (header) *header = NewBaseHeader(area);
        return 0;
    }

    const int flags = sd->read_only ? O_RDONLY : O_RDWR;
    // (OpenFile's look at the file, kept: its length serves the index copy.)
    Fd data = OpenFd(sd->env, sqd.c_str(), flags);
    int data_err = data ? 0 : errno;
    if (data) {
        struct stat st;
        if (Fstat(data, &st) != 0)
            data_err = errno;
        else if (!S_ISREG(st.st_mode))
            data_err = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
        else
            sd->data_bytes_seen = uint64_t(st.st_size);
        if (data_err != 0) (void)data.close();
    }
    Fd index = OpenFile(sd->env, sqi.c_str(), flags);
    const int index_err = errno;
    if (data) {
        const std::string why = NoBaseReason(data, raw);
        if (!why.empty()) return RefuseNoBase(sqd, why);
    }
    if (data && index) {
        sd->data_fd = std::move(data);
        sd->index_fd = std::move(index);
        if (header) *header = raw;
        return 0;
    }
    const bool data_missing = !data && data_err == ENOENT;
    const bool index_missing = !index && index_err == ENOENT;
    if (mode == AreaCreateIfMissing && data_missing && index_missing) {
        if (CreateBase(area, false) != 0) return -1;
        if (header) *header = NewBaseHeader(area);
        mode = AreaCreate;
        return 0;
    }
    if (mode == AreaCreateIfMissing && data && index_missing && HoldsEmptyBase(area, data)) {
        index = OpenFile(sd->env, sqi.c_str(), O_RDWR | O_CREAT | O_EXCL);
        if (index) {
            sd->data_fd = std::move(data);
            sd->index_fd = std::move(index);
            if (header) *header = raw;
            return 0;
        }
        return RefuseOpen(sqi, errno);
    }
    if (!data && !data_missing) return RefuseOpen(sqd, data_err);
    if (!index && !index_missing) return RefuseOpen(sqi, index_err);
    // One of the two is missing, the other is there.
    if (data_missing && index_missing) return RefuseOpen(sqd, ENOENT);
    _MsgSetOpenFailure("`" + (data_missing ? sqd : sqi) + "' is missing beside `" +
                       (data_missing ? sqi : sqd) + "'");
    msgapierr = ErrNoEntry;
    return -1;
}

MsgArea* SquishOpenArea(const char* name, uint16_t mode, uint16_t type) {
    if (!name) {
        msgapierr = ErrNoEntry;
        return nullptr;
    }
    MsgAreaPtr area;
    try {
        auto sd = std::make_unique<SquishAreaData>();
        sd->open_name = name;
        sd->env = MsgEnv();
        sd->read_only = mode == AreaOpenReadOnly;
        area = NewMsgArea(2, &sq_funcs, std::move(sd));
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return nullptr;
    }
    if (type & TypeEcho) area->echo_flag = 1;
    SquishAreaData* sd = Sqd(area.get());

    // (A new base's header is on disk already, written whole before the data
    // file got its name.)
    SquishBaseBytes raw;
    if (_OpenSquish(area.get(), mode, &raw) != 0) return nullptr;
    SquishBase base = SquishBaseDecode(raw);
    sd->header_snapshot = raw;
    base.base_path = PathField(sd->open_name);
    SqbaseToSq(base, area.get());

    MoveBeforeFirst(area.get());

    // A change a stop interrupted is completed before anything is read: its
    // record stands in an index slot that would read as a message. (Read
    // only, the base is taken as it stands: the counted messages read as
    // they are on disk. So is a base that may not be written: every change
    // of it fails, and what it holds is left for the doctor.)
    if (!sd->read_only && _SquishMayHoldRecord(area.get()) &&
        _SquishChange(area.get(), false, [] { return 0; }) != 0 && sd->unwritable.empty())
        return nullptr;
    return area.release();
}

int16_t SquishValidate(const char* name) {
    if (!name) return 0;
    std::string base(name);
    return fexist(base + ".sqd", MsgEnv()) && fexist(base + ".sqi", MsgEnv()) ? 1 : 0;
}

void SquishSetMaxMsg(MsgArea* area, uint32_t max_messages, uint32_t protected_count,
                     uint16_t retention) {
    if (!area || !area->format_data) return;
    SquishAreaData* sd = Sqd(area);
    if (max_messages != 0xFFFFFFFFu) sd->max_messages = max_messages;
    if (protected_count != 0xFFFFFFFFu) sd->protected_count = protected_count;
    if (retention != 0xFFFFu) sd->retention = retention;
}

int32_t SquishCloseArea(MsgArea* area) {
    if (InvalidMh(area)) return -1;
    if (area->locked) (void)SquishUnlock(area);
    // Every change reached the files when it was made. The header is written
    // once more only when it holds something the files do not (a message
    // limit set since, the name the base was opened by), and then under the
    // lock like every change; a failure of it or of the close of a file is
    // still reported. The name alone is upkeep: a base not fit to be written
    // (UnwritableReason) keeps the one it has, and that is no failure.
    SquishBase mine = SqToSqbase(area);
    SquishBaseBytes own;
    SquishBaseEncode(mine, own);
    // (Compared as the fields we write: reserved bytes another program set
    // are no change of ours.)
    mine.base_path = SquishBaseDecode(Sqd(area)->header_snapshot).base_path;
    SquishBaseBytes own_but_name, on_disk;
    SquishBaseEncode(mine, own_but_name);
    SquishBaseEncode(SquishBaseDecode(Sqd(area)->header_snapshot), on_disk);
    bool written = own == Sqd(area)->header_snapshot || Sqd(area)->read_only ||
                   _SquishChange(area, false, [area] { return _SquishUpdateSq(area, 1); }) == 0 ||
                   (own_but_name == on_disk && !Sqd(area)->unwritable.empty());
    if (area->open_messages != 0) {
        msgapierr = ErrStillOpen;
        return -1;
    }
    SquishAreaData* sd = Sqd(area);
    if (sd->data_fd.close() != 0) written = false;
    if (sd->index_fd.close() != 0) written = false;
    DeleteMsgArea(area);
    if (!written) {
        msgapierr = ErrWriteFailed;
        return -1;
    }
    return 0;
}

// The locked state keeps the index in memory for reading; nothing waits in
// it to be written, so unlocking only lets the copy go.
// Locking a locked area takes in what changed since: the copy is made anew
// when the header shows another program's change.
int32_t SquishLock(MsgArea* area) {
    if (InvalidMh(area)) return -1;
    // The header too as it is now, so that the counts and the copy are of
    // one look at the base.
    const SquishBaseBytes seen = Sqd(area)->header_snapshot;
    if (_SquishRefresh(area) != 0) return -1;
    if (!area->locked) {
        area->locked = 1;  // the copy is made as a locked area's
        if (_SquishReadIndex(area) != 0) {
            area->locked = 0;
            return -1;
        }
    }
    // The base changed under our position: the links it followed may be gone.
    if (seen != Sqd(area)->header_snapshot) ResyncPosition(area);
    return 0;
}

int32_t SquishUnlock(MsgArea* area) {
    if (InvalidMh(area)) return -1;
    if (!area->locked) return -1;
    area->locked = 0;
    _SquishDropIndex(area);
    return 0;
}

// ---------------------------------------------------------------------------
// The operation table

// The table every Squish area dispatches through.
const MsgOps sq_funcs = {
    SquishCloseArea,    SquishOpenMsg,      SquishCloseMsg,   SquishReadMsg,
    SquishWriteMsg,     SquishKillMsg,      SquishLock,       SquishUnlock,
    SquishSetCurPos,    SquishGetCurPos,    SquishMsgnToUid,  SquishUidToMsgn,
    SquishGetHighWater, SquishSetHighWater, SquishGetTextLen, SquishGetCtrlLen,
};
