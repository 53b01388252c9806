// One record of a Maximus area file. Only the fields the scanner uses are
// kept; all numbers are little-endian on disk.
//
//   offset   0  4 bytes  magic "ADAT"
//   offset   4  2 bytes  record length (only the first record's is used)
//   offset  48  2 bytes  area type: bit 0 *.MSG, bit 1 Squish, bit 7 echomail
//   offset  50 80 bytes  message-base path, NUL-terminated
//   offset 130           area tag, NUL-terminated
#ifndef NALO_CONFIG_MAXAREA_H
#define NALO_CONFIG_MAXAREA_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr uint32_t MAX_AREA_MAGIC = 0x54414441;  // "ADAT"
constexpr uint16_t MAX_TYPE_SDM = 0x0001;
constexpr uint16_t MAX_TYPE_SQUISH = 0x0002;
constexpr uint16_t MAX_TYPE_ECHO = 0x0080;

constexpr std::size_t MAX_OFS_RECLEN = 4;
constexpr std::size_t MAX_OFS_TYPE = 48;
constexpr std::size_t MAX_OFS_PATH = 50;
constexpr std::size_t MAX_PATH_FIELD = 80;
constexpr std::size_t MAX_OFS_TAG = 130;

// Bytes read for one record, wherever the record length puts it. It is the
// larger of the two record sizes the area file has been written with, so
// the tag of any real record lies inside it.
constexpr std::size_t MAX_AREA_BLOCK = 1248;

struct MaxArea {
    uint32_t magic = MAX_AREA_MAGIC;
    uint16_t reclen = 0;
    uint16_t type = 0;
    std::string path;  // at most 79 characters are stored
    std::string tag;
};

// Decodes the record that begins `block`. A short block (the end of the
// file) reads as if zero bytes followed it; the path ends at its field's end
// and the tag at the end of the block when no NUL comes first.
MaxArea MaxAreaDecode(std::span<const uint8_t> block);

// Encodes a record of `a.reclen` bytes, or of as many as the tag needs when
// that is more; unused bytes are zero.
std::vector<uint8_t> MaxAreaEncode(const MaxArea& a);

#endif
