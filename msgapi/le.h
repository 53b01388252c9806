// Little-endian integers and DOS stamps in stored records.
#ifndef NALO_MSGAPI_LE_H
#define NALO_MSGAPI_LE_H

#include <cstdint>

#include "msgapi.h"

// Converts between byte buffers and integers by shifting, so results do not depend on the host's
// byte order or on alignment; bytes 34 12 read as 0x1234. The stamp functions build on the 16-bit
// pair and use four bytes.
inline uint16_t GetLe16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t GetLe32(const uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
    // reach the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// A stamp is stored date first.
inline DosStamp GetStamp(const uint8_t* p) {
    return DosStamp{GetLe16(p), GetLe16(p + 2)};
}
inline void PutStamp(uint8_t* p, const DosStamp& s) {
    PutLe16(p, s.date);
    PutLe16(p + 2, s.time);
}

#endif
