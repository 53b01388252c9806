// Forward, Move and Readdress.
#include "scanner/forward.h"

#include <string>

#include "config/config.h"
#include "scanner/run.h"
#include "scanner/via.h"
#include "text/address.h"
#include "text/error.h"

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

// The tag of the area a Forward rule writes into.
std::string destination_tag(const Config& config, const FwdRule& rule) {
    if (rule.dest) return rule.dest->tag;
    for (const Area& a : config.area_root)
        if (a.path == config.netmail_area.path) return a.tag;
    return config.netmail_area.path;
}

void append_via(const Config& config, ScannedMessage& m, const MatchResult& r, const char* name) {
    add_via(name, m.text, m.text_len, own_address(config, r));
}

}  // namespace

void do_forward(const Config& config, Run& run, ScannedMessage& m, const MatchResult& r,
                ActionState& s) {
    RunCounters& counters = run.counters;
    const FwdRule& rule = *r.rule;
    Xmsg& h = m.header;
    if (m.area.echo || !rule.kill) h.dest_addr = own_address(config, r);
    if (rule.new_attr != NEW_ATTR_NONE) h.attributes = static_cast<uint32_t>(rule.new_attr);
    if (!rule.kill) {
        if (!rule.quiet)
            s.header_line = "\r * Forwarded from " + m.area.tag + " by NALO at " +
                            addr_text(own_address(config, r)) + "\r\r";
        ++counters.forwarded;
        // The extended log (-e) tells where the copy went.
        if (run.settings.extended_log) {
            std::string from(field(h.from_name)), subject(field(h.subject));
            log_printf(4, ": %s Forward (%s -> %s) %s: %s\n", PROGRAM_NAME, m.area.tag.c_str(),
                       destination_tag(config, rule).c_str(), from.c_str(), subject.c_str());
        }
    } else {
        if (stays_netmail(m, rule))
            append_via(config, m, r, "move");
        else
            s.header_line = "\r * Moved from " + m.area.tag + " by NALO at " +
                            addr_text(own_address(config, r)) + "\r\r";
        ++counters.moved;
        std::string from(field(h.from_name)), subject(field(h.subject));
        log_printf(4, ": %s Move (%s) %s: %s\n", PROGRAM_NAME, m.area.tag.c_str(), from.c_str(),
                   subject.c_str());
    }
    s.generated = true;
}

void do_readdress(const Config& config, Run& run, ScannedMessage& m, const MatchResult& r,
                  ActionState& s) {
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
    // A readdressed message is mail still to be sent, entered here: the
    // Sent bit the tosser set on export would keep it from ever going out,
    // and a tosser exports only netmail that is Local.
    if (rule.new_attr != NEW_ATTR_NONE)
        h.attributes = static_cast<uint32_t>(rule.new_attr);
    else
        h.attributes = (h.attributes & ~AttrSent) | AttrLocal;
    if (rule.new_name) set_field(h.to_name, *rule.new_name);
    if (stays_netmail(m, rule))
        append_via(config, m, r, "readdr");
    else
        s.header_line = "\r * Readdressed by NALO at " + addr_text(own_address(config, r)) + "\r\r";
    s.generated = true;
    ++run.counters.readdressed;
}
