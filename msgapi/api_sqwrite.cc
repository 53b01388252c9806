// Squish back end: writing messages, choosing space for them, and killing
// them. Every change is written through at once, data first and what points
// at it after (the orders and what a stop leaves are told in api_sq.h); the
// moves between the chains are completed by api_sqchange.cc.
#include <algorithm>
#include <initializer_list>
#include <cstring>
#include <new>
#include <unordered_set>

#include "api_sq.h"
#include "helpers.h"
#include "util/le.h"

namespace {

// A change whose record is on disk is completed even when one of its writes
// fails: the writes left rewrite records in place and need no new space, so
// completing it from the files at once mostly succeeds; otherwise the next
// change completes it.
int32_t RunToEnd(MsgArea* area, const std::function<int32_t()>& finish) {
    int32_t rc = finish();
    if (rc < 0) rc = _SquishRecover(area);
    return rc == 0 ? 0 : -1;
}

// A frame freed goes behind the tail of the free chain: before anything is
// written, the chain must be empty (both ends 0) or end in a free frame that
// links on to nothing. Behind a tail that links on, the frame would hang off
// a damaged link, out of reach; with only one end set, the change could not
// be completed, and every later open, which completes it first, would fail.
int32_t CheckFreeTail(MsgArea* area) {
    SquishAreaData* sd = Sqd(area);
    SquishFrame tail;
    if (sd->first_free == 0 && sd->last_free == 0) return 0;
    if (sd->first_free == 0 || sd->last_free == 0 ||
        _SquishReadHeader(area, sd->last_free, &tail, FrameFree) != 0 || tail.next_frame != 0) {
        msgapierr = ErrBadFile;
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Text written behind a placed frame

// Writes text through a handle into its frame, behind what was written; a
// header given is rewritten in place.
int32_t AppendWrite(SquishMsgHandle* h, const Xmsg* header, const char* text, uint32_t text_len) {
    MsgArea* area = h->owner_area;
    SquishAreaData* sd = Sqd(area);
    if (h->frame_offset == 0) {
        // A created message has no frame before its first write.
        msgapierr = ErrNoEntry;
        return -1;
    }
    bool existing = h->mode != OpenCreate;
    // Another program may have killed the message (and reused its frame) or
    // changed it since it was opened: write only into the message it was.
    uint32_t msgn;
    if (existing && _SquishFindOpened(h, &msgn) != 0) return -1;
    SquishFrame now;
    if (_SquishReadHeader(area, h->frame_offset, &now, FrameMessage) != 0) return -1;
    uint32_t used = existing ? h->frame_header->used_length
                             : uint32_t(XMSG_SIZE) + h->ctrl_length + h->total_length;
    if (now.used_length != used || now.ctrl_length != h->ctrl_length) {
        msgapierr = ErrBadFile;
        return -1;
    }
    h->body_in_window = 0;
    uint64_t start = uint64_t(h->frame_offset) + sd->frame_header_size;
    if (header) {
        XmsgBytes raw = XmsgEncode(*header);
        if (WriteAt(sd->data_fd, raw.data(), raw.size(), off_t(start)) != ssize_t(raw.size())) {
            msgapierr = ErrWriteFailed;
            return -1;
        }
        // What is stored now is ours: a later write through the handle
        // compares with it.
        h->read_xmsg = raw;
        h->xmsg_read = true;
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
    return 0;
}

// ---------------------------------------------------------------------------
// Space

struct Placement {
    uint32_t offset = 0;
    bool from_free = false;
    SquishFrame frame;  // the free frame's header as it stands
};

// Whether a frame header begins at `offset` of the data file.
bool FrameStartsAt(MsgArea* area, uint64_t offset, SquishFrame* frame) {
    return offset <= 0xFFFFFFFFu && _SquishReadHeader(area, uint32_t(offset), frame) == 0;
}

// Automatic purge: while a new message would take the area over its limit,
// the oldest unprotected message goes.
int32_t PurgeForRoom(MsgArea* area, SquishMsgHandle* h) {
    SquishAreaData* sd = Sqd(area);
    if (sd->max_messages == 0 || h->number != 0 ||
        uint64_t(area->message_count) + 1 <= sd->max_messages)
        return 0;
    bool took_lock = false;
    if (!area->locked) {
        if (SquishLock(area) != 0) return -1;
        took_lock = true;
    }
    int32_t rc = 0;
    while (rc == 0 && uint64_t(area->message_count) + 1 > sd->max_messages)
        rc = SquishKillMsg(area, sd->protected_count + 1);
    if (took_lock) SquishUnlock(area);
    return rc;
}

// Joins the free frame `absorbed`, behind `at` both in the file and in the
// free chain, into `at`.
int32_t JoinFree(MsgArea* area, uint32_t absorbed) {
    SquishIndex record{absorbed, 0, IntentJoin};
    if (_SquishWriteSlots(area, area->message_count, &record, 1) != 0) return -1;
    return RunToEnd(area, [area, absorbed] { return _SquishFinishJoin(area, absorbed); });
}

// Walks the free chain from its head for the first frame that holds `need`
// bytes, joining it with the free frames directly behind it where that makes
// it large enough. 1 when one was found, 0 when none, -1 on a failed join.
int32_t TakeFree(MsgArea* area, uint32_t start, uint32_t need, Placement* out) {
    SquishAreaData* sd = Sqd(area);
    uint64_t fhs = sd->frame_header_size;
    off_t file_size = FileSize(sd->data_fd);
    // Frames lie back to back: behind a frame there is another frame or the
    // end of the file. A free frame whose length says otherwise is damaged,
    // and filling it would overwrite its neighbour.
    auto fits_in_file = [&](uint32_t at, uint64_t length) {
        uint64_t end = at + fhs + length;
        SquishFrame behind;
        if (file_size < 0 || end > uint64_t(file_size)) return false;
        return end == uint64_t(file_size) || FrameStartsAt(area, end, &behind);
    };
    std::unordered_set<uint32_t> seen;
    uint32_t prev = 0;
    for (uint32_t candidate = start; candidate != 0;) {
        SquishFrame f;
        if (!seen.insert(candidate).second ||
            _SquishReadHeader(area, candidate, &f, FrameFree) != 0) {
            msgapierr = ErrBadFile;
            return 0;
        }
        // Taking a frame off the chain goes by its back link: one that does
        // not name the frame we came from cannot be taken safely.
        bool linked = f.prev_frame == prev;
        uint64_t length = f.frame_length;
        uint32_t next = f.next_frame;
        std::vector<uint32_t> absorbed;
        while (linked && length < need && next != 0 && next == candidate + fhs + length) {
            SquishFrame g;
            if (!seen.insert(next).second || _SquishReadHeader(area, next, &g, FrameFree) != 0 ||
                g.prev_frame != (absorbed.empty() ? candidate : absorbed.back()))
                break;
            length += fhs + g.frame_length;
            absorbed.push_back(next);
            next = g.next_frame;
        }
        // Its successor takes its place in the chain (or in the header):
        // one that is no free frame linking back to it would put a damaged
        // link where the chain begins, and the base would no longer open.
        auto successor_links_back = [&] {
            SquishFrame g;
            return next == 0 || (_SquishReadHeader(area, next, &g, FrameFree) == 0 &&
                                 g.prev_frame == (absorbed.empty() ? candidate : absorbed.back()));
        };
        if (linked && length >= need && length <= 0xFFFFFFFFu) {
            if (!successor_links_back()) {
                msgapierr = ErrBadFile;
                return 0;
            }
            if (!fits_in_file(candidate, length)) {
                msgapierr = ErrBadFile;
                return 0;
            }
            for (uint32_t a : absorbed)
                if (JoinFree(area, a) != 0) return -1;
            if (_SquishReadHeader(area, candidate, &f, FrameFree) != 0) return -1;
            *out = Placement{candidate, true, f};
            return 1;
        }
        prev = absorbed.empty() ? candidate : absorbed.back();
        candidate = next;
    }
    return 0;
}

// Whether anything on disk points at the frame at `at`: the header, or the
// frames its links name linking back to it.
bool Referenced(MsgArea* area, uint32_t at, const SquishFrame& f) {
    SquishAreaData* sd = Sqd(area);
    if (sd->first_frame == at || sd->last_frame == at || sd->first_free == at ||
        sd->last_free == at)
        return true;
    SquishFrame other;
    if (f.prev_frame != 0 && _SquishReadHeader(area, f.prev_frame, &other) == 0 &&
        other.next_frame == at)
        return true;
    if (f.next_frame != 0 && _SquishReadHeader(area, f.next_frame, &other) == 0 &&
        other.prev_frame == at)
        return true;
    return false;
}

// A new frame at the end of the data file. An end offset that lies on a
// frame another frame or the header points at is stale or damaged: writing
// there would destroy a message. A frame there that nothing points at is
// what an interrupted write left (its frame was written before anything
// pointed at it, and a change whose record reached the index was completed
// before this one began): nothing is lost by writing over it.
int32_t EndFrame(MsgArea* area, uint32_t need, Placement* out) {
    SquishAreaData* sd = Sqd(area);
    uint32_t end = sd->end_offset;
    if (end < SQBASE_SIZE || uint64_t(end) + sd->frame_header_size + need > 0xFFFFFFFFu) {
        msgapierr = ErrBadFile;
        return -1;
    }
    off_t file_size = FileSize(sd->data_fd);
    SquishFrame there;
    if (file_size > off_t(end) && FrameStartsAt(area, end, &there) &&
        Referenced(area, end, there)) {
        msgapierr = ErrBadFile;
        return -1;
    }
    *out = Placement{end, false, SquishFrame{}};
    return 0;
}

// Chooses the frame for a new message of `need` bytes: the first free frame
// that holds it (joined with the free frames directly behind it where
// needed), else a new frame at the end of the file. The head of the free
// chain is noted before the purge, so that frames the purge frees are not
// taken when the chain was empty before it.
int32_t _SquishFindFree(MsgArea* area, uint32_t need, SquishMsgHandle* h, Placement* out) {
    uint32_t candidate = Sqd(area)->first_free;
    if (PurgeForRoom(area, h) != 0) return -1;
    int32_t found = candidate ? TakeFree(area, candidate, need, out) : 0;
    if (found < 0) return -1;
    return found ? 0 : EndFrame(area, need, out);
}

// ---------------------------------------------------------------------------
// The first write of a created message

// What a first write stores: its frame's bytes and the message it replaces.
struct NewFrame {
    uint32_t need = 0;
    uint32_t ctrl_length = 0;
    bool replace = false;
    uint32_t number = 0;
    uint32_t old_offset = 0;
    SquishFrame old;
};

// The frame's bytes from its header on: the Xmsg, the control information,
// the first text and zeros up to the declared length, so that the frame is
// whole with its first write. A frame taken from the free chain keeps its
// free header (with this message's lengths, which mean nothing in a free
// frame) until the frame is off the chain.
std::vector<uint8_t> FrameBytes(MsgArea* area, const Placement& at, const NewFrame& nf,
                                const Xmsg& header, const char* ctrl, const char* text,
                                uint32_t first_text) {
    SquishAreaData* sd = Sqd(area);
    SquishFrame f = at.frame;
    if (at.from_free) {
        f.frame_type = FrameFree;
    } else {
        f.frame_type = FrameMessage;
        f.frame_length = nf.need;
        f.next_frame = nf.replace ? nf.old.next_frame : 0;
        f.prev_frame = nf.replace ? nf.old.prev_frame : sd->last_frame;
    }
    f.frame_id = SQUISH_FRAME_ID;
    f.used_length = nf.need;
    f.ctrl_length = nf.ctrl_length;
    size_t fhs = sd->frame_header_size;
    std::vector<uint8_t> buf(fhs + nf.need, 0);
    SquishFrameEncode(f, std::span<uint8_t, SQFRAME_SIZE>(buf.data(), SQFRAME_SIZE));
    XmsgEncode(header, std::span<uint8_t, XMSG_SIZE>(buf.data() + fhs, XMSG_SIZE));
    if (nf.ctrl_length) std::memcpy(buf.data() + fhs + XMSG_SIZE, ctrl, nf.ctrl_length);
    if (first_text) std::memcpy(buf.data() + fhs + XMSG_SIZE + nf.ctrl_length, text, first_text);
    return buf;
}

// The message frames a change will link onto or past must be whole message
// frames (or none): a change that met a damaged one only after its record
// was written could not be completed, and every later open, which completes
// it first, would fail. `ends_chain`: the frame must also be the last.
int32_t CheckMessageLink(MsgArea* area, uint32_t offset, bool ends_chain = false) {
    SquishFrame f;
    if (offset != 0 && (_SquishReadHeader(area, offset, &f, FrameMessage) != 0 ||
                        (ends_chain && f.next_frame != 0))) {
        msgapierr = ErrBadFile;
        return -1;
    }
    return 0;
}

// A replacement looks up the message it replaces; a number past the end
// (messages were killed meanwhile) becomes a new message. A new message's
// entry goes right behind the last; an index shorter than the count is
// damaged and would leave a hole.
int32_t Target(MsgArea* area, SquishMsgHandle* h, NewFrame* nf) {
    // A new message takes next_uid and a replacement uses it up. 0 is no
    // UID (an index entry with UID 0 is a change record), and 0xFFFFFFFF,
    // the error value of MsgnToUid, is the last before the count wraps to 0.
    if (Sqd(area)->next_uid == 0 || Sqd(area)->next_uid == 0xFFFFFFFFu) {
        msgapierr = ErrBadFile;
        return -1;
    }
    uint32_t number = h->number == 0 ? area->message_count + 1 : uint32_t(h->number);
    if (number < area->message_count + 1) {
        SquishIndex entry;
        if (_SquishGotoMsg(area, number, &nf->old_offset, &nf->old, &entry, false) != 0) {
            msgapierr = ErrBadFile;
            return -1;
        }
        // The old frame will join the free chain behind its tail, and its
        // neighbours will link to the new one.
        if (_SquishCheckMessageFrame(area, nf->old_offset) != 0 || CheckFreeTail(area) != 0 ||
            CheckMessageLink(area, nf->old.prev_frame) != 0 ||
            CheckMessageLink(area, nf->old.next_frame) != 0)
            return -1;
        nf->replace = true;
    } else {
        number = area->message_count + 1;
        if (uint64_t(area->message_count) * SQIDX_SIZE > _SquishIndexBytes(area)) {
            msgapierr = ErrBadFile;
            return -1;
        }
        // The new frame goes behind the last one.
        if (CheckMessageLink(area, Sqd(area)->last_frame, true) != 0) return -1;
    }
    nf->number = number;
    return 0;
}

// The frame about to be written over [at, at + length) must leave whole the
// headers of the frames the change reads and links afterwards. In a sound
// base it lies apart from every other frame; in a damaged one (a header
// size the frames were not laid out with, say) it may reach over them, and
// the change could not be completed, nor could any later open, which
// completes it first.
int32_t CheckReachesOverNone(uint64_t at, uint64_t length, std::initializer_list<uint32_t> frames) {
    for (uint32_t f : frames)
        if (f != 0 && f != at && f < at + length && uint64_t(f) + SQFRAME_SIZE > at) {
            msgapierr = ErrBadFile;
            return -1;
        }
    return 0;
}

// Places, writes and indexes the frame of a created message's first write.
int32_t PlaceMessage(SquishMsgHandle* h, const Xmsg& header, const char* text, uint32_t text_len,
                     uint32_t ctrl_len, const char* ctrl) {
    MsgArea* area = h->owner_area;
    SquishAreaData* sd = Sqd(area);
    NewFrame nf;
    nf.need = uint32_t(XMSG_SIZE) + ctrl_len + h->total_length;
    nf.ctrl_length = ctrl_len;
    Placement at;
    if (_SquishFindFree(area, nf.need, h, &at) != 0 || Target(area, h, &nf) != 0) return -1;

    uint32_t first_text = std::min(text_len, h->total_length);
    std::vector<uint8_t> buf;
    try {
        buf = FrameBytes(area, at, nf, header, ctrl, text, first_text);
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return -1;
    }
    const SquishFrame& free = at.frame;
    if (CheckReachesOverNone(at.offset, buf.size(),
                             {sd->last_frame, sd->first_frame, sd->last_free, sd->first_free,
                              at.from_free ? free.prev_frame : 0, at.from_free ? free.next_frame : 0,
                              nf.old_offset, nf.old.prev_frame, nf.old.next_frame}) != 0)
        return -1;
    // The frame first, whole: nothing points at it yet.
    if (WriteAt(sd->data_fd, buf.data(), buf.size(), at.offset) != ssize_t(buf.size())) {
        msgapierr = ErrWriteFailed;
        return -1;
    }
    uint32_t x = at.offset;
    if (nf.replace) {
        SquishIndex record{x, 0, nf.old_offset};
        if (_SquishWriteSlots(area, area->message_count, &record, 1) != 0 ||
            RunToEnd(area, [&] {
                return _SquishFinishReplace(area, x, nf.old_offset, true, nf.number - 1);
            }) != 0)
            return -1;
        for (uint32_t* link : {&sd->current_frame, &sd->following_frame, &sd->preceding_frame})
            if (*link == nf.old_offset) *link = x;
    } else {
        // Once the new message is counted, the slot behind its entry is the
        // one a change record would stand in. What stands there now is no
        // record of a change under way (each was completed before this one
        // began), but some damage left it: it goes before it could be taken
        // for one.
        SquishIndex stale;
        if (_SquishReadSlots(area, area->message_count + 1, 1, &stale) != 0) return -1;
        if (stale.frame_offset != 0 || stale.uid != 0 || stale.name_hash != 0) {
            SquishIndex empty;
            if (_SquishWriteSlots(area, area->message_count + 1, &empty, 1) != 0) return -1;
        }
        SquishIndex entry{x, 0, IntentNew};
        if (AddIndex(area, entry, area->message_count) != 0 ||
            RunToEnd(area, [&] { return _SquishFinishNew(area, x); }) != 0)
            return -1;
        // A position at the end of the area steps onto the new message.
        if (sd->following_frame == 0) sd->following_frame = x;
    }
    h->number = int32_t(nf.number);
    h->frame_offset = x;
    h->ctrl_length = ctrl_len;
    h->written_bytes = first_text;
    return 0;
}

int32_t FirstWrite(SquishMsgHandle* h, const Xmsg* header, const char* text, uint32_t text_len,
                   uint32_t total_len, uint32_t ctrl_len, const char* ctrl) {
    MsgArea* area = h->owner_area;
    if (!header) {
        // The index entry is made from the header's addressee.
        msgapierr = ErrNoEntry;
        return -1;
    }
    uint64_t need = uint64_t(XMSG_SIZE) + ctrl_len + total_len;
    if (need > 0xFFFFFFFFu - Sqd(area)->frame_header_size - SQBASE_SIZE) {
        msgapierr = ErrWriteFailed;
        return -1;
    }
    h->total_length = total_len;
    return _SquishChange(area, true,
                         [&] { return PlaceMessage(h, *header, text, text_len, ctrl_len, ctrl); });
}

}  // namespace

int32_t SquishWriteMsg(MsgHandle* msg, uint16_t append, const Xmsg* header, const char* text,
                       uint32_t text_len, uint32_t total_len, uint32_t ctrl_len, const char* ctrl) {
    if (InvalidMsgh(msg)) return -1;
    auto* h = static_cast<SquishMsgHandle*>(msg);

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
    if (append || h->frame_offset != 0) {
        return _SquishChange(h->owner_area, false,
                             [&] { return AppendWrite(h, header, text, text_len); });
    }
    return FirstWrite(h, header, text, text_len, total_len, ctrl_len, ctrl);
}

// ---------------------------------------------------------------------------
// Killing

namespace {

// The message frame of message `msgn`, whole as the kill's completion will
// read it, which the index names too (or we would free one message and drop
// the entry of another).
int32_t KillTarget(MsgArea* area, uint32_t msgn, uint32_t* offset, SquishFrame* frame) {
    SquishAreaData* sd = Sqd(area);
    uint32_t off = sd->first_frame;
    SquishIndex entry;
    if (_SquishReadSlots(area, msgn - 1, 1, &entry) != 0) return -1;
    if (msgn != 1) off = entry.frame_offset;
    if (off == 0 || entry.frame_offset != off || _SquishCheckMessageFrame(area, off, frame) != 0) {
        msgapierr = ErrBadFile;
        return -1;
    }
    *offset = off;
    return 0;
}

// The smallest page a write may be cut at (pages are multiples of it).
constexpr uint64_t PAGE_UNIT = 4096;

// Whether a move of the entries behind `all[at]` (the killed entry, its UID
// `uid`; `all` holds `count` entries from the killed one's predecessor, or
// from the first, to the last counted one), cut at any page boundary, can
// be taken up from what the index then shows (see _SquishFinishShift): no
// two neighbouring entries there share a frame offset, before the move or
// after it, the killed frame is named once, and the record cannot pass for
// a new message's.
bool ShiftCanBeTakenUp(const SquishIndex* all, uint32_t count, uint32_t at, uint32_t uid,
                       uint32_t next_uid) {
    if (uid != 0 && uid >= next_uid) return false;
    const uint32_t k = all[at].frame_offset;
    for (uint32_t i = 0; i < count; ++i) {
        if (i != at && all[i].frame_offset == k) return false;
        if (i + 1 < count && all[i].frame_offset == all[i + 1].frame_offset) return false;
    }
    return at == 0 || at + 1 >= count || all[at - 1].frame_offset != all[at + 1].frame_offset;
}

int32_t KillStep(MsgArea* area, uint32_t msgn) {
    SquishAreaData* sd = Sqd(area);
    uint32_t n = area->message_count;
    if (msgn < 1 || msgn > n) {
        msgapierr = ErrBadFile;
        return -1;
    }
    uint32_t k;
    SquishFrame f;
    if (KillTarget(area, msgn, &k, &f) != 0 || CheckFreeTail(area) != 0 ||
        CheckMessageLink(area, f.prev_frame) != 0 || CheckMessageLink(area, f.next_frame) != 0)
        return -1;
    // Every counted entry must be there to move down.
    if (uint64_t(n) * SQIDX_SIZE > _SquishIndexBytes(area)) {
        msgapierr = ErrBadFile;
        return -1;
    }

    // The entries from the killed one's predecessor to the last, and room
    // for one more: all[i - first] is slot i.
    const uint32_t p = msgn - 1, first = p > 0 ? p - 1 : 0;
    std::vector<SquishIndex>& all = sd->slots;
    try {
        all.resize(size_t(n - first) + 1);
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return -1;
    }
    if (_SquishReadSlots(area, first, n - first, all.data()) != 0) return -1;
    // The entries behind move down and the kill record takes the last
    // counted slot, in one write. A write within one page is whole or not
    // there after a stop; one across a page boundary may be cut there.
    const uint32_t uid = all[p - first].uid;
    const bool may_be_cut =
        uint64_t(p) * SQIDX_SIZE / PAGE_UNIT != (uint64_t(n) * SQIDX_SIZE - 1) / PAGE_UNIT;
    if (may_be_cut && ShiftCanBeTakenUp(all.data(), n - first, p - first, uid, sd->next_uid)) {
        // The shift record first: it tells how to take up a cut write.
        if (_SquishWriteSlots(area, n, std::array{SquishIndex{k, uid, IntentShift}}.data(), 1) !=
            0)
            return -1;
        if (RunToEnd(area, [=] { return _SquishFinishShift(area, k, uid, first); }) != 0)
            return -1;
    } else {
        // (Or an index whose offsets would not tell where a cut write stands:
        // a damaged one that readers still get on with.)
        all[n - first] = SquishIndex{k, 0, IntentKill};
        if (_SquishWriteSlots(area, p, &all[p - first + 1], n - p) != 0) return -1;
        if (RunToEnd(area, [area, k] { return _SquishFinishKill(area, k, true); }) != 0) return -1;
    }

    for (uint32_t* link : {&sd->following_frame, &sd->current_frame})
        if (*link == k) *link = f.next_frame;
    if (sd->preceding_frame == k) sd->preceding_frame = f.prev_frame;
    if (area->current_message == msgn) {
        uint32_t o;
        SquishFrame pf;
        SquishIndex e;
        if (msgn == 1 || _SquishGotoMsg(area, msgn - 1, &o, &pf, &e, true) != 0)
            MoveBeforeFirst(area);
    } else if (area->current_message > msgn) {
        --area->current_message;
    }
    return 0;
}

}  // namespace

int32_t SquishKillMsg(MsgArea* area, uint32_t msgn) {
    if (InvalidMh(area)) return -1;
    return _SquishChange(area, false, [area, msgn] { return KillStep(area, msgn); });
}

int32_t _SquishFindOpened(SquishMsgHandle* h, uint32_t* msgn) {
    MsgArea* area = h->owner_area;
    SquishAreaData* sd = Sqd(area);
    // A UID is never given out twice in a base, so the entry that holds it
    // names this message or none; its frame must still be the one opened
    // (a replacement gives the message another frame and another text).
    uint32_t n = h->uid != 0 && h->frame_header ? SquishUidToMsgn(area, h->uid, MatchExact) : 0;
    SquishIndex entry;
    if (n == 0 || _SquishReadSlots(area, n - 1, 1, &entry) != 0 ||
        entry.frame_offset != h->frame_offset) {
        msgapierr = ErrNoEntry;
        return -1;
    }
    // The frame's header and its Xmsg, in one read where they lie together.
    SquishFrame now;
    std::array<uint8_t, SQFRAME_SIZE + XMSG_SIZE> both;
    const bool together = sd->frame_header_size == SQFRAME_SIZE;
    if (together) {
        if (ReadAt(sd->data_fd, both.data(), both.size(), off_t(h->frame_offset)) !=
            ssize_t(both.size())) {
            msgapierr = ErrBadFile;
            return -1;
        }
        now = SquishFrameDecode(std::span<const uint8_t, SQFRAME_SIZE>(both.data(), SQFRAME_SIZE));
        if (now.frame_id != SQUISH_FRAME_ID || now.frame_type != FrameMessage) {
            msgapierr = ErrBadFile;
            return -1;
        }
    } else if (_SquishReadHeader(area, h->frame_offset, &now, FrameMessage) != 0) {
        return -1;
    }
    const SquishFrame& then = *h->frame_header;
    bool same = now.frame_length == then.frame_length && now.used_length == then.used_length &&
                now.ctrl_length == then.ctrl_length;
    if (same && h->xmsg_read) {
        XmsgBytes raw;
        const uint64_t at = uint64_t(h->frame_offset) + sd->frame_header_size;
        if (together) {
            std::copy(both.begin() + SQFRAME_SIZE, both.end(), raw.begin());
        } else if (ReadAt(sd->data_fd, raw.data(), raw.size(), off_t(at)) != ssize_t(raw.size())) {
            msgapierr = ErrBadFile;
            return -1;
        }
        same = raw == h->read_xmsg;
    }
    if (!same) {
        msgapierr = ErrChanged;
        return -1;
    }
    *msgn = n;
    return 0;
}

int32_t SquishCheckOpened(MsgHandle* msg) {
    if (InvalidMsgh(msg)) return -1;
    auto* h = static_cast<SquishMsgHandle*>(msg);
    MsgArea* area = h->owner_area;
    uint32_t n;
    // A base header as last taken in means that no program counted, killed
    // or moved a message since (each such change writes it): the index in
    // memory is the one on disk, and only the frame is looked at again. The
    // look takes no lock: a change that follows looks again under it. What
    // it does not find as read is looked for under the lock.
    SquishAreaData* sd = Sqd(area);
    SquishBaseBytes raw;
    if (area->locked && sd->index_copy &&
        ReadAt(sd->data_fd, raw.data(), raw.size(), 0) == ssize_t(raw.size()) &&
        raw == sd->header_snapshot && _SquishFindOpened(h, &n) == 0)
        return 0;
    // Else under the lock, with the header and index as they are on disk; an
    // area opened read-only looks at the files without it.
    if (sd->read_only) return _SquishFindOpened(h, &n);
    return _SquishChange(area, false, [h, &n] { return _SquishFindOpened(h, &n); });
}

int32_t SquishKillOpened(MsgHandle* msg) {
    if (InvalidMsgh(msg)) return -1;
    auto* h = static_cast<SquishMsgHandle*>(msg);
    MsgArea* area = h->owner_area;
    SquishMsgHandle opened = *h;
    // The handle goes first: the kill moves the area's position as a kill
    // of a message no handle holds does.
    if (SquishCloseMsg(msg) != 0) return -1;
    return _SquishChange(area, false, [area, &opened] {
        uint32_t n;
        if (_SquishFindOpened(&opened, &n) != 0) return -1;
        return KillStep(area, n);
    });
}
