// The echotoss selection (-f): a file of tags, or a tag pattern list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "config/squishcfg.h"
#include "testsupport/scratch.h"
#include "text/error.h"

namespace {

class Echotoss : public ::testing::Test {
  protected:
    // The order here is the order in which selected() reports. Fido.Test is the one tag in mixed
    // case, which lets a case-sensitive pattern be told from the others.
    void SetUp() override {
        for (const char* def : {"NETMAIL /net", "FIDO.CHAT /chat", "FIDO.TECH /tech",
                                "LOCAL.SYSOP /config.sysop", "Fido.Test /test"})
            add_area(config, def, true, false, false);
    }

    // The tags of the selected areas, joined by spaces.
    std::string selected() const {
        std::string out;
        for (const Area& a : config.area_root)
            if (a.selected) out += (out.empty() ? "" : " ") + a.tag;
        return out;
    }

    Config config;
    Scratch dir;
};

TEST_F(Echotoss, FileOfTags) {
    // Only two of the five lines select an area: case, CR and trailing blanks are ignored, while
    // the leading blanks, the unknown tag and the ';' line match nothing and raise no error.
    const std::string name = dir.write("echotoss.log",
                                       "fido.chat\r\n"
                                       "LOCAL.SYSOP   \t\n"
                                       "  FIDO.TECH\n"  // leading blanks are part of the tag
                                       "UNKNOWN\n"
                                       "; FIDO.TEST\n");
    select_echotoss(config, name);
    EXPECT_EQ(selected(), "FIDO.CHAT LOCAL.SYSOP");
}

TEST_F(Echotoss, AnExistingFileIsNeverAPattern) {
    // Read as a pattern, "*" would select all five areas, so the empty result shows that the file
    // was taken.
    const std::string name = dir.write("*", "");
    select_echotoss(config, name);
    EXPECT_EQ(selected(), "");
}

TEST_F(Echotoss, PatternList) {
    struct Case {
        const char* arg;
        const char* selected;
    } cases[] = {
        {"fido.*", "FIDO.CHAT FIDO.TECH Fido.Test"},
        {"!FIDO.*", "NETMAIL LOCAL.SYSOP"},
        {"\"Fido.*", "Fido.Test"},
        {"*.[CT]?[AC]*", "FIDO.CHAT FIDO.TECH"},
        {"nothing", ""},
    };
    for (const Case& c : cases) {
        // The cases share one config, so marks left by the previous case are cleared first. In
        // "*.[CT]?[AC]*" CHAT fits by C and A, TECH by T and C, while TEST fails at its S. A
        // leading quote makes the pattern mind the case.
        for (Area& a : config.area_root) a.selected = false;
        select_echotoss(config, c.arg);
        EXPECT_EQ(selected(), c.selected) << c.arg;
    }
}

TEST_F(Echotoss, DirectoryIsNoFileOfTags) {
    // A directory that happens to carry a tag's name is not a file of tags,
    // so the argument is taken as a pattern.
    std::filesystem::create_directory(dir.file("FIDO.CHAT"));
    // The bare tag names the directory only from inside dir. The working directory belongs to the
    // whole process, so it is put back before the check.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.file(""));
    select_echotoss(config, "FIDO.CHAT");
    std::filesystem::current_path(cwd);
    EXPECT_EQ(selected(), "FIDO.CHAT");
}

TEST_F(Echotoss, InvalidPatternEndsTheRunWith210) {
    // A range, a set and an escape, each cut off before its end.
    for (std::string arg : {"FIDO.[A-", "FIDO.[AB", "FIDO\\"}) {
        testing::internal::CaptureStdout();
        try {
            select_echotoss(config, arg);
            ADD_FAILURE() << "no error for " << arg;
        } catch (const NaloExit& e) {
            EXPECT_EQ(e.level, 210);
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.substr(0, out.find("\nSyntax")), "\nInvalid tag `" + arg + "'!\n");
        EXPECT_NE(out.find("\nSyntax: NALO [switches]\n"), std::string::npos);
    }
}

}  // namespace
