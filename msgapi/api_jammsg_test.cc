// The JAM back end's mapping to the message model (attributes, kludges, the
// lines a text ends with) and its behaviour as an area: which files it opens
// or refuses, the base lock, and other programs changing the base under an
// open area.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "api_jam.h"
#include "api_jam_testutil.h"

using namespace jamtest;

namespace {

// ---------------------------------------------------------------------------
// The model

TEST(JamModel, AttributeBitsBothWays) {
    struct Case {
        uint32_t model, jam;
    } const cases[] = {
        {AttrPrivate, jamattr::Private},
        {AttrCrash, jamattr::Crash},
        {AttrRead, jamattr::Read},
        {AttrSent, jamattr::Sent},
        {AttrFile, jamattr::FileAttach},
        {AttrInTransit, jamattr::InTransit},
        {AttrOrphan, jamattr::Orphan},
        {AttrKillSent, jamattr::KillSent},
        {AttrLocal, jamattr::Local},
        {AttrHold, jamattr::Hold},
        {AttrFileRequest, jamattr::FileRequest},
        {AttrReceiptRequest, jamattr::ReceiptReq},
        // No place in a JAM header.
        {0x0400, 0},
        {AttrIsReceipt, 0},
        {AttrAuditRequest, 0},
        {AttrUpdateRequest, 0},
    };
    for (const Case& c : cases) {
        Xmsg x;
        x.attributes = c.model;
        std::string text;
        JamMessage m = JamFromModel(x, nullptr, &text);
        EXPECT_EQ(m.fixed.attribute, c.jam) << std::hex << c.model;
        EXPECT_EQ(JamToXmsg(m).attributes, c.jam ? c.model : 0) << std::hex << c.model;
    }

    // A rewrite changes the bits the caller changed; the others, and the
    // stored bits the model has no place for, stay.
    JamMessage stored;
    stored.fixed.attribute = jamattr::Private | jamattr::Immediate | jamattr::Direct | 0x02000000;
    Xmsg was = JamToXmsg(stored);
    Xmsg now = was;
    now.attributes = (now.attributes & ~AttrPrivate) | AttrRead;
    JamApplyChanges(&stored, was, now);
    EXPECT_EQ(stored.fixed.attribute,
              jamattr::Read | jamattr::Immediate | jamattr::Direct | 0x02000000);
}

TEST(JamModel, KludgesToSubfieldsAndBack) {
    struct Case {
        const char* field;  // as it stands in control information
        uint16_t id;        // what it is stored as (0xFFFF: not stored)
        std::string data;
        const char* back;  // the field read back
    } const cases[] = {
        {"MSGID: 2:250/1 5f3a0001", jamsf::MsgId, "2:250/1 5f3a0001", "MSGID: 2:250/1 5f3a0001"},
        {"MSGID:2:250/1 1", jamsf::MsgId, "2:250/1 1", "MSGID: 2:250/1 1"},
        {"REPLY: 2:250/2 2", jamsf::ReplyId, "2:250/2 2", "REPLY: 2:250/2 2"},
        {"PID:  NALO 1.02  ", jamsf::Pid, "NALO 1.02", "PID: NALO 1.02"},
        {"FLAGS IMM DIR", jamsf::Flags, "IMM DIR", "FLAGS IMM DIR"},
        // Stored as other JAM programs store and export it.
        {"TZUTC: -0500", jamsf::FtsKludge, "TZUTC: -0500", "TZUTC: -0500"},
        {"TZUTC: 0100", jamsf::FtsKludge, "TZUTC: 0100", "TZUTC: 0100"},
        {"CHRS: CP437 2", jamsf::FtsKludge, "CHRS: CP437 2", "CHRS: CP437 2"},
        {"AREA:LINUX", jamsf::FtsKludge, "AREA:LINUX", "AREA:LINUX"},
        {"FLAGSHIP 1", jamsf::FtsKludge, "FLAGSHIP 1", "FLAGSHIP 1"},
        {"", jamsf::FtsKludge, "", ""},
        {"INTL 2:250/2 2:250/1", 0xFFFF, "", nullptr},
        {"FMPT 3", 0xFFFF, "", nullptr},
        {"TOPT 4", 0xFFFF, "", nullptr},
        // The longest the layout allows.
        {"PID: 123456789012345678901234567890123456789012345", jamsf::Pid,
         "1234567890123456789012345678901234567890",
         "PID: 1234567890123456789012345678901234567890"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        Xmsg x;
        x.orig_addr = {2, 250, 1, 0};
        x.dest_addr = {2, 250, 2, 0};
        std::string text;
        const std::string ctrl = std::string("\x01") + c.field;
        JamMessage m = JamFromModel(x, ctrl.c_str(), &text);
        // The addresses, names and subject first.
        ASSERT_EQ(m.subfields.size(), c.id == 0xFFFF ? 5u : 6u);
        if (c.id == 0xFFFF) {
            EXPECT_EQ(JamControlInfo(m), "");
            continue;
        }
        EXPECT_EQ(m.subfields[5], (JamSubfield{c.id, 0, c.data}));
        EXPECT_EQ(JamControlInfo(m), std::string("\x01") + c.back);
    }

    const std::string long_kludge = "X" + std::string(300, 'y');
    Xmsg x;
    std::string text;
    JamMessage m = JamFromModel(x, ("\x01" + long_kludge).c_str(), &text);
    EXPECT_EQ(m.subfields.back().data, long_kludge.substr(0, 255));

    // The time-zone subfield another program stored is read as the kludge.
    JamMessage zone;
    zone.subfields = {{jamsf::TzUtcInfo, 0, "+0100"}};
    EXPECT_EQ(JamControlInfo(zone), "\x01TZUTC: +0100");

    // Bytes that would end a field or a line are not handed out.
    JamMessage stored;
    stored.subfields = {{jamsf::FtsKludge, 0,
                         std::string("a\x01"
                                     "b\rc\0d",
                                     7)},
                        {jamsf::SeenBy2D, 0, "1/2\r3"}};
    EXPECT_EQ(JamControlInfo(stored),
              "\x01"
              "a b c d");
    EXPECT_EQ(JamTextTail(stored), "SEEN-BY: 1/2 3\r");
}

// The SEEN-BY, PATH and other kludge lines a text ends with become
// subfields; the text keeps everything before them, and reads back with
// SEEN-BY and PATH lines behind it.
TEST(JamModel, TheLinesATextEndsWith) {
    struct Case {
        std::string text;
        std::string stored;  // the text stored
        std::string read;    // the text read back
        std::string ctrl;    // the control information read back
    } const cases[] = {
        {"Body\rSEEN-BY: 1/2 3\rSEEN-BY: 1/4\r\x01PATH: 1/2\r", "Body\r",
         "Body\rSEEN-BY: 1/2 3\rSEEN-BY: 1/4\r\x01PATH: 1/2\r", ""},
        {"Body\r\rSEEN-BY: 1/2\r", "Body\r\r", "Body\r\rSEEN-BY: 1/2\r", ""},
        {"Body\rSEEN-BY: 1/2", "Body\r", "Body\rSEEN-BY: 1/2\r", ""},
        {"SEEN-BY: 1/2\r", "", "SEEN-BY: 1/2\r", ""},
        {"Body\r\x01Via 1:2/3 @20260101 X\r\x01Via 1:2/4\r", "Body\r", "Body\r",
         "\x01Via 1:2/3 @20260101 X\x01Via 1:2/4"},
        // Kludge lines inside the text stay where they are.
        {"A\r\x01X: y\rB\r", "A\r\x01X: y\rB\r", "A\r\x01X: y\rB\r", ""},
        {"Body\rSEEN-BY:1/2\r", "Body\rSEEN-BY:1/2\r", "Body\rSEEN-BY:1/2\r", ""},
        {"Body\rSEEN-BY: 1/2\rTrailer\r", "Body\rSEEN-BY: 1/2\rTrailer\r",
         "Body\rSEEN-BY: 1/2\rTrailer\r", ""},
        {"", "", "", ""},
        // A text ends before its first NUL: no NUL is stored, nor what
        // follows one.
        {std::string("Body\r--- X\r * Origin: O (2:240/3)\r\0", 35),
         "Body\r--- X\r * Origin: O (2:240/3)\r", "Body\r--- X\r * Origin: O (2:240/3)\r", ""},
        {std::string("Body\rSEEN-BY: 1/2\r\0", 19), "Body\r", "Body\rSEEN-BY: 1/2\r", ""},
        {std::string("A\r\0B\rSEEN-BY: 1/2\r", 18), "A\r", "A\r", ""},
        {std::string("\0", 1), "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        Xmsg x;
        std::string text = c.text;
        JamMessage m = JamFromModel(x, nullptr, &text);
        EXPECT_EQ(text, c.stored);
        EXPECT_EQ(text + JamTextTail(m), c.read);
        EXPECT_EQ(JamControlInfo(m), c.ctrl);
    }
}

TEST(JamModel, ARewriteKeepsTheDomainAndWhatWasNotChanged) {
    JamMessage stored;
    stored.subfields = {{jamsf::OAddress, 0, "2:250/1@fidonet"},
                        {jamsf::SenderName, 0, std::string(60, 'N')},
                        {jamsf::Subject, 0, "S"},
                        {jamsf::DAddress, 0, "2:250/2@fidonet"}};
    const JamMessage before = stored;
    Xmsg was = JamToXmsg(stored);
    XmsgClean(&was);
    JamApplyChanges(&stored, was, was);
    EXPECT_EQ(JamMessageEncode(stored), JamMessageEncode(before));

    Xmsg now = was;
    now.orig_addr.node = 5;           // same zone: the domain stays
    now.dest_addr = {21, 1, 100, 0};  // another zone: it goes
    std::strcpy(now.subject, "T");
    JamApplyChanges(&stored, was, now);
    ASSERT_EQ(stored.subfields.size(), 4u);
    EXPECT_EQ(stored.subfields[0].data, "2:250/5@fidonet");
    EXPECT_EQ(stored.subfields[1].data, std::string(60, 'N'));
    EXPECT_EQ(stored.subfields[2].data, "T");
    EXPECT_EQ(stored.subfields[3].data, "21:1/100");

    now.dest_addr = {};  // no address: no subfield
    JamApplyChanges(&stored, was, now);
    EXPECT_EQ(JamFind(stored, jamsf::DAddress), nullptr);
}

// ---------------------------------------------------------------------------
// The area

class JamArea : public JamTest {};

// Which files there are decides what an open does: a base with only some of
// its files is refused and left as it is.
TEST_F(JamArea, OpensOnlyWholeBases) {
    const std::string header = BaseHeader(0, 1);
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;  // by extension
        uint16_t mode;
        bool opens;
        std::vector<std::string> after;  // extensions there afterwards
    } const cases[] = {
        {"nothing, existing", {}, AreaOpenExisting, false, {}},
        {"nothing, read-only", {}, AreaOpenReadOnly, false, {}},
        {"nothing, if missing", {}, AreaCreateIfMissing, true, {".jdt", ".jdx", ".jhr", ".jlr"}},
        {"texts alone", {{".jdt", "text"}}, AreaCreateIfMissing, false, {".jdt"}},
        {"no index",
         {{".jhr", header}, {".jdt", ""}},
         AreaCreateIfMissing,
         false,
         {".jdt", ".jhr"}},
        {"a creation cut short",
         {{".jdt", ""}, {".jdx", ""}},
         AreaCreateIfMissing,
         true,
         {".jdt", ".jdx", ".jhr", ".jlr"}},
        {"no header file, an index",
         {{".jdt", ""}, {".jdx", EmptyRecord()}},
         AreaCreateIfMissing,
         false,
         {".jdt", ".jdx"}},
        {"no lastread file",
         {{".jhr", header}, {".jdt", ""}, {".jdx", ""}},
         AreaOpenExisting,
         true,
         {".jdt", ".jdx", ".jhr"}},
        {"a header file of another kind",
         {{".jhr", std::string(1024, 'x')}, {".jdt", ""}, {".jdx", ""}},
         AreaCreateIfMissing,
         false,
         {".jdt", ".jdx", ".jhr"}},
        {"a header file cut short",
         {{".jhr", header.substr(0, 100)}, {".jdt", ""}, {".jdx", ""}},
         AreaOpenExisting,
         false,
         {".jdt", ".jdx", ".jhr"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(scratch.path());
        std::filesystem::create_directories(scratch.path());
        for (const auto& [ext, bytes] : c.files) scratch.write("area" + ext, bytes);
        MsgArea* a = MsgOpenArea(name.c_str(), c.mode, TypeJam);
        EXPECT_EQ(a != nullptr, c.opens) << msgapierr;
        if (a) {
            EXPECT_EQ(a->operations->CloseArea(a), 0);
        }
        std::vector<std::string> there;
        for (const auto& e : std::filesystem::directory_iterator(scratch.path()))
            there.push_back(e.path().extension().string());
        std::sort(there.begin(), there.end());
        EXPECT_EQ(there, c.after);
        for (const auto& [ext, bytes] : c.files) EXPECT_EQ(scratch.read("area" + ext), bytes);
    }
}

TEST_F(JamArea, HandlesAndOpenMessages) {
    MsgArea* a = Open(AreaCreate);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(Put(a, "one", "1\r"), 0);
    const MsgOps* ops = a->operations;
    EXPECT_EQ(a->area_type, TypeJam);
    msgapierr = ErrNone;
    EXPECT_EQ(ops->OpenMsg(nullptr, OpenRead, 1), nullptr);
    EXPECT_EQ(msgapierr, ErrBadHandle);
    msgapierr = ErrNone;
    EXPECT_EQ(ops->ReadMsg(nullptr, nullptr, 0, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(msgapierr, ErrBadHandle);
    EXPECT_EQ(ops->MsgnToUid(nullptr, 1), 0xFFFFFFFFu);

    MsgHandle* m = ops->OpenMsg(a, OpenReadWrite, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ops->CloseArea(a), -1);
    EXPECT_EQ(msgapierr, ErrStillOpen);
    // A stored text is not written through an opened message.
    const std::string before = jhr();
    Xmsg h;
    ASSERT_EQ(ops->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(ops->WriteMsg(m, 0, &h, "new", 3, 3, 0, nullptr), -1);
    EXPECT_EQ(msgapierr, ErrWriteFailed);
    EXPECT_EQ(jhr(), before);
    EXPECT_EQ(ops->CloseMsg(m), 0);

    // A created message reads nothing, and its first write needs a header.
    m = ops->OpenMsg(a, OpenCreate, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ops->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(ops->WriteMsg(m, 0, nullptr, "x", 1, 1, 0, nullptr), -1);
    EXPECT_EQ(ops->CloseMsg(m), 0);
    EXPECT_EQ(a->message_count, 1u);
    EXPECT_EQ(ops->CloseArea(a), 0);
}

// The lock is the first byte of the .jhr: a writer that holds it keeps a
// change out for the wait and then it fails, writing nothing; a lock on
// another byte keeps nothing out.
TEST_F(JamArea, ChangesWaitForTheLockOnTheFirstByte) {
    MsgArea* a = Open(AreaCreate);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(Put(a, "one", "1\r"), 0);
    const std::string h = jhr(), t = jdt(), x = jdx();

    const int other = ::open((name + ".jhr").c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    auto lock = [&](short type, off_t start) {
        struct flock l {};
        l.l_type = type;
        l.l_whence = SEEK_SET;
        l.l_start = start;
        l.l_len = 1;
        return ::fcntl(other, F_OFD_SETLK, &l);
    };
    const auto wait_before = _JamSetLockWait(std::chrono::milliseconds(50));
    ASSERT_EQ(lock(F_WRLCK, 0), 0);
    for (const char* what : {"new", "kill"}) {
        SCOPED_TRACE(what);
        msgapierr = ErrNone;
        const int32_t rc =
            std::string(what) == "new" ? Put(a, "two", "2\r") : a->operations->KillMsg(a, 1);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(msgapierr, ErrLocked);
        EXPECT_EQ(jhr(), h);
        EXPECT_EQ(jdt(), t);
        EXPECT_EQ(jdx(), x);
    }
    ASSERT_EQ(lock(F_UNLCK, 0), 0);
    ASSERT_EQ(lock(F_WRLCK, 1), 0);
    EXPECT_EQ(Put(a, "two", "2\r"), 0);
    _JamSetLockWait(wait_before);
    ::close(other);
    EXPECT_EQ(a->operations->CloseArea(a), 0);
}

// Another program's changes between our read and our write are kept: the
// header is merged into what is stored when the change runs, and a message
// killed meanwhile is not written.
TEST_F(JamArea, AnotherProgramsChangesAreTakenIn) {
    MsgArea* a = Open(AreaCreate);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(Put(a, "one", "1\r"), 0);
    ASSERT_EQ(Put(a, "two", "2\r"), 0);
    const MsgOps* ops = a->operations;
    MsgHandle* m1 = ops->OpenMsg(a, OpenReadWrite, 1);
    MsgHandle* m2 = ops->OpenMsg(a, OpenReadWrite, 2);
    ASSERT_NE(m1, nullptr);
    ASSERT_NE(m2, nullptr);
    Xmsg h1, h2;
    ASSERT_EQ(ops->ReadMsg(m1, &h1, 0, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(ops->ReadMsg(m2, &h2, 0, 0, nullptr, 0, nullptr), 0);

    // The other program: a subject rewritten (it grows), message 2 killed,
    // a third message written.
    MsgArea* b = Open();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(Rewrite(b, 1, [](Xmsg& h) { std::strcpy(h.subject, "changed elsewhere"); }), 0);
    ASSERT_EQ(b->operations->KillMsg(b, 2), 0);
    ASSERT_EQ(Put(b, "three", "3\r"), 0);
    ASSERT_EQ(b->operations->CloseArea(b), 0);

    h1.attributes |= AttrRead;
    ASSERT_EQ(ops->WriteMsg(m1, 0, &h1, nullptr, 0, 0, 0, nullptr), 0);
    h2.attributes |= AttrRead;
    msgapierr = ErrNone;
    EXPECT_EQ(ops->WriteMsg(m2, 0, &h2, nullptr, 0, 0, 0, nullptr), -1);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_EQ(ops->CloseMsg(m1), 0);
    EXPECT_EQ(ops->CloseMsg(m2), 0);

    Read r = Get(a, 1);
    EXPECT_STREQ(r.header.subject, "changed elsewhere");
    EXPECT_EQ(r.header.attributes & AttrRead, AttrRead);
    EXPECT_FALSE(Get(a, 2).ok);
    EXPECT_STREQ(Get(a, 3).header.subject, "three");
    EXPECT_EQ(a->highest_message, 3u);
    EXPECT_EQ(a->message_count, 2u);
    EXPECT_EQ(ops->CloseArea(a), 0);
    EXPECT_TRUE(Check().empty()) << Show(Check());
}

// In the locked state lookups go by the index as last read; a change, and
// the unlock, see what other programs wrote.
TEST_F(JamArea, TheLockedStateReadsTheIndexAsItWas) {
    MsgArea* a = Open(AreaCreate);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(Put(a, "one", "1\r"), 0);
    ASSERT_EQ(a->operations->Lock(a), 0);
    MsgArea* b = Open();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(Put(b, "two", "2\r"), 0);
    ASSERT_EQ(b->operations->CloseArea(b), 0);
    EXPECT_EQ(a->operations->MsgnToUid(a, 2), 0u);
    ASSERT_EQ(Put(a, "three", "3\r"), 0);
    EXPECT_EQ(a->highest_message, 3u);
    EXPECT_EQ(a->operations->MsgnToUid(a, 2), 2u);
    EXPECT_EQ(a->operations->Unlock(a), 0);
    EXPECT_EQ(a->operations->Unlock(a), -1);
    EXPECT_EQ(a->operations->CloseArea(a), 0);
}

}  // namespace
