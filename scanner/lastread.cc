/*
 * Builds the names of an area's position files and converts their contents between structs and
 * little-endian bytes. It does no file access itself: callers read or write the bytes at the names
 * and offsets given here. The fixed-size encoders and decoders are inverse pairs, and the two
 * stamp file functions at the end assemble a whole file from them. The decoding side has to cope
 * with records a stopped write left incomplete.
 */
#include "scanner/lastread.h"

#include "util/le.h"

std::string squish_lastread_name(const std::string& area_path) {
    return area_path + ".sql";
}

std::string jam_position_name(const std::string& area_path) {
    return area_path + ".nlr";
}

std::string base_position_name(const Area& area) {
    // Every format but Jam gets the Squish name, a *.MSG area too, though its position is kept in
    // the stamp file.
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
    // The largest user number, 65535, gives offset 262140.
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

HandledBytes encode_handled(const HandledFile& f) {
    // The array starts uninitialized, so the six writes must cover all 24 bytes. Each 12-byte half
    // opens with its own mark, which lets a reader stepping by 12 recognize either half alone.
    HandledBytes b;
    PutLe32(b.data(), HANDLED_MARK);
    PutLe32(b.data() + 4, f.number);
    PutLe32(b.data() + 8, f.seconds);
    PutLe32(b.data() + 12, HANDLED_REST_MARK);
    PutLe32(b.data() + 16, f.nanoseconds);
    PutLe32(b.data() + 20, f.size);
    return b;
}

std::optional<HandledFile> decode_handled(std::span<const uint8_t, HANDLED_SIZE> bytes) {
    if (GetLe32(bytes.data()) != HANDLED_MARK || GetLe32(bytes.data() + 12) != HANDLED_REST_MARK)
        return std::nullopt;
    return HandledFile{GetLe32(bytes.data() + 4), GetLe32(bytes.data() + 8),
                       GetLe32(bytes.data() + 16), GetLe32(bytes.data() + 20)};
}

StampFile decode_stamp_file(std::span<const uint8_t> bytes) {
    StampFile file;
    if (bytes.size() < STAMP_SIZE) return file;
    file.stamp = decode_stamp(bytes.first<STAMP_SIZE>());
    std::size_t at = STAMP_SIZE;
    // The position stays at 4 plus a multiple of 12. In a 50-byte file three records end at 40,
    // and the last 10 bytes are ignored.
    while (at + SEEN_SIZE <= bytes.size()) {
        const uint32_t first = GetLe32(bytes.data() + at);
        if (first != HANDLED_MARK && first != HANDLED_REST_MARK) {
            file.seen.push_back(decode_seen(bytes.subspan(at).first<SEEN_SIZE>()));
            at += SEEN_SIZE;
            continue;
        }
        if (at + HANDLED_SIZE <= bytes.size()) {
            if (auto f = decode_handled(bytes.subspan(at).first<HANDLED_SIZE>())) {
                file.handled.push_back(*f);
                at += HANDLED_SIZE;
                continue;
            }
        }
        // Steps over one record, not two, because a whole pair may follow directly. With a lone
        // first half at 4 and a pair at 16, the word at 16 is 0 instead of the second mark, so the
        // pair is decoded on the next pass.
        at += SEEN_SIZE;  // half of a HandledFile: nothing
    }
    return file;
}

std::vector<uint8_t> encode_stamp_file(const StampFile& file) {
    std::vector<uint8_t> bytes;
    // Two seen files and one handled file take 4 + 24 + 24 = 52 bytes.
    bytes.reserve(STAMP_SIZE + SEEN_SIZE * file.seen.size() + HANDLED_SIZE * file.handled.size());
    const StampBytes stamp = encode_stamp(file.stamp);
    bytes.insert(bytes.end(), stamp.begin(), stamp.end());
    // The lists are written in the order given, so sorting is up to the caller. A SeenFile
    // numbered 0 or 0xFFFFFFFF would be read back as half of a HandledFile.
    for (const SeenFile& f : file.seen) {
        const SeenBytes b = encode_seen(f);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    for (const HandledFile& f : file.handled) {
        const HandledBytes b = encode_handled(f);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    return bytes;
}
