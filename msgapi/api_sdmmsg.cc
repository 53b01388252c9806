// *.MSG back end: message files. The stored header and its conversion to and
// from Xmsg, the zone and point lines, reading and writing messages, and the
// text and control lengths.
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "api_sdm.h"
#include "beside.h"
#include "util/dates.h"
#include "util/le.h"

namespace {

void PutText(uint8_t* p, const char* s, size_t size) {
    std::memcpy(p, s, size);
}

// Copies a text field of `size` bytes: at most size - 1 characters and a NUL,
// reading no further than the field.
void CopyField(char* dst, const char* src, size_t size) {
    size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, size - n);
}

// A stamp of the header, or the date text when the stamp does not hold a
// date. A month outside 1-12 marks the eight bytes as something else (older
// tossers keep zone and point numbers there), so the text is believed then.
void StoredDate(DosStamp* out, const DosStamp& stored, char* date_text) {
    unsigned month = DosMonth(stored);
    if (month >= 1 && month <= 12)
        Get_Binary_Date(out, &stored, date_text);
    else
        ASCII_Date_To_Binary(date_text, out);
}

}  // namespace

FmsgBytes FmsgEncode(const Fmsg& m) {
    FmsgBytes b{};
    uint8_t* p = b.data();
    PutText(p + 0, m.from_name, 36);
    PutText(p + 36, m.to_name, 36);
    PutText(p + 72, m.subject, 72);
    PutText(p + 144, m.date_text, 20);
    PutLe16(p + 164, m.times_read);
    PutLe16(p + 166, m.dest_node);
    PutLe16(p + 168, m.orig_node);
    PutLe16(p + 170, m.cost);
    PutLe16(p + 172, m.orig_net);
    PutLe16(p + 174, m.dest_net);
    PutStamp(p + 176, m.written);
    PutStamp(p + 180, m.arrived);
    PutLe16(p + 184, m.reply_to);
    PutLe16(p + 186, m.attributes);
    PutLe16(p + 188, m.next_reply);
    return b;
}

Fmsg FmsgDecode(std::span<const uint8_t, FMSG_SIZE> in) {
    Fmsg m;
    const uint8_t* p = in.data();
    std::memcpy(m.from_name, p + 0, 36);
    std::memcpy(m.to_name, p + 36, 36);
    std::memcpy(m.subject, p + 72, 72);
    std::memcpy(m.date_text, p + 144, 20);
    m.times_read = GetLe16(p + 164);
    m.dest_node = GetLe16(p + 166);
    m.orig_node = GetLe16(p + 168);
    m.cost = GetLe16(p + 170);
    m.orig_net = GetLe16(p + 172);
    m.dest_net = GetLe16(p + 174);
    m.written = GetStamp(p + 176);
    m.arrived = GetStamp(p + 180);
    m.reply_to = GetLe16(p + 184);
    m.attributes = GetLe16(p + 186);
    m.next_reply = GetLe16(p + 188);
    return m;
}

void Init_Xmsg(Xmsg* msg) {
    *msg = Xmsg{};
}

void Convert_Fmsg_To_Xmsg(Fmsg* f, Xmsg* x, uint16_t default_zone) {
    Init_Xmsg(x);
    f->from_name[sizeof(f->from_name) - 1] = 0;
    f->to_name[sizeof(f->to_name) - 1] = 0;
    f->subject[sizeof(f->subject) - 1] = 0;
    f->date_text[sizeof(f->date_text) - 1] = 0;

    CopyField(x->from_name, f->from_name, sizeof(x->from_name));
    CopyField(x->to_name, f->to_name, sizeof(x->to_name));
    CopyField(x->subject, f->subject, sizeof(x->subject));

    x->orig_addr = NetAddress{default_zone, f->orig_net, f->orig_node, 0};
    x->dest_addr = NetAddress{default_zone, f->dest_net, f->dest_node, 0};

    StoredDate(&x->written, f->written, f->date_text);
    StoredDate(&x->arrived, f->arrived, f->date_text);
    CopyField(x->date_text, f->date_text, sizeof(x->date_text));
    x->spare_word = 0;

    x->reply_to = f->reply_to;
    x->replies[0] = f->next_reply;
    x->attributes = f->attributes;

    if (f->times_read != 0 && f->cost == uint16_t(~f->times_read))
        x->orig_addr.point = f->times_read;
}

