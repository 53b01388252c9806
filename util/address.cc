// Numbers of address texts.
#include "util/address.h"

uint16_t ReadNumber16(std::string_view text, size_t pos) {
    while (pos < text.size() && is_white(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    uint32_t value = 0;  // wraps; only the low 16 bits are kept
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        value = value * 10 + uint32_t(text[pos] - '0');
    return uint16_t(negative ? 0u - value : value);
}
