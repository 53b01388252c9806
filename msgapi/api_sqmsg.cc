// Squish back end: frame headers, opening, reading and closing messages, and
// the position. Writing, space and kills are in api_sqwrite.cc.
//
// Damaged bases are met in practice, so every frame we are about to link to
// or write into is read back first and must carry the frame id and the frame
// type of the chain it belongs to; chain walks remember the frames they have
// seen and stop on a loop.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_set>

#include "api_sq.h"
#include "helpers.h"
#include "util/le.h"

namespace {

// The read window (SquishAreaData::window): frames lie one after another in
// the data file, so one read serves the messages of a scan many at a time.
// Its size keeps the buffer in the processor's second-level cache, where
// the scan finds each frame the kernel just copied (measured: 64 KB and
// 1 MB both cost more).
constexpr size_t WINDOW = 256 * 1024;
// A change drops the window, and the scan reads it again from the next
// frame on. A scan that changes every message it reads (a move of a whole
// area) would read a whole window for each; so the first fill after a
// change reads this much, and each fill after it twice as much as the one
// before, up to a whole window.
constexpr size_t WINDOW_AFTER_CHANGE = 16 * 1024;

bool MessageLengthsOk(const SquishFrame& f) {
    return f.used_length <= f.frame_length && f.used_length >= XMSG_SIZE &&
           f.ctrl_length <= f.used_length - XMSG_SIZE;
}

// Makes the message frame at `offset` the current one.
void SetCurrentFrame(MsgArea* area, uint32_t offset, const SquishFrame& frame) {
    SquishAreaData* sd = Sqd(area);
    sd->current_frame = offset;
    sd->following_frame = frame.next_frame;
    sd->preceding_frame = frame.prev_frame;
}

// The bytes of the data file from `offset` on, as far as the window holds
// them (refilled at `offset` when it holds less than `need`): a pointer and
// a count, or null when the file cannot be read.
const uint8_t* WindowAt(SquishAreaData* sd, uint64_t offset, size_t need, size_t* avail) {
    auto holds = [&] {
        return offset >= sd->window_at && offset < sd->window_at + sd->window.size() &&
               (sd->window_at + sd->window.size() - offset >= need || sd->window_reached_end);
    };
    if (!holds()) {
        ++sd->window_gen;
        sd->window.clear();
        sd->window_at = offset;
        uint8_t* room = sd->window.room(WINDOW);
        if (!room) {
            msgapierr = ErrNoMemory;
            return nullptr;
        }
        const size_t ask =
            std::min(WINDOW, std::max(need, sd->window_next ? sd->window_next : WINDOW));
        ssize_t got = ReadAt(sd->data_fd, room, ask, off_t(offset));
        if (got < 0) return nullptr;
        sd->window_next = std::min(WINDOW, 2 * ask);
        sd->window.length = size_t(got);
        sd->window_reached_end = size_t(got) < ask;
        if (sd->window.empty()) {
            *avail = 0;
            return sd->window.data();
        }
    }
    *avail = size_t(sd->window_at + sd->window.size() - offset);
    return sd->window.data() + (offset - sd->window_at);
}

// A handle for a message about to be opened: the one closed last, when the
// area keeps it, else a new one; null with ErrNoMemory.
SquishMsgHandle* NewHandle(MsgArea* area) {
    SquishAreaData* sd = Sqd(area);
    if (sd->spare_handle) {
        SquishMsgHandle* h = sd->spare_handle.release();
        *h = SquishMsgHandle{};
        return h;
    }
    try {
        return new SquishMsgHandle;
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return nullptr;
    }
}

}  // namespace

void _SquishDropWindow(MsgArea* area) {
    SquishAreaData* sd = Sqd(area);
    sd->window.clear();
    ++sd->window_gen;
    sd->window_next = WINDOW_AFTER_CHANGE;
}

