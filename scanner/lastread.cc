/*
 * Builds the names of the files that hold an area's position and converts their contents between
 * numbers and little-endian bytes. Nothing here opens a file: callers pass in and get back names,
 * offsets and byte buffers. The whole-file stamp functions are built on the single-stamp and
 * single-entry ones, so an entry's layout is set in one encode and decode pair.
 */
#include "scanner/lastread.h"

#include "util/le.h"

std::string squish_lastread_name(const std::string& area_path) {
    return area_path + ".sql";
}

std::string jam_position_name(const std::string& area_path) {
    return area_path + ".nlr";
}

// Every format other than Jam gets the Squish name; a *.MSG area's stamp is named by
// sdm_stamp_name.
std::string base_position_name(const Area& area) {
    return area.format == AreaFormat::Jam ? jam_position_name(area.path)
                                          : squish_lastread_name(area.path);
}

std::string sdm_stamp_name(const std::string& area_path) {
    return area_path + "/nalo.tim";
}

std::string sdm_message_name(const std::string& dir, uint32_t n) {
    return dir + "/" + std::to_string(n) + ".msg";
}

off_t lastread_offset(uint16_t user_number) {
    return off_t{LASTREAD_SIZE} * user_number;
}

LastreadBytes encode_lastread(uint32_t uid) {
    LastreadBytes b;
    PutLe32(b.data(), uid);
    return b;
}

uint32_t decode_lastread(std::span<const uint8_t, LASTREAD_SIZE> bytes) {
    return GetLe32(bytes.data());
}

StampBytes encode_stamp(uint32_t start_time) {
    StampBytes b;
    PutLe32(b.data(), start_time);
    return b;
}

uint32_t decode_stamp(std::span<const uint8_t, STAMP_SIZE> bytes) {
    return GetLe32(bytes.data());
}

SeenBytes encode_seen(const SeenFile& f) {
    SeenBytes b;
    PutLe32(b.data(), f.number);
    PutLe32(b.data() + 4, f.seconds);
    PutLe32(b.data() + 8, f.nanoseconds);
    return b;
}

SeenFile decode_seen(std::span<const uint8_t, SEEN_SIZE> bytes) {
    return {GetLe32(bytes.data()), GetLe32(bytes.data() + 4), GetLe32(bytes.data() + 8)};
}

StampFile decode_stamp_file(std::span<const uint8_t> bytes) {
    StampFile file;
    // first<STAMP_SIZE>() needs that many bytes, so a shorter file leaves here with stamp 0 and no
    // entries.
    if (bytes.size() < STAMP_SIZE) return file;
    file.stamp = decode_stamp(bytes.first<STAMP_SIZE>());
    // Only whole entries are read: of 20 bytes, the entry at 4 ends at 16 and the next would end
    // at 28, so the last 4 bytes are dropped.
    for (std::size_t at = STAMP_SIZE; at + SEEN_SIZE <= bytes.size(); at += SEEN_SIZE)
        file.seen.push_back(decode_seen(bytes.subspan(at).first<SEEN_SIZE>()));
    return file;
}

std::vector<uint8_t> encode_stamp_file(const StampFile& file) {
    std::vector<uint8_t> bytes;
    bytes.reserve(STAMP_SIZE + SEEN_SIZE * file.seen.size());
    const StampBytes stamp = encode_stamp(file.stamp);
    bytes.insert(bytes.end(), stamp.begin(), stamp.end());
    for (const SeenFile& f : file.seen) {
        const SeenBytes b = encode_seen(f);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    return bytes;
}
