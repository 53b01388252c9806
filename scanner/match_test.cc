/*
 * Checks the search for a message's origin address, the cutting of echo texts and the choice of
 * the matching rule, all on messages built in memory. Address and cutting cases are tables walked
 * by one loop, with the case's label or text printed on failure. The rule tests share a fixture
 * that holds a header, three areas and a Config; each test changes these, then asks for the index
 * of the winning rule. Such changes last until the end of the test, so the order of the steps
 * inside a test matters.
 */
#include "scanner/match.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testsupport/netaddress.h"
#include "text/address.h"

namespace {

// An address that none of the texts or MSGIDs below contains, so a result of 9:9/9.9 can only have
// come from the header.
const NetAddress kHeaderOrig = addr(9, 9, 9, 9);

// Positions count from 0 and point at the CR before the Origin line, also in the CR LF form.
// Address parts are cut to 16 bits: 70000 - 65536 = 4464, 65537 - 65536 = 1 and 99999 - 65536 =
// 34463.
TEST(OriginAddress, MsgidThenOriginLineThenHeader) {
    // "Hi", a CR and the six characters of "--- ed" fill bytes 0 to 8, so the CR that opens the
    // Origin line is byte 9, the position the cases expect.
    const std::string origin99 = "Hi\r--- ed\r * Origin: The BBS (2:240/99)\rSEEN-BY: 240/1\r";
    struct Case {
        const char* what;
        bool echo;
        // A std::string rather than a C string, so that a case can carry a NUL inside its text;
        // origin_address gets all the bytes and has to stop at the NUL itself.
        std::string text;
        std::string ctrl;  // empty: no control information
        NetAddress origin;
        long origin_line;  // -1: none
    } cases[] = {
        {"netmail: MSGID wins, Origin line not looked for", false, origin99,
         "\x01MSGID: 2:240/5 1a2b", addr(2, 240, 5), -1},
        {"echo: MSGID wins, Origin line still found", true, origin99, "\x01MSGID: 2:240/5 1a2b",
         addr(2, 240, 5), 9},
        {"echo without MSGID", true, origin99, "", addr(2, 240, 99), 9},
        {"netmail without MSGID", false, origin99, "\x01PID: X", addr(2, 240, 99), 9},
        {"text after the closing parenthesis", true, "x\r * Origin: B (2:240/99.3) [fast]\r", "",
         addr(2, 240, 99, 3), 1},
        {"CR LF form", true, "x\r\n * Origin: B (1:2/3)", "", addr(1, 2, 3), 1},
        {"last parenthesis of the line", true, "x\r * Origin: B (the best) (1:2/3)\rnext (4:5/6)",
         "", addr(1, 2, 3), 1},
        {"no parenthesis: header", true, "x\r * Origin: B 2:240/99\r", "", kHeaderOrig, 1},
        {"parenthesis at the very end: header", true, "x\r * Origin: B (", "", kHeaderOrig, 1},
        {"nothing but a closing one: header", true, "x\r * Origin: B ()\r", "", kHeaderOrig, 1},
        {"parts too large for 16 bits keep their low bits", true,
         "x\r * Origin: B (70000:65537/99999)", "", addr(4464, 1, 34463), 1},
        // The address is read no further than its own line: a colon on a
        // later line does not make the net a zone.
        {"zone-less address, kludge line behind", true, "x\r * Origin: B (240/99)\r\x01PATH: 1:2/3",
         "", addr(0, 240, 99), 1},
        {"zone-less address, SEEN-BY line behind", true, "x\r * Origin: B (240/99)\rSEEN-BY: 1:2/3",
         "", addr(0, 240, 99), 1},
        {"line ended by 0x01", true, "x\r * Origin: B (1:2/3\x01PATH: 4:5/6", "", addr(1, 2, 3), 1},
        {"no Origin line", true, "Hello", "", kHeaderOrig, -1},
        // The plain form wins wherever it stands; the CR LF form only
        // when the plain one is nowhere.
        {"CR form behind a CR LF one", true, "a\r\n * Origin: X (1:1/1)\r * Origin: Y (2:2/2)", "",
         addr(2, 2, 2), 23},
        {"first of two CR LF forms", true, "a\r\n * Origin: X (1:1/1)\r\n * Origin: Y (2:2/2)", "",
         addr(1, 1, 1), 1},
        {"asterisks that open no Origin line", true,
         "**\r*\r ** Origin: Z (3:3/3)\r * Origin:(4:4/4)\r  * Origin: W (5:5/5)", "",
         addr(4, 4, 4), 26},
        {"Origin text at the very start is no line", true, " * Origin: A (1:2/3)", "", kHeaderOrig,
         -1},
        {"cut short after the asterisk", true, "x\r * Origi", "", kHeaderOrig, -1},
        {"no text", true, "", "", kHeaderOrig, -1},
        {"Origin line behind a NUL is not text", true, std::string("x\0\r * Origin: B (1:2/3)", 23),
         "", kHeaderOrig, -1},
        {"MSGID without address", false, "", "\x01MSGID:", kHeaderOrig, -1},
        {"MSGID with a blank only", false, "", "\x01MSGID: ", kHeaderOrig, -1},
        {"MSGID that is no FidoNet address", true, "", "\x01MSGID: <a@b.c> 1", kHeaderOrig, -1},
        {"MSGID inside another field is no MSGID", false, "x\r * Origin: (1:2/3)",
         "\x01X: MSGID: 2:2/2 1\x01MSGID: 3:3/3 1", addr(1, 2, 3), 1},
    };
    for (const Case& c : cases) {
        Xmsg h;
        h.orig_addr = kHeaderOrig;
        MatchResult r;
        // An empty ctrl is passed as a null pointer, the form that stands for a message without
        // control information.
        origin_address(c.echo, h, c.text, c.ctrl.empty() ? nullptr : c.ctrl.c_str(), r);
        EXPECT_EQ(show(r.origin), show(c.origin)) << c.what;
        // The optional is folded to -1 when empty, so that a missing line and a wrong position are
        // compared by the same check.
        EXPECT_EQ(r.origin_line ? static_cast<long>(*r.origin_line) : -1, c.origin_line) << c.what;
    }
}

// The kept token starts behind its 0x01 and ends before the next one, so neither PID nor TZUTC
// leaks into it.
TEST(OriginAddress, KeepsTheMsgidToken) {
    Xmsg h;
    MatchResult r;
    origin_address(false, h, "", "\x01PID: X\x01MSGID: 2:240/5 1a2b\x01TZUTC: 0100", r);
    ASSERT_TRUE(r.msgid);
    EXPECT_EQ(*r.msgid, "MSGID: 2:240/5 1a2b");
    // The same result object is used again on purpose: a call that finds no MSGID must clear the
    // token left by the call before.
    origin_address(false, h, "", "\x01PID: X", r);
    EXPECT_FALSE(r.msgid);
}

// The body is 24 bytes long, so a cut right behind it gives a text_len of 25 with the NUL. A LF
// before SEEN-BY goes with the cut. Where neither line follows, as with "tear", nothing is cut and
// text_len stays at the plain length, 24 + 5 = 29, without a NUL counted.
TEST(CutEchoText, EndsBeforeSeenByAndPath) {
    const std::string body = "Hi\r * Origin: B (1:2/3)\r";
    struct Case {
        std::string text;
        std::string kept;  // the text up to its first NUL afterwards
        uint32_t len;      // text_len afterwards
    } cases[] = {
        {body + "SEEN-BY: 1/1 2\r\x01PATH: 1/1\r", body, static_cast<uint32_t>(body.size() + 1)},
        {body + "\nSEEN-BY: 1/1\r", body, static_cast<uint32_t>(body.size() + 1)},
        {body + "\x01PATH: 1/1\rSEEN-BY: 1/1\r", body, static_cast<uint32_t>(body.size() + 1)},
        {body + "\x01PATH: 1/1\r", body, static_cast<uint32_t>(body.size() + 1)},
        {body + "tear\r", body + "tear\r", static_cast<uint32_t>(body.size() + 5)},
        {"Hi\r * Origin: B\rSEEN-BY: 1/1", "Hi\r * Origin: B\r", 17},
    };
    Area echo;
    echo.echo = true;
    for (const Case& c : cases) {
        ScannedMessage m{echo, nullptr, 1, MsgPtr{}};
        m.text.assign(c.text.begin(), c.text.end());
        m.text.push_back('\0');
        // The length set here leaves out the NUL just added, so a result one larger than the kept
        // text shows that a cut took place.
        m.text_len = static_cast<uint32_t>(c.text.size());
        // The CR before the Origin line is byte 2 in each case, so the search starts at byte 12.
        // That is still inside the Origin line, even in the short last case, whose SEEN-BY starts
        // at byte 16.
        cut_echo_text(m, 2);
        EXPECT_EQ(std::string(c_text(m.text)), c.kept) << c.text;
        EXPECT_EQ(m.text_len, c.len) << c.text;
    }
}

// A rule of the given function that applies in both kinds of area.
FwdRule rule_of(RuleFunction f) {
    // No list, attribute or destination is set, so a test adds just the condition it is about.
    FwdRule r;
    r.function = f;
    r.echomail = r.netmail = true;
    return r;
}

// GoogleTest builds a new fixture for each TEST_F, so nothing a test sets here reaches another
// test.
class MatchRules : public ::testing::Test {
  protected:
    MatchRules() {
        netmail_.tag = "NETMAIL";
        netmail_.path = "mail/netmail";
        netmail_.echo = false;
        echo_.tag = "FIDO.TEST";
        echo_.path = "mail/fidotest";
        echo_.echo = true;
        other_.tag = "OTHER";
        other_.path = "mail/other";
        other_.echo = true;
        std::strcpy(header_.from_name, "Joe User");
        std::strcpy(header_.to_name, "Sysop");
        std::strcpy(header_.subject, "Hello there");
        header_.dest_addr = addr(2, 240, 5);
        header_.orig_addr = addr(2, 240, 77);
        header_.attributes = AttrPrivate;
    }
    // Index of the rule that matches the message in `area`, -1 for none.
    int which(const std::vector<FwdRule>& rules, const Area& area) {
        // The message is built anew on each call from header_, text_ and ctrl_, so a test may
        // change these between two calls.
        ScannedMessage m{area, nullptr, 1, MsgPtr{}};
        m.header = header_;
        if (!text_.empty()) {
            m.text.assign(text_.begin(), text_.end());
            // The NUL is stored behind the text but not counted in text_len, while ctrl_len below
            // does count its NUL.
            m.text.push_back('\0');
            m.text_len = static_cast<uint32_t>(text_.size());
        }
        if (!ctrl_.empty()) {
            m.ctrl.assign(ctrl_.begin(), ctrl_.end());
            m.ctrl.push_back('\0');
            m.ctrl_len = static_cast<uint32_t>(m.ctrl.size());
        }
        // The rules are copied into the Config, and the index returned is the distance of the hit
        // from the start of that copy, not of the caller's vector.
        config_.fwd_root = rules;
        MatchResult r;
        // This form makes the pattern lists for the one call, so a rule changed since the last
        // call is seen with its new patterns.
        const FwdRule* hit = match_rules(config_, m, r);
        // Holds without a match too: both pointers are then null.
        EXPECT_EQ(hit, r.rule);
        return hit ? static_cast<int>(hit - config_.fwd_root.data()) : -1;
    }
    Config config_;
    // Rules keep plain pointers to these areas as their destination, so the areas must outlive the
    // calls to which().
    Area netmail_, echo_, other_;
    Xmsg header_;
    std::string text_, ctrl_;
};

TEST_F(MatchRules, FirstFittingRuleWins) {
    std::vector<FwdRule> rules = {rule_of(FwdKill), rule_of(FwdForward), rule_of(FwdForward)};
    // The subject is "Hello there", so the first rule drops out and the second wins over the equal
    // third.
    rules[0].subj = "nothing like it";
    EXPECT_EQ(which(rules, netmail_), 1);
    rules[0].echomail = false;
    rules[0].subj.reset();
    EXPECT_EQ(which(rules, echo_), 1);
    EXPECT_EQ(which(rules, netmail_), 0);
}

// Many rules, over several words of the rule bits: the first rule that
// fits on its own is the one that wins among all of them.
TEST_F(MatchRules, AmongManyRulesTheFirstThatFitsAloneWins) {
    // Lists that fit the message (text: with the needle) and lists that do not.
    const char* const fit_subj[] = {"*there*", "Hello*"};
    // 0x01 separates the patterns of one list; one fitting pattern is enough.
    const char* const fit_text[] = {"*needle*", "*NEEDLE*\x01*hay*"};
    const char* const fit_name[] = {"Joe*", "*"};
    const char* const no_subj[] = {"*nothing*", "!*hello*"};
    const char* const no_text[] = {"*absent*", "!*needle*"};
    const char* const no_to[] = {"Jim", "[!S]*"};
    const char* const no_from[] = {"Jim", "[!J]*"};
    // A fixed seed gives the same rules on each run, so a failure can be repeated.
    unsigned seed = 7;
    auto pick = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        // The upper bits are used because the low bits of such a generator repeat after a few
        // steps.
        return (seed >> 16) % n;
    };
    text_ = "a needle in the hay";
    // Rule bits are kept in 64-bit words: 63, 64 and 65 lie around the first word's edge, 129 lies
    // in the third word, and with 200 each rule gets a list that does not fit.
    for (std::size_t failing : {0, 63, 64, 65, 129, 200}) {
        std::vector<FwdRule> rules;
        for (std::size_t i = 0; i < 200; ++i) {
            FwdRule r = rule_of(FwdForward);
            // Rules below `failing` have one list that does not fit.
            const unsigned bad = i < failing ? pick(4) : 4;
            // The value of `bad` picks the list that must fail: 0 subject, 1 text, 2 to, 3 from; 4
            // spoils none. The other lists are added at random, so rules differ in which groups
            // they use.
            if (bad == 0 || pick(2)) r.subj = (bad == 0 ? no_subj : fit_subj)[pick(2)];
            if (bad == 1 || pick(2)) r.text = (bad == 1 ? no_text : fit_text)[pick(2)];
            if (bad == 2 || pick(3) == 0) r.to = {{(bad == 2 ? no_to : fit_name)[pick(2)], {}}};
            if (bad == 3 || pick(3) == 0) r.from = {{(bad == 3 ? no_from : fit_name)[pick(2)], {}}};
            rules.push_back(r);
        }
        // The expected index comes from trying each rule alone, where no other rule can influence
        // the result.
        int want = -1;
        for (std::size_t i = 0; i < rules.size() && want < 0; ++i)
            if (which({rules[i]}, echo_) == 0) want = static_cast<int>(i);
        EXPECT_EQ(want, failing < rules.size() ? static_cast<int>(failing) : -1);
        EXPECT_EQ(which(rules, echo_), want) << failing;
    }
    // Rules with no list at all: nothing narrows them.
    std::vector<FwdRule> rules(70, rule_of(FwdForward));
    // The message is not marked crash, so all 70 rules pass the list gates and are then turned
    // down by their attributes. Clearing the last one makes rule 69 win, which lies in the second
    // word.
    for (FwdRule& r : rules) r.attr = AttrCrash;
    EXPECT_EQ(which(rules, echo_), -1);
    rules.back().attr = 0;
    EXPECT_EQ(which(rules, echo_), 69);
}

