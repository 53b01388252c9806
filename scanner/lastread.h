// The files that keep an area's position between runs, and the name of a
// *.MSG message file. Every number is stored little-endian.
//
// Squish lastread file "<path>.sql": one 4-byte message UID per user number,
// the entry of user n at offset 4 * n; 0 means nothing read yet.
//
// *.MSG stamp file "<path>/nalo.tim":
//   offset 0   4 bytes   start time of the run that wrote it
//   offset 4   12-byte records, told apart by their first word:
//     a message number (1-65535): a file handled (SeenFile):
//                        number, change time seconds, change time nanoseconds
//     0, and behind it 0xFFFFFFFF: the two records of a file whose contents
//                        were handled (HandledFile):
//                        0, number, modification time seconds (low 32 bits);
//                        0xFFFFFFFF, modification time nanoseconds, size (low 32 bits)
//   A run that stores the area's position writes the stamp, the SeenFile
//   records, then the HandledFile records, each sorted by number; a scan
//   appends both kinds of the files it handles as it goes.
//   Runs that know only SeenFile records read the others as entries of the
//   numbers 0 and 0xFFFFFFFF, which no file has, with a change time below
//   any start time, so that they drop them when they write the file.
#ifndef NALO_SCANNER_LASTREAD_H
#define NALO_SCANNER_LASTREAD_H

#include <sys/types.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// A *.MSG message file whose contents a run handled, or found handled by
// the runs before: its number, modification time and size as they were
// then. The change time moves with a chmod, a chown, a touch of the access
// time and a copy, which leave the contents as they were; the modification
// time moves when a tosser or an editor writes the file. A file whose
// change time the stamp lets through is new only when it is not listed so.
struct HandledFile {
    uint32_t number = 0;
    uint32_t seconds = 0;  // modification time, its low 32 bits
    uint32_t nanoseconds = 0;
    uint32_t size = 0;  // its low 32 bits
    auto operator<=>(const HandledFile&) const = default;
};
constexpr std::size_t HANDLED_SIZE = 2 * SEEN_SIZE;
using HandledBytes = std::array<uint8_t, HANDLED_SIZE>;
// The first words of its two records.
constexpr uint32_t HANDLED_MARK = 0;
constexpr uint32_t HANDLED_REST_MARK = 0xFFFFFFFF;

HandledBytes encode_handled(const HandledFile& f);
// Nothing when the two records are not those of a HandledFile.
std::optional<HandledFile> decode_handled(std::span<const uint8_t, HANDLED_SIZE> bytes);

// A whole stamp file as read: a file shorter than the stamp reads as stamp
// 0, and a last entry cut short is no entry, nor is a record of a
// HandledFile without its other one (a write cut short, or what a shorter
// file written over a longer one left behind it). The lists keep file order.
struct StampFile {
    uint32_t stamp = 0;
    std::vector<SeenFile> seen;
    std::vector<HandledFile> handled;
};
StampFile decode_stamp_file(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_stamp_file(const StampFile& file);

// The most bytes of a stamp file that are read: every file listed in both
// kinds, and twice as much again that scans stopped before they stored the
// area's position appended.
constexpr std::size_t MAX_STAMP_FILE = STAMP_SIZE + 3 * (SEEN_SIZE + HANDLED_SIZE) * MAX_SEEN;

#endif
