// The area table and the readers that fill it: the Squish configuration with
// its AreasBBS file, the Maximus area file, and the echotoss selection.
#include <cctype>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "config/area.h"
#include "config/cfgline.h"
#include "config/maxarea.h"
#include "text/address.h"
#include "text/error.h"
#include "text/match.h"
#include "text/strings.h"
#include "util/fd.h"

std::deque<Area> area_root;
std::array<NetAddress, MAXADDR> address{};
int numaddr = 0;
SysopRecord sysop;
PrimaryNetmail netmail_area;

namespace {

// The next white-space separated word of `s`, which moves on past it; empty
// at the end.
std::string_view next_word(std::string_view& s) {
    s = skip_white(s);
    std::size_t n = 0;
    while (n < s.size() && !is_white(s[n])) ++n;
    std::string_view w = s.substr(0, n);
    s.remove_prefix(n);
    return w;
}

// A configuration definition: "tag path options...". The passthrough and
// Squish marks are looked for among the options only, so that a tag or path
// that happens to hold "-0" or "-$" is taken as it is.
struct Definition {
    std::string_view tag, path, options;
};

std::optional<Definition> parse_definition(std::string_view text) {
    Definition d;
    d.tag = next_word(text);
    d.path = next_word(text);
    if (d.path.empty()) return std::nullopt;
    d.options = text;
    return d;
}

bool has(std::string_view text, std::string_view mark) {
    return text.find(mark) != std::string_view::npos;
}

void enter_area(std::string_view tag, std::string_view path, bool squish, bool echo) {
    Area* a = find_area(tag);
    if (!a) a = alloc_area();
    a->tag = tag;
    a->path = path;
    a->squish = squish;
    a->echo = echo;
    a->selected = false;
}

void add_addresses(std::string_view list) {
    for (std::string_view w = next_word(list); !w.empty(); w = next_word(list)) {
        if (numaddr >= static_cast<int>(MAXADDR)) return;
        ParseNetNode(w, address[numaddr], 0);
        ++numaddr;
    }
}

// Look-ups by tag go through an index of folded tags, so that reading a
// few thousand areas does not compare every tag with every other. Records
// appended by alloc_area are indexed lazily at the next look-up, which lets a
// caller fill the tag of a new record first.
std::unordered_map<std::string, std::size_t> tag_index;
std::size_t indexed = 0;

std::string fold(std::string_view tag) {
    std::string key(tag);
    for (char& c : key) c = lower_ascii(c);
    return key;
}

void catch_up_index() {
    if (indexed > area_root.size()) {
        tag_index.clear();
        indexed = 0;
    }
    // emplace keeps an existing entry: the first area of a tag wins.
    for (; indexed < area_root.size(); ++indexed)
        tag_index.emplace(fold(area_root[indexed].tag), indexed);
}

}  // namespace

Area* find_area(std::string_view tag) {
    catch_up_index();
    auto it = tag_index.find(fold(tag));
    if (it == tag_index.end()) return nullptr;
    return &area_root[it->second];
}

Area* alloc_area() {
    return &area_root.emplace_back();
}

void add_area(std::string_view text, bool echo, bool areasbbs, bool passthrough) {
    if (areasbbs) {
        if (!text.empty() && text.front() == '#') {
            if (!passthrough) return;
            text.remove_prefix(1);
        }
        bool squish = false;
        if (!text.empty() && text.front() == '$') {
            squish = true;
            text.remove_prefix(1);
        }
        std::string_view path = next_word(text);
        std::string_view tag = next_word(text);
        if (tag.empty()) return;
        // The first definition of a tag wins over any later AreasBBS line.
        if (find_area(tag)) return;
        enter_area(tag, path, squish, echo);
        return;
    }
    auto d = parse_definition(text);
    if (!d) return;
    if (!passthrough && has(d->options, "-0")) return;
    enter_area(d->tag, d->path, has(d->options, "-$"), echo);
}

void add_netarea(std::string_view text, bool passthrough) {
    auto d = parse_definition(text);
    if (!d) return;
    if (netmail_area.path.empty()) {
        netmail_area.path = d->path;
        netmail_area.squish = has(d->options, "-$");
    }
    add_area(text, false, false, passthrough);
}

