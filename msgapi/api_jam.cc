// JAM back end: the area files, changes under the base lock and their
// take-back, message numbers and the operation table.
#include "api_jam.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "backends.h"
#include "baselock.h"
#include "beside.h"
#include "helpers.h"
#include "msgenv.h"

namespace {

std::chrono::milliseconds lock_wait = JAM_LOCK_WAIT;

// A header whose subfields are larger than this is taken for damage: the
// scanner leaves messages of 16 MB alone, and no header comes near.
constexpr uint32_t kMaxSubfields = 16u << 20;

std::string FileOf(const JamAreaData* jd, const char* ext) {
    return jd->open_name + ext;
}

// The number of record r.
uint64_t NumberOf(const JamAreaData* jd, size_t r) {
    return uint64_t(jd->base.base_msg_num) + r;
}

// Whether record r has a number the interface carries. A refreshed base has
// no record above INT32_MAX; number 0 (base_msg_num 0) names no message.
bool Reachable(const JamAreaData* jd, size_t r) {
    const uint64_t n = NumberOf(jd, r);
    return n != 0 && n <= uint64_t(INT32_MAX);
}

}  // namespace

JamMsgHandle* JamHandleOf(MsgHandle* msg) {
    if (InvalidMsgh(msg)) return nullptr;
    if (msg->owner_area->operations != &jam_funcs) {
        msgapierr = ErrBadHandle;
        return nullptr;
    }
    return static_cast<JamMsgHandle*>(msg);
}

// ---------------------------------------------------------------------------
// Reading the base

int32_t _JamReadHeader(MsgArea* area, uint32_t offset, JamMessage* msg) {
    JamAreaData* jd = Jamd(area);
    // One read serves the fixed part and the subfields of nearly every header.
    std::vector<uint8_t> buf(4096);
    if (offset < JAM_BASE_SIZE) {
        msgapierr = ErrBadFile;
        return -1;
    }
    ssize_t got = ReadAt(jd->jhr, buf.data(), buf.size(), offset);
    if (got < ssize_t(JAM_FIXED_SIZE)) {
        msgapierr = ErrBadFile;
        return -1;
    }
    JamHeader fixed =
        JamHeaderDecode(std::span<const uint8_t, JAM_FIXED_SIZE>(buf.data(), JAM_FIXED_SIZE));
    if (fixed.signature != JAM_SIGNATURE || fixed.subfield_len > kMaxSubfields) {
        msgapierr = ErrBadFile;
        return -1;
    }
    const size_t whole = JAM_FIXED_SIZE + size_t(fixed.subfield_len);
    if (whole > size_t(got)) {
        buf.resize(whole);
        if (size_t(got) == 4096) {
            ssize_t more = ReadAt(jd->jhr, buf.data() + got, whole - size_t(got), offset + got);
            got = more < 0 ? got : got + more;
        }
        if (size_t(got) < whole) {
            msgapierr = ErrBadFile;
            return -1;
        }
    }
    if (!JamMessageDecode(std::span<const uint8_t>(buf.data(), whole), msg)) {
        msgapierr = ErrBadFile;
        return -1;
    }
    return 0;
}

void _JamCountMessages(MsgArea* area) {
    JamAreaData* jd = Jamd(area);
    uint32_t reachable = 0;
    uint32_t highest = 0;
    jd->live = 0;
    jd->last_named = JAM_NONE;
    for (size_t r = 0; r < jd->index.size(); ++r) {
        if (!jd->index[r].live()) continue;
        ++jd->live;
        const uint32_t at = jd->index[r].header_offset;
        if (jd->last_named == JAM_NONE || at > jd->last_named) jd->last_named = at;
        if (Reachable(jd, r)) {
            ++reachable;
            highest = uint32_t(NumberOf(jd, r));
        }
    }
    area->message_count = reachable;
    area->highest_message = highest;
}

