// Squish area files: opening, creating, the base header and its merge, the
// locked state.
#include <sys/stat.h>

#include <cctype>

#include "api_sq_testutil.h"

using namespace sqtest;

namespace {

// Exercises area opening, creation, header merging and locking through the operations table, then
// reads the two files back and compares their bytes at fixed offsets. Messages go in through the
// fixture's helpers, and another program's work is played either by a second handle on the same
// base or by values poked straight into the files. Many checks read the files while the area is
// still open, because a change has to be on disk when its call returns. Snapshots taken before a
// close or unlock show whether that step wrote anything more.
class SquishArea : public SquishTest {};

TEST_F(SquishArea, CreateIfMissingWritesNewHeaderAndEmptyIndex) {
    // The type argument carries two things: the format, which comes back as area_type 2, and the
    // echo bit, which comes back separately as echo_flag 1.
    MsgArea* a = MsgOpenArea(name.c_str(), AreaCreateIfMissing, TypeSquish | TypeEcho);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->identifier, MSGAREA_ID);
    EXPECT_EQ(a->area_type, 2);
    EXPECT_EQ(a->echo_flag, 1);
    EXPECT_EQ(a->header_size, 238);
    EXPECT_EQ(a->operations, &sq_funcs);

    // Read before the area is closed, so the complete 256-byte header must already be on disk when
    // the open returns.
    Bytes d = ReadFile(sqd());
    ASSERT_EQ(d.size(), 256u);
    EXPECT_EQ(Le16(d, 0), 256);
    EXPECT_EQ(Le16(d, 2), 0);
    EXPECT_EQ(Le32(d, hdr::count), 0u);
    EXPECT_EQ(Le32(d, hdr::highest), 0u);
    EXPECT_EQ(Le32(d, hdr::protect), 0u);
    EXPECT_EQ(Le32(d, hdr::high_water), 0u);
    EXPECT_EQ(Le32(d, hdr::next_uid), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[hdr::base_path])), name);
    for (size_t at :
         {hdr::first_frame, hdr::last_frame, hdr::first_free, hdr::last_free, hdr::max_msgs})
        EXPECT_EQ(Le32(d, at), 0u) << at;
    // With no frames yet, the end of the data is the end of the header itself, so the first
    // message's frame will start at 256.
    EXPECT_EQ(Le32(d, hdr::end_offset), 256u);
    EXPECT_EQ(Le16(d, hdr::retention), 0);
    EXPECT_EQ(Le16(d, hdr::frame_size), 28);
    // The header's fields, together with the two bytes at offset 2, take up 132 bytes. The rest of
    // the 256 is reserved and must be written as 0.
    for (size_t i = 132; i < 256; ++i) ASSERT_EQ(d[i], 0) << i;
    EXPECT_TRUE(ReadFile(sqi()).empty());
    EXPECT_EQ(MsgValidate(TypeSquish, name.c_str()), 1);

    EXPECT_EQ(a->operations->CloseArea(a), 0);
    // Closing an untouched area leaves the same bytes.
    EXPECT_EQ(ReadFile(sqd()), d);
}

TEST_F(SquishArea, OpenExistingOfMissingAreaFailsAndCreatesNothing) {
    EXPECT_EQ(MsgOpenArea(name.c_str(), AreaOpenExisting, TypeSquish), nullptr);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_FALSE(std::filesystem::exists(sqd()));
    EXPECT_FALSE(std::filesystem::exists(sqi()));
    EXPECT_EQ(MsgValidate(TypeSquish, name.c_str()), 0);
}

