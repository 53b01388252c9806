// Reader of the rule file: top-level lines, rule blocks, the sysop record.
#include "config/rules.h"

#include <bitset>
#include <cerrno>
#include <string_view>

#include "config/cfgline.h"
#include "config/config.h"
#include "text/address.h"
#include "text/error.h"
#include "text/match.h"

namespace {

// Functions as bits, for the table of where a block keyword is allowed.
constexpr unsigned bit(RuleFunction f) {
    return 1u << f;
}
constexpr unsigned IN_ALL = 0x3F;
constexpr unsigned IN_FORWARD = bit(FwdForward);
constexpr unsigned IN_REPLY = bit(FwdReply);
constexpr unsigned IN_READDRESS = bit(FwdReaddress);

enum class Kw {
    Area,
    Attrib,
    DestArea,
    Echomail,
    File,
    From,
    Kill,
    MarkReceived,
    Move,
    Netmail,
    NewAddress,
    NewAttrib,
    NoEchomail,
    NoNetmail,
    Quiet,
    Quote,
    ReplyAttrib,
    ReplyFrom,
    ReplySubj,
    Report,
    Subj,
    Text,
    To,
    Count
};

// How a keyword may be repeated within one block.
enum class Once {
    No,     // any number of times
    Seen,   // a second occurrence is an error
    Field,  // an error while the field it sets holds a value (attribute words)
};

struct BlockKeyword {
    Kw kw;
    std::string_view name;
    bool takes_arg;
    unsigned allowed;
    Once once;
    // A keyword without an argument sets this flag of the rule to `value`.
    bool FwdRule::*flag = nullptr;
    bool value = true;
};

constexpr BlockKeyword BLOCK_KEYWORDS[] = {
    {Kw::Area, "Area", true, IN_ALL, Once::No},
    {Kw::Attrib, "Attrib", true, IN_ALL, Once::Field},
    {Kw::DestArea, "DestArea", true, IN_FORWARD | IN_REPLY | IN_READDRESS, Once::Seen},
    {Kw::Echomail, "Echomail", false, IN_ALL, Once::No, &FwdRule::echomail},
    {Kw::File, "File", true, IN_ALL, Once::Seen},
    {Kw::From, "From", true, IN_ALL, Once::No},
    {Kw::Kill, "Kill", false, IN_FORWARD | IN_REPLY | bit(FwdNotify) | bit(FwdTwit), Once::No,
     &FwdRule::kill},
    {Kw::MarkReceived, "MarkReceived", false, IN_FORWARD | IN_REPLY | bit(FwdNotify) | bit(FwdTwit),
     Once::No, &FwdRule::mark_received},
    {Kw::Move, "Move", false, IN_FORWARD, Once::No, &FwdRule::kill},
    {Kw::Netmail, "Netmail", false, IN_ALL, Once::No, &FwdRule::netmail},
    {Kw::NewAddress, "NewAddress", true, IN_READDRESS, Once::Seen},
    {Kw::NewAttrib, "NewAttrib", true, IN_FORWARD | IN_READDRESS, Once::Field},
    {Kw::NoEchomail, "NoEchomail", false, IN_ALL, Once::No, &FwdRule::echomail, false},
    {Kw::NoNetmail, "NoNetmail", false, IN_ALL, Once::No, &FwdRule::netmail, false},
    {Kw::Quiet, "Quiet", false, IN_FORWARD, Once::No, &FwdRule::quiet},
    {Kw::Quote, "Quote", false, IN_REPLY, Once::No, &FwdRule::with_text},
    {Kw::ReplyAttrib, "ReplyAttrib", true, IN_REPLY, Once::Field},
    {Kw::ReplyFrom, "ReplyFrom", true, IN_REPLY, Once::Seen},
    {Kw::ReplySubj, "ReplySubj", true, IN_REPLY, Once::Seen},
    {Kw::Report, "Report", false, IN_FORWARD, Once::No, &FwdRule::report},
    {Kw::Subj, "Subj", true, IN_ALL, Once::No},
    {Kw::Text, "Text", true, IN_ALL, Once::No},
    {Kw::To, "To", true, IN_ALL, Once::No},
};

struct Opener {
    std::string_view line;
    RuleFunction function;
};

constexpr Opener OPENERS[] = {
    {"Forward {", FwdForward}, {"Kill {", FwdKill},           {"Notify {", FwdNotify},
    {"Reply {", FwdReply},     {"ReAddress {", FwdReaddress}, {"Twit {", FwdTwit},
};

// Ends the run with a rule-file error: name ": " pieces " (line N)!".
[[noreturn]] void rule_error(const RuleFile& rf, std::string_view a, std::string_view b = "",
                             std::string_view c = "") {
    std::string n = std::to_string(rf.line_no);
    Error(202, 0, {rf.name, ": ", a, b, c, " (line ", n, ")!"});
    throw NaloExit{202};  // Error does not return for a level above 0
}

std::string_view strip_trailing_spaces(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Splits "name address": the name is everything before the first decimal
// digit without its trailing spaces (cut to max_name characters) and is
// returned; the rest from that digit on is parsed into `addr`, whose parts
// it does not name keep their values.
std::string split_name_addr(std::string_view value, std::size_t max_name, NetAddress& addr,
                            int wildcards) {
    value = skip_white(value);
    std::size_t digit = value.find_first_of("0123456789");
    std::string_view name = value.substr(0, digit);
    if (digit != std::string_view::npos) ParseNetNode(value.substr(digit), addr, wildcards);
    name = strip_trailing_spaces(name);
    if (name.size() > max_name) name = strip_trailing_spaces(name.substr(0, max_name));
    return std::string(name);
}

// A relative File name is taken from the rule file's directory, so that a
// rule file and the files it names can be kept together wherever NALO runs.
std::string beside_rule_file(const std::string& rule_file, std::string_view name) {
    const std::size_t slash = rule_file.rfind('/');
    if (name.empty() || name.front() == '/' || slash == std::string::npos) return std::string(name);
    return rule_file.substr(0, slash + 1) + std::string(name);
}

// The address of a "name address" value: the rest from its first digit on.
std::string_view address_part(std::string_view value) {
    value = skip_white(value);
    std::size_t digit = value.find_first_of("0123456789");
    return digit == std::string_view::npos ? std::string_view() : value.substr(digit);
}

// A From or To entry. Its name is matched as a pattern, so it is validated
// here like every other pattern: a broken one (an unclosed set, a trailing
// escape) stops the run with the pattern messages instead of being matched.
NameAddr name_addr_pattern(std::string_view value) {
    NameAddr entry;
    entry.name = split_name_addr(value, RULE_NAME_MAX, entry.addr, 1);
    check_pattern(entry.name);
    return entry;
}

// NewAddress and ReplyFrom: a plain name and an address without wildcards.
NameAddr name_addr_plain(std::string_view value) {
    NameAddr entry;
    entry.name = split_name_addr(value, RULE_NAME_MAX, entry.addr, 0);
    return entry;
}

uint32_t attributes(std::string_view arg) {
    return strattr(std::string(arg).c_str());
}

// Finds the block keyword of a prepared line, with its argument.
const BlockKeyword* find_block_keyword(std::string_view line, std::string_view& arg) {
    for (const BlockKeyword& k : BLOCK_KEYWORDS) {
        if (k.takes_arg) {
            if (auto rest = keyword_arg(line, k.name)) {
                arg = skip_white(*rest);
                return &k;
            }
        } else if (same_text(line, k.name)) {
            arg = {};
            return &k;
        }
    }
    return nullptr;
}

bool field_set(const FwdRule& rule, Kw kw) {
    switch (kw) {
        case Kw::Attrib:
            return rule.attr != 0;
        case Kw::NewAttrib:
        case Kw::ReplyAttrib:
            return rule.new_attr != NEW_ATTR_NONE;
        default:
            return false;
    }
}

using KeywordSet = std::bitset<static_cast<std::size_t>(Kw::Count)>;

// The keyword of a block line, once it is known to belong in this block and
// not to repeat where it may not; `arg` gets its argument.
const BlockKeyword& checked_keyword(const RuleFile& rf, const FwdRule& rule,
                                    const std::string& line, KeywordSet& seen,
                                    std::string_view& arg) {
    const BlockKeyword* k = find_block_keyword(line, arg);
    if (!k || !(k->allowed & bit(rule.function))) rule_error(rf, "Invalid keyword `", line, "'");

    const auto index = static_cast<std::size_t>(k->kw);
    if ((k->once == Once::Seen && seen[index]) ||
        (k->once == Once::Field && field_set(rule, k->kw)))
        rule_error(rf, "`", line, "' can only be defined once");
    seen[index] = true;
    return *k;
}

// A keyword with an argument: a condition of the rule, or a value its action
// uses. DestArea names an area already in the table.
void set_value(const RuleFile& rf, Config& config, FwdRule& rule, Kw kw, std::string_view arg) {
    if (kw == Kw::From || kw == Kw::To || kw == Kw::NewAddress || kw == Kw::ReplyFrom) {
        std::string_view addr = address_part(arg);
        if (!addr.empty())
            note_address(config, rf.name, rf.line_no, addr, kw == Kw::From || kw == Kw::To);
    }
    switch (kw) {
        case Kw::Area:
            straddtok(rule.area, arg);
            rule.area_lines.emplace_back(rf.line_no, std::string(arg));
            break;
        case Kw::Subj:
            straddtok(rule.subj, arg);
            break;
        case Kw::Text:
            straddtok(rule.text, arg);
            break;
        case Kw::Attrib:
            rule.attr = attributes(arg);
            break;
        case Kw::From:
            rule.from.push_back(name_addr_pattern(arg));
            break;
        case Kw::To:
            rule.to.push_back(name_addr_pattern(arg));
            break;
        case Kw::NewAttrib:
        case Kw::ReplyAttrib:
            rule.new_attr = static_cast<int32_t>(attributes(arg) | AttrLocal);
            break;
        case Kw::DestArea:
            rule.dest = find_area(config, arg);
            if (!rule.dest) rule_error(rf, "Unknown destination area `", arg, "'");
            break;
        case Kw::File:
            rule.file = beside_rule_file(rf.name, arg);
            break;
        case Kw::ReplySubj:
            rule.reply_subj = std::string(arg);
            break;
        case Kw::NewAddress: {
            NameAddr na = name_addr_plain(arg);
            if (!na.name.empty()) rule.new_name = std::move(na.name);
            rule.new_addr = na.addr;
            break;
        }
        case Kw::ReplyFrom: {
            NameAddr na = name_addr_plain(arg);
            rule.reply_name = std::move(na.name);
            rule.reply_addr = na.addr;
            break;
        }
        default:  // the keywords without an argument set a flag instead
            break;
    }
}

void apply_block_line(const RuleFile& rf, Config& config, FwdRule& rule, const std::string& line,
                      KeywordSet& seen) {
    std::string_view arg;
    const BlockKeyword& k = checked_keyword(rf, rule, line, seen, arg);
    if (k.flag)
        rule.*k.flag = k.value;
    else
        set_value(rf, config, rule, k.kw, arg);
}

// Sysop name address: later lines replace the name; address parts a line
// does not name keep their earlier values.
void set_sysop(SysopRecord& sysop, std::string_view value) {
    sysop.name = split_name_addr(value, SYSOP_NAME_MAX, sysop.addr, 0);
}

}  // namespace

FwdRule default_rule(RuleFunction function) {
    FwdRule r;
    r.function = function;
    switch (function) {
        case FwdForward:
            r.echomail = true;
            r.with_text = true;
            break;
        case FwdKill:
            r.echomail = true;
            r.kill = true;
            r.with_text = true;
            break;
        case FwdReply:
            r.netmail = true;
            break;
        case FwdReaddress:
            r.netmail = true;
            r.kill = true;
            r.with_text = true;
            break;
        case FwdNotify:
            r.echomail = true;
            r.with_text = true;
            r.report = true;
            break;
        case FwdTwit:
            r.echomail = true;
            r.with_text = true;
            break;
    }
    return r;
}

void add_fwd(Config& config, RuleFile& rf, RuleFunction function) {
    FwdRule& rule = config.fwd_root.emplace_back(default_rule(function));
    rule.line = rf.line_no;
    KeywordSet seen;
    std::string line;
    while (read_cfg_line(*rf.f, RULE_LINE_MAX, line)) {
        ++rf.line_no;
        if (!prepare_line(line)) continue;
        if (line[0] == '}') {
            rule.closed = true;
            break;
        }
        apply_block_line(rf, config, rule, line, seen);
    }
    if (function == FwdTwit && !rule.file)
        rule_error(rf, "Function `Twit' - keyword `File' missing");
    if (function == FwdReaddress && !rule.new_name && !is_addr(rule.new_addr))
        rule_error(rf, "Function `Readdress' - keyword `NewAddress' missing");
}

void read_rule_file(Config& config, const std::string& name, bool passthrough, Env* env) {
    CfgFile file = open_cfg_file(name, 203, env);
    if (!file) {
        const int err = errno;
        Error(203, 0, {"Error opening `", name, "'! (", open_failure(name, err), ")"});
    }

    RuleFile rf{name, &file, 0};
    std::string line;
    while (read_cfg_line(*rf.f, CFG_LINE_MAX, line)) {
        ++rf.line_no;
        if (!prepare_line(line)) continue;

        if (auto arg = keyword_arg(line, "EchoArea")) {
            note_area_marks(config, rf.name, rf.line_no, *arg);
            add_area(config, *arg, true, false, passthrough);
            continue;
        }
        if (auto arg = keyword_arg(line, "NetArea")) {
            note_area_marks(config, rf.name, rf.line_no, *arg);
            add_netarea(config, *arg, passthrough);
            continue;
        }
        if (auto arg = keyword_arg(line, "Sysop")) {
            std::string_view addr = address_part(*arg);
            if (!addr.empty()) note_address(config, rf.name, rf.line_no, addr, false);
            set_sysop(config.sysop, *arg);
            continue;
        }
        const Opener* opener = nullptr;
        for (const Opener& o : OPENERS)
            if (same_text(line, o.line)) opener = &o;
        if (opener) {
            add_fwd(config, rf, opener->function);
            continue;
        }
        // Other E words (EchoArea without its argument, commented-out
        // keywords) are passed over quietly.
        if (line[0] == 'E' || line[0] == 'e') continue;
        rule_error(rf, "Unknown keyword `", line, "'");
    }
}
