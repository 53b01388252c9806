/*
 * Implements a Google Test fixture that drives NALO runs against message areas kept in Squish, JAM
 * or *.MSG form. A test writes the configuration, stores messages through the MsgAPI, runs the
 * program, then reads the areas back through the same API. The raw checks go past the API and
 * compare the bytes on disk with what was read, so a mistake shared by the API's writer and reader
 * still shows. Files live under the fixture's directory, and the format decides which branch each
 * helper takes.
 */
#include "message_areas.h"

#include <algorithm>
#include <cstring>
#include <map>

// Builds a message header with fixed dates, so that results do not depend on the clock. Names and
// subject are cut to one character less than their field.
Xmsg header(const char* from, const char* to, const char* subject, NetAddress orig, NetAddress dest,
            uint32_t attributes) {
    Xmsg h;
    std::strncpy(h.from_name, from, sizeof h.from_name - 1);
    std::strncpy(h.to_name, to, sizeof h.to_name - 1);
    std::strncpy(h.subject, subject, sizeof h.subject - 1);
    std::strcpy(h.date_text, "16 Dec 26  10:00:00");
    h.orig_addr = orig;
    h.dest_addr = dest;
    h.attributes = attributes;
    // Packed DOS date: years since 1980 from bit 9, month from bit 5, day in the low bits. 46, 12
    // and 16 give 16 December 2026, the same day as date_text.
    h.written.date = h.arrived.date = static_cast<uint16_t>((46 << 9) | (12 << 5) | 16);
    return h;
}

// Google Test calls this once before the first test of the suite, so the message API is open
// before put or read_area asks for an area.
void AreaRuns::SetUpTestSuite() {
    MsgApiSettings s;
    s.default_zone = 2;
    EXPECT_EQ(MsgOpenApi(&s), 0);
}

uint16_t AreaRuns::type(bool echo) const {
    return area_type(format(), echo);
}

// Writes both configuration files. Each of the four areas gets the same opt() suffix, and the
// rules text goes into NALO.cfg unchanged.
void AreaRuns::setup(const std::string& rules) {
    dir_.write("squish.cfg",
               "Address 2:250/100 2:240/1 1:100/1\n"
               "NetArea NETMAIL netmail" +
                   opt() +
                   "\n"
                   "NetArea NET2 net2" +
                   opt() +
                   "\n"
                   "EchoArea FIDO.TEST fidotest" +
                   opt() +
                   "\n"
                   "EchoArea COPIES copies" +
                   opt() + "\n");
    dir_.write("NALO.cfg", rules);
}

// Stores one message, creating the area if needed. A failed ASSERT leaves only this helper; the
// calling test goes on unless it checks for fatal failures itself.
void AreaRuns::put(const std::string& area, bool echo, const Xmsg& h, const std::string& text,
                   const std::string& ctrl) {
    MsgArea* a = MsgOpenArea(dir_.file(area).c_str(), AreaCreateIfMissing, type(echo));
    ASSERT_NE(a, nullptr) << area;
    MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
    ASSERT_NE(m, nullptr);
    auto len = static_cast<uint32_t>(text.size());
    // The control length counts the closing NUL, hence size + 1; with no control information both
    // length and pointer are zero. The text is passed with its bare length, without a NUL.
    ASSERT_EQ(a->operations->WriteMsg(m, 0, &h, text.data(), len, len,
                                      ctrl.empty() ? 0 : static_cast<uint32_t>(ctrl.size() + 1),
                                      ctrl.empty() ? nullptr : ctrl.c_str()),
              0);
    a->operations->CloseMsg(m);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

// Returns the messages in ascending number order. An area that cannot be opened gives an empty
// vector, just like an area without messages.
std::vector<Stored> AreaRuns::read_area(const std::string& area, bool echo) {
    std::vector<Stored> out;
    MsgArea* a = MsgOpenArea(dir_.file(area).c_str(), AreaOpenExisting, type(echo));
    if (!a) return out;
    for (uint32_t n = 1; n <= a->highest_message; ++n) {
        MsgHandle* m = a->operations->OpenMsg(a, OpenRead, static_cast<int32_t>(n));
        // Numbers may have gaps, so a message that does not open is skipped and the later ones
        // keep their own numbers.
        if (!m) continue;
        Stored s;
        s.number = n;
        uint32_t tl = a->operations->GetTextLen(m);
        uint32_t cl = a->operations->GetCtrlLen(m);
        // 0xFFFFFFFF is the error value -1 seen as unsigned. Left alone, cl + 1 would wrap to 0
        // and the buffer below would have no room even for the NUL.
        if (cl == 0xFFFFFFFF) cl = 0;
        std::vector<char> text(tl + 1), ctrl(cl + 1);
        // The *.MSG count is 16 bits wide, so the text length is taken
        // from GetTextLen.
        int32_t got = a->operations->ReadMsg(m, &s.header, 0, tl, text.data(), cl, ctrl.data());
        s.text.assign(text.data(), got >= 0 ? tl : 0);
        // Taken as a C string, so ctrl ends at the first NUL; check_raw therefore adds 1 when it
        // compares stored lengths.
        s.ctrl = ctrl.data();
        a->operations->CloseMsg(m);
        // In a *.MSG area, message 1 from "MsgAPI" is the API's own entry, not test data, so it is
        // left out of the result.
        if (format() == AreaFormat::Sdm && n == 1 && std::strcmp(s.header.from_name, "MsgAPI") == 0)
            continue;
        out.push_back(s);
    }
    a->operations->CloseArea(a);
    return out;
}

// The log option is added after the caller's arguments on each run, so the caller need not pass
// it.
NaloRun AreaRuns::run(std::vector<std::string> args) {
    args.push_back("-lnalo.log");
    return run_nalo(dir_.path(), args);
}

// Collects the log lines that start with ": ", in order and with their newlines. A last line
// without a newline is still taken, since substr stops at the end of the string.
std::string AreaRuns::action_lines() {
    std::string all = log(), out;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        if (all.compare(at, 2, ": ") == 0) out += all.substr(at, end - at + 1);
        at = end + 1;
    }
    return out;
}

