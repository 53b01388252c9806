// JAM bases as other programs and damage leave them: an index that lost
// records, numbers far from 1, and files whose sizes claim more than they
// hold. Nothing is written on a guess, the scan takes bounded time, and
// memory follows what the files hold.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "message_areas.h"
#include "testsupport/bytes.h"

namespace {

namespace fs = std::filesystem;

uint32_t le32_at(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
           uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

void put_le32(std::string& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = char(v >> (8 * k));
}

// Offsets of the layout: base_msg_num in the base header, message_number in
// a message header, header_offset in an index record.
constexpr size_t kBaseMsgNum = 20, kActiveMsgs = 12, kMessageNumber = 48, kRecordOffset = 4;

struct ToolRun {
    int status = -1;  // the exit code; 1000 + signal when killed
    std::string out;  // standard output and error
};

// Runs `binary` with `args` in `dir`, killed after `seconds`; with
// `limit_mb`, its memory is held to that many MB: its address space, or
// under the address sanitizer (which reserves far more address space than
// that) its resident size.
ToolRun run_tool(const std::string& binary, const std::string& dir,
                 const std::vector<std::string>& args, unsigned seconds, size_t limit_mb = 0) {
    const std::string out_path = dir + "/tool.out";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) ::_exit(126);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::setenv("TZ", "UTC", 1);
        ::unsetenv("SQUISHCFG");
        if (limit_mb) {
#if defined(__SANITIZE_ADDRESS__)
            const char* was = std::getenv("ASAN_OPTIONS");
            const std::string opts = std::string(was ? was : "") + (was && *was ? ":" : "") +
                                     "hard_rss_limit_mb=" + std::to_string(limit_mb);
            ::setenv("ASAN_OPTIONS", opts.c_str(), 1);
#else
            const rlimit lim{rlim_t(limit_mb) << 20, rlim_t(limit_mb) << 20};
            if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(126);
#endif
        }
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::alarm(seconds);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    ToolRun r;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    r.out = read_file(out_path);
    return r;
}

class JamBases : public AreaRuns {
  protected:
    void SetUp() override {
        setup("Kill {\nSubj Kill*\n}\n");
        // Another area behind the one under test: the run goes on to it.
        put("copies", true, header("Ann", "All", "Kill copy", addr(2, 240, 5), {}), "c\r");
    }

    // `n` messages in FIDO.TEST: subject "Kill k" for even k, "Keep k" for
    // odd, k from 1.
    void put_messages(int n) {
        for (int k = 1; k <= n; ++k) {
            const std::string subject = (k % 2 ? "Keep " : "Kill ") + std::to_string(k);
            put("fidotest", true, header("Ann", "All", subject.c_str(), addr(2, 240, 5), {}),
                "text " + std::to_string(k) + "\r");
        }
    }

    // The subjects of FIDO.TEST by number, walked with MsgNext (a walk by
    // number from 1 would take as long as the fault it looks for).
    std::vector<std::pair<uint32_t, std::string>> subjects(uint16_t mode = AreaOpenReadOnly) {
        std::vector<std::pair<uint32_t, std::string>> out;
        MsgArea* a = MsgOpenArea(dir_.file("fidotest").c_str(), mode, TypeJam | TypeEcho);
        if (!a) return out;
        while (MsgHandle* m = a->operations->OpenMsg(a, OpenRead, MsgNext)) {
            Xmsg x;
            if (a->operations->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr) >= 0)
                out.emplace_back(a->current_message, x.subject);
            a->operations->CloseMsg(m);
        }
        a->operations->CloseArea(a);
        return out;
    }

    std::string jam(const char* ext) { return dir_.read(std::string("fidotest") + ext); }
};

