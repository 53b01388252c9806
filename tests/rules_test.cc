// Whole runs with rule files: every error the reader reports, with its line.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

const std::string kSquishCfg = kNetmailCfg + std::string("EchoArea FIDO.SYSOP fido\n");

NaloRun run_with_rules(const Scratch& dir, const std::string& rules) {
    dir.write("squish.cfg", kSquishCfg);
    dir.write("rules.cfg", rules);
    return run_nalo(dir.path(), {"-crules.cfg"});
}

TEST(RuleFile, ErrorsEndTheRunWithLevel202AndTheLineNumber) {
    const std::string long_comment = ";" + std::string(298, 'x');        // 299 characters
    const std::string long_block_comment = ";" + std::string(252, 'x');  // 253 characters
    struct Case {
        std::string rules;
        std::string message;
    } cases[] = {
        // Top level.
        {"LocalArea LOCAL local\n", "rules.cfg: Unknown keyword `LocalArea LOCAL local' (line 1)!"},
        {"\n; comment\nForward{\n", "rules.cfg: Unknown keyword `Forward{' (line 3)!"},
        {"Forward  {\n}\n", "rules.cfg: Unknown keyword `Forward  {' (line 1)!"},
        {"Forward { x\n}\n", "rules.cfg: Unknown keyword `Forward { x' (line 1)!"},
        {"  Sysop   \n", "rules.cfg: Unknown keyword `Sysop' (line 1)!"},
        {"Forward {\n}\n}\n", "rules.cfg: Unknown keyword `}' (line 3)!"},
        {"Area *\n", "rules.cfg: Unknown keyword `Area *' (line 1)!"},
        // Every line counts: the first block opens on line 3.
        {"; rules\n\nForward {\n  Area *\n  Bogus line\n}\n",
         "rules.cfg: Invalid keyword `Bogus line' (line 5)!"},
        // Keywords not allowed in the block's function.
        {"Kill {\n  Kill\n}\n", "rules.cfg: Invalid keyword `Kill' (line 2)!"},
        {"Reply {\n  Move\n}\n", "rules.cfg: Invalid keyword `Move' (line 2)!"},
        {"Notify {\n  DestArea FIDO.SYSOP\n}\n",
         "rules.cfg: Invalid keyword `DestArea FIDO.SYSOP' (line 2)!"},
        {"Twit {\n  File t\n  Quiet\n}\n", "rules.cfg: Invalid keyword `Quiet' (line 3)!"},
        {"Forward {\n  Quote\n}\n", "rules.cfg: Invalid keyword `Quote' (line 2)!"},
        {"Kill {\n  Report\n}\n", "rules.cfg: Invalid keyword `Report' (line 2)!"},
        {"Forward {\n  NewAddress Joe\n}\n",
         "rules.cfg: Invalid keyword `NewAddress Joe' (line 2)!"},
        {"Kill {\n  NewAttrib Hold\n}\n", "rules.cfg: Invalid keyword `NewAttrib Hold' (line 2)!"},
        {"Forward {\n  ReplySubj Hi\n}\n", "rules.cfg: Invalid keyword `ReplySubj Hi' (line 2)!"},
        // Stand-alone keywords with text behind them, argument keywords without.
        {"Forward {\n  Echomail ; all echos\n}\n",
         "rules.cfg: Invalid keyword `Echomail ; all echos' (line 2)!"},
        {"Forward {\n  Subj\t\n}\n", "rules.cfg: Invalid keyword `Subj' (line 2)!"},
        // Once-only keywords.
        {"Forward {\n  File a\n  File b\n}\n",
         "rules.cfg: `File b' can only be defined once (line 3)!"},
        {"Forward {\n  Attrib Priv\n  Attrib Crash\n}\n",
         "rules.cfg: `Attrib Crash' can only be defined once (line 3)!"},
        {"Forward {\n  NewAttrib nothing\n  NewAttrib Hold\n}\n",
         "rules.cfg: `NewAttrib Hold' can only be defined once (line 3)!"},
        {"Forward {\n  DestArea FIDO.SYSOP\n  DestArea NETMAIL\n}\n",
         "rules.cfg: `DestArea NETMAIL' can only be defined once (line 3)!"},
        {"Reply {\n  ReplyFrom 2:250/1\n  ReplyFrom Joe\n}\n",
         "rules.cfg: `ReplyFrom Joe' can only be defined once (line 3)!"},
        {"Reply {\n  ReplySubj a\n  ReplySubj b\n}\n",
         "rules.cfg: `ReplySubj b' can only be defined once (line 3)!"},
        {"Reply {\n  ReplyAttrib Priv\n  ReplyAttrib Crash\n}\n",
         "rules.cfg: `ReplyAttrib Crash' can only be defined once (line 3)!"},
        {"ReAddress {\n  NewAddress 0:0/0\n  NewAddress Joe\n}\n",
         "rules.cfg: `NewAddress Joe' can only be defined once (line 3)!"},
        // Destination areas must be known when the line is read.
        {"Forward {\n  DestArea NOWHERE\n}\n",
         "rules.cfg: Unknown destination area `NOWHERE' (line 2)!"},
        {"Forward {\n  DestArea LATER\n}\nEchoArea LATER later\n",
         "rules.cfg: Unknown destination area `LATER' (line 2)!"},
        // Keywords a function needs; the line is the block's last one read.
        {"Twit {\n  From Idiot\n}\n",
         "rules.cfg: Function `Twit' - keyword `File' missing (line 3)!"},
        {"Twit {\n  From Idiot\n\n; no closing line\n",
         "rules.cfg: Function `Twit' - keyword `File' missing (line 4)!"},
        {"ReAddress {\n  To Joe\n}\n",
         "rules.cfg: Function `Readdress' - keyword `NewAddress' missing (line 3)!"},
        {"ReAddress {\n  NewAddress 0:0/0\n  }  trailing\n",
         "rules.cfg: Function `Readdress' - keyword `NewAddress' missing (line 3)!"},
        // Patterns are validated as they are added; From and To names too.
        {"Forward {\n  Subj abc\\\n}\n", "Invalid escape character in regular expression `abc\\'!"},
        {"Forward {\n  Area [a-]\n}\n", "Unlimited range in bracket in regular expression `[a-]'!"},
        {"Forward {\n  Text *[abc\n}\n", "Unmatched bracket in regular expression `*[abc'!"},
        {"Forward {\n  From Joe [Smith 2:250/1\n}\n",
         "Unmatched bracket in regular expression `Joe [Smith'!"},
        {"Forward {\n  To !\"Bad\\\n}\n",
         "Invalid escape character in regular expression `!\"Bad\\'!"},
        // Long lines: the rest of a line past 299 (top level) or 253 (block)
        // characters is a line of its own and counts as one.
        {long_comment + "\nBogus\n", "rules.cfg: Unknown keyword `Bogus' (line 2)!"},
        {long_comment + "Bogus\n", "rules.cfg: Unknown keyword `Bogus' (line 2)!"},
        {"Forward {\n" + long_block_comment + "Bogus\n}\n",
         "rules.cfg: Invalid keyword `Bogus' (line 3)!"},
        {"Forward {\n" + long_block_comment + "\nBogus\n}\n",
         "rules.cfg: Invalid keyword `Bogus' (line 3)!"},
    };
    for (const Case& c : cases) {
        Scratch dir;
        NaloRun run = run_with_rules(dir, c.rules);
        EXPECT_EQ(run.exit_code, 202) << c.rules;
        EXPECT_EQ(run.out, kBanner + std::string("\n") + c.message + "\n") << c.rules;
    }
}

