// JAM back end: the stored records, byte by byte in little-endian order, and
// the CRC the layout uses.
#include <cstring>

#include "api_jam.h"
#include "util/le.h"

// The fields take the first 24 bytes and the memset zeroes the rest of the record. JamBaseDecode
// reads only those 24, so anything stored behind them is gone once a record is decoded and encoded
// again.
void JamBaseEncode(const JamBase& b, std::span<uint8_t, JAM_BASE_SIZE> out) {
    uint8_t* p = out.data();
    std::memset(p, 0, JAM_BASE_SIZE);
    std::memcpy(p, b.signature.data(), 4);
    PutLe32(p + 4, b.date_created);
    PutLe32(p + 8, b.mod_counter);
    PutLe32(p + 12, b.active_msgs);
    PutLe32(p + 16, b.password_crc);
    PutLe32(p + 20, b.base_msg_num);
}

JamBase JamBaseDecode(std::span<const uint8_t, JAM_BASE_SIZE> in) {
    const uint8_t* p = in.data();
    JamBase b;
    std::memcpy(b.signature.data(), p, 4);
    b.date_created = GetLe32(p + 4);
    b.mod_counter = GetLe32(p + 8);
    b.active_msgs = GetLe32(p + 12);
    b.password_crc = GetLe32(p + 16);
    b.base_msg_num = GetLe32(p + 20);
    return b;
}

// Nothing is cleared first: the signature, two 16-bit fields and seventeen 32-bit words fill bytes
// 0 to 75 without a gap.
void JamHeaderEncode(const JamHeader& h, std::span<uint8_t, JAM_FIXED_SIZE> out) {
    uint8_t* p = out.data();
    std::memcpy(p, h.signature.data(), 4);
    PutLe16(p + 4, h.revision);
    PutLe16(p + 6, h.reserved);
    const uint32_t words[] = {h.subfield_len,  h.times_read,     h.msgid_crc,      h.reply_crc,
                              h.reply_to,      h.reply_1st,      h.reply_next,     h.date_written,
                              h.date_received, h.date_processed, h.message_number, h.attribute,
                              h.attribute2,    h.text_offset,    h.text_len,       h.password_crc,
                              h.cost};
    // The place in the list is the place on disk: attribute, at index 11, goes to 8 + 4 * 11 =
    // byte 52.
    for (size_t i = 0; i < std::size(words); ++i) PutLe32(p + 8 + 4 * i, words[i]);
}

JamHeader JamHeaderDecode(std::span<const uint8_t, JAM_FIXED_SIZE> in) {
    const uint8_t* p = in.data();
    JamHeader h;
    std::memcpy(h.signature.data(), p, 4);
    h.revision = GetLe16(p + 4);
    h.reserved = GetLe16(p + 6);
    // Must keep the order of the list in JamHeaderEncode; a swap in one of them alone would
    // exchange two fields without an error.
    uint32_t* words[] = {&h.subfield_len,  &h.times_read,     &h.msgid_crc,      &h.reply_crc,
                         &h.reply_to,      &h.reply_1st,      &h.reply_next,     &h.date_written,
                         &h.date_received, &h.date_processed, &h.message_number, &h.attribute,
                         &h.attribute2,    &h.text_offset,    &h.text_len,       &h.password_crc,
                         &h.cost};
    for (size_t i = 0; i < std::size(words); ++i) *words[i] = GetLe32(p + 8 + 4 * i);
    return h;
}

// Appends to what out already holds, which lets JamMessageEncode chain subfields in one string.
// The stored length counts the data alone, not the head.
void JamSubfieldEncode(const JamSubfield& f, std::string* out) {
    uint8_t head[JAM_SUBFIELD_HEAD];
    PutLe16(head, f.id);
    PutLe16(head + 2, f.reserved);
    PutLe32(head + 4, uint32_t(f.data.size()));
    out->append(reinterpret_cast<const char*>(head), sizeof head);
    out->append(f.data);
}

