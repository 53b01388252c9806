// Little-endian numbers as stored on disk: built for writing a file by hand,
// and read back out of a file's bytes at an offset.
#ifndef NALO_TESTSUPPORT_BYTES_H
#define NALO_TESTSUPPORT_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string le16(uint16_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

inline std::string le32(uint32_t v) {
    return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16));
}

// Reads past the end throw std::out_of_range.
inline uint16_t get_le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s.at(at)) |
                                 static_cast<unsigned char>(s.at(at + 1)) << 8);
}

inline uint32_t get_le32(const std::string& s, size_t at) {
    return get_le16(s, at) | static_cast<uint32_t>(get_le16(s, at + 2)) << 16;
}

#endif