void Convert_Xmsg_To_Fmsg(const Xmsg* x, Fmsg* f) {
    *f = Fmsg{};
    CopyField(f->from_name, x->from_name, sizeof(f->from_name));
    CopyField(f->to_name, x->to_name, sizeof(f->to_name));
    CopyField(f->subject, x->subject, sizeof(f->subject));

    f->orig_net = x->orig_addr.net;
    f->orig_node = x->orig_addr.node;
    f->dest_net = x->dest_addr.net;
    f->dest_node = x->dest_addr.node;

    if (x->date_text[0]) {
        CopyField(f->date_text, x->date_text, sizeof(f->date_text));
    } else {
        DosStamp w = x->written;
        unsigned day = DosDay(w), month = DosMonth(w);
        // The stamp's fields are narrow, so the text takes at most 19 bytes.
        char text[32];
        std::snprintf(text, sizeof(text), "%02u %.3s %02u  %02u:%02u:%02u", day ? day : 1,
                      months_ab[(month >= 1 && month <= 12) ? month - 1 : 0],
                      (DosYear(w) + 80) % 100, DosHour(w), DosMinute(w), DosSeconds2(w) * 2);
        CopyField(f->date_text, text, sizeof(f->date_text));
    }

    f->written = x->written;
    f->arrived = x->arrived;
    f->reply_to = uint16_t(x->reply_to);
    f->next_reply = uint16_t(x->replies[0]);
    f->attributes = uint16_t(x->attributes);

    if (x->orig_addr.point != 0) {
        f->times_read = x->orig_addr.point;
        f->cost = uint16_t(~x->orig_addr.point);
    }
}

uint32_t WriteZPInfo(const Xmsg* msg, const std::function<void(std::string_view)>& out,
                     const char* existing) {
    auto present = [existing](const char* field) {
        return existing && std::strstr(existing, field) != nullptr;
    };
    const NetAddress& o = msg->orig_addr;
    const NetAddress& d = msg->dest_addr;
    uint32_t total = 0;
    char line[64];
    auto emit = [&](int len) {
        if (len <= 0) return;
        size_t n = std::min(size_t(len), sizeof(line) - 1);
        out(std::string_view(line, n));
        total += uint32_t(n);
    };
    if ((d.zone != mi.default_zone || o.zone != d.zone) && !present("\x01INTL"))
        emit(std::snprintf(line, sizeof(line), "\x01INTL %hu:%hu/%hu %hu:%hu/%hu\r", d.zone, d.net,
                           d.node, o.zone, o.net, o.node));
    if (o.point != 0 && !present("\x01"
                                 "FMPT"))
        emit(std::snprintf(line, sizeof(line),
                           "\x01"
                           "FMPT %hu\r",
                           o.point));
    if (d.point != 0 && !present("\x01TOPT"))
        emit(std::snprintf(line, sizeof(line), "\x01TOPT %hu\r", d.point));
    return total;
}

int _SdmReadHead(SdmMsgHandle* h, const Fd& fd) {
    ReadBuffer& buf = h->head;
    h->head_is_whole = false;
    buf.resize(SDM_FIRST_READ);
    // One read: a short one is the end of the file, or leaves the rest to
    // GatherCtrl once the look at the file shows more.
    ssize_t got = RetryOnEintr(
        [&] { return fd.env()->Pread(fd.get(), buf.data(), SDM_FIRST_READ, 0); });
    if (got < 0) {
        buf.clear();
        return -1;
    }
    buf.resize(size_t(got));
    return 0;
}