// A base of 3 messages whose .jdx holds only the first record (damage, or a
// tosser between writing a header and its record): no run and no tool
// deletes messages 2 and 3; the check says what it found, and the repair
// gives them back.
TEST_P(JamBases, AnIndexThatLostRecordsDeletesNothing) {
    put_messages(3);
    std::string jdx = jam(".jdx");
    ASSERT_EQ(jdx.size(), 24u);
    dir_.write("fidotest.jdx", jdx.substr(0, 8));
    const std::string jhr = jam(".jhr");
    ASSERT_EQ(le32_at(jhr, kActiveMsgs), 3u);

    NaloRun r = run_nalo_bounded(dir_.path(), {"-lnalo.log"}, 60);
    EXPECT_EQ(r.exit_code, 2) << r.out;  // the copy in COPIES killed
    EXPECT_EQ(jam(".jhr"), jhr);
    ToolRun list = run_tool(NALOLIST_BINARY, dir_.path(), {"fidotest"}, 60);
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_NE(list.out.find("Keep 1"), std::string::npos) << list.out;
    EXPECT_EQ(jam(".jhr"), jhr);
    EXPECT_EQ(jam(".jdx"), jdx.substr(0, 8));

    ToolRun check = run_tool(NALOFIX_BINARY, dir_.path(), {"fidotest"}, 60);
    EXPECT_EQ(check.status, 1) << check.out;
    for (const char* finding :
         {"the header of number 2 is not deleted, but no index record names it",
          "the header of number 3 is not deleted, but no index record names it",
          "active_msgs is 3, the index names 1 messages", "fidotest: damaged, 3 findings"})
        EXPECT_NE(check.out.find(finding), std::string::npos) << finding << "\n" << check.out;
    EXPECT_EQ(jam(".jhr"), jhr);

    ToolRun repair = run_tool(NALOFIX_BINARY, dir_.path(), {"--repair", "fidotest"}, 60);
    EXPECT_EQ(repair.status, 0) << repair.out;
    EXPECT_NE(repair.out.find("repaired, 3 messages kept"), std::string::npos) << repair.out;
    const std::vector<std::pair<uint32_t, std::string>> all{
        {1, "Keep 1"}, {2, "Kill 2"}, {3, "Keep 3"}};
    EXPECT_EQ(subjects(), all);
    EXPECT_EQ(run_tool(NALOFIX_BINARY, dir_.path(), {"fidotest"}, 60).status, 0);
}

