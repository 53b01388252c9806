// Squish back end: the changes that move a frame between the chains, written
// in an order a stop cannot turn into damage, and completed from whatever
// point a stop left them at (see the intent records in api_sq.h).
//
// Each _SquishFinish* looks at the files before every write and leaves alone
// what is done already, so a change in progress and one found interrupted run
// through the same code. They return 0 when the change is complete, -1 when a
// read or write failed (msgapierr set; the rest is left to the next change),
// and NotOurs when the files do not show the change the record names (then
// nothing was written).
#include <algorithm>
#include <cstring>
#include <vector>

#include "api_sq.h"
#include "helpers.h"

namespace {

constexpr int32_t NotOurs = 1;

// Reads the frame header at `offset` of a frame that lies whole in the file.
int32_t ReadWholeFrame(MsgArea* area, uint32_t offset, SquishFrame* frame) {
    SquishAreaData* sd = Sqd(area);
    if (offset < SQBASE_SIZE || _SquishReadHeader(area, offset, frame) != 0) return NotOurs;
    off_t size = FileSize(sd->data_fd);
    uint64_t end = uint64_t(offset) + sd->frame_header_size + frame->frame_length;
    if (size < 0 || end > uint64_t(size) || end > 0xFFFFFFFFu) return NotOurs;
    if (frame->frame_type == FrameMessage &&
        (frame->used_length > frame->frame_length || frame->used_length < XMSG_SIZE ||
         frame->ctrl_length > frame->used_length - XMSG_SIZE))
        return NotOurs;
    return frame->frame_type == FrameMessage || frame->frame_type == FrameFree ? 0 : NotOurs;
}

uint32_t FrameEnd(MsgArea* area, uint32_t offset, const SquishFrame& frame) {
    return offset + Sqd(area)->frame_header_size + frame.frame_length;
}

// Sets one link of the frame at `at` from `from` to `to`; a link that already
// holds `to` (or holds neither) is left as it is.
int32_t Relink(MsgArea* area, uint32_t at, uint16_t type, uint32_t SquishFrame::*link,
               uint32_t from, uint32_t to) {
    if (at == 0) return 0;
    SquishFrame f;
    if (_SquishReadHeader(area, at, &f, type) != 0) return -1;
    if (f.*link != from) return 0;
    f.*link = to;
    return _SquishWriteHeader(area, at, &f);
}

int32_t ClearSlot(MsgArea* area, uint32_t slot) {
    SquishIndex empty;
    return _SquishWriteSlots(area, slot, &empty, 1);
}

// Takes the free frame `x` (header `f`) off the free chain: its neighbours get
// each other. When it is the tail, last_free moves first, so that last_free
// always stays on the chain.
int32_t FinishFreeUnlink(MsgArea* area, uint32_t x, const SquishFrame& f) {
    SquishAreaData* sd = Sqd(area);
    uint32_t w = f.prev_frame, s = f.next_frame;
    if ((s == 0 && sd->last_free == x) || (w == 0 && sd->first_free == x)) {
        if (_SquishCommit(area, [x, w, s](MsgArea*, SquishAreaData* d) {
                if (d->last_free == x) d->last_free = w;
                if (d->first_free == x) d->first_free = s;
            }) != 0)
            return -1;
    }
    if (Relink(area, w, FrameFree, &SquishFrame::next_frame, x, s) != 0) return -1;
    return Relink(area, s, FrameFree, &SquishFrame::prev_frame, x, w);
}

// The free frame `k` (header `f`) points back at the tail the free chain had
// when it was freed: the tail links on to it, then last_free names it.
int32_t FinishFreeTail(MsgArea* area, uint32_t k, const SquishFrame& f) {
    SquishAreaData* sd = Sqd(area);
    if (sd->last_free == k) return 0;
    uint32_t t = f.prev_frame;
    if (t != sd->last_free || (t == 0) != (sd->first_free == 0)) {
        msgapierr = ErrBadFile;
        return -1;
    }
    if (Relink(area, t, FrameFree, &SquishFrame::next_frame, 0, k) != 0) return -1;
    return _SquishCommit(area, [k](MsgArea*, SquishAreaData* d) {
        d->last_free = k;
        if (d->first_free == 0) d->first_free = k;
    });
}

// Slots [0, n) of the index into `out`: 0, or -1 (ErrNoMemory, or the read's
// failure).
int32_t ReadFirstSlots(MsgArea* area, uint32_t n, std::vector<SquishIndex>* out) {
    try {
        out->resize(n);
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return -1;
    }
    return n == 0 ? 0 : _SquishReadSlots(area, 0, n, out->data());
}

// Position of the index entry naming `a` or `b` among the counted entries,
// looked for at `hint` first; -1 when none does.
int64_t FindEntry(MsgArea* area, uint32_t a, uint32_t b, uint32_t hint, SquishIndex* entry) {
    uint32_t count =
        uint32_t(std::min<uint64_t>(area->message_count, _SquishIndexBytes(area) / SQIDX_SIZE));
    if (hint < count && _SquishReadSlots(area, hint, 1, entry) == 0 &&
        (entry->frame_offset == a || entry->frame_offset == b))
        return hint;
    std::vector<SquishIndex> all;
    if (count == 0 || ReadFirstSlots(area, count, &all) != 0) return -1;
    for (uint32_t i = 0; i < count; ++i) {
        if (all[i].frame_offset == a || all[i].frame_offset == b) {
            *entry = all[i];
            return i;
        }
    }
    return -1;
}

// The index entry a message frame gets: its addressee's hash and the read flag.
int32_t EntryHashOf(MsgArea* area, uint32_t offset, uint32_t* hash) {
    SquishAreaData* sd = Sqd(area);
    XmsgBytes raw;
    if (ReadAt(sd->data_fd, raw.data(), raw.size(), off_t(offset) + sd->frame_header_size) !=
        ssize_t(raw.size())) {
        msgapierr = ErrBadFile;
        return -1;
    }
    *hash = _SquishEntryHash(XmsgDecode(raw));
    return 0;
}

}  // namespace