TEST_F(MatchRules, AreaKindDestinationAndAreaList) {
    std::vector<FwdRule> rules = {rule_of(FwdForward)};
    rules[0].netmail = false;
    EXPECT_EQ(which(rules, netmail_), -1);
    EXPECT_EQ(which(rules, echo_), 0);
    rules[0].dest = &echo_;  // never acts on its own destination
    EXPECT_EQ(which(rules, echo_), -1);
    EXPECT_EQ(which(rules, other_), 0);
    rules[0].area = std::string("FIDO.*");
    EXPECT_EQ(which(rules, other_), -1);
    rules[0].dest = nullptr;
    EXPECT_EQ(which(rules, echo_), 0);
}

TEST_F(MatchRules, ForwardNeverActsOnTheAreaItWritesInto) {
    std::vector<FwdRule> rules = {rule_of(FwdForward), rule_of(FwdReaddress)};
    // The forward rule has no destination of its own and so writes into this area. Paths are
    // compared without regard to case, so it is passed over in netmail_ and the readdress rule
    // wins.
    config_.netmail_area.path = "MAIL/NetMail";  // the primary netmail area, another spelling
    EXPECT_EQ(which(rules, netmail_), 1);
    EXPECT_EQ(which(rules, other_), 0);
    Area alias = echo_;  // the same base under another tag
    alias.tag = "ALIAS";
    // With a destination set, the primary netmail area is no longer the target: the rule now skips
    // echo_, which shares the alias's path, and acts in netmail_ again.
    rules[0].dest = &alias;
    EXPECT_EQ(which(rules, echo_), 1);
    EXPECT_EQ(which(rules, netmail_), 0);
    config_.netmail_area.path.clear();
}

