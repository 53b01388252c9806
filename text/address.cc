#include "text/address.h"

#include <cstdio>
#include <cstring>

#include "text/strings.h"

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal number at text[pos]: leading white space and a sign allowed,
// stops at the first non-digit, no digits give 0; kept as its low 16 bits.
uint16_t read_number(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_white(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    uint32_t value = 0;  // wraps; only the low 16 bits are kept
    for (; pos < text.size() && is_digit(text[pos]); ++pos) value = value * 10 + (text[pos] - '0');
    if (negative) value = 0u - value;
    return static_cast<uint16_t>(value);
}

// One address part at text[pos]; a '*' is the wildcard or nothing.
void read_part(std::string_view text, std::size_t pos, uint16_t& part, int wildcards) {
    if (pos < text.size() && text[pos] == '*') {
        if (wildcards) part = ADDR_ANY;
        return;
    }
    part = read_number(text, pos);
}

// Position of token n of text[from...] between delimiters, or npos.
std::size_t token(std::string_view text, std::size_t from, std::string_view delims, int n) {
    auto is_delim = [&](char c) { return delims.find(c) != std::string_view::npos; };
    std::size_t i = from;
    if (n < 1 || i >= text.size()) return std::string_view::npos;
    while (i < text.size() && is_delim(text[i])) ++i;
    if (i >= text.size()) return std::string_view::npos;
    int count = 1;
    std::size_t start = i;
    for (; count < n && i < text.size(); ++i) {
        // The end of the text counts as a non-delimiter here.
        if (is_delim(text[i]) && (i + 1 == text.size() || !is_delim(text[i + 1]))) {
            ++count;
            start = i + 1;
        }
    }
    return count == n ? start : std::string_view::npos;
}

}  // namespace

const char* firstchar(const char* text, const char* delims, int n) {
    if (!text || !delims) return nullptr;
    std::size_t pos = token(text, 0, delims, n);
    return pos == std::string_view::npos ? nullptr : text + pos;
}

char* firstchar(char* text, const char* delims, int n) {
    return const_cast<char*>(firstchar(static_cast<const char*>(text), delims, n));
}

void ParseNetNode(std::string_view text, NetAddress& addr, int wildcards) {
    text = text.substr(0, text.find('\0'));
    std::size_t pos = 0;
    if (text.find(':') != std::string_view::npos) {
        read_part(text, 0, addr.zone, wildcards);
        pos = token(text, 0, ":", 2);
        if (pos == std::string_view::npos) return;
    }
    if (pos < text.size() && text.find('/') != std::string_view::npos) {
        read_part(text, pos, addr.net, wildcards);
        pos = token(text, pos, "/", 2);
        if (pos == std::string_view::npos) return;
    }
    if (pos < text.size() && text[0] != '.') {
        read_part(text, pos, addr.node, wildcards);
        if (text[pos] == '*') ++pos;
    }
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != '.') return;
    ++pos;
    if (pos >= text.size()) {
        addr.point = 0;
        return;
    }
    read_part(text, pos, addr.point, wildcards);
}

int same_addr(const NetAddress& pattern, const NetAddress& addr) {
    auto fits = [](uint16_t p, uint16_t a) { return p == a || p == ADDR_ANY; };
    return fits(pattern.zone, addr.zone) && fits(pattern.net, addr.net) &&
                   fits(pattern.node, addr.node) && fits(pattern.point, addr.point)
               ? 1
               : 0;
}

int is_addr(const NetAddress& addr) {
    return (addr.zone | addr.net | addr.node | addr.point) != 0 ? 1 : 0;
}

int ischin(const char* p) {
    auto first = static_cast<unsigned char>(p[0]);
    if (first < 0x81 || first > 0xFE) return 0;
    auto second = static_cast<unsigned char>(p[1]);
    return (second >= 0x40 && second <= 0x7E) || (second >= 0xA1 && second <= 0xFE) ? 1 : 0;
}

const char* stristr(const char* text, const char* name) {
    if (!text || !name) return nullptr;
    for (const char* start = text;; start += ischin(start) ? 2 : 1) {
        const char* t = start;
        const char* n = name;
        // Names are single-byte text, so a two-byte unit on either side ends
        // the comparison without a match.
        while (*n && *t && !ischin(t) && !ischin(n) && *t == *n) {
            ++t;
            ++n;
        }
        if (!*n) return start;
        if (!*start) return nullptr;
    }
}

uint32_t strattr(const char* text) {
    static const struct {
        const char* name;
        uint32_t bit;
    } names[] = {
        {"Priv", AttrPrivate},     {"Crash", AttrCrash},     {"CRA", AttrCrash},
        {"RCV", AttrRead},         {"Received", AttrRead},   {"Read", AttrRead},
        {"Sent", AttrSent},        {"SNT", AttrSent},        {"File", AttrFile},
        {"ATT", AttrFile},         {"Attach", AttrFile},     {"KSent", AttrKillSent},
        {"Kill", AttrKillSent},    {"KSNT", AttrKillSent},   {"Local", AttrLocal},
        {"LOC", AttrLocal},        {"Hold", AttrHold},       {"HLD", AttrHold},
        {"Freq", AttrFileRequest}, {"FRQ", AttrFileRequest}, {"RRQ", AttrReceiptRequest},
        {"CPT", AttrIsReceipt},
    };
    uint32_t mask = 0;
    for (const auto& entry : names)
        if (stristr(text, entry.name)) mask |= entry.bit;
    return mask;
}

std::string addr_text(const NetAddress& addr) {
    char text[32];
    std::snprintf(text, sizeof text, "%u:%u/%u.%u", addr.zone, addr.net, addr.node, addr.point);
    return text;
}
