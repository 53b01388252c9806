#include "scanner/match.h"

#include <string.h>

#include <bit>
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

}  // namespace

std::optional<std::size_t> find_origin_line(std::string_view text) {
    // One pass from asterisk to asterisk (a rare byte, found at memchr's
    // speed) instead of a search per form: the first "\r * Origin:" wins
    // wherever it stands, else the first "\r\n * Origin:".
    constexpr std::string_view tail = " Origin:";
    std::optional<std::size_t> crlf;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = begin; p < end;) {
        const void* hit = std::memchr(p, '*', static_cast<std::size_t>(end - p));
        if (!hit) break;
        const char* star = static_cast<const char*>(hit);
        p = star + 1;
        const std::size_t at = static_cast<std::size_t>(star - begin);
        if (at < 2 || star[-1] != ' ' ||
            std::string_view(star + 1, static_cast<std::size_t>(end - star - 1))
                    .substr(0, tail.size()) != tail)
            continue;
        if (star[-2] == '\r') return at - 2;
        if (!crlf && at >= 3 && star[-2] == '\n' && star[-3] == '\r') crlf = at - 3;
    }
    return crlf;
}

std::string_view c_text(const std::vector<char>& text) {
    if (text.empty()) return {};
    const void* nul = std::memchr(text.data(), '\0', text.size());
    return {text.data(), nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text.data())
                             : text.size()};
}

namespace {

// origin_address, with the text asked of `text_of` only where it is needed
// (a netmail message whose MSGID gives the address needs none). `text_of`
// gives the text up to its NUL, or nothing when it cannot be read; then
// false.
template <class TextOf>
bool origin_of(bool echo, const Xmsg& header, TextOf&& text_of, const char* ctrl,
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
    if (!echo && is_addr(result.origin)) return true;

    const std::optional<std::string_view> got = text_of();
    if (!got) return false;
    const std::string_view text = *got;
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
    return true;
}

// What matching learns of one message, each piece worked out on its first
// need and then kept: the text (read from the base only when a rule looks at
// it), its match form, and the origin address.
class MessageFacts {
  public:
    MessageFacts(ScannedMessage& m, MatchResult& result) : m_(m), result_(result) {}

    // The text up to its NUL; nothing when it cannot be read.
    std::optional<std::string_view> text() {
        if (!text_) {
            if (!read_text(m_)) return std::nullopt;
            text_ = c_text(m_.text);
        }
        return text_;
    }
    const MatchText* body() {
        if (!body_) {
            const std::optional<std::string_view> t = text();
            if (!t) return nullptr;
            body_.emplace(*t);
        }
        return &*body_;
    }
    // Fills the result's origin, origin line and MSGID once; false when the
    // text this needs cannot be read.
    bool origin(const char* ctrl) {
        if (!origin_known_) {
            if (!origin_of(
                    m_.area.echo, m_.header, [this] { return text(); }, ctrl, result_))
                return false;
            origin_known_ = true;
        }
        return true;
    }

  private:
    ScannedMessage& m_;
    MatchResult& result_;
    std::optional<std::string_view> text_;
    std::optional<MatchText> body_;
    bool origin_known_ = false;
};

// Whether a From entry fits. The origin address is worked out only for an
// entry whose name fits and that names an address; nothing when the text
// that takes cannot be read.
std::optional<bool> from_fits(const FwdRule& rule, MessageFacts& facts, const char* ctrl,
                              const MatchResult& result, const MatchText& from_name,
                              const ListGroup& names, const std::vector<std::size_t>& ids) {
    for (std::size_t k = 0; k < rule.from.size(); ++k) {
        const NameAddr& entry = rule.from[k];
        if (stristok(from_name, names, ids[k]) != 1) continue;
        if (!is_addr(entry.addr)) return true;
        if (!facts.origin(ctrl)) return std::nullopt;
        if (same_addr(entry.addr, result.origin)) return true;
    }
    return false;
}

}  // namespace

void origin_address(bool echo, const Xmsg& header, std::string_view text, const char* ctrl,
                    MatchResult& result) {
    const std::string_view upto_nul = text.substr(0, text.find('\0'));
    (void)origin_of(
        echo, header, [upto_nul] { return std::optional(upto_nul); }, ctrl, result);
}

namespace {

using Bits = std::vector<uint64_t>;

bool has_bit(const Bits& bits, std::size_t i) {
    return (bits[i >> 6] >> (i & 63)) & 1;
}

void set_bit(Bits& bits, std::size_t i) {
    bits[i >> 6] |= uint64_t{1} << (i & 63);
}

// Rule r uses `lists` of a group (none: it asks nothing of the group).
void gate_rule(RuleLists::Gate& gate, std::size_t rules, std::size_t r,
               const std::vector<std::size_t>& lists) {
    const std::size_t words = (rules + 63) / 64;
    gate.free.resize(words, 0);
    if (lists.empty()) set_bit(gate.free, r);
    for (std::size_t l : lists) {
        if (gate.rules_of_list.size() <= l) gate.rules_of_list.resize(l + 1, Bits(words, 0));
        set_bit(gate.rules_of_list[l], r);
    }
}

// Keeps in `alive` only the rules the group still lets `text` fit.
void narrow(Bits& alive, const ListGroup& group, const RuleLists::Gate& gate,
            const MatchText& text) {
    if (group.size() == 0) return;
    // Kept from message to message: no allocation per message.
    static thread_local Bits fit, lists;
    fit.assign(gate.free.begin(), gate.free.end());
    group.may_fit(text, lists);
    for (std::size_t w = 0; w < lists.size(); ++w)
        for (uint64_t bits = lists[w]; bits; bits &= bits - 1) {
            const std::size_t l = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            if (l >= gate.rules_of_list.size()) continue;
            const Bits& rules = gate.rules_of_list[l];
            for (std::size_t k = 0; k < fit.size(); ++k) fit[k] |= rules[k];
        }
    for (std::size_t k = 0; k < alive.size(); ++k) alive[k] &= fit[k];
}

}  // namespace

