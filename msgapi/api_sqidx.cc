// Squish back end: the index file, its in-memory copy, and the conversions
// between message numbers and UIDs.
#include <algorithm>
#include <cstring>
#include <new>

#include "api_sq.h"
#include "helpers.h"
#include "util/le.h"

// The copy grows in steps of this many bytes (16 entries).
constexpr uint32_t SQIDX_GROW = 192;

void SquishIndexEncode(const SquishIndex& e, std::span<uint8_t, SQIDX_SIZE> out) {
    PutLe32(out.data() + 0, e.frame_offset);
    PutLe32(out.data() + 4, e.uid);
    PutLe32(out.data() + 8, e.name_hash);
}

SquishIndex SquishIndexDecode(std::span<const uint8_t, SQIDX_SIZE> in) {
    SquishIndex e;
    e.frame_offset = GetLe32(in.data() + 0);
    e.uid = GetLe32(in.data() + 4);
    e.name_hash = GetLe32(in.data() + 8);
    return e;
}

// The fold ORs the top bits back in rather than XORing them; index files
// written by other programs hold hashes made exactly this way.
uint32_t SquishHash(const char* name) {
    uint32_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        uint32_t b = *p;
        if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
        h = (h << 4) + b;
        uint32_t g = h & 0xF0000000u;
        if (g) h = h | (g >> 24) | g;
    }
    return h & 0x7FFFFFFFu;
}

SquishIndex EntryAt(const SquishAreaData* sd, uint32_t i) {
    return SquishIndexDecode(std::span<const uint8_t, SQIDX_SIZE>(
        sd->index_copy->data() + size_t(i) * SQIDX_SIZE, SQIDX_SIZE));
}

uint64_t _SquishIndexBound(uint64_t data_bytes) {
    const uint64_t frames =
        data_bytes > SQBASE_SIZE ? (data_bytes - SQBASE_SIZE) / (SQFRAME_SIZE + XMSG_SIZE) : 0;
    return (frames + 2) * SQIDX_SIZE + SQIDX_PAGE;
}

// Makes the copy, to be filled as its pages are asked for. Its size is
// checked here as a whole read would: a file too large for 32-bit offsets
// is refused. An index larger than the data file has messages for (a sparse
// file, or another file under its name) is held up to the bound only.
int32_t _SquishReadIndex(MsgArea* area) {
    SquishAreaData* sd = Sqd(area);
    off_t file_size = FileSize(sd->index_fd);
    if (file_size < 0 || uint64_t(file_size) > 0xFFFFFFFFu - SQIDX_GROW) {
        msgapierr = ErrBadFile;
        return -1;
    }
    // The data file's length as last seen does for an index within its
    // bound (data files do not shrink under a live base); one beyond it
    // looks at the file's length now.
    if (uint64_t(file_size) > _SquishIndexBound(sd->data_bytes_seen)) {
        const off_t data = FileSize(sd->data_fd);
        if (data < 0) {
            msgapierr = ErrBadFile;
            return -1;
        }
        sd->data_bytes_seen = uint64_t(data);
    }
    const off_t size =
        off_t(std::min<uint64_t>(uint64_t(file_size), _SquishIndexBound(sd->data_bytes_seen)));
    IndexBytes copy;
    std::vector<bool> loaded;
    try {
        copy.resize(size_t(size) + SQIDX_GROW);
        loaded.assign((size_t(size) + SQIDX_PAGE - 1) / SQIDX_PAGE, false);
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return -1;
    }
    // The copy of a locked area serves every lookup until the next change,
    // which makes it anew when another program changed the base: it is read
    // whole, in one read, so that all its entries are of one moment. Pages
    // read later, on first need, would show another program's kills in some
    // entries and not in others, and a number would name one message in one
    // page and another in the next: a scan would pass over a message.
    if (area->locked && size > 0) {
        if (ReadAt(sd->index_fd, copy.data(), size_t(size), 0) != ssize_t(size)) {
            msgapierr = ErrBadFile;
            return -1;
        }
        loaded.assign(loaded.size(), true);
    }
    sd->index_whole = area->locked && size > 0;
    sd->index_copy = std::move(copy);
    sd->index_page_loaded = std::move(loaded);
    sd->index_file_bytes = uint32_t(size);
    sd->index_capacity = uint32_t(size) + SQIDX_GROW;
    sd->index_length = uint32_t(size);
    return 0;
}

