// Reading and preparing configuration lines.
#include "config/cfgline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// All lines read_cfg_line gives for `content`.
std::vector<std::string> lines_of(const std::string& content, std::size_t max = CFG_LINE_MAX) {
    std::FILE* f = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), f);
    std::rewind(f);
    std::vector<std::string> out;
    std::string line;
    while (read_cfg_line(f, max, line)) out.push_back(line);
    std::fclose(f);
    return out;
}

TEST(ReadCfgLine, LongLinesAreSplitAt299Characters) {
    const std::string l299(299, 'a');
    EXPECT_EQ(lines_of(l299 + "\nnext\n"), (std::vector<std::string>{l299 + "\n", "next\n"}));
    EXPECT_EQ(lines_of(l299 + "\r\nnext"), (std::vector<std::string>{l299 + "\n", "next"}));
    EXPECT_EQ(lines_of(l299 + "b\n"), (std::vector<std::string>{l299, "b\n"}));
    const std::string l600(600, 'x');
    EXPECT_EQ(lines_of(l600),
              (std::vector<std::string>{std::string(299, 'x'), std::string(299, 'x'), "xx"}));
    // The short buffer of rule blocks.
    EXPECT_EQ(lines_of(std::string(254, 'r') + "\n", 253),
              (std::vector<std::string>{std::string(253, 'r'), "r\n"}));
}

TEST(ReadCfgLine, TextModeLineEndsAndNulBytes) {
    EXPECT_EQ(lines_of("a\r\nb\rc\n\r\n"), (std::vector<std::string>{"a\n", "b\rc\n", "\n"}));
    // A line ends for the readers at a NUL; the bytes behind it are gone.
    EXPECT_EQ(lines_of(std::string("ab\0cd\nef", 8)), (std::vector<std::string>{"ab", "ef"}));
    EXPECT_EQ(lines_of(""), std::vector<std::string>{});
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