namespace {

SdmMsgHandle* MsgData(MsgHandle* msg) {
    if (InvalidMsgh(msg)) return nullptr;
    auto* h = SdmHandleOf(msg);
    if (!h) msgapierr = ErrBadHandle;
    return h;
}

CtrlPtr Duplicate(const char* s) {
    return CtrlPtr(strdup(s));
}

// Reads the start of the file, the header and the kludge block at the start
// of the text part, and takes the control information from it. The block is
// read whole, however long it is: reading goes on while the block runs to the
// end of what has been read. What was read stays in the handle for the reads
// that follow. A message with no text keeps its control information unknown.
// -1 when the file cannot be read; running out of memory also leaves the
// control information unknown.
int GatherCtrl(SdmMsgHandle* h) {
    ReadBuffer& buf = h->head;
    // The size found at open saves the read that would find the end. The
    // first read, made at open, is large enough to take nearly every
    // message whole.
    size_t size = h->text_length > 0 ? FMSG_SIZE + size_t(h->text_length) : SIZE_MAX;
    size_t have = buf.size(), want = SDM_FIRST_READ;
    while (!h->head_is_whole) {
        const size_t ask = std::min(want, size);
        if (have < ask) {
            buf.resize(ask);
            ssize_t got = ReadAt(h->fd, buf.data() + have, ask - have, off_t(have));
            if (got < 0) {
                buf.clear();
                msgapierr = ErrBadFile;
                return -1;
            }
            have += size_t(got);
            buf.resize(have);
        }
        if (have < ask || have == size) {
            h->head_is_whole = true;
            break;
        }
        if (have > FMSG_SIZE) {
            const char* rest = nullptr;
            _CopyToBuf(buf.data() + FMSG_SIZE, have - FMSG_SIZE, nullptr, &rest);
            // A line or an "AREA:" cut off at the end of the buffer might go on.
            if (have - size_t(rest - buf.data()) >= 5) break;
        }
        // No real kludge block comes near the bound; one that runs past it
        // stays in the text, where it costs no more than the text.
        if (ask >= FMSG_SIZE + SDM_MAX_KLUDGE_BLOCK) {
            h->ctrl_length = 0;
            return 0;
        }
        want = std::min(want * 2, FMSG_SIZE + SDM_MAX_KLUDGE_BLOCK);
    }
    if (have <= FMSG_SIZE) return 0;

    const char* text = buf.data() + FMSG_SIZE;
    const char* rest = nullptr;
    CtrlPtr ctrl(CopyToControlBuf(text, have - FMSG_SIZE, &rest, nullptr));
    CtrlPtr copy = ctrl ? Duplicate(ctrl.get()) : nullptr;
    if (!copy) return 0;
    h->ctrl_length = int32_t(std::min<size_t>(std::strlen(ctrl.get()) + 1, INT32_MAX));
    h->text_start = uint32_t(rest - text);
    h->ctrl_original = std::move(ctrl);
    h->ctrl_info = std::move(copy);
    return 0;
}

// Reads `count` bytes at `offset` of the file, from what the handle holds when
// it covers them: the number of bytes read, or -1.
ssize_t ReadStored(SdmMsgHandle* h, void* out, size_t count, off_t offset) {
    off_t held = off_t(h->head.size());
    if (offset + off_t(count) <= held || (h->head_is_whole && offset >= 0)) {
        size_t n = offset >= held ? 0 : std::min(count, size_t(held - offset));
        if (n) std::memcpy(out, h->head.data() + offset, n);
        return ssize_t(n);
    }
    return ReadAt(h->fd, out, count, offset);
}

// A header rewrite of a stored message: the header record cannot carry all
// of the stored header (a read count and a cost that are no point pair,
// stamps that hold no date, bytes behind the NUL of a name), so every field
// the caller left as it was read keeps its stored bytes in `out`.
void KeepUnchangedFields(const Xmsg& was, const Xmsg& now, const FmsgBytes& stored,
                         FmsgBytes& out) {
    auto keep = [&](size_t at, size_t size) {
        std::memcpy(out.data() + at, stored.data() + at, size);
    };
    auto same_text = [](const char* a, const char* b, size_t size) {
        return std::strncmp(a, b, size) == 0;
    };
    if (same_text(was.from_name, now.from_name, sizeof now.from_name)) keep(0, 36);
    if (same_text(was.to_name, now.to_name, sizeof now.to_name)) keep(36, 36);
    if (same_text(was.subject, now.subject, sizeof now.subject)) keep(72, 72);
    if (same_text(was.date_text, now.date_text, sizeof now.date_text)) keep(144, 20);
    if (was.orig_addr.point == now.orig_addr.point) {
        keep(164, 2);  // times_read
        keep(170, 2);  // cost
    } else if (now.orig_addr.point == 0) {
        // No point any more: clear a stored point pair, keep a read count.
        uint16_t times_read = GetLe16(stored.data() + 164), cost = GetLe16(stored.data() + 170);
        if (times_read == 0 || cost != uint16_t(~times_read)) {
            keep(164, 2);
            keep(170, 2);
        }
    }
    if (was.dest_addr.node == now.dest_addr.node) keep(166, 2);
    if (was.orig_addr.node == now.orig_addr.node) keep(168, 2);
    if (was.orig_addr.net == now.orig_addr.net) keep(172, 2);
    if (was.dest_addr.net == now.dest_addr.net) keep(174, 2);
    if (was.written == now.written) keep(176, 4);
    if (was.arrived == now.arrived) keep(180, 4);
    if (was.reply_to == now.reply_to) keep(184, 2);
    if ((was.attributes & 0xFFFF) == (now.attributes & 0xFFFF)) keep(186, 2);
    if (was.replies[0] == now.replies[0]) keep(188, 2);
}

// A piece of a write: bytes for an offset of the message file, or for its
// end (`at` -1) as it stands when the pieces before are in.
struct Piece {
    int64_t at;
    const char* data;
    size_t size;
};

// What one write puts into a message file, and the buffers the pieces point
// into.
struct WritePlan {
    FmsgBytes header;
    std::string zone_lines;
    CtrlPtr kludges;
    std::vector<Piece> pieces;
};

// The pieces of a write: the header, the zone and point lines behind it (only
// into a message this handle created: in an existing one they would
// overwrite its text), the control information as kludge lines, the text.
void PlanWrite(SdmMsgHandle* h, uint16_t append, const Xmsg* header, const char* text,
               uint32_t text_len, uint32_t ctrl_len, const char* ctrl, WritePlan* plan) {
    if (header) {
        Fmsg stored;
        Convert_Xmsg_To_Fmsg(header, &stored);
        plan->header = FmsgEncode(stored);
        if (h->header_known)
            KeepUnchangedFields(h->known_header, *header, h->stored_header, plan->header);
        h->stored_header = plan->header;
        h->known_header = *header;
        h->header_known = true;
        plan->pieces.push_back({0, reinterpret_cast<const char*>(plan->header.data()), FMSG_SIZE});
        if (!append && h->created && h->ctrl_length <= 0 && h->zone_kludge_length == 0) {
            std::string& lines = plan->zone_lines;
            // Lines the control information holds itself are not doubled.
            const std::string given = ctrl ? std::string(ctrl, strnlen(ctrl, ctrl_len)) : "";
            WriteZPInfo(
                header, [&lines](std::string_view line) { lines.append(line); }, given.c_str());
            plan->pieces.push_back({int64_t(FMSG_SIZE), lines.data(), lines.size()});
            h->zone_kludge_length = uint16_t(lines.size());
        }
    }
    int64_t pos = int64_t(FMSG_SIZE) + h->zone_kludge_length;
    if (ctrl) {
        // Control information is read only up to its NUL or its length.
        std::string bounded(ctrl, strnlen(ctrl, ctrl_len));
        plan->kludges.reset(CvtCtrlToKludge(bounded.c_str()));
        if (plan->kludges) {
            size_t n = std::strlen(plan->kludges.get());
            plan->pieces.push_back({pos, plan->kludges.get(), n});
            pos += int64_t(n);
        }
    }
    if (text_len) plan->pieces.push_back({append ? -1 : pos, text, text_len});
}

// Writes the pieces into the open file, those that follow each other with
// one call.
bool WritePieces(const Fd& fd, const std::vector<Piece>& pieces) {
    std::vector<iovec> run;
    int64_t start = 0, end = 0;
    auto flush = [&] {
        bool ok = run.empty() || WriteAtV(fd, run.data(), run.size(), off_t(start));
        run.clear();
        return ok;
    };
    for (const Piece& p : pieces) {
        if (p.size == 0) continue;
        int64_t at = p.at;
        if (at < 0) {
            if (!flush()) return false;
            off_t size = FileSize(fd);
            if (size < 0) return false;
            at = size;
        }
        if (!run.empty() && at != end && !flush()) return false;
        if (run.empty()) start = end = at;
        run.push_back(iovec{const_cast<char*>(p.data), p.size});
        end += int64_t(p.size);
    }
    return flush();
}

// The whole file of a message as it stands.
bool ReadMessageFile(SdmMsgHandle* h, const std::string& path, std::vector<char>* out,
                     mode_t* mode) {
    Fd other;
    if (!h->readable) other = OpenForReading(h->fd.env(), path.c_str());
    const Fd& fd = h->readable ? h->fd : other;
    struct stat st;
    if (!fd || Fstat(fd, &st) != 0) return false;
    *mode = st.st_mode & 07777;
    out->resize(size_t(st.st_size));
    return ReadAt(fd, out->data(), out->size(), 0) == ssize_t(out->size());
}

// Rewrites a stored message beside: its bytes with the pieces applied go into
// a temporary file, which then takes the message's name (the old file stays
// whole until then). The handle goes on with the new file.
int32_t RewriteBeside(SdmMsgHandle* h, const std::vector<Piece>& pieces) {
    MsgArea* area = h->owner_area;
    auto& data = static_cast<SdmAreaData&>(*area->format_data);
    std::string path = SdmMsgPath(data, h->number);
    std::vector<char> image;
    mode_t mode = 0600;
    if (!ReadMessageFile(h, path, &image, &mode)) {
        msgapierr = ErrBadFile;
        return -1;
    }
    for (const Piece& p : pieces) {
        size_t at = p.at < 0 ? image.size() : size_t(p.at);
        if (image.size() < at + p.size) image.resize(at + p.size);
        std::memcpy(image.data() + at, p.data, p.size);
    }
    _SdmSweep(area);
    BesideFile temp = CreateBeside(data.env, data.dir_path);
    bool ok = temp.fd && WriteAt(temp.fd, image.data(), image.size(), 0) == ssize_t(image.size()) &&
              SetFileMode(temp.fd, mode) == 0;
    // The new file takes the name only from the file it was made from: one
    // another program put there meanwhile is another message.
    uint16_t why = ErrWriteFailed;
    if (ok && _SdmStillOpened(h) != 0) {
        ok = false;
        why = msgapierr;
    }
    ok = ok && RenameFile(data.env, temp.path.c_str(), path.c_str()) == 0;
    if (!ok) {
        if (temp.fd) RemoveFile(data.env, temp.path.c_str());
        msgapierr = why;
        return -1;
    }
    struct stat st;
    if (Fstat(temp.fd, &st) == 0)
        h->opened = _SdmOpenedFile(st);
    else
        h->opened.reset();
    h->fd = std::move(temp.fd);
    h->readable = true;
    h->text_length = image.size() > FMSG_SIZE ? int64_t(image.size() - FMSG_SIZE) : 0;
    return 0;
}

}  // namespace

