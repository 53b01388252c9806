// The journal file's text, and what a stop can leave of it.
#include "scanner/journal.h"

#include <gtest/gtest.h>

#include <string>

#include "scanner/match.h"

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
    j.message = JournalMessage{"/fido/echo/fido.test", 17, 0xdeadbeef, 240,
                               JournalWrite{"/fido/copies dir", 9, 0xff}};
    j.report = JournalWrite{"/fido/netmail", 4, 0x0123456789abcdefull};
    EXPECT_EQ(encode_journal(j), kWhole);
    EXPECT_EQ(decode_journal(kWhole), j);
    EXPECT_EQ(decode_journal("NALO journal 1\nend 54c5a678d5f1191d\n"), Journal{});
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
