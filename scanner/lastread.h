// The files that keep an area's position between runs, and the name of a
// *.MSG message file. Every number is stored little-endian.
//
// Squish lastread file "<path>.sql": one 4-byte message UID per user number,
// the entry of user n at offset 4 * n; 0 means nothing read yet.
//
// *.MSG stamp file "<path>/nalo.tim":
//   offset 0   4 bytes   start time of the run that wrote it
//   offset 4  12 bytes   per message file handled (SeenFile):
//                        number, change time seconds, change time nanoseconds
#ifndef NALO_SCANNER_LASTREAD_H
#define NALO_SCANNER_LASTREAD_H

#include <sys/types.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config/area.h"

// The file names.
std::string squish_lastread_name(const std::string& area_path);  // "<path>.sql"
// NALO's own position in a JAM base, "<path>.nlr": the base's .jlr records
// belong to the users of the BBS. Its entries are those of a Squish
// lastread file, holding message numbers (which JAM keeps for good).
std::string jam_position_name(const std::string& area_path);
// The position file of a base of either format.
std::string base_position_name(const Area& area);
std::string sdm_stamp_name(const std::string& area_path);          // "<path>/nalo.tim"
std::string sdm_message_name(const std::string& dir, uint32_t n);  // "<dir>/<n>.msg"

// A Squish lastread entry.
constexpr std::size_t LASTREAD_SIZE = 4;
using LastreadBytes = std::array<uint8_t, LASTREAD_SIZE>;

// Where the entry of `user_number` lies in the file.
off_t lastread_offset(uint16_t user_number);
LastreadBytes encode_lastread(uint32_t uid);
uint32_t decode_lastread(std::span<const uint8_t, LASTREAD_SIZE> bytes);

// The stamp that opens a stamp file.
constexpr std::size_t STAMP_SIZE = 4;
using StampBytes = std::array<uint8_t, STAMP_SIZE>;

StampBytes encode_stamp(uint32_t start_time);
uint32_t decode_stamp(std::span<const uint8_t, STAMP_SIZE> bytes);

// A *.MSG message file that a run handled, with the change time it had
// afterwards. The next run's stamp is this run's start time, and it lets
// through every file changed at or after it: also the mail tossed in the
// second the run started in, and the files this run rewrote by marking them
// received. Those were handled already, so each run lists the ones it
// handled behind the stamp, and the next run passes over a listed file as
// long as its change time is still the listed one.
struct SeenFile {
    uint32_t number = 0;
    uint32_t seconds = 0;
    uint32_t nanoseconds = 0;
    auto operator<=>(const SeenFile&) const = default;
};
constexpr std::size_t SEEN_SIZE = 12;
constexpr std::size_t MAX_SEEN = 65535;  // *.MSG numbers are 16-bit
using SeenBytes = std::array<uint8_t, SEEN_SIZE>;

SeenBytes encode_seen(const SeenFile& f);
SeenFile decode_seen(std::span<const uint8_t, SEEN_SIZE> bytes);

// A whole stamp file as read: a file shorter than the stamp reads as stamp
// 0, and a last entry cut short is no entry. The list keeps file order.
struct StampFile {
    uint32_t stamp = 0;
    std::vector<SeenFile> seen;
};
StampFile decode_stamp_file(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_stamp_file(const StampFile& file);

// The most bytes a stamp file of any use can hold.
constexpr std::size_t MAX_STAMP_FILE = STAMP_SIZE + SEEN_SIZE * MAX_SEEN;

#endif
