// *.MSG areas: opening, the number list, numbering of new messages, moving
// through an area, kills and the high-water-mark message.
#include "api_sdm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "api_sdm_testutil.h"
#include "msgenv.h"
#include "util/dates.h"
#include "util/testing_env.h"

using namespace sdmtest;

namespace {

using Nums = std::vector<uint32_t>;

// Creates a new message (number 0) through the area and closes it; returns
// the number it got.
uint32_t CreateNew(MsgArea* area) {
    // The open picks the number and makes it the current message, so the number can be read before
    // anything is written. If another program takes that file name before the write, the message
    // moves on to the next number and the value returned here would be stale.
    MsgHandle* msg = area->operations->OpenMsg(area, OpenCreate, 0);
    // 0 is no valid message number, so a failed open makes the caller's comparison fail.
    if (!msg) return 0;
    uint32_t n = area->current_message;
    Xmsg header;
    std::strcpy(header.from_name, "Me");
    header.orig_addr.zone = header.dest_addr.zone = 2;
    // EXPECT is used because gtest's ASSERT macros return from the function without a value and so
    // do not compile in one that returns uint32_t.
    EXPECT_EQ(area->operations->WriteMsg(msg, 0, &header, "hi", 2, 2, 0, nullptr), 0);
    EXPECT_EQ(area->operations->CloseMsg(msg), 0);
    return n;
}

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class SdmAreaTest : public SdmTest {};

TEST_F(SdmAreaTest, OpenExistingNeedsTheDirectoryOtherModesCreateIt) {
    std::string sub = Path("netmail");
    // Reset first, so that an error left by an earlier call cannot pass for the one expected here.
    msgapierr = ErrNone;
    EXPECT_EQ(MsgOpenArea(sub.c_str(), AreaOpenExisting, TypeSdm), nullptr);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_EQ(MsgValidate(TypeSdm, sub.c_str()), 0);

    // The first pass has to create the directory and the second finds it already there. The path
    // is given with its slash, and dir_path must still end in exactly one.
    for (uint16_t mode : {AreaCreate, AreaCreateIfMissing}) {
        MsgArea* area = MsgOpenArea((sub + "/").c_str(), mode, TypeSdm | TypeEcho);
        ASSERT_NE(area, nullptr) << mode;
        EXPECT_EQ(msgapierr, ErrNone);
        EXPECT_EQ(area->identifier, MSGAREA_ID);
        EXPECT_EQ(area->record_length, 36);
        // The echo bit of the requested type shows up in echo_flag alone; area_type stays 0.
        EXPECT_EQ(area->area_type, 0);
        EXPECT_EQ(area->echo_flag, 1);
        EXPECT_EQ(area->header_size, 238);
        // All bits set means that the mark has not been looked up yet. Opening does not read
        // message 1; GetHighWater does that on demand.
        EXPECT_EQ(area->high_water, 0xFFFFFFFFu);
        EXPECT_EQ(area->message_count, 0u);
        EXPECT_EQ(area->highest_message, 0u);
        EXPECT_EQ(Data(area).dir_path, sub + "/");
        EXPECT_EQ(area->operations->CloseArea(area), 0);
    }
    EXPECT_EQ(MsgValidate(TypeSdm, sub.c_str()), 1);
    EXPECT_TRUE(fs::is_directory(sub));

    // A plain file where the directory should be is no area.
    write_file(Path("plain"), "x");
    EXPECT_EQ(MsgOpenArea(Path("plain").c_str(), AreaCreate, TypeSdm), nullptr);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_EQ(MsgOpenArea("", AreaCreate, TypeSdm), nullptr);
}

// A name counts by the number it spells, cut to 16 bits, and a file needs at least the 190 bytes
// of a header. Left over are 12, 5, 7 (from two files, listed once) and 65537 - 65536 = 1. Number
// 0, a name without digits, another extension, a directory and what lies inside it are all passed
// over.
TEST_F(SdmAreaTest, RescanListsMessageFilesOnlyOnceEachSorted) {
    PutMsg(12);
    PutMsg(5);
    write_file(Path("007.msg"), RawHeader{}.Bytes());  // number 7, as long as a header
    PutMsg(7);
    PutMsg(65537);                                     // kept to 16 bits: 1
    write_file(Path("3.msg"), std::string(189, 'x'));  // shorter than a header
    PutMsg(0);
    write_file(Path("abc.msg"), RawHeader{}.Bytes());
    write_file(Path("4.txt"), RawHeader{}.Bytes());
    fs::create_directory(Path("9.msg"));
    write_file(Path("9.msg/1.msg"), RawHeader{}.Bytes());

    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(Numbers(area), (Nums{1, 5, 7, 12}));
    EXPECT_EQ(area->message_count, 4u);
    EXPECT_EQ(area->highest_message, 12u);
    EXPECT_EQ(area->operations->CloseArea(area), 0);
}

// The listing's look at each message file is what stat(2) shows of it; it
// is gone for a file the library writes or removes, and for a name that is
// not the number's own.
TEST_F(SdmAreaTest, ListingTellsHowEachMessageFileStood) {
    PutMsg(5, RawHeader{}.Bytes() + "five");
    PutMsg(6);
    PutMsg(8);
    write_file(Path("007.msg"), RawHeader{}.Bytes());
    for (uint32_t n : {5u, 6u, 8u}) {
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {1000000000 + time_t(n), long(n) * 1000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, Path(std::to_string(n) + ".msg").c_str(), times, 0), 0);
    }
    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    const MsgOps* ops = area->operations;
    auto listed = [&](uint32_t n) {
        MsgListedFile f{};
        return MsgListedFileOf(area, n, &f) == 1;
    };
    for (uint32_t n : {5u, 6u, 8u}) {
        struct stat st;
        ASSERT_EQ(::stat(Path(std::to_string(n) + ".msg").c_str(), &st), 0);
        MsgListedFile f{};
        ASSERT_EQ(MsgListedFileOf(area, n, &f), 1) << n;
        EXPECT_EQ(f.changed, int64_t(st.st_ctim.tv_sec));
        EXPECT_EQ(f.changed_nsec, uint32_t(st.st_ctim.tv_nsec));
        EXPECT_EQ(f.size, uint64_t(st.st_size));
        // The look with the modification time, which the open found set
        // apart from the change time.
        MsgFileLook look{};
        ASSERT_EQ(MsgListedLookOf(area, n, &look), 1) << n;
        EXPECT_EQ(look.changed, f.changed);
        EXPECT_EQ(look.changed_nsec, f.changed_nsec);
        EXPECT_EQ(look.size, f.size);
        EXPECT_EQ(look.modified, 1000000000 + int64_t(n));
        EXPECT_EQ(look.modified_nsec, uint32_t(n) * 1000);
    }
    MsgFileLook none{};
    EXPECT_EQ(MsgListedLookOf(area, 7, &none), 0);
    EXPECT_EQ(MsgListedLookOf(nullptr, 5, &none), 0);
    EXPECT_FALSE(listed(7));  // its file is 007.msg
    EXPECT_FALSE(listed(9));