int32_t _SquishCheckMessageFrame(MsgArea* area, uint32_t offset, SquishFrame* frame) {
    SquishFrame f;
    if (ReadWholeFrame(area, offset, &f) != 0 || f.frame_type != FrameMessage) {
        msgapierr = ErrBadFile;
        return -1;
    }
    if (frame) *frame = f;
    return 0;
}

int32_t Add_To_Free_Chain(MsgArea* area, uint32_t offset, SquishFrame* frame) {
    SquishAreaData* sd = Sqd(area);
    uint32_t t = sd->last_free;
    SquishFrame tail;
    if (t != 0 && _SquishReadHeader(area, t, &tail, FrameFree) != 0) {
        msgapierr = ErrBadFile;
        return -1;
    }
    frame->frame_type = FrameFree;
    frame->prev_frame = t;
    frame->next_frame = 0;
    if (_SquishWriteHeader(area, offset, frame) != 0) return -1;
    return FinishFreeTail(area, offset, *frame);
}

// New message: frame (written whole before the record), the record (its
// index entry), off the free chain when it came from there, typed a message,
// linked from the last frame, counted by the header.
int32_t _SquishFinishNew(MsgArea* area, uint32_t x) {
    SquishAreaData* sd = Sqd(area);
    SquishIndex entry;
    SquishFrame f;
    if (_SquishReadSlots(area, area->message_count, 1, &entry) != 0) return -1;
    if (entry.frame_offset != x || entry.uid != 0 || entry.name_hash != IntentNew ||
        ReadWholeFrame(area, x, &f) != 0)
        return NotOurs;
    uint32_t last = sd->last_frame;
    if (f.frame_type == FrameFree) {
        if (FinishFreeUnlink(area, x, f) != 0) return -1;
        f.frame_type = FrameMessage;
        f.prev_frame = last;
        f.next_frame = 0;
        if (_SquishWriteHeader(area, x, &f) != 0) return -1;
    } else if (f.prev_frame != last || f.next_frame != 0 || x == last) {
        return NotOurs;
    }
    if (Relink(area, last, FrameMessage, &SquishFrame::next_frame, 0, x) != 0) return -1;
    uint32_t end = FrameEnd(area, x, f), uid = sd->next_uid;
    if (_SquishCommit(area, [x, end, uid](MsgArea* a, SquishAreaData* d) {
            ++a->message_count;
            ++a->highest_message;
            d->last_frame = x;
            if (d->first_frame == 0) d->first_frame = x;
            d->next_uid = uid + 1;
            if (end > d->end_offset) d->end_offset = end;
        }) != 0)
        return -1;
    return _SquishFinishNewCounted(area, x);
}

