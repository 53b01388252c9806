// Entry points, handle checks, header layout and the shared library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msgapi_internal.h"

namespace {

// The settings go in with spare set to 1 and must read back as 0, while version 7 and zone 2
// arrive unchanged.
TEST(MsgApi, OpenApiCopiesSettingsAndClearsSpare) {
    MsgApiSettings s{7, 2, 1};
    EXPECT_EQ(MsgOpenApi(&s), 0);
    EXPECT_EQ(mi.version, 7);
    EXPECT_EQ(mi.default_zone, 2);
    EXPECT_EQ(mi.spare, 0);
    EXPECT_EQ(MsgCloseApi(), 0);
}

TEST(MsgApi, AreaHandleCheck) {
    MsgArea area{};
    area.identifier = MSGAREA_ID;
    // The code is set to a non-zero value first, so a check that cleared it on success would show
    // as well as one that set it.
    msgapierr = ErrNoEntry;
    EXPECT_EQ(InvalidMh(&area), 0);
    EXPECT_EQ(msgapierr, ErrNoEntry);  // a good handle leaves the code alone

    EXPECT_EQ(InvalidMh(nullptr), 1);
    EXPECT_EQ(msgapierr, ErrBadHandle);

    // Zero is what a value-initialised or invalidated handle holds, MSGHANDLE_ID is the other
    // handle kind's identifier, and the last differs from the right one in a single bit. The code
    // is reset on each pass, so an earlier failure cannot stand in for a later one.
    for (uint32_t id : {0u, MSGHANDLE_ID, MSGAREA_ID ^ 1u}) {
        area.identifier = id;
        msgapierr = 0;
        EXPECT_EQ(InvalidMh(&area), 1) << std::hex << id;
        EXPECT_EQ(msgapierr, ErrBadHandle);
    }
}

TEST(MsgApi, MessageHandleCheckIncludesItsArea) {
    MsgArea area{};
    area.identifier = MSGAREA_ID;
    MsgHandle msg{&area, MSGHANDLE_ID};
    msgapierr = 0;
    EXPECT_EQ(InvalidMsgh(&msg), 0);
    EXPECT_EQ(msgapierr, 0);

    EXPECT_EQ(InvalidMsgh(nullptr), 1);
    EXPECT_EQ(msgapierr, ErrBadHandle);

    msgapierr = 0;
    msg.identifier = MSGAREA_ID;  // an area's identifier is not a message's
    EXPECT_EQ(InvalidMsgh(&msg), 1);
    EXPECT_EQ(msgapierr, ErrBadHandle);

    // The message's own identifier is made good again, so that the failure can come only from its
    // area.
    msg.identifier = MSGHANDLE_ID;
    area.identifier = 0;  // closed area
    msgapierr = 0;
    EXPECT_EQ(InvalidMsgh(&msg), 1);
    EXPECT_EQ(msgapierr, ErrBadHandle);

    msg.owner_area = nullptr;
    msgapierr = 0;
    EXPECT_EQ(InvalidMsgh(&msg), 1);
    EXPECT_EQ(msgapierr, ErrBadHandle);
}

TEST(MsgApi, StripNastiesTurnsControlBytesIntoSpaces) {
    // A writable array, since the text is changed in place and the same pointer comes back. Bytes
    // below 0x20 turn into spaces, but 0x7f and 0x8d stay: the space, tab, CR and LF before "A"
    // end up as four spaces.
    char text[] = "\x01\x7f\x8d \t\r\nA\x1f";
    EXPECT_EQ(StripNasties(text), text);
    EXPECT_EQ(std::string(text), "\x20\x7f\x8d    A ");
}

TEST(MsgApi, MissingBackEndOrAreaFailsWithNoEntry) {
    msgapierr = 0;
    EXPECT_EQ(MsgOpenArea("/nonexistent/nalo-area", AreaOpenExisting, TypeSquish), nullptr);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    msgapierr = 0;
    EXPECT_EQ(MsgOpenArea("/nonexistent/nalo-dir", AreaOpenExisting, TypeSdm | TypeEcho), nullptr);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    msgapierr = 0;
    EXPECT_EQ(MsgOpenArea(nullptr, AreaCreate, TypeSquish), nullptr);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_EQ(MsgValidate(TypeSquish, nullptr), 0);
    EXPECT_EQ(MsgValidate(TypeSquish, "/nonexistent/nalo-area"), 0);
    EXPECT_EQ(MsgValidate(0, "/nonexistent/nalo-dir"), 0);
}

// ---------------------------------------------------------------------------
// The stored header

Xmsg SampleHeader() {
    Xmsg m;
    // The bytes within each number differ, so a wrong byte order or a shifted field changes what
    // the encoder test finds.
    m.attributes = 0x8A0B0C0D;
    std::strcpy(m.from_name, "From Name");
    std::strcpy(m.to_name, "To Name");
    std::strcpy(m.subject, "Subject line");
    m.orig_addr = {0x0102, 0x0304, 0x0506, 0x0708};
    m.dest_addr = {0x1112, 0x1314, 0x1516, 0x1718};
    m.written = {0x2122, 0x2324};
    m.arrived = {0x3132, 0x3334};
    m.spare_word = 0x4142;
    m.reply_to = 0x51525354;
    for (uint32_t i = 0; i < 10; ++i) m.replies[i] = 0x60000000u + i;
    std::strcpy(m.date_text, "05 Jan 98  13:07:02");
    return m;
}

TEST(Xmsg, EncodesAtTheStoredOffsetsLittleEndian) {
    XmsgBytes b = XmsgEncode(SampleHeader());
    auto at = [&](size_t off, std::initializer_list<uint8_t> want) {
        size_t i = off;
        for (uint8_t w : want) EXPECT_EQ(b[i++], w) << "offset " << i - 1;
    };
    at(0, {0x0D, 0x0C, 0x0B, 0x8A});
    EXPECT_EQ(std::memcmp(&b[4], "From Name\0", 10), 0);
    EXPECT_EQ(std::memcmp(&b[40], "To Name\0", 8), 0);
    EXPECT_EQ(std::memcmp(&b[76], "Subject line\0", 13), 0);
    // The four 16-bit parts keep their order and only the two bytes inside each are turned: 0x0102
    // is stored as 02 01.
    at(148, {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07});
    at(156, {0x12, 0x11, 0x14, 0x13, 0x16, 0x15, 0x18, 0x17});
    at(164, {0x22, 0x21, 0x24, 0x23});
    at(168, {0x32, 0x31, 0x34, 0x33});
    at(172, {0x42, 0x41});
    at(174, {0x54, 0x53, 0x52, 0x51});
    at(178, {0x00, 0x00, 0x00, 0x60});
    // The last of ten four-byte replies: 178 + 9 * 4 = 214. The next field, the date, therefore
    // starts at 218.
    at(214, {0x09, 0x00, 0x00, 0x60});
    EXPECT_EQ(std::memcmp(&b[218], "05 Jan 98  13:07:02", 20), 0);
    EXPECT_EQ(b[237], 0);
}

TEST(Xmsg, DecodesStoredBytes) {
    XmsgBytes b{};
    // Each byte holds its own offset, so a decoded value tells where it was read: orig_addr starts
    // with bytes 148 and 149, 0x94 and 0x95, which make 0x9594.
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i);
    Xmsg m = XmsgDecode(b);
    EXPECT_EQ(m.attributes, 0x03020100u);
    EXPECT_EQ(uint8_t(m.from_name[0]), 4);
    EXPECT_EQ(uint8_t(m.to_name[35]), 75);
    // Plain char may be signed, and 147 would then compare as a negative number without the cast.
    EXPECT_EQ(uint8_t(m.subject[71]), 147);
    EXPECT_EQ(m.orig_addr, (NetAddress{0x9594, 0x9796, 0x9998, 0x9B9A}));
    EXPECT_EQ(m.dest_addr.point, 0xA3A2);
    EXPECT_EQ(m.written, (DosStamp{0xA5A4, 0xA7A6}));
    EXPECT_EQ(m.arrived, (DosStamp{0xA9A8, 0xABAA}));
    EXPECT_EQ(m.spare_word, 0xADAC);
    EXPECT_EQ(m.reply_to, 0xB1B0AFAEu);
    EXPECT_EQ(m.replies[0], 0xB5B4B3B2u);
    EXPECT_EQ(m.replies[9], 0xD9D8D7D6u);
    EXPECT_EQ(uint8_t(m.date_text[0]), 218);
    EXPECT_EQ(uint8_t(m.date_text[19]), 237);
    // The text fields here have control bytes and mostly no NUL, yet they survive the round trip:
    // decoding leaves them raw, and XmsgClean is a separate step.
    EXPECT_EQ(XmsgEncode(m), b);
}