    MsgHandle* m = ops->OpenMsg(area, OpenReadWrite, 6);
    ASSERT_NE(m, nullptr);
    Xmsg x;
    ASSERT_GE(ops->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(ops->WriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
    ASSERT_EQ(ops->CloseMsg(m), 0);
    EXPECT_FALSE(listed(6));
    ASSERT_EQ(ops->KillMsg(area, 8), 0);
    EXPECT_FALSE(listed(8));
    m = ops->OpenMsg(area, OpenCreate, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(ops->WriteMsg(m, 0, &x, "new", 3, 3, 0, nullptr), 0);
    ASSERT_EQ(ops->CloseMsg(m), 0);
    const uint32_t created = area->highest_message;
    EXPECT_FALSE(listed(created));
    EXPECT_TRUE(listed(5));
    ASSERT_EQ(ops->CloseArea(area), 0);

    area = Open();
    ASSERT_NE(area, nullptr);
    EXPECT_TRUE(listed(6));
    EXPECT_TRUE(listed(created));
    EXPECT_EQ(area->operations->CloseArea(area), 0);

    // No listing in a base.
    area = MsgOpenArea(Path("base").c_str(), AreaCreate, TypeSquish);
    ASSERT_NE(area, nullptr);
    EXPECT_FALSE(listed(1));
    EXPECT_EQ(area->operations->CloseArea(area), 0);
}

TEST_F(SdmAreaTest, NewMessagesLeaveNumberOneFreeInEveryArea) {
    for (uint16_t type : {uint16_t(TypeSdm), uint16_t(TypeSdm | TypeEcho), uint16_t(0)}) {
        SCOPED_TRACE(type);
        // Each type starts with an empty directory; files of the pass before would shift the
        // numbers expected below.
        fs::remove_all(dir);
        fs::create_directory(dir);
        MsgArea* area = Open(type);
        ASSERT_NE(area, nullptr);
        // An empty area would give 0 + 1 = 1, but message 1 is where the high-water mark is kept,
        // so automatic numbering starts at 2.
        EXPECT_EQ(CreateNew(area), 2u);
        EXPECT_EQ(CreateNew(area), 3u);
        EXPECT_FALSE(fs::exists(Path("1.msg")));
        EXPECT_EQ(Numbers(area), (Nums{2, 3}));
        EXPECT_EQ(area->highest_message, 3u);
        EXPECT_EQ(area->current_message, 3u);

        // An explicit number 1 is still taken as given.
        MsgHandle* one = area->operations->OpenMsg(area, OpenCreate, 1);
        // The reservation binds automatic numbering only. The explicit 1 also has to go to the
        // front of a list that already holds 2 and 3.
        ASSERT_NE(one, nullptr);
        Xmsg header;
        EXPECT_EQ(area->operations->WriteMsg(one, 0, &header, "one", 3, 3, 0, nullptr), 0);
        EXPECT_EQ(area->operations->CloseMsg(one), 0);
        EXPECT_EQ(Numbers(area), (Nums{1, 2, 3}));
        EXPECT_EQ(area->operations->CloseArea(area), 0);
    }
}

// Other programs, run by other users, share the bases: the umask decides
// who may read and write what the library creates.
TEST_F(SdmAreaTest, NewFilesAndDirectoriesFollowTheUmaskAndAreNamedInLowerCase) {
    // A mask of 027 takes away write for the group and everything for others. It differs from the
    // usual 022, so modes fixed in the library would show up.
    const mode_t old_mask = ::umask(027);
    const std::string sub = scratch.file("new-area");
    MsgArea* area = MsgOpenArea(sub.c_str(), AreaCreateIfMissing, TypeSdm);
    ASSERT_NE(area, nullptr);
    MsgHandle* m = area->operations->OpenMsg(area, OpenCreate, 0);
    ASSERT_NE(m, nullptr);
    // A null header is accepted for a new message as well; the file is still created under its
    // number.
    ASSERT_EQ(area->operations->WriteMsg(m, 0, nullptr, "x", 1, 1, 0, nullptr), 0);
    ASSERT_EQ(area->operations->CloseMsg(m), 0);
    ::umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    // Directories are asked for with 0777, and 0777 without 027 is 0750. Files are asked for with
    // 0666, which gives 0640 below.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(stat((sub + "/2.msg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(area->operations->CloseArea(area), 0);
}

TEST_F(SdmAreaTest, CreateStepsOverNumbersAnotherProgramTook) {
    PutMsg(1);
    PutMsg(2);
    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->highest_message, 2u);

    // Another program writes 3.msg and 4.msg (the latter still empty).
    PutMsg(3);
    // Too short to be listed as a message, yet its name is taken, so numbering must step over it.
    write_file(Path("4.msg"), "");
    // The area knows 2 as its highest number, so it tries 3 and 4, finds both names in use and
    // settles on 5.
    EXPECT_EQ(CreateNew(area), 5u);
    EXPECT_EQ(read_file(Path("4.msg")), "");  // never truncated or overwritten
    // Number 3, met while stepping over taken names, has joined the list. The empty 4.msg has not,
    // since it holds no header.
    EXPECT_EQ(Numbers(area), (Nums{1, 2, 3, 5}));
    EXPECT_EQ(area->highest_message, 5u);
    EXPECT_EQ(area->operations->CloseArea(area), 0);
}

// A new message is written beside and named when complete; a file another
// program wrote under its number meanwhile is never replaced: the message
// takes the next number.
TEST_F(SdmAreaTest, NewMessageTakesTheNextNumberWhenItsOwnWasTakenMeanwhile) {
    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    MsgHandle* msg = area->operations->OpenMsg(area, OpenCreate, 0);
    ASSERT_NE(msg, nullptr);
    // The number is reserved only in memory at this point; nothing in the directory keeps others
    // from using 2.msg.
    EXPECT_EQ(area->current_message, 2u);
    const std::string theirs = RawHeader{}.Bytes() + "theirs";
    PutMsg(2, theirs);
    Xmsg header;
    header.orig_addr.zone = header.dest_addr.zone = 2;
    // The message gets its final name within this call: the checks below read 3.msg while the
    // handle is still open.
    ASSERT_EQ(area->operations->WriteMsg(msg, 0, &header, "ours", 4, 4, 0, nullptr), 0);
    EXPECT_EQ(read_file(Path("2.msg")), theirs);
    EXPECT_EQ(read_file(Path("3.msg")).substr(190), "ours");
    // The current message follows the move from 2 to 3, so a caller that needs the final number
    // has to read it after the write.
    EXPECT_EQ(area->current_message, 3u);
    // Their number 2 stays unlisted. Losing a name at the write does not add the other program's
    // message, unlike names stepped over at the open.
    EXPECT_EQ(Numbers(area), (Nums{3}));
    EXPECT_EQ(area->operations->CloseMsg(msg), 0);
    EXPECT_EQ(area->operations->CloseArea(area), 0);
    // Nothing else is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// Temporary files a stop left are removed by the first write into the area
// once their writer is gone: a process of this host that no longer runs, or
// nothing changed them for a day. Others stay; none is taken for a message.
TEST_F(SdmAreaTest, TemporaryFilesOfGoneWritersAreRemovedByAWrite) {
    // gethostname need not end a truncated name with a zero byte, so the last byte of the zeroed
    // buffer is kept out of its reach.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // A child that exits at once supplies a process id that was valid and no longer is.
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    // Until it is waited for, the ended child remains as a zombie and its id still looks in use.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    // The name carries the writer's process id and host, which is all a later process has to judge
    // whether the writer is gone.
    auto temp = [&](long pid, const std::string& on) {
        return ".msgapi-" + std::to_string(pid) + "-1-" + on + ".tmp";
    };
    // The parent of the test is used as a process that is certainly running and is not this one.
    const std::string dead = temp(gone, host), live = temp(getppid(), host);
    // On another host a process id tells nothing here, so for these two names only the age can
    // decide. One is made old below and the other stays fresh.
    const std::string old = temp(getppid(), std::string(host) + "x");
    const std::string elsewhere = temp(gone, std::string(host) + "x");
    for (const std::string& name : {dead, live, old, elsewhere})
        write_file(Path(name), RawHeader{}.Bytes() + "text");
    // Two days back is 172800 seconds, well past the limit of one day. This sets the access and
    // modification times; the inode change time cannot be set and becomes the present, so the age
    // has to come from the modification time.
    struct timespec two_days[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path(old).c_str(), two_days, 0), 0);

    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->message_count, 0u);
    // An open that only reads must not alter the directory; the clearing waits for the first
    // write.
    EXPECT_TRUE(fs::exists(Path(dead)));  // opening changes nothing
    EXPECT_EQ(CreateNew(area), 2u);
    EXPECT_FALSE(fs::exists(Path(dead)));
    EXPECT_FALSE(fs::exists(Path(old)));
    EXPECT_TRUE(fs::exists(Path(live)));
    // Its process id is dead on this host, but the name says another host, where the writer may
    // still be at work.
    EXPECT_TRUE(fs::exists(Path(elsewhere)));
    EXPECT_EQ(Numbers(area), (Nums{2}));
    EXPECT_EQ(area->operations->CloseArea(area), 0);
}

// A created message is written beside and named when it is complete: a
// replacement goes over the old file then, and one closed with nothing
// written leaves the area as it was.
TEST_F(SdmAreaTest, ExplicitNumbersAreInsertedInOrderAndReplaceTheirFile) {
    PutMsg(1);
    PutMsg(3);
    PutMsg(7);
    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    Xmsg header;
    header.orig_addr.zone = header.dest_addr.zone = 2;  // no zone lines
    // An empty text skips the write, so the message is opened and closed with nothing in it. The
    // handle is closed even after a failed write, since an open one would make CloseArea refuse.
    auto create = [&](int32_t n, const std::string& text) {
        MsgHandle* msg = area->operations->OpenMsg(area, OpenCreate, n);
        if (!msg) return false;
        bool ok =
            text.empty() || area->operations->WriteMsg(msg, 0, &header, text.data(),
                                                       uint32_t(text.size()), 0, 0, nullptr) == 0;
        return area->operations->CloseMsg(msg) == 0 && ok;
    };

    MsgHandle* msg = area->operations->OpenMsg(area, OpenCreate, 5);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(area->current_message, 5u);
    // The name must not appear before the message is complete, or another program could read half
    // a message.
    EXPECT_FALSE(fs::exists(Path("5.msg")));
    EXPECT_EQ(area->operations->WriteMsg(msg, 0, &header, "five", 4, 0, 0, nullptr), 0);
    EXPECT_EQ(area->operations->CloseMsg(msg), 0);
    // The 190 bytes of the header and the 4 of "five". The total length was passed as 0, so the
    // size comes from what was written.
    EXPECT_EQ(fs::file_size(Path("5.msg")), 194u);
    EXPECT_EQ(Numbers(area), (Nums{1, 3, 5, 7}));
    EXPECT_EQ(area->message_count, 4u);
    // 5 goes between 3 and 7 and raises the count, but not the highest number.
    EXPECT_EQ(area->highest_message, 7u);

    // Creating 3 again replaces its file and leaves the list.
    std::string old_three = read_file(Path("3.msg"));
    ASSERT_TRUE(create(3, "new three"));
    EXPECT_EQ(read_file(Path("3.msg")).substr(190), "new three");
    EXPECT_EQ(Numbers(area), (Nums{1, 3, 5, 7}));

    // Nothing written: no file, and the number is not taken.
    ASSERT_TRUE(create(6, ""));
    EXPECT_FALSE(fs::exists(Path("6.msg")));
    // The same abandoned create on a number in use: the old file must survive, which works because
    // it is replaced only once new content is complete.
    ASSERT_TRUE(create(3, ""));
    EXPECT_EQ(read_file(Path("3.msg")).substr(190), "new three");
    EXPECT_EQ(Numbers(area), (Nums{1, 3, 5, 7}));

    // A number no file name of the area can carry is refused.
    EXPECT_EQ(area->operations->OpenMsg(area, OpenCreate, 70000), nullptr);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_FALSE(fs::exists(Path("70000.msg")));

    // A number above the explicit ones still keeps the list in order.
    ASSERT_TRUE(create(100, "hundred"));
    // The explicit 100 does not move automatic numbering, which goes on from 7, the highest number
    // found at the open. The new 8 therefore has to be inserted before 100 and not appended.
    EXPECT_EQ(CreateNew(area), 8u);
    EXPECT_EQ(Numbers(area), (Nums{1, 3, 5, 7, 8, 100}));
    EXPECT_EQ(area->operations->CloseArea(area), 0);
}

TEST_F(SdmAreaTest, NumbersRunOutAtTheSixteenBitLimit) {
    PutMsg(65535);
    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    // The next number would be 65536. It must neither wrap round nor fall back to one of the many
    // free lower numbers.
    EXPECT_EQ(area->operations->OpenMsg(area, OpenCreate, 0), nullptr);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_FALSE(fs::exists(Path("65536.msg")));
    EXPECT_EQ(area->operations->CloseArea(area), 0);
}

TEST_F(SdmAreaTest, CurrentPreviousAndNextWalkTheList) {
    for (uint32_t n : {2, 4, 9}) PutMsg(n);
    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    const MsgOps* ops = area->operations;

    // Expected number after each step; 0 where the open fails with ErrNoEntry.
    struct Step {
        int32_t msgn;
        uint32_t opened;
        uint32_t current_after;
    };
    // The position starts at 0, before the first message, so previous fails and next gives 2.
    // Failed steps leave the position alone: after next fails at 9, previous gives 4. 3 is not in
    // the list and 0 names no message when reading, so both fail and stay at 9.
    const Step steps[] = {
        {MsgPrevious, 0, 0}, {MsgNext, 2, 2}, {MsgPrevious, 0, 2}, {MsgCurrent, 2, 2},
        {MsgNext, 4, 4},     {MsgNext, 9, 9}, {MsgNext, 0, 9},     {MsgPrevious, 4, 4},
        {9, 9, 9},           {3, 0, 9},       {0, 0, 9},           {MsgPrevious, 4, 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "open " << s.msgn);
        MsgHandle* msg = ops->OpenMsg(area, OpenRead, s.msgn);
        if (s.opened == 0) {
            EXPECT_EQ(msg, nullptr);
            EXPECT_EQ(msgapierr, ErrNoEntry);
        } else {
            ASSERT_NE(msg, nullptr);
            // The handle must carry the real number and not the relative request it was opened
            // with.
            EXPECT_EQ(static_cast<SdmMsgHandle*>(msg)->number, s.opened);
            EXPECT_EQ(ops->CloseMsg(msg), 0);
        }
        EXPECT_EQ(area->current_message, s.current_after);
    }
    EXPECT_EQ(ops->CloseArea(area), 0);
}

TEST_F(SdmAreaTest, ListedNumberWithoutItsOwnFileFailsCleanly) {
    // 007.msg is listed as 7, but message 7 is the file 7.msg, here a directory.
    write_file(Path("007.msg"), RawHeader{}.Bytes());
    // A directory can be opened for reading with a plain open(2), so the read mode needs the check
    // as much as the writing ones.
    fs::create_directory(Path("7.msg"));
    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(Numbers(area), (Nums{7}));
    for (uint16_t mode : {OpenRead, OpenWrite, OpenReadWrite}) {
        EXPECT_EQ(area->operations->OpenMsg(area, mode, 7), nullptr);
        EXPECT_EQ(msgapierr, ErrNoEntry);
    }
    // A failed open must not be counted, or the close below would be refused with ErrStillOpen.
    EXPECT_EQ(area->open_messages, 0u);
    EXPECT_EQ(area->operations->CloseArea(area), 0);
}

// A message file that is there but cannot be opened or read is told from one
// that is gone: the first fails with ErrBadFile and the system's reason in
// errno, the second with ErrNoEntry. Neither leaves a handle open.
TEST_F(SdmAreaTest, MessageThatCannotBeOpenedIsToldFromOneThatIsGone) {
    struct Case {
        const char* what;
        int fault;      // of the open; 0: a read of the file fails with EIO
        bool remove;    // the file is removed after the listing
        uint16_t code;  // msgapierr
        int err;        // errno
    } cases[] = {
        {"no space", ENOSPC, false, ErrBadFile, ENOSPC},
        {"I/O error", EIO, false, ErrBadFile, EIO},
        {"no access", EACCES, false, ErrBadFile, EACCES},
        {"read fails", 0, false, ErrBadFile, EIO},
        {"removed by another program", 0, true, ErrNoEntry, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutMsg(2);
        PutMsg(3);
        FaultEnv env;
        MsgSetEnv(&env);
        MsgArea* area = Open(TypeSdm, AreaOpenExisting);
        MsgSetEnv(nullptr);
        ASSERT_NE(area, nullptr);
        if (c.fault) env.FailOpens("2.msg", c.fault);
        if (!c.fault && !c.remove) env.FailReads("2.msg", EIO);
        if (c.remove) fs::remove(Path("2.msg"));
        for (uint16_t mode : {OpenRead, OpenReadWrite}) {
            errno = 0;
            EXPECT_EQ(area->operations->OpenMsg(area, mode, 2), nullptr);
            EXPECT_EQ(msgapierr, c.code);
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(area->open_messages, 0u);
        MsgHandle* three = area->operations->OpenMsg(area, OpenReadWrite, 3);
        ASSERT_NE(three, nullptr);
        EXPECT_EQ(area->operations->CloseMsg(three), 0);
        EXPECT_EQ(area->operations->CloseArea(area), 0);
        fs::remove(Path("2.msg"));
    }
}

// A listing of the directory that fails, at its start, on the way, or on a
// look at one of its files, fails the open: a listing cut short would pass
// the messages it missed for gone. A file removed between its listing and
// the look at it is no message.
TEST_F(SdmAreaTest, DirectoryThatCannotBeListedFailsTheOpen) {
    PutMsg(2);
    PutMsg(3);
    PutMsg(4);
    for (int after : {0, 1, 2}) {
        SCOPED_TRACE(after);
        FaultEnv env;
        env.FailListing(dir, after == 0 ? EIO : ENOMEM, after);
        MsgSetEnv(&env);
        errno = 0;
        EXPECT_EQ(Open(TypeSdm, AreaOpenExisting), nullptr);
        MsgSetEnv(nullptr);
        EXPECT_EQ(msgapierr, ErrBadFile);
        EXPECT_EQ(errno, after == 0 ? EIO : ENOMEM);
        EXPECT_GT(env.faults(), 0u);
    }

    // A look at a listed file: gone is no message; any other failure fails.
    struct LooksFail : EnvWrapper {
        LooksFail(int err) : EnvWrapper(nullptr), err(err) {}
        struct Reader : DirReader {
            std::unique_ptr<DirReader> base;
            int err;
            int Next(DirEntry* e) override { return base->Next(e); }
            int Stat(const char* name, struct stat* st) override {
                if (std::strcmp(name, "3.msg") == 0) {
                    errno = err;
                    return -1;
                }
                return base->Stat(name, st);
            }
        };
        std::unique_ptr<DirReader> OpenDir(const char* path) override {
            auto r = std::make_unique<Reader>();
            r->base = base()->OpenDir(path);
            r->err = err;
            if (!r->base) return nullptr;
            return r;
        }
        int err;
    };
    for (int err : {ENOENT, EIO}) {
        LooksFail env(err);
        MsgSetEnv(&env);
        MsgArea* area = Open(TypeSdm, AreaOpenExisting);
        MsgSetEnv(nullptr);
        if (err == ENOENT) {
            ASSERT_NE(area, nullptr);
            EXPECT_EQ(Numbers(area), (Nums{2, 4}));
            EXPECT_EQ(area->operations->CloseArea(area), 0);
        } else {
            EXPECT_EQ(area, nullptr);
            EXPECT_EQ(msgapierr, ErrBadFile);
        }
    }
}

TEST_F(SdmAreaTest, KillDeletesTheFileAndLowersTheHighWaterMark) {
    for (uint32_t n : {2, 3, 4, 6}) PutMsg(n);
    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    const MsgOps* ops = area->operations;
    // The mark is written at the close, as message 1. After the reopen the list is therefore 1, 2,
    // 3, 4, 6 and the mark has to be read from that file again.
    ASSERT_EQ(ops->SetHighWater(area, 10), 0);
    ASSERT_EQ(ops->CloseArea(area), 0);

    area = Open();
    ASSERT_NE(area, nullptr);
    ops = area->operations;
    // Set by hand below the number to be killed, to show that the kill leaves such a position
    // where it is.
    area->current_message = 3;
    EXPECT_EQ(ops->KillMsg(area, 4), 0);
    EXPECT_EQ(msgapierr, ErrNone);
    EXPECT_FALSE(fs::exists(Path("4.msg")));
    EXPECT_EQ(Numbers(area), (Nums{1, 2, 3, 6}));
    EXPECT_EQ(area->message_count, 4u);
    EXPECT_EQ(area->current_message, 3u);
    // The mark of 10 stood at or above the killed 4, so it drops to 3. For this the kill had to
    // fetch the stored mark itself, as nothing had asked for it since the open.
    EXPECT_EQ(area->high_water, 3u);

    EXPECT_EQ(ops->KillMsg(area, 6), 0);
    // With 6 gone the highest number falls to 3, the last one left in the list, and not to 5.
    EXPECT_EQ(area->highest_message, 3u);
    EXPECT_EQ(area->high_water, 3u);  // below the killed number: unchanged

    EXPECT_EQ(ops->KillMsg(area, 5), -1);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    PutMsg(8);  // not listed: the area does not see other programs' files
    EXPECT_EQ(ops->KillMsg(area, 8), -1);
    EXPECT_TRUE(fs::exists(Path("8.msg")));

    ASSERT_EQ(ops->CloseArea(area), 0);
    std::string hwm = read_file(Path("1.msg"));
    ASSERT_EQ(hwm.size(), 367u);
    // Bytes 184 and 185 are the header's reply_to field, which holds the mark in this special
    // message. The lowered value has reached the disk through the close.
    EXPECT_EQ(Le16(hwm, 184), 3);
}

TEST_F(SdmAreaTest, KillOfAFileAlreadyGoneUnlistsIt) {
    PutMsg(2);
    PutMsg(3);
    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    fs::remove(Path("3.msg"));
    // The caller is told that nothing was deleted, yet the number leaves the list; otherwise it
    // would stay there as a message that can never be opened.
    EXPECT_EQ(area->operations->KillMsg(area, 3), -1);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_EQ(Numbers(area), (Nums{2}));
    EXPECT_EQ(area->message_count, 1u);
    EXPECT_EQ(area->highest_message, 2u);
    EXPECT_EQ(area->operations->CloseArea(area), 0);
}

// The whole 367-byte file, checked against its layout.
TEST_F(SdmAreaTest, HighWaterMarkMessageIsWrittenByteExactAndReadBack) {
    MsgApiSettings settings{0, 3, 0};
    EXPECT_EQ(MsgOpenApi(&settings), 0);  // the zone goes into no stored field
    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->operations->GetHighWater(area), 0u);
    // Wider than the 16-bit field it will be stored in, so that the cut to 0x2345 can be seen
    // below.
    EXPECT_EQ(area->operations->SetHighWater(area, 0x12345), 0);
    // The file is stamped during the close. Stamps are taken on both sides of it because the clock
    // may tick over in between; the written one must equal either.
    DosStamp before;
    Get_Dos_Date(&before);
    ASSERT_EQ(area->operations->CloseArea(area), 0);
    DosStamp after;
    Get_Dos_Date(&after);

    std::string f = read_file(Path("1.msg"));
    ASSERT_EQ(f.size(), 367u);
    // The length is given as 4 + 10 + 4 = 18 characters, and the 18 zero bytes added below fill
    // the 36-byte name field.
    const std::string from(
        "-=|\xff"
        "SquishMail\xff|=-",
        18);
    EXPECT_EQ(f.substr(0, 36), from + std::string(18, '\0'));
    EXPECT_EQ(f.substr(36, 36), from + std::string(18, '\0'));
    EXPECT_EQ(f.substr(72, 72), "High wadda' mark" + std::string(56, '\0'));
    for (size_t off = 164; off < 176; off += 2) EXPECT_EQ(Le16(f, off), 0) << off;
    DosStamp written{Le16(f, 176), Le16(f, 178)};
    // The header holds two stamps, and the mark message has the same date and time in both.
    EXPECT_EQ(Le16(f, 180), written.date);
    EXPECT_EQ(Le16(f, 182), written.time);
    EXPECT_TRUE(written == before || written == after);
    char date_text[32];
    // DOS years count from 1980, so 44 gives (44 + 80) % 100 = 24. Seconds are stored halved and
    // doubled again here. The text has 19 characters and, with its closing zero, fills the 20-byte
    // field.
    std::snprintf(date_text, sizeof(date_text), "%02u %s %02u  %02u:%02u:%02u", DosDay(written),
                  months_ab[DosMonth(written) - 1], (DosYear(written) + 80) % 100, DosHour(written),
                  DosMinute(written), DosSeconds2(written) * 2);
    EXPECT_EQ(f.substr(144, 20), std::string(date_text) + '\0');
    EXPECT_EQ(Le16(f, 184), 0x2345);  // the mark's low 16 bits
    EXPECT_EQ(Le16(f, 186), 0x010D);
    EXPECT_EQ(Le16(f, 188), 0);
    std::string body = "NOECHO\r\r";
    body += "Please ignore.  This message is only used by the SquishMail system to store\r";
    body += "the high water mark for each conference area.";
    body += std::string(27, '\r') + "(Zebul was here!)\r\r\r";
    // Added as a single character, since appending a string literal would stop before its zero
    // byte.
    body += '\0';
    EXPECT_EQ(f.substr(190), body);

    // Read back by a fresh area.
    area = Open();
    ASSERT_NE(area, nullptr);
    // Shows that the value below comes from the file and not from the open.
    EXPECT_EQ(area->high_water, 0xFFFFFFFFu);
    EXPECT_EQ(area->operations->GetHighWater(area), 0x2345u);
    EXPECT_EQ(area->current_message, 0u);  // looking the mark up moves nothing
    EXPECT_EQ(area->operations->CloseArea(area), 0);
    EXPECT_EQ(read_file(Path("1.msg")), f);  // unchanged mark: not rewritten
}

TEST_F(SdmAreaTest, HighWaterMarkOfAnAreaWithoutOne) {
    PutMsg(2);
    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->operations->GetHighWater(area), 0u);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    // A missing message 1 is not remembered as a mark of 0, because one may be written while the
    // area is open.
    EXPECT_EQ(area->high_water, 0xFFFFFFFFu);  // looked for again next time
    EXPECT_EQ(area->operations->CloseArea(area), 0);
    EXPECT_FALSE(fs::exists(Path("1.msg")));

    // Message 1 is an ordinary message: the mark is 0.
    RawHeader plain;
    // Puts a number where a mark would stand. It must not be taken for one, as this message is not
    // the mark message.
    plain.reply_to = 77;
    PutMsg(1, plain.Bytes() + "text");
    area = Open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->operations->GetHighWater(area), 0u);
    // Message 1 was there to be examined, so this 0 is kept, unlike the case above where no file
    // was found.
    EXPECT_EQ(area->high_water, 0u);
    EXPECT_EQ(area->operations->CloseArea(area), 0);
    EXPECT_EQ(Le16(read_file(Path("1.msg")), 184), 77);
}