// The counted record's slot gets the new message's entry: the UID the count
// used up, the hash of the addressee the frame holds.
int32_t _SquishFinishNewCounted(MsgArea* area, uint32_t x) {
    SquishAreaData* sd = Sqd(area);
    const uint32_t count = area->message_count;
    SquishIndex entry;
    SquishFrame f;
    if (count == 0 || sd->next_uid < 2) return NotOurs;
    if (_SquishReadSlots(area, count - 1, 1, &entry) != 0) return -1;
    if (entry.frame_offset != x || entry.uid != 0 || entry.name_hash != IntentNew ||
        ReadWholeFrame(area, x, &f) != 0 || f.frame_type != FrameMessage)
        return NotOurs;
    XmsgBytes raw;
    const uint64_t body = uint64_t(x) + sd->frame_header_size;
    if (ReadAt(sd->data_fd, raw.data(), raw.size(), off_t(body)) != ssize_t(raw.size())) {
        msgapierr = ErrBadFile;
        return -1;
    }
    entry = SquishIndex{x, sd->next_uid - 1, _SquishEntryHash(XmsgDecode(raw))};
    return _SquishWriteSlots(area, count - 1, &entry, 1);
}

// Kill: the record took the killed entry's place in the last counted slot as
// the entries behind it moved down; then the header counts one less (and
// first or last frame move past it), the neighbours link past it, it joins
// the free chain, and the record is cleared.
int32_t _SquishFinishKill(MsgArea* area, uint32_t k, bool count_pending) {
    SquishAreaData* sd = Sqd(area);
    SquishFrame f;
    if (ReadWholeFrame(area, k, &f) != 0) return NotOurs;
    // The shift record goes while the count still stands in front of it: it
    // must never come to stand behind a count again.
    if (count_pending) {
        SquishIndex behind;
        if (_SquishReadSlots(area, area->message_count, 1, &behind) != 0) return -1;
        if (behind.name_hash == IntentShift && behind.frame_offset == k &&
            ClearSlot(area, area->message_count) != 0)
            return -1;
    }
    if (f.frame_type == FrameMessage) {
        uint32_t p = f.prev_frame, n = f.next_frame;
        if (count_pending || sd->first_frame == k || sd->last_frame == k) {
            if (_SquishCommit(area, [=](MsgArea* a, SquishAreaData* d) {
                    if (count_pending) {
                        --a->message_count;
                        --a->highest_message;
                    }
                    if (d->first_frame == k) d->first_frame = n;
                    if (d->last_frame == k) d->last_frame = p;
                }) != 0)
                return -1;
        }
        if (Relink(area, p, FrameMessage, &SquishFrame::next_frame, k, n) != 0 ||
            Relink(area, n, FrameMessage, &SquishFrame::prev_frame, k, p) != 0 ||
            Add_To_Free_Chain(area, k, &f) != 0)
            return -1;
    } else if (count_pending) {
        return NotOurs;
    } else if (FinishFreeTail(area, k, f) != 0) {
        return -1;
    }
    return ClearSlot(area, area->message_count);
}

