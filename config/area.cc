// Entering area definitions and own addresses into a Config, and looking
// areas up by tag.
#include "config/area.h"

#include <optional>

#include "config/cfgline.h"
#include "config/config.h"
#include "text/address.h"
#include "text/strings.h"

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
// format marks are looked for among the options only, so that a tag or path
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

// "-J" is an option word of its own: the tosser's options never use it, and
// a word that merely holds it ("-Jx", an address) is not the mark.
bool has_word(std::string_view text, std::string_view word) {
    for (std::string_view w = next_word(text); !w.empty(); w = next_word(text))
        if (w == word) return true;
    return false;
}

// JAM wins over Squish when a line carries both marks; the configuration
// check warns about such a line.
AreaFormat format_of(std::string_view options) {
    if (has_word(options, "-J")) return AreaFormat::Jam;
    return has(options, "-$") ? AreaFormat::Squish : AreaFormat::Sdm;
}

std::string fold(std::string_view tag) {
    std::string key(tag);
    for (char& c : key) c = lower_ascii(c);
    return key;
}

void catch_up_index(Config& config) {
    AreaIndex& index = config.area_index;
    if (index.indexed > config.area_root.size()) {
        index.tags.clear();
        index.indexed = 0;
    }
    // emplace keeps an existing entry: the first area of a tag wins.
    for (; index.indexed < config.area_root.size(); ++index.indexed)
        index.tags.emplace(fold(config.area_root[index.indexed].tag), index.indexed);
}

}  // namespace

Area* find_area(Config& config, std::string_view tag) {
    catch_up_index(config);
    auto it = config.area_index.tags.find(fold(tag));
    if (it == config.area_index.tags.end()) return nullptr;
    return &config.area_root[it->second];
}

Area* alloc_area(Config& config) {
    return &config.area_root.emplace_back();
}

bool marked_squish_and_jam(std::string_view text) {
    auto d = parse_definition(text);
    return d && has(d->options, "-$") && has_word(d->options, "-J");
}

const char* area_format_name(AreaFormat format) {
    switch (format) {
        case AreaFormat::Squish:
            return "Squish";
        case AreaFormat::Jam:
            return "JAM";
        case AreaFormat::Sdm:
            break;
    }
    return "*.MSG";
}

void enter_area(Config& config, std::string_view tag, std::string_view path, AreaFormat format,
                bool echo) {
    Area* a = find_area(config, tag);
    if (!a) a = alloc_area(config);
    a->tag = tag;
    a->path = path;
    a->format = format;
    a->echo = echo;
    a->selected = false;
}

void add_addresses(Config& config, std::string_view list) {
    for (std::string_view w = next_word(list); !w.empty(); w = next_word(list)) {
        if (config.numaddr >= static_cast<int>(MAXADDR)) return;
        ParseNetNode(w, config.address[static_cast<std::size_t>(config.numaddr)], 0);
        ++config.numaddr;
    }
}

void add_area(Config& config, std::string_view text, bool echo, bool areasbbs, bool passthrough) {
    if (areasbbs) {
        if (!text.empty() && text.front() == '#') {
            if (!passthrough) return;
            text.remove_prefix(1);
        }
        AreaFormat format = AreaFormat::Sdm;
        if (!text.empty() && text.front() == '$') {
            format = AreaFormat::Squish;
            text.remove_prefix(1);
        }
        std::string_view path = next_word(text);
        std::string_view tag = next_word(text);
        if (tag.empty()) return;
        // The first definition of a tag wins over any later AreasBBS line.
        if (find_area(config, tag)) return;
        enter_area(config, tag, path, format, echo);
        return;
    }
    auto d = parse_definition(text);
    if (!d) return;
    if (!passthrough && has(d->options, "-0")) return;
    enter_area(config, d->tag, d->path, format_of(d->options), echo);
}

void add_netarea(Config& config, std::string_view text, bool passthrough) {
    auto d = parse_definition(text);
    if (!d) return;
    if (config.netmail_area.path.empty()) {
        config.netmail_area.path = d->path;
        config.netmail_area.format = format_of(d->options);
    }
    add_area(config, text, false, false, passthrough);
}
