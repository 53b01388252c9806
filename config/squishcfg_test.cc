// The Squish configuration, the AreasBBS file and the area table.
#include "config/squishcfg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "testsupport/scratch.h"
#include "text/error.h"

namespace {

// One area as the tests compare it.
struct A {
    // Entries are brace-initialised in the order tag, path, squish, echo, so the last two values
    // of an expected row read as "is a Squish base" and "is an echo area".
    std::string tag, path;
    bool squish, echo;
    // Compares all four members, tags by exact case. This is what lets EXPECT_EQ compare whole
    // vectors of rows.
    friend bool operator==(const A&, const A&) = default;
};

// gtest prints a mismatching row through this operator instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const A& a) {
    return os << "{" << a.tag << " " << a.path << " sq=" << a.squish << " echo=" << a.echo << "}";
}

// Rows keep the order of area_root, so each comparison checks positions as well as contents. The
// format shrinks to one flag: a JAM area and an Sdm area both give squish=false, which is why the
// JAM test compares formats directly.
std::vector<A> table(const Config& config) {
    std::vector<A> out;
    for (const Area& a : config.area_root)
        out.push_back({a.tag, a.path, a.format == AreaFormat::Squish, a.echo});
    return out;
}

// gtest builds a new fixture for each test, so every test starts with an empty Config and its own
// scratch directory.
class SquishCfg : public ::testing::Test {
  protected:
    // Reads `content` as the Squish configuration; returns the console output.
    std::string read(const std::string& content, const char* areasbbs = nullptr,
                     bool passthrough = false) {
        dir.write("squish.cfg", content);
        // An exception from the reader would skip the matching GetCapturedStdout and leave the
        // capture open. A test that expects the run to end therefore captures for itself.
        testing::internal::CaptureStdout();
        read_squish_cfg(config, dir.file("squish.cfg"), areasbbs, passthrough);
        return testing::internal::GetCapturedStdout();
    }

    // read() adds to this Config and never clears it; a test that reads twice for independent
    // results assigns Config{} in between.
    Config config;
    Scratch dir;
};

TEST_F(SquishCfg, KeywordsAndAreas) {
    // Covers mixed case, tabs and leading blanks before a keyword, and near misses: EchoAreaX and
    // Echo are not keywords, and a bare EchoArea has no definition to add.
    std::string out = read(
        "; Squish configuration\n"
        "address 2:246/2098.1   2:246/2098\n"
        "Address\t246/99\n"
        "Origin My BBS\n"
        "NetArea   NETMAIL /msg/net   -$ \n"
        "EchoArea FIDO.CHAT /msg/chat -$ -p2:246/2098 1:2/3 4\n"
        "  LOCALAREA Local /msg/local\n"
        "NetArea NET2 /msg/net2\n"
        "EchoAreaX IGNORED /x\n"
        "EchoArea\n"
        "Echo Ignored /y\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(table(config), (std::vector<A>{{"NETMAIL", "/msg/net", true, false},
                                             {"FIDO.CHAT", "/msg/chat", true, true},
                                             {"Local", "/msg/local", false, true},
                                             {"NET2", "/msg/net2", false, false}}));
    // Stops the test on a wrong count, since the next lines index the address table.
    ASSERT_EQ(config.numaddr, 3);
    EXPECT_EQ(config.address[0], (NetAddress{2, 246, 2098, 1}));
    EXPECT_EQ(config.address[1], (NetAddress{2, 246, 2098, 0}));
    // Parts that are not written become 0: "246/99" has neither zone nor point.
    EXPECT_EQ(config.address[2], (NetAddress{0, 246, 99, 0}));
    // The first NetArea wins.
    EXPECT_EQ(config.netmail_area.path, "/msg/net");
    EXPECT_EQ(config.netmail_area.format, AreaFormat::Squish);
}