namespace {

// Reads the frame header at `offset` together with its body, for a message
// about to be opened: `*in_window` receives how much of the body the window
// holds.
int32_t ReadMessageFrame(MsgArea* area, uint32_t offset, SquishFrame* frame, uint32_t* in_window) {
    SquishAreaData* sd = Sqd(area);
    if (offset < SQBASE_SIZE) {
        msgapierr = ErrBadFile;
        return -1;
    }
    const size_t fhs = sd->frame_header_size;
    size_t avail = 0;
    const uint8_t* p = WindowAt(sd, offset, fhs, &avail);
    if (!p || avail < SQFRAME_SIZE || avail < fhs) {
        msgapierr = ErrBadFile;
        return -1;
    }
    std::array<uint8_t, SQFRAME_SIZE> bytes;
    std::memcpy(bytes.data(), p, SQFRAME_SIZE);
    SquishFrame f = SquishFrameDecode(bytes);
    if (f.frame_id != SQUISH_FRAME_ID || f.frame_type != FrameMessage || !MessageLengthsOk(f)) {
        msgapierr = ErrBadFile;
        return -1;
    }
    // The used part must lie in the file: a damaged length would otherwise
    // reach the caller as a text length the file cannot hold, and the
    // caller allocates a buffer of that length.
    const uint64_t used_end = fhs + uint64_t(f.used_length);
    if (used_end > avail && used_end <= WINDOW) {
        // Read anew from the frame on: the window may end where the file
        // ended when it was read, and the file may have grown since.
        sd->window.clear();
        p = WindowAt(sd, offset, size_t(used_end), &avail);
    }
    if (!p) {
        msgapierr = ErrBadFile;
        return -1;
    }
    if (used_end > avail) {
        off_t size = sd->window_reached_end ? off_t(sd->window_at + sd->window.size())
                                            : FileSize(sd->data_fd);
        if (size < 0 || uint64_t(offset) + used_end > uint64_t(size)) {
            msgapierr = ErrBadFile;
            return -1;
        }
    }
    *in_window = avail > fhs ? uint32_t(std::min<size_t>(avail - fhs, f.used_length)) : 0;
    *frame = f;
    return 0;
}

// Bytes of the frame body from `rel` on: from the copy read at open where it
// covers them, else from the file.
ssize_t ReadBody(SquishMsgHandle* h, uint64_t rel, void* dst, size_t len) {
    SquishAreaData* sd = Sqd(h->owner_area);
    if (rel + len <= h->body_in_window && h->window_gen == sd->window_gen) {
        const uint64_t at = uint64_t(h->frame_offset) + sd->frame_header_size + rel;
        std::memcpy(dst, sd->window.data() + (at - sd->window_at), len);
        return ssize_t(len);
    }
    uint64_t at = uint64_t(h->frame_offset) + sd->frame_header_size + rel;
    return ReadAt(sd->data_fd, dst, len, off_t(at));
}

}  // namespace

uint32_t _SquishEntryHash(const Xmsg& header) {
    char name[sizeof header.to_name + 1] = {};
    std::memcpy(name, header.to_name, sizeof header.to_name);
    uint32_t hash = SquishHash(name);
    if (header.attributes & AttrRead) hash |= SQIDX_READ_FLAG;
    return hash;
}

void MoveBeforeFirst(MsgArea* area) {
    SquishAreaData* sd = Sqd(area);
    sd->following_frame = sd->first_frame;
    sd->preceding_frame = 0;
    sd->current_frame = 0;
    area->current_message = 0;
}

// ---------------------------------------------------------------------------
// Frame headers

void SquishFrameEncode(const SquishFrame& f, std::span<uint8_t, SQFRAME_SIZE> out) {
    uint8_t* p = out.data();
    PutLe32(p + 0, f.frame_id);
    PutLe32(p + 4, f.next_frame);
    PutLe32(p + 8, f.prev_frame);
    PutLe32(p + 12, f.frame_length);
    PutLe32(p + 16, f.used_length);
    PutLe32(p + 20, f.ctrl_length);
    PutLe16(p + 24, f.frame_type);
    PutLe16(p + 26, 0);
}

SquishFrame SquishFrameDecode(std::span<const uint8_t, SQFRAME_SIZE> in) {
    const uint8_t* p = in.data();
    SquishFrame f;
    f.frame_id = GetLe32(p + 0);
    f.next_frame = GetLe32(p + 4);
    f.prev_frame = GetLe32(p + 8);
    f.frame_length = GetLe32(p + 12);
    f.used_length = GetLe32(p + 16);
    f.ctrl_length = GetLe32(p + 20);
    f.frame_type = GetLe16(p + 24);
    return f;
}

int32_t _SquishReadHeader(MsgArea* area, uint32_t offset, SquishFrame* frame,
                          std::optional<uint16_t> want_type) {
    if (offset == 0) return 0;
    std::array<uint8_t, SQFRAME_SIZE> raw;
    if (offset < SQBASE_SIZE ||
        ReadAt(Sqd(area)->data_fd, raw.data(), raw.size(), offset) != ssize_t(raw.size())) {
        msgapierr = ErrBadFile;
        return -1;
    }
    SquishFrame f = SquishFrameDecode(raw);
    if (f.frame_id != SQUISH_FRAME_ID || (want_type && f.frame_type != *want_type)) {
        msgapierr = ErrBadFile;
        return -1;
    }
    *frame = f;
    return 0;
}

int32_t _SquishWriteHeader(MsgArea* area, uint32_t offset, SquishFrame* frame) {
    if (offset == 0) return 0;
    frame->frame_id = SQUISH_FRAME_ID;
    std::array<uint8_t, SQFRAME_SIZE> raw;
    SquishFrameEncode(*frame, raw);
    if (offset < SQBASE_SIZE ||
        WriteAt(Sqd(area)->data_fd, raw.data(), raw.size(), offset) != ssize_t(raw.size())) {
        msgapierr = ErrBadFile;
        return -1;
    }
    return 0;
}