int32_t _SquishFinishShift(MsgArea* area, uint32_t k, uint32_t uid, int64_t read_from) {
    const uint32_t n =
        uint32_t(std::min<uint64_t>(area->message_count, _SquishIndexBytes(area) / SQIDX_SIZE));
    std::vector<SquishIndex>& all = Sqd(area)->slots;  // all[i - first]: slot i
    const uint32_t first = read_from < 0 ? 0 : uint32_t(std::min<int64_t>(read_from, n));
    if (read_from < 0) {
        try {
            all.resize(size_t(n) + 1);
        } catch (const std::bad_alloc&) {
            msgapierr = ErrNoMemory;
            return -1;
        }
        if (n && _SquishReadSlots(area, 0, n, all.data()) != 0) return -1;
    }
    auto slot = [&](uint32_t i) -> const SquishIndex& { return all[i - first]; };
    // Where the move of the entries stands, looked for from the last slot
    // back. The write that moves them goes from the killed entry's slot to
    // the last counted one, page by page, and a page boundary falls between
    // the fields of an entry, never inside one (a multiple of 4096 is a
    // multiple of 4). So the killed entry is there whole until the move
    // begins. Once it has begun, the first slot not moved yet holds its own
    // frame offset or its successor's, and the same offset stands in two
    // neighbouring slots, which the entries from the killed one's
    // predecessor on never held (a kill checks that first); the slots behind
    // are as they were. From that slot on, every slot takes its successor's
    // entry, which is still there. A cut in the last slot leaves the kill
    // record's offset there, with UID 0 or the UID of the entry before it
    // (which was its own).
    int64_t from = -1;
    for (int64_t i = int64_t(n) - 1; i >= int64_t(first) && from < 0; --i) {
        const SquishIndex& e = slot(uint32_t(i));
        const bool cut_record = i == int64_t(n) - 1 &&
                                (e.uid == 0 || (i > 0 && i - 1 >= int64_t(first) &&
                                                slot(uint32_t(i - 1)).uid == e.uid));
        if (e.frame_offset == k && (e.uid == uid || cut_record))
            from = i;
        else if (i > int64_t(first) && slot(uint32_t(i - 1)).frame_offset == e.frame_offset)
            from = i - 1;
    }
    if (from < 0) {
        // Nothing in the index shows this kill (the message went by other
        // means, or was never among the counted ones): the record goes.
        return ClearSlot(area, area->message_count) == 0 ? NotOurs : -1;
    }
    // The entries behind `from`, then the kill record: written from the
    // slot behind each.
    all[n - first] = SquishIndex{k, 0, IntentKill};
    if (_SquishWriteSlots(area, uint32_t(from), &all[uint32_t(from) - first + 1],
                          n - uint32_t(from)) != 0)
        return -1;
    return _SquishFinishKill(area, k, true);
}

// Join: the free frame before `a` in the file and in the free chain spans it,
// the frame behind `a` in the chain points back at the joined frame (or
// last_free names it), and the record is cleared. The header of `a` stays
// readable inside the joined frame until that frame is written again.
int32_t _SquishFinishJoin(MsgArea* area, uint32_t a) {
    SquishAreaData* sd = Sqd(area);
    SquishFrame g, f;
    if (a < SQBASE_SIZE || _SquishReadHeader(area, a, &g, FrameFree) != 0) return NotOurs;
    uint32_t at = g.prev_frame;
    if (ReadWholeFrame(area, at, &f) != 0 || f.frame_type != FrameFree) return NotOurs;
    uint64_t joined_end = uint64_t(a) + sd->frame_header_size + g.frame_length;
    if (f.next_frame == a) {
        if (FrameEnd(area, at, f) != a || joined_end > 0xFFFFFFFFu) return NotOurs;
        uint32_t s = g.next_frame;
        if (s == 0 && sd->last_free == a &&
            _SquishCommit(area, [at](MsgArea*, SquishAreaData* d) { d->last_free = at; }) != 0)
            return -1;
        f.frame_length = uint32_t(joined_end - at - sd->frame_header_size);
        f.next_frame = s;
        if (_SquishWriteHeader(area, at, &f) != 0) return -1;
    } else if (FrameEnd(area, at, f) < joined_end) {
        return NotOurs;
    }
    uint32_t s = f.next_frame;
    if (s != 0 && Relink(area, s, FrameFree, &SquishFrame::prev_frame, a, at) != 0) return -1;
    if (s == 0 && sd->last_free == a &&
        _SquishCommit(area, [at](MsgArea*, SquishAreaData* d) { d->last_free = at; }) != 0)
        return -1;
    return ClearSlot(area, area->message_count);
}

