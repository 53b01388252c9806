// Squish index: entries on disk, the name hash, the in-memory copy and the
// conversions between numbers and UIDs.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "api_sq_testutil.h"
#include "msgenv.h"
#include "util/testing_env.h"

using namespace sqtest;

namespace {

class SquishIndexTest : public SquishTest {};

TEST(SquishHashTest, MatchesStoredHashes) {
    struct Case {
        const char* name;
        uint32_t hash;
    } cases[] = {
        {"", 0},
        {"abc", 0x6783},
        {"ABC", 0x6783},
        {"abcdefg", 0x6789ABE7},  // the fold first acts on the seventh byte
        {"abcdefghij", 0x1ABEFEFA},
    };
    for (const Case& c : cases) EXPECT_EQ(SquishHash(c.name), c.hash) << c.name;
    // Only ASCII capitals fold: 0xC4 stays apart from 0xE4.
    EXPECT_NE(SquishHash("\xC4"), SquishHash("\xE4"));
}

TEST(SquishIndexRecord, EncodesLittleEndian) {
    std::array<uint8_t, 12> raw;
    SquishIndexEncode(SquishIndex{0x01020304, 0x0A0B0C0D, 0x80000001}, raw);
    const std::array<uint8_t, 12> want = {4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 1, 0, 0, 0x80};
    EXPECT_EQ(raw, want);
    SquishIndex back = SquishIndexDecode(raw);
    EXPECT_EQ(back.frame_offset, 0x01020304u);
    EXPECT_EQ(back.uid, 0x0A0B0C0Du);
    EXPECT_EQ(back.name_hash, 0x80000001u);
}

TEST_F(SquishIndexTest, EntriesHoldFrameUidAndHashWithReadFlag) {
    MsgArea* a = Create();
    ASSERT_EQ(Put(a, "one", "hello", nullptr, 0, "abc"), 0);
    ASSERT_EQ(Put(a, "two", "hi", nullptr, 0, "ABCDEFG", AttrRead | AttrPrivate), 0);
    Bytes i = ReadFile(sqi());
    ASSERT_EQ(i.size(), 24u);
    EXPECT_EQ(Le32(i, 0), 256u);
    EXPECT_EQ(Le32(i, 4), 1u);
    EXPECT_EQ(Le32(i, 8), 0x6783u);
    EXPECT_EQ(Le32(i, 12), 256u + 28 + 238 + 5);
    EXPECT_EQ(Le32(i, 16), 2u);
    EXPECT_EQ(Le32(i, 20), 0x6789ABE7u | 0x80000000u);

    // Rewriting the header in place without AttrRead leaves the flag.
    MsgHandle* m = a->operations->OpenMsg(a, OpenReadWrite, 2);
    ASSERT_NE(m, nullptr);
    Xmsg x = Header("ABCDEFG", "two");
    ASSERT_EQ(a->operations->WriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    EXPECT_EQ(ReadFile(sqi()), i);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

// Three messages whose UIDs another program made 3, 5 and 9.
class SquishUidLookup : public SquishIndexTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        SquishIndexTest::SetUp();
        MsgArea* a = Create();
        for (const char* s : {"a", "b", "c"}) ASSERT_EQ(Put(a, s, s), 0);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
        Poke32(sqi(), 4, 3);
        Poke32(sqi(), 16, 5);
        Poke32(sqi(), 28, 9);
    }
};

TEST_P(SquishUidLookup, FindsByKind) {
    MsgArea* a = Open();
    if (GetParam()) {
        ASSERT_EQ(a->operations->Lock(a), 0);
    }
    struct Case {
        uint32_t uid;
        uint32_t exact, above, below;
    } cases[] = {
        {5, 2, 2, 2}, {3, 1, 1, 1},  {9, 3, 3, 3}, {6, 0, 3, 2},
        {1, 0, 1, 0}, {10, 0, 0, 3}, {4, 0, 2, 1}, {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(a->operations->UidToMsgn(a, c.uid, MatchExact), c.exact);
        EXPECT_EQ(a->operations->UidToMsgn(a, c.uid, MatchAtOrAbove), c.above);
        EXPECT_EQ(a->operations->UidToMsgn(a, c.uid, MatchAtOrBelow), c.below);
    }
    EXPECT_EQ(a->operations->MsgnToUid(a, 0), 0u);
    EXPECT_EQ(a->operations->MsgnToUid(a, 1), 3u);
    EXPECT_EQ(a->operations->MsgnToUid(a, 3), 9u);
    EXPECT_EQ(a->operations->MsgnToUid(a, 4), 0u);
    // The lookup leaves no copy behind in an unlocked area.
    EXPECT_EQ(Sqd(a)->index_copy.has_value(), GetParam());
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

INSTANTIATE_TEST_SUITE_P(LockedAndUnlocked, SquishUidLookup, ::testing::Bool());

TEST_F(SquishIndexTest, LookupsSearchOnlyCountedEntries) {
    MsgArea* a = Create();
    for (const char* s : {"a", "b", "c"}) ASSERT_EQ(Put(a, s, s), 0);
    a->message_count = 2;  // a third entry lies behind the count
    EXPECT_EQ(a->operations->UidToMsgn(a, 3, MatchExact), 0u);
    EXPECT_EQ(a->operations->UidToMsgn(a, 3, MatchAtOrBelow), 2u);
    a->message_count = 3;
    // A short index bounds the search as well.
    ASSERT_EQ(truncate(sqi().c_str(), 20), 0);
    EXPECT_EQ(a->operations->UidToMsgn(a, 2, MatchExact), 0u);
    EXPECT_EQ(a->operations->UidToMsgn(a, 1, MatchExact), 1u);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishIndexTest, KillInUnlockedAreaMovesEntriesDownAndZeroesLastSlot) {
    MsgArea* a = Create();
    for (const char* s : {"a", "b", "c"}) ASSERT_EQ(Put(a, s, s), 0);
    Bytes before = ReadFile(sqi());
    ASSERT_EQ(a->operations->KillMsg(a, 1), 0);
    Bytes i = ReadFile(sqi());
    ASSERT_EQ(i.size(), 36u);
    EXPECT_EQ(Bytes(i.begin(), i.begin() + 24), Bytes(before.begin() + 12, before.end()));
    EXPECT_EQ(Bytes(i.begin() + 24, i.end()), Bytes(12, 0));
    EXPECT_EQ(a->operations->MsgnToUid(a, 1), 2u);
    EXPECT_FALSE(Sqd(a)->index_copy.has_value());
    // The empty slot behind the last message is no message.
    EXPECT_EQ(a->operations->MsgnToUid(a, 3), 0u);
    EXPECT_EQ(a->operations->OpenMsg(a, OpenRead, 3), nullptr);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishIndexTest, LockedCopyFetchesAndStoresWithinBounds) {
    MsgArea* a = Create();
    for (const char* s : {"a", "b"}) ASSERT_EQ(Put(a, s, s), 0);
    ASSERT_EQ(a->operations->Lock(a), 0);
    SquishIndex e;
    msgapierr = 0;
    EXPECT_EQ(_SquishGetIdxFrame(a, 2, &e), -1);
    EXPECT_EQ(msgapierr, ErrNoEntry);
    EXPECT_EQ(AddIndex(a, SquishIndex{999, 77, 5}, 3), -1);  // not right behind the last
    EXPECT_EQ(AddIndex(a, SquishIndex{999, 77, 5}, 2), 0);
    ASSERT_EQ(_SquishGetIdxFrame(a, 2, &e), 0);
    EXPECT_EQ(e.uid, 77u);
    EXPECT_EQ(ReadFile(sqi()).size(), 36u);  // stored in the file at once
    ASSERT_EQ(a->operations->Unlock(a), 0);
    Bytes i = ReadFile(sqi());
    ASSERT_EQ(i.size(), 36u);
    EXPECT_EQ(Le32(i, 24), 999u);
    EXPECT_EQ(Le32(i, 28), 77u);

    // Unlocked, entries come from the file: past its end is a read failure.
    msgapierr = 0;
    EXPECT_EQ(_SquishGetIdxFrame(a, 3, &e), -1);
    EXPECT_EQ(msgapierr, ErrBadFile);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishIndexTest, CopyGrowsPastSixtyFourKilobytes) {
    MsgArea* a = Create();
    ASSERT_EQ(a->operations->Lock(a), 0);
    constexpr uint32_t N = 6000;
    for (uint32_t k = 0; k < N; ++k)
        ASSERT_EQ(AddIndex(a, SquishIndex{1000 + k, k + 1, k * 7}, k), 0) << k;
    EXPECT_GE(Sqd(a)->index_capacity, N * 12);
    ASSERT_EQ(a->operations->Unlock(a), 0);
    Bytes i = ReadFile(sqi());
    ASSERT_EQ(i.size(), size_t(N) * 12);
    for (uint32_t k = 0; k < N; ++k) {
        ASSERT_EQ(Le32(i, k * 12), 1000 + k) << k;
        ASSERT_EQ(Le32(i, k * 12 + 4), k + 1) << k;
        ASSERT_EQ(Le32(i, k * 12 + 8), k * 7) << k;
    }
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

TEST_F(SquishIndexTest, HighWaterFollowsTheMessageThatCarriesIt) {
    MsgArea* a = Create();
    for (const char* s : {"a", "b", "c"}) ASSERT_EQ(Put(a, s, s), 0);
    EXPECT_EQ(a->operations->GetHighWater(a), 0u);
    ASSERT_EQ(a->operations->SetHighWater(a, 2), 0);
    EXPECT_EQ(a->high_water, 2u);
    EXPECT_EQ(a->operations->GetHighWater(a), 2u);
    ASSERT_EQ(a->operations->KillMsg(a, 1), 0);
    EXPECT_EQ(a->operations->GetHighWater(a), 1u);
    ASSERT_EQ(a->operations->KillMsg(a, 1), 0);  // the message with the mark's UID
    EXPECT_EQ(a->operations->GetHighWater(a), 0u);
    ASSERT_EQ(a->operations->SetHighWater(a, 5), 0);  // names no message
    EXPECT_EQ(a->high_water, 0u);
    ASSERT_EQ(a->operations->SetHighWater(a, 1), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    EXPECT_EQ(Le32(ReadFile(sqd()), hdr::high_water), 3u);
}

// A locked area of many index pages holds the whole index as one read
// found it. Whatever the order of the lookups (binary searches, single
// entries here and there, runs one after another), the answers are those of
// the file, also after writes through the area, and an index that cannot be
// read fails the lock, not a lookup later.
TEST_F(SquishIndexTest, LockedCopyHoldsTheIndexOfOneRead) {
    MsgArea* a = Create();
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    constexpr uint32_t N = 20000;  // 78 pages of 256 entries, and a part
    // UIDs base + 2k + 1 (odd: an even UID lies between two), frames
    // `frames` + k. Each lock below finds other bytes in the file than the
    // copy before held, which may have left them in the memory it reuses.
    auto write_index = [&](uint32_t base, uint32_t frames) {
        Bytes idx(size_t(N) * 12);
        for (uint32_t k = 0; k < N; ++k)
            for (int b = 0; b < 4; ++b) {
                idx[k * 12 + b] = uint8_t((frames + k) >> (8 * b));
                idx[k * 12 + 4 + b] = uint8_t((base + 2 * k + 1) >> (8 * b));
            }
        WriteFile(sqi(), idx);
    };
    Poke32(sqd(), hdr::count, N);
    Poke32(sqd(), hdr::highest, N);
    Poke32(sqd(), hdr::next_uid, 0x7FFFFFFF);
    // A data file with room for the messages the index names, or the index
    // would get no copy at all (a hole: no disk for it).
    std::filesystem::resize_file(sqd(), 256 + uint64_t(N) * (28 + 238));

    FaultEnv env;
    MsgSetEnv(&env);
    a = Open();
    MsgSetEnv(nullptr);
    struct Case {
        uint32_t uid, exact, above, below;
    } cases[] = {
        {1, 1, 1, 1},
        {511, 256, 256, 256},
        {512, 0, 257, 256},
        {513, 257, 257, 257},
        {2 * N - 1, N, N, N},
        {2 * N, 0, 0, N},
        {1200, 0, 601, 600},
        {7 * 512, 0, 1793, 1792},
        {40 * 512, 0, 10241, 10240},
        {77 * 512, 0, 19713, 19712},
        {77 * 512 - 1, 19712, 19712, 19712},
    };
    // Each lookup in a fresh copy: the entries beside the one the search
    // ends at may lie on a page of their own.
    uint32_t base = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        for (uint16_t kind : {MatchExact, MatchAtOrAbove, MatchAtOrBelow}) {
            base = base ? 0 : 1000000;
            write_index(base, 300);
            ASSERT_EQ(a->operations->Lock(a), 0);
            EXPECT_EQ(a->operations->UidToMsgn(a, base + c.uid, kind), kind == MatchExact ? c.exact
                                                                       : kind == MatchAtOrAbove
                                                                           ? c.above
                                                                           : c.below)
                << kind;
            ASSERT_EQ(a->operations->Unlock(a), 0);
        }
    }
    write_index(0, 300);
    ASSERT_EQ(a->operations->Lock(a), 0);
    ASSERT_TRUE(Sqd(a)->index_copy.has_value());
    for (const Case& c : cases) EXPECT_EQ(a->operations->UidToMsgn(a, c.uid, MatchExact), c.exact);
    // A write into a page not read yet: the page, read afterwards, holds
    // it and the file's other entries.
    ASSERT_EQ(_SquishWriteSlots(a, 800, std::array<SquishIndex, 1>{{{77, 1601, 0}}}.data(), 1), 0);
    for (uint32_t n : {799u, 801u, 802u, 1000u, 3u, 900u, 850u, 851u, 852u, 15000u, N})
        EXPECT_EQ(a->operations->MsgnToUid(a, n), 2 * n - 1) << n;
    SquishIndex e;
    ASSERT_EQ(_SquishGetIdxFrame(a, 800, &e), 0);
    EXPECT_EQ(e.frame_offset, 77u);
    ASSERT_EQ(a->operations->Unlock(a), 0);
    // Every page read one after another.
    write_index(0, 5000);
    ASSERT_EQ(a->operations->Lock(a), 0);
    for (uint32_t n = 1; n <= N; ++n) {
        ASSERT_EQ(_SquishGetIdxFrame(a, n - 1, &e), 0) << n;
        ASSERT_EQ(e.frame_offset, 5000 + n - 1) << n;
    }
    ASSERT_EQ(a->operations->Unlock(a), 0);

    env.FailReads(name + ".sqi", EIO);
    msgapierr = 0;
    EXPECT_EQ(a->operations->Lock(a), -1);
    EXPECT_EQ(msgapierr, ErrBadFile);
    EXPECT_EQ(a->locked, 0);
    env.FailReads("", 0);
    ASSERT_EQ(a->operations->Lock(a), 0);
    // Another program's change after the lock is not seen in part: every
    // entry answers as the file did when the lock read it.
    write_index(9, 5000);
    EXPECT_EQ(a->operations->UidToMsgn(a, 1401, MatchExact), 701u);
    EXPECT_EQ(a->operations->MsgnToUid(a, N), 2 * N - 1);
    ASSERT_EQ(_SquishGetIdxFrame(a, 700, &e), 0);
    EXPECT_EQ(e.frame_offset, 5000u + 700);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

// Runs `body` in a child process whose address space may grow by no more
// than `room` bytes beyond what it has at the fork (the sanitizers' shadow
// memory included): its exit code, or 1000 + the signal that ended it.
int RunWithAddressRoom(uint64_t room, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        uint64_t kb = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) kb = std::stoull(line.substr(7));
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = kb * 1024 + room;
        if (kb == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(99);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// The address space a reader may take beyond what it has: 64 MB, and under
// AddressSanitizer 512 MB, whose quarantine keeps up to 256 MB of freed
// memory from being used again. Either is far below the 1 GB the files
// below claim.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kRoom = uint64_t(512) << 20;
#else
constexpr uint64_t kRoom = uint64_t(64) << 20;
#endif

// Everything a reader does with a base, read-only and for writing, locked
// and not: 0, or the step at which the library ran out of memory.
int ReadEverything(const std::string& name) {
    int step = 0;
    auto check = [&step] { return ++step, msgapierr == ErrNoMemory; };
    for (uint16_t mode : {AreaOpenReadOnly, AreaOpenExisting}) {
        for (bool locked : {true, false}) {
            msgapierr = 0;
            MsgArea* a = MsgOpenArea(name.c_str(), mode, TypeSquish);
            if (check()) return step;
            if (!a) continue;
            const MsgOps* ops = a->operations;
            if (locked) (void)ops->Lock(a);
            if (check()) return step;
            for (int32_t n : {1, 2, 3, MsgNext, MsgNext, MsgPrevious, 2147483000}) {
                MsgHandle* m = ops->OpenMsg(a, OpenRead, n);
                if (check()) return step;
                if (!m) continue;
                std::string text(ops->GetTextLen(m), '\0');
                std::string ctrl(ops->GetCtrlLen(m), '\0');
                Xmsg x;
                (void)ops->ReadMsg(m, &x, 0, uint32_t(text.size()), text.data(),
                                   uint32_t(ctrl.size()), ctrl.data());
                if (check()) return step;
                (void)ops->CloseMsg(m);
            }
            for (uint32_t uid : {1u, 2u, 3u, 4u, 0x7FFFFFFFu})
                for (uint16_t kind : {MatchExact, MatchAtOrAbove, MatchAtOrBelow}) {
                    (void)ops->UidToMsgn(a, uid, kind);
                    if (check()) return step;
                }
            (void)ops->GetHighWater(a);
            (void)ops->MsgnToUid(a, a->message_count);
            if (check()) return step;
            if (mode == AreaOpenExisting) {
                // Writing may be refused; it must not run out of memory either.
                (void)PutText(a, "new", std::string(60, 'y'), nullptr, 0, "Sysop", 0);
                if (check()) return step;
                (void)ops->KillMsg(a, 1);
                if (check()) return step;
            }
            (void)ops->CloseArea(a);
            if (check()) return step;
        }
    }
    return 0;
}

// Memory follows what the files hold, not what they claim: a sparse index
// of 1 GB, a count of 2^31, a frame that says it is 4 GB long in a data
// file of a few hundred bytes, a sparse data file of 128 MB. Each is read,
// locked and unlocked, and written to where it may be, in a process with
// little address space to spare (kRoom; a locked area reads its copy whole,
// so the copy is memory in use, not only address space).
TEST_F(SquishIndexTest, MemoryStaysBoundedWhateverTheFilesClaim) {
    MsgArea* a = Create();
    for (const char* s : {"m1", "m2", "m3"}) ASSERT_EQ(Put(a, s, std::string(40, 'x')), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    const Bytes data = ReadFile(sqd());
    const Bytes index = ReadFile(sqi());
    const uint32_t second = Le32(index, 12);
    constexpr uint64_t GB = uint64_t(1) << 30;

    struct Case {
        const char* what;
        std::function<void()> damage;
    } cases[] = {
        {"sound", [] {}},
        {"sparse 1 GB index", [&] { std::filesystem::resize_file(sqi(), GB); }},
        {"count 2^31",
         [&] {
             Poke32(sqd(), hdr::count, 0x80000000u);
             Poke32(sqd(), hdr::highest, 0x80000000u);
         }},
        {"count 2^31, sparse 1 GB index",
         [&] {
             Poke32(sqd(), hdr::count, 0x80000000u);
             std::filesystem::resize_file(sqi(), GB);
         }},
        {"frame of 4 GB",
         [&] {
             Poke32(sqd(), second + frm::length, 0xFFFFFFFFu);
             Poke32(sqd(), second + frm::used, 0xFFFFFF00u);
         }},
        {"frame of 4 GB, little used", [&] { Poke32(sqd(), second + frm::length, 0xFFFFFFFFu); }},
        {"sparse 128 MB data file, sparse 1 GB index",
         [&] {
             std::filesystem::resize_file(sqd(), GB / 8);
             std::filesystem::resize_file(sqi(), GB);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(sqd(), data);
        WriteFile(sqi(), index);
        c.damage();
        EXPECT_EQ(RunWithAddressRoom(kRoom, [&] { return ReadEverything(name); }), 0);
    }
    // The bound itself: a locked copy holds the index only as far as the
    // data file has room for messages (a sparse data file of 1 GB: 45 MB of
    // index; these few hundred bytes: a page and a little), and the area
    // takes the index to end there.
    EXPECT_LT(_SquishIndexBound(GB), GB / 20);
    EXPECT_GT(_SquishIndexBound(GB), GB / 24);
    for (uint64_t data_size : {uint64_t(data.size()), GB}) {
        SCOPED_TRACE(data_size);
        WriteFile(sqd(), data);
        WriteFile(sqi(), index);
        std::filesystem::resize_file(sqd(), data_size);
        std::filesystem::resize_file(sqi(), GB);
        a = Open();
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->operations->Lock(a), 0);
        ASSERT_TRUE(Sqd(a)->index_copy.has_value());
        EXPECT_EQ(Sqd(a)->index_length, _SquishIndexBound(data_size));
        EXPECT_LE(Sqd(a)->index_copy->size(), _SquishIndexBound(data_size) + 192);
        EXPECT_EQ(Subject(a, 2), "m2");
        EXPECT_EQ(a->operations->UidToMsgn(a, 3, MatchExact), 3u);
        EXPECT_EQ(a->operations->MsgnToUid(a, 3), 3u);
        EXPECT_EQ(a->operations->MsgnToUid(a, uint32_t(_SquishIndexBound(data_size) / 12) + 1), 0u);
        ASSERT_EQ(a->operations->CloseArea(a), 0);
    }
}

}  // namespace
