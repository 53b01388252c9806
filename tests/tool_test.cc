// The sysop's tool: the dry run (-n), the configuration check (-t), the
// warnings about files named on the command line, the extended log (-e) and
// File names taken from the rule file's directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "message_areas.h"

namespace {

namespace fs = std::filesystem;

// Every file and directory below `root` as it is on disk: its bytes (files),
// size, mode, and change and modification times to the nanosecond.
std::map<std::string, std::string> snapshot(const std::string& root) {
    // The result maps each relative path to one string, so two snapshots compare with a single ==,
    // and a file added, removed, rewritten or merely touched makes them differ. Access times are
    // left out, because reading the tree, as the program and this function both do, may change
    // them.
    std::map<std::string, std::string> all;
    // The iterator does not yield the root itself, so "." is added by hand. Its times change when
    // an entry is created in or removed from the root, which catches a temporary file that is
    // already gone again.
    std::vector<std::string> names{"."};
    for (const auto& e : fs::recursive_directory_iterator(root))
        names.push_back(fs::relative(e.path(), root).string());
    for (const std::string& rel : names) {
        const std::string path = root + "/" + rel;
        struct stat st;
        // lstat describes a symbolic link itself, not its target. An entry that vanished between
        // the listing and this call is recorded as "gone" instead of ending the test.
        if (::lstat(path.c_str(), &st) != 0) {
            all[rel] = "gone";
            continue;
        }
        std::ostringstream out;
        // The change time matters beside the modification time: a program can set the latter back,
        // but not the former, so a rewrite with the same bytes still shows. Nanoseconds are not
        // padded with zeros, which is enough for comparing but not for reading as a decimal
        // fraction.
        out << std::oct << st.st_mode << std::dec << ' ' << st.st_size << ' ' << st.st_ctim.tv_sec
            << '.' << st.st_ctim.tv_nsec << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
        // Only regular files have their bytes read. What a directory holds appears through the
        // entries below it.
        if (S_ISREG(st.st_mode)) out << '\n' << read_file(path);
        all[rel] = out.str();
    }
    return all;
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // With start position 0, rfind can match at the beginning of the line only, so a prefix
    // further along does not count. Order and repeated lines are kept, which lets callers check
    // the sequence of actions too.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// Finds a message by its subject; the first match wins, so subjects must be unique within an area.
// A missing one records a failure without stopping the test, and the 0 returned then goes into the
// expected text.
uint32_t number_of(const std::vector<Stored>& msgs, const std::string& subject) {
    for (const Stored& s : msgs)
        if (subject == s.header.subject) return s.number;
    ADD_FAILURE() << "no message " << subject;
    return 0;
}

// One rule of every function, and areas the real run creates.
const char* const kEveryFunction =
    "Sysop Joe Sysop 2:250/100\n"
    "EchoArea NEWAREA newarea\n"
    "Forward {\nSubj Fwd*\nDestArea COPIES\nReport\n}\n"
    "Forward {\nNetmail\nNoEchomail\nSubj Move*\nDestArea NET2\nMove\n}\n"
    "ReAddress {\nSubj Readdr*\nNewAddress Joe Sysop 2:250/100\n}\n"
    "Reply {\nSubj Ping*\nReplyFrom Robot 2:250/100\nQuote\n}\n"
    "Kill {\nSubj Spam*\n}\n"
    "Twit {\nFrom Troll\nFile twits.lst\nKill\n}\n"
    "Notify {\nSubj Note*\nMarkReceived\n}\n";

// Adds nothing to AreaRuns; the separate type gives these tests a suite name of their own to be
// instantiated under.
class DryRun : public AreaRuns {};

// Runs the same setup dry and then for real. The dry run must leave the tree untouched, so the
// real run starts from the same state and its exit code and statistics can serve as the expected
// values.
TEST_P(DryRun, WritesNothingTellsEveryActionAndEndsAsTheRealRun) {
    setup(kEveryFunction);
    // A run before: the lastread and stamp files exist and must stay as they are.
    put("fidotest", true, header("Old", "All", "Old", addr(2, 240, 5), {}), "old\r");
    put("netmail", false, header("Old", "Sysop", "Old", addr(2, 240, 5), addr(2, 250, 100)), "o\r");
    // Exit code 0 shows that no rule acted: neither the subject "Old" nor the sender "Old" meets a
    // condition in kEveryFunction. The messages put after this are the ones the rules are meant
    // for.
    ASSERT_EQ(run_nalo(dir_.path(), {"-h"}).exit_code, 0);
    put("fidotest", true, header("Ann", "All", "Fwd this", addr(2, 240, 5), {}), "a\r");
    put("fidotest", true, header("Ben", "All", "Spam offer", addr(2, 240, 5), {}), "b\r");
    put("fidotest", true, header("Troll", "All", "Flame", addr(2, 240, 6), {}), "c\r");
    put("fidotest", true, header("Cid", "All", "Note this", addr(2, 240, 7), {}), "d\r");
    put("netmail", false, header("Dan", "Sysop", "Move me", addr(2, 240, 5), addr(2, 250, 100)),
        "e\r");
    put("netmail", false,
        header("Eva", "Old Name", "Readdr this", addr(2, 240, 5), addr(2, 250, 99)), "f\r");
    put("netmail", false, header("Fay", "Ping", "Ping", addr(2, 240, 8), addr(2, 250, 100)), "g\r");
    // The areas are read before either run, since the real one moves and kills messages. The
    // numbers are looked up by subject instead of written out, as the areas already hold earlier
    // mail.
    const std::vector<Stored> echo = read_area("fidotest", true);
    const std::vector<Stored> net = read_area("netmail", false);
    const std::string e = "FIDO.TEST #", n = "NETMAIL #";
    auto num = [](const std::vector<Stored>& m, const char* s) {
        return std::to_string(number_of(m, s));
    };

    Scratch logs;  // the log lies outside the tree compared
    const auto before = snapshot(dir_.path());
    NaloRun dry = run_nalo(dir_.path(), {"-n", "-l" + logs.file("nalo.log")});
    EXPECT_EQ(snapshot(dir_.path()), before);

    // The order is part of the check: netmail comes before echomail, though the echo messages were
    // put first, and within an area the messages go in the order they were put. One message can
    // give two lines: "Flame" meets a Twit block with both File and Kill, so it is listed and then
    // killed. The reports for "Fwd this" and "Note this" go to the same name and end up in one
    // new-mail report.
    const std::vector<std::string> told{
        "  Would move " + n + num(net, "Move me") + " to NET2 (Dan: Move me)",
        "  Would readdress " + n + num(net, "Readdr this") +
            " from Old Name 2:250/99.0 to Joe Sysop 2:250/100.0 (Eva: Readdr this)",
        "  Would reply to " + n + num(net, "Ping") +
            ": to Fay at 2:240/8.0, from Robot at 2:250/100.0",
        "  Would forward " + e + num(echo, "Fwd this") + " to COPIES (Ann: Fwd this)",
        "  Would report " + e + num(echo, "Fwd this") + " to Joe Sysop (Ann: Fwd this)",
        "  Would kill " + e + num(echo, "Spam offer") + " (Ben: Spam offer)",
        "  Would list " + e + num(echo, "Flame") + " in twits.lst (Troll: Flame)",
        "  Would kill " + e + num(echo, "Flame") + " (Troll: Flame)",
        "  Would report " + e + num(echo, "Note this") + " to Joe Sysop (Cid: Note this)",
        "  Would mark " + e + num(echo, "Note this") + " received",
        "  Would write 1 new-mail report to Joe Sysop in the primary netmail area",
    };
    EXPECT_EQ(lines_with(dry.out, "  Would "), told) << dry.out;
    std::vector<std::string> logged;
    // The log carries the same text behind its own marker: substr(2) drops the two leading spaces,
    // so "  Would kill ..." becomes ": NALO Would kill ...".
    for (const std::string& line : told) logged.push_back(": NALO " + line.substr(2));
    const std::string log = logs.read("nalo.log");
    EXPECT_EQ(lines_with(log, ": NALO "), logged) << log;
    // The search text spans both lines, so the dry run notice must follow Begin directly.
    EXPECT_NE(log.find("\n+ NALO Begin, NALO/32 1.02\n+ NALO Dry run: nothing is written\n"),
              std::string::npos);

    NaloRun real = run_nalo(dir_.path(), {});
    // The exit code is a sum of bits, one for each kind of action that took place; other tests
    // show 2 for Kill, 32 for Twit and 64 for Move. All seven give 127, which stays below the 200s
    // that stand for errors.
    EXPECT_EQ(real.exit_code, 1 + 2 + 4 + 8 + 16 + 32 + 64);
    EXPECT_EQ(dry.exit_code, real.exit_code);
    const auto stats = [](const std::string& out) { return lines_with(out, "Forwd: "); };
    EXPECT_EQ(stats(dry.out), stats(real.out));
    EXPECT_NE(snapshot(dir_.path()), before);  // the real run did write
}

// No run comes before this one, so there are no lastread files yet, and fidotest is the one area
// that put has created here.
TEST_P(DryRun, NeedsNoLastreadFilesAndCreatesNoArea) {
    setup("Kill {\nSubj Spam*\n}\n");
    put("fidotest", true, header("Ben", "All", "Spam offer", addr(2, 240, 5), {}), "b\r");
    const auto before = snapshot(dir_.path());
    NaloRun dry = run_nalo(dir_.path(), {"-n"});
    EXPECT_EQ(snapshot(dir_.path()), before);
    EXPECT_EQ(dry.exit_code, 2);
    // fidotest is absent from the list because it exists. The path netmail appears twice, once as
    // the primary netmail area and once as the area NETMAIL: the dry run creates nothing, so it is
    // still missing at the second look.
    EXPECT_EQ(lines_with(dry.out, "  Would create"),
              (std::vector<std::string>{
                  "  Would create the primary netmail area `netmail'",
                  "  Would create area NETMAIL `netmail'",
                  "  Would create area NET2 `net2'",
                  "  Would create area COPIES `copies'",
              }));
}

// With no NetArea line both runs end with error 201. The outputs must be equal as a whole, so the
// dry run may not add any text of its own before this error. It goes first, so that it cannot
// profit from anything the real run leaves behind.
TEST(DryRunSetup, WithoutANetmailAreaEndsAsTheRealRun) {
    Scratch dir;
    write_setup(dir, "Address 2:250/100\nEchoArea E echo\n");
    const NaloRun dry = run_nalo(dir.path(), {"-n"});
    const NaloRun real = run_nalo(dir.path(), {});
    EXPECT_EQ(dry.exit_code, 201);
    EXPECT_EQ(dry.out, real.out);
}

TEST_P(DryRun, FilesTheRealRunCannotUseEndItAsTheRealRunWould) {
    // The two rules fail in different ways: the twit list cannot be created because its directory
    // nodir does not exist, and the file that Forward names is not there to be read. Both must end
    // with 206, and the dry run must find this out without creating anything.
    for (const std::string rule : {"Twit {\nFile nodir/twit.txt\n}\n",
                                   "Forward {\nDestArea COPIES\nFile missing.txt\n}\n"}) {
        setup(rule);
        put("fidotest", true, header("Ann", "All", "Hi", addr(2, 240, 5), {}), "a\r");
        const auto before = snapshot(dir_.path());
        NaloRun dry = run_nalo(dir_.path(), {"-n", "-r"});
        EXPECT_EQ(snapshot(dir_.path()), before);
        NaloRun real = run_nalo(dir_.path(), {"-r"});
        EXPECT_EQ(dry.exit_code, 206) << dry.out;
        EXPECT_EQ(real.exit_code, 206) << real.out;
        // Cuts out the last line together with the newline before it. Starting at size - 2 skips
        // the final newline: in "a\nb\n" the search begins at index 2, finds index 1 and leaves
        // "\nb\n". The leading newline makes ends_with compare a whole line. The output must have
        // at least two lines, or substr throws. Only the last line is compared, as the dry run
        // prints more before it.
        const std::string last = dry.out.substr(dry.out.rfind("\n", dry.out.size() - 2));
        EXPECT_TRUE(ends_with(real.out, last)) << real.out;
    }
}

// Runs every DryRun TEST_P once for each value in kAllFormats; format_name supplies the suffix of
// the test names.
INSTANTIATE_TEST_SUITE_P(Formats, DryRun, kAllFormats, format_name);

// The warnings of a check (lines naming a configuration file), in order.
std::vector<std::string> check_warnings(const std::string& out) {
    // Warnings about NALO.cfg come first in the result and those about squish.cfg after them,
    // wherever they stood in the output. A case expecting both kinds has to list them in that
    // order.
    std::vector<std::string> w = lines_with(out, "NALO.cfg: ");
    for (const std::string& line : lines_with(out, "squish.cfg: ")) w.push_back(line);
    return w;
}

TEST(ConfigCheck, WarnsOfRulesThatAreNotWhatWasMeant) {
    const std::string cfg =
        "Address 2:250/100\nNetArea NETMAIL netmail\nEchoArea FIDO.TEST fidotest\n";
    struct Case {
        std::string squish_cfg;
        std::string rules;
        std::vector<std::string> warnings;
    } cases[] = {
        {cfg, "Kill {\nSubj *MONEY*\n}\nReply {\nTo Ping\nReplyFrom Robot 2:250/100\n}\n", {}},
        {cfg,
         "\nKill {\n}\n",
         {"NALO.cfg: Kill block has no condition: it acts on every message in echo areas (line "
          "2)"}},
        {cfg,
         "Twit {\nSubj *\nFile t.lst\n}\n",
         {"NALO.cfg: Twit block has no condition: it acts on every message in echo areas (line "
          "1)"}},
        {cfg,
         "Forward {\nSubj x\nDestArea FIDO.TEST\nNetmail\n",
         {"NALO.cfg: Forward block is not closed: it ends at the end of the file (line 1)"}},
        {cfg,
         "Forward {\nSubj x\n}\nForward {\nSubj y\nMove\n}\n",
         {"NALO.cfg: Forward block without DestArea: copies go to the primary netmail area "
          "(line 1)",
          "NALO.cfg: Forward block without DestArea: messages are moved to the primary netmail "
          "area (line 4)"}},
        {cfg,
         "Reply {\nTo Ping\n}\n",
         {"NALO.cfg: Reply block without ReplyFrom: replies are sent from `Sysop' (line 1)"}},
        {cfg,
         "Sysop Joe 2:250/1x\nKill {\nFrom x 2:abc/1\nTo R2D2\n}\n",
         {"NALO.cfg: Address `2:250/1x' does not parse (line 1)",
          "NALO.cfg: Address `2:abc/1' does not parse (line 3)",
          "NALO.cfg: Address `2D2' does not parse (line 4)"}},
        {cfg,
         "Notify {\nArea FIDO.TSET\n}\n",
         {"NALO.cfg: Notify block acts in no area: it applies to echo areas whose tags its Area "
          "lines accept (line 1)",
          "NALO.cfg: Area pattern `FIDO.TSET' names no area (line 2)"}},
        {cfg,
         "Notify {\nArea !NOTHING\n}\n",
         {"NALO.cfg: Area pattern `!NOTHING' names no area (line 2)"}},
        {cfg,
         "Kill {\nNoEchomail\nSubj x\n}\n",
         {"NALO.cfg: Kill block acts in no area: it applies to no kind of area (line 1)"}},
        {cfg + "Address 2:250/100.1 21:1/x\n",
         "",
         {"squish.cfg: Address `21:1/x' does not parse (line 4)"}},
        // "-J" as an option word marks a JAM base; with "-$" as well the
        // line is taken as JAM, and said to be.
        {cfg + "EchoArea JAM.ONE jamone -J\nEchoArea -J-TAG x-J -Jx -$\n",
         "EchoArea JAM.TWO jamtwo -$ -J\n",
         {"NALO.cfg: Area marked both Squish (-$) and JAM (-J): it is taken as JAM (line 1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        Scratch dir;
        write_setup(dir, c.squish_cfg, c.rules);
        const auto before = snapshot(dir.path());
        NaloRun run = run_nalo(dir.path(), {"-t"});
        EXPECT_EQ(snapshot(dir.path()), before);  // no area, no lastread file
        // The exit code tells only whether there were warnings, not how many: cases with two or
        // three of them also expect 1.
        EXPECT_EQ(run.exit_code, c.warnings.empty() ? 0 : 1) << run.out;
        EXPECT_EQ(check_warnings(run.out), c.warnings) << run.out;
        // The check must stop short of reading messages, and a normal run announces its reading
        // with "Scanning:".
        EXPECT_EQ(run.out.find("Scanning:"), std::string::npos);
    }
}

TEST(ConfigCheck, SummarisesAreasAddressesAndRulesAndEndsWithErrorLevels) {
    Scratch dir;
    write_setup(dir,
                "Address 2:250/100 2:250/100.1\nNetArea NETMAIL netmail -$\n"
                "NetArea NET2 net2\nEchoArea A a -$\nEchoArea B b\nEchoArea C c\n"
                "EchoArea D d -J\n",
                "Sysop Joe Sysop 2:250/100\n"
                "Forward {\nArea A\nTo Joe Sysop\nDestArea NET2\nMove\n}\n"
                "Twit {\nFrom Troll 2:*/*\nFile twits.lst\nKill\n}\n");
    NaloRun run = run_nalo(dir.path(), {"-t", "-lnalo.log"});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out,
              kBanner + std::string("\nConfiguration check: nothing is scanned, no area is "
                                    "touched.\n\n"
                                    "Squish configuration: squish.cfg\n"
                                    "Own addresses: 2:250/100.0 2:250/100.1\n"
                                    "Sysop: Joe Sysop 2:250/100.0\n"
                                    "Primary netmail area: netmail\n"
                                    "Areas: 6\n"
                                    "                   Squish    JAM  *.MSG\n"
                                    "  netmail               1      0      1\n"
                                    "  echo and local        1      1      2\n"
                                    "\nRule file: NALO.cfg, 2 rules, tried in this order:\n"
                                    "  1. Forward (line 2): in echo areas; Area A; To Joe Sysop\n"
                                    "     -> move to NET2\n"
                                    "  2. Twit (line 8): in echo areas; From Troll 2:*/*.0\n"
                                    "     -> list in twits.lst, then kill\n"
                                    "\nNo warnings.\n"));
    // The whole log is compared, so a clean check writes Begin and End and nothing between them.
    EXPECT_EQ(dir.read("nalo.log"),
              "\n+ NALO Begin, NALO/32 1.02\n+ NALO End. Configuration checked, 0 warnings.\n");
    // Errors stay errors: the check ends with their level.
    dir.write("NALO.cfg", "Forward {\nDestArea NOWHERE\n}\n");
    // NOWHERE is the tag of no configured area, which ends the check with 202. In the next run the
    // rule file is still this wrong one, yet the missing file given with -s decides the result,
    // 203.
    EXPECT_EQ(run_nalo(dir.path(), {"-t"}).exit_code, 202);
    EXPECT_EQ(run_nalo(dir.path(), {"-t", "-snone.cfg"}).exit_code, 203);
}

// Each case gives one switch a file that is missing, not read, or of the wrong kind, or gives it
// proper use, and looks for the warning on the console and in the log.
TEST(FileSwitches, FilesThatCannotBeUsedAreWarnedOf) {
    struct Case {
        std::vector<std::string> args;
        // Appended to squish.cfg. The same switch -aother.bbs is warned of without an AreasBBS
        // line and accepted with one, so this line alone makes the difference between those two
        // cases.
        std::string areasbbs_line;
        // The text {dir} stands for the scratch directory, whose path is known only once the case
        // runs.
        std::string warning;  // empty: none
    } cases[] = {
        {{"-anone.bbs"},
         "",
         "Error opening `none.bbs'! (No such file or directory; looked in {dir})"},
        {{"-aother.bbs"},
         "",
         "AreasBBS file `other.bbs' is not read: `squish.cfg' has no AreasBBS line"},
        {{"-aother.bbs"}, "AreasBBS areas.bbs\n", ""},
        {{"-fnone.lst"},
         "",
         "Error opening `none.lst'! (No such file or directory; looked in {dir}); as a tag "
         "pattern it selects no area"},
        {{"-fFIDO.*"}, "", ""},
        {{"-fadir"}, "", "Error opening `adir'! (Is a directory; looked in {dir})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Scratch dir;
        write_setup(dir,
                    std::string(kNetmailCfg) + "EchoArea FIDO.TEST fidotest\n" + c.areasbbs_line);
        // Both other.bbs and adir exist in every case, so the warnings about them cannot come from
        // a missing file.
        dir.write("other.bbs", "The system\nfidoother FIDO.OTHER\n");
        dir.mkdir("adir");
        std::vector<std::string> args = c.args;
        args.push_back("-lnalo.log");
        NaloRun run = run_nalo(dir.path(), args);
        // These warnings do not affect the exit code: the run goes on and ends with 0.
        EXPECT_EQ(run.exit_code, 0) << run.out;
        std::string warning = c.warning;
        if (std::size_t at = warning.find("{dir}"); at != std::string::npos)
            warning.replace(at, 5, dir.path());
        // What follows the banner is checked from its first character, so a warning has to come
        // before the scanning begins.
        const std::string after_banner = run.out.substr(std::string(kBanner).size());
        if (warning.empty()) {
            // Without a warning, "Scanning:" must follow the banner at once. This also catches a
            // warning that the case did not expect.
            EXPECT_EQ(after_banner.rfind("Scanning:", 0), 0u) << run.out;
        } else {
            // One character more than the warning is taken so that the newline is compared too; a
            // line with further text after the warning would fail.
            EXPECT_EQ(after_banner.substr(0, warning.size() + 1), warning + "\n");
            EXPECT_NE(dir.read("nalo.log").find("! NALO " + warning + "\n"), std::string::npos);
        }
    }
}

// The times `t` could stand for in the log: " 16 Dec 21:38:01 ".
std::string log_stamp(std::time_t t) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);  // the tests run in UTC
    // The result is 17 characters long for any date with a day of two digits, which %02d ensures:
    // a space, "16", a space, "Dec", a space, "21:38:01" and a space. ExtendedLog relies on this
    // length when it cuts the stamp out.
    char s[32];
    std::snprintf(s, sizeof s, " %02d %s %02d:%02d:%02d ", tm.tm_mday, months[tm.tm_mon],
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return s;
}

class ExtendedLog : public AreaRuns {};

// Takes the time stamps out of the log after checking them, so that the remaining text can be
// compared as a whole.
TEST_P(ExtendedLog, StampsEveryLineAndLogsForwardTwitAndReport) {
    setup(
        "Sysop Joe Sysop 2:250/100\n"
        "Forward {\nSubj Fwd*\nDestArea COPIES\n}\n"
        "Twit {\nFrom Troll\nFile twits.lst\n}\n"
        "Notify {\nSubj Note*\n}\n");
    put("fidotest", true, header("Ann", "All", "Fwd this", addr(2, 240, 5), {}), "a\r");
    put("fidotest", true, header("Troll", "All", "Flame", addr(2, 240, 6), {}), "c\r");
    put("fidotest", true, header("Cid", "All", "Note this", addr(2, 240, 7), {}), "d\r");
    // The times before and after the run enclose every stamp it can write. A run may cross into a
    // new second, so a single time would not do.
    const std::time_t from = std::time(nullptr);
    NaloRun r = run({"-e"});
    const std::time_t to = std::time(nullptr);
    // The Twit block here has a File but no Kill, so the bit for Kill, 2, stays out of the sum.
    EXPECT_EQ(r.exit_code, 1 + 16 + 32);
    // Every line but the empty one before Begin: marker, time, NALO, text.
    std::string unstamped;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
        // Has to come before the comparison below: compare with start position 1 throws on an
        // empty string.
        if (line.empty()) {
            unstamped += "\n";
            continue;
        }
        bool stamped = false;
        // Tries each second from the start to the end of the run until one matches the 17
        // characters after the marker.
        for (std::time_t t = from; t <= to && !stamped; ++t)
            stamped = line.compare(1, 17, log_stamp(t)) == 0;
        EXPECT_TRUE(stamped) << line;
        // Joins the marker at index 0 to the rest from index 17, which is the space that ends the
        // stamp. "+ 16 Dec 21:38:01 NALO End" thus becomes "+ NALO End", the form a log has
        // without -e.
        unstamped += line.substr(0, 1) + line.substr(17) + "\n";
    }
    // The report counts 1 message although the Forward rule acted as well, because that block has
    // no Report line; only the one with the subject "Note this" is reported.
    EXPECT_EQ(unstamped,
              "\n+ NALO Begin, NALO/32 1.02\n"
              ": NALO Forward (FIDO.TEST -> COPIES) Ann: Fwd this\n"
              ": NALO Twit (FIDO.TEST -> twits.lst) Troll: Flame\n"
              ": NALO Report (netmail) New mail to Joe Sysop: 1 msgs\n"
              "- NALO Forwd: 1  Kill: 0  Move: 0  Readdr: 0  Reply: 0  Twit: 1  Report: 1\n"
              "+ NALO End. 4 msgs (0 net, 4 echo).\n");
}

INSTANTIATE_TEST_SUITE_P(Formats, ExtendedLog, kAllFormats, format_name);

// Sets up its files by hand, because the rule file must lie in another directory than the one nalo
// runs in. Otherwise the two possible places for twits.lst would be the same.
TEST(RuleFile, RelativeFileNamesAreTakenFromTheRuleFilesDirectory) {
    Scratch dir;
    dir.write("squish.cfg", std::string(kNetmailCfg) + "EchoArea FIDO.TEST fidotest\n");
    dir.write("etc/rules.cfg", "Twit {\nFrom Troll\nFile twits.lst\n}\n");
    dir.write("abs.cfg", "Twit {\nFrom Troll\nFile " + dir.file("abs.lst") + "\n}\n");
    // This is a plain TEST without a fixture, so it opens the message library itself before the
    // first MsgOpenArea.
    MsgApiSettings s;
    s.default_zone = 2;
    ASSERT_EQ(MsgOpenApi(&s), 0);
    MsgArea* a = MsgOpenArea(dir.file("fidotest").c_str(), AreaCreateIfMissing, TypeSdm | TypeEcho);
    ASSERT_NE(a, nullptr);
    MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
    Xmsg h = header("Troll", "All", "Flame", addr(2, 240, 6), {});
    ASSERT_EQ(a->operations->WriteMsg(m, 0, &h, "x\r", 2, 2, 0, nullptr), 0);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    // The area is closed before nalo, a separate process, opens the same one.
    ASSERT_EQ(a->operations->CloseArea(a), 0);

    // Exit code 32 means that the Twit rule acted. The two checks after it tell where the list
    // went: beside etc/rules.cfg, not into the working directory.
    EXPECT_EQ(run_nalo(dir.path(), {"-cetc/rules.cfg"}).exit_code, 32);
    EXPECT_TRUE(dir.exists("etc/twits.lst"));
    EXPECT_FALSE(dir.exists("twits.lst"));
    // The run before has already dealt with the only message; getting 32 again shows that with -r
    // it is met once more. The File name is absolute here and must be used as it stands.
    EXPECT_EQ(run_nalo(dir.path(), {"-cabs.cfg", "-r"}).exit_code, 32);
    EXPECT_TRUE(dir.exists("abs.lst"));
}

}  // namespace