// Replacement: the new frame whole (placed when it came from the free chain
// or the end of the file, typed a message with the old frame's links), the
// index entry moved to it, the neighbours and the header moved to it, the old
// frame freed, the record cleared. `hint` is where the entry should be.
int32_t _SquishFinishReplace(MsgArea* area, uint32_t x, uint32_t o, bool use_uid, uint32_t hint) {
    SquishAreaData* sd = Sqd(area);
    SquishFrame old, f;
    if (x == o || ReadWholeFrame(area, o, &old) != 0 || ReadWholeFrame(area, x, &f) != 0)
        return NotOurs;
    if (old.frame_type == FrameMessage) {
        uint32_t p = old.prev_frame, n = old.next_frame;
        SquishIndex entry;
        int64_t pos = FindEntry(area, o, x, hint, &entry);
        if (pos < 0) return NotOurs;
        if (f.frame_type == FrameFree) {
            if (FinishFreeUnlink(area, x, f) != 0) return -1;
            f.frame_type = FrameMessage;
            f.prev_frame = p;
            f.next_frame = n;
            if (_SquishWriteHeader(area, x, &f) != 0) return -1;
        } else if (uint32_t end = FrameEnd(area, x, f); end > sd->end_offset) {
            // Appended: the space is taken before anything points at it.
            if (_SquishCommit(area, [end](MsgArea*, SquishAreaData* d) { d->end_offset = end; }) !=
                0)
                return -1;
        }
        if (entry.frame_offset == o) {
            uint32_t hash;
            if (EntryHashOf(area, x, &hash) != 0) return -1;
            SquishIndex moved{x, entry.uid, hash};
            if (_SquishWriteSlots(area, uint32_t(pos), &moved, 1) != 0) return -1;
        }
        if (Relink(area, p, FrameMessage, &SquishFrame::next_frame, o, x) != 0 ||
            Relink(area, n, FrameMessage, &SquishFrame::prev_frame, o, x) != 0)
            return -1;
        if (use_uid || sd->first_frame == o || sd->last_frame == o) {
            if (_SquishCommit(area, [=](MsgArea*, SquishAreaData* d) {
                    if (d->first_frame == o) d->first_frame = x;
                    if (d->last_frame == o) d->last_frame = x;
                    if (use_uid) ++d->next_uid;  // a replacement uses up a UID
                }) != 0)
                return -1;
        }
        if (Add_To_Free_Chain(area, o, &old) != 0) return -1;
    } else if (FinishFreeTail(area, o, old) != 0) {
        return -1;
    }
    return ClearSlot(area, area->message_count);
}

// Whether one of the first `limit` index entries names the frame at `offset`:
// -1 when the index cannot be read.
int32_t NamedByEntry(MsgArea* area, uint32_t offset, uint32_t limit) {
    limit = uint32_t(std::min<uint64_t>(limit, _SquishIndexBytes(area) / SQIDX_SIZE));
    std::vector<SquishIndex> all;
    if (ReadFirstSlots(area, limit, &all) != 0) return -1;
    for (const SquishIndex& e : all)
        if (e.frame_offset == offset) return 1;
    return 0;
}