TEST_F(SquishCfg, NoNetAreaLeavesThePrimaryNetmailAreaEmpty) {
    read("EchoArea A /a\n");
    EXPECT_EQ(config.netmail_area.path, "");
    EXPECT_EQ(config.netmail_area.format, AreaFormat::Sdm);
    // A later NetArea (as the rule file gives) then sets it.
    add_netarea(config, "NET /msg/net", false);
    EXPECT_EQ(config.netmail_area.path, "/msg/net");
    // The primary area is already set, so neither the path nor the "-$" of this second line
    // reaches it, and the format stays Sdm.
    add_netarea(config, "NET2 /msg/net2 -$", false);
    EXPECT_EQ(config.netmail_area.path, "/msg/net");
    EXPECT_EQ(config.netmail_area.format, AreaFormat::Sdm);
}

TEST_F(SquishCfg, PassthroughAreasNeedTheSwitch) {
    const std::string cfg =
        "EchoArea PASS /msg/pass -$ -0\n"
        "EchoArea KEEP /msg/keep -$\n"
        "NetArea NETPASS /msg/netpass -0\n";
    read(cfg);
    EXPECT_EQ(table(config), (std::vector<A>{{"KEEP", "/msg/keep", true, true}}));
    // The primary netmail area is taken from a passthrough NetArea line too.
    EXPECT_EQ(config.netmail_area.path, "/msg/netpass");

    // Without the reset, KEEP would keep its first position and the netmail path would already be
    // set by the first read.
    config = Config{};
    read(cfg, nullptr, true);
    EXPECT_EQ(table(config), (std::vector<A>{{"PASS", "/msg/pass", true, true},
                                             {"KEEP", "/msg/keep", true, true},
                                             {"NETPASS", "/msg/netpass", false, false}}));
}

TEST_F(SquishCfg, MarksCountOnlyAmongTheOptions) {
    // A tag or path holding "-0" or "-$" is neither a passthrough area nor a
    // Squish base.
    read("EchoArea R50-0 /msg/r50-0\nEchoArea CASH-$ /msg/cash-$\n");
    EXPECT_EQ(table(config), (std::vector<A>{{"R50-0", "/msg/r50-0", false, true},
                                             {"CASH-$", "/msg/cash-$", false, true}}));
}

// JAM is the option word "-J": not a part of a word, of the tag or of the
// path; with "-$" beside it the area is JAM.
TEST_F(SquishCfg, JamMarkIsAnOptionWordOfItsOwn) {
    // The third area holds "-J" as its tag, inside its path and as the start of "-Jx"; none of
    // these is the option word, so it stays Sdm.
    read(
        "NetArea NET /msg/net -J\nEchoArea J /msg/j -p2:1/1 -J\nEchoArea -J /msg/-J -Jx\n"
        "EchoArea BOTH /msg/both -$ -J\nLocalArea L /msg/l -J\n");
    std::vector<std::pair<std::string, AreaFormat>> got;
    for (const Area& a : config.area_root) got.emplace_back(a.tag, a.format);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, AreaFormat>>{{"NET", AreaFormat::Jam},
                                                                    {"J", AreaFormat::Jam},
                                                                    {"-J", AreaFormat::Sdm},
                                                                    {"BOTH", AreaFormat::Jam},
                                                                    {"L", AreaFormat::Jam}}));
    EXPECT_EQ(config.netmail_area.format, AreaFormat::Jam);
    // The format gives the base type and the echo flag adds TypeEcho, so the NetArea has the bare
    // type and the EchoArea the combined one.
    EXPECT_EQ(area_type(config.area_root[0]), TypeJam);
    EXPECT_EQ(area_type(config.area_root[1]), TypeJam | TypeEcho);
}

TEST_F(SquishCfg, DefinitionsWithoutPathAddNothing) {
    read("EchoArea LONELY\nEchoArea  \nNetArea NETONLY\nLocalArea L /l\n");
    EXPECT_EQ(table(config), (std::vector<A>{{"L", "/l", false, true}}));
    EXPECT_EQ(config.netmail_area.path, "");
}