// With one of the two files present, creating the other would start a new
// base over the messages of the data file (or empty the index): refuse and
// touch nothing.
TEST_F(SquishArea, CreateIfMissingRefusesWhenOnlyOneFileExists) {
    MsgArea* a = Create();
    // One message gives both files contents, so an open that emptied or rebuilt the remaining file
    // would show up in the comparison below.
    ASSERT_EQ(Put(a, "kept", "text"), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    Bytes data = ReadFile(sqd());
    Bytes index = ReadFile(sqi());

    struct Case {
        const char* keep;
        const char* remove;
    } cases[] = {{".sqd", ".sqi"}, {".sqi", ".sqd"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        // Both files are restored on each pass because the pass before removed one of them.
        // Without this the second case would start with a file already missing.
        WriteFile(sqd(), data);
        WriteFile(sqi(), index);
        std::filesystem::remove(name + c.remove);
        Bytes kept = ReadFile(name + c.keep);
        // A success leaves the old error code standing, so it is cleared here to prove that this
        // open sets ErrNoEntry itself.
        msgapierr = 0;
        EXPECT_EQ(MsgOpenArea(name.c_str(), AreaCreateIfMissing, TypeSquish), nullptr);
        EXPECT_EQ(msgapierr, ErrNoEntry);
        EXPECT_EQ(ReadFile(name + c.keep), kept);
        EXPECT_FALSE(std::filesystem::exists(name + c.remove));
    }
}

TEST_F(SquishArea, CreateIfMissingOpensExistingAreaUnchanged) {
    MsgArea* a = Create();
    ASSERT_EQ(Put(a, "one", "text"), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    // Taken after the close, so the later comparison covers everything that a whole open, read and
    // close could have written.
    Bytes data = ReadFile(sqd());
    a = MsgOpenArea(name.c_str(), AreaCreateIfMissing, TypeSquish);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->message_count, 1u);
    EXPECT_EQ(Subject(a, 1), "one");
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_EQ(ReadFile(sqd()), data);
}

TEST_F(SquishArea, AreaCreateEmptiesExistingFiles) {
    MsgArea* a = Create();
    ASSERT_EQ(Put(a, "one", "text"), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    a = Create();
    EXPECT_EQ(a->message_count, 0u);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_EQ(ReadFile(sqd()).size(), 256u);
    EXPECT_TRUE(ReadFile(sqi()).empty());
}

// A sysop's path may be longer than the header's 80-byte field: the area
// opens under its full name and the field holds what fits.
TEST_F(SquishArea, LongNameOpensAndStoresWhatFits) {
    name = dir + "/" + std::string(120, 'n');
    MsgArea* a = MsgOpenArea(name.c_str(), AreaCreateIfMissing, TypeSquish);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(Put(a, "long", "text"), 0);  // reopens the files by the full name
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    Bytes d = ReadFile(sqd());
    // Base header 256, frame header 28, Xmsg 238 and the four bytes of "text" make 526. There is
    // no control information, and no terminator is stored after the text.
    ASSERT_EQ(d.size(), 256u + 28 + 238 + 4);
    // The 80-byte field keeps 79 characters of the longer name and a closing zero, so a reader of
    // the field still finds a terminated string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[hdr::base_path]), 79),
              name.substr(0, 79));
    EXPECT_EQ(d[hdr::base_path + 79], 0);
    EXPECT_EQ(Le32(d, hdr::first_frame), 256u);

    a = Open();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Subject(a, 1), "long");
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishArea, ShortDataFileIsRefused) {
    // One byte short of a base header. The index exists, so the refusal comes from the data file's
    // length, and the file must not be padded to 256 on the way.
    WriteFile(sqd(), Bytes(255, 0));
    WriteFile(sqi(), {});
    EXPECT_EQ(MsgOpenArea(name.c_str(), AreaOpenExisting, TypeSquish), nullptr);
    EXPECT_EQ(msgapierr, ErrBadFile);
    EXPECT_EQ(ReadFile(sqd()).size(), 255u);
}

TEST_F(SquishArea, FrameHeaderSizeBelowFrameHeaderIsRefused) {
    MsgArea* a = Create();
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    // A frame header size under the 28 bytes of a frame header cannot describe usable frames, so
    // the open fails rather than computing message positions from it.
    Poke16(sqd(), hdr::frame_size, 0);
    EXPECT_EQ(MsgOpenArea(name.c_str(), AreaOpenExisting, TypeSquish), nullptr);
    EXPECT_EQ(msgapierr, ErrBadFile);
}

TEST_F(SquishArea, StoredNameIsReplacedUnlessOnlyCaseDiffers) {
    MsgArea* a = Create();
    ASSERT_EQ(a->operations->CloseArea(a), 0);

    struct Case {
        std::string stored;
        bool replaced;
    } cases[] = {{"/elsewhere/other", true}, {name, false}};
    // The second case becomes the area's own name in upper case, which must count as the same name
    // and stay in the file as stored.
    for (char& c : cases[1].stored) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Bytes d = ReadFile(sqd());
        // The whole field is cleared first so that no tail of a longer earlier name follows the
        // new one. The stored name must be shorter than the field, since the check below reads up
        // to the first zero.
        std::fill(d.begin() + hdr::base_path, d.begin() + hdr::base_path + 80, 0);
        std::memcpy(&d[hdr::base_path], c.stored.data(), c.stored.size());
        WriteFile(sqd(), d);
        a = Open();
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        d = ReadFile(sqd());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[hdr::base_path])),
                  c.replaced ? name : c.stored);
    }
}

