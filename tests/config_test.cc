// Whole runs against bad tosser configurations, area files and -f arguments.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

const std::string kUsageStart = "\nSyntax: NALO [switches]\n\n";

// One Maximus area record: "ADAT", length 140, the type, the path and the tag.
std::string maximus_record(uint8_t type, const std::string& path, const std::string& tag) {
    std::string rec(140, '\0');
    rec.replace(0, 4, "ADAT");
    // Does not fit a signed char as 140; the cast keeps the byte 0x8C.
    rec[4] = static_cast<char>(140);
    rec[48] = static_cast<char>(type);
    // Each replace overwrites as many bytes as it writes, so the record stays 140 bytes while the
    // path has at most 80 characters (50 to 129) and the tag at most 10 (130 to 139).
    rec.replace(50, path.size(), path);
    rec.replace(130, tag.size(), tag);
    return rec;
}

// The reason a missing file gives, with the directory it was looked for in
// ({dir}: the run's directory).
#define kMissingIn " (No such file or directory; looked in {dir})"

// `text` with {dir} replaced by `dir`.
std::string in_dir(std::string text, const std::string& dir) {
    // The search restarts at the front after each replacement, so `dir` must not contain {dir}
    // itself. The 5 is the length of that mark.
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
    return text;
}

// Each row gets a fresh directory and one run, and the same message is then looked for on the
// console and in the log, next to the exit code that must equal the level.
TEST(Configuration, BadSetupsEndWithTheirLevelAndMessage) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        // False leaves squish.cfg out of the directory, which is how the fourth row shows that its
        // absence is reported before that of the area file.
        bool with_squish_cfg;
        int level;
        std::string message;
        // Set where the syntax help follows the message on the console.
        bool usage;
    } cases[] = {
        {"no squish.cfg", {}, {}, false, 203, "Error opening `squish.cfg'!" kMissingIn, false},
        {"SQUISHCFG names a missing file",
         {},
         {"SQUISHCFG=tosser.cfg"},
         true,
         203,
         "Error opening `tosser.cfg'!" kMissingIn,
         false},
        {"-s wins over SQUISHCFG",
         {"-sother.cfg"},
         {"SQUISHCFG=squish.cfg"},
         true,
         203,
         "Error opening `other.cfg'!" kMissingIn,
         false},
        {"squish.cfg first, then the area file",
         {"-mmissing.dat"},
         {},
         false,
         203,
         "Error opening `squish.cfg'!" kMissingIn,
         false},
        {"missing area file",
         {"-mmissing.dat"},
         {},
         true,
         206,
         "Error opening `missing.dat'!" kMissingIn,
         false},
        {"area file without the magic",
         {"-mjunk.dat"},
         {},
         true,
         206,
         "`junk.dat' is not in Maximus-Format!",
         false},
        {"bad echotoss pattern", {"-fFIDO.[A-"}, {}, true, 210, "Invalid tag `FIDO.[A-'!", true},
        {"unclosed set", {"-f[FIDO"}, {}, true, 210, "Invalid tag `[FIDO'!", true},
    };
    for (const Case& c : cases) {
        Scratch dir;
        if (c.with_squish_cfg) dir.write("squish.cfg", "Address 2:250/100\nNetArea NET netmail\n");
        dir.write("NALO.cfg", "");
        // Room for 14 whole records of 140 bytes, yet none starts with "ADAT", so the file is not
        // turned down merely for being short.
        dir.write("junk.dat", std::string(2000, '\x7f'));
        std::vector<std::string> args = c.args;
        args.push_back("-lnalo.log");
        NaloRun run = run_nalo(dir.path(), args, c.env);
        EXPECT_EQ(run.exit_code, c.level) << c.what;
        const std::string message = in_dir(c.message, dir.path());
        const std::string expect = kBanner + std::string("\n") + message + "\n";
        // With the help text only its opening is compared, so its list of switches can change
        // without touching this test. Otherwise the whole output must match, and a single extra
        // line fails the row.
        if (c.usage) {
            EXPECT_EQ(run.out.substr(0, expect.size()), expect) << c.what;
            EXPECT_EQ(run.out.substr(expect.size(), kUsageStart.size()), kUsageStart) << c.what;
        } else {
            EXPECT_EQ(run.out, expect) << c.what;
        }
        // The log is compared as a whole: the message under a "!" mark, then an End line with the
        // error level. The help text does not appear in it.
        EXPECT_EQ(dir.read("nalo.log"), "\n+ NALO Begin, NALO/32 1.02\n! NALO " + message +
                                            "\n+ NALO End. Error level=" + std::to_string(c.level) +
                                            "\n\n")
            << c.what;
    }
}

