// Reading and preparing configuration lines.
#include "config/cfgline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "config/rules.h"
#include "testsupport/scratch.h"
#include "text/error.h"
#include "util/env.h"

namespace {

// Hands back at most `chunk` bytes a read, each after an EINTR, and fails
// read number `fail_at` (from 1; 0: none) with EIO.
class ChunkedReads : public EnvWrapper {
  public:
    explicit ChunkedReads(std::size_t chunk, int fail_at = 0)
        : EnvWrapper(nullptr), chunk_(chunk), fail_at_(fail_at) {}
    ssize_t Read(int fd, void* buf, std::size_t count) override {
        interrupt_ = !interrupt_;
        if (interrupt_ || ++reads_ == fail_at_) {
            errno = interrupt_ ? EINTR : EIO;
            return -1;
        }
        return base()->Read(fd, buf, std::min(count, chunk_));
    }

  private:
    std::size_t chunk_;
    int fail_at_;
    int reads_ = 0;
    bool interrupt_ = false;
};

// All lines read_cfg_line gives for `content`, read through `env`.
std::vector<std::string> lines_of(const std::string& content, std::size_t max = CFG_LINE_MAX,
                                  Env* env = nullptr, int read_error_level = 0) {
    Scratch dir;
    CfgFile f = open_cfg_file(dir.write("cfg", content), read_error_level, env);
    EXPECT_TRUE(f);
    std::vector<std::string> out;
    std::string line;
    while (read_cfg_line(f, max, line)) out.push_back(line);
    return out;
}

using Lines = std::vector<std::string>;

TEST(ReadCfgLine, LineEndsLimitsAndNulBytesWhereverTheReadsEnd) {
    const std::string l299(299, 'a');
    const std::string l600(600, 'x');
    // A CR LF across the end of the reader's buffer, between the two halves
    // of a line split at the limit.
    const std::string big(8191, 'a');
    Lines big_lines(8191 / 299, l299);
    big_lines.push_back(std::string(8191 % 299, 'a') + "\n");
    big_lines.push_back("b");
    struct Case {
        std::string content;
        std::size_t max;
        Lines lines;
    } cases[] = {
        // Long lines are split at the limit; one of exactly the limit keeps
        // its line end.
        {l299 + "\nnext\n", CFG_LINE_MAX, {l299 + "\n", "next\n"}},
        {l299 + "\r\nnext", CFG_LINE_MAX, {l299 + "\n", "next"}},
        {l299 + "\rnext", CFG_LINE_MAX, {l299, "next"}},
        {l299 + "b\n", CFG_LINE_MAX, {l299, "b\n"}},
        {l600, CFG_LINE_MAX, {std::string(299, 'x'), std::string(299, 'x'), "xx"}},
        // The short buffer of rule blocks.
        {std::string(254, 'r') + "\n", RULE_LINE_MAX, {std::string(253, 'r'), "r\n"}},
        {big + "\r\nb", CFG_LINE_MAX, big_lines},
        // Text mode: CR LF reads as LF, a lone CR stays.
        {"a\r\nb\rc\n\r\n", CFG_LINE_MAX, {"a\n", "b\rc\n", "\n"}},
        {"a\r\r\nb\r", CFG_LINE_MAX, {"a\r\n", "b\r"}},
        // A line ends for the readers at a NUL; the bytes behind it are gone.
        {std::string("ab\0cd\nef", 8), CFG_LINE_MAX, {"ab", "ef"}},
        {"", CFG_LINE_MAX, {}},
    };
    for (const Case& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, SIZE_MAX}) {
            ChunkedReads env(chunk);
            EXPECT_EQ(lines_of(c.content, c.max, &env), c.lines)
                << "chunk " << chunk << ": " << c.content.substr(0, 40);
        }
    }
}

TEST(ReadCfgLine, AFailedReadEndsTheFileOrTheRun) {
    const std::string content = "ab\ncd\nef\n";
    // Level 0 warns, keeps the whole lines before the failure and drops the
    // one it cut short.
    ChunkedReads warn(4, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(lines_of(content, CFG_LINE_MAX, &warn, 0), Lines{"ab\n"});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("cfg': Input/output error!\n"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("Error reading `", 0), 0u) << out;

    ChunkedReads end(4, 2);
    testing::internal::CaptureStdout();
    try {
        lines_of(content, CFG_LINE_MAX, &end, 203);
        ADD_FAILURE() << "the failed read went unnoticed";
    } catch (const NaloExit& e) {
        EXPECT_EQ(e.level, 203);
    }
    testing::internal::GetCapturedStdout();
}

TEST(PrepareLine, CleansAndSkipsEmptyAndCommentLines) {
    struct Case {
        std::string in;
        bool used;
        std::string out;
    } cases[] = {
        {"EchoArea\tTAG\tpath  \n", true, "EchoArea TAG path"},
        {" \t\r\v\fAddress 1:2/3\n", true, "Address 1:2/3"},
        {"   \n", false, ""},
        {"\n", false, ""},
        {"  ; comment\n", false, "; comment"},
    };
    for (const Case& c : cases) {
        std::string line = c.in;
        EXPECT_EQ(prepare_line(line), c.used) << c.in;
        EXPECT_EQ(line, c.out) << c.in;
    }
}

TEST(CleanLine, KeepsLeadingWhiteSpace) {
    std::string line = "  Tag\t \n";
    clean_line(line);
    EXPECT_EQ(line, "  Tag");
}

TEST(KeywordArg, NeedsTheKeywordAndOneSpace) {
    EXPECT_EQ(keyword_arg("echoarea TAG path", "EchoArea"), "TAG path");
    EXPECT_EQ(keyword_arg("ECHOAREA  TAG", "EchoArea"), " TAG");
    EXPECT_EQ(keyword_arg("EchoArea ", "EchoArea"), "");
    EXPECT_FALSE(keyword_arg("EchoArea", "EchoArea"));
    EXPECT_FALSE(keyword_arg("EchoAreas TAG", "EchoArea"));
    EXPECT_FALSE(keyword_arg("Echo", "EchoArea"));
}

TEST(SameText, IgnoresAsciiCaseOnly) {
    EXPECT_TRUE(same_text("Fido.Chat", "FIDO.chat"));
    EXPECT_FALSE(same_text("TAG", "TAGS"));
    EXPECT_FALSE(same_text("\xe4", "\xc4"));
}

}  // namespace