int32_t SdmReadMsg(MsgHandle* msg, Xmsg* header, uint32_t offset, uint32_t bytes, char* text,
                   uint32_t ctrl_size, char* ctrl) {
    SdmMsgHandle* h = MsgData(msg);
    if (!h) return -1;
    if (ctrl_size == 0 || !ctrl) {
        ctrl_size = 0;
        ctrl = nullptr;
    }
    if (bytes == 0 || !text) {
        bytes = 0;
        text = nullptr;
    }
    try {
        if (h->ctrl_length < 0 && GatherCtrl(h) < 0) return -1;
        if (header) {
            uint8_t raw[FMSG_SIZE];
            if (ReadStored(h, raw, FMSG_SIZE, 0) != ssize_t(FMSG_SIZE)) {
                msgapierr = ErrBadFile;
                return -1;
            }
            Fmsg stored = FmsgDecode(std::span<const uint8_t, FMSG_SIZE>(raw, FMSG_SIZE));
            Convert_Fmsg_To_Xmsg(&stored, header, mi.default_zone);
            StripNasties(header->from_name);
            StripNasties(header->to_name);
            StripNasties(header->subject);
            std::memcpy(h->stored_header.data(), raw, FMSG_SIZE);
        }

        int32_t count = 0;
        if (text) {
            size_t want = std::min<size_t>(bytes, INT32_MAX);
            ssize_t got =
                ReadStored(h, text, want, off_t(FMSG_SIZE) + off_t(h->text_start) + off_t(offset));
            if (got < 0) {
                msgapierr = ErrBadFile;
                return -1;
            }
            count = int32_t(got);
            h->position = offset + uint32_t(count);
        }

        // Zone and point fields go into the addresses and out of the control
        // information handed over. They are applied from the stored copy, so
        // every read of the header gives the same addresses.
        if (header && h->ctrl_original) {
            if (CtrlPtr applied = Duplicate(h->ctrl_original.get())) {
                ConvertControlInfo(applied.get(), &header->orig_addr, &header->dest_addr);
                h->ctrl_info = std::move(applied);
            }
        }
        if (header) {
            h->known_header = *header;
            h->header_known = true;
        }
        if (ctrl && h->ctrl_info) {
            size_t n = std::min<size_t>(ctrl_size, std::strlen(h->ctrl_info.get()) + 1);
            std::memcpy(ctrl, h->ctrl_info.get(), n);
        }
        msgapierr = ErrNone;
        return count;
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return -1;
    }
}