namespace {

// The change record, if any, that the index slots at the end of the counted
// entries hold: `last` is the last counted entry, `behind` the slot after.
enum class Record {
    None,
    KillCounted,
    NewCounted,
    NewBehind,
    ShiftBehind,
    KillBehind,
    Join,
    Replace
};

// Every record but the shift's has UID 0, which no entry has; the shift's
// has a hash of 3, which no name of printable bytes gives.
Record RecordAtEnd(const SquishIndex& last, const SquishIndex& behind, uint32_t count) {
    if (count && last.uid == 0 && last.frame_offset != 0) {
        if (last.name_hash == IntentKill) return Record::KillCounted;
        if (last.name_hash == IntentNew) return Record::NewCounted;
    }
    if (behind.frame_offset == 0) return Record::None;
    if (behind.uid == 0 && behind.name_hash == IntentNew) return Record::NewBehind;
    if (behind.name_hash == IntentShift) return Record::ShiftBehind;
    if (behind.uid == 0 && behind.name_hash == IntentKill) return Record::KillBehind;
    if (behind.uid == 0 && behind.name_hash == IntentJoin) return Record::Join;
    if (behind.uid == 0 && behind.name_hash >= SQBASE_SIZE) return Record::Replace;
    return Record::None;
}

// The slots at the end of the counted entries, into s[0] (the last counted)
// and s[1] (the one behind).
int32_t EndSlots(MsgArea* area, SquishIndex s[2]) {
    const uint32_t count = area->message_count;
    if (_SquishReadSlots(area, count ? count - 1 : 0, 2, s) != 0) return -1;
    if (!count) s[1] = s[0];
    return 0;
}

}  // namespace

bool _SquishMayHoldRecord(MsgArea* area) {
    SquishIndex s[2];
    if (EndSlots(area, s) != 0) return true;  // the locked look tells
    return RecordAtEnd(s[0], s[1], area->message_count) != Record::None;
}

int32_t _SquishRecover(MsgArea* area) {
    uint32_t count = area->message_count;
    SquishIndex s[2];
    if (EndSlots(area, s) != 0) return -1;
    const SquishIndex& last = s[0];
    const SquishIndex& behind = s[1];
    // A kill or a new message of ours has taken its frame's entry out of
    // the counted ones, or not yet put it there: a record that names the
    // frame of a counted message is no change of ours (a kill moves the
    // count down past slots, so a record some other damage left further
    // behind may come to stand right behind it), and completing it would
    // take a message that is still in the index.
    auto counted = [&](uint32_t offset, uint32_t limit) {
        return NamedByEntry(area, offset, limit);
    };
    int32_t rc = 0;
    switch (RecordAtEnd(last, behind, count)) {
        case Record::None:
            // A slot that shows no change of ours is left alone: readers
            // ignore it, and a new message's entry takes its place.
            return 0;
        case Record::KillCounted:
        case Record::NewCounted: {
            int32_t named = counted(last.frame_offset, count - 1);
            if (named != 0) return named < 0 ? -1 : 0;
            rc = last.name_hash == IntentNew ? _SquishFinishNewCounted(area, last.frame_offset)
                                             : _SquishFinishKill(area, last.frame_offset, true);
            break;
        }
        case Record::NewBehind:
        case Record::KillBehind: {
            int32_t named = counted(behind.frame_offset, count);
            if (named != 0) return named < 0 ? -1 : 0;
            rc = behind.name_hash == IntentNew
                     ? _SquishFinishNew(area, behind.frame_offset)
                     : _SquishFinishKill(area, behind.frame_offset, false);
            break;
        }
        case Record::ShiftBehind:
            rc = _SquishFinishShift(area, behind.frame_offset, behind.uid);
            break;
        case Record::Join:
            rc = _SquishFinishJoin(area, behind.frame_offset);
            break;
        case Record::Replace:
            rc = _SquishFinishReplace(area, behind.frame_offset, behind.name_hash, false, 0);
            break;
    }
    return rc < 0 ? -1 : 0;
}
