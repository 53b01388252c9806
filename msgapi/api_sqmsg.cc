// Squish back end: messages, frames, the free chain and the position.
//
// Damaged bases are met in practice, so every frame we are about to link to
// or write into is read back first and must carry the frame id and the frame
// type of the chain it belongs to; chain walks remember the frames they have
// seen and stop on a loop.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "api_sq.h"
#include "helpers.h"
#include "util/le.h"

namespace {

// Body bytes read together with a frame header when a message is opened:
// most messages then cost one read for header, control information and text.
constexpr uint32_t PREFETCH = 8192;

bool MessageLengthsOk(const SquishFrame& f) {
    return f.used_length <= f.frame_length && f.used_length >= XMSG_SIZE &&
           f.ctrl_length <= f.used_length - XMSG_SIZE;
}

uint32_t NameHash(const Xmsg& header) {
    char name[sizeof header.to_name + 1] = {};
    std::memcpy(name, header.to_name, sizeof header.to_name);
    uint32_t hash = SquishHash(name);
    if (header.attributes & AttrRead) hash |= SQIDX_READ_FLAG;
    return hash;
}

// Makes the message frame at `offset` the current one.
void SetCurrentFrame(MsgArea* area, uint32_t offset, const SquishFrame& frame) {
    SquishAreaData* sd = Sqd(area);
    sd->current_frame = offset;
    sd->following_frame = frame.next_frame;
    sd->preceding_frame = frame.prev_frame;
}

// A frame freed now goes behind the tail of the free chain: the tail must
// be a free frame before anything is relinked.
int32_t CheckFreeTail(MsgArea* area) {
    SquishAreaData* sd = Sqd(area);
    SquishFrame tail;
    if (sd->first_free != 0 && sd->last_free != 0 &&
        _SquishReadHeader(area, sd->last_free, &tail, FrameFree) != 0) {
        msgapierr = ErrBadFile;
        return -1;
    }
    return 0;
}

// Reads the frame header at `offset` together with the start of its body,
// for a message about to be opened.
int32_t ReadMessageFrame(MsgArea* area, uint32_t offset, SquishFrame* frame,
                         std::vector<uint8_t>* body) {
    SquishAreaData* sd = Sqd(area);
    if (offset < SQBASE_SIZE) {
        msgapierr = ErrBadFile;
        return -1;
    }
    size_t fhs = sd->frame_header_size;
    std::vector<uint8_t> buf;
    try {
        buf.resize(fhs + PREFETCH);
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return -1;
    }
    ssize_t got = ReadAt(sd->data_fd, buf.data(), buf.size(), offset);
    if (got < ssize_t(SQFRAME_SIZE)) {
        msgapierr = ErrBadFile;
        return -1;
    }
    SquishFrame f =
        SquishFrameDecode(std::span<const uint8_t, SQFRAME_SIZE>(buf.data(), SQFRAME_SIZE));
    if (f.frame_id != SQUISH_FRAME_ID || f.frame_type != FrameMessage || !MessageLengthsOk(f)) {
        msgapierr = ErrBadFile;
        return -1;
    }
    // The used part must lie in the file: a damaged length would otherwise
    // reach the caller as a text length the file cannot hold, and the
    // caller allocates a buffer of that length.
    uint64_t used_end = fhs + uint64_t(f.used_length);
    if (size_t(got) < buf.size()) {
        if (used_end > uint64_t(got)) {
            msgapierr = ErrBadFile;
            return -1;
        }
    } else {
        off_t size = FileSize(sd->data_fd);
        if (size < 0 || uint64_t(offset) + used_end > uint64_t(size)) {
            msgapierr = ErrBadFile;
            return -1;
        }
    }
    body->clear();
    if (size_t(got) > fhs) {
        size_t keep = std::min<size_t>(size_t(got) - fhs, f.used_length);
        try {
            body->assign(buf.begin() + fhs, buf.begin() + fhs + keep);
        } catch (const std::bad_alloc&) {
            body->clear();  // reads then go to the file
        }
    }
    *frame = f;
    return 0;
}

// Bytes of the frame body from `rel` on: from the copy read at open where it
// covers them, else from the file.
ssize_t ReadBody(SquishMsgHandle* h, uint64_t rel, void* dst, size_t len) {
    if (rel + len <= h->body.size()) {
        std::memcpy(dst, h->body.data() + rel, len);
        return ssize_t(len);
    }
    SquishAreaData* sd = Sqd(h->owner_area);
    uint64_t at = uint64_t(h->frame_offset) + sd->frame_header_size + rel;
    return ReadAt(sd->data_fd, dst, len, off_t(at));
}

struct FreeChoice {
    uint32_t offset = 0;
    SquishFrame frame;
    bool from_free = false;
    uint32_t absorbed = 0;  // last free frame joined onto `offset`, 0 when none
};

int32_t _SquishFindFree(MsgArea* area, uint32_t need, uint32_t ctrl_length, SquishMsgHandle* h,
                        FreeChoice* out, Outcome& writes);

// Writes text through a handle into its frame, behind what was written.
int32_t AppendWrite(SquishMsgHandle* h, const Xmsg* header, const char* text, uint32_t text_len) {
    MsgArea* area = h->owner_area;
    SquishAreaData* sd = Sqd(area);
    if (h->frame_offset == 0) {
        // A created message has no frame before its first write.
        msgapierr = ErrNoEntry;
        return -1;
    }
    bool existing = h->mode != OpenCreate;
    if (existing) {
        // The message may have been killed (and its frame reused as free
        // space) since it was opened: write only into a message frame.
        SquishFrame now;
        if (_SquishReadHeader(area, h->frame_offset, &now, FrameMessage) != 0) return -1;
    }
    h->body.clear();
    uint64_t start = uint64_t(h->frame_offset) + sd->frame_header_size;
    Outcome out;
    if (header) {
        XmsgBytes raw = XmsgEncode(*header);
        out.NoteWrite(WriteAt(sd->data_fd, raw.data(), raw.size(), off_t(start)) ==
                      ssize_t(raw.size()));
    }
    // Through a handle on a stored message the text can be rewritten, not
    // lengthened: its room is the stored text.
    uint32_t room = existing ? h->text_length : h->total_length;
    uint32_t n = room > h->written_bytes ? std::min(text_len, room - h->written_bytes) : 0;
    if (text && n) {
        uint64_t at = start + XMSG_SIZE + h->ctrl_length + h->written_bytes;
        ssize_t w = WriteAt(sd->data_fd, text, n, off_t(at));
        if (w != ssize_t(n)) {
            if (w > 0) h->written_bytes += uint32_t(w);
            msgapierr = ErrWriteFailed;
            return -1;
        }
        h->written_bytes += n;
    }
    return out.Result();
}

}  // namespace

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
    if (offset < SQBASE_SIZE) {
        msgapierr = ErrBadFile;
        return -1;
    }
    if (WriteAt(Sqd(area)->data_fd, raw.data(), raw.size(), offset) != ssize_t(raw.size())) {
        msgapierr = ErrWriteFailed;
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

MsgHandle* _SquishOpenMsgRead(MsgArea* area, int32_t n) {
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
    std::vector<uint8_t> body;

    if (n == MsgCurrent || un == area->current_message) {
        way = Way::Current;
        target = sd->current_frame;
    } else if (n == MsgNext || un == area->current_message + 1) {
        way = Way::Next;
        target = sd->following_frame;
    } else if (n == MsgPrevious || un == area->current_message - 1) {
        way = Way::Previous;
        target = sd->preceding_frame;
    } else {
        way = Way::Index;
        SquishIndex entry;
        if (_SquishGetIdxFrame(area, un - 1, &entry) != 0) return nullptr;
        target = entry.frame_offset;
        if (ReadMessageFrame(area, target, &frame, &body) != 0) return nullptr;
        area->current_message = un;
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
        if (ReadMessageFrame(area, target, &frame, &body) != 0) return nullptr;
        if (target != start) {
            if (way == Way::Next) ++area->current_message;
            if (way == Way::Previous) --area->current_message;
        }
    }
    SetCurrentFrame(area, target, frame);

    SquishMsgHandle* h;
    try {
        h = new SquishMsgHandle;
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return nullptr;
    }
    h->frame_header = frame;
    h->frame_offset = target;
    h->position = 0;
    h->ctrl_length = frame.ctrl_length;
    h->text_length = frame.used_length - frame.ctrl_length - XMSG_SIZE;
    h->body = std::move(body);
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
        if (msgn < 0 || uint32_t(msgn) > area->message_count) {
            msgapierr = ErrNoEntry;
            return nullptr;
        }
        try {
            h = new SquishMsgHandle;
        } catch (const std::bad_alloc&) {
            msgapierr = ErrNoMemory;
            return nullptr;
        }
        h->number = msgn;
    } else {
        if (msgn == 0) {
            msgapierr = ErrNoEntry;
            return nullptr;
        }
        h = static_cast<SquishMsgHandle*>(_SquishOpenMsgRead(area, msgn));
        if (!h) return nullptr;
    }
    h->owner_area = area;
    h->mode = mode;
    h->identifier = MSGHANDLE_ID;
    ++area->open_messages;
    return h;
}