// A sound base of 40 messages whose numbers begin at base_msg_num: the scan
// begins there, handles every message in bounded time (the numbers below
// are not walked), and a base whose numbers reach above INT32_MAX is
// refused at once, untouched, with the reason.
TEST_P(JamBases, NumbersFarFromOne) {
    put_messages(40);
    const std::string jhr0 = jam(".jhr"), jdx = jam(".jdx");
    struct Case {
        uint32_t base;
        bool handled;
    } cases[] = {{1, true},
                 {100000000, true},
                 {2147483647u - 60 + 1, true},  // 2^31 - 60: the last is 2^31 - 21
                 {2147483647u - 20, false},     // the last numbers above INT32_MAX
                 {2147483648u, false},
                 {4294967295u - 40, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        // Renumbered as another program numbers them: the base header's
        // base_msg_num and every header's message_number.
        std::string jhr = jhr0;
        put_le32(jhr, kBaseMsgNum, c.base);
        for (size_t r = 0; r < 40; ++r)
            put_le32(jhr, le32_at(jdx, r * 8 + kRecordOffset) + kMessageNumber, c.base + r);
        dir_.write("fidotest.jhr", jhr);
        dir_.write("fidotest.jdx", jdx);
        fs::remove(dir_.file("fidotest.nlr"));  // the position: none yet
        fs::remove(dir_.file("nalo.sta"));

        NaloRun r = run_nalo_bounded(dir_.path(), {"-lnalo.log"}, 60);
        EXPECT_EQ(r.exit_code, 2) << r.out;  // killed
        if (c.handled) {
            char scanning[40];
            std::snprintf(scanning, sizeof scanning, "(%05lu-%05lu)", (unsigned long)(c.base - 1),
                          (unsigned long)(c.base + 39));
            EXPECT_NE(r.out.find(scanning), std::string::npos) << r.out;
            std::vector<std::pair<uint32_t, std::string>> kept;
            for (uint32_t k = 1; k <= 40; k += 2)
                kept.emplace_back(c.base + k - 1, "Keep " + std::to_string(k));
            EXPECT_EQ(subjects(), kept);
        } else {
            EXPECT_NE(r.out.find("Can't open area FIDO.TEST `fidotest'! (`fidotest.jhr': its "
                                 "message numbers reach " +
                                 std::to_string(uint64_t(c.base) + 39) +
                                 ", above 2147483647, which a message number cannot carry)"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(jam(".jhr"), jhr);
            EXPECT_EQ(jam(".jdx"), jdx);
            EXPECT_TRUE(subjects().empty());
        }
        // The run went on to the next area.
        EXPECT_TRUE(read_area("copies", true).empty());
        put("copies", true, header("Ann", "All", "Kill copy", addr(2, 240, 5), {}), "c\r");
    }
}

// Sparse files of 800 MB to 1 GB under a memory limit of 400 MB: a scan
// refuses the .jdx it would have to read whole and handles the base whose
// other files are sparse; nalolist refuses the same; nalofix refuses every
// sparse file of a JAM or Squish base with the reason, in bounded time.
TEST_P(JamBases, SparseFilesUnderAMemoryLimit) {
    put_messages(3);
    const std::string jhr = jam(".jhr"), jdt = jam(".jdt"), jdx = jam(".jdx");
    constexpr size_t kLimitMb = 400;
    struct Case {
        const char* file;
        uintmax_t size;
        bool scanned;  // the library reads the base
    } cases[] = {{"fidotest.jdx", 800u << 20, false},
                 {"fidotest.jhr", 1u << 30, true},
                 {"fidotest.jdt", 1u << 30, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        dir_.write("fidotest.jhr", jhr);
        dir_.write("fidotest.jdt", jdt);
        dir_.write("fidotest.jdx", jdx);
        fs::resize_file(dir_.file(c.file), c.size);
        fs::remove(dir_.file("fidotest.nlr"));
        fs::remove(dir_.file("nalo.sta"));

        ToolRun r = run_tool(nalo_binary(), dir_.path(), {"-lnalo.log"}, 60, kLimitMb);
        EXPECT_EQ(r.status, 2) << r.out;  // killed
        EXPECT_EQ(r.out.find("Can't open area FIDO.TEST `fidotest'! (`fidotest.jdx': its size is " +
                             std::to_string(c.size) + " bytes, but it holds only") ==
                      std::string::npos,
                  c.scanned)
            << r.out;
        EXPECT_TRUE(read_area("copies", true).empty()) << "the run did not reach COPIES";
        put("copies", true, header("Ann", "All", "Kill copy", addr(2, 240, 5), {}), "c\r");
        if (c.scanned) {
            const std::vector<std::pair<uint32_t, std::string>> kept{{1, "Keep 1"}, {3, "Keep 3"}};
            EXPECT_EQ(subjects(), kept);
        }
        ToolRun list = run_tool(NALOLIST_BINARY, dir_.path(), {"fidotest"}, 60, kLimitMb);
        EXPECT_EQ(list.status, c.scanned ? 0 : 1) << list.out;

        ToolRun check = run_tool(NALOFIX_BINARY, dir_.path(), {"fidotest"}, 60, kLimitMb);
        EXPECT_EQ(check.status, 2) << check.out;
        EXPECT_NE(check.out.find(std::string(c.file) + ": its size is " + std::to_string(c.size) +
                                 " bytes, but it holds only"),
                  std::string::npos)
            << check.out;
        ToolRun repair =
            run_tool(NALOFIX_BINARY, dir_.path(), {"--repair", "fidotest"}, 60, kLimitMb);
        EXPECT_EQ(repair.status, 2) << repair.out;
    }

    // A header whose text length claims most of a sparse .jdt: nalolist
    // lists its header and the length, and reads no text.
    {
        dir_.write("fidotest.jhr", jhr);
        dir_.write("fidotest.jdt", jdt);
        dir_.write("fidotest.jdx", jdx);
        fs::resize_file(dir_.file("fidotest.jdt"), 1u << 30);
        std::string h = dir_.read("fidotest.jhr");
        const std::string x = dir_.read("fidotest.jdx");
        const uint32_t at = get_le32(x, 2 * 8 + 4);  // the header of number 3
        const uint32_t text_at = get_le32(h, at + 60);
        const uint32_t claimed = (1u << 30) - text_at - 1;
        h.replace(at + 64, 4, le32(claimed));  // text_len
        dir_.write("fidotest.jhr", h);
        ToolRun list = run_tool(NALOLIST_BINARY, dir_.path(), {"fidotest"}, 60, kLimitMb);
        EXPECT_EQ(list.status, 0) << list.out;
        EXPECT_NE(list.out.find("(a text of " + std::to_string(claimed) +
                                " bytes, larger than 16 MB: not listed)"),
                  std::string::npos)
            << list.out;
    }

    // A Squish base whose files are sparse, before the doctor.
    MsgArea* a = MsgOpenArea(dir_.file("sq").c_str(), AreaCreateIfMissing, TypeSquish);
    ASSERT_NE(a, nullptr);
    MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
    ASSERT_NE(m, nullptr);
    Xmsg h = header("Ann", "All", "one", addr(2, 240, 5), {});
    ASSERT_EQ(a->operations->WriteMsg(m, 0, &h, "1\r", 2, 2, 0, nullptr), 0);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
    const std::string sqd = dir_.read("sq.sqd"), sqi = dir_.read("sq.sqi");
    for (const char* file : {"sq.sqd", "sq.sqi"}) {
        SCOPED_TRACE(file);
        dir_.write("sq.sqd", sqd);
        dir_.write("sq.sqi", sqi);
        fs::resize_file(dir_.file(file), 1u << 30);
        ToolRun check = run_tool(NALOFIX_BINARY, dir_.path(), {"sq"}, 60, kLimitMb);
        EXPECT_EQ(check.status, 2) << check.out;
        EXPECT_NE(check.out.find(std::string(file) + ": its size is 1073741824 bytes"),
                  std::string::npos)
            << check.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Jam, JamBases, ::testing::Values(AreaFormat::Jam), format_name);

}  // namespace
