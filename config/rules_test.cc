// The records the rule file reader builds.
#include "config/rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "testsupport/netaddress.h"
#include "testsupport/scratch.h"
#include "text/address.h"
#include "text/error.h"

namespace {

// Feeds short rule files through read_rule_file and compares what ends up in a Config: the rule
// blocks, the area table, the sysop record and the primary netmail area. The fixture writes each
// text into a scratch directory and reads it into one shared Config, so areas a DestArea line
// names must be defined before the read. Nothing resets that Config between two reads in one test,
// so a test that needs a fresh start clears fwd_root or assigns a new Config. Error cases are
// observed by catching NaloExit and comparing its level.
constexpr uint16_t ANY = ADDR_ANY;

// Each test reads its rule file from a fresh temporary directory into empty
// tables.
class RuleFileTest : public ::testing::Test {
  protected:
    // Writes `content` as the rule file and reads it.
    void read(const std::string& content, bool passthrough = false) {
        // The written file's full path becomes the rule file's name, which is what relative File
        // names are resolved against. Rules are appended to whatever config already holds.
        read_rule_file(config, scratch_.write("NALO.cfg", content), passthrough);
    }

    // The exit level of reading `content`, 0 when it was read.
    int level_of(const std::string& content) {
        // Only NaloExit is turned into a level; another exception passes through and fails the
        // test. A block that stops the run has already been appended to fwd_root, so config is not
        // empty afterwards.
        try {
            read(content);
        } catch (const NaloExit& e) {
            return e.level;
        }
        return 0;
    }

    // Tests compare the returned pointer with a rule's dest, so they rely on the area staying in
    // place while later ones are added.
    Area* define_area(const std::string& tag, bool echo) {
        Area* a = alloc_area(config);
        a->tag = tag;
        a->path = "/msg/" + tag;
        a->echo = echo;
        return a;
    }

