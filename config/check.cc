// The configuration check: doubtful lines and rules, and the summary.
#include "config/check.h"

#include <cctype>
#include <cstdio>

#include "config/config.h"
#include "text/address.h"
#include "text/error.h"
#include "text/match.h"

namespace {

// One part of an address: digits below 65536, or with wildcards '*' or -1.
bool address_part_ok(std::string_view& s, bool wildcards) {
    // Whatever is accepted is taken off the front of s, so the caller goes on with the separator
    // behind it. '*' is a whole part by itself: in "2*" the star stays in s and makes the address
    // fail later.
    if (wildcards && !s.empty() && s.front() == '*') {
        s.remove_prefix(1);
        return true;
    }
    // A digit behind -1 makes it another number, so "-12" is refused while "-1.5" leaves ".5" for
    // the caller.
    if (wildcards && s.substr(0, 2) == "-1") {
        s.remove_prefix(2);
        return s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()));
    }
    unsigned long value = 0;
    std::size_t n = 0;
    while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) {
        value = value * 10 + static_cast<unsigned long>(s[n] - '0');
        // Tested after every digit, so value stays small however long the run of digits is: 65535
        // passes and 65536 fails at its fifth digit.
        if (value > 0xFFFF) return false;
        ++n;
    }
    s.remove_prefix(n);
    return n > 0;
}

// Takes c off the front of s or leaves s as it was, so a caller can try one separator after
// another.
bool eat(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

// The patterns of a list, in order.
std::vector<std::string_view> patterns(const std::string& list) {
    // The views point into list, which has to outlive them. There is one more pattern than there
    // are \x01 bytes, so even an empty list yields one empty pattern and front() on the result is
    // valid.
    std::vector<std::string_view> out;
    std::string_view s = list;
    for (std::size_t at; (at = s.find('\x01')) != std::string_view::npos; s.remove_prefix(at + 1))
        out.push_back(s.substr(0, at));
    out.push_back(s);
    return out;
}

// A list whose first pattern is '*' accepts every text: the first pattern
// that matches decides.
bool accepts_all(const std::optional<std::string>& list) {
    // A '*' further back does not count: with "!FIDO.*" in front, some tags are turned away before
    // it is reached.
    return list && patterns(*list).front() == "*";
}

// Here the address counts as well: '*' with an address still asks for that address and so remains
// a condition.
bool accepts_all(const std::vector<NameAddr>& list) {
    return !list.empty() && list.front().name == "*" && !is_addr(list.front().addr);
}

// Whether a condition is there and can fail.
bool real(const std::optional<std::string>& list) {
    return list && !accepts_all(list);
}

bool real(const std::vector<NameAddr>& list) {
    return !list.empty() && !accepts_all(list);
}

// rule.dest is compared by address, so a has to be the element of the area table itself; a copy
// would never equal the destination. A rule does not count as acting in the area it forwards to,
// and one without Area lines fits every tag.
bool area_fits(const FwdRule& rule, const Area& a) {
    return (a.echo ? rule.echomail : rule.netmail) && &a != rule.dest &&
           (!rule.area || stristok(std::string_view(a.tag), *rule.area) == 1);
}

std::string kinds(const FwdRule& rule) {
    if (rule.echomail && rule.netmail) return "echo and netmail areas";
    if (rule.echomail) return "echo areas";
    if (rule.netmail) return "netmail areas";
    return "no kind of area";
}

const char* function_name(RuleFunction f) {
    switch (f) {
        case FwdForward:
            return "Forward";
        case FwdKill:
            return "Kill";
        case FwdReply:
            return "Reply";
        case FwdReaddress:
            return "ReAddress";
        case FwdNotify:
            return "Notify";
        case FwdTwit:
            return "Twit";
    }
    return "?";
}

// An address pattern, '*' where any value fits.
std::string pattern_text(const NetAddress& a) {
    auto part = [](uint16_t v) { return v == ADDR_ANY ? std::string("*") : std::to_string(v); };
    return part(a.zone) + ":" + part(a.net) + "/" + part(a.node) + "." + part(a.point);
}

std::string joined(const std::string& list) {
    std::string out;
    for (std::string_view p : patterns(list)) {
        if (!out.empty()) out += " | ";
        out += p;
    }
    return out;
}

std::string joined(const std::vector<NameAddr>& list) {
    std::string out;
    for (const NameAddr& e : list) {
        if (!out.empty()) out += " | ";
        out += e.name.empty() ? "(empty name)" : e.name;
        if (is_addr(e.addr)) out += " " + pattern_text(e.addr);
    }
    return out;
}

std::string attribute_names(uint32_t mask) {
    static const struct {
        uint32_t bit;
        const char* name;
    } names[] = {
        {AttrPrivate, "Private"},
        {AttrCrash, "Crash"},
        {AttrRead, "Received"},
        {AttrSent, "Sent"},
        {AttrFile, "File"},
        {AttrInTransit, "InTransit"},
        {AttrOrphan, "Orphan"},
        {AttrKillSent, "KillSent"},
        {AttrLocal, "Local"},
        {AttrHold, "Hold"},
        {AttrFileRequest, "FileReq"},
        {AttrReceiptRequest, "ReceiptReq"},
        {AttrIsReceipt, "IsReceipt"},
        {AttrAuditRequest, "AuditReq"},
        {AttrUpdateRequest, "UpdateReq"},
    };
    // Names come out in table order, and a bit without a table entry leaves no trace in the text.
    std::string out;
    for (const auto& n : names)
        if (mask & n.bit) out += std::string(out.empty() ? "" : " ") + n.name;
    return out;
}

std::string name_and_address(const std::string& name, const NetAddress& addr) {
    return is_addr(addr) ? name + " " + addr_text(addr) : name;
}

}  // namespace

