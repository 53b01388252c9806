#include "config/maxarea.h"

#include <algorithm>

namespace {

uint16_t get16(std::span<const uint8_t> b, std::size_t ofs) {
    if (ofs + 2 > b.size()) return 0;
    return static_cast<uint16_t>(b[ofs] | (b[ofs + 1] << 8));
}

uint32_t get32(std::span<const uint8_t> b, std::size_t ofs) {
    if (ofs + 4 > b.size()) return 0;
    return static_cast<uint32_t>(b[ofs]) | (static_cast<uint32_t>(b[ofs + 1]) << 8) |
           (static_cast<uint32_t>(b[ofs + 2]) << 16) | (static_cast<uint32_t>(b[ofs + 3]) << 24);
}

// The NUL-terminated text at `ofs`, read no further than `ofs + max` and the
// end of the block.
std::string get_text(std::span<const uint8_t> b, std::size_t ofs, std::size_t max) {
    if (ofs >= b.size()) return {};
    std::size_t end = std::min(b.size(), ofs + max);
    std::string s;
    for (std::size_t i = ofs; i < end && b[i] != 0; ++i) s.push_back(static_cast<char>(b[i]));
    return s;
}

void put16(std::vector<uint8_t>& b, std::size_t ofs, uint16_t v) {
    b[ofs] = static_cast<uint8_t>(v);
    b[ofs + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

MaxArea MaxAreaDecode(std::span<const uint8_t> block) {
    MaxArea a;
    a.magic = get32(block, 0);
    a.reclen = get16(block, MAX_OFS_RECLEN);
    a.type = get16(block, MAX_OFS_TYPE);
    a.path = get_text(block, MAX_OFS_PATH, MAX_PATH_FIELD);
    a.tag = get_text(block, MAX_OFS_TAG, block.size());
    return a;
}

std::vector<uint8_t> MaxAreaEncode(const MaxArea& a) {
    std::vector<uint8_t> b(std::max<std::size_t>(a.reclen, MAX_OFS_TAG + a.tag.size() + 1), 0);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(a.magic >> (8 * i));
    put16(b, MAX_OFS_RECLEN, a.reclen);
    put16(b, MAX_OFS_TYPE, a.type);
    std::size_t plen = std::min(a.path.size(), MAX_PATH_FIELD - 1);
    std::copy_n(a.path.begin(), plen, b.begin() + MAX_OFS_PATH);
    std::copy(a.tag.begin(), a.tag.end(), b.begin() + MAX_OFS_TAG);
    return b;
}