TEST(Xmsg, CleaningCutsFullNamesAndStripsControlBytes) {
    XmsgBytes b{};
    // Fills all 36 bytes of from_name, leaving no room for a NUL. Cleaning has to give up the last
    // character, hence the 35 expected below.
    std::memset(&b[4], 'N', 36);
    // from_name starts at offset 4, so this is its character 6.
    b[10] = '\t';
    std::memset(&b[218], '9', 20);
    Xmsg m = XmsgDecode(b);
    XmsgClean(&m);
    std::string want(35, 'N');
    want[6] = ' ';
    EXPECT_EQ(std::string(m.from_name), want);
    EXPECT_EQ(std::strlen(m.date_text), 19u);
}

// Fields are cleaned eight bytes at a time: a control byte is found in any
// place of a word, in the last word, and in the bytes behind the last whole
// word; what stands behind the field's NUL is left as it is.
TEST(Xmsg, CleaningFindsControlBytesAtEveryPlaceUpToTheNul) {
    // Stops at 70 because byte 71, the last of subject, becomes the NUL, and a control byte there
    // would be overwritten.
    for (std::size_t at = 0; at < 71; ++at) {
        for (char c : {'\x01', '\x1f', '\r'}) {
            Xmsg m;
            std::memset(m.subject, 'S', sizeof m.subject);
            m.subject[at] = c;
            XmsgClean(&m);
            std::string want(71, 'S');
            want[at] = ' ';
            ASSERT_EQ(std::string(m.subject), want) << "at " << at;
        }
        // A NUL at `at`: a control byte behind it stays.
        Xmsg m;
        std::memset(m.to_name, 'T', sizeof m.to_name);
        // Keeps nul within 0 to 33, so the control byte behind it lands at 34 at most, clear of
        // byte 35, which cleaning sets to NUL. With `at` = 70, nul is 2.
        const std::size_t nul = at % 34;  // the last byte becomes a NUL
        m.to_name[nul] = '\0';
        m.to_name[nul + 1] = '\x02';
        XmsgClean(&m);
        ASSERT_EQ(std::string(m.to_name), std::string(nul, 'T')) << "at " << nul;
        // The string comparison above ends at the NUL, so the byte behind it has to be read
        // directly.
        ASSERT_EQ(m.to_name[nul + 1], '\x02') << "at " << nul;
    }
}

