// Whole runs with files under an area's name that hold no base of its
// format (another program's text file, a link to one, a Squish base with a
// damaged header length): the area is refused with a line that names the
// file and why, and not one byte under its name changes, whether it is a
// rule's destination or an area scanned.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "message_areas.h"

namespace {

namespace fs = std::filesystem;

class NotABase : public AreaRuns {
  protected:
    // The file that stands for the area COPIES (the one the scanner looks
    // at): the Squish data file, the JAM header file, the *.MSG directory.
    std::string main_file() const {
        return squish() ? "copies.sqd" : jam() ? "copies.jhr" : "copies";
    }

    // Every file of the scratch directory's top level and of `other/`, by
    // name, with its bytes (a link's own target, marked).
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const char* dir : {"", "other/"})
            for (const std::string& name : {std::string("copies"), std::string("text.txt")})
                for (const char* ext : {"", ".sqd", ".sqi", ".jhr", ".jdt", ".jdx", ".jlr"}) {
                    const std::string rel = std::string(dir) + name + ext;
                    const fs::path path = dir_.file(rel);
                    const fs::file_status st = fs::symlink_status(path);
                    if (fs::is_symlink(st))
                        out[rel] = "link to " + fs::read_symlink(path).string();
                    else if (fs::is_directory(st))
                        out[rel] = "a directory";
                    else if (fs::exists(st))
                        out[rel] = dir_.read(rel);
                }
        return out;
    }

    // A Squish base made by the library, its data file's header length set
    // to `length`.
    void squish_base_with_header_length(uint16_t length) {
        put("copies", true, header("Ann", "All", "Kept", addr(2, 240, 5), {}), "kept");
        std::string sqd = dir_.read("copies.sqd");
        sqd.replace(0, 2, le16(length));
        dir_.write("copies.sqd", sqd);
    }
};

// Longer than a base header, so that it is looked at as one.
const std::string kText =
    "This is a sysop's note, not a message base. It must come out of every run as it went in.\n"
    "Areas:\n  COPIES    copies of everything forwarded\n  FIDO.TEST the test echo\n"
    "Nothing in here is a Squish base, a JAM base or a *.MSG directory, whatever its name.\n"
    "Whoever writes into it writes into a file that holds none of its layouts.\n";

TEST_P(NotABase, RefusedUntouchedAsDestinationAndAsScannedArea) {
    struct Case {
        std::string name;
        bool squish_only;
        std::function<void()> make;
        std::string why;  // the note after the line, "" for none
    };
    std::vector<Case> cases = {
        {"text file", false,
         [&] {
             dir_.write(main_file(), kText);
             if (squish()) dir_.write("copies.sqi", "");
         },
         squish() ? " (`" + dir_.file("copies") + ".sqd' is no Squish base: its header length is " +
                        std::to_string(get_le16(kText, 0)) + ", not 256)"
         : jam() ? ""
                 : " (`" + dir_.file("copies") + "' is no directory)"},
        {"text file without an index", true, [&] { dir_.write(main_file(), kText); },
         " (`" + dir_.file("copies") + ".sqd' is no Squish base: its header length is " +
             std::to_string(get_le16(kText, 0)) + ", not 256)"},
        {"link to a text file", false,
         [&] {
             dir_.write("other/text.txt", kText);
             ASSERT_EQ(symlink("other/text.txt", dir_.file(main_file()).c_str()), 0);
             if (squish()) dir_.write("copies.sqi", "");
         },
         squish() ? " (`" + dir_.file("copies") + ".sqd' is no Squish base: its header length is " +
                        std::to_string(get_le16(kText, 0)) + ", not 256)"
         : jam() ? ""
                 : " (`" + dir_.file("copies") + "' is no directory)"},
        {"short file", true,
         [&] {
             dir_.write(main_file(), "SD\n");
             dir_.write("copies.sqi", "");
         },
         " (`" + dir_.file("copies") +
             ".sqd' is no Squish base: 3 bytes, less than the "
             "256-byte base header)"},
        {"header length 512", true, [&] { squish_base_with_header_length(512); },
         " (`" + dir_.file("copies") +
             ".sqd' is no Squish base: its header length is 512, not "
             "256)"},
        {"header length 0", true, [&] { squish_base_with_header_length(0); },
         " (`" + dir_.file("copies") + ".sqd' is no Squish base: its header length is 0, not 256)"},
    };
    for (const Case& c : cases) {
        if (c.squish_only && !squish()) continue;
        for (bool as_dest : {true, false}) {
            SCOPED_TRACE(c.name + (as_dest ? " as destination" : " scanned"));
            for (const fs::directory_entry& e : fs::directory_iterator(dir_.path()))
                fs::remove_all(e.path());
            // The areas' paths are absolute here, so that the lines name them whole.
            dir_.write("squish.cfg", "Address 2:250/100\nNetArea NETMAIL " + dir_.file("netmail") +
                                         opt() + "\nEchoArea FIDO.TEST " + dir_.file("fidotest") +
                                         opt() + "\nEchoArea COPIES " + dir_.file("copies") +
                                         opt() + "\n");
            dir_.write("NALO.cfg", as_dest ? "Forward {\nDestArea COPIES\n}\n" : "");
            put("fidotest", true, header("Joe", "All", "Copy me", addr(2, 240, 5), {}), "text");
            c.make();
            if (HasFatalFailure()) return;
            const auto before = files();
            const NaloRun r = run({"-r"});
            const std::string what =
                as_dest ? "Can't open destination area COPIES `" : "Can't open area COPIES `";
            const std::string line = what + dir_.file("copies") + "'!" + c.why;
            if (as_dest) {
                expect_error_end(r, 205, line);
            } else {
                EXPECT_EQ(r.exit_code, 0) << r.out;
                EXPECT_NE(r.out.find("\n" + line + "\n"), std::string::npos) << r.out;
                EXPECT_NE(log().find("! NALO " + line + "\n"), std::string::npos) << log();
            }
            EXPECT_EQ(files(), before);
            if (c.name == "text file" || c.name == "link to a text file") {
                EXPECT_EQ(dir_.read(c.name == "text file" ? main_file() : "other/text.txt"), kText);
            }
        }
    }
}