// Runs once with the name from squish.cfg and once with -a in its place. Neither file exists, and
// both runs must still reach the end with exit code 0.
TEST(Configuration, MissingAreasBbsFileIsOnlyAWarning) {
    Scratch dir;
    dir.write("squish.cfg",
              "Address 2:250/100\nNetArea NET netmail\nAreasBBS areas.bbs\nEchoArea E echo\n");
    dir.write("NALO.cfg", "");
    for (const char* override : {"", "-anone.bbs"}) {
        std::vector<std::string> args{"-lnalo.log"};
        if (*override) args.push_back(override);
        // Both passes share one directory, so the file name in the message is what shows that -a
        // replaced the configured one.
        const std::string tried = *override ? "none.bbs" : "areas.bbs";
        NaloRun run = run_nalo(dir.path(), args);
        EXPECT_EQ(run.exit_code, 0);
        // A warning has no empty line before it, and the run goes on.
        const std::string why = in_dir(kMissingIn, dir.path());
        const std::string expect =
            kBanner + std::string("Error opening `") + tried + "'!" + why + "\n";
        // Only the start is compared, because the output of the continuing run follows the
        // warning.
        EXPECT_EQ(run.out.substr(0, expect.size()), expect);
        EXPECT_NE(run.out.find("NALO/32 1.02: Done!\n"), std::string::npos);
        const std::string log = dir.read("nalo.log");
        EXPECT_NE(log.find("! NALO Error opening `" + tried + "'!" + why + "\n"),
                  std::string::npos);
        // A normal end gives a message count here, where a failed run gives its error level.
        EXPECT_NE(log.find("+ NALO End. 0 msgs"), std::string::npos);
    }
}

TEST(Configuration, GoodAreaFileAndEchotossFileRunThrough) {
    Scratch dir;
    dir.write("squish.cfg", "Address 2:250/100\nNetArea NET netmail\n");
    dir.write("NALO.cfg", "");
    dir.write("area.dat", maximus_record(0x82, "mail/chat", "CHAT"));  // a Squish echo area
    // Here -f is given a file that lists tags, while the failing rows above give it a pattern
    // directly.
    dir.write("echotoss.log", "CHAT\n");
    NaloRun run = run_nalo(dir.path(), {"-marea.dat", "-fechotoss.log"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("NALO/32 1.02: Done!\n"), std::string::npos);
}

// The tags of the Scanning lines of a run, in order.
std::string scanned(const std::string& out) {
    std::string tags;
    for (std::size_t pos = out.find("Scanning: "); pos != std::string::npos;
         pos = out.find("Scanning: ", pos + 1)) {
        // 10 is the length of "Scanning: ", and the tag runs up to the next space.
        std::size_t start = pos + 10, end = out.find(' ', start);
        tags += (tags.empty() ? "" : " ") + out.substr(start, end - start);
    }
    return tags;
}

// Compares the scanned tags as one string, so a missing, extra or misplaced area fails a row.
TEST(Configuration, AreaTableDecidesWhatIsScanned) {
    Scratch dir;
    // mail/pass and mail/gone exist, so a missing directory cannot be why PASS and GONE are
    // skipped without -p. mail/x is left out, as A must end up at mail/a.
    for (const char* d : {"mail/net", "mail/a", "mail/b", "mail/pass", "mail/m", "mail/gone"})
        dir.mkdir(d);
    // AreasBBS stands before the EchoArea lines, so the areas of that file come first in the
    // table: B, PASS and A, then GONE.
    dir.write("squish.cfg",
              "Address 2:250/100\n"
              "NetArea NET mail/net\n"
              "AreasBBS areas.bbs\n"
              "EchoArea A mail/a\n"
              "EchoArea GONE mail/gone -0\n");
    // A is first defined here, so it stands before PASS; the EchoArea line
    // then only changes its path.
    dir.write("areas.bbs", "AreasBBS of the example system\nmail/b B\n#mail/pass PASS\nmail/x A\n");
    dir.write("NALO.cfg", "");
    dir.write("max.dat", maximus_record(0x81, "mail/m", "MAX"));
    // Lower case on purpose: the expected result shows that it selects area B.
    dir.write("toss.log", "b\n");

    struct Case {
        std::vector<std::string> args;
        // NET stays in every row, so -f narrows the echo areas only. With "!b" it drops B and
        // keeps the others, and -p adds PASS and GONE at their places in the table instead of at
        // the end.
        std::string tags;
    } cases[] = {
        {{}, "NET B A"},
        {{"-p"}, "NET B PASS A GONE"},
        {{"-mmax.dat"}, "NET B A MAX"},
        {{"-ftoss.log"}, "NET B"},
        {{"-f!b", "-p"}, "NET PASS A GONE"},
    };
    // The rows share one directory and differ only in their switches.
    for (const Case& c : cases) {
        NaloRun run = run_nalo(dir.path(), c.args);
        EXPECT_EQ(run.exit_code, 0) << c.tags;
        EXPECT_EQ(scanned(run.out), c.tags);
    }
}

}  // namespace