TEST(RuleFile, MissingRuleFileEndsWithLevel203) {
    Scratch dir;
    dir.write("squish.cfg", kSquishCfg);
    NaloRun run = run_nalo(dir.path(), {"-cnone.cfg"});
    EXPECT_EQ(run.exit_code, 203);
    EXPECT_EQ(run.out, kBanner +
                           std::string("\nError opening `none.cfg'! (No such file or "
                                       "directory; looked in ") +
                           dir.path() + ")\n");

    // Without -c the rule file is NALO.cfg in the current directory.
    run = run_nalo(dir.path(), {});
    EXPECT_EQ(run.exit_code, 203);
    EXPECT_EQ(run.out, kBanner +
                           std::string("\nError opening `NALO.cfg'! (No such file or "
                                       "directory; looked in ") +
                           dir.path() + ")\n");
}

TEST(RuleFile, AcceptedFilesRunToTheEnd) {
    const std::string good[] = {
        // Openers without regard to case, a tab for the blank.
        "FORWARD {\n}\nkill {\n}\nNotify\t{\n}\n",
        // Lines beginning with E are passed over; areas defined earlier in
        // the rule file are destinations.
        "Echomail\nEnd of the rules\nEchoArea\nEchoArea LATER later\n"
        "Forward {\n  DestArea later\n}\n",
        // Move and Kill together in a Forward block; an Attrib naming nothing
        // known may be followed by another.
        "Forward {\n  Move\n  Kill\n  Attrib nothing\n  Attrib Priv\n}\n",
        // A line of exactly 299 characters is one line.
        ";" + std::string(298, 'x') + "\n",
        // A missing closing line ends the block at the end of the file.
        "Twit {\n  File twit.lst\n",
    };
    for (const std::string& rules : good) {
        Scratch dir;
        NaloRun run = run_with_rules(dir, rules);
        EXPECT_EQ(run.exit_code, 0) << rules;
        EXPECT_TRUE(ends_with(run.out, stats(0, 0, 0))) << rules << "\n" << run.out;
    }
}

}  // namespace