int32_t SquishCloseMsg(MsgHandle* msg) {
    if (InvalidMsgh(msg)) return -1;
    auto* h = static_cast<SquishMsgHandle*>(msg);
    MsgArea* area = h->owner_area;
    SquishAreaData* sd = Sqd(area);
    // A message that cannot be completed is reported; the handle goes all the same.
    Outcome out;
    if (h->mode == OpenCreate && h->frame_offset != 0 && h->written_bytes < h->total_length) {
        // The text not written ends in zeros. A frame taken from the free
        // chain still holds a killed message there, which must not pass
        // for this message's text; beyond the end of the file one byte at
        // the frame's last byte brings the file out to its full length.
        uint64_t text =
            uint64_t(h->frame_offset) + sd->frame_header_size + XMSG_SIZE + h->ctrl_length;
        uint64_t from = text + h->written_bytes;
        uint64_t last = text + h->total_length - 1;
        off_t size = FileSize(sd->data_fd);
        uint64_t stored_end = size < 0 ? last : std::min<uint64_t>(uint64_t(size), last);
        static const uint8_t zeros[4096] = {};
        for (uint64_t at = from; at < stored_end;) {
            size_t n = size_t(std::min<uint64_t>(sizeof zeros, stored_end - at));
            bool done = WriteAt(sd->data_fd, zeros, n, off_t(at)) == ssize_t(n);
            out.NoteWrite(done);
            if (!done) break;
            at += n;
        }
        out.NoteWrite(WriteAt(sd->data_fd, zeros, 1, off_t(last)) == 1);
    }
    --area->open_messages;
    h->identifier = 0;
    delete h;
    return out.Result();
}

