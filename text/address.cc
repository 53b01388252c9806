/*
 * Reads FidoNet addresses, compares them with patterns and finds attribute names in text.
 * ParseNetNode hands WalkAddress a StarSyntax, which writes parts straight into the caller's
 * address. strattr relies on stristr, which steps through the text with ischin, so that the second
 * byte of a two-byte character is not taken for a letter.
 */
#include "text/address.h"

#include <cstdio>
#include <cstring>

#include "util/address.h"

namespace {

// A '*' part is the wildcard, or leaves the part alone without wildcards.
struct StarSyntax {
    NetAddress& addr;
    int wildcards;

    static bool Star(std::string_view text, std::size_t at) {
        return at < text.size() && text[at] == '*';
    }
    void Part(AddressPart part, std::string_view text, std::size_t at) {
        uint16_t& value = part == AddressPart::Zone   ? addr.zone
                          : part == AddressPart::Net  ? addr.net
                          : part == AddressPart::Node ? addr.node
                                                      : addr.point;
        // With wildcards off, a '*' takes neither branch and the caller's value stays.
        if (!Star(text, at))
            value = ReadNumber16(text, at);
        else if (wildcards)
            value = ADDR_ANY;
    }
    std::size_t BareNet(std::string_view, std::size_t) { return 0; }
    std::size_t AfterNode(std::string_view text, std::size_t at) { return Star(text, at) ? 1 : 0; }
};

}  // namespace

void ParseNetNode(std::string_view text, NetAddress& addr, int wildcards) {
    StarSyntax syntax{addr, wildcards};
    WalkAddress(text, syntax);
}

int same_addr(const NetAddress& pattern, const NetAddress& addr) {
    // ADDR_ANY is tested on the pattern side only; in an address it is an ordinary value.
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
    // Plain char may be signed, which would make 0x81 negative and fail the range test.
    auto first = static_cast<unsigned char>(p[0]);
    if (first < 0x81 || first > 0xFE) return 0;
    auto second = static_cast<unsigned char>(p[1]);
    return (second >= 0x40 && second <= 0x7E) || (second >= 0xA1 && second <= 0xFE) ? 1 : 0;
}

const char* stristr(const char* text, const char* name) {
    if (!text || !name) return nullptr;
    // A pair's second byte is at least 0x40, so a step of two cannot jump over the NUL.
    for (const char* start = text;; start += ischin(start) ? 2 : 1) {
        const char* t = start;
        const char* n = name;
        // Names are single-byte text, so a two-byte unit on either side ends
        // the comparison without a match.
        while (*n && *t && !ischin(t) && !ischin(n) && *t == *n) {
            ++t;
            ++n;
        }
        // An empty name fits at the first position, even in an empty text, because this comes
        // before the test for the end.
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
    // Names inside longer words count too: "KSent" also holds "Sent" and sets both bits. A null
    // text gives 0.
    for (const auto& entry : names)
        if (stristr(text, entry.name)) mask |= entry.bit;
    return mask;
}

std::string addr_text(const NetAddress& addr) {
    // The longest result, "65535:65535/65535.65535", takes 23 characters and the NUL.
    char text[32];
    std::snprintf(text, sizeof text, "%u:%u/%u.%u", addr.zone, addr.net, addr.node, addr.point);
    return text;
}