void read_areasbbs(const std::string& name, bool passthrough) {
    CfgFile f = open_cfg_file(name);
    if (!f) {
        Error(0, 0, {"Error opening `", name, "'!"});
        return;
    }
    std::string line;
    // The first line is the system's description, whatever it looks like.
    if (!read_cfg_line(f.get(), CFG_LINE_MAX, line)) return;
    while (read_cfg_line(f.get(), CFG_LINE_MAX, line)) {
        if (!prepare_line(line)) continue;
        add_area(line, true, true, passthrough);
    }
}

void read_squish_cfg(const std::string& name, const char* areasbbs_override, bool passthrough) {
    CfgFile f = open_cfg_file(name);
    if (!f) Error(203, 0, {"Error opening `", name, "'!"});
    std::string line;
    while (read_cfg_line(f.get(), CFG_LINE_MAX, line)) {
        if (!prepare_line(line)) continue;
        std::optional<std::string_view> rest;
        switch (std::toupper(static_cast<unsigned char>(line[0]))) {
            case 'A':
                if ((rest = keyword_arg(line, "AreasBBS"))) {
                    read_areasbbs(areasbbs_override ? std::string(areasbbs_override)
                                                    : std::string(skip_white(*rest)),
                                  passthrough);
                } else if ((rest = keyword_arg(line, "Address"))) {
                    add_addresses(*rest);
                }
                break;
            case 'E':
                if ((rest = keyword_arg(line, "EchoArea")))
                    add_area(*rest, true, false, passthrough);
                break;
            case 'L':
                if ((rest = keyword_arg(line, "LocalArea")))
                    add_area(*rest, true, false, passthrough);
                break;
            case 'N':
                if ((rest = keyword_arg(line, "NetArea"))) add_netarea(*rest, passthrough);
                break;
            default:
                break;
        }
    }
}

void read_maximus_areas(const std::string& name) {
    Fd fd = OpenForReading(name.c_str());
    if (!fd) Error(206, 0, {"Error opening `", name, "'!"});

    std::vector<uint8_t> block(MAX_AREA_BLOCK);
    auto read_block = [&](off_t offset) -> std::span<const uint8_t> {
        ssize_t got = ReadAt(fd.get(), block.data(), block.size(), offset);
        return {block.data(), got > 0 ? static_cast<std::size_t>(got) : 0};
    };

    MaxArea first = MaxAreaDecode(read_block(0));
    if (first.magic != MAX_AREA_MAGIC) Error(206, 0, {"`", name, "' is not in Maximus-Format!"});
    // A record length of 0 would read the first record for ever: the file
    // then ends after it.
    const off_t reclen = first.reclen;
    for (off_t n = 0;; ++n) {
        std::span<const uint8_t> b = read_block(n * reclen);
        if (b.empty()) break;
        MaxArea rec = MaxAreaDecode(b);
        if (rec.magic != MAX_AREA_MAGIC) break;
        if ((rec.type & (MAX_TYPE_SDM | MAX_TYPE_SQUISH)) != 0 && !rec.tag.empty() &&
            !rec.path.empty())
            enter_area(rec.tag, rec.path, (rec.type & MAX_TYPE_SQUISH) != 0,
                       (rec.type & MAX_TYPE_ECHO) != 0);
        if (reclen == 0) break;
    }
}

void select_echotoss(const std::string& arg) {
    if (CfgFile f = open_cfg_file(arg)) {
        std::string line;
        while (read_cfg_line(f.get(), CFG_LINE_MAX, line)) {
            clean_line(line);
            if (Area* a = find_area(line)) a->selected = true;
        }
        return;
    }
    if (is_valid_pattern(arg) != 0) Error(210, 1, {"Invalid tag `", arg, "'!"});
    for (Area& a : area_root)
        if (stristok(std::string_view(a.tag), arg) == 1) a.selected = true;
}

void reset_config() {
    area_root.clear();
    tag_index.clear();
    indexed = 0;
    address = {};
    numaddr = 0;
    sysop = SysopRecord{};
    netmail_area = PrimaryNetmail{};
}