TEST_F(MatchRules, AttributesMustAllBeSet) {
    std::vector<FwdRule> rules = {rule_of(FwdForward)};
    rules[0].attr = AttrPrivate | AttrCrash;
    EXPECT_EQ(which(rules, netmail_), -1);
    // The extra local bit does no harm; only the bits the rule asks for are looked at.
    header_.attributes = AttrPrivate | AttrCrash | AttrLocal;
    EXPECT_EQ(which(rules, netmail_), 0);
}

TEST_F(MatchRules, ToListByNameAndInNetmailByAddress) {
    std::vector<FwdRule> rules = {rule_of(FwdForward)};
    rules[0].to = {{"Nobody", {}}, {"sysop", addr(2, 240, 6)}};
    EXPECT_EQ(which(rules, netmail_), -1);  // right name, other node
    EXPECT_EQ(which(rules, echo_), 0);      // echo areas look at the name only
    // ADDR_ANY leaves node and point open, so 2:240/5 fits, while the later 2:241/5 fails on its
    // net.
    rules[0].to.push_back({"Sysop", addr(2, 240, ADDR_ANY, ADDR_ANY)});
    EXPECT_EQ(which(rules, netmail_), 0);
    header_.dest_addr = addr(2, 241, 5);
    EXPECT_EQ(which(rules, netmail_), -1);
    rules[0].to.push_back({"S*", {}});  // no address: name alone
    EXPECT_EQ(which(rules, netmail_), 0);
}