// The mark goes into message 1 only where no mail stands: mail there, put
// by another program or written by the caller after the mark was lowered,
// stays byte for byte, and the close still succeeds.
TEST_F(SdmAreaTest, HighWaterMarkNeverWritesOverMailInMessageOne) {
    RawHeader mail;
    mail.subject = "Mail in message one";
    mail.orig_net = 250;
    mail.orig_node = 300;
    struct Case {
        const char* name;
        std::function<void(MsgArea*)> change;  // on an area with a mark of 10
        bool mail_first;                       // 1.msg holds mail before the open
    } cases[] = {
        {"SetHighWater over mail",
         [](MsgArea* a) { ASSERT_EQ(a->operations->SetHighWater(a, 5), 0); }, true},
        {"kill, then message 1 written",
         [](MsgArea* a) {
             // Leaves a changed mark waiting for the close, while message 1 is still the old mark
             // message. The next create then replaces that file with mail.
             ASSERT_EQ(a->operations->KillMsg(a, 3), 0);  // lowers the mark to 2
             MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 1);
             ASSERT_NE(m, nullptr);
             Xmsg x;
             std::strcpy(x.subject, "Mail in message one");
             x.orig_addr = {2, 250, 300, 0};
             ASSERT_EQ(a->operations->WriteMsg(m, 0, &x, "text", 4, 4, 0, nullptr), 0);
             ASSERT_EQ(a->operations->CloseMsg(m), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears message 1 of the case before; removing a file that does not exist is no error.
        fs::remove(Path("1.msg"));
        for (uint32_t n : {2, 3}) PutMsg(n);
        MsgArea* area = Open();
        ASSERT_NE(area, nullptr);
        // Builds a genuine mark message first, so each case starts from an area that has used
        // message 1 for its mark.
        ASSERT_EQ(area->operations->SetHighWater(area, 10), 0);
        ASSERT_EQ(area->operations->CloseArea(area), 0);
        if (c.mail_first) PutMsg(1, mail.Bytes() + "text");

        area = Open();
        ASSERT_NE(area, nullptr);
        c.change(area);
        // Taken after the change and before the close, so a difference can come only from the
        // close storing the mark.
        const std::string before = read_file(Path("1.msg"));
        EXPECT_EQ(area->operations->CloseArea(area), 0);
        const std::string after = read_file(Path("1.msg"));
        EXPECT_EQ(after, before);
        // The subject starts at byte 72. Without this check two equal copies of a mark message
        // would pass as well.
        EXPECT_EQ(after.substr(72, 19), "Mail in message one");
    }
}

TEST_F(SdmAreaTest, CloseRefusesWhileMessagesAreOpen) {
    PutMsg(2);
    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    MsgHandle* msg = area->operations->OpenMsg(area, OpenRead, 2);
    ASSERT_NE(msg, nullptr);
    // Set before the refused close: the pending mark must survive the refusal and be stored by the
    // close that succeeds.
    EXPECT_EQ(area->operations->SetHighWater(area, 2), 0);
    EXPECT_EQ(area->operations->CloseArea(area), -1);
    EXPECT_EQ(msgapierr, ErrStillOpen);
    // The refusal comes before anything is released, so the area and its open message stay usable.
    EXPECT_EQ(area->identifier, MSGAREA_ID);
    EXPECT_EQ(area->operations->CloseMsg(msg), 0);
    EXPECT_EQ(area->operations->CloseArea(area), 0);
    EXPECT_EQ(Le16(read_file(Path("1.msg")), 184), 2);
}

TEST_F(SdmAreaTest, UniqueIdsAreMessageNumbers) {
    for (uint32_t n : {2, 5, 9}) PutMsg(n);
    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    const MsgOps* ops = area->operations;
    EXPECT_EQ(ops->MsgnToUid(area, 5), 5u);
    // 6 is not in the list. The conversion hands the number back without looking it up, so a
    // result does not prove that the message exists.
    EXPECT_EQ(ops->MsgnToUid(area, 6), 6u);

    struct Case {
        uint32_t uid;
        uint16_t kind;
        uint32_t msgn;
    };
    // With 2, 5 and 9 listed, 4 falls in a gap: the next at or above is 5, the next at or below is
    // 2. Past either end the answer is 0. Ids beyond 16 bits are compared whole: 65541 must not
    // match 5, and 70000 still finds 9 below it.
    const Case cases[] = {
        {5, MatchExact, 5},         {4, MatchExact, 0},         {0, MatchExact, 0},
        {4, MatchAtOrAbove, 5},     {5, MatchAtOrAbove, 5},     {10, MatchAtOrAbove, 0},
        {0, MatchAtOrAbove, 2},     {4, MatchAtOrBelow, 2},     {5, MatchAtOrBelow, 5},
        {1, MatchAtOrBelow, 0},     {100, MatchAtOrBelow, 9},   {65536 + 5, MatchExact, 0},
        {70000, MatchAtOrBelow, 9}, {70000, MatchAtOrAbove, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ops->UidToMsgn(area, c.uid, c.kind), c.msgn)
            << "uid " << c.uid << " kind " << c.kind;
        // A hit also clears the error of the miss before it, so the code can be trusted after each
        // call.
        EXPECT_EQ(msgapierr, c.msgn ? ErrNone : ErrNoEntry);
    }
    EXPECT_EQ(ops->CloseArea(area), 0);
}

TEST_F(SdmAreaTest, BadHandlesAreRefused) {
    MsgArea* area = Open();
    ASSERT_NE(area, nullptr);
    const MsgOps* ops = area->operations;
    struct Check {
        const char* what;
        // Wide enough to keep -1 and 0xFFFFFFFF apart, which a 32-bit type would make equal.
        int64_t got, want;
    };
    msgapierr = ErrNone;
    const Check checks[] = {
        {"OpenMsg", ops->OpenMsg(nullptr, OpenCreate, 0) == nullptr, 1},
        {"CloseArea", ops->CloseArea(nullptr), -1},
        {"KillMsg", ops->KillMsg(nullptr, 1), -1},
        {"Lock", ops->Lock(nullptr), -1},
        {"Unlock", ops->Unlock(nullptr), -1},
        {"MsgnToUid", ops->MsgnToUid(nullptr, 1), 0xFFFFFFFF},
        {"UidToMsgn", ops->UidToMsgn(nullptr, 1, MatchExact), 0xFFFFFFFF},
        {"GetHighWater", ops->GetHighWater(nullptr), 0xFFFFFFFF},
        {"SetHighWater", ops->SetHighWater(nullptr, 1), -1},
        {"CloseMsg", ops->CloseMsg(nullptr), -1},
        {"ReadMsg", ops->ReadMsg(nullptr, nullptr, 0, 0, nullptr, 0, nullptr), -1},
        {"WriteMsg", ops->WriteMsg(nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr), -1},
        {"SetCurPos", ops->SetCurPos(nullptr, 5), 0},
        {"GetCurPos", ops->GetCurPos(nullptr), 0xFFFFFFFF},
    };
    for (const Check& c : checks) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(msgapierr, ErrBadHandle);

    // A message handle whose identifier is spoiled.
    MsgHandle* msg = ops->OpenMsg(area, OpenCreate, 0);
    ASSERT_NE(msg, nullptr);
    msg->identifier = 0;
    msgapierr = ErrNone;
    // 0 is returned for a good handle too, as further down, so only msgapierr tells the refusal;
    // that is why it was reset before.
    EXPECT_EQ(ops->SetCurPos(msg, 3), 0);
    EXPECT_EQ(msgapierr, ErrBadHandle);
    // The refused close must not release the handle, which is used again below.
    EXPECT_EQ(ops->CloseMsg(msg), -1);
    // Restored so that the message can be closed; otherwise it would still count as open and
    // CloseArea would refuse.
    msg->identifier = MSGHANDLE_ID;
    EXPECT_EQ(ops->SetCurPos(msg, 3), 0);
    EXPECT_EQ(ops->GetCurPos(msg), 3u);
    EXPECT_EQ(ops->Lock(area), 0);
    EXPECT_EQ(ops->Unlock(area), 0);
    EXPECT_EQ(ops->CloseMsg(msg), 0);
    EXPECT_EQ(ops->CloseArea(area), 0);
}

}  // namespace