// ---------------------------------------------------------------------------
// Reading and writing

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

int32_t SquishWriteMsg(MsgHandle* msg, uint16_t append, const Xmsg* header, const char* text,
                       uint32_t text_len, uint32_t total_len, uint32_t ctrl_len, const char* ctrl) {
    if (InvalidMsgh(msg)) return -1;
    auto* h = static_cast<SquishMsgHandle*>(msg);
    MsgArea* area = h->owner_area;
    SquishAreaData* sd = Sqd(area);

    if (!ctrl) ctrl_len = 0;
    if (ctrl_len == 0) ctrl = nullptr;
    if (!text) text_len = 0;
    if (text_len == 0) text = nullptr;
    if (h->mode != OpenCreate) {
        h->written_bytes = 0;
        append = 1;
    }
    if (ctrl) {
        size_t len = strnlen(ctrl, ctrl_len);
        if (ctrl_len > len + 1) ctrl_len = uint32_t(len + 1);
    }
    // A created message's first write places its frame; every later write
    // adds text to that frame.
    if (append || h->frame_offset != 0) return AppendWrite(h, header, text, text_len);

    if (!header) {
        // The index entry is made from the header's addressee.
        msgapierr = ErrNoEntry;
        return -1;
    }
    uint64_t need64 = uint64_t(XMSG_SIZE) + ctrl_len + total_len;
    if (need64 > 0xFFFFFFFFu - sd->frame_header_size - SQBASE_SIZE) {
        msgapierr = ErrWriteFailed;
        return -1;
    }
    uint32_t need = uint32_t(need64);
    h->total_length = total_len;

    // Writes behind a failed one still go out in their order; the failure is
    // reported at the end.
    Outcome out;
    FreeChoice choice;
    if (_SquishFindFree(area, need, ctrl_len, h, &choice, out) != 0) return -1;

    // A replacement looks up the message it replaces; a number past the end
    // (messages were killed meanwhile) becomes a new message.
    uint32_t number = h->number == 0 ? area->message_count + 1 : uint32_t(h->number);
    bool replace = false;
    uint32_t old_offset = 0;
    SquishFrame old;
    SquishIndex old_entry;
    if (number < area->message_count + 1) {
        if (_SquishGotoMsg(area, number, &old_offset, &old, &old_entry, false) != 0) {
            msgapierr = ErrBadFile;
            return -1;
        }
        // The old frame will join the free chain behind its tail.
        if (CheckFreeTail(area) != 0) return -1;
        replace = true;
    } else {
        number = area->message_count + 1;
        // The entry goes right behind the last; an index shorter than the
        // count is damaged and would leave a hole.
        uint64_t have = (area->locked && sd->index_copy)
                            ? sd->index_length
                            : uint64_t(std::max<off_t>(FileSize(sd->index_fd), 0));
        if (uint64_t(area->message_count) * SQIDX_SIZE > have) {
            msgapierr = ErrBadFile;
            return -1;
        }
    }
    h->number = int32_t(number);

    uint32_t off = choice.offset;
    SquishFrame nf = choice.frame;
    if (choice.from_free) {
        if (choice.absorbed && sd->last_free == choice.absorbed) sd->last_free = off;
        if (sd->first_free == off) sd->first_free = nf.next_frame;
        if (sd->last_free == off) sd->last_free = nf.prev_frame;
        out.NoteLink(_SquishUpdateHeaderNext(area, nf.prev_frame, FrameFree, nf.next_frame));
        out.NoteLink(_SquishUpdateHeaderPrev(area, nf.next_frame, FrameFree, nf.prev_frame));
    } else {
        nf.frame_length = need;
        sd->end_offset = off + sd->frame_header_size + need;
    }

    uint32_t hash = NameHash(*header);
    if (!replace) {
        nf.next_frame = 0;
        nf.prev_frame = sd->last_frame;
        out.NoteLink(_SquishUpdateHeaderNext(area, sd->last_frame, FrameMessage, off));
        sd->last_frame = off;
    } else {
        if (AddIndex(area, SquishIndex{off, old_entry.uid, hash}, number - 1) != 0) return -1;
        uint32_t old_next = old.next_frame, old_prev = old.prev_frame;
        if (Add_To_Free_Chain(area, old_offset, &old, out) != 0) return -1;
        nf.next_frame = old_next;
        nf.prev_frame = old_prev;
        out.NoteLink(_SquishUpdateHeaderNext(area, old_prev, FrameMessage, off));
        out.NoteLink(_SquishUpdateHeaderPrev(area, old_next, FrameMessage, off));
        for (uint32_t* link : {&sd->first_frame, &sd->last_frame, &sd->current_frame,
                               &sd->following_frame, &sd->preceding_frame})
            if (*link == old_offset) *link = off;
    }

    nf.used_length = need;
    nf.ctrl_length = ctrl_len;
    nf.frame_type = FrameMessage;
    nf.frame_id = SQUISH_FRAME_ID;
    if (sd->first_frame == 0) sd->first_frame = off;
    // A position at the end of the area steps onto the new message.
    if (!replace && sd->following_frame == 0) sd->following_frame = off;
    h->frame_offset = off;

    // Frame header, Xmsg, control information and the first text in one write.
    uint32_t first_text = std::min(text_len, total_len);
    size_t fhs = sd->frame_header_size;
    size_t prefix = fhs + XMSG_SIZE + ctrl_len;
    std::vector<uint8_t> buf;
    try {
        buf.assign(prefix + first_text, 0);
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return -1;
    }
    SquishFrameEncode(nf, std::span<uint8_t, SQFRAME_SIZE>(buf.data(), SQFRAME_SIZE));
    XmsgEncode(*header, std::span<uint8_t, XMSG_SIZE>(buf.data() + fhs, XMSG_SIZE));
    if (ctrl_len) std::memcpy(buf.data() + fhs + XMSG_SIZE, ctrl, ctrl_len);
    if (first_text) std::memcpy(buf.data() + prefix, text, first_text);
    h->ctrl_length = ctrl_len;
    h->written_bytes = 0;
    ssize_t w = WriteAt(sd->data_fd, buf.data(), buf.size(), off);
    if (w != ssize_t(buf.size())) {
        if (w > ssize_t(prefix)) h->written_bytes = uint32_t(size_t(w) - prefix);
        msgapierr = ErrWriteFailed;
        return -1;
    }
    h->written_bytes = first_text;

    uint32_t uid = sd->next_uid++;
    if (!replace) {
        if (AddIndex(area, SquishIndex{off, uid, hash}, area->message_count) != 0) return -1;
        ++area->message_count;
        ++area->highest_message;
    }
    out.Note(_SquishUpdateSq(area, 0));
    return out.Result();
}

