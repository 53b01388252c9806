// The form of a FidoNet address text, [zone ':'] [net '/'] node ['.' point],
// which the scanner's parser and the library's share; they differ in how a
// part is written (their wildcards), which each says through a syntax.
#ifndef NALO_UTIL_ADDRESS_H
#define NALO_UTIL_ADDRESS_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/ascii.h"

enum class AddressPart { Zone, Net, Node, Point };

// The decimal number at text[pos]: leading white space and a sign allowed,
// reading stops at the first non-digit, no digits give 0; its low 16 bits.
uint16_t ReadNumber16(std::string_view text, size_t pos = 0);

// Finds the parts `text` holds (it ends at its first NUL or at the end of
// the view) and hands each to the syntax, which stores it as it sees fit:
//   void Part(AddressPart part, std::string_view text, size_t at)
//       the part that begins at text[at] (at the end for an empty point);
//   size_t BareNet(std::string_view text, size_t at)
//       the bytes at text[at] that stand for the net where there is no '/';
//   size_t AfterNode(std::string_view text, size_t at)
//       the bytes of the node at text[at] to step over before its digits.
// A zone is read only when the text holds a ':' and a net only when it holds
// a '/'; a text that begins with '.' has no node.
template <typename Syntax>
void WalkAddress(std::string_view text, Syntax& syntax) {
    constexpr size_t npos = std::string_view::npos;
    text = text.substr(0, text.find('\0'));
    size_t pos = 0;
    if (text.find(':') != npos) {
        syntax.Part(AddressPart::Zone, text, 0);
        pos = TokenStart(text, 0, ":", 2);
        if (pos == npos) return;
    }
    if (pos < text.size()) {
        if (text.find('/') != npos) {
            syntax.Part(AddressPart::Net, text, pos);
            pos = TokenStart(text, pos, "/", 2);
            if (pos == npos) return;
        } else {
            pos += syntax.BareNet(text, pos);
        }
    }
    if (pos < text.size() && text[0] != '.') {
        syntax.Part(AddressPart::Node, text, pos);
        pos += syntax.AfterNode(text, pos);
    }
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos >= text.size() || text[pos] != '.') return;
    syntax.Part(AddressPart::Point, text, pos + 1);
}

#endif