bool address_parses(std::string_view s, bool wildcards) {
    if (eat(s, '.')) return address_part_ok(s, wildcards) && s.empty();
    if (!address_part_ok(s, wildcards)) return false;
    // The separator behind the first number tells what that number was: ':' makes it a zone and
    // then demands net, '/' and node, '/' makes it a net, and anything else leaves it as the node.
    // "2:250" fails here for want of the '/'.
    if (eat(s, ':')) {
        if (!address_part_ok(s, wildcards) || !eat(s, '/')) return false;
        if (!address_part_ok(s, wildcards)) return false;
    } else if (eat(s, '/')) {
        if (!address_part_ok(s, wildcards)) return false;
    }
    if (eat(s, '.') && !address_part_ok(s, wildcards)) return false;
    // Text left over refuses the address: "1/2/3" stops with "/3" and "2D2" with "D2".
    return s.empty();
}

void note_area_marks(Config& config, const std::string& file, long line, std::string_view text) {
    if (marked_squish_and_jam(text))
        config.notes.push_back(
            {file, line, "Area marked both Squish (-$) and JAM (-J): it is taken as JAM"});
}

void note_address(Config& config, const std::string& file, long line, std::string_view text,
                  bool wildcards) {
    if (!address_parses(text, wildcards))
        config.notes.push_back({file, line, "Address `" + std::string(text) + "' does not parse"});
}

// Needs the finished area table, because a rule is judged by the areas it fits and an area added
// later could make a note untrue. One rule can gather several notes, each with the line of its
// block, except that an Area pattern is reported at its own line.
std::vector<ConfigNote> check_rules(const Config& config, const std::string& rule_file) {
    std::vector<ConfigNote> notes;
    auto note = [&](long line, std::string text) { notes.push_back({rule_file, line, text}); };
    for (const FwdRule& rule : config.fwd_root) {
        const std::string block = std::string(function_name(rule.function)) + " block";
        bool somewhere = false;
        for (const Area& a : config.area_root) somewhere = somewhere || area_fits(rule, a);
        // The two notes exclude each other: a rule that fits no area is not also reported for
        // lacking conditions. An accept-all list such as Area * is no condition here, because
        // real() discounts it.
        if (!somewhere)
            note(rule.line, block + " acts in no area: it applies to " + kinds(rule) +
                                (rule.area ? " whose tags its Area lines accept" : ""));
        else if (!real(rule.subj) && !real(rule.from) && !real(rule.to) && !real(rule.text) &&
                 !real(rule.area) && rule.attr == 0)
            note(rule.line,
                 block + " has no condition: it acts on every message in " + kinds(rule));
        if (!rule.closed) note(rule.line, block + " is not closed: it ends at the end of the file");
        if (rule.function == FwdForward && !rule.dest)
            note(rule.line,
                 block + " without DestArea: " + (rule.kill ? "messages are moved" : "copies go") +
                     " to the primary netmail area");
        if (rule.function == FwdReply && !rule.reply_name)
            note(rule.line,
                 block + " without ReplyFrom: replies are sent from `" + config.sysop.name + "'");
        // Each pattern is tried alone and without its '!', since the question is whether it names
        // an area, not whether it lets it in. "!FIDO.*" is noted when no tag matches "FIDO.*".
        for (const auto& [line, pattern] : rule.area_lines) {
            std::string_view p = pattern;
            if (!p.empty() && p.front() == '!') p.remove_prefix(1);
            bool names = false;
            for (const Area& a : config.area_root)
                names = names || stristok(std::string_view(a.tag), p) == 1;
            if (!names) note(line, "Area pattern `" + pattern + "' names no area");
        }
    }
    return notes;
}

// Lists that accept everything are printed too, so "Subj *" shows up here although check_rules
// does not count it as a condition.
std::string rule_conditions(const FwdRule& rule) {
    std::string out = "in " + kinds(rule);
    if (rule.area) out += "; Area " + joined(*rule.area);
    if (rule.attr) out += "; Attrib " + attribute_names(rule.attr);
    if (!rule.from.empty()) out += "; From " + joined(rule.from);
    if (!rule.to.empty()) out += "; To " + joined(rule.to);
    if (rule.subj) out += "; Subj " + joined(*rule.subj);
    if (rule.text) out += "; Text " + joined(*rule.text);
    return out;
}