int32_t _SquishLoadSlots(MsgArea* area, uint32_t first, uint32_t n) {
    SquishAreaData* sd = Sqd(area);
    if (!sd->index_copy || n == 0 || sd->index_whole) return 0;
    const uint64_t file = sd->index_file_bytes;
    const uint64_t begin = uint64_t(first) * SQIDX_SIZE;
    const uint64_t end = std::min<uint64_t>(begin + uint64_t(n) * SQIDX_SIZE, file);
    std::vector<bool>& loaded = sd->index_page_loaded;
    const size_t pages = loaded.size();
    for (uint64_t at = begin - begin % SQIDX_PAGE; at < end; at += SQIDX_PAGE) {
        size_t page = size_t(at / SQIDX_PAGE);
        if (loaded[page]) continue;
        // Pages asked for one after another (a scan) are read ahead in
        // larger pieces; a page asked for alone (a binary search) alone.
        size_t last = page + 1;
        const uint64_t want_end = page > 0 && loaded[page - 1] ? at + 32 * SQIDX_PAGE : end;
        while (last < pages && uint64_t(last) * SQIDX_PAGE < want_end && !loaded[last]) ++last;
        const uint64_t stop = std::min<uint64_t>(uint64_t(last) * SQIDX_PAGE, file);
        const size_t len = size_t(stop - at);
        if (ReadAt(sd->index_fd, sd->index_copy->data() + at, len, off_t(at)) != ssize_t(len)) {
            msgapierr = ErrBadFile;
            return -1;
        }
        for (size_t k = page; k < last; ++k) loaded[k] = true;
    }
    return 0;
}

void _SquishDropIndex(MsgArea* area) {
    SquishAreaData* sd = Sqd(area);
    sd->index_copy.reset();
    sd->index_whole = false;
    sd->index_page_loaded.clear();
    sd->index_page_loaded.shrink_to_fit();
}

int32_t _SquishGetIdxFrame(MsgArea* area, uint32_t i, SquishIndex* entry) {
    SquishAreaData* sd = Sqd(area);
    uint64_t pos = uint64_t(i) * SQIDX_SIZE;
    if (area->locked && sd->index_copy) {
        if (pos + SQIDX_SIZE > sd->index_length) {
            msgapierr = ErrNoEntry;
            return -1;
        }
        if (_SquishLoadSlots(area, i, 1) != 0) return -1;
        *entry = EntryAt(sd, i);
    } else {
        std::array<uint8_t, SQIDX_SIZE> raw;
        if (ReadAt(sd->index_fd, raw.data(), raw.size(), off_t(pos)) != ssize_t(raw.size())) {
            msgapierr = ErrBadFile;
            return -1;
        }
        *entry = SquishIndexDecode(raw);
    }
    return entry->frame_offset == 0 ? -1 : 0;
}

uint64_t _SquishIndexBytes(MsgArea* area) {
    SquishAreaData* sd = Sqd(area);
    if (sd->index_copy) return sd->index_length;
    return uint64_t(std::max<off_t>(FileSize(sd->index_fd), 0));
}

int32_t _SquishReadSlots(MsgArea* area, uint32_t first, uint32_t n, SquishIndex* out) {
    SquishAreaData* sd = Sqd(area);
    uint64_t pos = uint64_t(first) * SQIDX_SIZE;
    size_t len = size_t(n) * SQIDX_SIZE;
    // Slots past the end of the index read as empty.
    size_t have = 0;
    const uint8_t* raw = nullptr;
    if (sd->index_copy) {
        if (_SquishLoadSlots(area, first, n) != 0) return -1;
        if (pos < sd->index_length) {
            raw = sd->index_copy->data() + pos;
            have = size_t(std::min<uint64_t>(len, sd->index_length - pos));
        }
    } else {
        std::vector<uint8_t>& bytes = sd->slot_bytes;
        try {
            if (bytes.size() < len) bytes.resize(len);
        } catch (const std::bad_alloc&) {
            msgapierr = ErrNoMemory;
            return -1;
        }
        ssize_t got = ReadAt(sd->index_fd, bytes.data(), len, off_t(pos));
        if (got < 0) {
            msgapierr = ErrBadFile;
            return -1;
        }
        raw = bytes.data();
        have = size_t(got);
    }
    for (uint32_t k = 0; k < n; ++k) {
        const size_t at = size_t(k) * SQIDX_SIZE;
        // An entry the index ends inside of reads with zeros for what is missing.
        std::array<uint8_t, SQIDX_SIZE> part{};
        if (at < have && at + SQIDX_SIZE > have) std::memcpy(part.data(), raw + at, have - at);
        out[k] = at + SQIDX_SIZE <= have
                     ? SquishIndexDecode(std::span<const uint8_t, SQIDX_SIZE>(raw + at, SQIDX_SIZE))
                     : SquishIndexDecode(part);
    }
    return 0;
}

namespace {

// Brings the copy up to the bytes just written to the file. When it cannot
// grow, the copy goes and the area leaves the locked state: reads then go to
// the file, which holds everything.
void UpdateCopy(MsgArea* area, uint64_t pos, const uint8_t* raw, size_t len) {
    SquishAreaData* sd = Sqd(area);
    if (!sd->index_copy) return;
    uint64_t end = pos + len;
    // A page not loaded yet is read later from the file, which has the
    // bytes already.
    if (end > sd->index_capacity) {
        try {
            if (end + SQIDX_GROW > 0xFFFFFFFFu) throw std::bad_alloc();
            sd->index_copy->resize(size_t(end) + SQIDX_GROW);
            sd->index_capacity = uint32_t(end) + SQIDX_GROW;
        } catch (const std::bad_alloc&) {
            _SquishDropIndex(area);
            area->locked = 0;
            return;
        }
    }
    // A write behind the end of the file leaves zeros in between.
    if (pos > sd->index_length)
        std::memset(sd->index_copy->data() + sd->index_length, 0, size_t(pos - sd->index_length));
    std::memcpy(sd->index_copy->data() + pos, raw, len);
    sd->index_length = std::max(sd->index_length, uint32_t(end));
}

}  // namespace