// ---------------------------------------------------------------------------
// Space

int32_t Add_To_Free_Chain(MsgArea* area, uint32_t offset, SquishFrame* frame, Outcome& writes) {
    SquishAreaData* sd = Sqd(area);
    if (sd->first_free == 0 || sd->last_free == 0) {
        sd->first_free = sd->last_free = offset;
        frame->next_frame = frame->prev_frame = 0;
    } else {
        frame->next_frame = 0;
        frame->prev_frame = sd->last_free;
        if (_SquishUpdateHeaderNext(area, sd->last_free, FrameFree, offset) != 0) {
            msgapierr = ErrBadFile;
            return -1;
        }
        sd->last_free = offset;
    }
    frame->frame_type = FrameFree;
    if (_SquishWriteHeader(area, offset, frame) != 0) return -1;
    writes.Note(_SquishUpdateSq(area, 0));
    return 0;
}

namespace {

// Opens both files anew; on failure neither stays open.
int32_t Reopen(MsgArea* area) {
    SquishAreaData* sd = Sqd(area);
    sd->data_fd.close();
    sd->index_fd.close();
    uint16_t mode = AreaOpenExisting;
    return _OpenSquish(area, mode);
}

// Whether a frame header begins at `offset` of the data file.
bool FrameStartsAt(MsgArea* area, uint64_t offset) {
    uint8_t id[4];
    return ReadAt(Sqd(area)->data_fd, id, sizeof id, off_t(offset)) == ssize_t(sizeof id) &&
           GetLe32(id) == SQUISH_FRAME_ID;
}

// Chooses the frame for a new message of `need` bytes: the first free frame
// that holds it, joined with the free frames directly behind it where needed,
// else a new frame at the end of the file. Failed writes of the header and
// of the purge go into `writes`.
int32_t _SquishFindFree(MsgArea* area, uint32_t need, uint32_t ctrl_length, SquishMsgHandle* h,
                        FreeChoice* out, Outcome& writes) {
    SquishAreaData* sd = Sqd(area);
    if (!area->locked) {
        // Take in what other programs wrote since we opened the files.
        if (Reopen(area) != 0) {
            area->identifier = 0;
            msgapierr = ErrNoEntry;
            return -1;
        }
        writes.Note(_SquishUpdateSq(area, 0));
    }

    uint32_t candidate = sd->first_free;

    if (sd->max_messages != 0 && h->number == 0 &&
        uint64_t(area->message_count) + 1 > sd->max_messages) {
        bool took_lock = false;
        if (!area->locked) {
            if (SquishLock(area) != 0) return -1;
            took_lock = true;
        }
        while (uint64_t(area->message_count) + 1 > sd->max_messages) {
            if (SquishKillMsg(area, sd->protected_count + 1) != 0) {
                Outcome failed;
                failed.Note(-1);  // the kill's code, which comes first
                if (took_lock) failed.Note(SquishUnlock(area));
                return failed.Result();
            }
        }
        if (took_lock) writes.Note(SquishUnlock(area));
    }

    uint64_t fhs = sd->frame_header_size;
    off_t file_size = FileSize(sd->data_fd);
    // Frames lie back to back: behind a frame there is another frame or the
    // end of the file. A free frame whose length says otherwise is damaged,
    // and filling it would overwrite its neighbour.
    auto fits_in_file = [&](uint32_t at, uint64_t length) {
        uint64_t end = at + fhs + length;
        if (file_size < 0 || end > uint64_t(file_size)) return false;
        return end == uint64_t(file_size) || FrameStartsAt(area, end);
    };
    std::unordered_set<uint32_t> seen;
    while (candidate != 0) {
        SquishFrame f;
        if (!seen.insert(candidate).second ||
            _SquishReadHeader(area, candidate, &f, FrameFree) != 0) {
            msgapierr = ErrBadFile;
            break;
        }
        if (f.frame_length >= need) {
            if (!fits_in_file(candidate, f.frame_length)) {
                msgapierr = ErrBadFile;
                break;
            }
            *out = FreeChoice{candidate, f, true, 0};
            out->frame.ctrl_length = ctrl_length;
            return 0;
        }
        uint64_t length = f.frame_length;
        uint32_t next = f.next_frame;
        uint32_t absorbed = 0;
        while (next != 0 && next == candidate + fhs + length && length < need) {
            SquishFrame g;
            if (!seen.insert(next).second || _SquishReadHeader(area, next, &g, FrameFree) != 0)
                break;
            length += fhs + g.frame_length;
            absorbed = next;
            next = g.next_frame;
        }
        if (length >= need && length <= 0xFFFFFFFFu) {
            if (!fits_in_file(candidate, length)) {
                msgapierr = ErrBadFile;
                break;
            }
            f.frame_length = uint32_t(length);
            f.next_frame = next;
            f.ctrl_length = ctrl_length;
            *out = FreeChoice{candidate, f, true, absorbed};
            return 0;
        }
        candidate = next;
    }

    // Append. An end offset that lies on a frame is stale or damaged: writing
    // there would destroy that frame.
    uint32_t end = sd->end_offset;
    if (end < SQBASE_SIZE || uint64_t(end) + fhs + need > 0xFFFFFFFFu) {
        msgapierr = ErrBadFile;
        return -1;
    }
    if (file_size > off_t(end) && FrameStartsAt(area, end)) {
        msgapierr = ErrBadFile;
        return -1;
    }
    *out = FreeChoice{};
    out->offset = end;
    out->frame.ctrl_length = ctrl_length;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Killing

int32_t SquishKillMsg(MsgArea* area, uint32_t msgn) {
    if (InvalidMh(area)) return -1;
    SquishAreaData* sd = Sqd(area);
    if (msgn < 1 || msgn > area->message_count) {
        msgapierr = ErrBadFile;
        return -1;
    }
    uint32_t off;
    if (msgn == 1) {
        off = sd->first_frame;
    } else {
        SquishIndex entry;
        if (_SquishGetIdxFrame(area, msgn - 1, &entry) != 0) {
            msgapierr = ErrBadFile;
            return -1;
        }
        off = entry.frame_offset;
    }
    SquishFrame f;
    if (off == 0 || _SquishReadHeader(area, off, &f, FrameMessage) != 0) {
        msgapierr = ErrBadFile;
        return -1;
    }

    if (CheckFreeTail(area) != 0) return -1;

    bool loaded = false;
    if (!area->locked || !sd->index_copy) {
        if (_SquishReadIndex(area) != 0) return -1;
        loaded = true;
    }
    // The index must name the same frame, or we would free one message and
    // drop the entry of another.
    uint64_t pos = uint64_t(msgn - 1) * SQIDX_SIZE;
    if (pos + SQIDX_SIZE > sd->index_length || EntryAt(sd, msgn - 1).frame_offset != off) {
        if (loaded) _SquishDropIndex(area);
        msgapierr = ErrBadFile;
        return -1;
    }

    Outcome out;
    out.NoteLink(_SquishUpdateHeaderNext(area, f.prev_frame, FrameMessage, f.next_frame));
    out.NoteLink(_SquishUpdateHeaderPrev(area, f.next_frame, FrameMessage, f.prev_frame));
    for (uint32_t* link : {&sd->first_frame, &sd->following_frame, &sd->current_frame})
        if (*link == off) *link = f.next_frame;
    for (uint32_t* link : {&sd->last_frame, &sd->preceding_frame})
        if (*link == off) *link = f.prev_frame;

    if (Add_To_Free_Chain(area, off, &f, out) != 0) {
        if (loaded) _SquishDropIndex(area);
        return -1;
    }
    out.Note(_SquishRemoveIndex(area, msgn - 1));
    if (loaded && _SquishWriteIndex(area) != 0) return -1;

    --area->message_count;
    --area->highest_message;

    if (area->current_message == msgn) {
        uint32_t o;
        SquishFrame pf;
        SquishIndex e;
        if (msgn == 1 || _SquishGotoMsg(area, msgn - 1, &o, &pf, &e, true) != 0)
            MoveBeforeFirst(area);
    } else if (area->current_message > msgn) {
        --area->current_message;
    }
    out.Note(_SquishUpdateSq(area, 0));
    return out.Result();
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
