// The journal file's text, and what a stop can leave of it.
#include "scanner/journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "scanner/match.h"
#include "testsupport/scratch.h"

namespace {

// The end line holds FNV-1a (64 bits) of every byte before it.
const char* const kWhole =
    "NALO journal 1\n"
    "M 17 00000000deadbeef 240\n"
    "/fido/echo/fido.test\n"
    "G 9 00000000000000ff\n"
    "/fido/copies dir\n"
    "R 4 0123456789abcdef\n"
    "/fido/netmail\n"
    "end 4dafe11d269013f6\n";

TEST(Journal, EncodesTheMessageInHandAndTheReportAsText) {
    Journal j;
    j.message = JournalMessage{"/fido/echo/fido.test",
                               17,
                               0xdeadbeef,
                               240,
                               JournalWrite{"/fido/copies dir", 9, 0xff},
                               std::nullopt};
    j.report = JournalWrite{"/fido/netmail", 4, 0x0123456789abcdefull};
    EXPECT_EQ(encode_journal(j), kWhole);
    EXPECT_EQ(decode_journal(kWhole), j);
    EXPECT_EQ(decode_journal("NALO journal 1\nend 54c5a678d5f1191d\n"), Journal{});
}

// A Twit's record: the twit file's size is a fourth number on the line
// of the message, where a run that knows nothing of it reads the first
// three and passes over the rest.
TEST(Journal, TwitFileSizeIsAFourthNumberOfTheMessageLine) {
    Journal j;
    j.message = JournalMessage{"/fido/echo/fido.test", 17, 0xdeadbeef, 240, std::nullopt, 4097};
    const std::string text = encode_journal(j);
    EXPECT_EQ(text.substr(0, text.rfind("end ")),
              "NALO journal 1\n"
              "M 17 00000000deadbeef 240 4097\n"
              "/fido/echo/fido.test\n");
    EXPECT_EQ(decode_journal(text), j);
    // Without one the line is as before.
    j.message->twit_size.reset();
    EXPECT_NE(encode_journal(j).find("\nM 17 00000000deadbeef 240\n/fido"), std::string::npos);
}

TEST(Journal, TextCutShortMixedOrForeignIsNoJournal) {
    const std::string whole = kWhole;
    // (Cut before its last newline, the end line is there: that is whole.)
    for (std::size_t cut = 0; cut + 1 < whole.size(); ++cut)
        EXPECT_EQ(decode_journal(whole.substr(0, cut)), std::nullopt) << "cut at " << cut;
    // A shorter record written over a longer one: what follows its end line
    // is not read.
    EXPECT_EQ(decode_journal("NALO journal 1\nend 54c5a678d5f1191d\n" + whole.substr(30)),
              Journal{});
    // A record written in part over the one before.
    std::string mixed = whole;
    mixed.replace(mixed.find("M 17"), 4, "M 18");
    EXPECT_EQ(decode_journal(mixed), std::nullopt);
    for (const char* text : {"NALO journal 2\nend 54c5a678d5f1191d\n", "NALO journal 1\nend\n",
                             "NALO journal 1\nX 1 2\nend 54c5a678d5f1191d\n"})
        EXPECT_EQ(decode_journal(text), std::nullopt) << text;
}

TEST(Journal, HashTellsMessagesByNamesAndSubject) {
    Xmsg a;
    set_field(a.from_name, "Ann");
    set_field(a.to_name, "Bob");
    set_field(a.subject, "hello");
    Xmsg b = a;
    b.orig_addr.zone = 9;  // addresses read back otherwise from *.MSG files
    b.attributes = AttrSent;
    EXPECT_EQ(header_hash(a), header_hash(b));
    for (auto change : {+[](Xmsg& h) { set_field(h.from_name, "Anne"); },
                        +[](Xmsg& h) { set_field(h.to_name, "Bo"); },
                        +[](Xmsg& h) { set_field(h.subject, "hello!"); }}) {
        Xmsg c = a;
        change(c);
        EXPECT_NE(header_hash(a), header_hash(c));
    }
}

}  // namespace

namespace {

// Writes a message with `subject` into `area`; its header as stored.
Xmsg put_subject(MsgArea* area, const char* subject) {
    Xmsg h;
    std::strcpy(h.from_name, "Anna");
    std::strcpy(h.to_name, "Joe");
    std::strncpy(h.subject, subject, sizeof h.subject - 1);
    MsgHandle* m = area->operations->OpenMsg(area, OpenCreate, 0);
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(area->operations->WriteMsg(m, 0, &h, "Hi\r", 3, 3, 0, nullptr), 0);
    EXPECT_EQ(area->operations->CloseMsg(m), 0);
    return h;
}

}  // namespace

// The numbers of a JAM base are its UIDs, and a killed message leaves its
// number empty: a write is found below an empty number.
TEST(JournalWrite, LandedWriteIsFoundAcrossKilledJamNumbers) {
    Scratch dir;
    const std::string path = dir.file("jam");
    MsgArea* a = MsgOpenArea(path.c_str(), AreaCreate, TypeJam);
    ASSERT_NE(a, nullptr);
    for (const char* s : {"one", "two", "three"}) put_subject(a, s);
    ASSERT_EQ(a->operations->KillMsg(a, 3), 0);
    const uint32_t above = highest_uid(a);
    EXPECT_EQ(above, 2u);
    put_subject(a, "landed");  // number 4
    put_subject(a, "killed");  // number 5, killed again
    put_subject(a, "last");    // number 6
    ASSERT_EQ(a->operations->KillMsg(a, 5), 0);
    MsgHandle* m = a->operations->OpenMsg(a, OpenRead, 4);
    ASSERT_NE(m, nullptr);
    Xmsg stored;
    ASSERT_GE(a->operations->ReadMsg(m, &stored, 0, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    EXPECT_TRUE(write_landed(a, {path, above, header_hash(stored)}));
    EXPECT_FALSE(write_landed(a, {path, 4, header_hash(stored)}));
    EXPECT_EQ(a->operations->CloseArea(a), 0);
}