TEST_F(SquishCfg, RedefinitionKeepsThePositionAndClearsTheSelection) {
    read("EchoArea A /a\nEchoArea B /b -$\nEchoArea C /c\n");
    config.area_root[1].selected = true;
    Area* b = &config.area_root[1];
    // Differs from the stored "B" only in case, so it redefines that record: tag spelling, path,
    // format and echo flag are all replaced in place.
    add_area(config, "b /new/b", false, false, false);
    EXPECT_EQ(table(config), (std::vector<A>{{"A", "/a", false, true},
                                             {"b", "/new/b", false, false},
                                             {"C", "/c", false, true}}));
    EXPECT_EQ(find_area(config, "B"), b);
    EXPECT_FALSE(b->selected);
    // Areas added later leave earlier records where they are.
    for (int i = 0; i < 1000; ++i)
        add_area(config, "T" + std::to_string(i) + " /t", true, false, false);
    EXPECT_EQ(find_area(config, "B"), b);
    EXPECT_EQ(find_area(config, "t999"), &config.area_root.back());
    EXPECT_EQ(find_area(config, "nope"), nullptr);
}

TEST_F(SquishCfg, FindAreaFollowsRecordsFilledByHandAndResets) {
    add_area(config, "A /a", true, false, false);
    // This look-up runs before the next record exists, so the one below must notice an area added
    // since, without going through add_area.
    ASSERT_NE(find_area(config, "a"), nullptr);
    // A record appended and then filled is found at the next look-up.
    Area* b = alloc_area(config);
    b->tag = "B";
    EXPECT_EQ(find_area(config, "b"), b);
    add_area(config, "b /new/b", true, false, false);
    EXPECT_EQ(find_area(config, "B"), b);
    EXPECT_EQ(b->path, "/new/b");
    config = Config{};
    EXPECT_EQ(find_area(config, "a"), nullptr);
    add_area(config, "A /other", true, false, false);
    EXPECT_EQ(find_area(config, "A")->path, "/other");
}

TEST_F(SquishCfg, LongTagsAndPathsAreKeptWhole) {
    const std::string tag(120, 'T'), path = "/" + std::string(2000, 'p');
    // The line has 9 + 120 + 1 + 170 = 300 characters, one more than a read takes. The path keeps
    // 169 of its 170 x's, and the single x left over defines no area.
    read("EchoArea " + tag + " " + std::string(170, 'x') + "\n");
    // Calling add_area directly avoids the line limit, so the 2001-character path arrives whole.
    // The tag differs from the first only in its 121st character; comparing shortened tags would
    // merge the two areas.
    add_area(config, tag + "X " + path, true, false, false);
    ASSERT_EQ(config.area_root.size(), 2u);
    EXPECT_EQ(config.area_root[0].tag, tag);
    // A 299-character line is cut, and its rest is a line of its own.
    EXPECT_EQ(config.area_root[0].path, std::string(299 - 9 - 121, 'x'));
    EXPECT_EQ(config.area_root[1].path, path);
    EXPECT_EQ(find_area(config, tag.substr(0, 49)), nullptr);
}

TEST_F(SquishCfg, AtMost255OwnAddresses) {
    std::string cfg;
    for (int line = 0; line < 30; ++line) {
        cfg += "Address";
        // Numbers the nodes 1 to 300 over 30 lines. The limit falls inside the 26th line, which
        // holds 251 to 260: 255 is kept and the rest are dropped.
        for (int i = 1; i <= 10; ++i) cfg += " 2:1/" + std::to_string(line * 10 + i);
        cfg += "\n";
    }
    read(cfg);
    EXPECT_EQ(config.numaddr, 255);
    EXPECT_EQ(config.address[0], (NetAddress{2, 1, 1, 0}));
    EXPECT_EQ(config.address[254], (NetAddress{2, 1, 255, 0}));
}