namespace {

// Rewrites one link of the frame at `offset`.
int32_t UpdateHeaderLink(MsgArea* area, uint32_t offset, uint16_t want_type,
                         uint32_t SquishFrame::*link, uint32_t value) {
    if (offset == 0) return 0;
    SquishFrame f;
    if (_SquishReadHeader(area, offset, &f, want_type) != 0) return -1;
    if (f.*link == value) return 0;
    f.*link = value;
    return _SquishWriteHeader(area, offset, &f);
}

}  // namespace

int32_t _SquishUpdateHeaderNext(MsgArea* area, uint32_t offset, uint16_t want_type,
                                uint32_t value) {
    return UpdateHeaderLink(area, offset, want_type, &SquishFrame::next_frame, value);
}

int32_t _SquishUpdateHeaderPrev(MsgArea* area, uint32_t offset, uint16_t want_type,
                                uint32_t value) {
    return UpdateHeaderLink(area, offset, want_type, &SquishFrame::prev_frame, value);
}

int32_t _SquishGotoMsg(MsgArea* area, uint32_t msgn, uint32_t* offset, SquishFrame* frame,
                       SquishIndex* entry, bool set_position) {
    if (msgn == 0) {
        msgapierr = ErrNoEntry;
        return -1;
    }
    if (_SquishGetIdxFrame(area, msgn - 1, entry) != 0) return -1;
    if (_SquishReadHeader(area, entry->frame_offset, frame, FrameMessage) != 0) return -1;
    *offset = entry->frame_offset;
    if (set_position) {
        area->current_message = msgn;
        SetCurrentFrame(area, *offset, *frame);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Opening and closing messages

namespace {

// `by_index`: a number is looked up in the index even when it is the
// current message's neighbour, so that the frame opened and the UID the
// index gives for the number are one message's, whatever another program
// changed since the area's position was set.
MsgHandle* _SquishOpenMsgRead(MsgArea* area, int32_t n, bool by_index) {
    SquishAreaData* sd = Sqd(area);
    if (n == MsgCurrent && (sd->current_frame == 0 || sd->current_frame == sd->end_offset)) {
        msgapierr = ErrNoEntry;
        return nullptr;
    }
    enum class Way { Current, Next, Previous, Index };
    uint32_t un = uint32_t(n);
    uint32_t start = sd->current_frame;
    uint32_t target;
    Way way;
    SquishFrame frame;
    uint32_t in_window = 0;
    uint32_t index_uid = 0;  // the UID of the entry that named the frame

    // A number near the position is reached by the frames' links.
    const bool by_links = !by_index || n < 0;
    if (n == MsgCurrent || (by_links && un == area->current_message)) {
        way = Way::Current;
        target = sd->current_frame;
    } else if (n == MsgNext || (by_links && un == area->current_message + 1)) {
        way = Way::Next;
        target = sd->following_frame;
    } else if (n == MsgPrevious || (by_links && un == area->current_message - 1)) {
        way = Way::Previous;
        target = sd->preceding_frame;
    } else {
        way = Way::Index;
        SquishIndex entry;
        if (_SquishGetIdxFrame(area, un - 1, &entry) != 0) return nullptr;
        target = entry.frame_offset;
        if (ReadMessageFrame(area, target, &frame, &in_window) != 0) return nullptr;
        area->current_message = un;
        index_uid = entry.uid;
    }

    if (way != Way::Index) {
        if (target == 0) {
            if (way == Way::Previous) MoveBeforeFirst(area);
            msgapierr = ErrNoEntry;
            return nullptr;
        }
        if (target == start && way != Way::Current) {
            msgapierr = ErrBadLink;
            return nullptr;
        }
        if (ReadMessageFrame(area, target, &frame, &in_window) != 0) return nullptr;
        if (target != start) {
            if (way == Way::Next) ++area->current_message;
            if (way == Way::Previous) --area->current_message;
        }
    }
    SetCurrentFrame(area, target, frame);
    // Reached by the links, a message that may be changed through the
    // handle is known by the entry of its number when that entry names it.
    SquishIndex named;
    if (by_index && way != Way::Index && area->current_message != 0 &&
        _SquishReadSlots(area, area->current_message - 1, 1, &named) == 0 &&
        named.frame_offset == target)
        index_uid = named.uid;

    SquishMsgHandle* h = NewHandle(area);
    if (!h) return nullptr;
    h->frame_header = frame;
    h->frame_offset = target;
    h->position = 0;
    h->ctrl_length = frame.ctrl_length;
    h->text_length = frame.used_length - frame.ctrl_length - XMSG_SIZE;
    h->body_in_window = in_window;
    h->window_gen = Sqd(area)->window_gen;
    // A handle opened through the index knows its message by the entry's
    // UID (see SquishMsgHandle::uid).
    h->uid = index_uid;
    switch (way) {
        case Way::Current:
            h->number = MsgCurrent;
            break;
        case Way::Next:
            h->number = MsgNext;
            break;
        case Way::Previous:
            h->number = MsgPrevious;
            break;
        case Way::Index:
            h->number = n;
            break;
    }
    return h;
}

}  // namespace

MsgHandle* SquishOpenMsg(MsgArea* area, uint16_t mode, int32_t msgn) {
    if (InvalidMh(area)) return nullptr;
    SquishMsgHandle* h;
    if (mode == OpenCreate) {
        if (Sqd(area)->read_only) {
            msgapierr = ErrReadOnly;
            return nullptr;
        }
        if (msgn < 0 || uint32_t(msgn) > area->message_count) {
            msgapierr = ErrNoEntry;
            return nullptr;
        }
        h = NewHandle(area);
        if (!h) return nullptr;
        h->number = msgn;
    } else {
        if (msgn == 0) {
            msgapierr = ErrNoEntry;
            return nullptr;
        }
        // A handle that may change its message is opened through the index,
        // and so knows its message's UID.
        h = static_cast<SquishMsgHandle*>(_SquishOpenMsgRead(area, msgn, mode != OpenRead));
        if (!h) return nullptr;
    }
    h->owner_area = area;
    h->mode = mode;
    h->identifier = MSGHANDLE_ID;
    ++area->open_messages;
    return h;
}

// The first write of a created message wrote its frame whole, the text not
// yet written as zeros: nothing is left to do here.
int32_t SquishCloseMsg(MsgHandle* msg) {
    if (InvalidMsgh(msg)) return -1;
    auto* h = static_cast<SquishMsgHandle*>(msg);
    --h->owner_area->open_messages;
    h->identifier = 0;
    SquishAreaData* sd = Sqd(h->owner_area);
    if (!sd->spare_handle)
        sd->spare_handle.reset(h);
    else
        delete h;
    return 0;
}

// ---------------------------------------------------------------------------
// Reading

int32_t SquishReadMsg(MsgHandle* msg, Xmsg* header, uint32_t offset, uint32_t count, char* text,
                      uint32_t ctrl_size, char* ctrl) {
    if (InvalidMsgh(msg)) return -1;
    auto* h = static_cast<SquishMsgHandle*>(msg);
    if (!h->frame_header) {
        // A created message: nothing stored to read through this handle.
        msgapierr = ErrNoEntry;
        return -1;
    }
    if (header) {
        XmsgBytes raw;
        if (ReadBody(h, 0, raw.data(), raw.size()) != ssize_t(raw.size())) {
            msgapierr = ErrBadFile;
            return -1;
        }
        *header = XmsgDecode(raw);
        XmsgClean(header);
        h->read_xmsg = raw;
        h->xmsg_read = true;
    }
    uint32_t rest = offset < h->text_length ? h->text_length - offset : 0;
    if (count == 0 || count > rest) count = rest;
    if ((!text || count == 0) && ctrl_size == 0) return 0;
    if (h->frame_header->frame_type != FrameMessage) {
        msgapierr = ErrBadFile;
        return -1;
    }
    h->position = offset;
    if (ctrl_size != 0 && ctrl) {
        uint32_t n = std::min(ctrl_size, h->ctrl_length);
        if (n && ReadBody(h, XMSG_SIZE, ctrl, n) != ssize_t(n)) {
            msgapierr = ErrBadFile;
            return -1;
        }
    }
    if (count != 0 && text) {
        // The frame says these bytes are stored: a file that ends before
        // them is cut short, and a partial text must not pass for the whole.
        ssize_t got = ReadBody(h, uint64_t(XMSG_SIZE) + h->ctrl_length + offset, text, count);
        if (got != ssize_t(count)) {
            msgapierr = ErrBadFile;
            return -1;
        }
        h->position += count;
        return int32_t(count);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Positions and lengths

int32_t SquishSetCurPos(MsgHandle* msg, uint32_t pos) {
    if (InvalidMsgh(msg)) return -1;
    static_cast<SquishMsgHandle*>(msg)->position = pos;
    return 0;
}

uint32_t SquishGetCurPos(MsgHandle* msg) {
    if (InvalidMsgh(msg)) return 0xFFFFFFFFu;
    return static_cast<SquishMsgHandle*>(msg)->position;
}

uint32_t SquishGetTextLen(MsgHandle* msg) {
    return msg ? static_cast<SquishMsgHandle*>(msg)->text_length : 0;
}

uint32_t SquishGetCtrlLen(MsgHandle* msg) {
    return msg ? static_cast<SquishMsgHandle*>(msg)->ctrl_length : 0;
}
