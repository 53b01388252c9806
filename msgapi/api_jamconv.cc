// JAM back end: a stored header to the library's message model and back.
//
// Names, subject and addresses live in subfields; the kludges (MSGID, REPLY,
// PID, FLAGS, TZUTC and every other as FTSKLUDGE) become control information
// in stored order. They go back into the subfields other JAM programs read
// them from: a TZUTC kludge into FTSKLUDGE, as tossers store it (the
// time-zone subfield, which their export ignores, is only read). SEEN-BY and
// PATH subfields are handed out as the lines a text of the other formats
// ends with, and those lines, with the other kludge lines a text ends with
// (Via), go back into subfields. INTL, FMPT and TOPT are never stored: their
// data goes into the addresses.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "api_jam.h"
#include "helpers.h"
#include "util/dates.h"

namespace {

// The model's attribute bits and the stored ones they stand for. The stored
// bits without a partner (immediate, direct, gate, the file and confirmation
// bits, the message types, ...) are kept as stored; the model's bits without
// one (0x0400, AttrIsReceipt, AttrAuditRequest, AttrUpdateRequest) have no
// place in a JAM header.
struct AttrPair {
    uint32_t jam;
    uint32_t model;
};
constexpr AttrPair kAttrs[] = {
    {jamattr::Local, AttrLocal},
    {jamattr::InTransit, AttrInTransit},
    {jamattr::Private, AttrPrivate},
    {jamattr::Read, AttrRead},
    {jamattr::Sent, AttrSent},
    {jamattr::KillSent, AttrKillSent},
    {jamattr::Hold, AttrHold},
    {jamattr::Crash, AttrCrash},
    {jamattr::FileRequest, AttrFileRequest},
    {jamattr::FileAttach, AttrFile},
    {jamattr::ReceiptReq, AttrReceiptRequest},
    {jamattr::Orphan, AttrOrphan},
};

// The longest data a subfield of these ids may hold.
constexpr size_t kMaxName = 100, kMaxPid = 40, kMaxKludge = 255;

const char kSeenBy[] = "SEEN-BY: ";
const char kPath[] = "\x01PATH: ";

// Kludge subfields and the names they carry in control information.
struct KludgeName {
    uint16_t id;
    const char* name;  // as it stands in a field, separator included
    bool written;      // a field of this name is stored in this subfield
};
constexpr KludgeName kKludges[] = {
    {jamsf::MsgId, "MSGID: ", true},      {jamsf::ReplyId, "REPLY: ", true},
    {jamsf::Pid, "PID: ", true},          {jamsf::Flags, "FLAGS ", true},
    {jamsf::TzUtcInfo, "TZUTC: ", false},
};

// Stored data as one line of control information or text: the bytes that
// would end a field or a line become blanks.
std::string AsLine(const std::string& data) {
    std::string s = data;
    for (char& c : s)
        if (c == '\0' || c == '\x01' || c == '\r' || c == '\n') c = ' ';
    return s;
}

std::string_view Trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string Field(const char* text, size_t size) {
    return std::string(text, strnlen(text, size));
}

NetAddress ParseAddress(const std::string& data) {
    NetAddress a;
    std::string plain = data.substr(0, data.find('@'));
    Parse_NetNode(plain.c_str(), &a.zone, &a.net, &a.node, &a.point);
    return a;
}

std::string FormatAddress(const NetAddress& a) {
    char buf[32];
    if (a.point)
        std::snprintf(buf, sizeof buf, "%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
    else
        std::snprintf(buf, sizeof buf, "%u:%u/%u", a.zone, a.net, a.node);
    return buf;
}

bool IsNone(const NetAddress& a) {
    return a == NetAddress{};
}

// Sets the first subfield `id` to `data`, or adds one.
void SetSubfield(JamMessage* msg, uint16_t id, std::string data) {
    for (JamSubfield& f : msg->subfields)
        if (f.id == id) {
            f.data = std::move(data);
            return;
        }
    msg->subfields.push_back({id, 0, std::move(data)});
}

void RemoveSubfields(JamMessage* msg, uint16_t id) {
    std::erase_if(msg->subfields, [id](const JamSubfield& f) { return f.id == id; });
}

// An address changed by the caller; a domain stored with it stays while the
// zone does.
void SetAddress(JamMessage* msg, uint16_t id, const NetAddress& was, const NetAddress& now) {
    if (IsNone(now)) {
        RemoveSubfields(msg, id);
        return;
    }
    std::string data = FormatAddress(now);
    const std::string* old = JamFind(*msg, id);
    if (old && was.zone == now.zone && old->find('@') != std::string::npos)
        data += old->substr(old->find('@'));
    SetSubfield(msg, id, data);
}

uint32_t ToJamAttributes(uint32_t model) {
    uint32_t jam = 0;
    for (const AttrPair& p : kAttrs)
        if (model & p.model) jam |= p.jam;
    return jam;
}

// One kludge (a field of control information, or a kludge line without its
// 0x01) as a subfield.
void AddKludge(JamMessage* msg, std::string_view field) {
    for (const char* zone_field : {"INTL", "FMPT", "TOPT"})
        if (field.substr(0, 4) == zone_field) return;
    uint16_t id = jamsf::FtsKludge;
    std::string_view data = field;
    for (const KludgeName& k : kKludges) {
        if (!k.written) continue;
        std::string_view name(k.name);
        std::string_view bare = Trim(name);  // "MSGID:", "FLAGS"
        if (field.substr(0, name.size()) == name ||
            (field.substr(0, bare.size()) == bare &&
             (field.size() == bare.size() || bare.back() == ':'))) {
            id = k.id;
            data = field.substr(bare.size());
            break;
        }
    }
    data = Trim(data);
    if (id == jamsf::Pid) data = data.substr(0, kMaxPid);
    if (id == jamsf::FtsKludge) data = data.substr(0, kMaxKludge);
    msg->subfields.push_back({id, 0, std::string(data)});
}

bool IsTailLine(std::string_view line) {
    return line.substr(0, sizeof kSeenBy - 1) == kSeenBy ||
           (!line.empty() && line.front() == '\x01');
}

// The lines `text` ends with that are SEEN-BY or kludge lines, in order;
// `text` keeps what stands before them.
std::vector<std::string> SplitTail(std::string* text) {
    const std::string& t = *text;
    std::vector<std::string> lines;
    size_t cut = t.size();
    size_t line_end = t.size();
    if (line_end > 0 && t[line_end - 1] == '\r') --line_end;  // the last line's own CR
    while (line_end > 0) {
        size_t cr = t.rfind('\r', line_end - 1);
        size_t start = cr == std::string::npos ? 0 : cr + 1;
        std::string_view line(t.data() + start, line_end - start);
        if (!IsTailLine(line)) break;
        lines.emplace(lines.begin(), line);
        cut = start;
        if (start == 0) break;
        line_end = start - 1;
    }
    text->resize(cut);
    return lines;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dates

DosStamp JamToDosStamp(uint32_t date) {
    DosStamp s;
    if (date == 0) return s;
    const time_t t = date;
    struct tm tm {};
    if (!gmtime_r(&t, &tm) || tm.tm_year < 80) {
        StandardDate(&s);
        return s;
    }
    TmDate_to_DosDate(&tm, &s);
    return s;
}

uint32_t DosStampToJam(DosStamp s) {
    if (s.date == 0) return 0;
    struct tm tm {};
    tm.tm_mday = int(DosDay(s));
    tm.tm_mon = int(DosMonth(s)) - 1;
    tm.tm_year = int(DosYear(s)) + 80;
    tm.tm_hour = int(DosHour(s));
    tm.tm_min = int(DosMinute(s));
    tm.tm_sec = int(DosSeconds2(s)) * 2;
    const time_t t = timegm(&tm);
    return t < 0 || t > time_t(0xFFFFFFFF) ? 0 : uint32_t(t);
}

uint32_t JamNow() {
    const time_t now = std::time(nullptr);
    struct tm tm {};
    if (!localtime_r(&now, &tm)) return uint32_t(now);
    const time_t local = timegm(&tm);
    return local < 0 ? 0 : uint32_t(local);
}

// ---------------------------------------------------------------------------
// Stored header to the model

const std::string* JamFind(const JamMessage& msg, uint16_t id) {
    for (const JamSubfield& f : msg.subfields)
        if (f.id == id) return &f.data;
    return nullptr;
}

Xmsg JamToXmsg(const JamMessage& msg) {
    Xmsg x;
    auto copy = [&](uint16_t id, char* out, size_t size) {
        if (const std::string* s = JamFind(msg, id))
            std::memcpy(out, s->data(), std::min(s->size(), size - 1));
    };
    copy(jamsf::SenderName, x.from_name, sizeof x.from_name);
    copy(jamsf::ReceiverName, x.to_name, sizeof x.to_name);
    copy(jamsf::Subject, x.subject, sizeof x.subject);
    if (const std::string* a = JamFind(msg, jamsf::OAddress)) x.orig_addr = ParseAddress(*a);
    if (const std::string* a = JamFind(msg, jamsf::DAddress)) x.dest_addr = ParseAddress(*a);
    const JamHeader& h = msg.fixed;
    for (const AttrPair& p : kAttrs)
        if (h.attribute & p.jam) x.attributes |= p.model;
    x.written = JamToDosStamp(h.date_written);
    x.arrived = JamToDosStamp(h.date_received);
    x.reply_to = h.reply_to;
    x.replies[0] = h.reply_1st;
    if (x.written.date != 0) {
        const unsigned m = DosMonth(x.written);
        std::snprintf(x.date_text, sizeof x.date_text, "%02u %s %02u  %02u:%02u:%02u",
                      DosDay(x.written) % 100, m >= 1 && m <= 12 ? months_ab[m - 1] : "???",
                      (DosYear(x.written) + 80) % 100, DosHour(x.written) % 100,
                      DosMinute(x.written) % 100, (DosSeconds2(x.written) * 2) % 100);
    }
    return x;
}

std::string JamControlInfo(const JamMessage& msg) {
    std::string ctrl;
    for (const JamSubfield& f : msg.subfields) {
        if (f.id == jamsf::FtsKludge) {
            ctrl += '\x01' + AsLine(f.data);
            continue;
        }
        for (const KludgeName& k : kKludges)
            if (f.id == k.id) ctrl += '\x01' + std::string(k.name) + AsLine(f.data);
    }
    return ctrl;
}

std::string JamTextTail(const JamMessage& msg) {
    std::string tail;
    for (const JamSubfield& f : msg.subfields)
        if (f.id == jamsf::SeenBy2D) tail += kSeenBy + AsLine(f.data) + '\r';
    for (const JamSubfield& f : msg.subfields)
        if (f.id == jamsf::Path2D) tail += kPath + AsLine(f.data) + '\r';
    return tail;
}

// ---------------------------------------------------------------------------
// The model to a stored header

JamMessage JamFromModel(const Xmsg& header, const char* ctrl, std::string* text) {
    JamMessage msg;
    // A JAM text is counted bytes: the NUL that ends a text of the other
    // formats, and whatever a caller's buffer holds behind it, is no text
    // (readers of those formats stop there, and a tosser would export it).
    if (size_t nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
    NetAddress orig = header.orig_addr, dest = header.dest_addr;
    std::string fields = ctrl ? ctrl : "";
    ConvertControlInfo(fields.data(), &orig, &dest);
    fields.resize(std::strlen(fields.c_str()));

    if (!IsNone(orig)) msg.subfields.push_back({jamsf::OAddress, 0, FormatAddress(orig)});
    if (!IsNone(dest)) msg.subfields.push_back({jamsf::DAddress, 0, FormatAddress(dest)});
    msg.subfields.push_back({jamsf::SenderName, 0, Field(header.from_name, kMaxName)});
    msg.subfields.push_back({jamsf::ReceiverName, 0, Field(header.to_name, kMaxName)});
    msg.subfields.push_back({jamsf::Subject, 0, Field(header.subject, kMaxName)});
    for (size_t at = fields.find('\x01'); at != std::string::npos;) {
        size_t next = fields.find('\x01', at + 1);
        AddKludge(&msg, std::string_view(fields).substr(at + 1, next - at - 1));
        at = next;
    }
    for (const std::string& line : SplitTail(text)) {
        if (line.rfind(kSeenBy, 0) == 0)
            msg.subfields.push_back({jamsf::SeenBy2D, 0, line.substr(sizeof kSeenBy - 1)});
        else if (line.rfind(kPath, 0) == 0)
            msg.subfields.push_back({jamsf::Path2D, 0, line.substr(sizeof kPath - 1)});
        else
            AddKludge(&msg, std::string_view(line).substr(1));
    }

    JamHeader& h = msg.fixed;
    h.attribute = ToJamAttributes(header.attributes);
    h.date_written = DosStampToJam(header.written);
    h.date_received = DosStampToJam(header.arrived);
    h.date_processed = JamNow();
    h.reply_to = header.reply_to;
    h.reply_1st = header.replies[0];
    if (const std::string* id = JamFind(msg, jamsf::MsgId)) h.msgid_crc = JamCrc(*id);
    if (const std::string* id = JamFind(msg, jamsf::ReplyId)) h.reply_crc = JamCrc(*id);
    return msg;
}

void JamApplyChanges(JamMessage* stored, const Xmsg& was, const Xmsg& now) {
    auto text_changed = [](const char* a, const char* b, size_t size) {
        return std::strncmp(a, b, size) != 0;
    };
    if (text_changed(was.from_name, now.from_name, sizeof now.from_name))
        SetSubfield(stored, jamsf::SenderName, Field(now.from_name, sizeof now.from_name));
    if (text_changed(was.to_name, now.to_name, sizeof now.to_name))
        SetSubfield(stored, jamsf::ReceiverName, Field(now.to_name, sizeof now.to_name));
    if (text_changed(was.subject, now.subject, sizeof now.subject))
        SetSubfield(stored, jamsf::Subject, Field(now.subject, sizeof now.subject));
    if (was.orig_addr != now.orig_addr)
        SetAddress(stored, jamsf::OAddress, was.orig_addr, now.orig_addr);
    if (was.dest_addr != now.dest_addr)
        SetAddress(stored, jamsf::DAddress, was.dest_addr, now.dest_addr);

    JamHeader& h = stored->fixed;
    for (const AttrPair& p : kAttrs)
        if ((was.attributes ^ now.attributes) & p.model)
            h.attribute = (now.attributes & p.model) ? h.attribute | p.jam : h.attribute & ~p.jam;
    if (was.written != now.written) h.date_written = DosStampToJam(now.written);
    if (was.arrived != now.arrived) h.date_received = DosStampToJam(now.arrived);
    if (was.reply_to != now.reply_to) h.reply_to = now.reply_to;
    if (was.replies[0] != now.replies[0]) h.reply_1st = now.replies[0];
}
