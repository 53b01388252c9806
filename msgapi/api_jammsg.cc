// JAM back end: opening, reading, writing and killing messages.
//
// A created message is gathered in memory and stored in one change when its
// text is whole (it reaches the length the first write declared, or the
// message is closed): its SEEN-BY and PATH lines, which a text of the other
// formats ends with, become subfields of its header, and the header can only
// be written once they are known. A header written through an opened message
// is merged into the header as stored now: only the fields the caller
// changed from what it was handed are replaced, so that subfields the model
// has no place for, names longer than it holds and attribute bits it does
// not know stay byte for byte.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "api_jam.h"

namespace {

// Lookups of an unlocked area see what other programs wrote.
int32_t Fresh(MsgArea* area) {
    return area->locked ? 0 : _JamRefresh(area);
}

// Whether the .jdt holds [offset, offset + len); its size is looked at
// again when the one last seen is too small.
bool TextInFile(JamAreaData* jd, uint32_t offset, uint32_t len) {
    const uint64_t end = uint64_t(offset) + len;
    if (end <= jd->jdt_size) return true;
    const off_t size = FileSize(jd->jdt);
    if (size >= 0) jd->jdt_size = uint64_t(size);
    return end <= jd->jdt_size;
}

uint32_t NameCrcOf(const JamMessage& msg) {
    const std::string* to = JamFind(msg, jamsf::ReceiverName);
    return JamNameCrc(to ? *to : std::string());
}

Xmsg Shown(const JamMessage& msg) {
    Xmsg x = JamToXmsg(msg);
    XmsgClean(&x);
    return x;
}

// What an opened handle hands out of the message `msg` stored at `offset`.
void TakeMessage(JamMsgHandle* h, uint32_t number, uint32_t offset, const JamMessage& msg) {
    h->number = number;
    h->header_offset = offset;
    h->text_offset = msg.fixed.text_offset;
    h->text_len = msg.fixed.text_len;
    h->tail = JamTextTail(msg);
    h->ctrl = JamControlInfo(msg);
    h->shown = Shown(msg);
    JamHeaderEncode(msg.fixed, h->opened_fixed);
}

// Reads message n into the handle: 0; 1 when its header is marked deleted
// (another program's kill); -1 on failure. Codes: ErrNoEntry, ErrBadFile.
int32_t LoadMessage(MsgArea* area, uint32_t n, JamMsgHandle* h) {
    JamAreaData* jd = Jamd(area);
    const JamIndex* rec = _JamRecordOf(area, n);
    if (!rec || !rec->live()) {
        msgapierr = ErrNoEntry;
        return -1;
    }
    JamMessage msg;
    if (_JamReadHeader(area, rec->header_offset, &msg) != 0) return -1;
    if (msg.fixed.deleted()) {
        msgapierr = ErrNoEntry;
        return 1;
    }
    // The text must lie in the file: a damaged length would otherwise reach
    // the caller as a length to allocate.
    if (msg.fixed.message_number != n ||
        !TextInFile(jd, msg.fixed.text_offset, msg.fixed.text_len)) {
        msgapierr = ErrBadFile;
        return -1;
    }
    try {
        TakeMessage(h, n, rec->header_offset, msg);
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return -1;
    }
    if (uint64_t(h->text_len) + h->tail.size() > 0xFFFFFFFFu) {
        msgapierr = ErrBadFile;
        return -1;
    }
    return 0;
}

// Opens an existing message, stepping over those another program marked
// deleted when the way is MsgNext or MsgPrevious.
JamMsgHandle* OpenStored(MsgArea* area, int32_t msgn) {
    if (Fresh(area) != 0) return nullptr;
    auto h = std::make_unique<JamMsgHandle>();
    const bool stepping = msgn == MsgNext || msgn == MsgPrevious;
    uint32_t n = stepping || msgn == MsgCurrent ? area->current_message : uint32_t(msgn);
    for (;;) {
        if (msgn == MsgNext) n = _JamNextLive(area, n);
        if (msgn == MsgPrevious) n = _JamPrevLive(area, n);
        if (n == 0) {
            msgapierr = ErrNoEntry;
            return nullptr;
        }
        const int32_t rc = LoadMessage(area, n, h.get());
        if (rc == 0) break;
        if (rc < 0 || !stepping) return nullptr;
    }
    area->current_message = n;
    return h.release();
}

// ---------------------------------------------------------------------------
// Storing

// The base header a change ends with: the count moved by `delta` (a count
// another program left off stays off by as much, for the base doctor), the
// change counter raised.
int32_t EndChange(MsgArea* area, int delta) {
    JamBase base = Jamd(area)->base;
    if (delta >= 0 || base.active_msgs != 0) base.active_msgs += uint32_t(delta);
    ++base.mod_counter;
    return _JamWriteBase(area, base);
}

// Stores a created message: a new one at the end of the area, or the
// replacement of h->number, which keeps its number.
int32_t StoreNew(JamMsgHandle* h) {
    MsgArea* area = h->owner_area;
    JamAreaData* jd = Jamd(area);
    std::string text = h->text_in;
    JamMessage msg = JamFromModel(h->header, h->ctrl_in.c_str(), &text);
    // The type follows the area: other programs export a message by it.
    msg.fixed.attribute &= ~jamattr::Types;
    msg.fixed.attribute |= area->echo_flag ? jamattr::Echomail : jamattr::Netmail;
    msg.fixed.text_len = uint32_t(text.size());
    const bool replacing = h->number != 0;
    uint32_t r = 0;
    uint32_t at = 0;  // where the header went
    auto step = [&]() -> int32_t {
        JamMessage old;
        uint32_t old_offset = 0;
        uint32_t number = h->number;
        if (_JamKeepUnindexedNumbers(area) != 0) return -1;
        if (replacing) {
            const JamIndex* rec = _JamRecordOf(area, number);
            if (!rec || !rec->live()) {
                msgapierr = ErrNoEntry;
                return -1;
            }
            old_offset = rec->header_offset;
            if (_JamReadHeader(area, old_offset, &old) != 0) return -1;
            if (old.fixed.deleted() || old.fixed.message_number != number) {
                msgapierr = ErrNoEntry;
                return -1;
            }
            r = number - jd->base.base_msg_num;
        } else {
            r = uint32_t(std::min<size_t>(jd->index.size(), 0xFFFFFFFFu));
            const uint64_t n = uint64_t(jd->base.base_msg_num) + r;
            // Numbers above this would read as the special message numbers.
            if (n == 0 || n > uint64_t(INT32_MAX)) {
                msgapierr = ErrNoEntry;
                return -1;
            }
            number = uint32_t(n);
        }
        msg.fixed.message_number = number;
        const off_t end = FileSize(jd->jdt);
        if (end < 0 || uint64_t(end) + text.size() > 0xFFFFFFFFu) {
            msgapierr = end < 0 ? ErrBadFile : ErrWriteFailed;
            return -1;
        }
        msg.fixed.text_offset = uint32_t(end);
        if (!text.empty() && _JamAppendText(area, uint64_t(end), text) != 0) return -1;
        if (_JamWriteHeader(area, JAM_NONE, JamMessageEncode(msg), &at) != 0 ||
            _JamWriteRecord(area, r, JamIndex{NameCrcOf(msg), at}) != 0)
            return -1;
        if (!replacing) return EndChange(area, 1);
        // The old header, no longer named, is given up.
        old.fixed.attribute |= jamattr::Deleted;
        JamHeaderBytes raw;
        JamHeaderEncode(old.fixed, raw);
        if (_JamWriteHeader(area, old_offset, std::string(raw.begin(), raw.end()), nullptr) != 0)
            return -1;
        return EndChange(area, 0);
    };
    auto done = [&] { return at != 0 && r < jd->index.size() && jd->index[r].header_offset == at; };
    if (_JamChange(area, step, done) != 0) {
        h->failed = true;
        return -1;
    }
    h->stored = true;
    TakeMessage(h, msg.fixed.message_number, at, msg);
    return 0;
}

// Writes the header `now` over message h->number as stored now, keeping
// every byte the caller did not change: what another program changed in the
// header since it was read is kept.
int32_t Rewrite(JamMsgHandle* h, const Xmsg& now) {
    MsgArea* area = h->owner_area;
    JamAreaData* jd = Jamd(area);
    JamMessage merged;
    std::string bytes;
    uint32_t r = 0;
    uint32_t at = 0;
    auto step = [&]() -> int32_t {
        const JamIndex* rec = _JamRecordOf(area, h->number);
        if (!rec || !rec->live()) {
            msgapierr = ErrNoEntry;
            return -1;
        }
        const JamIndex record = *rec;
        r = h->number - jd->base.base_msg_num;
        JamMessage stored;
        if (_JamReadHeader(area, record.header_offset, &stored) != 0) return -1;
        if (stored.fixed.deleted() || stored.fixed.message_number != h->number) {
            msgapierr = ErrNoEntry;
            return -1;
        }
        const std::string before = JamMessageEncode(stored);
        merged = stored;
        JamApplyChanges(&merged, h->shown, now);
        bytes = JamMessageEncode(merged);
        at = record.header_offset;
        if (bytes == before) return 0;
        const uint32_t crc = NameCrcOf(merged);
        if (bytes.size() == before.size()) {
            if (_JamWriteHeader(area, at, bytes, nullptr) != 0) return -1;
            if (crc != record.name_crc && _JamWriteRecord(area, r, JamIndex{crc, at}) != 0)
                return -1;
        } else {
            // Another size: the header goes anew to the end, its record
            // follows, and the old one is given up with its text.
            if (_JamKeepUnindexedNumbers(area) != 0 ||
                _JamWriteHeader(area, JAM_NONE, bytes, &at) != 0 ||
                _JamWriteRecord(area, r, JamIndex{crc, at}) != 0)
                return -1;
            stored.fixed.attribute |= jamattr::Deleted;
            stored.fixed.text_len = 0;
            JamHeaderBytes raw;
            JamHeaderEncode(stored.fixed, raw);
            if (_JamWriteHeader(area, record.header_offset, std::string(raw.begin(), raw.end()),
                                nullptr) != 0)
                return -1;
        }
        return EndChange(area, 0);
    };
    auto done = [&] {
        JamMessage now_stored;
        return r < jd->index.size() && jd->index[r].live() &&
               _JamReadHeader(area, jd->index[r].header_offset, &now_stored) == 0 &&
               JamMessageEncode(now_stored) == bytes;
    };
    if (_JamChange(area, step, done) != 0) return -1;
    h->header_offset = r < jd->index.size() ? jd->index[r].header_offset : at;
    h->shown = Shown(merged);
    // What is stored now is ours: a later change through the handle compares
    // with it.
    JamMessage stored;
    if (_JamReadHeader(area, h->header_offset, &stored) == 0)
        JamHeaderEncode(stored.fixed, h->opened_fixed);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The operations

MsgHandle* JamOpenMsg(MsgArea* area, uint16_t mode, int32_t msgn) {
    if (InvalidMh(area)) return nullptr;
    JamMsgHandle* h = nullptr;
    try {
        if (mode == OpenCreate) {
            if (Jamd(area)->read_only) {
                msgapierr = ErrReadOnly;
                return nullptr;
            }
            if (msgn < 0 || (msgn > 0 && JamMsgnToUid(area, uint32_t(msgn)) == 0)) {
                msgapierr = ErrNoEntry;
                return nullptr;
            }
            h = new JamMsgHandle;
            h->created = true;
            h->number = uint32_t(msgn);
        } else {
            if (msgn == 0) {
                msgapierr = ErrNoEntry;
                return nullptr;
            }
            h = OpenStored(area, msgn);
            if (!h) return nullptr;
        }
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return nullptr;
    }
    h->owner_area = area;
    h->mode = mode;
    h->identifier = MSGHANDLE_ID;
    ++area->open_messages;
    return h;
}

int32_t JamCloseMsg(MsgHandle* msg) {
    JamMsgHandle* h = JamHandleOf(msg);
    if (!h) return -1;
    int32_t rc = 0;
    if (h->created && h->started && !h->stored && !h->failed) rc = StoreNew(h);
    --h->owner_area->open_messages;
    h->identifier = 0;
    delete h;
    return rc;
}

int32_t JamReadMsg(MsgHandle* msg, Xmsg* header, uint32_t offset, uint32_t count, char* text,
                   uint32_t ctrl_size, char* ctrl) {
    JamMsgHandle* h = JamHandleOf(msg);
    if (!h) return -1;
    if (h->created) {
        // Nothing stored to read through this handle.
        msgapierr = ErrNoEntry;
        return -1;
    }
    if (header) *header = h->shown;
    const uint32_t total = h->text_len + uint32_t(h->tail.size());
    const uint32_t rest = offset < total ? total - offset : 0;
    if (count == 0 || count > rest) count = rest;
    if ((!text || count == 0) && ctrl_size == 0) return 0;
    h->position = offset;
    if (ctrl_size != 0 && ctrl) {
        const size_t with_nul = h->ctrl.empty() ? 0 : h->ctrl.size() + 1;
        std::memcpy(ctrl, h->ctrl.c_str(), std::min<size_t>(ctrl_size, with_nul));
    }
    if (count == 0 || !text) return 0;
    const uint32_t stored = offset < h->text_len ? std::min(count, h->text_len - offset) : 0;
    if (stored) {
        JamAreaData* jd = Jamd(h->owner_area);
        const uint64_t at = uint64_t(h->text_offset) + offset;
        // The header says these bytes are stored: a file cut short before
        // them must not pass a partial text for the whole.
        if (ReadAt(jd->jdt, text, stored, off_t(at)) != ssize_t(stored)) {
            msgapierr = ErrBadFile;
            return -1;
        }
    }
    if (count > stored)
        std::memcpy(text + stored, h->tail.data() + (offset + stored - h->text_len),
                    count - stored);
    h->position += count;
    return int32_t(count);
}

int32_t JamWriteMsg(MsgHandle* msg, uint16_t append, const Xmsg* header, const char* text,
                    uint32_t text_len, uint32_t total_len, uint32_t ctrl_len, const char* ctrl) {
    JamMsgHandle* h = JamHandleOf(msg);
    if (!h) return -1;
    if (!ctrl) ctrl_len = 0;
    if (ctrl_len == 0) ctrl = nullptr;
    if (!text) text_len = 0;
    if (text_len == 0) text = nullptr;

    if (!h->created || h->stored) {
        // A stored message: its header is rewritten; its text stays.
        if (Jamd(h->owner_area)->read_only) {
            msgapierr = ErrReadOnly;
            return -1;
        }
        if (h->failed) {
            msgapierr = ErrWriteFailed;
            return -1;
        }
        if (text && !h->created) {
            msgapierr = ErrWriteFailed;
            return -1;
        }
        return header ? Rewrite(h, *header) : 0;
    }
    if (h->failed) {
        msgapierr = ErrWriteFailed;
        return -1;
    }
    try {
        if (!h->started) {
            if (append || !header) {
                // The record is made from the header's addressee.
                msgapierr = ErrNoEntry;
                return -1;
            }
            h->started = true;
            h->header = *header;
            h->total_length = total_len;
            if (ctrl) h->ctrl_in.assign(ctrl, strnlen(ctrl, ctrl_len));
        } else if (header) {
            h->header = *header;
        }
        uint32_t n = text_len;
        if (h->total_length)
            n = std::min<uint64_t>(
                n, h->total_length - std::min<uint64_t>(h->total_length, h->text_in.size()));
        if (text) h->text_in.append(text, n);
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return -1;
    }
    if (h->text_in.size() > 0xFFFFFFFFu) {
        msgapierr = ErrWriteFailed;
        return -1;
    }
    if (h->total_length && h->text_in.size() >= h->total_length) return StoreNew(h);
    return 0;
}

namespace {

// The header of message `msgn` as its record names it now, not deleted: 0,
// or -1 (ErrNoEntry: none; ErrBadFile). Under the lock.
int32_t StoredHeader(MsgArea* area, uint32_t msgn, uint32_t* offset, JamMessage* msg) {
    const JamIndex* rec = _JamRecordOf(area, msgn);
    if (!rec || !rec->live()) {
        msgapierr = ErrNoEntry;
        return -1;
    }
    *offset = rec->header_offset;
    if (_JamReadHeader(area, *offset, msg) != 0) return -1;
    if (msg->fixed.deleted()) {
        msgapierr = ErrNoEntry;
        return -1;
    }
    if (msg->fixed.message_number != msgn) {
        msgapierr = ErrBadFile;
        return -1;
    }
    return 0;
}

// Whether the message opened through `h` is stored as it was opened: the
// record of its number names the same header, its fixed part unchanged.
int32_t StillOpened(JamMsgHandle* h) {
    uint32_t offset;
    JamMessage msg;
    if (StoredHeader(h->owner_area, h->number, &offset, &msg) != 0) return -1;
    JamHeaderBytes now;
    JamHeaderEncode(msg.fixed, now);
    if (offset != h->header_offset || now != h->opened_fixed) {
        msgapierr = ErrChanged;
        return -1;
    }
    return 0;
}

// The writes of a kill of message `msgn`, whose header is `msg` at `offset`.
int32_t KillWrites(MsgArea* area, uint32_t msgn, uint32_t offset, JamMessage& msg) {
    JamAreaData* jd = Jamd(area);
    // The header's bit goes first: a record that names a deleted header is
    // a kill by the layout, which every reader skips, while a live header no
    // record names would be a message the base doctor brings back.
    msg.fixed.attribute |= jamattr::Deleted;
    JamHeaderBytes raw;
    JamHeaderEncode(msg.fixed, raw);
    if (_JamWriteHeader(area, offset, std::string(raw.begin(), raw.end()), nullptr) != 0 ||
        _JamWriteRecord(area, msgn - jd->base.base_msg_num, JamIndex{}) != 0)
        return -1;
    return EndChange(area, -1);
}

// An opened message is never a created one.
JamMsgHandle* OpenedHandleOf(MsgHandle* msg) {
    JamMsgHandle* h = JamHandleOf(msg);
    if (h && h->created) {
        msgapierr = ErrNoEntry;
        return nullptr;
    }
    return h;
}

}  // namespace

int32_t JamCheckOpened(MsgHandle* msg) {
    JamMsgHandle* h = OpenedHandleOf(msg);
    if (!h) return -1;
    if (Jamd(h->owner_area)->read_only) return _JamRefresh(h->owner_area) == 0 ? StillOpened(h) : -1;
    return _JamChange(h->owner_area, [h] { return StillOpened(h); });
}

int32_t JamKillOpened(MsgHandle* msg) {
    JamMsgHandle* h = OpenedHandleOf(msg);
    if (!h) return -1;
    MsgArea* area = h->owner_area;
    JamMsgHandle opened;
    opened.owner_area = area;
    opened.number = h->number;
    opened.header_offset = h->header_offset;
    opened.opened_fixed = h->opened_fixed;
    if (JamCloseMsg(msg) != 0) return -1;
    if (Jamd(area)->read_only) {
        msgapierr = ErrReadOnly;
        return -1;
    }
    const uint32_t msgn = opened.number;
    auto step = [&]() -> int32_t {
        uint32_t offset;
        JamMessage stored;
        if (StillOpened(&opened) != 0 || StoredHeader(area, msgn, &offset, &stored) != 0) return -1;
        return KillWrites(area, msgn, offset, stored);
    };
    auto done = [&] {
        const JamIndex* rec = _JamRecordOf(area, msgn);
        return rec && !rec->live();
    };
    return _JamChange(area, step, done);
}

int32_t JamKillMsg(MsgArea* area, uint32_t msgn) {
    if (InvalidMh(area)) return -1;
    auto step = [&]() -> int32_t {
        uint32_t offset;
        JamMessage msg;
        if (StoredHeader(area, msgn, &offset, &msg) != 0) return -1;
        return KillWrites(area, msgn, offset, msg);
    };
    auto done = [&] {
        const JamIndex* rec = _JamRecordOf(area, msgn);
        return rec && !rec->live();
    };
    return _JamChange(area, step, done);
}

int32_t JamSetCurPos(MsgHandle* msg, uint32_t pos) {
    JamMsgHandle* h = JamHandleOf(msg);
    if (!h) return -1;
    h->position = pos;
    return 0;
}

uint32_t JamGetCurPos(MsgHandle* msg) {
    JamMsgHandle* h = JamHandleOf(msg);
    return h ? h->position : 0xFFFFFFFFu;
}

uint32_t JamGetTextLen(MsgHandle* msg) {
    if (!msg) return 0;
    auto* h = static_cast<JamMsgHandle*>(msg);
    return h->created ? 0 : h->text_len + uint32_t(h->tail.size());
}

uint32_t JamGetCtrlLen(MsgHandle* msg) {
    if (!msg) return 0;
    auto* h = static_cast<JamMsgHandle*>(msg);
    return h->created || h->ctrl.empty() ? 0 : uint32_t(h->ctrl.size() + 1);
}
