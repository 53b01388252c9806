#include "scanner/match.h"

#include <string.h>

#include <cstdlib>
#include <cstring>

#include "config/cfgline.h"
#include "scanner/msglink.h"
#include "scanner/nalo.h"
#include "text/address.h"
#include "text/error.h"
#include "text/match.h"

namespace {

// Position of `what` in `text` from `from` on. memmem skips ahead where
// std::string_view::find stops at every line end.
std::size_t find_from(std::string_view text, std::size_t from, std::string_view what) {
    if (from > text.size() || text.size() - from < what.size()) return std::string_view::npos;
    const void* at = ::memmem(text.data() + from, text.size() - from, what.data(), what.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data())
              : std::string_view::npos;
}

// Position of the first of `a`, else of `b`, in `text`.
std::size_t find_either(std::string_view text, std::size_t from, std::string_view a,
                        std::string_view b) {
    std::size_t pos = find_from(text, from, a);
    if (pos == std::string_view::npos) pos = find_from(text, from, b);
    return pos;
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

bool to_fits(const FwdRule& rule, const Area& area, const Xmsg& h, const MatchText& to_name,
             const ListGroup& names, const std::vector<std::size_t>& ids) {
    for (std::size_t k = 0; k < rule.to.size(); ++k) {
        const NameAddr& entry = rule.to[k];
        if (stristok(to_name, names, ids[k]) != 1) continue;
        if (area.echo || !is_addr(entry.addr) || same_addr(entry.addr, h.dest_addr)) return true;
    }
    return false;
}

bool from_fits(const FwdRule& rule, const NetAddress& origin, const MatchText& from_name,
               const ListGroup& names, const std::vector<std::size_t>& ids) {
    for (std::size_t k = 0; k < rule.from.size(); ++k) {
        const NameAddr& entry = rule.from[k];
        if (stristok(from_name, names, ids[k]) != 1) continue;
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

namespace {

// origin_address for a text that holds no NUL.
void origin_of(bool echo, const Xmsg& header, std::string_view text, const char* ctrl,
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

}  // namespace

void origin_address(bool echo, const Xmsg& header, std::string_view text, const char* ctrl,
                    MatchResult& result) {
    origin_of(echo, header, text.substr(0, text.find('\0')), ctrl, result);
}

RuleLists make_rule_lists(const Config& config) {
    RuleLists lists;
    for (const FwdRule& rule : config.fwd_root) {
        RuleLists::Ids ids;
        if (rule.area) ids.area = lists.areas.add(*rule.area);
        if (rule.subj) ids.subj = lists.subjects.add(*rule.subj);
        if (rule.text) ids.text = lists.texts.add(*rule.text);
        for (const NameAddr& entry : rule.to) ids.to.push_back(lists.to_names.add(entry.name));
        for (const NameAddr& entry : rule.from)
            ids.from.push_back(lists.from_names.add(entry.name));
        lists.rules.push_back(std::move(ids));
    }
    return lists;
}

const FwdRule* match_rules(const Config& config, const ScannedMessage& m, MatchResult& result) {
    return match_rules(config, m, result, make_rule_lists(config));
}

const FwdRule* match_rules(const Config& config, const ScannedMessage& m, MatchResult& result,
                           const RuleLists& lists) {
    const Area& area = m.area;
    const Xmsg& h = m.header;
    bool origin_known = false;
    // Each text is looked through once for the runs of all rules, when the
    // first rule that asks about it is reached.
    const std::string_view text = c_text(m.text);
    const MatchText tag(area.tag), body(text), subject(field(h.subject)),
        to_name(field(h.to_name)), from_name(field(h.from_name));
    for (std::size_t r = 0; r < config.fwd_root.size(); ++r) {
        const FwdRule& rule = config.fwd_root[r];
        const RuleLists::Ids& ids = lists.rules[r];
        if (area.echo ? !rule.echomail : !rule.netmail) continue;
        if (writes_into(rule, area, config.netmail_area)) continue;
        if (answers_nalo(rule, ctrl_of(m))) continue;
        if (rule.area && stristok(tag, lists.areas, ids.area) != 1) continue;
        if (rule.attr != 0 && (h.attributes & rule.attr) != rule.attr) continue;
        if (!rule.to.empty() && !to_fits(rule, area, h, to_name, lists.to_names, ids.to)) continue;
        if (rule.subj && stristok(subject, lists.subjects, ids.subj) != 1) continue;
        if (!origin_known) {
            // The same for every rule, so it is worked out once.
            origin_of(area.echo, h, text, ctrl_of(m), result);  // text: up to its NUL
            origin_known = true;
        }
        if (!rule.from.empty() &&
            !from_fits(rule, result.origin, from_name, lists.from_names, ids.from))
            continue;
        if (rule.text && stristok(body, lists.texts, ids.text) != 1) continue;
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