// ---------------------------------------------------------------------------
// The shared library exports the entry points under their plain names.

TEST(SharedLibrary, ExportsTheEntryPoints) {
    // RTLD_NOW resolves the library's undefined functions at load, so a missing one fails here and
    // not at some later call.
    void* lib = dlopen(MSGAPI_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // (That exactly what the header declares is exported is checked on the
    // library file: see cmake/check_exports.cmake.)
    for (const char* name :
         {"MsgOpenArea", "MsgOpenApi", "MsgCloseApi", "CopyToControlBuf", "GetCtrlToken", "MsgFree",
          "MsgGetError", "MsgOpenFailure", "msgapierr"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;

    // dlsym gives an untyped pointer, so each cast has to repeat the function's C signature by
    // hand; the compiler cannot notice a mismatch.
    auto open_api = reinterpret_cast<int32_t (*)(const MsgApiSettings*)>(dlsym(lib, "MsgOpenApi"));
    auto copy = reinterpret_cast<char* (*)(const char*, const char**, uint32_t*)>(
        dlsym(lib, "CopyToControlBuf"));
    auto token = reinterpret_cast<char* (*)(const char*, const char*)>(dlsym(lib, "GetCtrlToken"));
    auto lib_free = reinterpret_cast<void (*)(void*)>(dlsym(lib, "MsgFree"));
    auto open_area =
        reinterpret_cast<MsgArea* (*)(const char*, uint16_t, uint16_t)>(dlsym(lib, "MsgOpenArea"));
    ASSERT_TRUE(open_api && copy && token && lib_free && open_area);

    MsgApiSettings s{0, 1, 0};
    EXPECT_EQ(open_api(&s), 0);
    const char* rest = nullptr;
    // The control line ends at the CR, which goes into neither result: ctrl stops before it and
    // rest points just behind it. The length is optional and passed as null.
    char* ctrl = copy("\x01MSGID: 1:2/3 4\rText", &rest, nullptr);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_STREQ(ctrl, "\x01MSGID: 1:2/3 4");
    EXPECT_STREQ(rest, "Text");
    char* msgid = token(ctrl, "MSGID:");
    ASSERT_NE(msgid, nullptr);
    EXPECT_STREQ(msgid, "MSGID: 1:2/3 4");
    // The token is an allocation apart from ctrl, so both are released, and through the library's
    // own MsgFree, which matches its allocator.
    lib_free(msgid);
    lib_free(ctrl);
    EXPECT_EQ(open_area("/nonexistent/nalo-area", AreaOpenExisting, TypeSquish), nullptr);
    auto get_error = reinterpret_cast<uint16_t (*)(void)>(dlsym(lib, "MsgGetError"));
    ASSERT_NE(get_error, nullptr);
    EXPECT_EQ(get_error(), ErrNoEntry);
    // Looked up through the handle because this program also uses a msgapierr by name, which need
    // not be the library's variable. The function and the exported variable must report the same
    // code.
    EXPECT_EQ(*static_cast<uint16_t*>(dlsym(lib, "msgapierr")), ErrNoEntry);
    dlclose(lib);
}

}  // namespace
