/*
 * Turns the bytes of one area record into a MaxArea and back. Decoding goes through bounds-checked
 * getters, so a block of any length is accepted: a number that does not fit whole reads as 0 and a
 * text stops at the block's end. The magic is passed on as found, which leaves comparing it to the
 * caller.
 */
#include "config/maxarea.h"

#include <algorithm>

#include "util/le.h"

namespace {

// A number at `ofs`, 0 when the block ends before it.
uint16_t get16(std::span<const uint8_t> b, std::size_t ofs) {
    return ofs + 2 > b.size() ? 0 : GetLe16(b.data() + ofs);
}

uint32_t get32(std::span<const uint8_t> b, std::size_t ofs) {
    return ofs + 4 > b.size() ? 0 : GetLe32(b.data() + ofs);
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
    // At least 131 bytes even for reclen 0 and an empty tag, so the fixed fields below fit.
    std::vector<uint8_t> b(std::max<std::size_t>(a.reclen, MAX_OFS_TAG + a.tag.size() + 1), 0);
    PutLe32(b.data(), a.magic);
    PutLe16(b.data() + MAX_OFS_RECLEN, a.reclen);
    PutLe16(b.data() + MAX_OFS_TYPE, a.type);
    // After at most 79 characters the field's last byte is still zero from the fill and ends the
    // path.
    std::size_t plen = std::min(a.path.size(), MAX_PATH_FIELD - 1);
    std::copy_n(a.path.begin(), plen, b.begin() + MAX_OFS_PATH);
    std::copy(a.tag.begin(), a.tag.end(), b.begin() + MAX_OFS_TAG);
    return b;
}