std::string rule_action(const Config& config, const FwdRule& rule) {
    std::string out;
    const std::string dest = rule.dest ? rule.dest->tag : "the primary netmail area";
    switch (rule.function) {
        case FwdForward:
            out = (rule.kill ? "move to " : "forward to ") + dest;
            if (rule.quiet) out += ", without a note";
            if (rule.report) out += ", report to " + config.sysop.name;
            break;
        case FwdKill:
            out = "kill";
            break;
        case FwdReply:
            out = "reply from " +
                  name_and_address(rule.reply_name.value_or(config.sysop.name), rule.reply_addr);
            if (rule.reply_subj) out += ", subject `" + *rule.reply_subj + "'";
            if (rule.with_text) out += ", quoting the message";
            break;
        case FwdReaddress:
            out = "readdress to " + name_and_address(rule.new_name.value_or(""), rule.new_addr);
            break;
        case FwdNotify:
            out = "report to " + config.sysop.name;
            break;
        case FwdTwit:
            out = "list in " + rule.file.value_or("");
            break;
    }
    // NEW_ATTR_NONE marks a rule that sets no attributes, so it is tested before the value is read
    // as a bit mask.
    if (rule.new_attr != NEW_ATTR_NONE)
        out += ", attributes " + attribute_names(static_cast<uint32_t>(rule.new_attr));
    // Twit has already printed its file as the list above, and the texts for Kill and Notify leave
    // the file out.
    if (rule.file && rule.function != FwdTwit && rule.function != FwdKill &&
        rule.function != FwdNotify)
        out += ", text from " + *rule.file;
    // For Forward the kill flag is already told by "move to", and for Kill it would repeat the
    // action. The received mark appears only when kill is not set, so a move shows neither ending.
    if (rule.kill && rule.function != FwdKill && rule.function != FwdReaddress &&
        rule.function != FwdForward)
        out += ", then kill";
    else if (!rule.kill && rule.mark_received)
        out += ", mark received";
    return out;
}

void print_config_check(const Config& config, const std::string& squish_cfg,
                        const std::string& rule_file) {
    std::printf("\nConfiguration check: nothing is scanned, no area is touched.\n\n");
    std::printf("Squish configuration: %s\n", squish_cfg.c_str());
    for (const std::string& f : config.areasbbs_files)
        std::printf("AreasBBS file: %s\n", f.c_str());
    std::printf("Own addresses:");
    if (config.numaddr == 0) std::printf(" none");
    for (const NetAddress& a : config.own_addresses()) std::printf(" %s", addr_text(a).c_str());
    std::printf("\nSysop: %s\n", name_and_address(config.sysop.name, config.sysop.addr).c_str());
    std::printf("Primary netmail area: %s\n",
                config.netmail_area.path.empty() ? "none" : config.netmail_area.path.c_str());
    int count[2][3] = {};  // [echo][format]
    // The format serves as an index, so AreaFormat values have to stay within 0 to 2; a fourth
    // format needs a wider array and another column.
    for (const Area& a : config.area_root) ++count[a.echo ? 1 : 0][static_cast<int>(a.format)];
    const int sq = static_cast<int>(AreaFormat::Squish), jam = static_cast<int>(AreaFormat::Jam),
              sdm = static_cast<int>(AreaFormat::Sdm);
    std::printf("Areas: %zu\n", config.area_root.size());
    std::printf("  %-16s %6s %6s %6s\n", "", "Squish", "JAM", "*.MSG");
    std::printf("  %-16s %6d %6d %6d\n", "netmail", count[0][sq], count[0][jam], count[0][sdm]);
    std::printf("  %-16s %6d %6d %6d\n", "echo and local", count[1][sq], count[1][jam],
                count[1][sdm]);

    std::printf("\nRule file: %s, %zu rules, tried in this order:\n", rule_file.c_str(),
                config.fwd_root.size());
    int i = 0;
    for (const FwdRule& rule : config.fwd_root)
        std::printf("  %d. %s (line %ld): %s\n     -> %s\n", ++i, function_name(rule.function),
                    rule.line, rule_conditions(rule).c_str(), rule_action(config, rule).c_str());
    std::printf("\n");

    // config is const, so the notes of the readers are copied and those of check_rules put behind
    // them. They are reported after the summary, in that order.
    std::vector<ConfigNote> notes = config.notes;
    for (ConfigNote& n : check_rules(config, rule_file)) notes.push_back(std::move(n));
    for (const ConfigNote& n : notes)
        Error(0, 0, {n.file, ": ", n.text, " (line ", std::to_string(n.line), ")"});
}