// A created message is written into its temporary file and named once its
// text reaches the length its first write declared; any other write rewrites
// the message file beside.
int32_t SdmWriteMsg(MsgHandle* msg, uint16_t append, const Xmsg* header, const char* text,
                    uint32_t text_len, uint32_t total_len, uint32_t ctrl_len, const char* ctrl) {
    if (ctrl_len == 0 || !ctrl) ctrl = nullptr;
    SdmMsgHandle* h = MsgData(msg);
    if (!h) return -1;
    if (!text) text_len = 0;
    if (static_cast<SdmAreaData&>(*h->owner_area->format_data).read_only) {
        msgapierr = ErrReadOnly;
        return -1;
    }
    if (h->failed || !h->writable) {
        msgapierr = ErrWriteFailed;
        return -1;
    }
    // What the handle read before no longer shows the file, nor does the
    // area's listing.
    h->head.clear();
    h->head_is_whole = false;
    h->as_read.reset();
    _SdmForgetListed(static_cast<SdmAreaData&>(*h->owner_area->format_data), h->number);

    try {
        WritePlan plan;
        PlanWrite(h, append, header, text, text_len, ctrl_len, ctrl, &plan);
        if (h->temp_path.empty()) {
            if (RewriteBeside(h, plan.pieces) != 0) return -1;
        } else {
            if (!WritePieces(h->fd, plan.pieces)) {
                _SdmAbandon(h);
                msgapierr = ErrWriteFailed;
                return -1;
            }
            if (!append && h->total_length == 0) h->total_length = total_len;
            h->text_written += text_len;
            if (h->total_length != 0 && h->text_written >= h->total_length &&
                _SdmNameMessage(h) != 0)
                return -1;
        }
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return -1;
    }
    msgapierr = ErrNone;
    return 0;
}

int32_t _Grab_Clen(MsgHandle* msg) {
    return SdmReadMsg(msg, nullptr, 0, 0, nullptr, 0, nullptr) < 0 ? -1 : 0;
}

uint32_t SdmGetTextLen(MsgHandle* msg) {
    auto* h = SdmHandleOf(msg);
    if (!h) return 0;
    if (h->text_length < 0) {
        off_t size = FileSize(h->fd);
        h->text_length = size > off_t(FMSG_SIZE) ? size - off_t(FMSG_SIZE) : 0;
    }
    if (h->ctrl_length < 0 && _Grab_Clen(msg) < 0) return 0;
    if (h->text_length <= int64_t(h->text_start)) return 0;
    return uint32_t(std::min<int64_t>(h->text_length - h->text_start, UINT32_MAX));
}

uint32_t SdmGetCtrlLen(MsgHandle* msg) {
    auto* h = SdmHandleOf(msg);
    if (!h) return 0;
    if (h->ctrl_length < 0 && _Grab_Clen(msg) < 0) return 0;
    // A message with no text has no control information.
    return h->ctrl_length < 0 ? 0 : uint32_t(h->ctrl_length);
}