// Expects the message on a line of its own in the output, and the log to end with the error line,
// the closing line carrying the same level, and one blank line.
void AreaRuns::expect_error_end(const NaloRun& r, int level, const std::string& message) {
    EXPECT_EQ(r.exit_code, level) << r.out;
    EXPECT_NE(r.out.find("\n" + message + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(ends_with(
        log(), "! NALO " + message + "\n+ NALO End. Error level=" + std::to_string(level) + "\n\n"))
        << log();
}

// Gives the text a test should expect from read_area: unchanged when base() holds, otherwise
// without its leading CR and LF characters.
std::string AreaRuns::as_read(const std::string& stored) const {
    if (base()) return stored;
    size_t n = 0;
    while (n < stored.size() && (stored[n] == '\r' || stored[n] == '\n')) ++n;
    return stored.substr(n);
}

// Makes JAM results comparable with the other formats: the Via lines found in the control
// information are appended to the text, each closed with a CR. For the last one find returns npos,
// and substr then runs to the end.
std::string AreaRuns::text_with_via(const Stored& s) const {
    if (!jam()) return s.text;
    std::string text = s.text;
    for (size_t at = s.ctrl.find("\x01Via "); at != std::string::npos;
         at = s.ctrl.find("\x01Via ", at + 1))
        text += s.ctrl.substr(at, s.ctrl.find('\x01', at + 1) - at) + "\r";
    return text;
}

// Compares the stored bytes with a message from read_area. Pass stored when the text on disk
// differs from the text as read; an empty string means that they are the same.
void AreaRuns::check_raw(const std::string& area, const Stored& s, const std::string& stored) {
    const std::string& text = stored.empty() ? s.text : stored;
    if (jam()) {
        check_raw_jam(area, s, text);
    } else if (!squish()) {
        std::string f = dir_.read(area + "/" + std::to_string(s.number) + ".msg");
        // The fixed header takes 190 bytes; stopping here keeps the offset reads below inside the
        // file.
        ASSERT_GE(f.size(), 190u);
        EXPECT_EQ(std::string(f.c_str() + 0), s.header.from_name);
        EXPECT_EQ(std::string(f.c_str() + 36), s.header.to_name);
        EXPECT_EQ(std::string(f.c_str() + 72), s.header.subject);
        EXPECT_EQ(get_le16(f, 166), s.header.dest_addr.node);
        EXPECT_EQ(get_le16(f, 168), s.header.orig_addr.node);
        EXPECT_EQ(get_le16(f, 172), s.header.orig_addr.net);
        EXPECT_EQ(get_le16(f, 174), s.header.dest_addr.net);
        // The header on disk has room for only the low 16 attribute bits.
        EXPECT_EQ(get_le16(f, 186), s.header.attributes & 0xFFFF);
        // The text part ends with the text; its kludge lines stand before it.
        EXPECT_TRUE(ends_with(f, text));
        if (!s.ctrl.empty()) {
            // Only the first kludge is looked for, from its \x01 up to the next one. In the file
            // it ends with a CR, and the search starts behind the header.
            std::string first = s.ctrl.substr(0, s.ctrl.find('\x01', 1));
            EXPECT_NE(f.find(first + "\r", 190), std::string::npos) << first;
        }
    } else {
        std::string sqd = dir_.read(area + ".sqd");
        uint8_t bytes[XMSG_SIZE];
        XmsgEncode(&s.header, bytes);
        // The frame is located by its encoded header, and find returns the first match, so
        // messages checked this way need headers that differ.
        size_t at = sqd.find(std::string(bytes, bytes + XMSG_SIZE));
        ASSERT_NE(at, std::string::npos) << "header not stored verbatim";
        ASSERT_GE(at, 28u);
        EXPECT_EQ(get_le32(sqd, at - 28), 0xAFAE4453u);  // frame_id
        // The frame header is the 28 bytes before the message header. The control length in it
        // includes the NUL: 20 characters of control and 100 of text give 21 here and 238 + 21 +
        // 100 = 359 as the used length.
        uint32_t ctrl_length = get_le32(sqd, at - 28 + 20);
        if (s.ctrl.empty())
            EXPECT_LE(ctrl_length, 1u);
        else
            EXPECT_EQ(ctrl_length, s.ctrl.size() + 1);
        EXPECT_EQ(get_le32(sqd, at - 28 + 16), 238 + ctrl_length + text.size());  // used
        EXPECT_EQ(sqd.substr(at + 238, s.ctrl.size()), s.ctrl);
        EXPECT_EQ(sqd.substr(at + 238 + ctrl_length, text.size()), text);
    }
}

namespace {

// The JAM CRC, written out here from its definition (CRC-32, reflected,
// start 0xFFFFFFFF, no final inversion), names folded to lower case first.
uint32_t jam_crc(const std::string& s, bool fold) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (fold && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        crc ^= c;
        // The bracket is all ones when the low bit is set and zero otherwise, so the polynomial is
        // applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return crc;
}

}  // namespace

// Follows a message from its index record to its header, subfields and text. The ASSERTs come
// before the reads that depend on them, because a wrong offset would make the later comparisons
// meaningless.
void AreaRuns::check_raw_jam(const std::string& area, const Stored& s, const std::string& text) {
    const std::string jhr = dir_.read(area + ".jhr"), jdt = dir_.read(area + ".jdt"),
                      jdx = dir_.read(area + ".jdx");
    ASSERT_GE(jhr.size(), 1024u);
    ASSERT_EQ(jhr.substr(0, 4), std::string("JAM\0", 4));
    const uint32_t base_msg_num = get_le32(jhr, 20);
    // Without this the unsigned subtraction below would wrap. Records are 8 bytes, so number 5
    // with base 1 is found at offset 32.
    ASSERT_GE(s.number, base_msg_num);
    // The index record of the number leads to the header.
    const size_t rec = size_t{s.number - base_msg_num} * 8;
    ASSERT_LE(rec + 8, jdx.size());
    const uint32_t at = get_le32(jdx, rec + 4);
    ASSERT_LE(size_t{at} + 76, jhr.size());
    ASSERT_EQ(jhr.substr(at, 4), std::string("JAM\0", 4));
    EXPECT_EQ(get_le16(jhr, at + 4), 1u);                 // revision
    EXPECT_EQ(get_le32(jhr, at + 48), s.number);          // message_number
    EXPECT_EQ(get_le32(jhr, at + 52) & 0x80000000u, 0u);  // not deleted
    // The first half of the index record is the checksum of the recipient's name in lower case;
    // the second half is the header offset used above.
    EXPECT_EQ(get_le32(jdx, rec), jam_crc(s.header.to_name, true));
    // Subfields: id, reserved, length, data.
    std::multimap<uint16_t, std::string> fields;
    const uint32_t sub_len = get_le32(jhr, at + 8);
    ASSERT_LE(size_t{at} + 76 + sub_len, jhr.size());
    // Subfields start after the 76 fixed bytes, each with 8 bytes ahead of its data, so one with 5
    // bytes of data moves p by 13.
    for (size_t p = at + 76; p < size_t{at} + 76 + sub_len;) {
        ASSERT_LE(p + 8, size_t{at} + 76 + sub_len);
        const uint32_t len = get_le32(jhr, p + 4);
        fields.emplace(get_le16(jhr, p), jhr.substr(p + 8, len));
        p += 8 + len;
    }
    // Gives the first subfield with the id, or "(none)", so that a missing one fails the
    // comparison with a readable value.
    auto one = [&](uint16_t id) {
        auto r = fields.equal_range(id);
        return r.first == r.second ? std::string("(none)") : r.first->second;
    };
    EXPECT_EQ(one(2), s.header.from_name);
    EXPECT_EQ(one(3), s.header.to_name);
    EXPECT_EQ(one(6), s.header.subject);
    // The text in .jdt is the text without the SEEN-BY and PATH lines it
    // ends with, which stand in subfields of their own.
    std::string body = text, tail;
    for (;;) {
        // Peels one line off the end per pass, ignoring its closing CR. For "Hi\rSEEN-BY: 1/2\r"
        // end is 15 and start is 3; the subfield must hold "1/2", and body shrinks to "Hi\r". The
        // next line, "Hi", ends the loop.
        const size_t end = body.size() && body.back() == '\r' ? body.size() - 1 : body.size();
        const size_t cr = end ? body.rfind('\r', end - 1) : std::string::npos;
        const size_t start = cr == std::string::npos ? 0 : cr + 1;
        const std::string line = body.substr(start, end - start);
        if (line.rfind("SEEN-BY: ", 0) == 0) {
            tail = line + "\r" + tail;
            EXPECT_NE(std::find_if(fields.begin(), fields.end(),
                                   [&](const auto& f) {
                                       return f.first == 2001 && f.second == line.substr(9);
                                   }),
                      fields.end())
                << line;
        } else if (line.rfind("\x01PATH: ", 0) == 0) {
            EXPECT_NE(std::find_if(fields.begin(), fields.end(),
                                   [&](const auto& f) {
                                       return f.first == 2002 && f.second == line.substr(7);
                                   }),
                      fields.end())
                << line;
        } else {
            break;
        }
        body.resize(start);
        if (start == 0) break;
    }
    const uint32_t text_offset = get_le32(jhr, at + 60), text_len = get_le32(jhr, at + 64);
    ASSERT_LE(size_t{text_offset} + text_len, jdt.size());
    EXPECT_EQ(jdt.substr(text_offset, text_len), body);
    // Counted bytes: a JAM text holds no NUL.
    EXPECT_EQ(jdt.substr(text_offset, text_len).find('\0'), std::string::npos);
    // Each kludge of the control information stands in a subfield; TZUTC
    // and the others without a subfield of their own in FTSKLUDGE.
    static const std::pair<const char*, uint16_t> named[] = {
        {"MSGID: ", 4}, {"REPLY: ", 5}, {"PID: ", 7}, {"FLAGS ", 2003}};
    for (size_t p = s.ctrl.find('\x01'); p != std::string::npos;) {
        const size_t next = s.ctrl.find('\x01', p + 1);
        // For the last kludge next is npos; the count is then larger than what is left, and substr
        // takes the rest.
        const std::string field = s.ctrl.substr(p + 1, next - p - 1);
        uint16_t id = 2000;
        std::string data = field;
        for (const auto& [name, nid] : named)
            if (field.rfind(name, 0) == 0) {
                // A kludge with a subfield of its own is stored without its name, while one under
                // id 2000 keeps its whole line.
                id = nid;
                data = field.substr(std::strlen(name));
            }
        EXPECT_NE(std::find_if(fields.begin(), fields.end(),
                               [&](const auto& f) { return f.first == id && f.second == data; }),
                  fields.end())
            << field;
        p = next;
    }
}

// Supplies the suffix of the parameterized test names. Sdm leaves the switch and shares the final
// return, so every path yields a name.
std::string format_name(const ::testing::TestParamInfo<AreaFormat>& i) {
    switch (i.param) {
        case AreaFormat::Squish:
            return "Squish";
        case AreaFormat::Jam:
            return "Jam";
        case AreaFormat::Sdm:
            break;
    }
    return "Msg";
}