    Config config;
    Scratch scratch_;
    // Initialised from scratch_, so it must stay declared after it: members are initialised in
    // declaration order.
    const std::string dir_ = scratch_.path();
};

// One block for each rule function, with tabs, spaces, a comment, a blank line and a lower-case
// opener mixed in. It reads without error only if IMPORTANT and NETMAIL are already in the area
// table.
const char* const kGoodFile =
    "; Rules of the test system\n"
    "Sysop Joe Sysop 2:250/100.5\n"
    "\n"
    "Forward {\n"
    "    Area FIDO.*\n"
    "    Area !FIDO.TEST\n"
    "\tFrom Moderator 2:*/*.*\n"
    "    From \"Joe Sysop\"\n"
    "    To 2:250/100\n"
    "    Subj *urgent*\n"
    "    Text *help*\n"
    "    DestArea important\n"
    "    Attrib Priv Crash\n"
    "    NewAttrib Hold\n"
    "    Quiet\n"
    "    Report\n"
    "    Move\n"
    "    MarkReceived\n"
    "}\n"
    "kill {\n"
    "    From Spammer\n"
    "    NoEchomail\n"
    "    Netmail\n"
    "}\n"
    "Reply {\n"
    "    To Robot\n"
    "    ReplyFrom Auto Responder 2:250/100.1\n"
    "    ReplySubj I am away until Monday\n"
    "    ReplyAttrib Priv Crash\n"
    "    Quote\n"
    "    DestArea NETMAIL\n"
    "}\n"
    "ReAddress {\n"
    "    To Joe Sysop 2:250/999\n"
    "    NewAddress Joe Sysop 2:250/100\n"
    "}\n"
    "Notify {\n"
    "    To Joe Sysop\n"
    "    Kill\n"
    "}\n"
    "Twit {\n"
    "    From Idiot *\n"
    "    File twit.lst\n"
    "    Text *flame*\n"
    "}\n";

TEST_F(RuleFileTest, RepresentativeFileGivesRecordsInFileOrder) {
    // The file spells this tag `important`, so the match of dest below also shows that the lookup
    // ignores case.
    Area* important = define_area("IMPORTANT", true);
    Area* netmail = define_area("NETMAIL", false);
    read(kGoodFile);

    EXPECT_EQ(config.sysop.name, "Joe Sysop");
    EXPECT_EQ(config.sysop.addr, addr(2, 250, 100, 5));

    ASSERT_EQ(config.fwd_root.size(), 6u);
    const FwdRule& fwd = config.fwd_root[0];
    EXPECT_EQ(fwd.function, FwdForward);
    // Two Area lines are joined by 0x01 into one list. The hex escape ends at the '!'; a pattern
    // starting with a hex digit, such as the F of FIDO, would be swallowed by it and need a split
    // literal.
    EXPECT_EQ(fwd.area, std::string("FIDO.*\x01!FIDO.TEST"));
    ASSERT_EQ(fwd.from.size(), 2u);
    EXPECT_EQ(fwd.from[0].name, "Moderator");
    EXPECT_EQ(fwd.from[0].addr, addr(2, ANY, ANY, ANY));
    // The quotes stay in the name because a leading one has a meaning for the matcher. With no
    // digit in the value, the address stays all zero, which means no address condition.
    EXPECT_EQ(fwd.from[1].name, "\"Joe Sysop\"");
    EXPECT_EQ(fwd.from[1].addr, NetAddress{});
    ASSERT_EQ(fwd.to.size(), 1u);
    // The value starts with a digit, so nothing is left for the name.
    EXPECT_EQ(fwd.to[0].name, "");
    EXPECT_EQ(fwd.to[0].addr, addr(2, 250, 100, 0));
    EXPECT_EQ(fwd.subj, std::string("*urgent*"));
    EXPECT_EQ(fwd.text, std::string("*help*"));
    EXPECT_EQ(fwd.dest, important);
    EXPECT_EQ(fwd.attr, AttrPrivate | AttrCrash);
    // AttrLocal is added by the reader to whatever the line names.
    EXPECT_EQ(fwd.new_attr, static_cast<int32_t>(AttrHold | AttrLocal));
    EXPECT_TRUE(fwd.quiet);
    EXPECT_TRUE(fwd.report);
    // Move and Kill set the same flag; this block uses Move.
    EXPECT_TRUE(fwd.kill);
    EXPECT_TRUE(fwd.mark_received);
    // No line of the block sets echomail or with_text; both come from the defaults of Forward.
    EXPECT_TRUE(fwd.echomail);
    EXPECT_FALSE(fwd.netmail);
    EXPECT_TRUE(fwd.with_text);
    EXPECT_FALSE(fwd.file);

    const FwdRule& kill = config.fwd_root[1];
    EXPECT_EQ(kill.function, FwdKill);
    ASSERT_EQ(kill.from.size(), 1u);
    EXPECT_EQ(kill.from[0].name, "Spammer");
    // The block's lines override the defaults of Kill, which start with echomail on and netmail
    // off.
    EXPECT_FALSE(kill.echomail);
    EXPECT_TRUE(kill.netmail);
    EXPECT_TRUE(kill.kill);
    EXPECT_EQ(kill.new_attr, NEW_ATTR_NONE);

    const FwdRule& reply = config.fwd_root[2];
    EXPECT_EQ(reply.function, FwdReply);
    EXPECT_EQ(reply.to.at(0).name, "Robot");
    EXPECT_EQ(reply.reply_name, std::string("Auto Responder"));
    EXPECT_EQ(reply.reply_addr, addr(2, 250, 100, 1));
    EXPECT_EQ(reply.reply_subj, std::string("I am away until Monday"));
    EXPECT_EQ(reply.new_attr, static_cast<int32_t>(AttrPrivate | AttrCrash | AttrLocal));
    EXPECT_TRUE(reply.with_text);
    EXPECT_EQ(reply.dest, netmail);
    EXPECT_FALSE(reply.kill);

    const FwdRule& readdr = config.fwd_root[3];
    EXPECT_EQ(readdr.function, FwdReaddress);
    EXPECT_EQ(readdr.to.at(0).name, "Joe Sysop");
    EXPECT_EQ(readdr.to.at(0).addr, addr(2, 250, 999, 0));
    EXPECT_EQ(readdr.new_name, std::string("Joe Sysop"));
    EXPECT_EQ(readdr.new_addr, addr(2, 250, 100, 0));
    EXPECT_TRUE(readdr.kill);

    const FwdRule& notify = config.fwd_root[4];
    EXPECT_EQ(notify.function, FwdNotify);
    EXPECT_TRUE(notify.report);
    EXPECT_TRUE(notify.kill);

    const FwdRule& twit = config.fwd_root[5];
    EXPECT_EQ(twit.function, FwdTwit);
    // The name ends at the first digit, not at a '*', so the star remains part of the name
    // pattern.
    EXPECT_EQ(twit.from.at(0).name, "Idiot *");
    EXPECT_EQ(twit.from.at(0).addr, NetAddress{});
    // A relative name is taken from the rule file's directory.
    EXPECT_EQ(twit.file, dir_ + "/twit.lst");
    EXPECT_EQ(twit.text, std::string("*flame*"));
}

TEST_F(RuleFileTest, EachFunctionHasItsDefaults) {
    // ReAddress and Twit cannot be empty: without NewAddress or File the run ends with level 202.
    // A name alone satisfies NewAddress.
    read(
        "Forward {\n}\nKill {\n}\nReply {\n}\nReAddress {\nNewAddress Joe\n}\n"
        "Notify {\n}\nTwit {\nFile t\n}\n");
    // Rows stand in the order of the blocks above, since they are matched by index.
    struct Expect {
        RuleFunction function;
        bool echomail, netmail, kill, with_text, report;
    } expect[] = {
        {FwdForward, true, false, false, true, false},
        {FwdKill, true, false, true, true, false},
        {FwdReply, false, true, false, false, false},
        {FwdReaddress, false, true, true, true, false},
        {FwdNotify, true, false, false, true, true},
        {FwdTwit, true, false, false, true, false},
    };
    ASSERT_EQ(config.fwd_root.size(), std::size(expect));
    for (std::size_t i = 0; i < std::size(expect); ++i) {
        const FwdRule& r = config.fwd_root[i];
        const Expect& e = expect[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(r.function, e.function);
        EXPECT_EQ(r.echomail, e.echomail);
        EXPECT_EQ(r.netmail, e.netmail);
        EXPECT_EQ(r.kill, e.kill);
        EXPECT_EQ(r.with_text, e.with_text);
        EXPECT_EQ(r.report, e.report);
        EXPECT_EQ(r.new_attr, NEW_ATTR_NONE);
        EXPECT_EQ(r.attr, 0u);
        EXPECT_FALSE(r.mark_received || r.quiet);
        EXPECT_EQ(r.dest, nullptr);
    }
}

TEST_F(RuleFileTest, NameAndAddressArguments) {
    // Longer than RULE_NAME_MAX, so 79 of its 100 characters should remain.
    const std::string long_name(100, 'N');
    // Inner spaces of a name are kept and trailing ones dropped. Address parts left out stay zero:
    // `250/7.1` has no zone and gives 0:250/7.1.
    struct Case {
        std::string value;
        std::string name;
        NetAddress a;
    } cases[] = {
        {"Moderator 2:*/*.*", "Moderator", addr(2, ANY, ANY, ANY)},
        {"Moderator", "Moderator", {}},
        {"Moderator *", "Moderator *", {}},
        {"2:250/100", "", addr(2, 250, 100, 0)},
        {"  Joe   Sysop   2:250/*", "Joe   Sysop", addr(2, 250, ANY, 0)},
        {"*Bot 250/7.1", "*Bot", addr(0, 250, 7, 1)},
        {long_name + " 1:2/3", std::string(RULE_NAME_MAX, 'N'), addr(1, 2, 3, 0)},
    };
    // To may repeat, so all cases fit in one block and come back in the same order.
    std::string file = "Forward {\n";
    for (const Case& c : cases) file += "To " + c.value + "\n";
    file += "}\nReAddress {\nNewAddress " + long_name + " 2:*/5\n}\n";
    read(file);

    const FwdRule& r = config.fwd_root.at(0);
    ASSERT_EQ(r.to.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].value);
        EXPECT_EQ(r.to[i].name, cases[i].name);
        EXPECT_EQ(r.to[i].addr, cases[i].a);
    }
    // NewAddress takes no wildcards: the '*' net stays zero.
    EXPECT_EQ(config.fwd_root.at(1).new_name, std::string(RULE_NAME_MAX, 'N'));
    EXPECT_EQ(config.fwd_root.at(1).new_addr, addr(2, 0, 5, 0));
}