int32_t _JamRefresh(MsgArea* area) {
    JamAreaData* jd = Jamd(area);
    JamBaseBytes raw;
    const off_t jhr_size = FileSize(jd->jhr);
    struct stat jdx_st;
    const off_t jdx_size = Fstat(jd->jdx, &jdx_st) == 0 ? jdx_st.st_size : -1;
    if (jhr_size < off_t(JAM_BASE_SIZE) || jdx_size < 0 || jhr_size > off_t(0xFFFFFFFF) ||
        ReadAt(jd->jhr, raw.data(), raw.size(), 0) != ssize_t(raw.size())) {
        msgapierr = ErrBadFile;
        return -1;
    }
    const JamBase base = JamBaseDecode(raw);
    if (base.signature != JAM_SIGNATURE) {
        msgapierr = ErrBadFile;
        return -1;
    }
    jd->base_raw = raw;
    std::array<uint8_t, 24> head;
    std::copy_n(raw.begin(), head.size(), head.begin());
    if (jd->seen_valid && head == jd->seen_head && uint64_t(jhr_size) == jd->seen_jhr &&
        uint64_t(jdx_size) == jd->seen_jdx)
        return 0;

    // Another program changed the base: its index anew. A record cut short
    // at the end (a write that stopped) is no record.
    const size_t n = size_t(jdx_size) / JAM_INDEX_SIZE;
    // Numbers the interface cannot carry: none of the base is handed out
    // rather than a part of it in silence.
    if (base.base_msg_num > uint32_t(INT32_MAX) ||
        (n != 0 && uint64_t(base.base_msg_num) + n - 1 > uint64_t(INT32_MAX))) {
        _MsgSetOpenFailure("`" + FileOf(jd, ".jhr") + "': its message numbers reach " +
                           std::to_string(uint64_t(base.base_msg_num) + (n ? n - 1 : 0)) +
                           ", above 2147483647, which a message number cannot carry");
        msgapierr = ErrBadNumbers;
        return -1;
    }
    // The index is read whole: a file that claims more than it holds (a
    // sparse or lying size) must not make that much memory.
    if (uint64_t(jdx_size) > uint64_t(jdx_st.st_blocks) * 512 + JAM_HOLE_WINDOW) {
        _MsgSetOpenFailure("`" + FileOf(jd, ".jdx") + "': its size is " +
                           std::to_string(jdx_size) + " bytes, but it holds only " +
                           std::to_string(uint64_t(jdx_st.st_blocks) * 512) +
                           " on disk (a sparse file, or a size that lies)");
        msgapierr = ErrBadFile;
        return -1;
    }
    std::vector<JamIndex> index;
    try {
        std::vector<uint8_t> bytes(n * JAM_INDEX_SIZE);
        if (n && ReadAt(jd->jdx, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) {
            msgapierr = ErrBadFile;
            return -1;
        }
        index.reserve(n);
        for (size_t r = 0; r < n; ++r)
            index.push_back(JamIndexDecode(std::span<const uint8_t, JAM_INDEX_SIZE>(
                bytes.data() + r * JAM_INDEX_SIZE, JAM_INDEX_SIZE)));
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return -1;
    }
    jd->index = std::move(index);
    jd->base = base;
    jd->seen_head = head;
    jd->seen_jhr = uint64_t(jhr_size);
    jd->seen_jdx = uint64_t(jdx_size);
    jd->seen_valid = true;
    _JamCountMessages(area);
    return 0;
}

// ---------------------------------------------------------------------------
// Writes of a change

namespace {

// Notes what a change is about to write at [at, at + size) of `file`, whose
// size is `end` (under the lock, as the change last read or wrote it), for
// its take-back: the bytes there now (`before` when the caller holds them,
// else read), and the size to cut back to where the write reaches past the
// end. False when the bytes cannot be read.
bool NoteUndo(JamAreaData* jd, Fd* file, uint64_t at, size_t size, uint64_t end,
              const uint8_t* before = nullptr) {
    jd->touched = true;
    if (jd->change_depth == 0) return true;
    try {
        if (at + size > end) {
            JamAreaData::Undo cut;
            cut.file = file;
            cut.at = end;
            cut.cut = true;
            jd->undo.push_back(std::move(cut));
        }
        if (at < end) {
            JamAreaData::Undo u;
            u.file = file;
            u.at = at;
            const size_t held = size_t(std::min<uint64_t>(size, end - at));
            if (before) {
                u.before.assign(reinterpret_cast<const char*>(before), held);
            } else {
                u.before.resize(held);
                if (ReadAt(*file, u.before.data(), held, off_t(at)) != ssize_t(held)) return false;
            }
            jd->undo.push_back(std::move(u));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Takes back what the running change wrote, newest first. It stops at the
// first take-back that fails: what is left then is what a stop at that
// point of the change leaves.
void TakeBackChange(JamAreaData* jd) {
    while (!jd->undo.empty()) {
        const JamAreaData::Undo& u = jd->undo.back();
        const bool ok =
            u.cut ? RetryOnEintr([&] {
                        return u.file->env()->Ftruncate(u.file->get(), off_t(u.at));
                    }) == 0
                  : WriteAt(*u.file, u.before.data(), u.before.size(), off_t(u.at)) ==
                        ssize_t(u.before.size());
        if (!ok) break;
        jd->undo.pop_back();
    }
    jd->undo.clear();
}

}  // namespace

int32_t _JamWriteHeader(MsgArea* area, uint32_t offset, const std::string& bytes,
                        uint32_t* written_at) {
    JamAreaData* jd = Jamd(area);
    uint64_t at = offset;
    if (offset == JAM_NONE) {
        const off_t end = FileSize(jd->jhr);
        if (end < 0) {
            msgapierr = ErrBadFile;
            return -1;
        }
        at = uint64_t(end);
    }
    if (at + bytes.size() > 0xFFFFFFFFu) {
        msgapierr = ErrWriteFailed;
        return -1;
    }
    if (!NoteUndo(jd, &jd->jhr, at, bytes.size(), offset == JAM_NONE ? at : jd->seen_jhr)) {
        msgapierr = ErrBadFile;
        return -1;
    }
    if (WriteAt(jd->jhr, bytes.data(), bytes.size(), off_t(at)) != ssize_t(bytes.size())) {
        msgapierr = ErrWriteFailed;
        return -1;
    }
    jd->seen_jhr = std::max(jd->seen_jhr, at + bytes.size());
    if (written_at) *written_at = uint32_t(at);
    return 0;
}

int32_t _JamWriteRecord(MsgArea* area, uint32_t r, const JamIndex& record) {
    JamAreaData* jd = Jamd(area);
    if (r > jd->index.size()) {
        msgapierr = ErrBadFile;
        return -1;
    }
    JamIndexBytes raw;
    JamIndexEncode(record, raw);
    const uint64_t at = uint64_t(r) * JAM_INDEX_SIZE;
    // The record as the change holds it; a write over bytes the index does
    // not hold (a record cut short at its end) reads them first.
    JamIndexBytes old;
    const bool held = r < jd->index.size();
    if (held) JamIndexEncode(jd->index[r], old);
    if (!NoteUndo(jd, &jd->jdx, at, raw.size(), jd->seen_jdx, held ? old.data() : nullptr)) {
        msgapierr = ErrBadFile;
        return -1;
    }
    if (WriteAt(jd->jdx, raw.data(), raw.size(), off_t(at)) != ssize_t(raw.size())) {
        msgapierr = ErrWriteFailed;
        return -1;
    }
    const bool was_live = r < jd->index.size() && jd->index[r].live();
    try {
        if (r == jd->index.size())
            jd->index.push_back(record);
        else
            jd->index[r] = record;
    } catch (const std::bad_alloc&) {
        jd->seen_valid = false;  // read again from the file
        msgapierr = ErrNoMemory;
        return -1;
    }
    jd->seen_jdx = std::max(jd->seen_jdx, at + raw.size());
    if (record.live() && (jd->last_named == JAM_NONE || record.header_offset > jd->last_named))
        jd->last_named = record.header_offset;
    // The counts follow the one record, without a walk over the index.
    if (was_live != record.live()) {
        const int step = record.live() ? 1 : -1;
        jd->live += uint32_t(step);
        if (Reachable(jd, r)) {
            area->message_count += uint32_t(step);
            const uint32_t n = uint32_t(NumberOf(jd, r));
            if (record.live() && n > area->highest_message) area->highest_message = n;
            if (!record.live() && n == area->highest_message)
                area->highest_message = _JamPrevLive(area, n);
        }
    }
    return 0;
}

int32_t _JamWriteBase(MsgArea* area, const JamBase& base) {
    JamAreaData* jd = Jamd(area);
    JamBaseBytes raw;
    JamBaseEncode(base, raw);
    if (!NoteUndo(jd, &jd->jhr, 0, raw.size(), jd->seen_jhr, jd->base_raw.data())) {
        msgapierr = ErrBadFile;
        return -1;
    }
    if (WriteAt(jd->jhr, raw.data(), raw.size(), 0) != ssize_t(raw.size())) {
        msgapierr = ErrWriteFailed;
        return -1;
    }
    const bool renumbered = base.base_msg_num != jd->base.base_msg_num;
    jd->base = base;
    jd->base_raw = raw;
    std::copy_n(raw.begin(), jd->seen_head.size(), jd->seen_head.begin());
    if (renumbered) _JamCountMessages(area);
    return 0;
}

int32_t _JamAppendText(MsgArea* area, uint64_t at, const std::string& text) {
    JamAreaData* jd = Jamd(area);
    if (!NoteUndo(jd, &jd->jdt, at, text.size(), at)) {
        msgapierr = ErrBadFile;
        return -1;
    }
    if (WriteAt(jd->jdt, text.data(), text.size(), off_t(at)) != ssize_t(text.size())) {
        msgapierr = ErrWriteFailed;
        return -1;
    }
    jd->jdt_size = std::max<uint64_t>(jd->jdt_size, at + text.size());
    return 0;
}

int32_t _JamKeepUnindexedNumbers(MsgArea* area) {
    JamAreaData* jd = Jamd(area);
    const uint64_t end = jd->seen_jhr;
    uint64_t at = JAM_BASE_SIZE;
    if (jd->last_named != JAM_NONE) {
        JamHeaderBytes raw;
        if (ReadAt(jd->jhr, raw.data(), raw.size(), off_t(jd->last_named)) != ssize_t(raw.size()))
            return 0;  // damage the base doctor tells of; nothing to go by
        const JamHeader last = JamHeaderDecode(raw);
        if (last.signature != JAM_SIGNATURE) return 0;
        at = uint64_t(jd->last_named) + JAM_FIXED_SIZE + last.subfield_len;
    }
    // The headers behind it, back to back; bytes that hold none end the walk.
    const uint64_t first = NumberOf(jd, jd->index.size());
    uint64_t walked = 0, highest = 0;
    while (at + JAM_FIXED_SIZE <= end) {
        JamHeaderBytes raw;
        if (ReadAt(jd->jhr, raw.data(), raw.size(), off_t(at)) != ssize_t(raw.size())) break;
        const JamHeader h = JamHeaderDecode(raw);
        if (h.signature != JAM_SIGNATURE || h.subfield_len > kMaxSubfields) break;
        ++walked;
        // A number past the index no further than the headers walked could
        // have reached by appends; any other is damage.
        if (!h.deleted() && h.message_number >= first && h.message_number < first + walked &&
            h.message_number <= uint64_t(INT32_MAX))
            highest = std::max<uint64_t>(highest, h.message_number);
        at += JAM_FIXED_SIZE + uint64_t(h.subfield_len);
    }
    while (highest != 0 && NumberOf(jd, jd->index.size()) <= highest)
        if (_JamWriteRecord(area, uint32_t(jd->index.size()), JamIndex{}) != 0) return -1;
    return 0;
}

// ---------------------------------------------------------------------------
// Changes

std::chrono::milliseconds _JamSetLockWait(std::chrono::milliseconds wait) {
    std::swap(lock_wait, wait);
    return wait;
}

std::chrono::milliseconds _JamLockWait() {
    return lock_wait;
}

int32_t _JamChange(MsgArea* area, const std::function<int32_t()>& step,
                   const std::function<bool()>& done) {
    JamAreaData* jd = Jamd(area);
    if (jd->read_only) {
        msgapierr = ErrReadOnly;
        return -1;
    }
    if (jd->change_depth > 0) return step();
    if (_LockBaseBytes(jd->jhr, 0, 1, lock_wait) != 0) return -1;
    ++jd->change_depth;
    jd->touched = false;
    jd->undo.clear();
    int32_t rc = _JamRefresh(area);
    if (rc == 0) {
        rc = step();
        if (rc != 0 && jd->touched) {
            // What the step wrote before it failed is taken back; the files
            // are read again, and `done` tells what they hold now.
            const uint16_t err = msgapierr;
            TakeBackChange(jd);
            jd->seen_valid = false;
            if (_JamRefresh(area) == 0 && done && done()) rc = 0;
            if (rc != 0) msgapierr = err;
        }
    }
    jd->undo.clear();
    jd->touched = false;
    --jd->change_depth;
    _UnlockBaseBytes(jd->jhr, 0, 1);
    return rc;
}

// ---------------------------------------------------------------------------
// Opening, creating and closing

namespace {

// Creates the files of a new base: the text, index and lastread files, then
// the header file, written beside and named whole, whose appearance makes
// the base. `replace` (AreaCreate) empties an existing base; otherwise only
// files that are missing or empty are taken, and a failure removes the files
// made here.
int32_t CreateBase(MsgArea* area, bool replace) {
    JamAreaData* jd = Jamd(area);
    const std::string dir = DirectoryOf(jd->open_name);
    SweepBeside(jd->env, dir);
    std::vector<std::string> made;
    auto fail = [&](uint16_t code) {
        if (!replace)
            for (const std::string& path : made) RemoveFile(jd->env, path.c_str());
        msgapierr = code;
        return -1;
    };
    // The index goes first: emptied before the texts, it names none of them.
    Fd* files[] = {&jd->jdx, &jd->jdt};
    const char* exts[] = {".jdx", ".jdt"};
    for (size_t k = 0; k < 2; ++k) {
        const std::string path = FileOf(jd, exts[k]);
        Fd f = OpenFile(jd->env, path.c_str(), O_RDWR | O_CREAT | (replace ? O_TRUNC : O_EXCL));
        if (f) {
            if (!replace) made.push_back(path);
        } else if (!replace && errno == EEXIST) {
            // Left by a creation a stop cut short: taken while it holds nothing.
            f = OpenFile(jd->env, path.c_str(), O_RDWR);
            if (f && FileSize(f) != 0) return fail(ErrNoEntry);
        }
        if (!f) return fail(ErrNoEntry);
        *files[k] = std::move(f);
    }
    const std::string jlr = FileOf(jd, ".jlr");
    Fd lastread = OpenFile(jd->env, jlr.c_str(), O_RDWR | O_CREAT | O_EXCL);
    if (lastread)
        made.push_back(jlr);
    else if (errno != EEXIST)
        return fail(ErrNoEntry);

    JamBase base;
    base.date_created = JamNow();
    JamBaseBytes raw;
    JamBaseEncode(base, raw);
    const std::string jhr = FileOf(jd, ".jhr");
    BesideFile header = CreateBeside(jd->env, dir);
    const bool written =
        header.fd && WriteAt(header.fd, raw.data(), raw.size(), 0) == ssize_t(raw.size());
    const bool named =
        written && (replace ? RenameFile(jd->env, header.path.c_str(), jhr.c_str())
                            : RenameNoReplace(jd->env, header.path.c_str(), jhr.c_str())) == 0;
    if (!named) {
        if (header.fd) RemoveFile(jd->env, header.path.c_str());
        return fail(header.fd && !written ? ErrWriteFailed : ErrNoEntry);
    }
    jd->jhr = std::move(header.fd);
    return 0;
}

bool EmptyOrMissing(const Fd& f, int err) {
    return f ? FileSize(f) == 0 : err == ENOENT;
}

// Opens the three files the back end uses; AreaCreate makes a new base, and
// AreaCreateIfMissing does when the header file is missing and the others
// hold nothing. A base with only some of its files is refused, so that no
// new base is written over messages.
int32_t OpenFiles(MsgArea* area, uint16_t mode) {
    JamAreaData* jd = Jamd(area);
    if (mode == AreaCreate) return CreateBase(area, true);
    const int flags = jd->read_only ? O_RDONLY : O_RDWR;
    Fd jhr = OpenFile(jd->env, FileOf(jd, ".jhr").c_str(), flags);
    const int jhr_err = errno;
    Fd jdt = OpenFile(jd->env, FileOf(jd, ".jdt").c_str(), flags);
    const int jdt_err = errno;
    Fd jdx = OpenFile(jd->env, FileOf(jd, ".jdx").c_str(), flags);
    const int jdx_err = errno;
    if (jhr && jdt && jdx) {
        jd->jhr = std::move(jhr);
        jd->jdt = std::move(jdt);
        jd->jdx = std::move(jdx);
        return 0;
    }
    if (mode == AreaCreateIfMissing && !jhr && jhr_err == ENOENT && EmptyOrMissing(jdt, jdt_err) &&
        EmptyOrMissing(jdx, jdx_err)) {
        jdt.close();
        jdx.close();
        return CreateBase(area, false);
    }
    msgapierr = ErrNoEntry;
    return -1;
}

}  // namespace

MsgArea* JamOpenArea(const char* name, uint16_t mode, uint16_t type) {
    if (!name) {
        msgapierr = ErrNoEntry;
        return nullptr;
    }
    MsgAreaPtr area;
    try {
        auto jd = std::make_unique<JamAreaData>();
        jd->open_name = name;
        jd->env = MsgEnv();
        jd->read_only = mode == AreaOpenReadOnly;
        area = NewMsgArea(TypeJam, &jam_funcs, std::move(jd));
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return nullptr;
    }
    if (type & TypeEcho) area->echo_flag = 1;
    if (OpenFiles(area.get(), mode) != 0) return nullptr;
    // The base is taken as it stands, in every mode: opening writes nothing.
    if (_JamRefresh(area.get()) != 0) return nullptr;
    return area.release();
}

int16_t JamValidate(const char* name) {
    if (!name) return 0;
    const std::string base(name);
    for (const char* ext : {".jhr", ".jdt", ".jdx"})
        if (!fexist(base + ext, MsgEnv())) return 0;
    return 1;
}

int32_t JamCloseArea(MsgArea* area) {
    if (InvalidMh(area)) return -1;
    if (area->open_messages != 0) {
        msgapierr = ErrStillOpen;
        return -1;
    }
    JamAreaData* jd = Jamd(area);
    bool closed = true;
    for (Fd* f : {&jd->jhr, &jd->jdt, &jd->jdx})
        if (f->close() != 0) closed = false;
    DeleteMsgArea(area);
    if (!closed) {
        msgapierr = ErrWriteFailed;
        return -1;
    }
    return 0;
}

// Nothing waits in the locked state: it only lets lookups go by the index
// as read when the area was last locked, without looking whether another
// program changed the base since. Locking a locked area takes in what
// changed.
int32_t JamLock(MsgArea* area) {
    if (InvalidMh(area)) return -1;
    if (_JamRefresh(area) != 0) return -1;
    area->locked = 1;
    return 0;
}

int32_t JamUnlock(MsgArea* area) {
    if (InvalidMh(area)) return -1;
    if (!area->locked) return -1;
    area->locked = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Numbers

const JamIndex* _JamRecordOf(MsgArea* area, uint32_t n) {
    JamAreaData* jd = Jamd(area);
    if (n == 0 || n < jd->base.base_msg_num) return nullptr;
    const size_t r = n - jd->base.base_msg_num;
    return r < jd->index.size() ? &jd->index[r] : nullptr;
}

uint32_t _JamNextLive(MsgArea* area, uint32_t n) {
    JamAreaData* jd = Jamd(area);
    const uint32_t base = jd->base.base_msg_num;
    for (size_t r = n < base ? 0 : size_t(n - base) + 1; r < jd->index.size(); ++r)
        if (jd->index[r].live() && Reachable(jd, r)) return uint32_t(NumberOf(jd, r));
    return 0;
}

uint32_t _JamPrevLive(MsgArea* area, uint32_t n) {
    JamAreaData* jd = Jamd(area);
    const uint32_t base = jd->base.base_msg_num;
    if (n <= base) return 0;
    for (size_t r = std::min<size_t>(n - base, jd->index.size()); r-- > 0;)
        if (jd->index[r].live() && Reachable(jd, r)) return uint32_t(NumberOf(jd, r));
    return 0;
}

namespace {

// Lookups of an unlocked area see what other programs wrote.
void Fresh(MsgArea* area) {
    if (!area->locked) (void)_JamRefresh(area);
}

bool Live(MsgArea* area, uint32_t n) {
    const JamIndex* rec = _JamRecordOf(area, n);
    return rec && rec->live();
}

}  // namespace

uint32_t JamMsgnToUid(MsgArea* area, uint32_t msgn) {
    if (InvalidMh(area)) return 0xFFFFFFFFu;
    Fresh(area);
    return Live(area, msgn) ? msgn : 0;
}

uint32_t JamUidToMsgn(MsgArea* area, uint32_t uid, uint16_t kind) {
    if (InvalidMh(area) || uid == 0) return 0;
    Fresh(area);
    if (Live(area, uid)) return uid;
    if (kind == MatchAtOrAbove) return _JamNextLive(area, uid);
    if (kind == MatchAtOrBelow) return _JamPrevLive(area, uid);
    return 0;
}

uint32_t JamGetHighWater(MsgArea* area) {
    if (InvalidMh(area)) return 0;
    return area->high_water ? JamUidToMsgn(area, area->high_water, MatchAtOrBelow) : 0;
}

int32_t JamSetHighWater(MsgArea* area, uint32_t msgn) {
    if (InvalidMh(area)) return -1;
    if (Jamd(area)->read_only) {
        msgapierr = ErrReadOnly;
        return -1;
    }
    area->high_water = msgn;
    return 0;
}

// ---------------------------------------------------------------------------
// The operation table

const MsgOps jam_funcs = {
    JamCloseArea,    JamOpenMsg,      JamCloseMsg,   JamReadMsg,    JamWriteMsg,  JamKillMsg,
    JamLock,         JamUnlock,       JamSetCurPos,  JamGetCurPos,  JamMsgnToUid, JamUidToMsgn,
    JamGetHighWater, JamSetHighWater, JamGetTextLen, JamGetCtrlLen,
};