// A Squish destination whose header points outside its files (its frames
// said to end past the data file) is a base, but no change may write into
// it: the forward fails as in any damaged base, before a byte changes, and
// the same base scanned is read whole.
TEST_P(NotABase, SquishBaseThatPointsOutsideItsFilesIsReadButNotWritten) {
    if (!squish()) GTEST_SKIP() << "a Squish header";
    for (bool as_dest : {true, false}) {
        SCOPED_TRACE(as_dest ? "destination" : "scanned");
        for (const fs::directory_entry& e : fs::directory_iterator(dir_.path()))
            fs::remove_all(e.path());
        setup(as_dest ? "Forward {\nDestArea COPIES\n}\n" : "");
        put("copies", true, header("Ann", "All", "Kept", addr(2, 240, 5), {}), "kept");
        put("fidotest", true, header("Joe", "All", "Copy me", addr(2, 240, 5), {}), "text");
        std::string sqd = dir_.read("copies.sqd");
        sqd.replace(120, 4, le32(static_cast<uint32_t>(sqd.size() + 1)));
        dir_.write("copies.sqd", sqd);
        const auto before = files();
        const NaloRun r = run({"-r"});
        if (as_dest) {
            EXPECT_EQ(r.exit_code, 205) << r.out;
            EXPECT_NE(r.out.find("Cannot write the new message: the message base is damaged"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_NE(r.out.find(scanning("COPIES", "00000-00001")), std::string::npos) << r.out;
        }
        EXPECT_EQ(files(), before);
    }
}

// Sysops link areas to where they keep them: a link to a real base is the
// base, written through the link, and stays a link.
TEST_P(NotABase, LinkToARealBaseIsThatBase) {
    setup("Forward {\nDestArea COPIES\n}\n");
    dir_.mkdir("other");
    put("other/real", true, header("Ann", "All", "First", addr(2, 240, 5), {}), "first");
    const std::vector<std::string> exts =
        squish() ? std::vector<std::string>{".sqd", ".sqi"}
        : jam()  ? std::vector<std::string>{".jhr", ".jdt", ".jdx", ".jlr"}
                 : std::vector<std::string>{""};
    for (const std::string& ext : exts)
        ASSERT_EQ(symlink(("other/real" + ext).c_str(), dir_.file("copies" + ext).c_str()), 0);
    put("fidotest", true, header("Joe", "All", "Copy me", addr(2, 240, 5), {}), "text");
    const NaloRun r = run({"-r"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const std::vector<Stored> real = read_area("other/real", true);
    ASSERT_EQ(real.size(), 2u);
    EXPECT_STREQ(real[0].header.subject, "First");
    EXPECT_STREQ(real[1].header.subject, "Copy me");
    for (const std::string& ext : exts)
        EXPECT_TRUE(fs::is_symlink(dir_.file("copies" + ext))) << ext;
}

INSTANTIATE_TEST_SUITE_P(Formats, NotABase, kAllFormats, format_name);

}  // namespace
