#include "message_areas.h"

#include <cstring>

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
    h.written.date = h.arrived.date = static_cast<uint16_t>((46 << 9) | (12 << 5) | 16);
    return h;
}

void AreaRuns::SetUpTestSuite() {
    MsgApiSettings s;
    s.default_zone = 2;
    EXPECT_EQ(MsgOpenApi(&s), 0);
}

uint16_t AreaRuns::type(bool echo) const {
    return area_type(format(), echo);
}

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

void AreaRuns::put(const std::string& area, bool echo, const Xmsg& h, const std::string& text,
                   const std::string& ctrl) {
    MsgArea* a = MsgOpenArea(dir_.file(area).c_str(), AreaCreateIfMissing, type(echo));
    ASSERT_NE(a, nullptr) << area;
    MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
    ASSERT_NE(m, nullptr);
    auto len = static_cast<uint32_t>(text.size());
    ASSERT_EQ(a->operations->WriteMsg(m, 0, &h, text.data(), len, len,
                                      ctrl.empty() ? 0 : static_cast<uint32_t>(ctrl.size() + 1),
                                      ctrl.empty() ? nullptr : ctrl.c_str()),
              0);
    a->operations->CloseMsg(m);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

std::vector<Stored> AreaRuns::read_area(const std::string& area, bool echo) {
    std::vector<Stored> out;
    MsgArea* a = MsgOpenArea(dir_.file(area).c_str(), AreaOpenExisting, type(echo));
    if (!a) return out;
    for (uint32_t n = 1; n <= a->highest_message; ++n) {
        MsgHandle* m = a->operations->OpenMsg(a, OpenRead, static_cast<int32_t>(n));
        if (!m) continue;
        Stored s;
        s.number = n;
        uint32_t tl = a->operations->GetTextLen(m);
        uint32_t cl = a->operations->GetCtrlLen(m);
        if (cl == 0xFFFFFFFF) cl = 0;
        std::vector<char> text(tl + 1), ctrl(cl + 1);
        // The *.MSG count is 16 bits wide, so the text length is taken
        // from GetTextLen.
        int32_t got = a->operations->ReadMsg(m, &s.header, 0, tl, text.data(), cl, ctrl.data());
        s.text.assign(text.data(), got >= 0 ? tl : 0);
        s.ctrl = ctrl.data();
        a->operations->CloseMsg(m);
        if (format() == AreaFormat::Sdm && n == 1 && std::strcmp(s.header.from_name, "MsgAPI") == 0)
            continue;
        out.push_back(s);
    }
    a->operations->CloseArea(a);
    return out;
}

NaloRun AreaRuns::run(std::vector<std::string> args) {
    args.push_back("-lnalo.log");
    return run_nalo(dir_.path(), args);
}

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

void AreaRuns::expect_error_end(const NaloRun& r, int level, const std::string& message) {
    EXPECT_EQ(r.exit_code, level) << r.out;
    EXPECT_NE(r.out.find("\n" + message + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(ends_with(
        log(), "! NALO " + message + "\n+ NALO End. Error level=" + std::to_string(level) + "\n\n"))
        << log();
}

std::string AreaRuns::as_read(const std::string& stored) const {
    if (squish()) return stored;
    size_t n = 0;
    while (n < stored.size() && (stored[n] == '\r' || stored[n] == '\n')) ++n;
    return stored.substr(n);
}

void AreaRuns::check_raw(const std::string& area, const Stored& s, const std::string& stored) {
    const std::string& text = stored.empty() ? s.text : stored;
    if (!squish()) {
        std::string f = dir_.read(area + "/" + std::to_string(s.number) + ".msg");
        ASSERT_GE(f.size(), 190u);
        EXPECT_EQ(std::string(f.c_str() + 0), s.header.from_name);
        EXPECT_EQ(std::string(f.c_str() + 36), s.header.to_name);
        EXPECT_EQ(std::string(f.c_str() + 72), s.header.subject);
        EXPECT_EQ(get_le16(f, 166), s.header.dest_addr.node);
        EXPECT_EQ(get_le16(f, 168), s.header.orig_addr.node);
        EXPECT_EQ(get_le16(f, 172), s.header.orig_addr.net);
        EXPECT_EQ(get_le16(f, 174), s.header.dest_addr.net);
        EXPECT_EQ(get_le16(f, 186), s.header.attributes & 0xFFFF);
        // The text part ends with the text; its kludge lines stand before it.
        EXPECT_TRUE(ends_with(f, text));
        if (!s.ctrl.empty()) {
            std::string first = s.ctrl.substr(0, s.ctrl.find('\x01', 1));
            EXPECT_NE(f.find(first + "\r", 190), std::string::npos) << first;
        }
    } else {
        std::string sqd = dir_.read(area + ".sqd");
        uint8_t bytes[XMSG_SIZE];
        XmsgEncode(&s.header, bytes);
        size_t at = sqd.find(std::string(bytes, bytes + XMSG_SIZE));
        ASSERT_NE(at, std::string::npos) << "header not stored verbatim";
        ASSERT_GE(at, 28u);
        EXPECT_EQ(get_le32(sqd, at - 28), 0xAFAE4453u);  // frame_id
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