// Returns the bytes used, or 0 if the head or data is cut short, leaving f untouched. Empty data
// still uses a head, so 0 can only mean failure.
size_t JamSubfieldDecode(std::span<const uint8_t> in, JamSubfield* f) {
    if (in.size() < JAM_SUBFIELD_HEAD) return 0;
    const uint8_t* p = in.data();
    const uint32_t len = GetLe32(p + 4);
    // Compared with what is left behind the head, since adding the head to a huge stored length
    // could wrap. The check above keeps the subtraction from going below zero.
    if (len > in.size() - JAM_SUBFIELD_HEAD) return 0;
    f->id = GetLe16(p);
    f->reserved = GetLe16(p + 2);
    f->data.assign(reinterpret_cast<const char*>(p + JAM_SUBFIELD_HEAD), len);
    return JAM_SUBFIELD_HEAD + size_t(len);
}

void JamIndexEncode(const JamIndex& r, std::span<uint8_t, JAM_INDEX_SIZE> out) {
    PutLe32(out.data(), r.name_crc);
    PutLe32(out.data() + 4, r.header_offset);
}

JamIndex JamIndexDecode(std::span<const uint8_t, JAM_INDEX_SIZE> in) {
    // Values go in by position, so the members of JamIndex must stay in stored order.
    return JamIndex{GetLe32(in.data()), GetLe32(in.data() + 4)};
}

void JamLastreadEncode(const JamLastread& r, std::span<uint8_t, JAM_LASTREAD_SIZE> out) {
    PutLe32(out.data(), r.user_crc);
    PutLe32(out.data() + 4, r.user_id);
    PutLe32(out.data() + 8, r.last_read);
    PutLe32(out.data() + 12, r.high_read);
}

JamLastread JamLastreadDecode(std::span<const uint8_t, JAM_LASTREAD_SIZE> in) {
    return JamLastread{GetLe32(in.data()), GetLe32(in.data() + 4), GetLe32(in.data() + 8),
                       GetLe32(in.data() + 12)};
}

// The subfields are encoded first because the header has to carry their total length. It is set in
// a copy, so whatever subfield_len the caller's message holds is ignored and left as it was.
std::string JamMessageEncode(const JamMessage& msg) {
    std::string sub;
    for (const JamSubfield& f : msg.subfields) JamSubfieldEncode(f, &sub);
    JamHeader fixed = msg.fixed;
    fixed.subfield_len = uint32_t(sub.size());
    JamHeaderBytes raw;
    JamHeaderEncode(fixed, raw);
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size()) + sub;
}

// Bytes behind the subfields are ignored, so the input may run past the message. After false, msg
// can hold the new header and some of the subfields.
bool JamMessageDecode(std::span<const uint8_t> in, JamMessage* msg) {
    if (in.size() < JAM_FIXED_SIZE) return false;
    msg->fixed = JamHeaderDecode(in.first<JAM_FIXED_SIZE>());
    if (msg->fixed.subfield_len > in.size() - JAM_FIXED_SIZE) return false;
    std::span<const uint8_t> rest = in.subspan(JAM_FIXED_SIZE, msg->fixed.subfield_len);
    msg->subfields.clear();
    while (!rest.empty()) {
        JamSubfield f;
        size_t used = JamSubfieldDecode(rest, &f);
        // The subfields must fill subfield_len exactly; a leftover too short for a head fails the
        // whole message. Stopping at 0 also keeps the loop from running forever.
        if (used == 0) return false;
        msg->subfields.push_back(std::move(f));
        rest = rest.subspan(used);
    }
    return true;
}

namespace {

// CRC-32 table, low bit first: t[i] is byte i after eight shift steps. For 0x80, seven plain
// shifts give 1 and the eighth gives 0xEDB88320.
struct CrcTable {
    uint32_t t[256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};
// Filled during static initialisation, so constructors of static objects in other source files
// must not count on the CRC functions.
const CrcTable crc_table;

// Starts from all ones and leaves out the usual final inversion, so empty input gives 0xFFFFFFFF
// and other results are the complement of the common CRC-32.
uint32_t CrcOf(std::string_view bytes, bool fold) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        // Folds ASCII letters only, whatever the locale; bytes from 0x80 up count as they stand.
        if (fold && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        crc = crc_table.t[(crc ^ c) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

}  // namespace

uint32_t JamCrc(std::string_view bytes) {
    return CrcOf(bytes, false);
}

// Names differing only in ASCII case get the same value, as "Sysop" and "SYSOP" do; JamCrc tells
// them apart.
uint32_t JamNameCrc(std::string_view name) {
    return CrcOf(name, true);
}