TEST_F(MatchRules, FromListUsesTheOriginAddress) {
    std::vector<FwdRule> rules = {rule_of(FwdForward)};
    rules[0].from = {{"Joe*", addr(2, 240, 5)}};
    EXPECT_EQ(which(rules, netmail_), -1);  // header origin is 2:240/77
    ctrl_ = "\x01MSGID: 2:240/5 1a2b";
    EXPECT_EQ(which(rules, netmail_), 0);
    EXPECT_EQ(which(rules, echo_), 0);  // the same in every kind of area
    rules[0].from = {{"Jim", {}}};
    EXPECT_EQ(which(rules, netmail_), -1);
}

TEST_F(MatchRules, SubjectAndTextLists) {
    std::vector<FwdRule> rules = {rule_of(FwdForward)};
    // The first pattern that fits decides. "*there*" fits and is negated, so the list fails
    // although "*" behind it would fit.
    rules[0].subj = std::string("!*there*\x01*");  // the negated pattern fits first
    EXPECT_EQ(which(rules, netmail_), -1);
    rules[0].subj = std::string("*THERE*");
    EXPECT_EQ(which(rules, netmail_), 0);
    rules[0].text = std::string("");  // no text is the empty text
    EXPECT_EQ(which(rules, netmail_), 0);
    // The length is given because a plain literal would end at the NUL; the ten bytes include
    // "hidden".
    text_ = std::string("buy\0hidden", 10);
    rules[0].text = std::string("*hidden*");  // the text ends at its first NUL
    EXPECT_EQ(which(rules, netmail_), -1);
    rules[0].text = std::string("BUY");
    EXPECT_EQ(which(rules, netmail_), 0);
}

TEST_F(MatchRules, UnterminatedHeaderFieldsStayInside) {
    std::vector<FwdRule> rules = {rule_of(FwdForward)};
    std::memset(header_.to_name, 'A', sizeof header_.to_name);
    std::memset(header_.subject, 'B', sizeof header_.subject);
    // A pattern without wildcards must cover the whole name, so 36 letters fit only if the view
    // ends exactly at the field's last byte. The 37 letters below ask for one more than the field
    // holds.
    rules[0].to = {{std::string(36, 'a'), {}}};
    rules[0].subj = std::string(72, 'b');
    EXPECT_EQ(which(rules, echo_), 0);
    rules[0].to = {{std::string(37, 'a'), {}}};
    EXPECT_EQ(which(rules, echo_), -1);
}

}  // namespace