TEST_F(RuleFileTest, SysopLinesReplaceNameAndKeepUnnamedAddressParts) {
    // The second line changes zone and node, while net 250 and point 5 survive from the first.
    read("Sysop Joe Sysop 2:250/100.5\nSysop Jane 3:251\n");
    EXPECT_EQ(config.sysop.name, "Jane");
    // "3:251" names the zone and the node only.
    EXPECT_EQ(config.sysop.addr, addr(3, 250, 251, 5));

    // Without the reset, point 5 would carry over into the next address.
    config = Config{};
    // The second line has an address but no name, and the empty name still replaces the long one.
    read("Sysop " + std::string(200, 'S') + "\nsysop   2:250/1\n");
    EXPECT_EQ(config.sysop.name, "");
    EXPECT_EQ(config.sysop.addr, addr(2, 250, 1, 0));

    config = Config{};
    read("Sysop " + std::string(200, 'S') + " 2:250/1\n");
    EXPECT_EQ(config.sysop.name, std::string(SYSOP_NAME_MAX, 'S'));
}

TEST_F(RuleFileTest, AttributeLinesThatNameNothingAreNoConditionAndMayRepeat) {
    // The first Attrib yields no bits, so the field still counts as unset and the second is
    // accepted. NewAttrib with an unknown word still stores AttrLocal, which differs from
    // NEW_ATTR_NONE.
    read("Forward {\nAttrib nothing known\nAttrib Local Hold FRQ\nNewAttrib none\n}\n");
    EXPECT_EQ(config.fwd_root.at(0).attr, AttrLocal | AttrHold | AttrFileRequest);
    EXPECT_EQ(config.fwd_root.at(0).new_attr, static_cast<int32_t>(AttrLocal));
}