RuleLists make_rule_lists(const Config& config) {
    RuleLists lists;
    const std::size_t n = config.fwd_root.size();
    for (std::size_t r = 0; r < n; ++r) {
        const FwdRule& rule = config.fwd_root[r];
        RuleLists::Ids ids;
        std::vector<std::size_t> area, subj, text;
        if (rule.area) area.push_back(ids.area = lists.areas.add(*rule.area));
        if (rule.subj) subj.push_back(ids.subj = lists.subjects.add(*rule.subj));
        if (rule.text) text.push_back(ids.text = lists.texts.add(*rule.text));
        for (const NameAddr& entry : rule.to) ids.to.push_back(lists.to_names.add(entry.name));
        for (const NameAddr& entry : rule.from)
            ids.from.push_back(lists.from_names.add(entry.name));
        gate_rule(lists.area_gate, n, r, area);
        gate_rule(lists.subj_gate, n, r, subj);
        gate_rule(lists.text_gate, n, r, text);
        gate_rule(lists.to_gate, n, r, ids.to);
        gate_rule(lists.from_gate, n, r, ids.from);
        lists.rules.push_back(std::move(ids));
    }
    return lists;
}

const FwdRule* match_rules(const Config& config, ScannedMessage& m, MatchResult& result) {
    return match_rules(config, m, result, make_rule_lists(config));
}

const FwdRule* match_rules(const Config& config, ScannedMessage& m, MatchResult& result,
                           const RuleLists& lists) {
    const Area& area = m.area;
    const Xmsg& h = m.header;
    const char* const ctrl = ctrl_of(m);
    // Each text is looked through once for the runs of all rules, when the
    // first rule that asks about it is reached.
    MessageFacts facts(m, result);
    const MatchText tag(area.tag), subject(field(h.subject)), to_name(field(h.to_name)),
        from_name(field(h.from_name));
    result.rule = nullptr;
    // The rules whose lists the header's texts may fit; the text narrows
    // them further once a rule first asks about it. Kept from message to
    // message: no allocation per message.
    static thread_local Bits alive;
    const std::size_t rules = config.fwd_root.size();
    alive.assign((rules + 63) / 64, ~uint64_t{0});
    if (rules % 64 != 0) alive.back() = (uint64_t{1} << (rules % 64)) - 1;
    narrow(alive, lists.areas, lists.area_gate, tag);
    narrow(alive, lists.subjects, lists.subj_gate, subject);
    narrow(alive, lists.to_names, lists.to_gate, to_name);
    narrow(alive, lists.from_names, lists.from_gate, from_name);
    bool text_narrowed = false;
    // Only the rules alive are visited, in their order: each time the
    // lowest alive bit not visited yet, since the text may narrow them.
    for (std::size_t w = 0; w < alive.size(); ++w)
        for (uint64_t visited = 0, left; (left = alive[w] & ~visited) != 0;) {
            const int b = std::countr_zero(left);
            visited |= uint64_t{1} << b;
            const std::size_t r = w * 64 + static_cast<std::size_t>(b);
            const FwdRule& rule = config.fwd_root[r];
            const RuleLists::Ids& ids = lists.rules[r];
            if (area.echo ? !rule.echomail : !rule.netmail) continue;
            if (writes_into(rule, area, config.netmail_area)) continue;
            if (answers_nalo(rule, ctrl)) continue;
            if (rule.area && stristok(tag, lists.areas, ids.area) != 1) continue;
            if (rule.attr != 0 && (h.attributes & rule.attr) != rule.attr) continue;
            if (!rule.to.empty() && !to_fits(rule, area, h, to_name, lists.to_names, ids.to))
                continue;
            if (rule.subj && stristok(subject, lists.subjects, ids.subj) != 1) continue;
            if (!rule.from.empty()) {
                const std::optional<bool> fits =
                    from_fits(rule, facts, ctrl, result, from_name, lists.from_names, ids.from);
                if (!fits) return nullptr;  // unreadable: left alone
                if (!*fits) continue;
            }
            if (rule.text) {
                const MatchText* body = facts.body();
                if (!body) return nullptr;
                if (!text_narrowed) {
                    narrow(alive, lists.texts, lists.text_gate, *body);
                    text_narrowed = true;
                    if (!has_bit(alive, r)) continue;
                }
                if (stristok(*body, lists.texts, ids.text) != 1) continue;
            }
            // The actions need the origin of the message they act on.
            if (!facts.origin(ctrl)) return nullptr;
            result.rule = &rule;
            return &rule;
        }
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