int32_t _SquishWriteSlots(MsgArea* area, uint32_t first, const SquishIndex* entries, uint32_t n) {
    SquishAreaData* sd = Sqd(area);
    uint64_t pos = uint64_t(first) * SQIDX_SIZE;
    if (pos + uint64_t(n) * SQIDX_SIZE > 0xFFFFFFFFu - SQIDX_GROW) {
        msgapierr = ErrBadFile;
        return -1;
    }
    std::vector<uint8_t>& raw = sd->slot_bytes;
    const size_t len = size_t(n) * SQIDX_SIZE;
    try {
        if (raw.size() < len) raw.resize(len);
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return -1;
    }
    for (uint32_t k = 0; k < n; ++k)
        SquishIndexEncode(entries[k], std::span<uint8_t, SQIDX_SIZE>(
                                          raw.data() + size_t(k) * SQIDX_SIZE, SQIDX_SIZE));
    if (WriteAt(sd->index_fd, raw.data(), len, off_t(pos)) != ssize_t(len)) {
        msgapierr = ErrBadFile;
        return -1;
    }
    flush_handle2(sd->index_fd.get());
    UpdateCopy(area, pos, raw.data(), len);
    return 0;
}

int32_t AddIndex(MsgArea* area, const SquishIndex& entry, uint32_t i) {
    SquishAreaData* sd = Sqd(area);
    // Entries are replaced or appended right behind the last, never further out.
    if (area->locked && sd->index_copy && uint64_t(i) * SQIDX_SIZE > sd->index_length) return -1;
    return _SquishWriteSlots(area, i, &entry, 1);
}

uint32_t SquishMsgnToUid(MsgArea* area, uint32_t msgn) {
    if (InvalidMh(area)) return 0xFFFFFFFFu;
    if (msgn == 0) return 0;
    SquishIndex entry;
    if (_SquishGetIdxFrame(area, msgn - 1, &entry) != 0) return 0;
    return entry.uid;
}

uint32_t SquishUidToMsgn(MsgArea* area, uint32_t uid, uint16_t kind) {
    if (InvalidMh(area)) return 0;
    if (uid == 0) return 0;
    SquishAreaData* sd = Sqd(area);
    bool loaded = false;
    if (!area->locked || !sd->index_copy) {
        const int32_t rc = _SquishReadIndex(area);
        if (rc < 0) return 0;
        loaded = rc == 0;
    }
    bool failed = false;
    // (From the copy, or from the file where the index gets none.)
    auto uid_at = [area, &failed](uint32_t i) {
        SquishIndex entry;
        if (_SquishReadSlots(area, i, 1, &entry) == 0) return entry.uid;
        failed = true;
        return 0u;
    };
    const uint32_t entries =
        uint32_t(std::min<uint64_t>(area->message_count, _SquishIndexBytes(area) / SQIDX_SIZE));
    uint32_t result = 0;
    if (entries != 0) {
        uint32_t lo = 0, n = entries, mid = 0;
        bool found = false;
        while (n > 0 && !failed) {
            mid = lo + n / 2;
            uint32_t at = uid_at(mid);
            if (failed) break;
            if (at == uid) {
                result = mid + 1;
                found = true;
                break;
            }
            if (at > uid) {
                n = mid - lo;
            } else {
                n = n - (mid - lo) - 1;
                lo = mid + 1;
            }
        }
        // The neighbours of the last entry probed.
        if (!found && !failed) {
            uint32_t at = uid_at(mid);
            if (kind == MatchAtOrAbove) {
                if (at > uid)
                    result = mid + 1;
                else if (mid + 1 < entries && uid_at(mid + 1) > uid)
                    result = mid + 2;
            } else if (kind == MatchAtOrBelow) {
                if (at < uid)
                    result = mid + 1;
                else if (mid > 0 && uid_at(mid - 1) < uid)
                    result = mid;
            }
            if (failed) result = 0;
        }
    }
    if (loaded) _SquishDropIndex(area);
    return result;
}

uint32_t SquishGetHighWater(MsgArea* area) {
    if (InvalidMh(area)) return 0;
    return SquishUidToMsgn(area, area->high_water, MatchAtOrBelow);
}

int32_t SquishSetHighWater(MsgArea* area, uint32_t msgn) {
    if (InvalidMh(area)) return -1;
    return _SquishChange(area, false, [area, msgn] {
        uint32_t uid = SquishMsgnToUid(area, msgn);
        return _SquishCommit(area, [uid](MsgArea* a, SquishAreaData*) { a->high_water = uid; });
    });
}