TEST_F(RuleFileTest, LongLinesAreReadInPieces) {
    // A block line of 253 characters ends there; the rest is a line of its
    // own, here a keyword that takes effect.
    std::string subj(248, 'a');
    // "Subj " and 248 letters make exactly 253 characters. Forward does not kill by default, so
    // the flag can only come from the split-off tail.
    read("Forward {\nSubj " + subj + "Kill\n}\n");
    EXPECT_EQ(config.fwd_root.at(0).subj, subj);
    EXPECT_TRUE(config.fwd_root.at(0).kill);

    // At the top level a line holds 299 characters.
    config.fwd_root.clear();
    // The semicolon and 298 letters fill the 299 characters, so the opener begins a new line
    // instead of being part of the comment.
    read(";" + std::string(298, 'x') + "Forward {\n}\n");
    EXPECT_EQ(config.fwd_root.size(), 1u);
}

TEST_F(RuleFileTest, BlockWithoutClosingLineEndsAtEndOfFile) {
    // The last line also lacks a newline and must still be read.
    read("Forward {\nMove\nSubj x");
    ASSERT_EQ(config.fwd_root.size(), 1u);
    EXPECT_TRUE(config.fwd_root[0].kill);
    EXPECT_EQ(config.fwd_root[0].subj, std::string("x"));
}

TEST_F(RuleFileTest, DestAreaIsLookedUpWhenRead) {
    Area* a = define_area("FIDO.SYSOP", true);
    read("Forward {\nDestArea fido.sysop\n}\n");
    EXPECT_EQ(config.fwd_root.at(0).dest, a);

    config.fwd_root.clear();
    // The area is added only after the block, and DestArea is resolved at its own line, so the
    // read stops there.
    EXPECT_EQ(level_of("Forward {\nDestArea LATER\n}\nEchoArea LATER later\n"), 202);
}

TEST_F(RuleFileTest, AreaLinesOfTheRuleFileEnterTheAreaTable) {
    // The `-$` mark makes the first area Squish; the NetArea line has no mark and gives Sdm. Both
    // precede the block so that its DestArea can be resolved.
    read(
        "EchoArea FIDO.SYSOP /msg/fido -$\nNetArea NETMAIL /msg/net\n"
        "Forward {\nDestArea netmail\n}\n");
    Area* echo = find_area(config, "FIDO.SYSOP");
    ASSERT_NE(echo, nullptr);
    EXPECT_TRUE(echo->echo);
    EXPECT_EQ(echo->format, AreaFormat::Squish);
    Area* net = find_area(config, "NETMAIL");
    ASSERT_NE(net, nullptr);
    EXPECT_FALSE(net->echo);
    EXPECT_EQ(config.fwd_root.at(0).dest, net);
    // No NetArea in the Squish configuration: the rule file's sets the
    // primary netmail area.
    EXPECT_EQ(config.netmail_area.path, "/msg/net");
    EXPECT_EQ(config.netmail_area.format, AreaFormat::Sdm);
}

TEST_F(RuleFileTest, PassthroughAreasOfTheRuleFileNeedTheSwitch) {
    // Without the switch the line is skipped without an error, so the same config can be read into
    // again.
    read("EchoArea R25.PASS /msg/pass -$ -0\n");
    EXPECT_EQ(find_area(config, "R25.PASS"), nullptr);
    read("EchoArea R25.PASS /msg/pass -$ -0\n", true);
    EXPECT_NE(find_area(config, "R25.PASS"), nullptr);
}

TEST_F(RuleFileTest, NetAreaLeavesAPrimaryNetmailAreaAlreadySet) {
    config.netmail_area.path = "/msg/primary";
    // Differs from the Sdm format the NetArea line would give, so overwriting either field would
    // show.
    config.netmail_area.format = AreaFormat::Squish;
    read("NetArea NETMAIL /msg/net\n");
    EXPECT_EQ(config.netmail_area.path, "/msg/primary");
    EXPECT_EQ(config.netmail_area.format, AreaFormat::Squish);
}

TEST_F(RuleFileTest, MissingFileEndsWithLevel203) {
    EXPECT_THROW(
        {
            try {
                read_rule_file(config, dir_ + "/none.cfg", false);
            } catch (const NaloExit& e) {
                EXPECT_EQ(e.level, 203);
                // Thrown again so that EXPECT_THROW sees it; the inner catch is there to check the
                // level.
                throw;
            }
        },
        NaloExit);
    // A directory is no rule file either.
    try {
        read_rule_file(config, dir_, false);
        // Reached only when the read returns normally, which would otherwise pass unnoticed.
        ADD_FAILURE() << "a directory was read as the rule file";
    } catch (const NaloExit& e) {
        EXPECT_EQ(e.level, 203);
    }
}

}  // namespace