TEST_F(SquishArea, LimitThatProtectsAllButOneIsDropped) {
    MsgArea* a = Create();
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    struct Case {
        uint32_t max, protect, want_max, want_protect;
    } cases[] = {{10, 9, 0, 0}, {10, 8, 10, 8}, {10, 20, 0, 0}, {0, 5, 0, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max * 100 + c.protect);
        // Poked while the area is closed, so the next open loads these values and applies the rule
        // to them.
        Poke32(sqd(), hdr::max_msgs, c.max);
        Poke32(sqd(), hdr::protect, c.protect);
        a = Open();
        EXPECT_EQ(Sqd(a)->max_messages, c.want_max);
        EXPECT_EQ(Sqd(a)->protected_count, c.want_protect);
        // A header write takes the loaded values to the file.
        ASSERT_EQ(_SquishUpdateSq(a, 0), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        Bytes d = ReadFile(sqd());
        EXPECT_EQ(Le32(d, hdr::max_msgs), c.want_max);
        EXPECT_EQ(Le32(d, hdr::protect), c.want_protect);
    }
}

// Another program works on the base while we hold it open.
TEST_F(SquishArea, HeaderWriteMergesChangesMadeBehindOurBack) {
    MsgArea* a = Create();
    ASSERT_EQ(Put(a, "one", "text"), 0);

    // The other program adds two messages, sets a message limit and a
    // retention value.
    MsgArea* other = Open();
    ASSERT_EQ(Put(other, "two", "text"), 0);
    ASSERT_EQ(Put(other, "three", "text"), 0);
    ASSERT_EQ(other->operations->CloseArea(other), 0);
    Poke32(sqd(), hdr::max_msgs, 50);
    Poke16(sqd(), hdr::retention, 7);

    // We add one message: our count change is added to theirs, and fields we
    // left alone keep their values.
    ASSERT_EQ(Put(a, "four", "text"), 0);
    Bytes d = ReadFile(sqd());
    // Our handle last knew a count of 1 and adds 1, while the disk says 3: the result is 3 + 1 =
    // 4. Writing our own count of 2 would lose the other program's messages.
    EXPECT_EQ(Le32(d, hdr::count), 4u);
    EXPECT_EQ(Le32(d, hdr::highest), 4u);
    EXPECT_EQ(Le32(d, hdr::max_msgs), 50u);
    EXPECT_EQ(Le16(d, hdr::retention), 7);
    EXPECT_EQ(Le32(d, hdr::next_uid), 5u);
    // The new frame must go behind the frames the other program appended. Using the end offset we
    // remembered would overwrite message two.
    EXPECT_EQ(Le32(d, hdr::end_offset), d.size());
    EXPECT_EQ(a->message_count, 4u);
    const char* subjects[] = {"one", "two", "three", "four"};
    for (uint32_t n = 1; n <= 4; ++n) {
        // The other program's entries must be visible through our handle too, so the change has to
        // take in the new index as well as the header.
        EXPECT_EQ(Subject(a, int32_t(n)), subjects[n - 1]);
        EXPECT_EQ(a->operations->MsgnToUid(a, n), n);
    }

    // A field we change wins over theirs.
    SquishSetMaxMsg(a, 0xFFFFFFFFu, 0xFFFFFFFFu, 9);
    Poke32(sqd(), hdr::next_uid, 40);
    ASSERT_EQ(_SquishUpdateSq(a, 0), 0);
    d = ReadFile(sqd());
    EXPECT_EQ(Le16(d, hdr::retention), 9);
    EXPECT_EQ(Le32(d, hdr::next_uid), 40u);
    EXPECT_EQ(Sqd(a)->next_uid, 40u);

    // A header that cannot be read leaves memory as it was.
    ASSERT_EQ(truncate(sqd().c_str(), 100), 0);
    SquishSetMaxMsg(a, 0xFFFFFFFFu, 0xFFFFFFFFu, 11);
    EXPECT_EQ(_SquishUpdateSq(a, 0), -1);
    EXPECT_EQ(Sqd(a)->retention, 11);
    EXPECT_EQ(Sqd(a)->next_uid, 40u);
    a->operations->CloseArea(a);
}

// Counts changed by both sides between two of our header writes add up.
TEST_F(SquishArea, CountsMergeAsIncrements) {
    MsgArea* a = Create();
    ASSERT_EQ(Put(a, "one", "text"), 0);
    // Our counts move on in memory (as within a change) while another
    // program raises the counts on disk from 1 to 4.
    a->message_count += 2;
    a->highest_message += 2;
    Poke32(sqd(), hdr::count, 4);
    Poke32(sqd(), hdr::highest, 4);
    // Memory moved from 1 to 3, a change of 2, and the disk holds 4, so the merge gives 6.
    // Treating the count like other changed fields would store 3.
    ASSERT_EQ(_SquishUpdateSq(a, 0), 0);
    Bytes d = ReadFile(sqd());
    EXPECT_EQ(Le32(d, hdr::count), 6u);
    EXPECT_EQ(Le32(d, hdr::highest), 6u);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishArea, SetMaxMsgChangesOnlyGivenValues) {
    MsgArea* a = Create();
    SquishSetMaxMsg(a, 20, 2, 4);
    // Retention is 16 bits wide, so its "leave alone" value is 0xFFFF. Only the protected count
    // changes here, from 2 to 5.
    SquishSetMaxMsg(a, 0xFFFFFFFFu, 5, 0xFFFF);
    EXPECT_EQ(Sqd(a)->max_messages, 20u);
    EXPECT_EQ(Sqd(a)->protected_count, 5u);
    EXPECT_EQ(Sqd(a)->retention, 4);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    Bytes d = ReadFile(sqd());
    EXPECT_EQ(Le32(d, hdr::max_msgs), 20u);
    EXPECT_EQ(Le32(d, hdr::protect), 5u);
    EXPECT_EQ(Le16(d, hdr::retention), 4);
    SquishSetMaxMsg(nullptr, 1, 1, 1);  // no handle check, but no crash either
}

// The locked state keeps the index in memory for reading only: every change
// reaches both files before the call returns, and unlocking or closing has
// nothing left to write.
TEST_F(SquishArea, LockedAreaWritesThrough) {
    MsgArea* a = Create();
    ASSERT_EQ(Put(a, "one", "text"), 0);

    ASSERT_EQ(a->operations->Lock(a), 0);
    EXPECT_EQ(a->locked, 1);
    // Locking again succeeds but does not nest: one unlock below releases the area, and a second
    // one fails.
    EXPECT_EQ(a->operations->Lock(a), 0);
    ASSERT_EQ(Put(a, "two", "text"), 0);
    ASSERT_EQ(Put(a, "three", "text"), 0);
    ASSERT_EQ(a->operations->KillMsg(a, 1), 0);
    Bytes d = ReadFile(sqd());
    EXPECT_EQ(Le32(d, hdr::count), 2u);
    EXPECT_EQ(Le32(d, hdr::highest), 2u);
    // A kill lowers the count but never gives a UID back, so after three messages the next UID
    // stays 4.
    EXPECT_EQ(Le32(d, hdr::next_uid), 4u);
    Bytes i = ReadFile(sqi());
    ASSERT_EQ(i.size(), 36u);  // three entries written, then one removed
    // A UID sits 4 bytes into its 12-byte entry, so offsets 4 and 16 are the first two slots. UIDs
    // 2 and 3 moved down, and the third slot is zeroed while the file keeps its length.
    EXPECT_EQ(Le32(i, 4), 2u);
    EXPECT_EQ(Le32(i, 16), 3u);
    EXPECT_EQ(Bytes(i.begin() + 24, i.end()), Bytes(12, 0));
    EXPECT_EQ(a->message_count, 2u);

    ASSERT_EQ(a->operations->Unlock(a), 0);
    EXPECT_EQ(a->locked, 0);
    EXPECT_EQ(ReadFile(sqd()), d);
    EXPECT_EQ(ReadFile(sqi()), i);
    EXPECT_EQ(a->operations->Unlock(a), -1);

    ASSERT_EQ(a->operations->Lock(a), 0);
    ASSERT_EQ(a->operations->SetHighWater(a, 2), 0);
    // The high water mark is stored as a UID, not a message number: after the kill, message 2 has
    // UID 3.
    EXPECT_EQ(Le32(ReadFile(sqd()), hdr::high_water), 3u);
    d = ReadFile(sqd());
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_EQ(ReadFile(sqd()), d);
    EXPECT_EQ(ReadFile(sqi()), i);
}

TEST_F(SquishArea, CloseOfLockedAreaFindsNothingToWrite) {
    MsgArea* a = Create();
    ASSERT_EQ(a->operations->Lock(a), 0);
    ASSERT_EQ(Put(a, "one", "text"), 0);
    Bytes d = ReadFile(sqd());
    Bytes i = ReadFile(sqi());
    ASSERT_EQ(i.size(), 12u);
    EXPECT_EQ(Le32(i, 0), 256u);
    EXPECT_EQ(Le32(d, hdr::count), 1u);
    // Closed without an unlock first, so closing must release the locked state by itself.
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_EQ(ReadFile(sqd()), d);
    EXPECT_EQ(ReadFile(sqi()), i);
}

TEST_F(SquishArea, CloseWithOpenMessageFailsAfterWritingHeader) {
    MsgArea* a = Create();
    ASSERT_EQ(a->operations->Lock(a), 0);
    ASSERT_EQ(Put(a, "one", "text"), 0);
    MsgHandle* m = a->operations->OpenMsg(a, OpenRead, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(a->operations->CloseArea(a), -1);
    EXPECT_EQ(msgapierr, ErrStillOpen);
    EXPECT_EQ(a->identifier, MSGAREA_ID);
    Bytes d = ReadFile(sqd());
    EXPECT_EQ(Le32(d, hdr::count), 1u);
    EXPECT_EQ(Le32(ReadFile(sqi()), 0), 256u);
    // The failed close has already ended the locked state, yet the area stays valid. The message
    // must be closed before the area can be.
    EXPECT_EQ(a->locked, 0);
    EXPECT_EQ(Subject(a, 1), "one");  // still usable
    EXPECT_EQ(a->operations->CloseMsg(m), 0);
    EXPECT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishArea, BadHandlesAreRefused) {
    MsgArea* a = Create();
    const MsgOps* ops = a->operations;
    struct Case {
        const char* what;
        // Wide enough to keep a signed -1 apart from an unsigned 0xFFFFFFFF, so each operation is
        // checked for its own failure value.
        int64_t got, want;
    } cases[] = {
        {"CloseArea", ops->CloseArea(nullptr), -1},
        {"OpenMsg", ops->OpenMsg(nullptr, OpenRead, 1) == nullptr ? -1 : 0, -1},
        {"CloseMsg", ops->CloseMsg(nullptr), -1},
        {"ReadMsg", ops->ReadMsg(nullptr, nullptr, 0, 0, nullptr, 0, nullptr), -1},
        {"WriteMsg", ops->WriteMsg(nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr), -1},
        {"KillMsg", ops->KillMsg(nullptr, 1), -1},
        {"Lock", ops->Lock(nullptr), -1},
        {"Unlock", ops->Unlock(nullptr), -1},
        {"SetCurPos", ops->SetCurPos(nullptr, 1), -1},
        {"GetCurPos", ops->GetCurPos(nullptr), 0xFFFFFFFF},
        {"MsgnToUid", ops->MsgnToUid(nullptr, 1), 0xFFFFFFFF},
        {"UidToMsgn", ops->UidToMsgn(nullptr, 1, MatchExact), 0},
        {"GetHighWater", ops->GetHighWater(nullptr), 0},
        {"SetHighWater", ops->SetHighWater(nullptr, 1), -1},
        {"GetTextLen", ops->GetTextLen(nullptr), 0},
        {"GetCtrlLen", ops->GetCtrlLen(nullptr), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    // The calls ran in order while the table was built, so this sees the code left by the last of
    // them to set it.
    EXPECT_EQ(msgapierr, ErrBadHandle);

    // A message handle whose identifier is wrong.
    ASSERT_EQ(Put(a, "one", "text"), 0);
    MsgHandle* m = ops->OpenMsg(a, OpenRead, 1);
    ASSERT_NE(m, nullptr);
    m->identifier = 0;
    msgapierr = 0;
    EXPECT_EQ(ops->ReadMsg(m, nullptr, 0, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(msgapierr, ErrBadHandle);
    // Restored because closing checks the identifier as well, and a message left open would make
    // the area's close fail.
    m->identifier = MSGHANDLE_ID;
    EXPECT_EQ(ops->CloseMsg(m), 0);

    // A later success leaves the code of the earlier failure.
    EXPECT_EQ(Subject(a, 1), "one");
    EXPECT_EQ(msgapierr, ErrBadHandle);
    EXPECT_EQ(ops->CloseArea(a), 0);
}

// Files under a base's name that hold no Squish base: another program's
// text, a link to it, a base whose header length or frame header size is
// not the layout's, a file too short for a header, a directory. Every mode
// refuses them with ErrBadFile (a directory: ErrNoEntry) and the file's name
// in MsgOpenFailure, and no byte changes under either name (the index is
// neither made nor emptied, AreaCreate's replacement included).
TEST_F(SquishArea, NoBaseIsRefusedUntouchedInEveryMode) {
    MsgArea* a = Create();
    ASSERT_EQ(Put(a, "kept", "text"), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    const Bytes base = ReadFile(sqd());
    const Bytes base_index = ReadFile(sqi());
    auto with16 = [&](size_t at, uint16_t v) {
        Bytes b = base;
        b[at] = uint8_t(v);
        b[at + 1] = uint8_t(v >> 8);
        return b;
    };
    std::string text;
    while (text.size() < 600) text += "A line of a sysop's text file, no message base.\n";
    const Bytes text_bytes(text.begin(), text.end());
    const std::string link_target = dir + "/notes.txt";

    struct Case {
        const char* what;
        Bytes data;
        bool link;  // the data file is a link to a file holding `data`
        uint16_t error;
        std::string why;
    } cases[] = {
        {"text", text_bytes, false, ErrBadFile,
         " is no Squish base: its header length is " + std::to_string(Le16(text_bytes, 0)) +
             ", not 256"},
        {"link to text", text_bytes, true, ErrBadFile,
         " is no Squish base: its header length is " + std::to_string(Le16(text_bytes, 0)) +
             ", not 256"},
        {"header length 255", with16(0, 255), false, ErrBadFile,
         " is no Squish base: its header length is 255, not 256"},
        {"header length 0x8000", with16(0, 0x8000), false, ErrBadFile,
         " is no Squish base: its header length is 32768, not 256"},
        {"frame header size 27", with16(hdr::frame_size, 27), false, ErrBadFile,
         " is no Squish base: its frame header size is 27, less than 28"},
        {"empty file",
         {},
         false,
         ErrBadFile,
         " is no Squish base: 0 bytes, less than the 256-byte base header"},
        {"255 bytes", Bytes(base.begin(), base.begin() + 255), false, ErrBadFile,
         " is no Squish base: 255 bytes, less than the 256-byte base header"},
        {"directory", {}, false, ErrNoEntry, ": Is a directory"},
    };
    const uint16_t modes[] = {AreaOpenExisting, AreaOpenReadOnly, AreaCreateIfMissing, AreaCreate};
    for (const Case& c : cases) {
        for (bool with_index : {true, false}) {
            for (uint16_t mode : modes) {
                SCOPED_TRACE(testing::Message()
                             << c.what << (with_index ? "" : ", no index") << ", mode " << mode);
                std::filesystem::remove_all(sqd());
                std::filesystem::remove(sqi());
                std::filesystem::remove(link_target);
                if (std::string(c.what) == "directory") {
                    std::filesystem::create_directory(sqd());
                } else if (c.link) {
                    WriteFile(link_target, c.data);
                    std::filesystem::create_symlink(link_target, sqd());
                } else {
                    WriteFile(sqd(), c.data);
                }
                if (with_index) WriteFile(sqi(), base_index);
                msgapierr = 0;
                EXPECT_EQ(MsgOpenArea(name.c_str(), mode, TypeSquish), nullptr);
                EXPECT_EQ(msgapierr, c.error);
                EXPECT_EQ(std::string(MsgOpenFailure()), "`" + sqd() + "'" + c.why)
                    << MsgOpenFailure();
                if (std::string(c.what) == "directory") {
                    EXPECT_TRUE(std::filesystem::is_empty(sqd()));
                } else {
                    EXPECT_EQ(std::filesystem::is_symlink(sqd()), c.link);
                    EXPECT_EQ(ReadFile(sqd()), c.data);
                }
                EXPECT_EQ(std::filesystem::exists(sqi()), with_index);
                if (with_index) {
                    EXPECT_EQ(ReadFile(sqi()), base_index);
                }
                // A later open that succeeds leaves nothing to tell.
                Scratch other;
                MsgArea* fine =
                    MsgOpenArea((other.path() + "/b").c_str(), AreaCreateIfMissing, TypeSquish);
                ASSERT_NE(fine, nullptr);
                EXPECT_STREQ(MsgOpenFailure(), "");
                ASSERT_EQ(fine->operations->CloseArea(fine), 0);
            }
        }
    }
}

// An index that is no regular file (a directory, a FIFO) beside a real data
// file: refused in every mode, the data file untouched, and no open waits
// on the FIFO.
TEST_F(SquishArea, IndexThatIsNoFileIsRefused) {
    MsgArea* a = Create();
    ASSERT_EQ(Put(a, "kept", "text"), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    const Bytes data = ReadFile(sqd());
    for (bool fifo : {false, true}) {
        std::filesystem::remove_all(sqi());
        if (fifo)
            ASSERT_EQ(mkfifo(sqi().c_str(), 0600), 0);
        else
            std::filesystem::create_directory(sqi());
        for (uint16_t mode : {AreaOpenExisting, AreaOpenReadOnly, AreaCreateIfMissing}) {
            SCOPED_TRACE(testing::Message() << (fifo ? "FIFO" : "directory") << ", mode " << mode);
            msgapierr = 0;
            EXPECT_EQ(MsgOpenArea(name.c_str(), mode, TypeSquish), nullptr);
            EXPECT_EQ(msgapierr, ErrNoEntry);
            EXPECT_EQ(std::string(MsgOpenFailure()),
                      "`" + sqi() + "': " + (fifo ? "not a regular file" : "Is a directory"));
            EXPECT_EQ(ReadFile(sqd()), data);
        }
    }
}

// A link to a real base is the base: read and written through the link,
// which stays a link.
TEST_F(SquishArea, LinkedBaseOpensAndIsWrittenThroughTheLink) {
    const std::string real = dir + "/real";
    MsgArea* a = MsgOpenArea(real.c_str(), AreaCreate, TypeSquish);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(Put(a, "one", "text"), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    std::filesystem::create_symlink(real + ".sqd", sqd());
    std::filesystem::create_symlink(real + ".sqi", sqi());
    for (uint16_t mode : {AreaOpenExisting, AreaCreateIfMissing}) {
        a = MsgOpenArea(name.c_str(), mode, TypeSquish);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(Subject(a, 1), "one");
        ASSERT_EQ(Put(a, "two", "text"), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(sqd()));
    EXPECT_TRUE(std::filesystem::is_symlink(sqi()));
    EXPECT_EQ(Le32(ReadFile(real + ".sqd"), hdr::count), 3u);
    EXPECT_EQ(ReadFile(real + ".sqi").size(), 36u);
}

// AreaCreateIfMissing gives a data file its missing index only when it is
// what a stop inside the creation leaves: the 256 bytes of a new, empty
// header (under any stored name). Anything else is another program's, or a
// base that lost its index, and stays as it is.
TEST_F(SquishArea, CreateIfMissingCompletesOnlyTheHeaderItWrites) {
    MsgArea* a = Create();
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    const Bytes fresh = ReadFile(sqd());
    ASSERT_EQ(fresh.size(), 256u);
    auto with32 = [&](size_t at, uint32_t v) {
        Bytes b = fresh;
        for (int k = 0; k < 4; ++k) b[at + size_t(k)] = uint8_t(v >> (8 * k));
        return b;
    };
    Bytes renamed = fresh;
    std::memcpy(&renamed[hdr::base_path], "C:\\MAX\\MSG\\OTHER", 17);
    Bytes longer = fresh;
    longer.resize(256 + 266, 0);

    struct Case {
        const char* what;
        Bytes data;
        bool completed;
    } cases[] = {
        {"new header", fresh, true},
        {"new header under another name", renamed, true},
        {"next UID 7", with32(hdr::next_uid, 7), false},
        {"high-water mark", with32(hdr::high_water, 3), false},
        {"a limit", with32(hdr::max_msgs, 100), false},
        {"end offset 522", with32(hdr::end_offset, 522), false},
        {"bytes behind the header", longer, false},
        {"reserved byte", with32(200, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(sqi());
        WriteFile(sqd(), c.data);
        a = MsgOpenArea(name.c_str(), AreaCreateIfMissing, TypeSquish);
        EXPECT_EQ(a != nullptr, c.completed);
        if (a) {
            ASSERT_EQ(a->operations->CloseArea(a), 0);
        }
        EXPECT_EQ(std::filesystem::exists(sqi()), c.completed);
        if (!c.completed) {
            EXPECT_EQ(ReadFile(sqd()), c.data);
            EXPECT_EQ(msgapierr, ErrNoEntry);
            EXPECT_EQ(std::string(MsgOpenFailure()),
                      "`" + sqi() + "' is missing beside `" + sqd() + "'");
        }
    }
}

// A base whose header or index points outside its files is read as far as
// it can be, but no change writes into it: every write, kill and high-water
// mark fails with ErrBadFile and leaves both files as they were, the close
// included. Fields other programs may leave at odd values (reserved bytes,
// the stored name, the high-water mark, a limit) are no such damage.
TEST_F(SquishArea, BaseThatPointsOutsideItsFilesIsReadButNotWritten) {
    MsgArea* a = Create();
    for (const char* s : {"m1", "m2", "m3"}) ASSERT_EQ(Put(a, s, std::string("text of ") + s), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    const Bytes data = ReadFile(sqd());
    const Bytes index = ReadFile(sqi());
    ASSERT_EQ(index.size(), 36u);
    const uint32_t size = uint32_t(data.size());
    auto set32 = [](Bytes b, size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) b[at + size_t(k)] = uint8_t(v >> (8 * k));
        return b;
    };
    auto set16 = [](Bytes b, size_t at, uint16_t v) {
        b[at] = uint8_t(v);
        b[at + 1] = uint8_t(v >> 8);
        return b;
    };

    struct Case {
        const char* what;
        Bytes data, index;
        const char* first;  // the subject message 1 reads with
        bool writable;
    } cases[] = {
        {"end offset past the file", set32(data, hdr::end_offset, size + 1), index, "m1", false},
        {"end offset 0", set32(data, hdr::end_offset, 0), index, "m1", false},
        {"end offset inside the header", set32(data, hdr::end_offset, 255), index, "m1", false},
        // (Message 1 after the open is the first frame's, through the chain.)
        {"first frame past the end", set32(data, hdr::first_frame, size), index, "", false},
        {"last frame in the header", set32(data, hdr::last_frame, 100), index, "m1", false},
        {"free frame past the end", set32(data, hdr::first_free, 0x7FFFFFF0), index, "m1", false},
        {"count 2^31", set32(data, hdr::count, 0x80000000u), index, "m1", false},
        {"count 4 with 3 entries", set32(data, hdr::count, 4), index, "m1", false},
        {"index cut to 2 entries", data, Bytes(index.begin(), index.begin() + 24), "m1", false},
        {"first entry past the end", data, set32(index, 0, size), "m1", false},
        {"last entry empty", data, set32(index, 24, 0), "m1", false},
        {"last entry 4 GB out", data, set32(index, 24, 0xFFFFFF00u), "m1", false},
        {"odd reserved bytes", set32(set16(data, 2, 0xFFFF), 140, 0x12345678), index, "m1", true},
        {"odd name, mark and limit",
         set32(set32(set32(data, hdr::base_path, 0x41414141), hdr::high_water, 0xFFFFFFFF),
               hdr::max_msgs, 1),
         index, "m1", true},
    };
    for (const Case& c : cases) {
        for (bool locked : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (locked ? ", locked" : ""));
            WriteFile(sqd(), c.data);
            WriteFile(sqi(), c.index);
            a = MsgOpenArea(name.c_str(), AreaOpenExisting, TypeSquish);
            ASSERT_NE(a, nullptr) << MsgOpenFailure();
            const MsgOps* ops = a->operations;
            if (locked) {
                ASSERT_EQ(ops->Lock(a), 0);
            }
            EXPECT_EQ(Subject(a, 1), c.first);
            msgapierr = 0;
            const int32_t put = Put(a, "new", "new text");
            const int32_t kill = ops->KillMsg(a, 1);
            const int32_t mark = ops->SetHighWater(a, 1);
            if (c.writable) {
                EXPECT_EQ(put, 0);
                EXPECT_EQ(kill, 0);
                EXPECT_EQ(mark, 0);
                EXPECT_EQ(ops->CloseArea(a), 0);
                continue;
            }
            EXPECT_EQ(put, -1);
            EXPECT_EQ(kill, -1);
            EXPECT_EQ(mark, -1);
            EXPECT_EQ(msgapierr, ErrBadFile);
            EXPECT_EQ(ops->CloseArea(a), 0);
            EXPECT_EQ(ReadFile(sqd()), c.data);
            EXPECT_EQ(ReadFile(sqi()), c.index);
        }
    }
}

}  // namespace