TEST_F(SquishCfg, AreasBbsFile) {
    // The first line is skipped as the description although it looks like a definition. After it
    // the path comes before the tag, with "$" marking a Squish base and "#" a passthrough area; a
    // line without a tag adds nothing.
    dir.write("areas.bbs",
              "EchoArea FIRST /looks/like/an/area\n"
              "/msg/dup DUP 2:246/1\n"
              "$/msg/sq SQ\n"
              "#$/msg/passsq PASSSQ\n"
              "#/msg/pass PASS\n"
              "\t/msg/tab\tTAB\t2:1/1\n"
              "; comment\n"
              "/msg/notag\n");
    // "dup" is defined before the AreasBBS line, and the later DUP entry does not replace it,
    // unlike a repeated definition in the configuration itself. AFTER comes last because the
    // AreasBBS file is read at the point where it is named.
    const std::string cfg = "EchoArea dup /msg/cfgdup -$\nAreasBBS " + dir.file("areas.bbs") +
                            "\nEchoArea AFTER /after\n";
    const std::vector<A> normal{{"dup", "/msg/cfgdup", true, true},
                                {"SQ", "/msg/sq", true, true},
                                {"TAB", "/msg/tab", false, true},
                                {"AFTER", "/after", false, true}};
    EXPECT_EQ(read(cfg), "");
    EXPECT_EQ(table(config), normal);

    config = Config{};
    read(cfg, nullptr, true);
    EXPECT_EQ(table(config), (std::vector<A>{{"dup", "/msg/cfgdup", true, true},
                                             {"SQ", "/msg/sq", true, true},
                                             {"PASSSQ", "/msg/passsq", true, true},
                                             {"PASS", "/msg/pass", false, true},
                                             {"TAB", "/msg/tab", false, true},
                                             {"AFTER", "/after", false, true}}));
}

TEST_F(SquishCfg, AreasBbsOverrideAndMissingFile) {
    dir.write("real.bbs", "head\n/msg/real REAL\n");
    dir.write("other.bbs", "head\n/msg/other OTHER\n");
    // real.bbs exists, so the absence of REAL below shows that the override replaces the named
    // file rather than adding to it.
    const std::string cfg = "AreasBBS " + dir.file("real.bbs") + "\nEchoArea E /e\n";

    read(cfg, dir.file("other.bbs").c_str());
    EXPECT_EQ(table(config),
              (std::vector<A>{{"OTHER", "/msg/other", false, true}, {"E", "/e", false, true}}));

    // A file that cannot be opened is a warning naming the file tried.
    config = Config{};
    const std::string missing = dir.file("missing.bbs");
    // Level 0 only prints the message and returns, so reading goes on and area E is still added.
    EXPECT_EQ(read(cfg, missing.c_str()),
              "Error opening `" + missing + "'! (No such file or directory)\n");
    EXPECT_EQ(table(config), (std::vector<A>{{"E", "/e", false, true}}));

    // The override without an AreasBBS line reads nothing.
    config = Config{};
    read("EchoArea E /e\n", dir.file("other.bbs").c_str());
    EXPECT_EQ(table(config), (std::vector<A>{{"E", "/e", false, true}}));
}

TEST_F(SquishCfg, MissingConfigurationEndsTheRun) {
    const std::string name = dir.file("nowhere.cfg");
    testing::internal::CaptureStdout();
    try {
        read_squish_cfg(config, name, nullptr, false);
        ADD_FAILURE() << "no error";
    } catch (const NaloExit& e) {
        // A non-zero level leaves Error as a NaloExit carrying that level, which makes the exit
        // testable within the process.
        EXPECT_EQ(e.level, 203);
    }
    // Fetched after the catch so that the capture is closed on both paths. The fatal message
    // starts with a newline, which the warning for a missing AreasBBS file does not.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nError opening `" + name + "'! (No such file or directory)\n");
}

TEST_F(SquishCfg, BinaryJunkIsHarmless) {
    std::string junk;
    // 7919 is odd, so any 256 successive values of i produce every byte value once, NUL and
    // newline included.
    for (int i = 0; i < 5000; ++i) junk.push_back(static_cast<char>((i * 7919) % 256));
    // The leading newline ends the last junk line, so that this definition starts a line of its
    // own.
    junk += "\nEchoArea OK /ok\n";
    dir.write("junk.bbs", junk);
    // The same bytes pass through both parsers: first as configuration lines, then as AreasBBS
    // lines.
    read(junk + "AreasBBS " + dir.file("junk.bbs") + "\n");
    // Finding OK shows that reading got past all the junk to the line behind it.
    EXPECT_NE(find_area(config, "OK"), nullptr);
    // Junk may happen to form areas, so their number is left open; what must hold is that each has
    // a tag and a path, and no NUL in the tag.
    for (const Area& a : config.area_root) {
        EXPECT_FALSE(a.tag.empty());
        EXPECT_FALSE(a.path.empty());
        EXPECT_EQ(a.tag.find('\0'), std::string::npos);
    }
}

}  // namespace
