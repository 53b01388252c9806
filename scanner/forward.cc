// Forward, Move and Readdress, and the two steps that end the handling of
// every matched message: writing the generated message and the disposal of
// the scanned one.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "config/area.h"
#include "scanner/actions.h"
#include "scanner/cache.h"
#include "scanner/nalo.h"
#include "scanner/via.h"
#include "text/address.h"
#include "text/error.h"
#include "util/fd.h"

namespace {

// A name as the 36-byte header field holds it.
std::string header_name(std::string_view name) {
    return std::string(name.substr(0, sizeof(Xmsg::to_name) - 1));
}

// Netmail moved or readdressed into netmail gets a Via line, anything that
// touches echomail a visible note.
bool stays_netmail(const ScannedMessage& m, const FwdRule& rule) {
    return !m.area.echo && (!rule.dest || !rule.dest->echo);
}

void append_via(ScannedMessage& m, const MatchResult& r, const char* name) {
    add_via(name, m.text, m.text_len, own_address(r));
}

// The bytes of the rule's File, read whole. A message text cannot hold more
// than 32-bit lengths count, so a larger file counts as memory running out.
std::vector<char> read_file(const std::string& name) {
    Fd fd = OpenForReading(name.c_str());
    if (!fd) Error(206, 0, {"Error opening `", name, "'!"});
    constexpr std::size_t limit = 0x7FFFFFFF;
    std::vector<char> bytes;
    bool too_large = false;
    try {
        const off_t size = FileSize(fd.get());
        if (size > 0 && static_cast<std::size_t>(size) <= limit)
            bytes.reserve(static_cast<std::size_t>(size));
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n <= 0) break;
            if (bytes.size() + static_cast<std::size_t>(n) > limit) {
                too_large = true;
                break;
            }
            bytes.insert(bytes.end(), buf, buf + n);
        }
    } catch (const std::bad_alloc&) {
        too_large = true;
    }
    if (too_large) Error(207, 0, {"Not enough memory (malloc: main.1)!"});
    return bytes;
}

MsgArea* target_area(const ScannedMessage& m, const FwdRule& rule) {
    if (rule.function != FwdForward) return m.msgarea;
    if (!rule.dest) return cached_area[0].area;
    const Area& dest = *rule.dest;
    MsgArea* area = OpenCachedArea(dest.path, AreaCreateIfMissing, area_type(dest), false);
    if (!area) Error(205, 0, {"Can't open destination area ", dest.tag, " `", dest.path, "'!"});
    return area;
}

}  // namespace

void do_forward(ScannedMessage& m, const MatchResult& r, ActionState& s) {
    const FwdRule& rule = *r.rule;
    Xmsg& h = m.header;
    if (m.area.echo || !rule.kill) h.dest_addr = own_address(r);
    if (rule.new_attr != NEW_ATTR_NONE) h.attributes = static_cast<uint32_t>(rule.new_attr);
    if (!rule.kill) {
        if (!rule.quiet)
            s.header_line = "\r * Forwarded from " + m.area.tag + " by NALO at " +
                            addr_text(own_address(r)) + "\r\r";
        ++counters.forwarded;
    } else {
        if (stays_netmail(m, rule))
            append_via(m, r, "move");
        else
            s.header_line = "\r * Moved from " + m.area.tag + " by NALO at " +
                            addr_text(own_address(r)) + "\r\r";
        ++counters.moved;
        std::string from(field(h.from_name)), subject(field(h.subject));
        log_printf(4, ": %s Move (%s) %s: %s\n", PROGRAM_NAME, m.area.tag.c_str(), from.c_str(),
                   subject.c_str());
    }
    s.generated = true;
}

void do_readdress(ScannedMessage& m, const MatchResult& r, ActionState& s) {
    const FwdRule& rule = *r.rule;
    Xmsg& h = m.header;
    // Compared as the header would hold the new name, so that a copy that
    // was readdressed already is recognised.
    bool new_address = is_addr(rule.new_addr) && !(h.dest_addr == rule.new_addr);
    bool new_name = rule.new_name && header_name(*rule.new_name) != field(h.to_name);
    if (!new_address && !new_name) {
        s.keep = true;
        return;
    }
    std::string from(field(h.from_name)), to(field(h.to_name));
    if (is_addr(rule.new_addr)) {
        log_printf(4, ": %s Readdress %s -> %s (from %s to %s)\n", PROGRAM_NAME,
                   addr_text(h.dest_addr).c_str(), addr_text(rule.new_addr).c_str(), from.c_str(),
                   to.c_str());
        h.dest_addr = rule.new_addr;
    } else {
        log_printf(4, ": %s Readdress %s -> %s (from %s)\n", PROGRAM_NAME, to.c_str(),
                   rule.new_name->c_str(), from.c_str());
    }
    if (rule.new_attr != NEW_ATTR_NONE) h.attributes = static_cast<uint32_t>(rule.new_attr);
    if (rule.new_name) set_field(h.to_name, *rule.new_name);
    if (stays_netmail(m, rule))
        append_via(m, r, "readdr");
    else
        s.header_line = "\r * Readdressed by NALO at " + addr_text(own_address(r)) + "\r\r";
    s.generated = true;
    ++counters.readdressed;
}

void write_generated(ScannedMessage& m, const MatchResult& r, const ActionState& s) {
    Xmsg& h = m.header;
    h.reply_to = 0;
    std::fill(std::begin(h.replies), std::end(h.replies), 0u);
    if (!s.generated) return;

    const FwdRule& rule = *r.rule;
    MsgArea* area = target_area(m, rule);
    // The rule's file is read before the message is created, so that a file
    // that cannot be read leaves no empty message behind.
    std::vector<char> file_bytes;
    if (rule.file) file_bytes = read_file(*rule.file);

    MsgOps* ops = area ? area->operations : nullptr;
    // Closed also when an error ends the run, so that its area can be closed.
    MsgPtr msg(ops ? ops->OpenMsg(area, OpenCreate, 0) : nullptr);
    if (!msg) Error(205, 0, {"Cannot create message"});

    // Neither the text nor the control information is read past its buffer.
    uint32_t carried = std::min<uint32_t>(m.text_len, static_cast<uint32_t>(m.text.size()));
    uint32_t ctrl_len = std::min<uint32_t>(m.ctrl_len, static_cast<uint32_t>(m.ctrl.size()));
    const char* ctrl = ctrl_len ? m.ctrl.data() : nullptr;

    // The message opens with the rule's file or else the action's header line.
    const char* first = rule.file ? file_bytes.data() : s.header_line.c_str();
    auto n = static_cast<uint32_t>(rule.file ? file_bytes.size() : s.header_line.size());
    int32_t written = ops->WriteMsg(msg.get(), 0, &h, first, n, n + carried, ctrl_len, ctrl);
    if (written == 0 && rule.with_text && carried)
        written = ops->WriteMsg(msg.get(), 1, nullptr, m.text.data(), carried, 0, 0, nullptr);
    // A copy that did not reach the disk (disk full, file too large) ends the
    // run before the disposal, which would kill the only whole copy left.
    if (written != 0) Error(205, 0, {"Cannot create message"});
}

void dispose(ScannedMessage& m, const MatchResult& r, const ActionState& s) {
    const FwdRule& rule = *r.rule;
    if (rule.kill && !s.keep) {
        kill_scanned(m);
    } else if (rule.mark_received && m.msg) {
        Xmsg h = s.read_header.value_or(m.header);
        h.attributes |= AttrRead;
        m.msgarea->operations->WriteMsg(m.msg.get(), 0, &h, nullptr, 0, 0, 0, nullptr);
    }
}
