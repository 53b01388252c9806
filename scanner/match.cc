#include "scanner/match.h"

#include <cstdlib>
#include <cstring>

#include "config/cfgline.h"
#include "scanner/msglink.h"
#include "scanner/nalo.h"
#include "text/address.h"
#include "text/error.h"
#include "text/match.h"

namespace {

// Position of the first of `a`, else of `b`, in `text`.
std::size_t find_either(std::string_view text, std::size_t from, std::string_view a,
                        std::string_view b) {
    if (from > text.size()) return std::string_view::npos;
    std::size_t pos = text.find(a, from);
    if (pos == std::string_view::npos) pos = text.find(b, from);
    return pos;
}

bool accepts(std::string_view text, const std::optional<std::string>& list) {
    return stristok(text, *list) == 1;
}

// The control information, NUL-terminated within its buffer, or null.
const char* ctrl_of(const ScannedMessage& m) {
    if (m.ctrl.empty() || !std::memchr(m.ctrl.data(), '\0', m.ctrl.size())) return nullptr;
    return m.ctrl.data();
}

// A Forward rule never acts on messages of the area it writes into: its
// DestArea, or the primary netmail area when it has none. Otherwise a Move
// into the area being scanned would meet its own copy again (in a Squish
// area the kill brings the copy into the scanned range) and never end.
bool writes_into(const FwdRule& rule, const Area& area, const PrimaryNetmail& netmail_area) {
    if (rule.dest == &area) return true;
    if (rule.function != FwdForward) return false;
    const std::string& target = rule.dest ? rule.dest->path : netmail_area.path;
    return !target.empty() && same_text(target, area.path);
}

// Replies and reports of NALO carry its PID. A Reply rule never answers
// them: a reply that meets a Reply rule in the next run (a message the sysop
// wrote to himself, another system's NALO answering in turn) would be
// answered in every run, for ever.
bool answers_nalo(const FwdRule& rule, const char* ctrl) {
    if (rule.function != FwdReply || !ctrl) return false;
    char* token = msglink::GetCtrlToken(ctrl, "PID:");
    if (!token) return false;
    bool own = std::string_view(token) == std::string("PID: ") + VERSION_TEXT;
    std::free(token);
    return own;
}

bool to_fits(const FwdRule& rule, const Area& area, const Xmsg& h, const MatchText& to_name) {
    for (const NameAddr& entry : rule.to) {
        if (stristok(to_name, entry.name) != 1) continue;
        if (area.echo || !is_addr(entry.addr) || same_addr(entry.addr, h.dest_addr)) return true;
    }
    return false;
}

bool from_fits(const FwdRule& rule, const NetAddress& origin, const MatchText& from_name) {
    for (const NameAddr& entry : rule.from) {
        if (stristok(from_name, entry.name) != 1) continue;
        if (!is_addr(entry.addr) || same_addr(entry.addr, origin)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::size_t> find_origin_line(std::string_view text) {
    std::size_t pos = find_either(text, 0, "\r * Origin:", "\r\n * Origin:");
    if (pos == std::string_view::npos) return std::nullopt;
    return pos;
}

std::string_view c_text(const std::vector<char>& text) {
    if (text.empty()) return {};
    const void* nul = std::memchr(text.data(), '\0', text.size());
    return {text.data(), nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text.data())
                             : text.size()};
}

void origin_address(bool echo, const Xmsg& header, std::string_view text, const char* ctrl,
                    MatchResult& result) {
    result.origin = NetAddress{};
    result.origin_line.reset();
    result.msgid.reset();

    if (ctrl) {
        if (char* token = msglink::GetCtrlToken(ctrl, msgid_kludge)) {
            result.msgid = token;
            std::free(token);
            // The address follows "MSGID: "; a token that ends before it has none.
            std::string_view id = *result.msgid;
            if (id.size() > 7) ParseNetNode(id.substr(7), result.origin, 0);
        }
    }
    if (!echo && is_addr(result.origin)) return;

    text = text.substr(0, text.find('\0'));
    if (std::optional<std::size_t> line = find_origin_line(text)) {
        std::size_t pos = *line;
        result.origin_line = pos;
        if (!is_addr(result.origin)) {
            std::size_t end = pos + 10;
            while (end < text.size() && !std::strchr("\r\n\x01", text[end])) ++end;
            // The address is the one in the last parentheses of the line; it
            // is read no further than the line's end.
            std::size_t paren = end;
            while (paren > pos && text[paren - 1] != '(') --paren;
            if (paren > pos) ParseNetNode(text.substr(paren, end - paren), result.origin, 0);
        }
    }
    if (!is_addr(result.origin)) result.origin = header.orig_addr;
}

const FwdRule* match_rules(const Config& config, const ScannedMessage& m, MatchResult& result) {
    const Area& area = m.area;
    const Xmsg& h = m.header;
    bool origin_known = false;
    // Taken once for all rules: its length, and its folded copy when a rule
    // asks for one.
    const std::string_view text = c_text(m.text);
    const MatchText body(text), subject(field(h.subject)), to_name(field(h.to_name)),
        from_name(field(h.from_name));
    for (const FwdRule& rule : config.fwd_root) {
        if (area.echo ? !rule.echomail : !rule.netmail) continue;
        if (writes_into(rule, area, config.netmail_area)) continue;
        if (answers_nalo(rule, ctrl_of(m))) continue;
        if (rule.area && !accepts(area.tag, rule.area)) continue;
        if (rule.attr != 0 && (h.attributes & rule.attr) != rule.attr) continue;
        if (!rule.to.empty() && !to_fits(rule, area, h, to_name)) continue;
        if (rule.subj && stristok(subject, *rule.subj) != 1) continue;
        if (!origin_known) {
            // The same for every rule, so it is worked out once.
            origin_address(area.echo, h, text, ctrl_of(m), result);
            origin_known = true;
        }
        if (!rule.from.empty() && !from_fits(rule, result.origin, from_name)) continue;
        if (rule.text && stristok(body, *rule.text) != 1) continue;
        result.rule = &rule;
        return &rule;
    }
    result.rule = nullptr;
    return nullptr;
}

void cut_echo_text(ScannedMessage& m, std::size_t origin_line) {
    std::string_view text = c_text(m.text);
    std::size_t from = origin_line + 10;
    std::size_t pos = find_either(text, from, "\rSEEN-BY: ", "\r\nSEEN-BY: ");
    if (pos != std::string_view::npos) {
        // Keep the carriage return that ends the line before.
        m.text[pos + 1] = '\0';
        m.text_len = static_cast<uint32_t>(pos + 2);
        text = c_text(m.text);
    }
    pos = find_either(text, from, "\x01PATH: ", "\x01PATH: ");
    if (pos != std::string_view::npos) {
        m.text[pos] = '\0';
        m.text_len = static_cast<uint32_t>(pos + 1);
    }
}
