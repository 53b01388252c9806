/*
 * Runs the line edits through tables of before and after texts, then checks timestr against fixed
 * times and searchpath against a scratch directory. check_edit applies each edit to both text
 * forms, so one table row covers both overloads.
 */
#include "text/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testsupport/scratch.h"

namespace {

struct EditCase {
    const char* before;
    const char* after;
};

// Runs an edit on both the C-string and the std::string form.
template <typename Edit>
void check_edit(const EditCase& c, Edit edit) {
    std::string s = c.before;
    // The added zero byte is part of the string's contents, so an edit that rewrites the
    // terminator stays inside them.
    std::string buffer = s + '\0';
    edit(buffer.data());
    EXPECT_STREQ(buffer.c_str(), c.after) << '"' << c.before << '"';
    edit(s);
    EXPECT_EQ(s, c.after) << '"' << c.before << '"';
}

TEST(LineEdits, Strchng) {
    const EditCase cases[] = {{"a\tb\t\tc", "a b  c"}, {"", ""}, {"abc", "abc"}, {"\t", " "}};
    // The generic lambda takes a char* or a std::string&, and strchng is picked to suit.
    for (const auto& c : cases) check_edit(c, [](auto&& t) { strchng(t, '\t', ' '); });
}

TEST(LineEdits, NotrailingRemovesTheWholeRun) {
    const EditCase cases[] = {
        {"abc   ", "abc"}, {"   ", ""}, {"", ""}, {" a b ", " a b"}, {"x", "x"}};
    for (const auto& c : cases) check_edit(c, [](auto&& t) { notrailing(t, ' '); });
}

TEST(LineEdits, StripTrailingRemovesOneCharacter) {
    const EditCase cases[] = {
        {"line\n", "line"}, {"line\n\n", "line\n"}, {"", ""}, {"\n", ""}, {"line", "line"}};
    for (const auto& c : cases) check_edit(c, [](auto&& t) { StripTrailing(t, '\n'); });
}

TEST(Timestr, FixedTextOfLocalTime) {
    // CTest runs with TZ=UTC; set it here too for a direct run.
    setenv("TZ", "UTC", 1);
    // localtime_r need not look at TZ again by itself; tzset makes the change count.
    tzset();
    EXPECT_STREQ(timestr(0), "Thu Jan  1 00:00:00 1970\n");
    EXPECT_STREQ(timestr(1700000000), "Tue Nov 14 22:13:20 2023\n");
    // The leap day of a century year that is divisible by 400.
    EXPECT_STREQ(timestr(951782400), "Tue Feb 29 00:00:00 2000\n");
    // Static buffer: the next call overwrites the previous text.
    const char* first = timestr(0);
    const char* second = timestr(86400 * 10);
    // Equal pointers mean that first now reads as the later text too.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "Sun Jan 11 00:00:00 1970\n");
}

TEST(Searchpath, OnlyReadableFiles) {
    Scratch dir;
    std::string file = dir.write("present.txt", "x");
    // Compares addresses, not characters: the very pointer passed in must come back.
    EXPECT_EQ(searchpath(file.c_str()), file.c_str());
    std::string missing = dir.file("missing.txt");
    EXPECT_EQ(searchpath(missing.c_str()), nullptr);
    EXPECT_EQ(searchpath(dir.path().c_str()), nullptr);  // a directory is no file to read
    EXPECT_EQ(searchpath(nullptr), nullptr);
}

}  // namespace
